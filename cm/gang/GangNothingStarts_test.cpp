// The gang cycle's wait-queue pass while nothing can start (no machine on the server path,
// nothing holding machines, no top dog kept): a step judged in such a pass and unchanged since
// is passed over by the next ones, with the limit bits and fabric order a full judgement gives.
#include "cm/core/testing/CmTestCluster.h"

#include <ostream>
#include <string>
#include <vector>

#include "cm/core/Scheduler.h"
#include "cm/gang/Gang.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

// One kind of waiting step per row, beside a plain one.
struct GangKind {
  const char* name;
  int machines;       // instances of its one node
  int64_t limit;      // hard wall-clock limit; -1 none
  const char* owner;  // bob may run no step
  bool immediate;
  const char* host;  // a host list of one machine, or null
  bool passedOver;   // passed over by the second pass
};

void PrintTo(const GangKind& k, std::ostream* os) { *os << k.name; }

class GangIdleCluster : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = GANG\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1)\n  max_starters = 1\n"
           "alice: type = user\n"
           "bob: type = user\n  max_steps_running = 0\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  Gang* gang() { return dynamic_cast<Gang*>(c_->scheduler()); }
  // A job of hostA whose one step of kind k is filed idle.
  cmStep* submit(int number, const GangKind& k) {
    return step(number, STATE_IDLE, {}, [&](cmJob* job, cmStep* s) {
      job->queueDate = now_ - 100 + number;
      job->credential()->userName = k.owner;
      s->stepVars().wallClockLimit.setHard(k.limit);
      s->stepVars().wallClockLimit.setSoft(k.limit);
      if (k.immediate) s->flags |= Step::IMMEDIATE;
      if (k.host != nullptr) s->host_list.push_back(k.host);
      auto* n = new Node();
      n->minInstances = n->maxInstances = k.machines;
      n->initiatorCount = 1;
      s->nodes.append(n);
      if (k.machines > 1) s->type = Step::PARALLEL;
    });
  }
  // The log from the last cycle's start (its "Gang::do_dispatch: set up class" lines) on.
  std::string lastCycle() const {
    const std::string text = log();
    const size_t end = text.rfind("Do_Gang_dispatching_time = ");
    const size_t before = end == std::string::npos || end == 0 ? std::string::npos : text.rfind("Do_Gang_", end - 1);
    return before == std::string::npos ? text : text.substr(before);
  }
  static std::string passedOverLine(int n) {
    return "Gang::do_dispatching: " + std::to_string(n) +
           " waiting steps not judged again: no machine is on the server path, nothing holds machines and they "
           "are unchanged since they were judged\n";
  }
  // A cycle, and how far it turned the fabric order on.
  uint64_t cycle() {
    const uint64_t before = gang()->fabricCounter();
    c_->scheduler()->do_dispatching();
    return gang()->fabricCounter() - before;
  }
  static unsigned bits(cmStep* s) { return static_cast<unsigned>(s->flags); }
  ManualClock clock_{1767000000};
};

class GangNothingStarts : public GangIdleCluster, public ::testing::WithParamInterface<GangKind> {};

TEST_P(GangNothingStarts, APassedOverStepKeepsWhatAFullJudgementGivesIt) {
  const GangKind& row = GetParam();
  cmStep* plain = submit(1, GangKind{"plain", 1, 60, "alice", false, nullptr, true});
  cmStep* s = submit(2, row);
  const std::string look = "Looking at step " + std::string(s->id().c_str()) + "\n";
  const std::string lookPlain = "Looking at step " + std::string(plain->id().c_str()) + "\n";
  clock_.advance(1);
  const uint64_t turnsFirst = cycle();
  EXPECT_TRUE(has(lastCycle(), look)) << lastCycle();
  EXPECT_EQ(s->state(), STATE_IDLE) << lastCycle();
  const unsigned first = bits(s), firstPlain = bits(plain);
  clock_.advance(1);
  const uint64_t turnsSecond = cycle();
  const std::string second = lastCycle();
  EXPECT_TRUE(has(second, passedOverLine(row.passedOver ? 2 : 1))) << second;
  EXPECT_FALSE(has(second, lookPlain)) << second;
  EXPECT_EQ(has(second, look), !row.passedOver) << second;
  EXPECT_EQ(turnsSecond, turnsFirst);
  EXPECT_EQ(bits(s), first);
  EXPECT_EQ(bits(plain), firstPlain);
  // Judged in full, each gets the same again.
  gang()->TEST_triesEveryStep = true;
  clock_.advance(1);
  EXPECT_EQ(cycle(), turnsFirst);
  EXPECT_FALSE(has(lastCycle(), "waiting steps not judged again")) << lastCycle();
  EXPECT_TRUE(has(lastCycle(), lookPlain)) << lastCycle();
  EXPECT_EQ(bits(s), first);
  EXPECT_EQ(bits(plain), firstPlain);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GangNothingStarts,
                         ::testing::Values(GangKind{"serial", 1, 60, "alice", false, nullptr, true},
                                           GangKind{"two_machines", 2, 60, "alice", false, nullptr, true},
                                           GangKind{"no_wall_clock_limit", 1, -1, "alice", false, nullptr, true},
                                           GangKind{"an_owner_who_may_run_none", 1, 60, "bob", false, nullptr, true},
                                           // Judged every time: their trials do more than fail.
                                           GangKind{"immediate", 1, 60, "alice", true, nullptr, false},
                                           GangKind{"a_host_list", 1, 60, "alice", false, "hostB", false}),
                         [](const ::testing::TestParamInfo<GangKind>& info) { return std::string(info.param.name); });

// A stamped step is judged again, and so is every step under a new configuration; a machine
// on the server path ends the passing over, and the first step starts there.
TEST_F(GangIdleCluster, AStepIsJudgedAgainOnceItOrTheClusterChanges) {
  const GangKind plain{"plain", 1, 60, "alice", false, nullptr, true};
  cmStep* a = submit(1, plain);
  cmStep* b = submit(2, plain);
  const std::string lookA = "Looking at step " + std::string(a->id().c_str()) + "\n";
  const std::string lookB = "Looking at step " + std::string(b->id().c_str()) + "\n";
  clock_.advance(1);
  cycle();
  clock_.advance(1);
  cycle();
  EXPECT_TRUE(has(lastCycle(), passedOverLine(2))) << lastCycle();
  c_->lockQueues("test");
  c_->set_rescan_on(b, nullptr);
  c_->unlockQueues("test");
  cycle();
  EXPECT_FALSE(has(lastCycle(), lookA)) << lastCycle();
  EXPECT_TRUE(has(lastCycle(), lookB)) << lastCycle();
  clock_.advance(1);
  QvConfig::global_config_count++;
  cycle();
  EXPECT_TRUE(has(lastCycle(), lookA) && has(lastCycle(), lookB)) << lastCycle();
  QvConfig::global_config_count--;
  clock_.advance(1);
  cycle();
  reportIdleStartd("hostB", 1);
  machine("hostB")->set_disk(1 << 20);
  cycle();
  EXPECT_FALSE(has(lastCycle(), "waiting steps not judged again")) << lastCycle();
  EXPECT_EQ(a->run_mach_count, 1) << lastCycle();
  EXPECT_NE(a->state(), STATE_IDLE) << lastCycle();
  EXPECT_TRUE(has(lastCycle(), "Scheduling top dog - step " + std::string(b->id().c_str()) + " ")) << lastCycle();
}

}  // namespace
