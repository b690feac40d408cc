#include "qvapi/api/QueryGridframe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedAnswers.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// The request interface takes char**, so literals lose their const here; nothing may write through
// the result.
char* W(const char* s) { return const_cast<char*>(s); }

// The caller receives the machine with one reference named "test" and has to drop it. The first
// partition is R000 and each later one R001, so ids are distinct only up to n = 2.
GfMachine* machineWithBps(int n) {
  auto* m = new GfMachine;
  m->get_ref("test");
  m->name = "gf1";
  m->jobsInQueue = 3;
  m->jobsRunning = 1;
  ContextList<GfBP>::cursor_t c = nullptr;
  for (int i = 0; i < n; ++i) {
    auto* bp = new GfBP;
    bp->id = i == 0 ? "R000" : "R001";
    m->bps.insert_last(bp, c);
  }
  return m;
}

class QueryGridframeTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  // The override is withdrawn so that later tests do not see this fixture's settings. cm_ still
  // exists at this point, hence the lock around request_, which its callback also writes.
  void TearDown() override {
    ApiSettings::TEST_override(nullptr);
    MutexLock g(mu_);
    if (request_ != nullptr) request_->rel_ref("test");
  }
  // A central manager that records the request and answers with write(stream).
  void startCm(std::function<void(NetRecordStream&)> write) {
    // The callback returns false when the request cannot be decoded or is not a QueryParms, so
    // write runs only after a proper request has been recorded. It holds its own copy of write,
    // which may therefore be a temporary of the caller.
    cm_ = std::make_unique<ScriptedDaemon>([this, write](int w, NetRecordStream& s) {
      s.decode();
      ElementPtr e = Element::route_decode(s);
      if (e == nullptr) return false;
      QueryParms* p = element_cast<QueryParms>(e).release();
      if (p == nullptr) return false;
      p->get_ref("test");
      {
        MutexLock g(mu_);
        word_ = w;
        // A further request replaces the recorded one, whose reference must go before the pointer
        // is overwritten.
        if (request_ != nullptr) request_->rel_ref("test");
        request_ = p;
      }
      write(s);
      return true;
    });
    settings_.authenticator = &munge_;
    settings_.localHost = "127.0.0.1";
    settings_.cmHost = "127.0.0.1";
    // Known only once the daemon has been constructed, so the settings are filled in after cm_.
    settings_.cmPort = cm_->port();
    settings_.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&settings_);
  }

  MungeAuthenticator munge_;
  ApiSettings settings_;
  std::unique_ptr<ScriptedDaemon> cm_;
  Mutex mu_;
  int word_ = 0;
  // Holds one reference to the last request received, null until one arrives; guarded by mu_ like
  // word_.
  QueryParms* request_ = nullptr;
};

TEST_F(QueryGridframeTest, TheMachineComesBackWithItsBasePartitions) {
  GfMachine* sent = machineWithBps(2);
  startCm([&](NetRecordStream& s) {
    int one = 1;
    s.encode();
    // The count 1 travels in a record of its own. The && chain stops at the first failed step, and
    // the machine follows as a second record under its own route word.
    s.route(one) && s.endofrecord(1);
    RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryGridframe));
    sent->routeFastPath(s) && s.endofrecord(1);
  });
  QvQueryGridframe q;
  char* names[] = {W("R001"), nullptr};
  ASSERT_EQ(q.setRequest(QUERY_GF_MACHINE_BPS, names, 0, 0), 0);
  int count = 0, err = 0;
  auto* m = dynamic_cast<GfMachine*>(q.getObjs(QUERY_CM, nullptr, &count, &err));
  // Released only after getObjs has returned, because the callback routes this machine while
  // getObjs waits for the answer.
  sent->rel_ref("test");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(count, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->name.c_str(), "gf1");
  EXPECT_EQ(m->jobsInQueue, 3);
  EXPECT_EQ(m->jobsRunning, 1);
  EXPECT_EQ(m->bps.count(), 2);
  EXPECT_EQ(q.nextObj(), nullptr);
  MutexLock g(mu_);
  // Only the low 24 bits are compared, so the top byte of the word may hold anything.
  EXPECT_EQ(word_ & 0xffffff, 150);
  ASSERT_NE(request_, nullptr);
  EXPECT_EQ(request_->option, QUERY_GF_MACHINE_BPS);
  ASSERT_EQ(request_->lists[QueryParms::BASE_PARTITIONS].size(), 1u);
  EXPECT_STREQ(request_->lists[QueryParms::BASE_PARTITIONS][0].c_str(), "R001");
}

// Each case sends a different answer without a usable machine. A proper "none" gives
// QUERY_NOTHING, while a damaged answer gives QUERY_BAD_ANSWER; both give a null object and a
// count of 0.
TEST_F(QueryGridframeTest, AnswersWithoutAMachine) {
  struct Case {
    const char* name;
    std::function<void(NetRecordStream&)> write;
    int err;
  } cases[] = {
      {"none to give",
       [](NetRecordStream& s) {
         // Count 0 followed by an empty second record is a well-formed answer.
         int zero = 0;
         s.encode();
         s.route(zero) && s.endofrecord(1) && s.endofrecord(1);
       },
       QUERY_NOTHING},
      {"bad count",
       [](NetRecordStream& s) {
         // The answer carries one machine or none, so a count of 2 is refused although its record
         // ends properly.
         int two = 2;
         s.encode();
         s.route(two) && s.endofrecord(1) && s.endofrecord(1);
       },
       QUERY_BAD_ANSWER},
      {"another layout",
       [](NetRecordStream& s) {
         // The count is good here, but the machine's record starts with layout 9 and ends there,
         // so reading the machine has to fail.
         int one = 1, layout = 9;
         s.encode();
         s.route(one) && s.endofrecord(1) && s.route(layout) && s.endofrecord(1);
       },
       QUERY_BAD_ANSWER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startCm(c.write);
    QvQueryGridframe q;
    ASSERT_EQ(q.setRequest(QUERY_GF_PARTITIONS, nullptr, 0, 0), 0);
    // Starting from -1 shows that getObjs writes the count on failure too.
    int count = -1, err = 0;
    EXPECT_EQ(q.getObjs(QUERY_CM, nullptr, &count, &err), nullptr);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(count, 0);
    // Ends this case's daemon before the next round starts another and takes over its port.
    cm_.reset();
  }
}

// No daemon is started here, so the expected errors have to arise without any answer.
TEST_F(QueryGridframeTest, OnlyOneKnownTypeIsARequest) {
  QvQueryGridframe q;
  // No type at all, two types joined and flags outside the known types are each refused with -1.
  for (int flags : {0, 2, QUERY_GF_MACHINE | QUERY_GF_PARTITIONS, 0x10000})
    EXPECT_EQ(q.setRequest(flags, nullptr, 0, 0), -1) << flags;
  int count = 0, err = 0;
  EXPECT_EQ(q.getObjs(QUERY_CM, nullptr, &count, &err), nullptr);  // nothing was requested
  EXPECT_EQ(err, QUERY_BAD_REQUEST);
  EXPECT_EQ(q.setRequest(QUERY_GF_MACHINE, nullptr, 0, 0), 0);
  EXPECT_EQ(q.parms().option, QUERY_GF_MACHINE);
  EXPECT_EQ(q.getObjs(QUERY_SCHEDD, nullptr, &count, &err), nullptr);  // a central manager's query
  EXPECT_EQ(err, QUERY_BAD_REQUEST);
}

// The query for another cluster (QV_CLUSTER_LIST west): it goes to this cluster's schedd as a
// remote command, and the answer west's schedd sends back is the objects.
class RemoteGridframeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    const std::string admin = files_.write("admin",
                                           "east: type = cluster\n    local = true\n    inbound_hosts = 127.0.0.1\n"
                                           "    outbound_hosts = 127.0.0.1\n"
                                           "west: type = cluster\n    inbound_hosts = w1.example\n"
                                           "    outbound_hosts = w1.example\n");
    const std::string cfg = files_.write("Qorva_config", "ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\n");
    auto* set = new ConfigSet();
    set->get_ref("test");
    ASSERT_EQ(set->load(cfg.c_str()), 0);
    // install has to hold the set by itself, since this function's own reference is dropped right
    // after it. The set then stays in place until TEST_uninstall.
    ConfigSet::install(set);
    set->rel_ref("test");
    setenv("QV_CLUSTER_LIST", "west", 1);
  }
  void TearDown() override {
    // The variable belongs to the whole process, so leaving it set would divert the queries of
    // later tests to west as well.
    unsetenv("QV_CLUSTER_LIST");
    ApiSettings::TEST_override(nullptr);
    ConfigSet::TEST_uninstall();
  }
  // This machine's schedd on port; no central manager of this cluster listens.
  void target(int port) {
    settings_.authenticator = &munge_;
    settings_.localHost = "127.0.0.1";
    settings_.scheddPort = port;
    settings_.cmHost = "127.0.0.1";
    // A query sent to the local central manager by mistake would find no listener, so a good
    // answer shows that it came through the schedd.
    settings_.cmPort = 1;
    settings_.connectTimeoutMs = 5000;
    settings_.remoteCommandWaitMs = 60000;
    ApiSettings::TEST_override(&settings_);
  }

  MungeAuthenticator munge_;
  ConfigTestFiles files_;
  ApiSettings settings_;
};

TEST_F(RemoteGridframeTest, WestsAnswerIsItsOneMachineOrNothingOrABadAnswer) {
  // An outcome of the class T holding records (each handed over with its one reference).
  auto answer = [](ReturnData* rd, std::vector<Context*> records) {
    auto* list = const_cast<RefList<Context>*>(rd->recordList());
    for (Context* c : records) {
      if (list != nullptr) list->append(c);
      c->rel_ref("test");
    }
    return std::vector<ScriptedRemoteSchedd::Answer>{{kSenderSchedd, rd}};
  };
  // A valid record of the wrong class, used both inside a Gridframe answer and inside a job
  // answer.
  auto job = [] {
    auto* j = new Job();
    j->get_ref("test");
    j->setNumber(1);
    j->setScheddHost("w1.example");
    return j;
  };
  struct Case {
    const char* name;
    std::vector<ScriptedRemoteSchedd::Answer> answers;
    int err;
    int count;
    // Compared only when count is 1.
    int bps;  // of the machine kept
    int result;
    const char* text;  // part of remoteText()
  };
  std::vector<Case> cases;
  cases.push_back(
      {"west's machine", answer(scriptedTypedAnswer<QgfReturnData>(0), {machineWithBps(2)}), 0, 1, 2, 0, ""});
  cases.push_back(
      {"west had none to give", answer(scriptedTypedAnswer<QgfReturnData>(0), {}), QUERY_NOTHING, 0, 0, 0, ""});
  cases.push_back({"two machines",
                   answer(scriptedTypedAnswer<QgfReturnData>(0), {machineWithBps(1), machineWithBps(2)}),
                   QUERY_BAD_ANSWER, 0, 0, 0, ""});
  cases.push_back({"a job instead of a machine", answer(scriptedTypedAnswer<QgfReturnData>(0), {job()}),
                   QUERY_BAD_ANSWER, 0, 0, 0, ""});
  cases.push_back(
      {"a job answer", answer(scriptedTypedAnswer<QJobReturnData>(0), {job()}), QUERY_BAD_ANSWER, 0, 0, 0, ""});
  // The remote side's own result (-9) and message must reach remoteResult() and remoteText(),
  // while err says only that the remote command failed.
  cases.push_back({"west's central manager never answered",
                   answer(scriptedTypedAnswer<QgfReturnData>(
                              -9,
                              "2539-858 The remote Schedd tried to send the remote request to the central manager "
                              "6 times. Giving up.\n"),
                          {}),
                   QUERY_REMOTE_FAILED, 0, 0, -9, "2539-858"});
  // Not const, because the answers are moved into the schedd; a case can be run only once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRemoteSchedd schedd(munge_, 0, std::move(c.answers));
    target(schedd.port());
    QvQueryGridframe q;
    char* names[] = {W("R001"), nullptr};
    ASSERT_EQ(q.setRequest(QUERY_GF_MACHINE_BPS, names, 0, 0), 0);
    int count = -1, err = 1;
    // The caller still names QUERY_CM; QV_CLUSTER_LIST alone turns the query into a remote command
    // to the schedd.
    auto* m = dynamic_cast<GfMachine*>(q.getObjs(QUERY_CM, nullptr, &count, &err));
    EXPECT_EQ(err, c.err) << q.remoteText().c_str();
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(q.remoteResult(), c.result);
    EXPECT_NE(std::string(q.remoteText().c_str()).find(c.text), std::string::npos) << q.remoteText().c_str();
    if (c.count == 1) {
      ASSERT_NE(m, nullptr);
      EXPECT_STREQ(m->name.c_str(), "gf1");
      EXPECT_EQ(m->jobsInQueue, 3);
      EXPECT_EQ(m->bps.count(), c.bps);
      EXPECT_EQ(q.nextObj(), nullptr);
    } else {
      EXPECT_EQ(m, nullptr);
    }
    // The request west's inbound schedd is given: the Gridframe query with its type and names.
    ASSERT_EQ(schedd.records().size(), 1u);
    // Checked in the failing cases too, since the request sent is the same whatever west answers.
    auto* sent = dynamic_cast<QueryParms*>(schedd.records()[0]);
    ASSERT_NE(sent, nullptr);
    ASSERT_NE(sent->remoteCmdParms(), nullptr);
    EXPECT_EQ(sent->remoteCmdParms()->queryNumber, tx::QueryGridframe);
    EXPECT_STREQ(sent->remoteCmdParms()->remoteCluster.c_str(), "west");
    EXPECT_EQ(sent->option, QUERY_GF_MACHINE_BPS);
    ASSERT_EQ(sent->lists[QueryParms::BASE_PARTITIONS].size(), 1u);
    EXPECT_STREQ(sent->lists[QueryParms::BASE_PARTITIONS][0].c_str(), "R001");
  }
}

}  // namespace
