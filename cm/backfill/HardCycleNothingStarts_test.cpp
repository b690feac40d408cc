// The global wait pass while nothing can start: no machine of the server path has a free
// starter, nothing holds machines, nothing is parked or reserved. A step judged in such a pass
// and unchanged since is passed over by the next ones, and keeps what a full judgement gives
// it: its explanation, its limit bits and its schedule report.
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/testing/HardCycleFixture.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/model/ScheduleResult.h"

namespace {

using namespace hard_cycle_test;

// What a step's judgement leaves on it, as the reasons query reads it.
struct Account {
  std::string message;
  unsigned bits = 0;
  int phase = -1, code = -1;
  std::string report;
  bool operator==(const Account& o) const {
    return message == o.message && bits == o.bits && phase == o.phase && code == o.code && report == o.report;
  }
  friend std::ostream& operator<<(std::ostream& os, const Account& a) {
    return os << "message [" << a.message << "] bits " << std::hex << a.bits << std::dec << " phase " << a.phase
              << " code " << a.code << " report [" << a.report << "]";
  }
};

Account accountOf(cmStep* s) {
  Account a;
  a.message = s->negotiatorMessage.c_str();
  a.bits = static_cast<unsigned>(s->flags) & static_cast<unsigned>(Hard::kDecisionBits);
  if (const StepScheduleResult* r = s->scheduleResult()) {
    a.phase = r->phase;
    a.code = r->code;
    a.report = r->getReport().c_str();
  }
  return a;
}

// One kind of waiting step per row; the cluster has hostB on the server path with no starter
// (or nothing on it), so none can start.
struct KindRow {
  const char* name;
  int machines;       // instances of its one node
  int64_t limit;      // hard wall-clock limit; -1 none
  const char* owner;  // bob may run no step
  int flags;          // Step::IMMEDIATE or 0
  const char* host;   // a host list of one machine, or null
  bool hostBOnPath;   // hostB reports with no starter
  bool passedOver;    // passed over by the second pass
  friend void PrintTo(const KindRow& row, std::ostream* os) { *os << row.name; }
};

class HardCycleNothingStarts : public HardCycle, public ::testing::WithParamInterface<KindRow> {
 protected:
  cmStep* make(const KindRow& row, int number) {
    cmStep* s =
        idle({.number = number, .owner = row.owner, .limit = row.limit, .machines = row.machines, .flags = row.flags});
    if (row.host != nullptr) {
      c_->lockQueues("test");
      s->host_list.push_back(row.host);
      c_->unlockQueues("test");
    }
    return s;
  }
  // A machine on the server path that offers no starter (its startd reported one, and then
  // none).
  void withoutStarters(const char* name) {
    cmMachine* m = onPath(name);
    m->lockMachine("test");
    m->max_starters = 0;
    m->unlockMachine("test");
  }
  static std::string passedOverLine(int n) {
    return "Hard::do_dispatching: " + std::to_string(n) +
           " waiting steps not judged again: no machine has a free starter, nothing holds machines and they are "
           "unchanged since they were judged\n";
  }
};

TEST_P(HardCycleNothingStarts, APassedOverStepKeepsWhatAFullJudgementGivesIt) {
  const KindRow& row = GetParam();
  if (row.hostBOnPath) withoutStarters("hostB");
  // A plain step beside the row's, so that the pass always has one to pass over.
  cmStep* plain = idleOf(1, 60);
  cmStep* s = make(row, 2);
  clock_.advance(1);
  // The first pass judges both; its reckoning finds the space empty without setting it up.
  uint64_t turned = hard()->fabricCounter();
  cycle();
  const uint64_t turnsFirst = hard()->fabricCounter() - turned;
  EXPECT_TRUE(waiting(s) || s->state() == STATE_NOTRUN) << lastCycle();
  EXPECT_TRUE(waiting(plain)) << lastCycle();
  EXPECT_TRUE(has(lastCycle(), "Looking at step " + std::string(s->id().c_str()) + "\n")) << lastCycle();
  const Account first = accountOf(s), firstPlain = accountOf(plain);
  EXPECT_TRUE(has(first.message, "Not enough resources to start now.\n")) << first;
  // The second pass passes over what it may.
  clock_.advance(1);
  turned = hard()->fabricCounter();
  cycle();
  // A step passed over turns the fabric order on as far as its judgement did.
  EXPECT_EQ(hard()->fabricCounter() - turned, turnsFirst);
  const std::string second = lastCycle();
  EXPECT_TRUE(has(second, passedOverLine(row.passedOver ? 2 : 1))) << second;
  EXPECT_FALSE(has(second, "Looking at step " + std::string(plain->id().c_str()) + "\n")) << second;
  EXPECT_EQ(has(second, "Looking at step " + std::string(s->id().c_str()) + "\n"), !row.passedOver) << second;
  EXPECT_EQ(accountOf(s), first);
  EXPECT_EQ(accountOf(plain), firstPlain);
  // Judged in full, with the top-dog space set up and searched, each gets the same again.
  hard()->TEST_judgesEveryStep = true;
  clock_.advance(1);
  turned = hard()->fabricCounter();
  cycle();
  EXPECT_EQ(hard()->fabricCounter() - turned, turnsFirst);
  const std::string full = lastCycle();
  EXPECT_FALSE(has(full, "waiting steps not judged again")) << full;
  EXPECT_TRUE(has(full, "Looking at step " + std::string(plain->id().c_str()) + "\n")) << full;
  if (s->state() == STATE_IDLE) {
    EXPECT_EQ(accountOf(s), first);
  }
  EXPECT_EQ(accountOf(plain), firstPlain);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HardCycleNothingStarts,
    ::testing::Values(KindRow{"serial_nothing_on_the_path", 1, 60, "alice", 0, nullptr, false, true},
                      KindRow{"serial_beside_a_machine_without_starters", 1, 60, "alice", 0, nullptr, true, true},
                      KindRow{"three_machines", 3, 60, "alice", 0, nullptr, true, true},
                      KindRow{"no_wall_clock_limit", 1, -1, "alice", 0, nullptr, false, true},
                      KindRow{"an_owner_who_may_run_none", 1, 60, "bob", 0, nullptr, true, true},
                      // Judged every time: its own node selection and an immediate step's
                      // explanation depend on more than the step.
                      KindRow{"a_host_list", 1, 60, "alice", 0, "hostB", true, false},
                      KindRow{"immediate", 1, 60, "alice", Step::IMMEDIATE, nullptr, false, false}),
    [](const ::testing::TestParamInfo<KindRow>& info) { return std::string(info.param.name); });

// What ends the passing over: a change of the step, a new configuration, a machine with a free
// starter, a step holding machines.
TEST_F(HardCycle, AStepIsJudgedAgainOnceItOrTheClusterChanges) {
  cmStep* a = idleOf(1, 60);
  cmStep* b = idleOf(2, 60);
  const std::string lookA = "Looking at step " + std::string(a->id().c_str()) + "\n";
  const std::string lookB = "Looking at step " + std::string(b->id().c_str()) + "\n";
  clock_.advance(1);
  cycle();
  clock_.advance(1);
  cycle();
  EXPECT_FALSE(has(lastCycle(), lookA) || has(lastCycle(), lookB)) << lastCycle();
  // b is stamped: it alone is looked at again.
  c_->lockQueues("test");
  c_->set_rescan_on(b, nullptr);
  c_->unlockQueues("test");
  cycle();
  EXPECT_FALSE(has(lastCycle(), lookA)) << lastCycle();
  EXPECT_TRUE(has(lastCycle(), lookB)) << lastCycle();
  // A new configuration: both (the generation is put back at the end, a change of its own).
  clock_.advance(1);
  QvConfig::global_config_count++;
  cycle();
  EXPECT_TRUE(has(lastCycle(), lookA) && has(lastCycle(), lookB)) << lastCycle();
  // A machine with a free starter: the pass is the plain one, and the first step starts.
  clock_.advance(1);
  cycle();
  EXPECT_FALSE(has(lastCycle(), lookA) || has(lastCycle(), lookB)) << lastCycle();
  onPath("hostB");
  cycle();
  EXPECT_TRUE(started(a)) << lastCycle();
  EXPECT_TRUE(has(lastCycle(), lookB)) << lastCycle();
  EXPECT_FALSE(has(lastCycle(), "waiting steps not judged again")) << lastCycle();
  // b now waits beside a running step, as the top dog: judged every cycle.
  clock_.advance(1);
  cycle();
  EXPECT_TRUE(has(lastCycle(), lookB)) << lastCycle();
  EXPECT_TRUE(has(lastCycle(), topDogAt(b->id(), qv_time(), a->expected_end_time))) << lastCycle();
  QvConfig::global_config_count--;
}

}  // namespace
