// Who may change what of a live machine record: a schedd's report (19 through the collector,
// 23 as a command) sets the schedd's figures only, a startd's report (20) never sets them.
// Each report below carries every attribute of the record with values that differ from what
// the machine holds (as a sender that writes its whole record would), and each attribute is
// then checked against its owner: changed when the sender owns it, unchanged otherwise.
#include "cm/core/testing/CmTestCluster.h"

#include <chrono>
#include <thread>

#include "cm/core/CmCollector.h"
#include "cm/core/CmCollectorTx.h"
#include "qvapi/machine/QvMachine.h"

namespace {

enum class Kind { ScheddInfo19, ScheddInfo23, StartdInfo20 };

// The figures the machine holds before the report, and those every report carries.
struct Figures {
  const char* arch;
  const char* opsys;
  const char* startdState;
  double load;
  int cpus;
  int64_t swap;
  int scheddTotal, scheddRunning, scheddIdle, scheddHeld;
};
constexpr Figures kBefore{"x86_64", "Linux", "Idle", 0.74, 4, 1 << 20, 5, 1, 3, 1};
constexpr Figures kSent{"", "", "", 0.0, 0, 0, 9, 4, 2, 3};

// A whole machine record with `f`, routed under a word that sends every attribute.
void fill(QvMachine& m, const Figures& f) {
  m.set_architecture(f.arch);
  m.set_opsys(f.opsys);
  m.set_startd_state(f.startdState);
  m.set_load_average(f.load);
  m.set_cpus(f.cpus);
  m.set_swap_space(f.swap);
  m.set_schedd_state(0);
  m.set_schedd_counts(f.scheddTotal, f.scheddRunning, f.scheddIdle, f.scheddHeld);
}

// A whole machine record with `f` (change bits for the startd's form on every attribute set).
void wholeMachine(QvMachine& m, const Figures& f) {
  fill(m, f);
  for (int attr :
       {QVM_ARCHITECTURE, QVM_OPSYS, QVM_STARTD_STATE, QVM_LOAD_AVERAGE, QVM_CPUS, QVM_SWAP_SPACE, QVM_SCHEDD_STATE,
        QVM_SCHEDD_TOTAL_JOBS, QVM_SCHEDD_RUNNING_JOBS, QVM_SCHEDD_IDLE_JOBS, QVM_SCHEDD_HELD_JOBS})
    m.setChangebit(attr);
}

// The record routed under `word`; 0x23000000 sends every attribute, as a schedd that writes
// its whole record does.
datum wholeRecord(const char* name, const Figures& f, unsigned word) {
  QvMachine m(name);
  wholeMachine(m, f);
  datum buffer;
  MemoryStream w(&buffer, QvStream::ENCODE);
  RouteWordScope scope(w, word);
  Element* e = &m;
  EXPECT_TRUE(w.route(e) && w.flush());
  return buffer;
}

struct OwnerCase {
  const char* what;
  Kind kind;
  unsigned word;  // the word the sender encodes under
  bool scheddFiguresChange;
  bool startdFiguresChange;
};
void PrintTo(const OwnerCase& k, std::ostream* os) { *os << k.what; }

class CmReportOwnership : public cm_test::CmClusterTest, public ::testing::WithParamInterface<OwnerCase> {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_MACHINE"; }
  static bool waitFor(const std::function<bool()>& what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!what()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Runs inbound class C for `from` as the negotiator's own account at protocol 131; a raw
  // report (19, 20) carries the record as one buffer, the command (23) on the stream itself.
  template <class C>
  void send(cmMachine* from, unsigned word, bool raw) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
    NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
    auto policy = std::make_shared<SecurityPolicy>();
    PeerMachine pm;
    pm.name = from->name();
    pm.index = 0;
    server.setIdentity(std::make_shared<Identity>(geteuid(), getegid(), pm, "127.0.0.1", Transport::Tcp, policy));
    server.setPeerVersion(131);
    if (raw) {
      datum record = wholeRecord(from->name().c_str(), kSent, word);
      ASSERT_TRUE(client.route(record));
    } else {
      QvMachine m(from->name());
      wholeMachine(m, kSent);
      RouteWordScope scope(client, word);
      Element* e = &m;
      ASSERT_TRUE(client.route(e));
    }
    ASSERT_TRUE(client.endofrecord(1));
    C* cmd = new C(server, from);
    cmd->get_ref("test");
    const bool hadControl = Thread::hasControl();
    cmd->reExecute();
    if (!hadControl) Thread::loseControl();
    cmd->rel_ref("test");
  }
};

TEST_P(CmReportOwnership, AReportChangesOnlyWhatItsSenderOwns) {
  const OwnerCase& k = GetParam();
  cmMachine* a = upMachine("hostA", 0);
  // What the machine holds: the startd's figures and the schedd's, as each reported them.
  a->lockMachine("test");
  fill(*a, kBefore);
  a->unlockMachine("test");

  switch (k.kind) {
    case Kind::ScheddInfo19: send<ScheddInfoInboundTransaction>(a, k.word, true); break;
    case Kind::ScheddInfo23: send<ScheddInfoCommand>(a, k.word, false); break;
    case Kind::StartdInfo20: send<StartdInfoInboundTransaction>(a, k.word, true); break;
  }
  // 19 and 20 are applied on the machine's own queue: each leaves its trace while it holds
  // the machine lock, so once the trace is there the lock below waits for the report's end.
  const char* trace = k.kind == Kind::StartdInfo20 ? "Updating from context for hostA" : "SCHEDD update for \"hostA\"";
  ASSERT_TRUE(waitFor([&] { return count(trace) == 1; })) << log();
  if (k.kind == Kind::ScheddInfo19) {
    ASSERT_TRUE(waitFor([&] {
      a->lockMachine("test");
      const bool applied = a->scheddTotalJobs() == kSent.scheddTotal;
      a->unlockMachine("test");
      return applied;
    })) << log();
  }
  a->lockMachine("test");
  const Figures& st = k.startdFiguresChange ? kSent : kBefore;
  const Figures& sc = k.scheddFiguresChange ? kSent : kBefore;
  EXPECT_STREQ(a->architecture().c_str(), st.arch);
  EXPECT_STREQ(a->opsys().c_str(), st.opsys);
  EXPECT_STREQ(a->startdState().c_str(), st.startdState);
  EXPECT_DOUBLE_EQ(a->loadAverage(), st.load);
  EXPECT_EQ(a->cpus(), st.cpus);
  EXPECT_EQ(a->swapSpace(), st.swap);
  EXPECT_EQ(a->scheddTotalJobs(), sc.scheddTotal);
  EXPECT_EQ(a->scheddRunningJobs(), sc.scheddRunning);
  EXPECT_EQ(a->scheddIdleJobs(), sc.scheddIdle);
  EXPECT_EQ(a->scheddHeldJobs(), sc.scheddHeld);
  EXPECT_STREQ(a->name().c_str(), "hostA");
  a->unlockMachine("test");
}

INSTANTIATE_TEST_SUITE_P(
    Reports, CmReportOwnership,
    ::testing::Values(
        // A schedd that writes its whole record (what every schedd sent before) still sets
        // its own figures alone.
        OwnerCase{"WholeRecordThroughTheCollector19", Kind::ScheddInfo19, 0x23000000u, true, false},
        OwnerCase{"WholeRecordAsTheCommand23", Kind::ScheddInfo23, 0x23000000u, true, false},
        // The schedd's own report word: the record itself carries the schedd's figures only.
        OwnerCase{"ScheddReportWordThroughTheCollector19", Kind::ScheddInfo19, QvMachine::kScheddReportWord, true,
                  false},
        OwnerCase{"ScheddReportWordAsTheCommand23", Kind::ScheddInfo23, QvMachine::kScheddReportWord, true, false},
        // A startd's report carrying schedd figures sets everything but them.
        OwnerCase{"StartdReportCarryingScheddFigures20", Kind::StartdInfo20, QvMachine::kStartdReportWord, false,
                  true}),
    [](const ::testing::TestParamInfo<OwnerCase>& i) { return std::string(i.param.what); });

// The startd's figures survive any number of schedd reports in between: the machine keeps
// its starters and its state, and an idle step is dispatched to it in the next cycle.
class CmScheddReportsKeep : public cm_test::CmClusterTest {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(4)\nhostC: type = machine\n";
  }
};

TEST_F(CmScheddReportsKeep, AMachineReportedByBothDaemonsTakesTheNextStep) {
  upMachine("hostA", 0);
  reportIdleStartd("hostB", 4);
  cmMachine* b = machine("hostB");
  for (unsigned word : {0x23000000u, QvMachine::kScheddReportWord}) {
    datum record = wholeRecord("hostB", kSent, word);
    MemoryStream r(&record, QvStream::DECODE);
    ASSERT_NE(b->scheddInfo(r), 0) << log();
    b->lockMachine("test");
    EXPECT_STREQ(b->startdState().c_str(), "Idle") << std::hex << word;
    EXPECT_EQ(b->maxStarters(), 4) << std::hex << word;
    EXPECT_EQ(b->scheddTotalJobs(), kSent.scheddTotal);
    b->unlockMachine("test");
  }
  cmStep* s = step(1, STATE_IDLE);
  c_->do_negotiations();
  EXPECT_EQ(s->state(), STATE_PENDING) << log();
}

}  // namespace
