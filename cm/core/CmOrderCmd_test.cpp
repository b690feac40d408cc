// The favour commands (41, 42) and the priority command's whole-job list, run on a socket
// pair with an authenticated identity against a model of test records that notes every
// queue change with the keys the step had at that moment.
#include "cm/core/CmOrderCmd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/core/CmPrioCmd.h"
#include "cm/core/CmUserCmdSource.h"
#include "cm/core/testing/CmRecordSource.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/parms/QvFavorjobParms.h"
#include "qvapi/model/parms/QvFavoruserParms.h"
#include "qvapi/model/parms/QvPrioParms.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

// "daemon" (uid 1) is the administrator, "nobody" an ordinary user.
constexpr uid_t kAdminUid = 1;
constexpr uid_t kUserUid = 65534;
const char* const kAdmin = "daemon";
const char* const kUser = "nobody";

class OrderSource : public cm_test::RecordSource {
 public:
  Step* addStep(const char* host, int jobNumber, int stepNumber, const char* owner, int state = STATE_IDLE) {
    return addTo(host, jobNumber, stepNumber, owner, new Step, state);
  }
  bool scheddSteps(const string&, std::vector<Step*>&) override { return false; }
  std::vector<QvMachine*> machines() override { return {}; }
  bool isScheddMachine(const string&) override { return false; }
  Context* clusterRecord() override { return nullptr; }
  int schedulerType() override { return 3; }
  void lockQueues(const char*) override { locked++; }
  void unlockQueues(const char*) override { locked--; }
  void terminate(Step*, const string&) override {}
  void dequeue(Step* s) override { note("out", s); }
  void requeue(Step* s) override { note("queued", s); }
  void replace(Step* s) override { note("placed", s); }
  void leaveClassQueues(Step* s) override { note("out of class queues", s); }
  void sendJobFlags(Step* s) override { note("JOB_FLAGS", s); }
  void sendJobPrio(Step* s) override {
    events.push_back("JOB_PRIO " + std::string(s->id().c_str()) + "=" + std::to_string(s->userPriority));
  }
  void sendNotRun(Step*) override {}
  void wantCycle() override {}
  void tapCycle() override {}
  std::vector<Step*> userSteps(const string& user) override {
    EXPECT_EQ(locked, 1) << "a user's steps are collected under the Update Queues lock";
    std::vector<Step*> out;
    for (Step* s : allSteps()) {
      if (s->job()->credential()->userName == user)
        out.push_back(s);
      else
        s->rel_ref("test");
    }
    return out;
  }
  bool userOrdered(const string& user) override { return orderedUsers[user.c_str()]; }
  void setUserOrdered(const string& user, bool on) override {
    EXPECT_EQ(locked, 1) << "a user's mark changes under the Update Queues lock";
    orderedUsers[user.c_str()] = on;
    events.push_back("mark " + std::string(user.c_str()) + "=" + (on ? "1" : "0"));
  }

  // Each change with the step's favoured bit and its owner's mark at that moment.
  void note(const char* what, Step* s) {
    EXPECT_EQ(locked, 1) << "steps change under the Update Queues lock";
    const std::string owner = s->job()->credential()->userName.c_str();
    events.push_back(std::string(what) + " " + s->id().c_str() + " bit " + ((s->flags & 0x4) ? "1" : "0") + " user " +
                     (orderedUsers[owner] ? "1" : "0"));
  }

  std::map<std::string, bool> orderedUsers;
  std::vector<std::string> events;
  int locked = 0;
};

// One connection: the client end writes a request; the server end carries the identity.
class Conversation {
 public:
  explicit Conversation(uid_t uid) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_ = std::make_unique<NetRecordStream>(new FileDesc(fds[0]), true, QvStream::DECODE);
    client_ = std::make_unique<NetRecordStream>(new FileDesc(fds[1]), true, QvStream::ENCODE);
    auto policy = std::make_shared<SecurityPolicy>();
    policy->administrators = {kAdmin};
    PeerMachine m;
    m.name = "h1";
    m.index = 0;
    server_->setIdentity(std::make_shared<Identity>(uid, uid, m, "127.0.0.1", Transport::Tcp, policy));
  }
  template <class C>
  void run(CmdParms* parms, int number) {
    const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, static_cast<tx::TransactionNumber>(number));
    {
      RouteWordScope scope(*client_, word);
      Element* e = parms;
      ASSERT_TRUE(client_->route(e));
      ASSERT_TRUE(client_->endofrecord(1));
    }
    server_->setControlWord(word);
    C* cmd = new C(*server_, nullptr);
    cmd->get_ref("test");
    const bool hadControl = Thread::hasControl();
    cmd->reExecute();
    if (!hadControl) Thread::loseControl();
    cmd->rel_ref("test");
    client_->decode();
  }
  // Sends bytes (a request cut short) and ends the connection's sending side, then runs the
  // command as number.
  template <class C>
  void runCut(const std::string& bytes, int number) {
    const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, static_cast<tx::TransactionNumber>(number));
    ASSERT_EQ(write(client_->get_fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    shutdown(client_->get_fd(), SHUT_WR);
    server_->setControlWord(word);
    C* cmd = new C(*server_, nullptr);
    cmd->get_ref("test");
    const bool hadControl = Thread::hasControl();
    cmd->reExecute();
    if (!hadControl) Thread::loseControl();
    cmd->rel_ref("test");
    client_->decode();
  }
  // The one reply integer; false when none came.
  bool readReply(int* v) {
    shutdown(server_->get_fd(), SHUT_WR);
    bool ok = client_->route(*v);
    client_->skiprecord();
    return ok;
  }

 private:
  std::unique_ptr<NetRecordStream> server_, client_;
};

// The bytes a client's stream sends for parms as command number.
std::string wireBytes(CmdParms* parms, int number) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    NetRecordStream out(new FileDesc(fds[1]), true, QvStream::ENCODE);
    RouteWordScope scope(out, routeWord(kOriginCommand, kOriginNegotiator, static_cast<tx::TransactionNumber>(number)));
    Element* e = parms;
    EXPECT_TRUE(out.route(e));
    EXPECT_TRUE(out.endofrecord(1));
  }
  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return bytes;
}

class OrderCmdTest : public ::testing::Test {
 protected:
  void SetUp() override { CmUserCmdSource::TEST_install(&src); }
  void TearDown() override { CmUserCmdSource::TEST_install(nullptr); }
  OrderSource src;
};

QvFavorjobParms* favorjob(const char* user, int favourWord, std::vector<string> steps, std::vector<string> jobs = {}) {
  auto* p = new QvFavorjobParms;
  p->get_ref("test");
  p->setUserName(user);
  p->favor = favourWord;
  p->stepList = std::move(steps);
  p->jobList = std::move(jobs);
  return p;
}

QvFavoruserParms* favoruser(const char* user, int favourWord, std::vector<string> users) {
  auto* p = new QvFavoruserParms;
  p->get_ref("test");
  p->setUserName(user);
  p->favor = favourWord;
  p->userList = std::move(users);
  return p;
}

TEST(OrderType, TheRecordsFavourWordBecomesTheCommandsType) {
  EXPECT_EQ(order_type_of(1), OrderJobCommand::FAVOUR);
  EXPECT_EQ(order_type_of(0), OrderJobCommand::UNFAVOUR);
  EXPECT_EQ(order_type_of(2), -1);
  EXPECT_EQ(order_type_of(-1), -1);
}

TEST_F(OrderCmdTest, FavourJobChangesTheBitOnlyWhileTheStepIsOutOfTheQueues) {
  src.addStep("h1", 1, 0, kUser);
  Step* done = src.addStep("h1", 1, 1, kUser, STATE_COMPLETED);
  Step* ordered = src.addStep("h1", 2, 0, kUser);
  ordered->flags |= 0x4;
  src.addStep("h1", 3, 0, kUser);
  struct Case {
    const char* name;
    int favourWord;
    std::vector<string> steps, jobs;
    std::vector<std::string> events;
    const char* logged;
  } cases[] = {
      {"favour a step",
       1,
       {"h1.1.0"},
       {},
       {"out h1.1.0 bit 0 user 0", "placed h1.1.0 bit 1 user 0", "queued h1.1.0 bit 1 user 0",
        "JOB_FLAGS h1.1.0 bit 1 user 0"},
       "Ordered step h1.1.0"},
      {"favour it again: refused, nothing changes", 1, {"h1.1.0"}, {}, {}, "Step h1.1.0 already ordered"},
      {"a finished step is refused", 1, {"h1.1.1"}, {}, {}, "Step h1.1.1 is completed or removed"},
      {"unfavour a step that is not favoured", 0, {"h1.3.0"}, {}, {}, "Step h1.3.0 not ordered"},
      {"unfavour by whole job",
       0,
       {},
       {"h1.2"},
       {"out h1.2.0 bit 1 user 0", "placed h1.2.0 bit 0 user 0", "queued h1.2.0 bit 0 user 0",
        "JOB_FLAGS h1.2.0 bit 0 user 0"},
       "Unordered step h1.2.0"},
      {"an unknown kind is answered and changes nothing", 2, {"h1.2.0"}, {}, {}, "Unknown order step command flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    src.events.clear();
    tx_test::LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Conversation conv(kAdminUid);
    QvFavorjobParms* p = favorjob(kAdmin, c.favourWord, c.steps, c.jobs);
    conv.run<OrderJobCommand>(p, 42);
    p->rel_ref("test");
    int reply = 99;
    ASSERT_TRUE(conv.readReply(&reply));
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(src.events, c.events);
    EXPECT_GE(log.count(c.logged), 1) << c.logged;
    EXPECT_EQ(src.locked, 0);
  }
  EXPECT_EQ(done->flags & 0x4, 0);
}

TEST_F(OrderCmdTest, AnOrdinaryUserIsRefusedAndNothingIsTouched) {
  src.addStep("h1", 1, 0, kUser);
  struct Case {
    const char* name;
    bool job;
    const char* logged;
  } cases[] = {
      {"favour job", true, "Qorvane administrator must issue ORDER_JOB command"},
      {"favour user", false, "Qorvane administrator must issue ORDER_USER command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tx_test::LogCapture log;
    Conversation conv(kUserUid);
    if (c.job) {
      QvFavorjobParms* p = favorjob(kUser, 1, {"h1.1.0"});
      conv.run<OrderJobCommand>(p, 42);
      p->rel_ref("test");
    } else {
      QvFavoruserParms* p = favoruser(kUser, 1, {kUser});
      conv.run<OrderUserCommand>(p, 41);
      p->rel_ref("test");
    }
    int reply = 99;
    ASSERT_TRUE(conv.readReply(&reply));
    EXPECT_EQ(reply, -1);
    EXPECT_TRUE(src.events.empty());
    EXPECT_EQ(log.count(c.logged), 1);
  }
  EXPECT_FALSE(src.orderedUsers[kUser]);
}

TEST_F(OrderCmdTest, ARequestClaimingAnotherUserGetsNoAnswer) {
  src.addStep("h1", 1, 0, kUser);
  tx_test::LogCapture log;
  Conversation conv(kUserUid);
  QvFavorjobParms* p = favorjob(kAdmin, 1, {"h1.1.0"});
  conv.run<OrderJobCommand>(p, 42);
  p->rel_ref("test");
  int reply = 99;
  EXPECT_FALSE(conv.readReply(&reply));
  EXPECT_TRUE(src.events.empty());
  EXPECT_EQ(log.count("Error found processing OrderJob command"), 1);
}

// A request cut short (half of it, or all but its last bytes) gets no answer, changes nothing
// and is logged; the next whole request is served.
TEST_F(OrderCmdTest, ACutRequestGetsNoAnswerAndTheNextIsServed) {
  src.addStep("h1", 1, 0, kUser);
  struct Case {
    const char* name;
    bool job;
    bool half;  // else all but the last four bytes
    const char* logged;
  } cases[] = {
      {"favour job, half", true, true, "Error found processing OrderJob command"},
      {"favour job, all but the end", true, false, "Error found processing OrderJob command"},
      {"favour user, half", false, true, "Error found processing OrderUser command"},
      {"favour user, all but the end", false, false, "Error found processing OrderUser command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tx_test::LogCapture log;
    Conversation conv(kAdminUid);
    CmdParms* p = c.job ? static_cast<CmdParms*>(favorjob(kAdmin, 1, {"h1.1.0"}))
                        : static_cast<CmdParms*>(favoruser(kAdmin, 1, {kUser}));
    const std::string whole = wireBytes(p, c.job ? 42 : 41);
    const std::string cut = whole.substr(0, c.half ? whole.size() / 2 : whole.size() - 4);
    if (c.job)
      conv.runCut<OrderJobCommand>(cut, 42);
    else
      conv.runCut<OrderUserCommand>(cut, 41);
    p->rel_ref("test");
    int reply = 99;
    EXPECT_FALSE(conv.readReply(&reply)) << reply;
    EXPECT_TRUE(src.events.empty());
    EXPECT_EQ(log.count(c.logged), 1);
  }
  EXPECT_FALSE(src.orderedUsers[kUser]);
  Conversation conv(kAdminUid);
  QvFavoruserParms* p = favoruser(kAdmin, 1, {kUser});
  conv.run<OrderUserCommand>(p, 41);
  p->rel_ref("test");
  int reply = 99;
  ASSERT_TRUE(conv.readReply(&reply));
  EXPECT_EQ(reply, 0);
  EXPECT_TRUE(src.orderedUsers[kUser]);
}

TEST_F(OrderCmdTest, FavourUserResortsTheUsersStepsAroundTheMarkChange) {
  src.addStep("h1", 1, 0, kUser);
  src.addStep("h1", 1, 1, kUser, STATE_RUNNING);
  src.addStep("h1", 2, 0, kAdmin);
  struct Case {
    const char* name;
    int favourWord;
    std::vector<string> users;
    std::vector<std::string> events;
    const char* logged;
  } cases[] = {
      {"unfavour a user who is not favoured", 0, {kUser}, {}, "User nobody not ordered"},
      {"favour: the waiting step leaves every queue, the running one its class queues",
       1,
       {kUser},
       {"out h1.1.0 bit 0 user 0", "out of class queues h1.1.1 bit 0 user 0", "mark nobody=1",
        "placed h1.1.0 bit 0 user 1", "queued h1.1.0 bit 0 user 1", "placed h1.1.1 bit 0 user 1"},
       "Ordered user nobody"},
      {"favour again", 1, {kUser}, {}, "User nobody already ordered"},
      {"a user without steps still gets the mark", 1, {"nosteps"}, {"mark nosteps=1"}, "Ordered user nosteps"},
      {"unfavour",
       0,
       {kUser},
       {"out h1.1.0 bit 0 user 1", "out of class queues h1.1.1 bit 0 user 1", "mark nobody=0",
        "placed h1.1.0 bit 0 user 0", "queued h1.1.0 bit 0 user 0", "placed h1.1.1 bit 0 user 0"},
       "Unordered user nobody"},
      {"an unknown kind", 7, {kUser}, {}, "Unknown order user command flag"},
      {"no users", 1, {}, {}, "No users in the userlist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    src.events.clear();
    tx_test::LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Conversation conv(kAdminUid);
    QvFavoruserParms* p = favoruser(kAdmin, c.favourWord, c.users);
    conv.run<OrderUserCommand>(p, 41);
    p->rel_ref("test");
    int reply = 99;
    ASSERT_TRUE(conv.readReply(&reply));
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(src.events, c.events);
    EXPECT_EQ(log.count(c.logged), 1) << c.logged;
    EXPECT_EQ(src.locked, 0);
  }
  EXPECT_FALSE(src.orderedUsers[kAdmin]);
}

// A whole job in a priority request changes every step of it (the record used to carry only
// steps, so a job identifier reached the negotiator as nothing).
TEST_F(OrderCmdTest, PriorityOfAWholeJobChangesEachOfItsSteps) {
  src.addStep("h1", 1, 0, kUser);
  src.addStep("h1", 1, 1, kUser);
  src.addStep("h1", 2, 0, kUser);
  auto* p = new QvPrioParms;
  p->get_ref("test");
  p->setUserName(kUser);
  p->prioType = QvPrioParms::ABSOLUTE;
  p->value = 80;
  p->jobList = {"h1.1"};
  Conversation conv(kUserUid);
  conv.run<PrioCommand>(p, 38);
  p->rel_ref("test");
  int reply = 99;
  ASSERT_TRUE(conv.readReply(&reply));
  EXPECT_EQ(reply, 0);
  std::vector<std::string> prio;
  for (const std::string& e : src.events)
    if (e.rfind("JOB_PRIO", 0) == 0) prio.push_back(e);
  EXPECT_EQ(prio, (std::vector<std::string>{"JOB_PRIO h1.1.0=80", "JOB_PRIO h1.1.1=80"}));
}

}  // namespace
