// A startd's and a schedd's reports against the machine record, in-process: what counts as a
// change in a startd update (swap, disk, load average), when the initiators are recomputed,
// and the collector transactions' answers by the sender's protocol version (ScheddInfo 19,
// SendAllAdapters 120) and the order in which one machine's reports are applied (20).
#include "cm/core/testing/CmTestCluster.h"

#include <chrono>
#include <iterator>
#include <regex>
#include <thread>

#include "cm/core/CmCollector.h"
#include "cm/core/CmCollectorTx.h"
#include "cm/core/CmFairShareTx.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

class CmUpdates : public cm_test::CmClusterTest {
 protected:
  std::string extraConfig() const override { return "NEGOTIATOR_LOADAVG_INCREMENT = 1.0\n"; }
  std::string debugFlags() const override { return "D_FULLDEBUG D_MACHINE"; }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    fairShareOn_ = FairShare::isOn.load();
    fairShareInterval_ = FairShare::fair_share_interval.load();
  }
  void TearDown() override {
    FairShare::isOn.store(fairShareOn_);
    FairShare::fair_share_interval.store(fairShareInterval_);
    cm_test::CmClusterTest::TearDown();
  }
  // The record a startd of name sends: Idle, two starters, configuration stamp `stamp`, load
  // `load` and `swap` KB of swap space.
  static datum startdRecord(const char* name, int stamp, double load, int64_t swap) {
    QvMachine m(name);
    m.set_startd_state("Idle");
    m.set_starters(2, 0);
    m.set_startd_configtime(stamp);
    m.set_load_average(load);
    m.set_swap_space(swap);
    for (int attr : {25031, 25034, 25036, 25083, 25091, 25099}) m.setChangebit(attr);
    datum buffer;
    {
      MemoryStream w(&buffer, QvStream::ENCODE);
      RouteWordScope scope(w, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
      Element* e = &m;
      EXPECT_TRUE(w.route(e) && w.flush());
    }
    return buffer;
  }
  // How many times the initiators of name were recomputed.
  int recomputed(const char* name) const {
    const std::string text = log();
    const std::regex line(std::string("Machine ") + name + " has [0-9]+ initiators");
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
  }
  int startdUpdate(const char* name, int stamp, double load = 0.0, int64_t swap = 1 << 20) {
    datum buffer = startdRecord(name, stamp, load, swap);
    MemoryStream r(&buffer, QvStream::DECODE);
    return machine(name)->startdInfo(r);
  }
  // A schedd's record for name, as a raw buffer (what 19 carries).
  static datum scheddRecord(const char* name) {
    QvMachine m(name);
    m.set_schedd_state(0);
    datum buffer;
    {
      MemoryStream w(&buffer, QvStream::ENCODE);
      RouteWordScope scope(w, routeWord(kOriginSchedd, kOriginNegotiator, tx::ScheddInfo));
      Element* e = &m;
      EXPECT_TRUE(w.route(e) && w.flush());
    }
    return buffer;
  }
  // Runs inbound class C for `from` as the negotiator's own account, with the sender's
  // protocol version; body writes the request, after reads the answer once the negotiator's
  // end is closed.
  template <class C>
  void inboundAt(int version, cmMachine* from, const std::function<void(NetRecordStream&)>& body,
                 const std::function<void(NetRecordStream&)>& after) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
    {
      NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
      auto policy = std::make_shared<SecurityPolicy>();
      PeerMachine pm;
      pm.name = from->name();
      pm.index = 0;
      server.setIdentity(std::make_shared<Identity>(geteuid(), getegid(), pm, "127.0.0.1", Transport::Tcp, policy));
      server.setPeerVersion(version);
      body(client);
      ASSERT_TRUE(client.endofrecord(1));
      C* cmd = new C(server, from);
      cmd->get_ref("test");
      const bool hadControl = Thread::hasControl();
      cmd->reExecute();
      if (!hadControl) Thread::loseControl();
      cmd->rel_ref("test");
    }
    client.decode();
    after(client);
  }
  // Waits (up to ten seconds) until what holds; answers whether it did.
  static bool waitFor(const std::function<bool()>& what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!what()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  int fairShareOn_ = 0;
  int fairShareInterval_ = 0;
};

// ---- what a startd update changes ----------------------------------------------------------

struct ChangeCase {
  const char* what;
  int64_t lastSwap, swap;
  float adjusted;
  double load;
  int adjustCount;
  int answer;
  bool loadChanged;
  float adjustedAfter;
  int adjustCountAfter;
};
void PrintTo(const ChangeCase& k, std::ostream* os) { *os << k.what; }

class CmChange : public CmUpdates, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(CmChange, UpdateFromContextJudgesSwapAndLoadByTheirThresholds) {
  const ChangeCase& k = GetParam();
  cmMachine* m = machine("hostB");
  m->lockMachine("test");
  m->last_swap = k.lastSwap;
  m->set_swap_space(k.swap);
  m->last_disk = m->disk();
  m->adjusted_loadavg = k.adjusted;
  m->set_load_average(k.load);
  m->loadavg_adjust_count = k.adjustCount;
  const int answer = m->update_from_context(0);
  m->unlockMachine("test");
  EXPECT_EQ(answer, k.answer) << log();
  EXPECT_FLOAT_EQ(m->adjusted_loadavg, k.adjustedAfter);
  EXPECT_EQ(m->loadavg_adjust_count, k.adjustCountAfter);
  // A change is remembered as the new base; no change keeps the old one.
  EXPECT_EQ(m->last_swap, k.answer == 1 ? k.swap : k.lastSwap);
  EXPECT_EQ(count(", NOT CHANGED"), k.loadChanged ? 0 : 1) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, CmChange,
    ::testing::Values(ChangeCase{"SwapGrowingBy5120IsNoChange", 10000, 15120, 2.0f, 2.0, 0, 0, false, 2.0f, 0},
                      ChangeCase{"SwapGrowingBy5121IsAChange", 10000, 15121, 2.0f, 2.0, 0, 1, false, 2.0f, 0},
                      ChangeCase{"ShrinkingSwapIsNoChange", 100000, 10, 2.0f, 2.0, 0, 0, false, 2.0f, 0},
                      ChangeCase{"ALoadDropAboveTheIncrementChangesAtCountZero", 0, 0, 5.0f, 3.0, 0, 1, true, 3.0f, 0},
                      ChangeCase{"ALoadDropAtCountTwoOnlyLowersTheCount", 0, 0, 5.0f, 3.0, 2, 0, false, 5.0f, 1},
                      ChangeCase{"ALoadRiseAboveTheIncrementChangesAtAnyCount", 0, 0, 1.0f, 3.0, 2, 1, true, 3.0f, 1},
                      ChangeCase{"ALoadRiseOfExactlyTheIncrementIsNoChange", 0, 0, 2.0f, 3.0, 0, 0, false, 2.0f, 0}),
    [](const ::testing::TestParamInfo<ChangeCase>& i) { return std::string(i.param.what); });

TEST_F(CmUpdates, AZeroConfigurationStampRecomputesTheInitiatorsAtEveryUpdate) {
  ASSERT_NE(startdUpdate("hostB", 0), 0);
  ASSERT_NE(startdUpdate("hostB", 0), 0);
  EXPECT_EQ(recomputed("hostB"), 2) << log();
}

TEST_F(CmUpdates, AnUnchangedStampRecomputesNothing) {
  ASSERT_NE(startdUpdate("hostB", 7), 0);
  ASSERT_NE(startdUpdate("hostB", 7), 0);
  EXPECT_EQ(recomputed("hostB"), 1) << log();
  ASSERT_NE(startdUpdate("hostB", 8), 0);
  EXPECT_EQ(recomputed("hostB"), 2) << "a new stamp recomputes";
}

// ---- the collector transactions' answers ---------------------------------------------------

struct ScheddInfoCase {
  const char* what;
  int version;
  bool fairShare;
  bool answered;
  int answer;
};
void PrintTo(const ScheddInfoCase& k, std::ostream* os) { *os << k.what; }

class CmScheddInfo : public CmUpdates, public ::testing::WithParamInterface<ScheddInfoCase> {};

TEST_P(CmScheddInfo, TheFairShareIntervalIsAnsweredFromVersion130) {
  const ScheddInfoCase& k = GetParam();
  FairShare::isOn.store(k.fairShare ? 1 : 0);
  FairShare::fair_share_interval.store(24);
  cmMachine* a = upMachine("hostA", 0);
  inboundAt<ScheddInfoInboundTransaction>(
      k.version, a,
      [](NetRecordStream& s) {
        datum record = scheddRecord("hostA");
        ASSERT_TRUE(s.route(record));
      },
      [&](NetRecordStream& s) {
        int value = -99;
        const bool got = s.route(value);
        EXPECT_EQ(got, k.answered);
        if (k.answered) {
          EXPECT_EQ(value, k.answer);
        }
      });
  // The record itself is applied on the machine's own queue either way.
  EXPECT_TRUE(waitFor([&] { return count("SCHEDD update for \"hostA\"") == 1; })) << log();
}

INSTANTIATE_TEST_SUITE_P(Versions, CmScheddInfo,
                         ::testing::Values(ScheddInfoCase{"Version129GetsNoAnswer", 129, true, false, 0},
                                           ScheddInfoCase{"Version130WithFairShareOffGetsZero", 130, false, true, 0},
                                           ScheddInfoCase{"Version130WithFairShareOnGetsTheInterval", 130, true, true,
                                                          24}),
                         [](const ::testing::TestParamInfo<ScheddInfoCase>& i) { return std::string(i.param.what); });

TEST_F(CmUpdates, SendAllAdaptersIsAnsweredWithTheClusterSettingsAbove90) {
  cmMachine* b = upMachine("hostB", 0);
  auto body = [](NetRecordStream& s) {
    datum record = startdRecord("hostB", 1, 0.0, 1 << 20);
    ASSERT_TRUE(s.route(record));
  };
  inboundAt<SendAllAdaptersInboundTransaction>(90, b, body, [](NetRecordStream& s) {
    int value = 0;
    EXPECT_FALSE(s.route(value)) << "version 90 gets no answer";
  });
  inboundAt<SendAllAdaptersInboundTransaction>(91, b, body, [](NetRecordStream& s) {
    const QvCluster* cluster = QvConfig::this_cluster;
    ASSERT_NE(cluster, nullptr);
    const int expected[2][2] = {
        {SendAllAdaptersInboundTransaction::kSchedulerTypeField, static_cast<int>(cluster->sched_type())},
        {SendAllAdaptersInboundTransaction::kPreemptionField, static_cast<int>(cluster->preemption_support())}};
    for (const auto& setting : expected) {
      int field = 0;
      ASSERT_TRUE(s.route(field));
      EXPECT_EQ(field, setting[0]);
      const ElementPtr e = Element::route_decode(s);
      ASSERT_NE(e, nullptr);
      int value = -1;
      e->to_int(value);
      EXPECT_EQ(value, setting[1]);
    }
    int end = 0;
    ASSERT_TRUE(s.route(end));
    EXPECT_EQ(end, SendAllAdaptersInboundTransaction::kEndMarker);
  });
  EXPECT_TRUE(waitFor([&] { return count("Got SendAllAdapters command from hostB") == 2; })) << log();
}

// Two reports of one machine received one after the other are applied in that order: the
// last one's load is what the machine ends with.
TEST_F(CmUpdates, TwoStartdReportsOfOneMachineAreAppliedInArrivalOrder) {
  cmMachine* b = machine("hostB");
  for (double load : {7.0, 2.0}) {
    inboundAt<StartdInfoInboundTransaction>(
        131, b,
        [load](NetRecordStream& s) {
          datum record = startdRecord("hostB", 1, load, 1 << 20);
          ASSERT_TRUE(s.route(record));
        },
        [](NetRecordStream&) {});
  }
  // Both records are decoded before the change is judged.
  ASSERT_TRUE(waitFor([&] { return count("old loadavg =") == 2; })) << log();
  b->lockMachine("test");
  const double load = b->loadAverage();
  b->unlockMachine("test");
  EXPECT_DOUBLE_EQ(load, 2.0) << log();
  const std::string text = log();
  EXPECT_LT(text.find("loadavg =  7.00"), text.find("loadavg =  2.00")) << text;
}

// ---- a schedd's own reports (23) and its reset (22) ----------------------------------------

// A schedd's record sent straight on the stream, as ScheddInfoCommand (23) reads it.
void sendScheddState(NetRecordStream& s, int state) {
  QvMachine m("hostA");
  m.set_schedd_state(state);
  RouteWordScope scope(s, routeWord(kOriginSchedd, kOriginNegotiator, tx::ScheddInfo));
  Element* e = &m;
  ASSERT_TRUE(s.route(e));
}

TEST_F(CmUpdates, StateZeroFromAScheddNotMarkedUpResetsIt) {
  cmMachine* a = machine("hostA");
  a->setFlag(cmMachine::SCHEDD_CONNECTED);
  ASSERT_FALSE(a->hasFlag(cmMachine::SCHEDD_UP));
  inbound<ScheddInfoCommand>(geteuid(), a, [](NetRecordStream& s) { sendScheddState(s, 0); });
  EXPECT_TRUE(a->hasFlag(cmMachine::SCHEDD_UP)) << log();
  EXPECT_TRUE(a->hasFlag(cmMachine::SENDALL_ACTIVE)) << "the schedd is asked for all its jobs (25)";
}

TEST_F(CmUpdates, AFencedScheddsReportAndResetAreDiscarded) {
  cmMachine* a = upMachine("hostA", 0);
  cmStep* s = step(1, STATE_IDLE);
  a->fenced = 1;
  inbound<ScheddInfoCommand>(geteuid(), a, [](NetRecordStream& st) { sendScheddState(st, cmMachine::kScheddDown); });
  EXPECT_EQ(count("SCHEDD update for \"hostA\" discarded. Schedd has been fenced."), 1) << log();
  EXPECT_TRUE(a->hasFlag(cmMachine::SCHEDD_UP));
  EXPECT_EQ(a->scheddState(), 0);
  EXPECT_EQ(s->state(), STATE_IDLE);

  a->clearFlag(cmMachine::SCHEDD_UP);
  inbound<ScheddResetCommand>(geteuid(), a);
  EXPECT_EQ(count("ScheddReset command for \"hostA\" discarded. Schedd has been fenced."), 1) << log();
  EXPECT_FALSE(a->hasFlag(cmMachine::SCHEDD_UP));
  EXPECT_FALSE(a->hasFlag(cmMachine::SENDALL_ACTIVE));
}

// A schedd that the configuration fences while it is up is taken down at the reconfiguration,
// and its reports are discarded from then on.
TEST_F(CmUpdates, AScheddFencedByTheConfigurationIsTakenDown) {
  upMachine("hostA", 0);
  cmMachine* c = upMachine("hostC", 0);
  cmStep* s = step(1, STATE_IDLE);
  EXPECT_EQ(c->fenced, 0);
  std::ofstream(dir_ + "/admin", std::ios::trunc)
      << "hostA: type = machine\nhostB: type = machine\nhostC: type = machine\n  schedd_fenced = true\n";
  c_->reconfig();
  EXPECT_NE(c->fenced, 0);
  EXPECT_FALSE(c->hasFlag(cmMachine::SCHEDD_UP)) << log();
  EXPECT_EQ(count("Schedd on machine hostC is down"), 1) << log();
  EXPECT_EQ(s->state(), STATE_IDLE) << "hostA's steps are not hostC's";
  EXPECT_TRUE(machine("hostA")->hasFlag(cmMachine::SCHEDD_UP));
}

// A daemon on a machine outside the configuration is no schedd or startd of this cluster: its
// shutdown reports change nothing and its usage report is answered -1.
TEST_F(CmUpdates, ReportsFromAMachineOutsideTheConfigurationAreRefused) {
  Machine* found = Machine::get_machine("hostZ");
  ASSERT_NE(found, nullptr);
  found->rel_ref("test");  // the registry keeps it
  cmMachine* z = machine("hostZ");
  ASSERT_NE(z, nullptr);
  z->setFlag(cmMachine::SCHEDD_CONNECTED | cmMachine::SCHEDD_UP | cmMachine::STARTD_UP);
  inbound<ScheddShutdownCommand>(geteuid(), z);
  inbound<StartdShutdownCommand>(geteuid(), z);
  EXPECT_TRUE(z->hasFlag(cmMachine::SCHEDD_UP));
  EXPECT_TRUE(z->hasFlag(cmMachine::STARTD_UP));
  EXPECT_EQ(count("ScheddShutdown from hostZ refused: the machine is not in the configuration"), 1) << log();
  EXPECT_EQ(count("StartdShutdown from hostZ refused: the machine is not in the configuration"), 1) << log();
  int ack = 0;
  inbound<SendFairShareDataInboundTransaction>(
      geteuid(), z,
      [](NetRecordStream& out) {
        string name = "schedd table";
        ASSERT_TRUE(out.route(name));
      },
      [&](NetRecordStream& in) { EXPECT_TRUE(recv_ack(in, ack)); });
  EXPECT_EQ(ack, -1);
  // The same daemon on a configured machine is heard.
  inbound<StartdShutdownCommand>(geteuid(), machine("hostB"));
  EXPECT_EQ(count("STARTD shutdown for \"hostB\""), 1);
  EXPECT_EQ(count("StartdShutdown from hostB refused"), 0);
}

}  // namespace
