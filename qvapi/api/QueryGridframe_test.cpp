#include "qvapi/api/QueryGridframe.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

char* W(const char* s) { return const_cast<char*>(s); }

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
  void TearDown() override {
    ApiSettings::TEST_override(nullptr);
    MutexLock g(mu_);
    if (request_ != nullptr) request_->rel_ref("test");
  }
  // A central manager that records the request and answers with write(stream).
  void startCm(std::function<void(NetRecordStream&)> write) {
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
        if (request_ != nullptr) request_->rel_ref("test");
        request_ = p;
      }
      write(s);
      return true;
    });
    settings_.authenticator = &munge_;
    settings_.localHost = "127.0.0.1";
    settings_.cmHost = "127.0.0.1";
    settings_.cmPort = cm_->port();
    settings_.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&settings_);
  }

  MungeAuthenticator munge_;
  ApiSettings settings_;
  std::unique_ptr<ScriptedDaemon> cm_;
  Mutex mu_;
  int word_ = 0;
  QueryParms* request_ = nullptr;
};

TEST_F(QueryGridframeTest, TheMachineComesBackWithItsBasePartitions) {
  GfMachine* sent = machineWithBps(2);
  startCm([&](NetRecordStream& s) {
    int one = 1;
    s.encode();
    s.route(one) && s.endofrecord(1);
    RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryGridframe));
    sent->routeFastPath(s) && s.endofrecord(1);
  });
  QvQueryGridframe q;
  char* names[] = {W("R001"), nullptr};
  ASSERT_EQ(q.setRequest(QUERY_GF_MACHINE_BPS, names, 0, 0), 0);
  int count = 0, err = 0;
  auto* m = dynamic_cast<GfMachine*>(q.getObjs(QUERY_CM, nullptr, &count, &err));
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
  EXPECT_EQ(word_ & 0xffffff, 150);
  ASSERT_NE(request_, nullptr);
  EXPECT_EQ(request_->option, QUERY_GF_MACHINE_BPS);
  ASSERT_EQ(request_->lists[QueryParms::BASE_PARTITIONS].size(), 1u);
  EXPECT_STREQ(request_->lists[QueryParms::BASE_PARTITIONS][0].c_str(), "R001");
}

TEST_F(QueryGridframeTest, AnswersWithoutAMachine) {
  struct Case {
    const char* name;
    std::function<void(NetRecordStream&)> write;
    int err;
  } cases[] = {
      {"none to give",
       [](NetRecordStream& s) {
         int zero = 0;
         s.encode();
         s.route(zero) && s.endofrecord(1) && s.endofrecord(1);
       },
       QUERY_NOTHING},
      {"bad count",
       [](NetRecordStream& s) {
         int two = 2;
         s.encode();
         s.route(two) && s.endofrecord(1) && s.endofrecord(1);
       },
       QUERY_BAD_ANSWER},
      {"another layout",
       [](NetRecordStream& s) {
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
    int count = -1, err = 0;
    EXPECT_EQ(q.getObjs(QUERY_CM, nullptr, &count, &err), nullptr);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(count, 0);
    cm_.reset();
  }
}

TEST_F(QueryGridframeTest, OnlyOneKnownTypeIsARequest) {
  QvQueryGridframe q;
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

}  // namespace
