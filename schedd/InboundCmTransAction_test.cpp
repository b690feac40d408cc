// Who may give the schedd the central manager's orders, and who may ask for a running step's
// job, executable and credential or report its state: the orders come only from a daemon
// account on the central manager's machine, the execution-side calls only from a daemon
// account; a refused sender gets no answer (or the refusal answer) and the step is unchanged.
// Identities are made with a policy of the test's own (uids that need not exist here), on one
// end of a socket pair; the other end plays the sender.
#include "schedd/InboundCmTransAction.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi/machine/Machine.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/CommandDriver.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddCmOrders.h"
#include "schedd/ScheddControl.h"
#include "schedd/ScheddExecInbound.h"
#include "schedd/testing/ScheddFakePeers.h"
#include "schedd/ScheddJobCheck.h"
#include "schedd/ScheddModify.h"
#include "schedd/ScheddStep.h"
#include "schedd/ScheddStepOrders.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "schedd/StatusUpdateInboundTransaction.h"

using namespace schedd_test;

namespace {

constexpr uid_t kDaemonUid = 4240;  // the administrative account of the test's policy
constexpr uid_t kOwnerUid = 4241;   // owns the step
constexpr uid_t kOtherUid = 4242;   // another user
constexpr uid_t kAdminUid = 4243;   // a user named in the administrator list
const char* const kCm = "alpha";
const char* const kElsewhere = "beta";

// The senders of the table.
struct Sender {
  const char* name;
  uid_t uid;         // Identity::kNoUid: a connection never authenticated
  const char* host;  // the machine the connection came from
  bool validated;    // the address is one of the cluster's machines
};

const Sender kOwner{"the step's owner on the central manager", kOwnerUid, kCm, true};
const Sender kOther{"another user on the central manager", kOtherUid, kCm, true};
const Sender kAdministrator{"an administrator on the central manager", kAdminUid, kCm, true};
const Sender kRoot{"root on the central manager", 0, kCm, true};
const Sender kDaemon{"the administrative account on the central manager", kDaemonUid, kCm, true};
const Sender kDaemonElsewhere{"the administrative account on another machine", kDaemonUid, kElsewhere, true};
const Sender kStranger{"root at an address of no cluster machine", 0, kCm, false};
const Sender kNobody{"an unauthenticated peer on the central manager", Identity::kNoUid, kCm, true};

std::shared_ptr<Identity> identityOf(const Sender& s) {
  auto policy = std::make_shared<SecurityPolicy>();
  policy->adminUid = kDaemonUid;
  policy->administrators = {userNameOf(kAdminUid)};
  policy->localMachine = kCm;
  PeerMachine m;
  m.name = s.host;
  m.index = s.validated ? 0 : PeerMachine::kFailedValidation;
  if (s.uid == Identity::kNoUid) return std::make_shared<Identity>();
  return std::make_shared<Identity>(s.uid, s.uid, m, "127.0.0.1", Transport::Tcp, policy);
}

TEST(ScheddSenders, OnlyADaemonOfTheCentralManagersMachineGivesItsOrders) {
  const struct {
    const Sender& sender;
    const char* cm;
    bool accepted;
  } cases[] = {
      {kOwner, kCm, false},    {kOther, kCm, false},  {kAdministrator, kCm, false},
      {kRoot, kCm, true},      {kDaemon, kCm, true},  {kDaemonElsewhere, kCm, false},
      {kStranger, kCm, false}, {kNobody, kCm, false}, {kDaemon, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sender.name) + ", central manager \"" + c.cm + "\"");
    LogCapture log;
    std::shared_ptr<Identity> who = identityOf(c.sender);
    const bool authenticated = who->authenticated();
    EXPECT_EQ(InboundCmTransAction::cmDaemon(authenticated ? who.get() : nullptr, c.sender.host, c.cm, 133),
              c.accepted);
    EXPECT_EQ(InboundCmTransAction::cmDaemon(who.get(), c.sender.host, c.cm, 133), c.accepted);
    EXPECT_EQ(log.count("Transaction 133 refused: "), c.accepted ? 0 : 2) << log.text();
  }
}

// What the daemon queued, instead of sending it.
class RecordingDaemon : public QmDaemon {
 public:
  int queueNegotiator(OutboundTransAction* tx) override {
    record(tx);
    return 1;
  }
  void queueStartd(Machine* m, OutboundTransAction* tx) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      startdOrders_.push_back(std::string(m != nullptr ? m->name().c_str() : "") + " " +
                              std::to_string(tx->transactionNumber()));
    }
    record(tx);
  }
  // "<machine> <number>" of each order queued to a startd.
  std::vector<std::string> startdOrders() {
    std::lock_guard<std::mutex> g(mu_);
    return startdOrders_;
  }
  int queued() {
    std::lock_guard<std::mutex> g(mu_);
    return queued_;
  }

 private:
  void record(OutboundTransAction* tx) {
    {
      std::lock_guard<std::mutex> g(mu_);
      queued_++;
    }
    tx->get_ref("test");
    tx->rel_ref("test");
  }
  std::mutex mu_;
  int queued_ = 0;
  std::vector<std::string> startdOrders_;
};

// The schedd's end of one connection, carrying sender's identity, and the sender's end.
struct Connection {
  std::unique_ptr<NetStream> schedd, peer;
  Connection(const Sender& sender, int number) {
    UnixSocket *a, *b;
    EXPECT_EQ(UnixSocket::socketpair(&a, &b), 0);
    schedd = std::make_unique<NetStream>(a, true, QvStream::DECODE);
    peer = std::make_unique<NetStream>(b, true, QvStream::ENCODE);
    schedd->setTimeoutMs(5000);
    peer->setTimeoutMs(5000);
    schedd->setIdentity(identityOf(sender));
    schedd->setControlWord(static_cast<unsigned>(number));
  }
  // One record of strings and ints ("i:N" is the int N).
  void send(const std::vector<std::string>& items) {
    peer->encode();
    for (const std::string& t : items) {
      if (t.rfind("i:", 0) == 0) {
        int v = std::stoi(t.substr(2));
        peer->route(v);
      } else {
        string v = t.c_str();
        peer->route(v);
      }
    }
    peer->endofrecord(1);
  }
  // One routed request record.
  void sendParms(CmdParms* parms) {
    peer->encode();
    Element* e = parms;
    peer->route(e);
    peer->endofrecord(1);
  }
  // The first int of the answer; -99 when the schedd answered nothing.
  int answer() {
    shutdown(schedd->get_fd(), SHUT_WR);
    peer->decode();
    int v = -99;
    if (!peer->route(v)) return -99;
    peer->skiprecord();
    return v;
  }
};

class ScheddOrderSenders : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    config_ = std::make_unique<ConfigInForce>(std::string("CENTRAL_MANAGER_LIST = ") + kCm + "\n");
    d_ = std::make_unique<RecordingDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
    d_->init_cm();
    ASSERT_EQ(std::string(d_->currentCM().c_str()), kCm);
  }
  void TearDown() override {
    for (QmJob* j : jobs_) j->rel_ref("test");
    EXPECT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
    d_.reset();
    config_.reset();
    Machine::TEST_clearRegistry();
  }
  // Files a job of one step in state running on machine "ex1"; the step's record.
  ScheddStep* file(int number, int state) {
    QmJob* j = makeJob(number, {{state, 0, {"ex1"}}});
    jobs_.push_back(j);
    EXPECT_EQ(d_->insertJob(j, 0), 0);
    ScheddStep* s = d_->findStep(j->stepList().step(0)->id(), "test");
    EXPECT_NE(s, nullptr);
    if (s != nullptr) s->rel_stepRef("test");
    return s;
  }
  // Runs command class C for one order from sender, as the listener does; its answer.
  // then is a record sent ahead for the sender's later answer (the job's receivers ack it).
  template <class C>
  int deliver(const Sender& sender, int number, const std::vector<std::string>& order,
              const std::vector<std::string>& then = {}) {
    Connection conn(sender, number);
    conn.send(order);
    if (!then.empty()) conn.send(then);
    Machine* from = Machine::get_machine(sender.host);
    CommandDriver<C>::run(*conn.schedd, from, nullptr);
    from->rel_ref("test");
    return conn.answer();
  }

  // A modify request from sender: its answer (-99 none).
  int modify(const Sender& sender, int kindWord, std::vector<string> steps, int intValue = 0, const char* text = "") {
    auto* p = new QvModifyParms;
    p->get_ref("test");
    p->kind = kindWord;
    p->stepList = std::move(steps);
    p->intValue = intValue;
    p->int64Value = intValue;
    p->textValue = text;
    Connection conn(sender, 35);
    conn.sendParms(p);
    p->rel_ref("test");
    Machine* from = Machine::get_machine(sender.host);
    CommandDriver<JobModifyInboundTransaction>::run(*conn.schedd, from, nullptr);
    from->rel_ref("test");
    return conn.answer();
  }

  ScratchDir spool_;
  std::unique_ptr<ConfigInForce> config_;
  std::unique_ptr<RecordingDaemon> d_;
  std::vector<QmJob*> jobs_;
};

// The faults this guards against: a user logged in on the central manager's machine removed
// another user's running job with a JobTerminate of its own making, and changed its priority
// with a JobPrio. Each order of the central manager, from each sender that is not one of its
// daemons, is refused unanswered and leaves the step as it was.
TEST_F(ScheddOrderSenders, TheCentralManagersOrdersFromAnyoneElseChangeNothing) {
  ScheddStep* s = file(1, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  const std::string id = s->stepId.c_str();
  s->step->priority = 50;
  const struct {
    const char* order;
    std::function<int(const Sender&)> run;
  } orders[] = {
      {"JobTerminate (133)",
       [&](const Sender& who) {
         return deliver<JobTerminateInboundTransaction>(who, 133, {id, "qvtest2", "i:0"});
       }},
      {"JobPrio (5)",
       [&](const Sender& who) {
         return deliver<JobPrioInboundTransaction>(who, 5, {id, "i:99"});
       }},
      {"JobFlags (4)",
       [&](const Sender& who) {
         return deliver<JobFlagsInboundTransaction>(who, 4, {id, "i:16"});
       }},
      {"JobRemove (6)",
       [&](const Sender& who) {
         return deliver<JobRemoveInboundTransaction>(who, 6, {id, "qvtest2"});
       }},
      {"JobNotRun (65)", [&](const Sender& who) { return deliver<JobNotrunInboundTransaction>(who, 65, {id}); }},
      {"JobModify (35)", [&](const Sender& who) { return modify(who, 7, {string(id.c_str())}, 77); }},
      {"SendAllJobs (25)", [&](const Sender& who) { return deliver<SendAllJobsInboundTransaction>(who, 25, {}); }},
      {"JobPreempt (95)",
       [&](const Sender& who) {
         return deliver<JobPreemptInboundTransaction>(who, 95, {id, "h.9.0"});
       }},
      {"JobResume (96)", [&](const Sender& who) { return deliver<JobResumeInboundTransaction>(who, 96, {id}); }},
  };
  for (const Sender* who : {&kOwner, &kOther, &kAdministrator, &kDaemonElsewhere, &kStranger, &kNobody}) {
    for (const auto& o : orders) {
      SCOPED_TRACE(std::string(o.order) + " from " + who->name);
      LogCapture log;
      EXPECT_EQ(o.run(*who), -99) << "a refused order gets no answer";
      EXPECT_EQ(log.count(" refused: "), 1) << log.text();
      EXPECT_EQ(s->step->state(), STATE_RUNNING);
      EXPECT_EQ(s->step->priority, 50);
      EXPECT_EQ(s->step->flags, 0);
      EXPECT_EQ(s->step->qSysprio, 0);
      EXPECT_EQ(s->step->message.length(), 0u) << s->step->message.c_str();
      EXPECT_EQ(s->step->preemptingStepId.length(), 0u) << s->step->preemptingStepId.c_str();
      EXPECT_EQ(d_->queued(), 0) << "nothing was reported or ordered";
    }
  }
}

TEST_F(ScheddOrderSenders, TheCentralManagersDaemonsOrdersAreCarriedOut) {
  ScheddStep* s = file(2, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  const std::string id = s->stepId.c_str();
  s->step->priority = 50;
  for (const Sender* who : {&kRoot, &kDaemon}) {
    SCOPED_TRACE(who->name);
    LogCapture log;
    EXPECT_EQ(deliver<JobPrioInboundTransaction>(*who, 5, {id, "i:" + std::to_string(60 + who->uid % 10)}), 1);
    EXPECT_EQ(s->step->priority, 60 + static_cast<int>(who->uid % 10));
    EXPECT_EQ(log.count(" refused: "), 0) << log.text();
    // An unknown step is answered 1 and reported removed to the central manager.
    const int before = d_->queued();
    EXPECT_EQ(deliver<JobTerminateInboundTransaction>(*who, 133, {"alpha.99.0", "qvtest", "i:0"}), 1);
    EXPECT_EQ(d_->queued(), before + 1);
  }
  // The preempt and resume orders the other senders may not give: the step's machine gets each.
  ScheddStep* p = file(4, STATE_RUNNING);
  ASSERT_NE(p, nullptr);
  const std::string pid = p->stepId.c_str();
  EXPECT_EQ(deliver<JobPreemptInboundTransaction>(kDaemon, 95, {pid, "h.9.0"}), 1);
  EXPECT_EQ(p->step->state(), STATE_PREEMPT_PENDING);
  EXPECT_EQ(std::string(p->step->preemptingStepId.c_str()), "h.9.0");
  p->step->setState(STATE_PREEMPTED);
  EXPECT_EQ(deliver<JobResumeInboundTransaction>(kRoot, 96, {pid}), 1);
  EXPECT_EQ(p->step->state(), STATE_RESUME_PENDING);
  EXPECT_EQ(d_->startdOrders(), (std::vector<std::string>{"ex1 95", "ex1 96"}));
}

// A running step's job, executable and credential go only to a daemon of one of its machines;
// its state there is reported only by one. A user on the step's machine is answered as for an
// unknown step (the credential: nothing) and the status it sends is not taken.
TEST_F(ScheddOrderSenders, TheStepsMachineAnswersOnlyItsDaemons) {
  ScheddStep* s = file(3, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  const std::string id = s->stepId.c_str();
  const Sender userOnStepMachine{"another user on the step's machine", kOtherUid, "ex1", true};
  const Sender ownerOnStepMachine{"the owner on the step's machine", kOwnerUid, "ex1", true};
  const Sender daemonOnStepMachine{"the administrative account on the step's machine", kDaemonUid, "ex1", true};
  const struct {
    const Sender& who;
    bool answered;  // the step's data go to it
  } cases[] = {
      {userOnStepMachine, false},
      {ownerOnStepMachine, false},
      {kDaemon, false},  // a daemon, but of a machine without the step
      {daemonOnStepMachine, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who.name);
    LogCapture log;
    // The job: an ack of 1 and the job, or 0 for a step it may not see.
    EXPECT_EQ(deliver<SendJobObjectInboundTransaction>(c.who, 115, {id}, {"i:1"}), c.answered ? 1 : 0);
    EXPECT_EQ(deliver<SendJobStepInboundTransaction>(c.who, 88, {id}, {"i:1"}), c.answered ? 1 : 0);
    // The executable: 0 (none spooled here) after the step was found; nothing otherwise.
    EXPECT_EQ(deliver<SendExecutableInboundTransaction>(c.who, 59, {id}), c.answered ? 0 : -99);
    EXPECT_EQ(log.count("SEND_EXECUTABLE: Invalid step " + id), c.answered ? 0 : 1) << log.text();
    // The credential: the job of this fixture has none to route, which is a different refusal
    // from that of a sender who may not have it.
    EXPECT_EQ(deliver<SendCredentialsInboundTransaction>(c.who, 81, {id}), -99);
    EXPECT_EQ(log.count("SEND_CREDENTIALS: Unable to find step " + id), c.answered ? 0 : 1) << log.text();
    EXPECT_EQ(log.count("SEND_CREDENTIALS: Unable to send credentials"), c.answered ? 1 : 0) << log.text();
  }
  // A status report from a user of the step's machine is refused; the step keeps its state.
  for (const Sender* who : {&userOnStepMachine, &ownerOnStepMachine}) {
    SCOPED_TRACE(who->name);
    Connection conn(*who, 63);
    conn.peer->encode();
    string sid = id.c_str();
    int dispatch = 0;
    conn.peer->route(sid);
    conn.peer->route(dispatch);
    Status* report = new Status();
    report->get_ref("test");
    report->state(Status::COMPLETED);
    Element* e = report;
    conn.peer->route(e);
    conn.peer->endofrecord(1);
    report->rel_ref("test");
    Machine* from = Machine::get_machine("ex1");
    CommandDriver<StatusUpdateInboundTransaction>::run(*conn.schedd, from, nullptr);
    from->rel_ref("test");
    EXPECT_EQ(conn.answer(), -1);
    EXPECT_EQ(s->step->state(), STATE_RUNNING);
    EXPECT_EQ(s->step->machineStatus("ex1")->state(), Status::RUNNING);
  }
  EXPECT_EQ(d_->queued(), 0);
}

// The schedd's copy of a modified step: each kind changes its field, the flag bits of the
// kind word decide which wall-clock limits grow and stay in force for the later steps of the
// request, and the step is stored in the job queue (what the queue gives back shows it).
TEST_F(ScheddOrderSenders, JobModifyChangesAndStoresTheScheddsCopy) {
  ASSERT_EQ(d_->createJobQueue(), nullptr);
  ScheddStep* a = file(11, STATE_RUNNING);
  ScheddStep* b = file(12, STATE_IDLE);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  for (ScheddStep* s : {a, b}) ASSERT_EQ(d_->jobQueue()->store(s->step->job(), 1), 0);
  const string ida = a->stepId, idb = b->stepId;
  for (ScheddStep* s : {a, b}) {
    s->step->stepVars().wallClockLimit.setHard(600);
    s->step->stepVars().wallClockLimit2.setHard(600);
    s->step->stepVars().wallClockLimit.setSoft(300);
    s->step->stepVars().wallClockLimit2.setSoft(300);
  }
  auto* node = new Node;
  auto* worker = new Task;
  worker->addResourceReq("CONSUMABLECPUS", 1);
  auto* other = new Task;
  node->tasks.append(worker);
  node->tasks.append(other);
  b->step->nodes.append(node);
  // What the job queue gives back for the step's job, read through fn.
  auto stored = [&](ScheddStep* s, const std::function<void(Step*)>& fn) {
    int seen = 0;
    d_->jobQueue()->scan([&](Job* j) {
      if (j->number() != s->step->job()->number()) return;
      seen++;
      fn(j->stepList().step(0));
    });
    EXPECT_EQ(seen, 1);
  };
  struct Case {
    const char* name;
    int kindWord;
    std::vector<string> steps;
    int value;
    const char* text;
    std::function<void()> check;
  } cases[] = {
      {"account",
       5,
       {idb},
       0,
       "acct7",
       [&] { stored(b, [](Step* s) { EXPECT_EQ(std::string(s->stepVars().account.c_str()), "acct7"); }); }},
      {"class: no stanza at all keeps the class priority",
       4,
       {idb},
       0,
       "large",
       [&] {
         EXPECT_EQ(std::string(b->step->stepVars().jobClass.c_str()), "large");
         stored(b, [](Step* s) { EXPECT_EQ(std::string(s->stepVars().jobClass.c_str()), "large"); });
       }},
      {"system priority: fixed",
       7,
       {idb},
       33,
       "",
       [&] {
         stored(b, [](Step* s) {
           EXPECT_EQ(s->qSysprio, 33);
           EXPECT_NE(s->flags & Step::SYSPRIO_FIXED, 0);
         });
       }},
      {"consumable cpus: replaced in any case, created on the other task",
       1,
       {idb},
       4,
       "",
       [&] {
         stored(b, [](Step* s) {
           ASSERT_EQ(s->nodes.count(), 1);
           int n = 0;
           for (Task* t : s->nodes.at(0)->tasks) {
             ASSERT_EQ(t->resourceReqs.count(), 1);
             EXPECT_EQ(t->resourceReqs.at(0)->amount, 4);
             n++;
           }
           EXPECT_EQ(n, 2);
         });
       }},
      {"wall clock without flags changes no limit",
       3,
       {ida},
       30,
       "",
       [&] { EXPECT_EQ(a->step->stepVars().wallClockLimit.hard(), 600); }},
      {"wall clock, both flags: 30 minutes on current and original limits of both steps",
       3 | JobModifyInboundTransaction::EXTEND_HARD | JobModifyInboundTransaction::EXTEND_SOFT,
       {ida, "alpha.404.0", idb},
       30,
       "",
       [&] {
         for (ScheddStep* s : {a, b})
           stored(s, [](Step* st) {
             EXPECT_EQ(st->stepVars().wallClockLimit.hard(), 2400);
             EXPECT_EQ(st->stepVars().wallClockLimit2.hard(), 2400);
             EXPECT_EQ(st->stepVars().wallClockLimit.soft(), 2100);
             EXPECT_EQ(st->stepVars().wallClockLimit2.soft(), 2100);
           });
       }},
      {"a kind beyond 12 is skipped", 13, {ida}, 5, "", [&] { EXPECT_EQ(a->step->executionFactor, 1); }},
      {"execution factor under the gang flag",
       0 | JobModifyInboundTransaction::CM_QUEUES_LEFT,
       {ida},
       2,
       "",
       [&] { stored(a, [](Step* s) { EXPECT_EQ(s->executionFactor, 2); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(modify(kDaemon, c.kindWord, c.steps, c.value, c.text), -99) << "JobModify is not answered";
    c.check();
    EXPECT_EQ(log.count("MODIFY: JobQueue update failed"), 0) << log.text();
  }
  // The running step's extension goes on to its startd, which keeps timers of its own; the
  // idle one's does not, and no other kind sends anything.
  EXPECT_EQ(d_->queued(), 1) << "one ExtendWallClockLimits, for the running step";
  EXPECT_EQ(d_->startdOrders(), std::vector<std::string>{"ex1 35"});
}
// JobCheck (72): 0 only for a queued job with exactly the submission time asked about; -1 for
// another time (0 included), an unknown job, and a request cut before the time.
TEST_F(ScheddOrderSenders, JobCheckAnswersZeroOnlyForTheJobsOwnSubmissionTime) {
  ScheddStep* s = file(21, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  s->step->job()->queueDate = 1700000123;
  const std::string job = s->step->job()->id().c_str();
  const struct {
    const char* name;
    std::vector<std::string> request;
    int answer;
  } cases[] = {
      {"its own time", {job, "i:1700000123"}, 0},
      {"another time", {job, "i:1700000124"}, -1},
      {"time 0", {job, "i:0"}, -1},
      {"an unknown job", {"alpha.404", "i:1700000123"}, -1},
      {"no time", {job}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deliver<JobCheckInboundTransaction>(kOther, 72, c.request), c.answer);
  }
  EXPECT_EQ(d_->queued(), 0);
}

}  // namespace
