// The job queries and the remove and hold commands, run on a socket pair with an
// authenticated identity, against a model of test records.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cm/core/CmPrioCmd.h"
#include "qvapi/base/qvexcept.h"
#include "cm/core/CmQueryJobs.h"
#include "cm/core/CmQueryMachines.h"
#include "cm/core/CmUserCmdHold.h"
#include "cm/core/CmUserCmdRemove.h"
#include "cm/core/CmUserCmdSource.h"
#include "cm/core/testing/CmRecordSource.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/model/parms/QvPrioParms.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

// Two real accounts of every Linux system: "daemon" (uid 1) is the administrator, "nobody"
// an ordinary user.
constexpr uid_t kAdminUid = 1;
// The commands compare the user name in a request with the uid of the connection, so these uids
// and names work as pairs. A test that sends kAdmin over a kUserUid connection is making a false
// claim on purpose.
constexpr uid_t kUserUid = 65534;
const char* const kAdmin = "daemon";
const char* const kUser = "nobody";

// The model the commands see: jobs of test records, and what the commands did to them.
class FakeSource : public cm_test::RecordSource {
 public:
  // The three parts make up the id by which the requests and expectations name the step:
  // addStep("h1", 1, 0, kUser) is "h1.1.0", owned by nobody and idle unless another state is
  // given.
  Step* addStep(const char* host, int jobNumber, int stepNumber, const char* owner, int state = STATE_IDLE) {
    return addTo(host, jobNumber, stepNumber, owner, new Step, state);
  }

  // The steps from allSteps() come with a reference. One that matches keeps it and passes it to
  // the caller through out; one that does not match is let go here, or its count would stay one
  // too high.
  bool scheddSteps(const string& name, std::vector<Step*>& out) override {
    for (Step* s : allSteps()) {
      if (s->job()->scheddHost() == name)
        out.push_back(s);
      else
        s->rel_ref("test");
    }
    return true;
  }
  std::vector<QvMachine*> machines() override { return {}; }
  bool isScheddMachine(const string& name) override { return scheddMachines.count(name.c_str()) != 0; }
  Context* clusterRecord() override { return nullptr; }
  int schedulerType() override { return schedType; }
  // A counter stands in for the lock. It is 1 while the queues are locked once, so terminate() can
  // demand exactly 1, and a nested lock would show as 2. The tests expect 0 at the end, which
  // catches a path that returns without unlocking.
  void lockQueues(const char*) override { locked++; }
  void unlockQueues(const char*) override { locked--; }
  // The record holds the step and the user the command passed, such as "h1.1.0 by nobody", so a
  // test can check in whose name a step was removed. The state changes too, so a model that served
  // one removal is not fresh for the next.
  void terminate(Step* s, const string& user) override {
    EXPECT_EQ(locked, 1) << "changes happen under the Update Queues lock";
    s->setState(STATE_REMOVE_PENDING);
    terminated.push_back(s->id().c_str() + std::string(" by ") + user.c_str());
  }
  void dequeue(Step*) override {}
  void requeue(Step* s) override { requeued.push_back(s->id().c_str()); }
  void replace(Step*) override {}
  void sendJobFlags(Step* s) override { flagOrders.push_back(s->id().c_str()); }
  // The priority is read when the order is sent, so a command has to store the new value in the
  // step first. An order sent too early would be recorded with the old number.
  void sendJobPrio(Step* s) override {
    prioOrders.push_back(s->id().c_str() + std::string("=") + std::to_string(s->userPriority));
  }
  void sendNotRun(Step* s) override { notRun.push_back(s->id().c_str()); }
  void wantCycle() override {}
  void tapCycle() override {}

  std::set<std::string> scheddMachines;
  // The remove test for the external scheduler sets this to 2; the other tests keep 3.
  int schedType = 3;
  int locked = 0;
  std::vector<std::string> terminated, requeued, flagOrders, notRun, prioOrders;
};

// One connection: the client end writes a request; the server end carries the identity.
class Conversation {
 public:
  // The identity is set directly on the server end, so no login takes place and any uid or peer
  // host can be played without special rights. The policy names daemon as its one administrator.
  // The socket check is an EXPECT because gtest's ASSERT macros cannot be used in a constructor.
  Conversation(uid_t uid, const char* peerHost = "h1") {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_ = std::make_unique<NetRecordStream>(new FileDesc(fds[0]), true, QvStream::DECODE);
    client_ = std::make_unique<NetRecordStream>(new FileDesc(fds[1]), true, QvStream::ENCODE);
    auto policy = std::make_shared<SecurityPolicy>();
    policy->administrators = {kAdmin};
    PeerMachine m;
    m.name = peerHost;
    m.index = 0;
    server_->setIdentity(std::make_shared<Identity>(uid, uid, m, "127.0.0.1", Transport::Tcp, policy));
  }
  // Sends parms as transaction number and runs command class C on it.
  template <class C>
  void run(CmdParms* parms, int number) {
    // The word marks the request as a command sent to the negotiator. Client and server must use
    // the same one, so it is computed once, used to write the request and then set on the server's
    // stream.
    const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, static_cast<tx::TransactionNumber>(number));
    {
      RouteWordScope scope(*client_, word);
      Element* e = parms;
      // The whole request is written before the command exists to read it, so it has to fit in the
      // socket's buffer. If an ASSERT fails here, it leaves run() alone and not the test, which
      // then goes on to read an answer that was never produced.
      ASSERT_TRUE(client_->route(e));
      ASSERT_TRUE(client_->endofrecord(1));
    }
    server_->setControlWord(word);
    C* cmd = new C(*server_, nullptr);
    // This reference belongs to the test and keeps the command alive until reExecute() has
    // returned. The matching rel_ref below gives it up.
    cmd->get_ref("test");
    // The serving loop gives the thread control back after a transaction; so does this.
    const bool hadControl = Thread::hasControl();
    cmd->reExecute();
    if (!hadControl) Thread::loseControl();
    cmd->rel_ref("test");
    // The client was opened for writing. It is turned to reading here, which readJobs() and
    // readReply() rely on, so a Conversation carries one request.
    client_->decode();
  }
  // The objects of a query answer and its ending integer.
  std::vector<Job*> readJobs(int* ending) {
    // The caller receives a reference on each job in the result and must release it, either
    // directly or by handing the vector to stepsOf(). If the stream ends before the integer, the
    // test fails and the jobs read so far are returned.
    std::vector<Job*> out;
    for (;;) {
      ElementPtr e = Element::route_decode(*client_);
      if (e == nullptr) {
        ADD_FAILURE() << "the answer ended early";
        break;
      }
      // An answer has no count in front. Jobs follow one another until an integer object arrives,
      // and that integer both ends the list and carries the value the tests check.
      if (e->type() == QV_INTEGER) {
        e->to_int(*ending);
        break;
      }
      // The cast gives null for an object that is not a job. That fails the test but the loop
      // reads on, so the rest of the answer is still consumed up to its integer.
      Job* j = element_cast<Job>(e).release();
      EXPECT_NE(j, nullptr);
      if (j != nullptr) {
        j->get_ref("test");
        out.push_back(j);
      }
    }
    client_->skiprecord();
    return out;
  }
  // The one reply integer of a command; false when none came (the connection ended).
  bool readReply(int* v) {
    // A command that refuses a request may write nothing, and a read would then wait forever.
    // Closing the server's sending side turns that case into an end of stream, so route() fails
    // and the result is false. Bytes already sent are still delivered. No further answer can
    // follow on this connection.
    shutdown(server_->get_fd(), SHUT_WR);
    bool ok = client_->route(*v);
    client_->skiprecord();
    return ok;
  }

 private:
  std::unique_ptr<NetRecordStream> server_, client_;
};

class UserCmdTest : public ::testing::Test {
 protected:
  void SetUp() override { CmUserCmdSource::TEST_install(&src); }
  // The installed source is a plain pointer to an object owned by a test, so it is cleared here,
  // whichever source the test installed last.
  void TearDown() override { CmUserCmdSource::TEST_install(nullptr); }
  // Flattens the jobs into step ids in answer order and releases the reference readJobs() took on
  // each job. The jobs must not be used after this call.
  static std::vector<std::string> stepsOf(const std::vector<Job*>& jobs) {
    std::vector<std::string> out;
    for (Job* j : jobs) {
      for (int i = 0; i < j->stepList().size(); i++) out.push_back(j->stepList().step(i)->id().c_str());
      j->rel_ref("test");
    }
    return out;
  }
  FakeSource src;
};

// Returned with one reference, which the caller drops with rel_ref("test") after run(). The other
// parameter builders in this file follow the same rule.
QueryParms* queryParms(int flags, const char* user) {
  auto* p = new QueryParms;
  p->get_ref("test");
  p->flags = flags;
  p->setUserName(user);
  return p;
}

// An ordinary user sees the jobs of others as well: a query without bits or lists, sent by nobody,
// also returns daemon's h2.2.0. The ending integer is 1 for the administrator and 0 for the user.
TEST_F(UserCmdTest, QueryAnswersTheSelectedJobsAndTheAdministratorInteger) {
  src.addStep("h1", 1, 0, kUser);
  src.addStep("h1", 1, 1, kUser);
  src.addStep("h2", 2, 0, kAdmin);
  struct Case {
    const char* name;
    int flags;
    std::vector<string> steps, users, hosts;
    uid_t requester;
    std::vector<std::string> expected;
    int ending;
  };
  // The host and user case shows that the lists narrow each other. Host h1 has only nobody's steps
  // and daemon's only step is on h2, so asking for daemon on h1 gives nothing. Were the lists
  // joined instead, all three steps would come back.
  const Case cases[] = {
      {"all bit", QueryJobs::ALL, {}, {}, {}, kAdminUid, {"h1.1.0", "h1.1.1", "h2.2.0"}, 1},
      {"no lists, no bits", 0, {}, {}, {}, kUserUid, {"h1.1.0", "h1.1.1", "h2.2.0"}, 0},
      {"a step list keeps only named steps", 0, {"h1.1.1"}, {}, {}, kUserUid, {"h1.1.1"}, 0},
      {"hosts and users both apply", QueryJobs::HOSTS | QueryJobs::USERS, {}, {kAdmin}, {"h1"}, kUserUid, {}, 0},
      {"users filter", QueryJobs::USERS, {}, {kAdmin}, {}, kUserUid, {"h2.2.0"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conv(c.requester);
    // The name has to fit the uid of the connection, or the query would be refused before any
    // selection took place.
    QueryParms* p = queryParms(c.flags, c.requester == kAdminUid ? kAdmin : kUser);
    p->lists[QueryParms::STEPS] = c.steps;
    p->lists[QueryParms::USERS] = c.users;
    p->lists[QueryParms::HOSTS] = c.hosts;
    conv.run<QueryJobs>(p, 31);
    p->rel_ref("test");
    // Neither 0 nor 1, so an answer without its integer cannot pass by chance.
    int ending = -1;
    EXPECT_EQ(stepsOf(conv.readJobs(&ending)), c.expected);
    EXPECT_EQ(ending, c.ending);
  }
}

TEST_F(UserCmdTest, QueryWithTheListingFilterCarriesOwnerAndClass) {
  Step* s = src.addStep("h1", 1, 0, kUser, STATE_RUNNING);
  s->stepVars().jobClass = "small";
  // What the standard listing asks for: the job's credential and the step variables' class,
  // with neither of their inner attributes named.
  const std::vector<int> listing = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006, 40012, 23004,
                                    42003, 40051, 40052, 40010, 40002, 40048, 40082, 40084, 40085, 40086,
                                    40087, 40088, 40089, 40090, 42061, 42062, 42063, 42064, 42065};
  struct Case {
    const char* name;
    int flags;
    std::vector<int> filter;
  };
  const Case cases[] = {
      {"no filter", 0, {}},
      {"listing filter", 0, listing},
      {"listing filter, all jobs", QueryJobs::ALL, listing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conv(kUserUid);
    QueryParms* p = queryParms(c.flags, kUser);
    // An empty filter asks for everything, so the first case sets the standard that the two
    // filtered ones must meet for owner, class and state.
    p->dataFilter = c.filter;
    conv.run<QueryJobs>(p, 31);
    p->rel_ref("test");
    int ending = -1;
    std::vector<Job*> jobs = conv.readJobs(&ending);
    // An ASSERT, because the next line takes the first element and would read past the end of an
    // empty answer.
    ASSERT_EQ(jobs.size(), 1u);
    Job* j = jobs[0];
    ASSERT_NE(j->credential(), nullptr);
    EXPECT_STREQ(j->credential()->userName.c_str(), kUser);
    ASSERT_EQ(j->stepList().size(), 1);
    EXPECT_STREQ(j->stepList().step(0)->stepVars().jobClass.c_str(), "small");
    EXPECT_EQ(j->stepList().step(0)->state(), STATE_RUNNING);
    j->rel_ref("test");
  }
}

// The bytes of a job routed under word into memory.
std::vector<char> encodedBytes(Job* job, unsigned word) {
  MemoryStream out;
  RouteWordScope scope(out, word);
  Element* e = job;
  EXPECT_TRUE(out.route(e));
  return std::vector<char>(out.bytes(), out.bytes() + out.size());
}

// A job as it was answered before the answer was sent as the bytes of one encode: decoded
// from that encode into a copy of its own, and the copy routed.
Job* decodedCopy(Job* job, unsigned word) {
  std::vector<char> bytes = encodedBytes(job, word);
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  // The bytes are read under the same word they were written under, so that both directions agree
  // on what a job contains.
  in.setRouteWord(word);
  ElementPtr e = Element::route_decode(in);
  EXPECT_NE(e, nullptr);
  in.setRouteWord(0);
  Job* copy = element_cast<Job>(e).release();
  EXPECT_NE(copy, nullptr);
  // The caller owns this reference and releases the copy with rel_ref("test").
  if (copy != nullptr) copy->get_ref("test");
  return copy;
}

TEST_F(UserCmdTest, AllJobsAnswerReadsBackAsTheCopyItReplaces) {
  Step* running = src.addStep("h1", 1, 0, kUser, STATE_RUNNING);
  running->stepVars().jobClass = "small";
  running->stepVars().comment = "a comment longer than the inline buffer of a text";
  src.addStep("h1", 1, 1, kUser);
  src.addStep("h2", 2, 0, kAdmin);
  const unsigned word = routeWord(kOriginSchedd, kOriginCommand, tx::QueryJobs);
  // Both answers come from the same model, which a query leaves as it was, so one set of steps
  // serves both passes.
  for (bool listingFilter : {false, true}) {
    SCOPED_TRACE(listingFilter ? "listing filter" : "no filter");
    Conversation conv(kUserUid);
    QueryParms* p = queryParms(QueryJobs::ALL, kUser);
    if (listingFilter) p->dataFilter = {22013, 22001, 22003, 22002, 22010, 22009, 6001, 40006, 40012, 23004, 40091};
    conv.run<QueryJobs>(p, 31);
    p->rel_ref("test");
    int ending = -1;
    std::vector<Job*> answered = conv.readJobs(&ending);
    EXPECT_EQ(ending, 0);
    // The loop below pairs answer and model by index. It needs equal sizes, and it also demands
    // that the answer keeps the order of the model's jobs.
    ASSERT_EQ(answered.size(), src.jobs.size());
    for (size_t i = 0; i < answered.size(); i++) {
      SCOPED_TRACE(src.jobs[i]->id().c_str());
      if (!listingFilter) {
        // Without a filter the answer holds all the job routes, as the copy did.
        Job* copy = decodedCopy(src.jobs[i], word);
        ASSERT_NE(copy, nullptr);
        // The job read from the socket and the copy made in memory are encoded again under one
        // word and compared byte by byte. This covers all the fields the encoding carries, without
        // naming them here.
        EXPECT_EQ(encodedBytes(answered[i], word), encodedBytes(copy, word));
        copy->rel_ref("test");
      }
      // With a filter, the answered job holds less than the model's, so the bytes cannot be
      // compared. Identity and number of steps are checked in both passes.
      EXPECT_EQ(answered[i]->id(), src.jobs[i]->id());
      EXPECT_EQ(answered[i]->stepList().size(), src.jobs[i]->stepList().size());
      answered[i]->rel_ref("test");
    }
  }
}

TEST_F(UserCmdTest, QueryClaimingAnotherUserGetsOnlyTheEndingInteger) {
  src.addStep("h1", 1, 0, kUser);
  tx_test::LogCapture log;
  Conversation conv(kUserUid);
  // The connection is nobody's but the request says daemon. The one job in the model belongs to
  // nobody and all jobs are asked for, so the empty answer can only come from the refusal. The
  // ending is 0, so the claimed name does not earn the administrator's 1.
  QueryParms* p = queryParms(QueryJobs::ALL, kAdmin);
  conv.run<QueryJobs>(p, 31);
  p->rel_ref("test");
  int ending = -1;
  EXPECT_TRUE(conv.readJobs(&ending).empty());
  EXPECT_EQ(ending, 0);
  EXPECT_EQ(log.count("claims user daemon"), 1);
  EXPECT_EQ(log.count("Error found processing Query command"), 1);
}

// The lists are taken by value and moved into the parameters, so a caller may pass a case's lists
// and keep them. An empty list means that this criterion is not used.
QvCancelParms* cancelParms(const char* user, std::vector<string> users, std::vector<string> hosts,
                           std::vector<string> steps) {
  auto* p = new QvCancelParms;
  p->get_ref("test");
  p->setUserName(user);
  p->userList = std::move(users);
  p->hostNames = std::move(hosts);
  p->stepList = std::move(steps);
  return p;
}

TEST_F(UserCmdTest, RemoveSelectsByListsAndJudgesTheOwner) {
  struct Case {
    const char* name;
    uid_t requester;
    std::vector<string> users, hosts, steps;
    std::vector<std::string> terminated;
    int reply;
  };
  // In the first case nobody also owns h2.2.0, but the host list leaves it out, so both lists must
  // match. In the third, the permitted step is removed although the other is refused, and one
  // refusal is enough for -1. A request that finds no step at all also answers -1.
  const Case cases[] = {
      {"user and host lists", kUserUid, {kUser}, {"h1"}, {}, {"h1.1.0 by nobody"}, 0},
      {"hosts alone: every step of the schedd", kAdminUid, {}, {"h2"}, {}, {"h2.2.0 by daemon", "h2.3.0 by daemon"}, 0},
      {"another user's step is refused", kUserUid, {}, {}, {"h1.1.0", "h2.3.0"}, {"h1.1.0 by nobody"}, -1},
      {"only unknown steps", kUserUid, {}, {}, {"h9.9.9"}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A removal changes the state of its steps, so each case starts from its own model.
    FakeSource fresh;
    CmUserCmdSource::TEST_install(&fresh);
    fresh.addStep("h1", 1, 0, kUser);
    fresh.addStep("h2", 2, 0, kUser);
    fresh.addStep("h2", 3, 0, kAdmin);
    Conversation conv(c.requester);
    QvCancelParms* p = cancelParms(c.requester == kAdminUid ? kAdmin : kUser, c.users, c.hosts, c.steps);
    conv.run<RemoveCommand>(p, 39);
    p->rel_ref("test");
    // A value no command is expected to answer, so a reply that was never stored cannot be taken
    // for 0 or -1.
    int reply = 99;
    ASSERT_TRUE(conv.readReply(&reply));
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(fresh.terminated, c.terminated);
    EXPECT_EQ(fresh.locked, 0);
  }
}

TEST_F(UserCmdTest, RemoveWithEmptyListsGetsNoAnswer) {
  tx_test::LogCapture log;
  Conversation conv(kUserUid);
  QvCancelParms* p = cancelParms(kUser, {}, {}, {});
  conv.run<RemoveCommand>(p, 39);
  p->rel_ref("test");
  int reply = 0;
  // No integer is sent at all, which differs from a refusal with -1: the client sees the
  // connection end.
  EXPECT_FALSE(conv.readReply(&reply));
  EXPECT_EQ(log.count("Unknown remove command type."), 1);
}

TEST_F(UserCmdTest, RemoveOfTheExternalSchedulersIdleInteractiveStepGivesNotRun) {
  // With this scheduler type, an idle interactive step is set to STATE_NOTRUN and reported through
  // sendNotRun() instead of being terminated. Both conditions count: h1.1.1 is already running, so
  // it takes the usual road through terminate().
  src.schedType = 2;
  Step* a = src.addStep("h1", 1, 0, kUser);
  a->job()->type = Job::INTERACTIVE;
  src.addStep("h1", 1, 1, kUser, STATE_RUNNING);
  Conversation conv(kUserUid);
  QvCancelParms* p = cancelParms(kUser, {kUser}, {}, {});
  conv.run<RemoveCommand>(p, 39);
  p->rel_ref("test");
  int reply = 99;
  ASSERT_TRUE(conv.readReply(&reply));
  EXPECT_EQ(reply, 0);
  EXPECT_EQ(a->state(), STATE_NOTRUN);
  EXPECT_EQ(src.notRun, std::vector<std::string>{"h1.1.0"});
  EXPECT_EQ(src.terminated, std::vector<std::string>{"h1.1.1 by nobody"}) << "the other step is removed";
}

QvHoldParms* holdParms(const char* user, int type, std::vector<string> steps, int origin = 0) {
  auto* p = new QvHoldParms;
  p->get_ref("test");
  p->setUserName(user);
  p->holdType = type;
  p->origin = origin;
  p->stepList = std::move(steps);
  return p;
}

// Each call opens a new connection, so two calls are two separate requests on the same model. The
// claimed name is daemon for kAdminUid and nobody for any other uid, so the helper suits just
// those two senders.
int runHold(uid_t uid, int type, const char* step, int origin = 0) {
  Conversation conv(uid);
  QvHoldParms* p = holdParms(uid == kAdminUid ? kAdmin : kUser, type, {step}, origin);
  conv.run<HoldCommand>(p, 40);
  p->rel_ref("test");
  int reply = 99;
  // An EXPECT, since the function returns a value and ASSERT needs a void one. If no reply came,
  // the result stays 99 and the caller's comparison fails as well.
  EXPECT_TRUE(conv.readReply(&reply));
  return reply;
}

TEST_F(UserCmdTest, HoldOfARunningStepSetsTheUserHoldAndSendsFlags) {
  tx_test::LogCapture log;
  Step* s = src.addStep("h1", 1, 0, kUser, STATE_RUNNING);
  EXPECT_EQ(runHold(kUserUid, HoldCommand::USER_HOLD, "h1.1.0"), 0);
  EXPECT_EQ(s->flags & Step::USER_HOLD, Step::USER_HOLD);
  // The hold does not stop a running step. The flag is set and the flag order goes out, and the
  // step is held the next time it becomes idle.
  EXPECT_EQ(s->state(), STATE_RUNNING);
  EXPECT_EQ(src.flagOrders, std::vector<std::string>{"h1.1.0"});
  // Once while selecting, once more before processing.
  EXPECT_GE(log.count("Step h1.1.0 will be held when next idle"), 1);
}

TEST_F(UserCmdTest, SystemHoldByAnOrdinaryUserIsRefused) {
  Step* s = src.addStep("h1", 1, 0, kUser);
  EXPECT_EQ(runHold(kUserUid, HoldCommand::SYSTEM_HOLD, "h1.1.0"), -1);
  EXPECT_EQ(s->flags, 0);
  EXPECT_TRUE(src.flagOrders.empty());
}

TEST_F(UserCmdTest, AdministratorsReleaseClearsTheSystemHoldFirst) {
  Step* s = src.addStep("h1", 1, 0, kUser);
  s->flags = Step::SYSTEM_HOLD | Step::USER_HOLD;
  // One release takes away one kind of hold. From system and user hold together, the first request
  // leaves the user hold, and the second, identical one leaves 0.
  EXPECT_EQ(runHold(kAdminUid, HoldCommand::RELEASE, "h1.1.0"), 0);
  EXPECT_EQ(s->flags, Step::USER_HOLD);
  EXPECT_EQ(runHold(kAdminUid, HoldCommand::RELEASE, "h1.1.0"), 0);
  EXPECT_EQ(s->flags, 0);
}

TEST_F(UserCmdTest, MoveReleaseFromAUserOnlyRequeuesAndResendsFlags) {
  Step* s = src.addStep("h1", 1, 0, kUser);
  s->flags = Step::MOVE_HOLD | Step::USER_HOLD;
  // The reply is 0 and the step is queued again with its flags resent, although neither hold was
  // cleared. A caller cannot conclude from the 0 that the move hold is gone.
  EXPECT_EQ(runHold(kUserUid, HoldCommand::MOVE_RELEASE, "h1.1.0", HoldCommand::kFromSchedd), 0);
  EXPECT_EQ(s->flags, Step::MOVE_HOLD | Step::USER_HOLD) << "origin 2 from a user does not count";
  EXPECT_EQ(src.requeued, std::vector<std::string>{"h1.1.0"});
  EXPECT_EQ(src.flagOrders, std::vector<std::string>{"h1.1.0"});
}

// The schedd's hold after too many rejects: a system hold in the administrative account's
// name (origin 2). Only the schedd daemon of a machine whose schedd reports here may send a
// name other than its own; anyone else making that claim is refused before any answer.
TEST_F(UserCmdTest, TheScheddsOwnSystemHoldIsTakenFromItsDaemonOnly) {
  struct Case {
    const char* name;
    uid_t sender;
    const char* host;
    int origin;
    // False means that the connection ends without a reply; the reply field is then not looked at.
    bool answered;
    int reply;
    int flags;
  } cases[] = {
      {"the schedd daemon of a schedd machine", 0, "h1", HoldCommand::kFromSchedd, true, 0, Step::SYSTEM_HOLD},
      {"a daemon of a machine without a schedd", 0, "h3", HoldCommand::kFromSchedd, false, 0, 0},
      {"an ordinary user claiming the schedd's origin", kUserUid, "h1", HoldCommand::kFromSchedd, false, 0, 0},
      {"a daemon's ordinary request in another's name", 0, "h1", 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tx_test::LogCapture log;
    FakeSource fresh;
    CmUserCmdSource::TEST_install(&fresh);
    // h1 is the only machine with a schedd in this model, so the same request sent from h3 fails
    // on the machine alone.
    fresh.scheddMachines.insert("h1");
    Step* s = fresh.addStep("h1", 1, 0, kUser, STATE_RUNNING);
    Conversation conv(c.sender, c.host);
    // Every case claims the name daemon. What differs is the sender's uid, its host and the
    // origin, and the first case alone has all three right.
    QvHoldParms* p = holdParms(kAdmin, HoldCommand::SYSTEM_HOLD, {"h1.1.0"}, c.origin);
    conv.run<HoldCommand>(p, 40);
    p->rel_ref("test");
    int reply = 99;
    EXPECT_EQ(conv.readReply(&reply), c.answered);
    if (c.answered) {
      EXPECT_EQ(reply, c.reply);
    } else {
      EXPECT_EQ(log.count("claims user daemon but was sent by"), 1);
    }
    EXPECT_EQ(s->flags, c.flags);
    // A flag order is expected exactly when the hold was set: one for the answered case, none for
    // the refused ones.
    EXPECT_EQ(fresh.flagOrders.size(), c.flags != 0 ? 1u : 0u);
  }
}

TEST_F(UserCmdTest, OriginTwoFromANonDaemonKeepsTheOwnerTest) {
  tx_test::LogCapture log;
  src.scheddMachines.insert("h1");
  Step* s = src.addStep("h1", 1, 0, kAdmin);
  // The name sent is the sender's own, so the request passes the identity check and gets a reply.
  // It then fails on ownership, because h1.1.0 belongs to daemon here and the origin gives an
  // ordinary user no exemption.
  EXPECT_EQ(runHold(kUserUid, HoldCommand::USER_HOLD, "h1.1.0", HoldCommand::kFromSchedd), -1);
  EXPECT_EQ(s->flags, 0);
  EXPECT_EQ(log.count("User nobody cannot hold or release step h1.1.0"), 1);
}

// Who may hold and release whose step: the answer tells a refused requester so (-1), and a
// refusal changes no flag and sends no order; steps the requester may act on still change.
TEST_F(UserCmdTest, HoldAnswersMinusOneWhenTheRequesterMayNotActOnAChosenStep) {
  // The mixed case names the foreign step first, which shows that a refusal does not stop the
  // steps after it. In the last case, a step that already has the hold gives 0 but no flag order,
  // since nothing changed.
  struct Case {
    const char* name;
    uid_t requester;
    int type;
    int startFlags;  // of every step before the request
    std::vector<string> steps;
    int reply;
    int ownFlags, othersFlags;  // of h1.1.0 (nobody's) and h2.2.0 (daemon's) after it
    std::vector<std::string> flagOrders;
  } cases[] = {
      {"owner holds own step", kUserUid, HoldCommand::USER_HOLD, 0, {"h1.1.0"}, 0, Step::USER_HOLD, 0, {"h1.1.0"}},
      {"user holds another's step", kUserUid, HoldCommand::USER_HOLD, 0, {"h2.2.0"}, -1, 0, 0, {}},
      {"user holds own and another's",
       kUserUid,
       HoldCommand::USER_HOLD,
       0,
       {"h2.2.0", "h1.1.0"},
       -1,
       Step::USER_HOLD,
       0,
       {"h1.1.0"}},
      {"user releases another's step",
       kUserUid,
       HoldCommand::RELEASE,
       Step::USER_HOLD,
       {"h2.2.0"},
       -1,
       Step::USER_HOLD,
       Step::USER_HOLD,
       {}},
      {"owner releases own system hold",
       kUserUid,
       HoldCommand::RELEASE,
       Step::SYSTEM_HOLD,
       {"h1.1.0"},
       -1,
       Step::SYSTEM_HOLD,
       Step::SYSTEM_HOLD,
       {}},
      {"administrator holds another's step",
       kAdminUid,
       HoldCommand::USER_HOLD,
       0,
       {"h1.1.0"},
       0,
       Step::USER_HOLD,
       0,
       {"h1.1.0"}},
      {"owner holds an already held step",
       kUserUid,
       HoldCommand::USER_HOLD,
       Step::USER_HOLD,
       {"h1.1.0"},
       0,
       Step::USER_HOLD,
       Step::USER_HOLD,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource fresh;
    CmUserCmdSource::TEST_install(&fresh);
    Step* own = fresh.addStep("h1", 1, 0, kUser);
    Step* others = fresh.addStep("h2", 2, 0, kAdmin);
    // Both steps start with the same flags, so a change to the step that was not named shows up as
    // well.
    own->flags = others->flags = c.startFlags;
    Conversation conv(c.requester);
    QvHoldParms* p = holdParms(c.requester == kAdminUid ? kAdmin : kUser, c.type, c.steps);
    conv.run<HoldCommand>(p, 40);
    p->rel_ref("test");
    int reply = 99;
    ASSERT_TRUE(conv.readReply(&reply));
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(own->flags, c.ownFlags);
    EXPECT_EQ(others->flags, c.othersFlags);
    EXPECT_EQ(fresh.flagOrders, c.flagOrders);
    EXPECT_EQ(fresh.locked, 0);
  }
  // The model of the last pass no longer exists, so the source is pointed back at the fixture's
  // own, which lives until the test is over.
  CmUserCmdSource::TEST_install(&src);
}

}  // namespace

namespace {

QvPrioParms* prioParms(const char* user, int type, int value, std::vector<string> steps) {
  auto* p = new QvPrioParms;
  p->get_ref("test");
  p->setUserName(user);
  p->prioType = type;
  p->value = value;
  p->stepList = std::move(steps);
  return p;
}

TEST_F(UserCmdTest, PrioSetsOrAdjustsWithinZeroToHundred) {
  struct Case {
    // Type 1 adds the value to the old priority and type 0 replaces it; the result is then cut to
    // 0..100. Adding 30 to 80 gives 110 and so 100, adding -90 to 50 gives -40 and so 0, and
    // setting 150 gives 100. Adding 5 to 50 stays in range at 55.
    int type, value, old, now;
  } cases[] = {{1, 30, 80, 100}, {1, -90, 50, 0}, {0, 150, 50, 100}, {0, -5, 50, 0}, {1, 5, 50, 55}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.value));
    FakeSource fresh;
    CmUserCmdSource::TEST_install(&fresh);
    Step* s = fresh.addStep("h1", 1, 0, kUser);
    s->userPriority = c.old;
    Conversation conv(kUserUid);
    QvPrioParms* p = prioParms(kUser, c.type, c.value, {"h1.1.0"});
    conv.run<PrioCommand>(p, 38);
    p->rel_ref("test");
    int reply = 99;
    ASSERT_TRUE(conv.readReply(&reply));
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(s->userPriority, c.now);
    // The order must carry the priority after the cut, not the number requested.
    EXPECT_EQ(fresh.prioOrders, std::vector<std::string>{"h1.1.0=" + std::to_string(c.now)});
    EXPECT_EQ(fresh.requeued, std::vector<std::string>{"h1.1.0"});
    EXPECT_EQ(fresh.locked, 0);
  }
}

TEST_F(UserCmdTest, PrioAnswersMinusOneWhenAnyStepIsRefusedOrNoneFound) {
  // The own and the foreign step are given in both orders, so the -1 must survive a later success
  // and must not prevent one. A completed step named by an administrator is neither an error nor a
  // change: the reply is 0 and no order is sent.
  struct Case {
    const char* name;
    uid_t requester;
    std::vector<string> steps;
    int reply;
    std::vector<std::string> changed;
  } cases[] = {
      {"own step then another's", kUserUid, {"h1.1.0", "h2.2.0"}, -1, {"h1.1.0=70"}},
      {"another's step then own", kUserUid, {"h2.2.0", "h1.1.0"}, -1, {"h1.1.0=70"}},
      {"only unknown steps", kUserUid, {"h9.9.9"}, -1, {}},
      {"administrator names a completed step", kAdminUid, {"h3.3.0"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tx_test::LogCapture log;
    FakeSource fresh;
    CmUserCmdSource::TEST_install(&fresh);
    fresh.addStep("h1", 1, 0, kUser);
    fresh.addStep("h2", 2, 0, kAdmin);
    Step* done = fresh.addStep("h3", 3, 0, kUser, STATE_COMPLETED);
    Conversation conv(c.requester);
    QvPrioParms* p = prioParms(c.requester == kAdminUid ? kAdmin : kUser, 0, 70, c.steps);
    conv.run<PrioCommand>(p, 38);
    p->rel_ref("test");
    int reply = 99;
    ASSERT_TRUE(conv.readReply(&reply));
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(fresh.prioOrders, c.changed);
    // New steps start at 50 in this model and the request asks for 70, so 50 shows that the
    // completed step was left alone.
    EXPECT_EQ(done->userPriority, 50);
    if (c.requester == kUserUid && c.steps.size() == 2) {
      EXPECT_GE(log.count("User nobody cannot change priority of step h2.2.0"), 1);
    }
  }
}

TEST_F(UserCmdTest, PrioOfUnknownTypeGetsNoAnswer) {
  src.addStep("h1", 1, 0, kUser);
  Conversation conv(kUserUid);
  // Type 7 is neither the set nor the adjust type. The step exists and belongs to the sender, so
  // the type alone is the cause of the missing answer.
  QvPrioParms* p = prioParms(kUser, 7, 10, {"h1.1.0"});
  conv.run<PrioCommand>(p, 38);
  p->rel_ref("test");
  int reply = 0;
  EXPECT_FALSE(conv.readReply(&reply));
  EXPECT_TRUE(src.prioOrders.empty());
}

// ---- commands of another cluster, handed on by this cluster's inbound schedd ---------------

// The routing data the inbound schedd leaves on a command of cluster "east".
void routeFromEast(CmdParms* p) {
  auto* r = new RemoteCmdParms;
  r->origClusterName = "east";
  r->remoteCluster = "west";
  r->origHostName = "e1";
  r->localOutboundSchedd = "e1";
  // The same machine the relaying cases connect from, and the one they enter as having a schedd.
  r->remoteInboundSchedd = "h1";
  r->socketPort = 9911;
  p->setRemoteCmdParms(r);
}

enum class Relayed { Cancel, Hold, Prio };

const char* relayedName(Relayed k) {
  switch (k) {
    case Relayed::Cancel: return "cancel";
    case Relayed::Hold: return "hold";
    case Relayed::Prio: return "prio";
  }
  return "";
}

// Sends a user command of kind k for user on step over conv, routed from another cluster
// when routed; the reply, or nothing (false) when the command gave no answer.
bool runRelayed(Conversation& conv, Relayed k, const char* user, const char* step, bool routed, int* reply,
                int holdType = HoldCommand::USER_HOLD, int origin = 0) {
  // The kind is switched on twice because run() is a template and needs the command class at
  // compile time. The routing data has to be attached in between, since run() encodes the
  // parameters at once.
  CmdParms* p = nullptr;
  switch (k) {
    case Relayed::Cancel: p = cancelParms(user, {}, {}, {step}); break;
    case Relayed::Hold: p = holdParms(user, holdType, {step}, origin); break;
    case Relayed::Prio: p = prioParms(user, PrioCommand::SET, 70, {step}); break;
  }
  if (routed) routeFromEast(p);
  switch (k) {
    case Relayed::Cancel: conv.run<RemoveCommand>(p, 39); break;
    case Relayed::Hold: conv.run<HoldCommand>(p, 40); break;
    case Relayed::Prio: conv.run<PrioCommand>(p, 38); break;
  }
  p->rel_ref("test");
  // Reading the reply shuts the sending side of conv, so the caller needs a new Conversation for
  // each call.
  return conv.readReply(reply);
}

// What a command of kind k changed: the steps terminated (with the user named to the
// schedd), the flag orders of a hold, the priority orders.
std::vector<std::string> changesOf(const FakeSource& s, Relayed k) {
  switch (k) {
    case Relayed::Cancel: return s.terminated;
    case Relayed::Hold: return s.flagOrders;
    case Relayed::Prio: return s.prioOrders;
  }
  return {};
}

// The user matters for a cancel only, whose record names the person it was done for: "h2.1.0 by
// daemon" when the schedd relays for daemon. The 70 is the priority runRelayed() asks for.
std::vector<std::string> changedOwnStep(Relayed k, const char* user) {
  switch (k) {
    case Relayed::Cancel: return {std::string("h2.1.0 by ") + user};
    case Relayed::Hold: return {"h2.1.0"};
    case Relayed::Prio: return {"h2.1.0=70"};
  }
  return {};
}

// The inbound schedd (the daemon on h1, whose schedd reports here) hands on a cancel, hold or
// priority command of another cluster for the user it mapped: the command is judged as that
// user, so the user's own step changes and another's is refused with -1; the same record from
// anyone else is refused before any answer, and a daemon's request without the remote
// parameters keeps its old road (it may not name another user).
TEST_F(UserCmdTest, RelayedCommandsOfAnotherClusterAreJudgedAsTheirUser) {
  struct Case {
    const char* name;
    uid_t sender;
    const char* host;
    const char* user;
    const char* step;  // h2.1.0 is nobody's, h2.2.0 daemon's
    bool routed;
    bool answered;
    int reply;
    bool ownChanged;  // h2.1.0 changed, for user
    // Text expected in the log, or null when the case has no message to check.
    const char* logged;
  } cases[] = {
      {"the schedd for the step's owner", 0, "h1", kUser, "h2.1.0", true, true, 0, true, nullptr},
      {"the schedd for a user who does not own the step", 0, "h1", kUser, "h2.2.0", true, true, -1, false,
       "User nobody cannot"},
      {"the schedd for an administrator", 0, "h1", kAdmin, "h2.1.0", true, true, 0, true, nullptr},
      {"a daemon of a machine without a schedd", 0, "h3", kUser, "h2.1.0", true, false, 0, false,
       "refused: the sending machine runs no schedd of this cluster"},
      {"a user claiming the relay for itself", kUserUid, "h1", kUser, "h2.1.0", true, false, 0, false,
       "refused: the sender is not a daemon of this cluster"},
      {"a user claiming the relay for another", kUserUid, "h1", kAdmin, "h2.2.0", true, false, 0, false,
       "refused: the sender is not a daemon of this cluster"},
      {"the schedd naming no user", 0, "h1", "", "h2.1.0", true, false, 0, false, "refused: the request names no user"},
      {"the schedd without remote parameters", 0, "h1", kUser, "h2.1.0", false, false, 0, false,
       "claims user nobody but was sent by"},
  };
  // The three kinds each go through all eight cases, since the same rule about the sender has to
  // hold for every one of these commands.
  for (Relayed k : {Relayed::Cancel, Relayed::Hold, Relayed::Prio}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(relayedName(k)) + ": " + c.name);
      tx_test::LogCapture log;
      FakeSource fresh;
      CmUserCmdSource::TEST_install(&fresh);
      fresh.scheddMachines.insert("h1");
      Step* own = fresh.addStep("h2", 1, 0, kUser);
      Step* others = fresh.addStep("h2", 2, 0, kAdmin);
      // Set to a known value other than the 70 requested, so that a change of priority is visible
      // in both steps.
      own->userPriority = others->userPriority = 50;
      Conversation conv(c.sender, c.host);
      int reply = 99;
      ASSERT_EQ(runRelayed(conv, k, c.user, c.step, c.routed, &reply), c.answered);
      if (c.answered) {
        EXPECT_EQ(reply, c.reply);
      }
      // The whole record is compared, not searched, so a change to any further step fails as well.
      // For a case without a change it must be empty.
      EXPECT_EQ(changesOf(fresh, k), c.ownChanged ? changedOwnStep(k, c.user) : std::vector<std::string>{});
      // The step of daemon is never changed: either it is not named, or the user is refused. All
      // three kinds of change are checked whichever command was sent.
      EXPECT_EQ(others->flags, 0);
      EXPECT_EQ(others->userPriority, 50);
      EXPECT_EQ(others->state(), STATE_IDLE);
      if (c.logged != nullptr) {
        EXPECT_GE(log.count(c.logged), 1);
      }
      EXPECT_EQ(fresh.locked, 0);
    }
  }
  CmUserCmdSource::TEST_install(&src);
}

// A job query of another cluster, handed on by the inbound schedd (the daemon on h1) for the
// user it mapped, is answered as that user's query; the same record from a user, or the
// schedd's request without the remote parameters, claims a user it is not and gets no jobs.
TEST_F(UserCmdTest, RelayedQueriesOfAnotherClusterAreAnsweredAsTheirUser) {
  src.scheddMachines.insert("h1");
  src.addStep("h2", 1, 0, kUser);
  struct Case {
    const char* name;
    uid_t sender;
    const char* user;
    bool routed;
    bool answered;
    const char* logged;
  } cases[] = {
      {"the schedd for the mapped user", 0, kUser, true, true, nullptr},
      {"a user claiming the relay for another", kUserUid, kAdmin, true, false,
       "refused: the sender is not a daemon of this cluster"},
      {"the schedd without remote parameters", 0, kUser, false, false, "claims user nobody but was sent by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tx_test::LogCapture log;
    Conversation conv(c.sender, "h1");
    // Flags 0 and no lists select every job, so nothing in the query itself can hide h2.1.0. When
    // it is missing, the sender was refused.
    QueryParms* p = queryParms(0, c.user);
    if (c.routed) routeFromEast(p);
    conv.run<QueryJobs>(p, 31);
    p->rel_ref("test");
    // A refused query is answered with its ending alone.
    int ending = -1;
    EXPECT_EQ(stepsOf(conv.readJobs(&ending)),
              c.answered ? std::vector<std::string>{"h2.1.0"} : std::vector<std::string>{});
    // The answered query also ends with 0, as it is judged as nobody's and not by the daemon's
    // uid. The ending therefore does not tell a refusal from an answer; the list of steps does.
    EXPECT_EQ(ending, 0);
    if (c.logged != nullptr) {
      EXPECT_GE(log.count(c.logged), 1);
    }
  }
}

// A hold of another cluster comes from the schedd daemon too, but it is never the schedd's
// own hold: an origin 2 it carries does not skip the owner test, and a system hold or a
// release from system hold still needs the user to be an administrator.
TEST_F(UserCmdTest, RelayedHoldNeverCountsAsTheScheddsOwn) {
  struct Case {
    const char* name;
    const char* user;
    int type;
    const char* step;
    int startFlags;
    int reply;
    int flagsAfter;  // of the step named
  } cases[] = {
      {"user hold of another's step", kUser, HoldCommand::USER_HOLD, "h2.2.0", 0, -1, 0},
      {"system hold by a user", kUser, HoldCommand::SYSTEM_HOLD, "h2.1.0", 0, -1, 0},
      {"release of the own step's system hold", kUser, HoldCommand::RELEASE, "h2.1.0", Step::SYSTEM_HOLD, -1,
       Step::SYSTEM_HOLD},
      {"release of the own step's move hold", kUser, HoldCommand::MOVE_RELEASE, "h2.1.0", Step::MOVE_HOLD, -1,
       Step::MOVE_HOLD},
      {"system hold by an administrator", kAdmin, HoldCommand::SYSTEM_HOLD, "h2.2.0", 0, 0, Step::SYSTEM_HOLD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource fresh;
    CmUserCmdSource::TEST_install(&fresh);
    fresh.scheddMachines.insert("h1");
    Step* own = fresh.addStep("h2", 1, 0, kUser);
    Step* others = fresh.addStep("h2", 2, 0, kAdmin);
    own->flags = others->flags = c.startFlags;
    Conversation conv(0, "h1");
    int reply = 99;
    // All cases carry the schedd's origin. The relay itself is accepted, so a reply always comes
    // and a refusal shows as -1. A move release sent directly by the user with this origin gets 0
    // instead, as tested further up.
    ASSERT_TRUE(runRelayed(conv, Relayed::Hold, c.user, c.step, true, &reply, c.type, HoldCommand::kFromSchedd));
    EXPECT_EQ(reply, c.reply);
    // The expected flags belong to the step the request named; the other step is not compared.
    EXPECT_EQ((std::string(c.step) == "h2.1.0" ? own : others)->flags, c.flagsAfter);
  }
  CmUserCmdSource::TEST_install(&src);
}

// A scanner that accepts only the steps it is told to, and counts what it processes.
class PickingCommand : public UserCommand {
 public:
  PickingCommand(QvStream& s, std::vector<Step*> accepted) : UserCommand(s, nullptr), accepted_(std::move(accepted)) {}
  // Accepts by address, so a step counts only if that very object was passed to the constructor.
  // Any value other than 0 accepts.
  int check_step(Step* s) override { return std::find(accepted_.begin(), accepted_.end(), s) != accepted_.end(); }
  void process_step(Step*) override { processed++; }
  void do_command() override {}
  int processed = 0;

 private:
  std::vector<Step*> accepted_;
};

TEST(UserCmdScan, UpdateStepListKeepsWhatTheScannerAcceptsAndRefusesNulls) {
  // Makes a failed check throw QvExcept, which the EXPECT_THROW lines below depend on.
  qvapi_testing::throwOnExcept();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  NetRecordStream stream(new FileDesc(fds[0]), true, QvStream::DECODE);
  // The command needs a stream to be constructed, but this test reads and writes nothing through
  // it, so the other end can go at once.
  close(fds[1]);
  Step yes, no, gone;
  // The steps live on the stack. The test's own reference keeps each count at 1 or more, so the
  // list can let go of a step without taking its count to zero.
  for (Step* s : {&yes, &no, &gone}) s->get_ref("test");
  auto* scanner = new PickingCommand(stream, {&yes, &gone});
  scanner->get_ref("test");
  std::vector<Step*> list;
  for (Step* s : {&yes, &no, &gone}) UserCommand::update_step_list(s, &list, scanner);
  ASSERT_EQ(list, (std::vector<Step*>{&yes, &gone}));
  // One reference is the test's and one was taken when the step entered the list. The rejected
  // step keeps its count of 1, so a refusal leaves nothing to release.
  EXPECT_EQ(yes.display_ref(), 2) << "the list holds a reference";
  EXPECT_EQ(no.display_ref(), 1);
  EXPECT_THROW(UserCommand::update_step_list(nullptr, &list, scanner), QvExcept);
  EXPECT_THROW(UserCommand::update_step_list(&yes, nullptr, scanner), QvExcept);
  EXPECT_THROW(UserCommand::update_step_list(&yes, &list, nullptr), QvExcept);
  // A call with a null argument throws before it adds anything, so the two accepted steps are
  // still the whole list.
  EXPECT_EQ(list.size(), 2u);
  // A step that reached Terminated between collection and processing is skipped, and still
  // let go.
  gone.setState(STATE_TERMINATED);
  // Releases the reference of each entry, processed or not, and empties the list. Both steps are
  // back at 1 afterwards, while only the one that has not terminated reached process_step().
  scanner->process_step_list(&list);
  EXPECT_EQ(scanner->processed, 1);
  EXPECT_EQ(yes.display_ref(), 1);
  EXPECT_EQ(gone.display_ref(), 1);
  EXPECT_TRUE(list.empty());
  scanner->rel_ref("test");
}

}  // namespace
