// Steps that give their total tasks under the gang scheduler: the block arithmetic as tables
// (the candidates of the front end, the blocking passes at one slice, packing), then in process
// on a ManualClock: a blocking step shared over two machines as its blocks say, each machine's
// share booked at start (tasks, CPU cells, the set's counts) and given back at its end; a packed
// step filling the machine with most room first; and a blocking step that cannot start kept
// as the top dog with its blocks reserved from the running steps' end.
#include "cm/gang/GangBlocking.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "cm/core/testing/CmTestCluster.h"
#include "cm/gang/Gang.h"
#include "cm/core/GangSet.h"
#include "cm/core/Allocation.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

// ---- the arithmetic -----------------------------------------------------------------------------

struct CandidateCase {
  const char* name;
  int total, block;
  bool unlimited;
  std::vector<int> maxTasks;
  std::vector<bool> usable;
  int left;
};

TEST(GangBlockCandidates, MachinesThatCanTakeTheRemainderOrAFullBlock) {
  const CandidateCase cases[] = {
      // 10 tasks of factor 4: remainder 2; 6 free slots take it and one full block.
      {"remainder and a block", 10, 4, false, {6, 4, 3, 1}, {true, true, false, false}, 0},
      // The remainder goes to the first machine whose slots leave it (7 mod 4 = 3 >= 2).
      {"first that leaves the remainder", 10, 4, false, {4, 7, 6}, {true, true, true}, -4},
      // Fewer slots than a block and no remainder to take: not a candidate.
      {"below a block", 8, 4, false, {3, 2}, {false, false}, 8},
      // Unlimited: block 1, no remainder, every machine with a slot.
      {"unlimited", 6, 1, true, {3, 0, 2}, {true, false, true}, 1},
  };
  for (const CandidateCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<bool> usable;
    EXPECT_EQ(gangBlockCandidates(k.total, k.block, k.unlimited, k.maxTasks, usable), k.left);
    EXPECT_EQ(usable, k.usable);
  }
}

struct PlanCase {
  const char* name;
  int total, factor;
  std::vector<GangBlockMachine> machines;  // count, starters
  std::vector<int> tasks;
  int left;
};

TEST(GangPlanBlocks, BlocksRoundByRoundWithTheRemainderOnce) {
  const PlanCase cases[] = {
      // The remainder block of 2 and a full block on the first (6 mod 4 = 2), the last block on
      // the second; the third is not needed.
      {"10 by 4", 10, 4, {{6, 8}, {6, 8}, {6, 8}}, {6, 4, 0}, 0},
      // One block per machine per pass, round by round: not 6 + 6 on the first two.
      {"round by round", 12, 2, {{6, 8}, {6, 8}, {6, 8}}, {4, 4, 4}, 0},
      // The block shrinks to what is still wanted: 3 tasks of factor 2 are 2 + 1.
      {"last block shrinks", 3, 2, {{2, 8}, {2, 8}}, {2, 1}, 0},
      // A machine whose starters hold the remainder but not a block keeps the remainder alone.
      {"remainder alone", 10, 4, {{6, 2}, {8, 8}}, {2, 8}, 0},
      // A machine whose starters cannot hold the remainder is passed over; the next takes it.
      {"remainder passed on", 10, 4, {{6, 1}, {6, 10}}, {0, 6}, 4},
      // Not enough room: the blocks placed stay, the rest is wanted.
      {"short", 10, 4, {{4, 8}, {4, 8}}, {4, 4}, 2},
      // A machine not available at the slice takes nothing.
      {"unavailable", 4, 2, {{0, 8}, {4, 8}}, {0, 4}, 0},
  };
  for (const PlanCase& k : cases) {
    SCOPED_TRACE(k.name);
    int left = -1;
    EXPECT_EQ(gangPlanBlocks(k.total, k.factor, k.machines, &left), k.tasks);
    EXPECT_EQ(left, k.left);
  }
}

struct PackCase {
  const char* name;
  int total;
  std::vector<int> maxTasks, counts, tasks;
  int left;
};

TEST(GangPlanPacking, MostRoomFirstAsManyAsFit) {
  const PackCase cases[] = {
      {"8, 4 and 2 for 10", 10, {8, 4, 2}, {8, 4, 2}, {8, 2, 0}, 0},
      // By descending maximum, whatever the candidate order.
      {"order", 10, {2, 8, 4}, {2, 8, 4}, {0, 8, 2}, 0},
      // Equal maxima keep the candidate order.
      {"ties", 3, {2, 2}, {2, 2}, {2, 1}, 0},
      // The slice's count caps a machine below its maximum; a machine offering none is left out.
      {"slice caps", 10, {8, 4, 0}, {3, 4, 5}, {3, 4, 0}, 3},
  };
  for (const PackCase& k : cases) {
    SCOPED_TRACE(k.name);
    int left = -1;
    EXPECT_EQ(gangPlanPacking(k.total, k.maxTasks, k.counts, &left), k.tasks);
    EXPECT_EQ(left, k.left);
  }
}

// ---- in process ---------------------------------------------------------------------------------

class GangBlocking : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(4)\n  max_starters = 4\n"
           "hostC: type = machine\n  class = No_Class(4)\n  max_starters = 4\n"
           "bob: type = user\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    for (const char* h : {"hostB", "hostC"}) {
      reportIdleStartd(h, 4);
      machine(h)->set_disk(1 << 20);
    }
    hostB_ = machine("hostB");
    hostC_ = machine("hostC");
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  // A step of job number with total tasks, by blocking factor (0: unlimited blocking, -1: one
  // instance of one task, no blocking).
  // requirements, when given, are the node's REQUIREMENTS.
  cmStep* submit(int number, int tasks, int factor, int64_t limit = 60, const char* requirements = nullptr) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = 1767000000 - 100 + number;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(limit);
    s->stepVars().wallClockLimit.setSoft(limit);
    auto* n = new Node();
    n->minInstances = n->maxInstances = 1;
    if (requirements != nullptr) n->requirements = requirements;
    if (factor < 0) {
      n->initiatorCount = 1;
    } else {
      s->type = Step::PARALLEL;
      s->stepVars().blocking = factor == 0 ? static_cast<int>(StepVars::UNLIMITED) : 2;
      s->stepVars().blockingFactor = factor;
      s->stepVars().blockingTasks = tasks;
    }
    s->nodes.append(n);
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // The CPU cells of machine m holding s at slice 0.
  static int cellsOf(cmMachine* m, cmStep* s) {
    int n = 0;
    for (int cpu = 0; cpu < m->gangCpuCount(); cpu++)
      if (m->queryGangMatrixSlot(cpu, 0) == s) n++;
    return n;
  }
  Gdisjset* firstSet() {
    Gdisjset* s = c_->Gdisjsetpath.at(0, "test");
    if (s != nullptr) s->rel_ref("test");
    return s;
  }
  std::string lastCycle() const {
    std::string text = log();
    size_t at = text.rfind("Resource inventory completed");
    return at == std::string::npos ? std::string() : text.substr(at);
  }

  ManualClock clock_{1767000000};
  cmMachine* hostB_ = nullptr;
  cmMachine* hostC_ = nullptr;
};

TEST_F(GangBlocking, ABlockingStepIsSharedOverTheMachinesAsItsBlocksSayAndGivesItAllBack) {
  cycle();
  ASSERT_EQ(hostB_->max_smp_tasks, 4);
  ASSERT_EQ(hostC_->max_smp_tasks, 4);
  const int cpus = firstSet()->mplCpus(0);
  const int nodes = firstSet()->mplNodes(0);
  ASSERT_EQ(cpus, 8);

  // 6 tasks of factor 2: one block on each machine a pass, so 4 on hostB and 2 on hostC.
  cmStep* s = submit(1, 6, 2);
  cycle();
  const std::string text = lastCycle();
  ASSERT_TRUE(started(s)) << text;
  EXPECT_TRUE(has(text, "Gang::schedule_by_blocking: Step " + std::string(s->id().c_str()) +
                            " has blocking factor = 2, tasks = 6, remainder=0"))
      << text;
  EXPECT_TRUE(
      has(text, "Gang::schedule_gang_slot_blocking: Step " + std::string(s->id().c_str()) + " can start at mpl = 0"))
      << text;
  ASSERT_EQ(s->run_mach_count, 2);
  EXPECT_EQ(s->run_mach[0], hostB_);
  EXPECT_EQ(s->run_mach[1], hostC_);
  EXPECT_EQ(s->tasksOn(hostB_), 4);
  EXPECT_EQ(s->tasksOn(hostC_), 2);
  EXPECT_EQ(hostB_->tasks_running, 4);
  EXPECT_EQ(hostC_->tasks_running, 2);
  EXPECT_EQ(cellsOf(hostB_, s), 4);
  EXPECT_EQ(cellsOf(hostC_, s), 2);
  EXPECT_EQ(hostC_->queryGangMatrixSlot(2, 0), nullptr);
  EXPECT_EQ(hostB_->running_steps_mpl.at(0), 1);
  EXPECT_EQ(hostC_->running_steps_mpl.at(0), 1);
  EXPECT_EQ(firstSet()->mplCpus(0), cpus - 6);
  EXPECT_EQ(firstSet()->mplNodes(0), nodes - 2);

  // A later cycle books nothing twice.
  cycle();
  EXPECT_EQ(hostB_->tasks_running + hostC_->tasks_running, 6);

  complete(s);
  for (cmMachine* m : {hostB_, hostC_}) {
    SCOPED_TRACE(m->name().c_str());
    EXPECT_EQ(cellsOf(m, s), 0);
    EXPECT_EQ(m->tasks_running, 0);
    EXPECT_EQ(m->steps_running, 0);
    EXPECT_EQ(m->running_steps_mpl.at(0), 0);
  }
  EXPECT_EQ(firstSet()->mplCpus(0), cpus);
  // ... and the next cycle's rebuild has the idle set's counts again.
  cycle();
  EXPECT_EQ(firstSet()->mplCpus(0), cpus);
  EXPECT_EQ(firstSet()->mplNodes(0), nodes);
}

TEST_F(GangBlocking, AMachinesFreeSlotsAreTheFewestItsLimitsLeave) {
  struct Case {
    const char* name;
    int usage;         // the step's node usage
    int stepsRunning;  // on hostB
    int classMax, classUsed, starters, tasksRunning;
    int expect;
    const char* line;  // the refusal logged, if any
  };
  const Case cases[] = {
      {"class 4 with 3 used, starters 8 with 2 running", Step::SHARED, 1, 4, 3, 8, 2, 1, nullptr},
      {"starters fewer than the class leaves", Step::SHARED, 1, 4, 0, 8, 6, 2, nullptr},
      {"class full", Step::SHARED, 1, 4, 4, 8, 2, 0, "RunClass No_Class is busy on machine hostB"},
      {"starters full", Step::SHARED, 1, 4, 0, 8, 8, 0, "Machine hostB is busy: tasks_running=8 max_starters=8"},
      {"not shared beside a running step", Step::NOT_SHARED, 1, 4, 0, 8, 2, 0, "Machine hostB is running steps, job "},
      {"not shared on an idle machine", Step::NOT_SHARED, 0, 4, 0, 8, 0, 4, nullptr},
      {"slice not shared shares the machine under gang", Step::SLICE_NOT_SHARED, 1, 4, 0, 8, 2, 4, nullptr},
  };
  auto* gang = dynamic_cast<Gang*>(c_->scheduler());
  ASSERT_NE(gang, nullptr);
  cmStep* s = submit(1, 1, -1);
  RunClassRec* rc = hostB_->runClass("No_Class");
  ASSERT_NE(rc, nullptr);
  const RunClassRec saved = *rc;
  const int starters = hostB_->max_starters;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    s->nodeUsage = k.usage;
    hostB_->steps_running = k.stepsRunning;
    rc->max = k.classMax;
    rc->used = k.classUsed;
    hostB_->max_starters = k.starters;
    hostB_->tasks_running = k.tasksRunning;
    const size_t mark = log().size();
    EXPECT_EQ(gang->get_free_machine_slots(s, s->nodes.at(0), hostB_, {}), k.expect) << log().substr(mark);
    if (k.line != nullptr) {
      EXPECT_TRUE(has(log().substr(mark), k.line)) << log().substr(mark);
    }
  }
  *rc = saved;
  hostB_->max_starters = starters;
  hostB_->steps_running = hostB_->tasks_running = 0;
}

TEST_F(GangBlocking, APackedStepFillsTheMachineWithMostRoomFirst) {
  cmStep* one = submit(1, 1, -1);
  cycle();
  ASSERT_TRUE(started(one)) << log();
  ASSERT_EQ(one->run_mach[0], hostB_);  // first on the path
  // hostB has 3 slots left, hostC 4: five tasks packed are 4 on hostC, then 1 on hostB.
  cmStep* packed = submit(2, 5, 0);
  cycle();
  const std::string text = lastCycle();
  ASSERT_TRUE(started(packed)) << text;
  EXPECT_TRUE(has(text, "requests unlimited blocking for 5 tasks")) << text;
  EXPECT_EQ(packed->tasksOn(hostC_), 4);
  EXPECT_EQ(packed->tasksOn(hostB_), 1);
  EXPECT_EQ(cellsOf(hostC_, packed), 4);
  EXPECT_EQ(cellsOf(hostB_, packed), 1);
  EXPECT_EQ(hostB_->tasks_running, 2);
  EXPECT_EQ(firstSet()->mplCpus(0), 8 - 6);
}

TEST_F(GangBlocking, ABlockingStepThatCannotStartHoldsItsBlocksFromTheRunningStepsEnd) {
  cmStep* full = submit(1, 8, 4, 100);
  cycle();
  ASSERT_TRUE(started(full)) << log();
  ASSERT_EQ(full->tasksOn(hostB_), 4);
  ASSERT_EQ(full->tasksOn(hostC_), 4);
  const int end = full->expected_end_time;

  // Ten tasks of factor 4 (remainder 2) find no free slot: kept as the top dog, its blocks due
  // when the full step ends on each machine.
  cmStep* next = submit(2, 10, 4);
  cycle();
  std::string text = lastCycle();
  const std::string nid = next->id().c_str();
  EXPECT_TRUE(waiting(next)) << text;
  EXPECT_TRUE(has(text, "schedule_by_blocking: Top Dog Step is " + nid + ", getting future machine slots")) << text;
  EXPECT_TRUE(has(text, "get_future_machine_slots: Step " + nid + " - found 2 future slots (in blocks of 4 tasks)"))
      << text;
  // Two blocks of 4 cannot hold ten tasks: no reservation.
  EXPECT_TRUE(has(text,
                  "Cannot reserve nodes, assigned tasks = 0, future block slots = 2, blocking_factor = 4, total "
                  "tasks = 10"))
      << text;
  complete(next);

  // Eight tasks of factor 4 fit in the two future blocks: reserved from the full step's end.
  cmStep* fits = submit(3, 8, 4);
  cycle();
  text = lastCycle();
  const std::string fid = fits->id().c_str();
  EXPECT_TRUE(waiting(fits)) << text;
  EXPECT_TRUE(has(text, "Step " + fid + " can't start. Reserve nodes")) << text;
  EXPECT_TRUE(has(text, "Workers needed: 8 (2 blocks of 4 slots)")) << text;
  EXPECT_TRUE(has(text, "Step " + fid + " delay start time is " + std::to_string(end) + "; additional blocks req'd 2"))
      << text;
  EXPECT_EQ(hostB_->topDog().inits_at_delay_time, 4);
  EXPECT_EQ(hostC_->topDog().inits_at_delay_time, 4);

  complete(full);
  cycle();
  ASSERT_TRUE(started(fits)) << lastCycle();
  EXPECT_EQ(fits->tasksOn(hostB_), 4);
  EXPECT_EQ(fits->tasksOn(hostC_), 4);
}

// A blocking top dog whose REQUIREMENTS name one machine gets future blocks only there, and
// its reservation holds that machine only, while the same step without them takes both.
TEST_F(GangBlocking, ATopDogLimitedToOneMachineGetsBlocksAndItsReservationThereOnly) {
  const struct {
    const char* name;
    const char* requirements;
    int tasks;
    int slots;      // future blocks of 4 found
    bool slotOnB;   // one of them on hostB
    bool reserved;  // its blocks reserved
    int onB, onC;   // topDog().inits_at_delay_time afterwards
  } cases[] = {
      {"no requirements, 8 tasks", nullptr, 8, 2, true, true, 4, 4},
      {"hostC only, 4 tasks", "(Machine == \"hostC\")", 4, 1, false, true, 0, 4},
      {"hostC only, 8 tasks", "(Machine == \"hostC\")", 8, 1, false, false, 0, 0},
  };
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* full = submit(number++, 8, 4, 100);
    cycle();
    ASSERT_TRUE(started(full)) << log();
    cmStep* top = submit(number++, k.tasks, 4, 60, k.requirements);
    cycle();
    const std::string text = lastCycle();
    const std::string tid = top->id().c_str();
    EXPECT_TRUE(waiting(top)) << text;
    EXPECT_TRUE(has(text, "get_future_machine_slots: Step " + tid + " - found " + std::to_string(k.slots) +
                              " future slots (in blocks of 4 tasks)"))
        << text;
    // No slot, and so no reservation, on a machine the REQUIREMENTS refuse.
    EXPECT_EQ(has(text, "get_future_machine_slots: added new slot: Machine [" + std::to_string(hostB_->machine_index) +
                            "] hostB"),
              k.slotOnB)
        << text;
    EXPECT_EQ(has(text, "get_future_machine_slots: machine hostB is not in the machine map of step " + tid),
              k.requirements != nullptr)
        << text;
    EXPECT_TRUE(has(text, "Step " + tid + " can't start. Reserve nodes")) << text;
    EXPECT_EQ(has(text, "Cannot reserve nodes"), !k.reserved) << text;
    EXPECT_EQ(hostB_->topDog().inits_at_delay_time, k.onB);
    EXPECT_EQ(hostC_->topDog().inits_at_delay_time, k.onC);
    complete(top);
    complete(full);
  }
}

// The future blocks under the gang scheduler leave out a machine still taking back its
// recovered steps, and one outside the map handed in; hostB and hostC each run four tasks.
TEST_F(GangBlocking, FutureBlocksLeaveOutRecoveringMachinesAndThoseOutsideTheMap) {
  cmStep* full = submit(1, 8, 4, 100);
  cycle();
  ASSERT_TRUE(started(full)) << log();
  cmStep* top = submit(2, 4, 4);
  const struct {
    const char* name;
    cmMachine* recovering;
    std::vector<cmMachine*> map;  // empty: no map handed in
    std::vector<std::string> slotted;
  } cases[] = {
      {"every machine", nullptr, {}, {"hostB", "hostC"}},
      {"hostB recovering", hostB_, {}, {"hostC"}},
      {"map of hostB", nullptr, {hostB_}, {"hostB"}},
      {"map of hostB, hostB recovering", hostB_, {hostB_}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.recovering != nullptr) k.recovering->recovery_initiators = 1;
    BitVector map(64);
    for (cmMachine* m : k.map) map.set(m->machine_index);
    Slot* head = nullptr;
    const int found =
        c_->scheduler()->get_future_machine_slots(&head, top, top->nodes.at(0), 4, k.map.empty() ? nullptr : &map);
    std::vector<std::string> names;
    for (Slot* s = head; s != nullptr; s = s->next) names.push_back(s->machine->name().c_str());
    if (head != nullptr) head->delete_list();
    if (k.recovering != nullptr) k.recovering->recovery_initiators = 0;
    EXPECT_EQ(found, static_cast<int>(names.size()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, k.slotted) << log();
  }
}

// A blocking step's tasks on a machine are bounded by what the running steps leave of the
// cluster's floating licences, not by the total: a one-task step holds some on hostB, and a
// two-task step of factor 2 asks the rest or more per task.
class GangBlockingFloating : public GangBlocking {
 protected:
  std::string extraConfig() const override { return GangBlocking::extraConfig() + "FLOATING_RESOURCES = licA(10)\n"; }
};

TEST_F(GangBlockingFloating, AMachinesTaskSlotsCountWhatTheRunningStepsLeaveOfTheLicences) {
  struct Case {
    const char* name;
    int held, asked;  // licA of the running step, per task of the blocking step
    int slots;        // hostC's free task slots for the blocking step
    bool placed;
  };
  const Case cases[] = {
      {"both tasks within what is left", 6, 2, 2, true},
      {"one task within what is left, two within the total", 6, 3, 1, false},
      {"nothing held", 0, 5, 2, true},
      {"one licence held", 1, 5, 1, false},
      {"above the total", 0, 11, 0, false},
  };
  auto asks = [](cmStep* s, int amount) {
    auto* t = new Task();
    t->addResourceReq("licA", amount);
    s->nodes.at(0)->tasks.append(t);
  };
  auto removed = [this](cmStep* s) {
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->setState(STATE_REMOVED);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* holder = submit(number++, 1, -1, 600);
    asks(holder, k.held);
    cycle();
    ASSERT_TRUE(started(holder)) << lastCycle();
    ASSERT_EQ(holder->run_mach[0], hostB_);
    cmStep* s = submit(number++, 2, 2);
    asks(s, k.asked);
    cycle();
    const std::string text = lastCycle();
    EXPECT_TRUE(has(text, "Gang::schedule_by_blocking: Machine hostC [" + std::to_string(hostC_->machine_index) +
                              "] has " + std::to_string(k.slots) + " free task slots"))
        << text;
    EXPECT_EQ(started(s), k.placed) << text;
    if (k.placed)
      complete(s);
    else
      removed(s);
    complete(holder);
    ASSERT_EQ(hostB_->tasks_running + hostC_->tasks_running, 0);
  }
}

// Floating licences enough for fewer tasks than the first node requirement's minimum count as
// none: licA(10) at 4 a task leaves room for 2.
TEST_F(GangBlockingFloating, LicencesForFewerTasksThanTheFirstNodesMinimumLeaveNoSlots) {
  struct Case {
    int minimum;  // of the step's first node requirement
    int slots;    // hostC's free task slots
  };
  auto* gang = dynamic_cast<Gang*>(c_->scheduler());
  ASSERT_NE(gang, nullptr);
  cmStep* s = submit(1, 1, -1);
  auto* t = new Task();
  t->addResourceReq("licA", 4);
  s->nodes.at(0)->tasks.append(t);
  for (const Case& k : {Case{1, 2}, Case{2, 2}, Case{3, 0}}) {
    SCOPED_TRACE(k.minimum);
    s->nodes.at(0)->minInstances = k.minimum;
    const size_t mark = log().size();
    EXPECT_EQ(gang->get_free_machine_slots(s, s->nodes.at(0), hostC_, {}), k.slots) << log().substr(mark);
    EXPECT_EQ(has(log().substr(mark),
                  "CONS: Consumable resource check failed in machine hostC for step " + std::string(s->id().c_str())),
              k.slots == 0)
        << log().substr(mark);
  }
}

// Each machine's share fitting what is left is not enough: all the tasks together must fit it.
// Nothing runs; licA(10), each machine with 4 free slots.
TEST_F(GangBlockingFloating, AllTheTasksTogetherMustFitWhatIsLeftOfTheLicences) {
  struct Case {
    const char* name;
    int tasks, factor, perTask;  // factor 0: unlimited blocking (packed)
    bool placed;
  };
  const Case cases[] = {
      {"blocks within the total", 4, 2, 2, true},
      {"blocks each within, together above", 4, 2, 3, false},
      {"packed each within, together above", 4, 0, 3, false},
      {"one block exactly the total", 2, 2, 5, true},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* s = submit(number++, k.tasks, k.factor);
    auto* t = new Task();
    t->addResourceReq("licA", k.perTask);
    s->nodes.at(0)->tasks.append(t);
    cycle();
    const std::string text = lastCycle();
    const std::string search = k.factor == 0 ? "Gang::schedule_gang_slot_packing" : "Gang::schedule_gang_slot_blocking";
    const std::string refused = search + ": the cluster has 10 of floating resource licA left and step " +
                                std::string(s->id().c_str()) + " asks for " + std::to_string(k.tasks * k.perTask);
    EXPECT_EQ(started(s), k.placed) << text;
    EXPECT_EQ(has(text, refused), !k.placed) << text;
    if (k.placed) {
      int tasks = 0;
      for (int i = 0; i < s->run_mach_count; i++) tasks += s->tasksOn(s->run_mach[i]);
      EXPECT_EQ(tasks, k.tasks);
      complete(s);
    } else {
      EXPECT_EQ(hostB_->tasks_running + hostC_->tasks_running, 0);
      c_->lockQueues("test");
      c_->dequeue_step(s);
      s->setState(STATE_REMOVED);
      c_->add_step_queue(s);
      c_->unlockQueues("test");
    }
  }
}

// START_CLASS is judged once the candidates are found: a machine the rules refuse is offered to
// a top dog as a slot from the end of the steps in its cells, so a step that needs it is kept
// as the top dog from then instead of finding too few machines.
class GangBlockingStartClass : public GangBlocking {
 protected:
  std::string extraConfig() const override {
    return GangBlocking::extraConfig() + "START_CLASS[No_Class] = (No_Class < 1)\n";
  }
};

TEST_F(GangBlockingStartClass, AMachineTheRulesRefuseBecomesTheTopDogsSlot) {
  cmStep* one = submit(1, 1, -1, 100);
  cycle();
  ASSERT_TRUE(started(one)) << log();
  ASSERT_EQ(one->run_mach[0], hostB_);
  // hostB has room for the remainder block of 3 but runs a copy of No_Class; seven tasks in
  // blocks of 4 need both machines.
  cmStep* wide = submit(2, 7, 4);
  cycle();
  const std::string text = lastCycle();
  const std::string wid = wide->id().c_str();
  EXPECT_TRUE(waiting(wide)) << text;
  EXPECT_TRUE(has(text, "Gang::schedule_by_blocking: available machine for node[0]=2 before ChkStartExpress")) << text;
  EXPECT_TRUE(has(text, "Gang::schedule_by_blocking: available machines for scheduling after ChkStartExpression 1"))
      << text;
  EXPECT_TRUE(has(text, "Gang::ChkStartExpression(): Machine(name = hostC) can run step(id = " + wid + ")")) << text;
  EXPECT_TRUE(
      has(text, "Gang::ChkStartExpression():adding slot with delay time of " + std::to_string(one->expected_end_time)))
      << text;
  EXPECT_EQ(cellsOf(hostC_, wide), 0);
  EXPECT_EQ(hostC_->tasks_running, 0);
}

// The same for a step placed by nodes: two machines wanted, hostB refused by the rules while it
// runs a copy of the class, so the step is kept as the top dog due at that copy's end.
TEST_F(GangBlockingStartClass, AStepByNodesIsKeptAsTopDogUntilTheRefusedMachineFrees) {
  cmStep* one = submit(1, 1, -1, 100);
  cycle();
  ASSERT_TRUE(started(one)) << log();
  ASSERT_EQ(one->run_mach[0], hostB_);
  cmStep* wide = submit(2, 1, -1);
  wide->type = Step::PARALLEL;
  wide->nodes.at(0)->minInstances = wide->nodes.at(0)->maxInstances = 2;
  cycle();
  const std::string text = lastCycle();
  const std::string wid = wide->id().c_str();
  EXPECT_TRUE(waiting(wide)) << text;
  EXPECT_TRUE(has(text, "Gang::schedule_by_nodes: available machine for node[0]=2 before ChkStartExpress")) << text;
  EXPECT_TRUE(has(text, "Gang::Schedule_by_nodes: available machines for scheduling after ChkStartExpression 1"))
      << text;
  EXPECT_TRUE(has(text, "Step " + wid + " can't start. Reserve nodes")) << text;
  EXPECT_TRUE(has(text, "Step " + wid + " delay start time is " + std::to_string(one->expected_end_time) +
                            "; additional nodes req'd 1"))
      << text;
}

}  // namespace
