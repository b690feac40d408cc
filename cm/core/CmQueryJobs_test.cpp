// Whether the negotiator knows every schedd's jobs before it answers a job query: a table of
// machine states, before and after the start-up allowance, on an in-process negotiator whose
// clock is a ManualClock.
#include <gtest/gtest.h>

#include <string>

#include "cm/core/CmQueryJobs.h"
#include "cm/core/testing/CmTestCluster.h"

namespace {

class CmQueryJobsKnown : public cm_test::CmClusterTest {
 protected:
  // hostA and hostB run schedds (hostB's is fenced); hostC runs none.
  std::string adminFile() const override {
    return "hostA: type = machine\n    schedd_host = true\n"
           "hostB: type = machine\n    schedd_host = true\n    schedd_fenced = true\n"
           "hostC: type = machine\n";
  }
  // Start-up lasts 3 + 2 seconds.
  std::string extraConfig() const override { return "SCHEDD_INTERVAL = 3\nMACHINE_UPDATE_INTERVAL = 2\n"; }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  ManualClock clock_;
};

TEST_F(CmQueryJobsKnown, AScheddWhoseJobsAreNotAllInBlocksTheAnswer) {
  const int kHeard = cmMachine::SCHEDD_CONNECTED;
  const int kUp = cmMachine::SCHEDD_CONNECTED | cmMachine::SCHEDD_UP;
  const int kTakingIn = kUp | cmMachine::SENDALL_ACTIVE;
  // Not a machine flag: the schedd reported once since the start and is not connected now
  // (the machine went down since).
  const int kLost = 0x100000;
  // Not a machine flag either: the schedd's last report said it is up (schedd state 0).
  const int kReportsUp = 0x200000;
  struct Case {
    const char* what;
    int secondsAfterStart;
    int hostA, hostB, hostC;  // flags of each machine
    const char* waiting;
  } cases[] = {
      {"nothing heard at start: the schedd of hostA", 0, 0, 0, 0, "hostA"},
      {"a fenced schedd and a machine without one never count", 0, kUp, 0, 0, ""},
      {"hostA's queue is being taken in", 1, kTakingIn, 0, 0, "hostA"},
      {"hostA's queue is in", 1, kUp, 0, 0, ""},
      {"the exchanges of other machines do not count", 1, kUp, kTakingIn, kTakingIn, ""},
      {"hostA reported a state other than up: its jobs are handled as down", 1, kHeard, 0, 0, ""},
      {"hostA reported itself up, its send-all not queued yet", 1, kHeard | kReportsUp, 0, 0, "hostA"},
      {"hostA up and its queue in", 1, kUp | kReportsUp, 0, 0, ""},
      {"hostA heard, then lost, during start-up: not waited for again", 2, kLost, 0, 0, ""},
      {"still silent on the last second of start-up", 5, 0, 0, 0, "hostA"},
      {"silent past start-up: taken for down", 6, 0, 0, 0, ""},
      {"an exchange after start-up still blocks", 600, kTakingIn, 0, 0, "hostA"},
  };
  int at = 0;
  for (const Case& c : cases) {
    if (c.secondsAfterStart < at) ADD_FAILURE() << "cases go forward in time: " << c.what;
    clock_.advance(static_cast<int64_t>(c.secondsAfterStart - at) * 1000);
    at = c.secondsAfterStart;
    const std::pair<const char*, int> flags[] = {{"hostA", c.hostA}, {"hostB", c.hostB}, {"hostC", c.hostC}};
    for (const auto& [name, f] : flags) {
      cmMachine* m = machine(name);
      m->lockMachine("test");
      m->clearFlag(cmMachine::SCHEDD_CONNECTED | cmMachine::SCHEDD_UP | cmMachine::SENDALL_ACTIVE);
      m->setFlag(f & ~(kLost | kReportsUp));
      m->set_schedd_state((f & kReportsUp) ? 0 : cmMachine::kScheddDown);
      m->flags2 = (f & (kLost | cmMachine::SCHEDD_CONNECTED)) ? cmMachine::SCHEDD_HEARD : 0;
      m->unlockMachine("test");
    }
    EXPECT_EQ(std::string(QueryJobs::scheddStillReporting().c_str()), c.waiting) << c.what;
  }
}

// The schedd state a machine query sends: a configured schedd not heard from while the
// negotiator starts goes out as Unknown, so that the extended job query still asks it; one
// heard from, fenced, or still silent after start-up goes out as what is recorded.
TEST_F(CmQueryJobsKnown, AnUnheardScheddIsUnknownWhileTheNegotiatorStarts) {
  auto sent = [&](const char* name) {
    Element* e = machine(name)->fetch(QVM_SCHEDD_STATE);
    int v = -100;
    if (e != nullptr) {
      e->to_int(v);
      e->deallocate();
    }
    return v;
  };
  auto sentLocked = [&](const char* name) {
    cmMachine* m = machine(name);
    m->lockMachine("test");
    const int v = sent(name);
    m->unlockMachine("test");
    return v;
  };
  struct Case {
    const char* what;
    int secondsAfterStart;
    int heardA;               // hostA's schedd reported since the start
    int connectedA;           // SCHEDD_CONNECTED on hostA
    int stateA;               // hostA's recorded schedd state
    int sentA, sentB, sentC;  // what the query sends for each machine
  } cases[] = {
      {"nothing heard at start", 0, 0, 0, cmMachine::kScheddDown, cmMachine::kScheddUnheard, cmMachine::kScheddDown,
       cmMachine::kScheddDown},
      {"hostA heard and up", 1, 1, 1, 0, 0, cmMachine::kScheddDown, cmMachine::kScheddDown},
      {"hostA heard, then down", 2, 1, 1, cmMachine::kScheddDown, cmMachine::kScheddDown, cmMachine::kScheddDown,
       cmMachine::kScheddDown},
      {"hostA heard, then lost: down, not unheard", 2, 1, 0, cmMachine::kScheddDown, cmMachine::kScheddDown,
       cmMachine::kScheddDown, cmMachine::kScheddDown},
      {"hostA silent on the last second of start-up", 5, 0, 0, cmMachine::kScheddDown, cmMachine::kScheddUnheard,
       cmMachine::kScheddDown, cmMachine::kScheddDown},
      {"silent past start-up: down", 6, 0, 0, cmMachine::kScheddDown, cmMachine::kScheddDown, cmMachine::kScheddDown,
       cmMachine::kScheddDown},
  };
  int at = 0;
  for (const Case& c : cases) {
    clock_.advance(static_cast<int64_t>(c.secondsAfterStart - at) * 1000);
    at = c.secondsAfterStart;
    cmMachine* a = machine("hostA");
    a->lockMachine("test");
    a->set_connected(c.connectedA);
    a->flags2 = c.heardA ? cmMachine::SCHEDD_HEARD : 0;
    a->set_schedd_state(c.stateA);
    EXPECT_EQ(sent("hostA"), c.sentA) << c.what;
    EXPECT_EQ(a->scheddState(), c.stateA) << "the recorded state is not changed";
    a->unlockMachine("test");
    // The machine monitor's thread may mark the machines down meanwhile: each is read under
    // its lock.
    EXPECT_EQ(sentLocked("hostB"), c.sentB) << c.what << " (fenced)";
    EXPECT_EQ(sentLocked("hostC"), c.sentC) << c.what << " (no schedd)";
  }
}

}  // namespace
