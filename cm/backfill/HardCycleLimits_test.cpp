// The limits a step meets in the backfill cycle: its owners' and its schedd's running and task
// limits, now and at the top dog's start, the reason bits and explanations they leave, the
// priority threshold, and the policy check against reserved top dogs.
#include "cm/backfill/Hard.h"
#include "cm/backfill/testing/HardCycleFixture.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cm/core/Allocation.h"
#include "lib/ResourceAmount.h"
#include "qvapi/model/ScheduleResult.h"
#include "qvapi/model/StepVars.h"

namespace {

using namespace hard_cycle_test;

// The schedd-limit bit set by an earlier refusal is cleared when the step is decided again, and
// a user at a running limit of 0 sets exactly the user bit.
TEST_F(HardCycle, ADecisionClearsTheLimitBitsAndSetsOne) {
  onPath("hostB");
  cmStep* s = idle({.owner = "bob"});
  s->flags |= static_cast<int>(0x80000000u) | 0x00000400;
  cycle();
  EXPECT_TRUE(waiting(s));
  EXPECT_EQ(static_cast<unsigned>(s->flags) & (0x80000000u | 0x1C002F00u), 0x08000000u) << std::hex << s->flags;
  // Said by the placement now and again by the search for a future start, which finds none.
  EXPECT_GE(count("\tUser bob running 0 real steps, 0 virtual steps with maximum of 0;"), 1) << log();
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(s->id().c_str()) + ", now = "), 1) << log();
  EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
  // The explanation gives the limit once: the reckoning that found no start added nothing.
  EXPECT_EQ(std::string(s->negotiatorMessage.c_str()),
            "Not enough resources to start now.\nUser, group or schedd limits exceeded for step " +
                std::string(s->id().c_str()) + "\nNot enough resources for this step as top-dog.\n");
}

// A step that once was held back by its schedd's limit and now waits for machines shows no
// schedd limit any more.
TEST_F(HardCycle, AStaleScheddLimitBitIsClearedWhenTheStepIsDecidedAgain) {
  cmStep* s = idle({});  // no machine is on the server path
  s->flags |= static_cast<int>(0x80000000u);
  cycle();
  EXPECT_TRUE(waiting(s)) << log();
  EXPECT_EQ(static_cast<unsigned>(s->flags) & 0x80000000u, 0u) << std::hex << s->flags;
}

// A step whose schedd is flagged down that reaches the limit check is logged and held back;
// the negotiator goes on.
TEST_F(HardCycle, AStepOfADownScheddIsSkippedByTheLimitCheck) {
  onPath("hostB");
  cmStep* s = idle({});
  s->flags |= kStepScheddDown;
  EXPECT_EQ(c_->scheduler()->check_global_quotas(s), -1);
  EXPECT_EQ(count("Schedd for step " + std::string(s->id().c_str()) + " is not available; step skipped\n"), 1) << log();
  s->flags &= ~kStepScheddDown;
  EXPECT_EQ(c_->scheduler()->check_global_quotas(s), 0);
}

// The task limits of a step's owners, in their order: the first that the step's fewest tasks
// would break stops it with its one reason bit and its line.
TEST_F(HardCycle, TaskLimitsStopAStepAtTheFirstOwnerTheyWouldBreak) {
  onPath("hostB");
  struct Case {
    const char* name;
    int machines;                  // the step's fewest tasks (one per machine)
    int user, group, cls, uclass;  // max_total_tasks; -1 none
    int userNow, groupNow, classNow, uclassNow;
    int rc;
    int bit;
    const char* line;
  };
  const Case cases[] = {
      {"no limits", 3, -1, -1, -1, -1, 50, 50, 50, 50, 0, 0, nullptr},
      {"8 with 6 in use holds 2 more", 2, 8, -1, -1, -1, 6, 0, 0, 0, 0, 0, nullptr},
      {"but not 3", 3, 8, -1, -1, -1, 6, 0, 0, 0, -1, 0x100,
       "check_max_limit: user alice requesting minimum 3. max_total_tasks=8, current=6.\n"},
      {"a limit of 0 stops one task", 1, 0, -1, -1, -1, 0, 0, 0, 0, -1, 0x100,
       "check_max_limit: user alice requesting minimum 1. max_total_tasks=0, current=0.\n"},
      {"the group", 2, -1, 4, -1, -1, 0, 3, 0, 0, -1, 0x200, "check_max_limit: group "},
      {"the user in the class", 2, -1, -1, -1, 2, 0, 0, 0, 1, -1, 0x800,
       "check_max_limit: class-user No_Class-alice requesting minimum 2. max_total_tasks=2, current=1.\n"},
      {"the class", 2, -1, -1, 5, -1, 0, 0, 4, 0, -1, 0x400,
       "check_max_limit: class No_Class requesting minimum 2. max_total_tasks=5, current=4.\n"},
      {"user and group both: the user's alone", 2, 1, 1, -1, -1, 0, 0, 0, 0, -1, 0x100, "check_max_limit: user "},
  };
  Scheduler* sched = c_->scheduler();
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Plan p;
    p.number = number++;
    p.machines = k.machines;
    cmStep* s = idle(p);
    ASSERT_NE(s->user_rec, nullptr);
    ASSERT_NE(s->group_rec, nullptr);
    ASSERT_NE(s->class_rec, nullptr);
    ASSERT_NE(s->user_class_rec, nullptr);
    s->user_rec->max_total_tasks = k.user;
    s->group_rec->max_total_tasks = k.group;
    s->class_rec->max_total_tasks = k.cls;
    s->user_class_rec->max_total_tasks = k.uclass;
    s->user_rec->cur_total_tasks = k.userNow;
    s->group_rec->cur_total_tasks = k.groupNow;
    s->class_rec->cur_total_tasks = k.classNow;
    s->user_class_rec->cur_total_tasks = k.uclassNow;
    s->flags |= 0x00000F00;  // bits left from before: replaced by the one that holds
    const size_t mark = log().size();
    EXPECT_EQ(sched->check_max_limit(s), k.rc);
    const std::string text = log().substr(mark);
    if (k.rc == 0) {
      EXPECT_FALSE(has(text, "requesting minimum")) << text;
      // The backfill scheduler clears the bits before each decision itself.
      EXPECT_EQ(s->flags & 0xF00, 0xF00);
    } else {
      EXPECT_EQ(s->flags & 0xF00, k.bit) << std::hex << s->flags;
      EXPECT_TRUE(has(text, k.line)) << text;
      EXPECT_EQ(occurrences(text, "requesting minimum"), 1) << text;
    }
    for (AccountRec* r : {static_cast<AccountRec*>(s->user_rec), static_cast<AccountRec*>(s->group_rec),
                          static_cast<AccountRec*>(s->class_rec)}) {
      r->max_total_tasks = -1;
      r->cur_total_tasks = 0;
    }
    s->user_class_rec->max_total_tasks = -1;
    s->user_class_rec->cur_total_tasks = 0;
  }
}

// The step-wide limits of a placement: each failure is filed in the step's schedule report with
// its code and text and named among the reasons; the next decision starts a clean report.
TEST_F(HardCycle, LimitFailuresCarryTheirCodesIntoTheReportAndTheReasons) {
  cmMachine* b = onPath("hostB");
  struct Case {
    const char* name;
    const char* owner;
    int blocking;
    int freeStarter;  // 1: hostB has its starter free
    int userTasks;    // alice's max_total_tasks
    int code;
    const char* text;
  };
  // "@" stands for the step's id.
  const Case cases[] = {
      {"no free machine", "alice", StepVars::UNSPECIFIED, 0, -1, 709,
       "Not enough machines to start step @, available = 0, needed = 1\n"},
      {"a blocking step counts only initiators", "alice", 2, 0, -1, 709,
       "Not enough class initiators to start step @, initiators available = 0, initiators needed = 1\n"},
      {"user limit of running steps", "bob", StepVars::UNSPECIFIED, 1, -1, 711,
       "User, group or schedd limits exceeded for step @\n"},
      {"task limit", "alice", StepVars::UNSPECIFIED, 1, 0, 712,
       "User, group class max_task limits exceeded for step @ \n"},
  };
  Hard* h = hard();
  ASSERT_NE(h, nullptr);
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Plan p;
    p.number = number++;
    p.owner = k.owner;
    cmStep* s = idle(p);
    s->stepVars().blocking = k.blocking;
    s->user_rec->max_total_tasks = k.userTasks;
    cmStep* holder = k.freeStarter ? nullptr : running(number++, b, 300);
    const uint64_t rotations = h->fabricCounter();
    Hard::Placement placement;
    EXPECT_FALSE(h->schedule_step(s, 0, placement)) << log();
    EXPECT_EQ(h->fabricCounter(), rotations) << "a limit stops the step before any fabric is tried";
    ASSERT_NE(s->scheduleResult(), nullptr);
    EXPECT_EQ(s->scheduleResult()->code, k.code);
    ASSERT_EQ(s->scheduleResult()->messages.size(), 1u);
    std::string want = k.text;
    want.replace(want.find('@'), 1, s->id().c_str());
    EXPECT_EQ(std::string(s->scheduleResult()->messages[0].c_str()) + "\n", want);
    EXPECT_EQ(std::string(s->scheduleResult()->getReport().c_str()), want);
    ASSERT_EQ(h->cycle().reasons().size(), 1u);
    EXPECT_EQ(std::string(h->cycle().reasons()[0].c_str()), want);
    // In the cycle the explanation names it; once the limit is gone the step starts and its
    // report is a new one.
    cycle();
    EXPECT_TRUE(waiting(s)) << log();
    EXPECT_TRUE(has(s->negotiatorMessage.c_str(), "Not enough resources to start now.\n" + want))
        << s->negotiatorMessage.c_str();
    EXPECT_EQ(s->scheduleResult()->code, k.code);
    s->user_rec->max_total_tasks = -1;
    if (holder != nullptr) complete(holder);
    if (std::string(k.owner) == "bob") s->user_rec->max_steps_running = -1;
    const uint64_t before = h->fabricCounter();
    cycle();
    ASSERT_TRUE(started(s)) << lastCycle();
    EXPECT_EQ(s->scheduleResult()->code, 0);
    EXPECT_TRUE(s->scheduleResult()->messages.empty());
    EXPECT_EQ(h->fabricCounter(), before + 1) << "the placement tried its one fabric once";
    complete(s);
    if (std::string(k.owner) == "bob") s->user_rec->max_steps_running = 0;
  }
}

// A user limited to one running step, one limited to two tasks, and a machine of another class
// beside the two the top dog waits for.
class HardCycleOwnerAtTopDog : public HardCycle {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1)\n"
           "hostC: type = machine\n  class = No_Class(1)\n"
           "hostD: type = machine\n  class = other(1)\n"
           "other: type = class\n"
           "carol: type = user\n  max_steps_running = 1\n"
           "dave: type = user\n  max_total_tasks = 2\n"
           "erin: type = user\n  max_steps_running = 0\n";
  }
};

// The owners' limits are judged on the virtual counts over the spaces a step reaches: a step
// of the top dog's user that would still run at the top dog's start is held back there, where
// the top dog takes the user's one step (or both its tasks), though the user runs nothing now;
// one that ends first starts.
TEST_F(HardCycleOwnerAtTopDog, AStepThatWouldRunPastTheTopDogsStartCountsItsUsersShareThere) {
  struct Row {
    const char* owner;
    const char* line;  // why the step that runs on is held back
  } rows[] = {
      {"carol", "\tUser carol running 0 real steps, 1 virtual steps with maximum of 1; step skipped\n"},
      {"dave", "check_max_limit: user dave requesting minimum 1. max_total_tasks=2, current=2.\n"},
  };
  onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmMachine* hd = onPath("hostD");
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.owner);
    cmStep* r = running(++number, hc, 60);
    clock_.advance(5000);
    cmStep* b = idleOf(++number, 30, 2, row.owner);
    cmStep* late = idleOf(++number, 300, 1, row.owner, "other");
    cmStep* soon = idleOf(++number, 20, 1, row.owner, "other");
    cycle();
    const std::string text = lastCycle();
    ASSERT_TRUE(waiting(b)) << text;
    EXPECT_TRUE(waiting(late)) << text;
    EXPECT_TRUE(has(text, row.line)) << text;
    EXPECT_TRUE(started(soon)) << text;
    ASSERT_EQ(soon->run_mach_count, 1);
    EXPECT_EQ(soon->run_mach[0], hd);
    for (cmStep* s : {r, b, late, soon}) complete(s);
  }
}

struct OwnerEndRow {
  const char* name;
  const char* owner;    // of the waiting step, and of the running ones where their ends lift the limit
  bool hostList;        // the waiting step names its machine
  bool lifts;           // the first running step's end brings the owner under the limit
  bool twoRunning;      // the owner also runs a step that ends later, on hostD
  int machines = 1;     // of the waiting step, one task each
  int future = 60;      // the top dog's start, from now
  bool schedd = false;  // the limit is the schedd's, of one scheduled step
};

class HardCycleOwnerEnd : public HardCycleOwnerAtTopDog, public ::testing::WithParamInterface<OwnerEndRow> {};

// The owners' limits are judged at each moment the top dog's reckoning tries, where the steps
// ended by then count no more: a step its user's running steps hold back now (hostC is free)
// waits as the top dog for the end that brings the user under the limit, whichever method
// places it (a step of two tasks waits for both of its user's running steps); a limit that
// no end lifts gives no start.
TEST_P(HardCycleOwnerEnd, AStepHeldBackByItsOwnersRunningStepsWaitsForTheirEnd) {
  const OwnerEndRow& row = GetParam();
  cmMachine* hb = onPath("hostB");
  onPath("hostC");
  cmMachine* hd = onPath("hostD");
  if (row.schedd) machine("hostA")->schedd_max_running = 1;
  const int now = static_cast<int>(qv_time());
  running(1, hb, 60, nullptr, row.lifts ? row.owner : "alice");
  if (row.twoRunning) running(2, hd, 120, "other", row.owner);
  cmStep* b = idleOf(3, 30, row.machines, row.owner);
  if (row.hostList) b->host_list = {"hostC"};
  cycle();
  const std::string text = lastCycle();
  const std::string id = b->id().c_str();
  ASSERT_TRUE(waiting(b)) << text;
  if (row.machines == 1) {
    EXPECT_TRUE(has(text, "User, group or schedd limits exceeded for step " + id) ||
                has(text, "User, group class max_task limits exceeded for step " + id))
        << text;
  }
  if (row.lifts) {
    EXPECT_TRUE(has(text, topDogAt(id, now, now + row.future))) << text;
    EXPECT_TRUE(has(b->negotiatorMessage.c_str(), "This step is top-dog. \n")) << b->negotiatorMessage.c_str();
  } else {
    EXPECT_TRUE(has(text, "BF PR: TopDog = " + id + ", now = " + std::to_string(now) + ", NO SOLUTION :-(\n")) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Owners, HardCycleOwnerEnd,
                         ::testing::Values(OwnerEndRow{"steps_by_nodes", "carol", false, true, false},
                                           OwnerEndRow{"steps_by_host_list", "carol", true, true, false},
                                           OwnerEndRow{"tasks_by_nodes", "dave", false, true, true},
                                           OwnerEndRow{"tasks_by_host_list", "dave", true, true, true},
                                           OwnerEndRow{"two_tasks_wait_for_both", "dave", false, true, true, 2, 120},
                                           OwnerEndRow{"schedd_by_nodes", "alice", false, true, false, 1, 60, true},
                                           OwnerEndRow{"no_end_lifts_it", "erin", false, false, false}),
                         [](const ::testing::TestParamInfo<OwnerEndRow>& info) {
                           return std::string(info.param.name);
                         });

// What the top dog's reckoning finds at later moments is not the step's reason now: a step
// short of machines now, whose user's tasks are over the limit at the first end, keeps no task
// limit bit and its report the shortage of machines; an immediate step naming an unknown machine is told so once, by the placement
// now, not again at each moment tried.
TEST_F(HardCycleOwnerAtTopDog, TheReckoningLeavesTheStepsReasonsAsThePlacementNowFoundThem) {
  cmMachine* hb = onPath("hostB");
  onPath("hostC");
  cmMachine* hd = onPath("hostD");
  const int now = static_cast<int>(qv_time());
  running(1, hb, 60, nullptr, "dave");
  running(2, hd, 120, "other", "dave");
  cmStep* b = idleOf(3, 30, 2, "dave");
  cycle();
  std::string text = lastCycle();
  ASSERT_TRUE(has(text, topDogAt(b->id(), now, now + 120))) << text;
  EXPECT_TRUE(has(text, "check_max_limit: user dave requesting minimum 2. max_total_tasks=2, current=1.\n")) << text;
  EXPECT_EQ(b->flags & Scheduler::kMaxLimitBits, 0);
  ASSERT_NE(b->scheduleResult(), nullptr);
  EXPECT_EQ(b->scheduleResult()->code, StepScheduleResult::NOT_ENOUGH_MACHINES);
  EXPECT_FALSE(has(b->scheduleResult()->getReport().c_str(), "max_task limits"))
      << b->scheduleResult()->getReport().c_str();
  complete(b);

  cmStep* named = idle({.number = 4, .flags = Step::IMMEDIATE});
  named->host_list = {"nosuch"};
  cycle();
  text = lastCycle();
  ASSERT_TRUE(has(text, "BF PR: TopDog = " + std::string(named->id().c_str()) + ", now = ")) << text;
  EXPECT_EQ(occurrences(named->negotiatorMessage.c_str(), "2544-860 Machine nosuch in hostlist is not in the cluster"),
            1)
      << named->negotiatorMessage.c_str();
}

// A step whose placement names a machine that no longer runs its class is not started, and
// what it took on the machines before that one goes back in every space, whether or not the
// step would have ended by the top dog's start.
TEST_F(HardCycleOwnerAtTopDog, AStepSkippedForAMachineThatLostItsClassLeavesEverySpaceAsItWas) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hd = onPath("hostD");
  cmMachine* schedd = machine("hostA");
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  rt.systemTimeAtVirtualSpace[1] = qv_time() + 100;
  auto spaces = [](const UseCount& n) { return std::vector<int>{n, n.valueAt(0), n.valueAt(1)}; };
  const std::vector<int> none = {0, 0, 0};
  int number = 0;
  for (int64_t limit : {20, 300}) {
    SCOPED_TRACE(limit);
    cmStep* s = idleOf(++number, limit, 2);
    c_->lockQueues("test");
    hard()->TEST_startPlaced(s, {hb, hd});
    c_->unlockQueues("test");
    EXPECT_EQ(s->state(), STATE_IDLE);
    EXPECT_EQ(s->run_mach_count, 0);
    EXPECT_EQ(spaces(hb->steps_running), none);
    EXPECT_EQ(spaces(hb->tasks_running), none);
    EXPECT_EQ(spaces(hb->runClass("No_Class")->used), none);
    EXPECT_EQ(spaces(s->user_rec->cur_total_tasks), none);
    EXPECT_EQ(spaces(s->user_rec->steps_running), none);
    EXPECT_EQ(spaces(s->user_class_rec->steps_running), none);
    EXPECT_EQ(spaces(schedd->scheduled_steps), none);
    EXPECT_TRUE(has(log(), "Server run class record not found for step " + std::string(s->id().c_str()) +
                               " on machine hostD; step skipped\n"))
        << log();
  }
}

class HardCycleLimits : public HardCycle {
 protected:
  std::string moreConfig() const override { return "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = 0\n"; }
};

// A step whose queue priority is below the threshold is skipped; one at it is considered.
TEST_F(HardCycleLimits, TheThresholdSkipsOnlyStepsBelowIt) {
  onPath("hostB", 2);
  Plan a;
  a.number = 1;
  cmStep* below = idle(a);
  Plan b;
  b.number = 2;
  cmStep* at = idle(b);
  setSysprio(below, -1);
  setSysprio(at, 0);
  below->flags |= Step::IMMEDIATE;
  {
    ExclusiveHold hold(c_->immediate_lock);
    c_->immediate_steps_list = {below};
  }
  cycle();
  EXPECT_TRUE(started(at)) << log();
  EXPECT_EQ(count("The q_sysprio (-1) is below the threshold (0), skipping step " + std::string(below->id().c_str())),
            1);
  // An immediate step that was not examined gets the 2544-870 explanation with JOB_NOT_RUN.
  ASSERT_EQ(notRun_.size(), 1u);
  EXPECT_TRUE(has(notRun_[0].message,
                  "2544-870 Step " + notRun_[0].step + " was not considered to be run in this scheduling cycle"))
      << notRun_[0].message;
  EXPECT_EQ(below->state(), STATE_NOTRUN);
}

// The policy check of a host-list placement: each reserved top dog of the step's user, group,
// class or schedd counts as one more running step of it, and only an immediate step gets the
// catalogued explanation (the schedd limit's comes with 2544-868).
struct PolicyCase {
  const char* name;
  const char* holder;  // user, group, class, schedd
  const char* line;
  std::vector<const char*> messages;
};

class HardCyclePolicy : public HardCycle, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(HardCyclePolicy, AReservedTopDogOfTheHolderCountsAsOneMoreRunningStep) {
  const PolicyCase& k = GetParam();
  Plan p;
  p.flags = Step::IMMEDIATE;
  cmStep* s = idle(p);
  ASSERT_NE(s->user_rec, nullptr);
  ASSERT_NE(s->group_rec, nullptr);
  ASSERT_NE(s->class_rec, nullptr);
  ASSERT_NE(s->schedd_machine, nullptr);
  Backfill reserved;
  const std::string h = k.holder;
  // The holder runs 3 of at most 4: the quotas pass, one reserved top dog of it reaches 4.
  if (h == "user") {
    s->user_rec->max_steps_running = 4;
    s->user_rec->steps_running = 3;
    reserved.user = s->user_rec;
  } else if (h == "group") {
    s->group_rec->max_steps_running = 4;
    s->group_rec->steps_running = 3;
    reserved.group = s->group_rec;
  } else if (h == "class") {
    s->class_rec->max_steps_running = 4;
    s->class_rec->steps_running = 3;
    reserved.class_rec = s->class_rec;
  } else {
    s->schedd_machine->schedd_max_running = 4;
    s->schedd_machine->scheduled_steps = 3;
    reserved.schedd = s->schedd_machine;
  }
  Scheduler* sched = c_->scheduler();
  const int bits = s->flags;
  EXPECT_EQ(sched->check_global_quotas(s), 0) << log();
  EXPECT_EQ(sched->check_policy(s, {}), 0);
  Backfill other;  // a top dog of nobody of the step's
  EXPECT_EQ(sched->check_policy(s, {&other}), 0);
  EXPECT_EQ(s->negotiatorMessage, string());
  EXPECT_EQ(sched->check_policy(s, {&other, &reserved}), -1);
  EXPECT_EQ(count(k.line), 1) << log();
  const std::string m = s->negotiatorMessage.c_str();
  size_t at = 0;
  for (const char* piece : k.messages) {
    at = m.find(piece, at);
    EXPECT_NE(at, std::string::npos) << piece << "\n" << m;
  }
  EXPECT_EQ(static_cast<size_t>(std::count(m.begin(), m.end(), '\n')), k.messages.size()) << m;
  EXPECT_EQ(s->flags, bits) << "the reason bits stay";
  // Not immediate: the same refusal, no explanation.
  s->flags &= ~Step::IMMEDIATE;
  s->negotiatorMessage = string();
  EXPECT_EQ(sched->check_policy(s, {&reserved}), -1);
  EXPECT_EQ(s->negotiatorMessage, string());
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HardCyclePolicy,
    ::testing::Values(
        PolicyCase{"user",
                   "user",
                   "\tUser alice running 3 real steps, 3 virtual steps with maximum of 4 when top job is being "
                   "considered\n",
                   {"2544-856 User alice running 3 steps with maximum of 4 when Step "}},
        PolicyCase{"group",
                   "group",
                   " running 3 real steps, 3 virtual steps with maximum of 4 when top job is being",
                   {"2544-857 Group "}},
        PolicyCase{"class",
                   "class",
                   "is busy: steps_running(real, virt)=(3, 3) max=4 when top job is being considered\n",
                   {"2544-858 Class "}},
        PolicyCase{"schedd",
                   "schedd",
                   "\tSchedd on machine hostA running 3 real steps, 3 virtual steps with maximum when top job is being "
                   "considered\n",
                   {"2544-859 Schedd machine hostA is running 3 steps with maximum of 4", "2544-868 Step "}}),
    [](const ::testing::TestParamInfo<PolicyCase>& i) { return std::string(i.param.name); });

}  // namespace
