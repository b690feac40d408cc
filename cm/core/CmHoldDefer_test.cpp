// The hold-and-defer cycle walked machine by machine: what each refusal logs and whether it
// defers the run class, how the run and defer stamps keep a class from being judged again
// until something changes, and which changes wake a waiting step. Time is a ManualClock.
#include "cm/core/testing/CmTestCluster.h"

#include <string>
#include <vector>

#include "cm/core/CmUserCmdSource.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "tests/support/TextChecks.h"

namespace {

constexpr unsigned kLimitBits = 0x80000000u | 0x08000000u | 0x10000000u;

class CmCycle : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_PROC"; }
  std::string extraConfig() const override { return "NEGOTIATOR_RESCAN_QUEUE_INTERVAL = 30\n" + moreConfig(); }
  virtual std::string moreConfig() const { return ""; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2) big(1) master(1)\n"
           "hostC: type = machine\n  class = No_Class(2) big(1) master(1)\n  max_jobs_scheduled = 1\n"
           "hostD: type = machine\n  class = No_Class(2)\n  master_node_exclusive = true\n"
           "bob: type = user\n  max_steps_running = 1\n"
           "grp: type = group\n  max_steps_running = 1\n"
           "master: type = class\n  master_node_requirement = true\n";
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
  // The startd of name reports, which puts its machine on the server path with plenty of
  // swap and disk.
  cmMachine* onPath(const char* name) {
    reportIdleStartd(name, 4);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    return m;
  }
  struct Plan {
    int number = 1;
    const char* cls = nullptr;
    const char* owner = "alice";
    const char* group = nullptr;
    const char* schedd = "hostA";
    int state = STATE_IDLE;
    const char* requirements = "";
    const char* preferences = "";
    int minMachines = 1, maxMachines = 1;
    std::vector<cmMachine*> on;  // where a running step runs
    bool gridframe = false;      // a Gridframe step
  };
  // A one-step job as the plan says, filed in the queues (a millisecond after what came before,
  // so its stamp tells it from an earlier scan).
  cmStep* make(const Plan& k) {
    clock_.advance(1);
    auto* job = new cmJob();
    job->setScheddHost(k.schedd);
    job->setNumber(k.number);
    job->queueDate = now_ - 100;
    auto* cred = new Credential();
    cred->userName = k.owner;
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(k.state);
    if (k.cls != nullptr) s->stepVars().jobClass = k.cls;
    if (k.group != nullptr) s->stepVars().group = k.group;
    auto* n = new Node();
    n->requirements = k.requirements;
    n->preferences = k.preferences;
    n->minInstances = k.minMachines;
    n->maxInstances = k.maxMachines;
    n->initiatorCount = 1;
    for (cmMachine* m : k.on) n->addMachine(m->name().c_str());
    s->nodes.append(n);
    if (k.maxMachines > 1) s->type = Step::PARALLEL;
    if (k.gridframe) s->type = Step::GRIDFRAME;
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    if (!k.on.empty()) {
      s->run_mach = k.on;
      s->run_mach_count = static_cast<int>(k.on.size());
    }
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  cmStep* idle(int number, const char* requirements = "") {
    Plan k;
    k.number = number;
    k.requirements = requirements;
    return make(k);
  }
  static std::string with(std::string text, cmStep* s) {
    const std::string id = s->id().c_str();
    for (size_t at = text.find("%id"); at != std::string::npos; at = text.find("%id")) text.replace(at, 3, id);
    return text;
  }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  bool waiting(cmStep* s) const { return s->state() == STATE_IDLE && s->jobKey == -1; }
  RunClassRec* runClass(const char* machineName, const char* cls = "No_Class") {
    return machine(machineName)->runClass(cls);
  }
  void advance(int seconds) { clock_.advance(static_cast<int64_t>(seconds) * 1000); }
  // One cycle, a millisecond after what came before.
  void cycle() {
    clock_.advance(1);
    c_->do_negotiations();
  }

  ManualClock clock_;
};

TEST_F(CmCycle, AMachineWhoseRunClassesAreAllBusyGetsOneLinePerClassAndNothing) {
  cmMachine* b = onPath("hostB");
  b->runClass("No_Class")->used = 2;
  c_->do_get_class("big")->max_steps_running = 0;
  cmStep* plain = idle(1);
  Plan k;
  k.number = 2;
  k.cls = "big";
  cmStep* big = make(k);
  cycle();
  EXPECT_EQ(count("\t\tRunClass No_Class is busy: steps_running=2, max=2\n"), 2) << log();
  EXPECT_EQ(count("\t\tClass big is busy: steps_running(real, virt)=(0, 0), max=0\n"), 2);
  EXPECT_EQ(count("\t\tRunClass master is busy"), 0) << "a free class with no steps is not busy";
  EXPECT_TRUE(waiting(plain));
  EXPECT_TRUE(waiting(big));
  EXPECT_EQ(count(" assigned to step "), 0);
  EXPECT_EQ(b->runClass("No_Class")->run_stamp, 0.0) << "a busy class is not scanned, so not stamped";
  EXPECT_EQ(b->runClass("big")->run_stamp, 0.0);
}

TEST_F(CmCycle, StartFalseEverywhereDefersTheClassUntilTheRescanIntervalHasPassed) {
  cmMachine* b = onPath("hostB");
  b->start_expr = "FALSE";
  cmStep* s = idle(1);
  cycle();
  const std::string refused = "\tStart expression could not be evaluated or evaluated to FALSE\n";
  EXPECT_EQ(count(refused), 2) << log();
  EXPECT_NE(runClass("hostB")->run_stamp, 0.0);
  EXPECT_EQ(runClass("hostB")->defer_stamp, qv_time()) << "START can pass with time: deferred";
  EXPECT_TRUE(waiting(s));
  // START would let the step run now, but the class stays deferred for the whole interval.
  b->start_expr = "";
  cycle();
  advance(30);
  cycle();
  EXPECT_EQ(count(refused), 2);
  EXPECT_EQ(count("Machine hostB looking at step"), 2) << "the deferred class is not looked at";
  EXPECT_TRUE(waiting(s));
  advance(1);
  cycle();
  EXPECT_EQ(count("Machine hostB class No_Class defer time passed, will rescan all steps\n"), 1) << log();
  EXPECT_TRUE(started(s)) << log();
}

struct RequirementsCase {
  const char* name;
  const char* requirements;
  const char* line;  // null: the step starts
  bool deferred;
};

class CmCycleRequirements : public CmCycle, public ::testing::WithParamInterface<RequirementsCase> {};

TEST_P(CmCycleRequirements, FalseSkipsAndUndecidableDefers) {
  const RequirementsCase& k = GetParam();
  onPath("hostB");
  cmStep* s = idle(1, k.requirements);
  cycle();
  EXPECT_EQ(count("requirement str REQUIREMENTS = (" + std::string(k.requirements) + ") \n"), k.line ? 2 : 1) << log();
  if (k.line == nullptr) {
    EXPECT_TRUE(started(s)) << log();
    return;
  }
  EXPECT_EQ(count(with(k.line, s)), 2) << log();
  EXPECT_TRUE(waiting(s));
  EXPECT_NE(runClass("hostB")->run_stamp, 0.0);
  EXPECT_EQ(runClass("hostB")->defer_stamp != 0, k.deferred);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CmCycleRequirements,
    ::testing::Values(RequirementsCase{"met", "Machine == \"hostB\"", nullptr, false},
                      RequirementsCase{"false", "Machine == \"hostZ\"", "\tRequirements FALSE; step skipped\n", false},
                      RequirementsCase{"unknown_name", "NoSuchAttribute > 3",
                                       "\tRequirements cannot yet be determined for step %id\n", true},
                      // A text that closes the parenthesis to add a statement of its own is not one
                      // statement: it is never taken as true.
                      RequirementsCase{"second_statement", "TRUE) ; START = (TRUE",
                                       "\tRequirements cannot yet be determined for step %id\n", true}),
    [](const ::testing::TestParamInfo<RequirementsCase>& i) { return std::string(i.param.name); });

struct PreferencesCase {
  const char* name;
  const char* preferences;
  const char* machine;    // where the step goes
  const char* undecided;  // logged when the preferences cannot be judged; null: nothing
};

class CmCyclePreferences : public CmCycle, public ::testing::WithParamInterface<PreferencesCase> {};

TEST_P(CmCyclePreferences, OnlyTheFirstPassAsksForThem) {
  const PreferencesCase& k = GetParam();
  onPath("hostB");
  onPath("hostC");
  Plan plan;
  plan.preferences = k.preferences;
  cmStep* s = make(plan);
  cycle();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(count(with(std::string("Machine ") + k.machine + " assigned to step %id as processor 1.", s)), 1) << log();
  if (k.undecided != nullptr) {
    // hostC is alike to hostB in all the walk read: it takes hostB's walk (one line), and the
    // second pass, where hostB takes the step, does not ask again.
    EXPECT_EQ(count(with(k.undecided, s)), 1) << "judged in the first pass only, on hostB\n" << log();
    EXPECT_EQ(count("Machine hostC takes the walk of like machine hostB for class"), 1) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, CmCyclePreferences,
                         ::testing::Values(
                             // hostB comes first on the path, but only hostC meets the preferences.
                             PreferencesCase{"met_on_the_second_machine", "Machine == \"hostC\"", "hostC", nullptr},
                             PreferencesCase{"met_nowhere", "Machine == \"hostZ\"", "hostB", nullptr},
                             PreferencesCase{"undecidable", "NoSuchAttribute > 3", "hostB",
                                             "Step %id has preferences which cannot yet be determined \n"}),
                         [](const ::testing::TestParamInfo<PreferencesCase>& i) { return std::string(i.param.name); });

TEST_F(CmCycle, OfTwoRunClassesTheBetterStepWinsWhateverTheClassNames) {
  // Class-name order looks at No_Class before big; the earlier step is the better one.
  for (bool bigFirst : {true, false}) {
    SCOPED_TRACE(bigFirst ? "the big step is better" : "the No_Class step is better");
    TearDown();
    SetUp();
    onPath("hostB");
    Plan big;
    big.cls = "big";
    Plan plain;
    cmStep* first = nullptr;
    cmStep* second = nullptr;
    big.number = bigFirst ? 1 : 2;
    plain.number = bigFirst ? 2 : 1;
    if (bigFirst) {
      first = make(big);
      second = make(plain);
    } else {
      first = make(plain);
      second = make(big);
    }
    cycle();
    EXPECT_TRUE(started(first)) << log();
    EXPECT_TRUE(started(second)) << "the next pass pair gives the machine the other\n" << log();
    const size_t firstAt = log().find(with("Machine hostB assigned to step %id as processor 1.", first));
    const size_t secondAt = log().find(with("Machine hostB assigned to step %id as processor 1.", second));
    ASSERT_NE(firstAt, std::string::npos);
    ASSERT_NE(secondAt, std::string::npos);
    EXPECT_LT(firstAt, secondAt) << "one step per machine per pass, the better first";
  }
}

struct LimitCase {
  const char* name;
  const char* owner;
  const char* group;
  const char* schedd;
  const char* line;  // %id: the waiting step
  unsigned bit;
};

class CmCycleLimits : public CmCycle, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(CmCycleLimits, AStepAtItsOwnersLimitWaitsBypassedUntilASlotFrees) {
  const LimitCase& k = GetParam();
  if (std::string(k.schedd) != "hostA") upMachine(k.schedd, 0);
  onPath("hostB");
  Plan running;
  running.number = 1;
  running.owner = k.owner;
  running.group = k.group;
  running.schedd = k.schedd;
  running.state = STATE_RUNNING;
  running.on = {machine("hostA")};
  cmStep* holder = make(running);
  Plan next = running;
  next.number = 2;
  next.state = STATE_IDLE;
  next.on.clear();
  cmStep* s = make(next);
  cycle();
  EXPECT_EQ(count(with(k.line, s)), 2) << "once per pass\n" << log();
  EXPECT_EQ(static_cast<unsigned>(s->flags) & kLimitBits, k.bit);
  EXPECT_TRUE(waiting(s)) << "no JobStart";
  // A never-scanned class whose steps all wait on a limit is stamped, not deferred.
  EXPECT_NE(runClass("hostB")->run_stamp, 0.0);
  EXPECT_EQ(runClass("hostB")->defer_stamp, 0);
  cycle();
  EXPECT_EQ(count(with("Machine hostB looking at step %id", s)), 2) << "the scanned class is not looked at again";
  EXPECT_EQ(count(with(k.line, s)), 2);
  // Another step of the class arrives: the class is looked at again, but only for what is
  // new since its scan.
  Plan other;
  other.number = 3;
  other.schedd = "hostA";
  other.owner = "carol";
  cmStep* fresh = make(other);
  cycle();
  EXPECT_TRUE(started(fresh)) << log();
  // In the pass that placed the new step and in both of the next pair, which stamps the class.
  EXPECT_EQ(count(with("Step %id bypassed by machine hostB", s)), 3) << log();
  EXPECT_EQ(count(with(k.line, s)), 2) << "not judged again";
  // The running step ends: its owner has a place again, and the waiting step starts.
  c_->lockQueues("test");
  c_->change_state(holder, STATE_COMPLETED);
  c_->unlockQueues("test");
  cycle();
  EXPECT_TRUE(started(s)) << log();
  EXPECT_EQ(static_cast<unsigned>(s->flags) & kLimitBits, 0u) << "the bits are cleared when no limit holds";
}

INSTANTIATE_TEST_SUITE_P(
    Owners, CmCycleLimits,
    ::testing::Values(
        LimitCase{"schedd", "alice", nullptr, "hostC",
                  "\tSchedd on machine hostC running 1 steps with maximum of 1; step skipped\n", 0x80000000u},
        LimitCase{"user", "bob", nullptr, "hostA",
                  "\tUser bob running 1 real steps, 1 virtual steps with maximum of 1; step skipped\n", 0x08000000u},
        LimitCase{"group", "alice", "grp", "hostA",
                  "\tGroup grp running 1 real steps, 1 virtual steps with maximum of 1; step skipped\n", 0x10000000u}),
    [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

TEST_F(CmCycle, MasterOnlyMachinesAndClassesThatNeedAMaster) {
  struct Case {
    const char* what;
    const char* path;  // the machines on the path
    const char* cls;
    int minMachines, maxMachines;
    const char* line;
    bool deferred;  // the run class on the first machine of the path
    int assigned;   // machines the step holds after the cycle
  } cases[] = {
      {"a serial step on a master-only machine", "hostD", nullptr, 1, 1,
       "\tThis machine can only be used as a parallel job master\n", false, 0},
      {"a class needing a master on an ordinary machine", "hostB", "master", 1, 1,
       "\tThis machine is not reserved for master use only, and job requires a master\n", true, 0},
      {"a parallel step that holds a machine already", "hostB hostD", nullptr, 2, 2,
       "\tSkip master only machine for step with machines assigned\n", false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    std::string first;
    for (const std::string& name : {std::string("hostB"), std::string("hostD")}) {
      if (std::string(k.path).find(name) == std::string::npos) continue;
      onPath(name.c_str());
      if (first.empty()) first = name;
    }
    Plan plan;
    plan.cls = k.cls;
    plan.minMachines = k.minMachines;
    plan.maxMachines = k.maxMachines;
    cmStep* s = make(plan);
    cycle();
    EXPECT_GE(count(k.line), 1) << log();
    EXPECT_EQ(s->run_mach_count, k.assigned);
    EXPECT_EQ(s->jobKey, -1) << "not started";
    RunClassRec* rc = runClass(first.c_str(), k.cls != nullptr ? k.cls : "No_Class");
    ASSERT_NE(rc, nullptr);
    if (k.assigned == 0) {
      EXPECT_EQ(rc->defer_stamp != 0, k.deferred);
    }
  }
}

// What the first machine of the path must offer for the image and the disk, under either
// virtual-memory algorithm.
struct ResourceCase {
  const char* name;
  bool plusReal;  // vm_image_algorithm = free_paging_space_plus_free_real_memory
  int64_t swap, freeRealMb, largeFree, largeSizeKb;
  int64_t disk;
  int64_t image;
  int largePage;
  int64_t diskNeeded;
  const char* line;  // null: the step starts
};

class CmCycleResources : public CmCycle, public ::testing::WithParamInterface<ResourceCase> {
 protected:
  std::string moreConfig() const override {
    return GetParam().plusReal ? "VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n" : "";
  }
};

TEST_P(CmCycleResources, TheImageAndTheDiskMustFit) {
  const ResourceCase& k = GetParam();
  cmMachine* b = onPath("hostB");
  b->set_swap_space(k.swap);
  b->set_free_real_memory(k.freeRealMb);
  b->set_large_page_free(k.largeFree);
  b->set_large_page_size(k.largeSizeKb * 1024);
  b->set_disk(k.disk);
  cmStep* s = idle(1);
  c_->lockQueues("test");
  s->stepVars().imageSize = k.image;
  s->stepVars().largePage = k.largePage;
  s->disk_needed = k.diskNeeded;
  c_->unlockQueues("test");
  cycle();
  if (k.line == nullptr) {
    EXPECT_TRUE(started(s)) << log();
    return;
  }
  EXPECT_EQ(count(with(k.line, s)), 2) << log();
  EXPECT_TRUE(waiting(s));
  EXPECT_EQ(runClass("hostB")->defer_stamp, 0) << "memory and disk do not defer";
}

INSTANTIATE_TEST_SUITE_P(
    Machines, CmCycleResources,
    ::testing::Values(
        ResourceCase{"swap_alone_fits", false, 1000, 64, 0, 0, 1 << 20, 1000, 0, 0, nullptr},
        ResourceCase{"swap_alone_short", false, 1000, 64, 0, 0, 1 << 20, 1001, 0, 0,
                     "Swap space (1000 KB) of hostB does not meet image_size requirement (1001 KB) of Step %id.\n"},
        ResourceCase{"mandatory_large_pages_need_the_other_algorithm", false, 1 << 20, 64, 4, 1024, 1 << 20, 1, 2, 0,
                     "Step %id has specified large_page = M. Machine hostB can not be used for this step unless "
                     "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n"},
        ResourceCase{"swap_and_real_fit", true, 500, 1, 2, 1024, 1 << 20, 1524, 0, 0, nullptr},
        ResourceCase{"swap_and_real_short", true, 500, 1, 2, 1024, 1 << 20, 1525, 0, 0,
                     "Sum of swap space (500 KB), and free real memory (1024 KB) of machine hostB is less than "
                     "image_size requirement (1525 KB) of Step %id.\n"},
        ResourceCase{"with_large_pages_short", true, 500, 1, 2, 1024, 1 << 20, 3573, 1, 0,
                     "Sum of swap space (500 KB), free real memory (1024 KB), and free Large Page memory (2048 KB) "
                     "of machine hostB is less than  image_size requirement (3573 KB) of Step %id.\n"},
        ResourceCase{"mandatory_large_pages_fit", true, 1 << 20, 64, 2, 1024, 1 << 20, 2048, 2, 0, nullptr},
        ResourceCase{"mandatory_large_pages_short", true, 1 << 20, 64, 2, 1024, 1 << 20, 2049, 2, 0,
                     "Step %id has specified large_page = M. The free Large Page memory (2048 KB) of machine hostB "
                     "is less than the image_size requirement (2049 KB) of step.\n"},
        ResourceCase{"disk_exactly", false, 1 << 20, 64, 0, 0, 100, 1, 0, 100, nullptr},
        ResourceCase{"disk_short", false, 1 << 20, 64, 0, 0, 99, 1, 0, 100,
                     "\tdisk space 99 does not meet required value 100\n"}),
    [](const ::testing::TestParamInfo<ResourceCase>& i) { return std::string(i.param.name); });

TEST_F(CmCycle, AMachineTakesOneStepPerPassAndTheCycleRunsPassesWhileStepsArePlaced) {
  onPath("hostB");
  cmStep* first = idle(1);
  cmStep* second = idle(2);
  cmStep* third = idle(3);
  cycle();
  // hostB's two No_Class initiators: one step in the first pass of each of two pass pairs; the
  // third pair finds the run class busy, places nothing and ends the cycle.
  EXPECT_TRUE(started(first)) << log();
  EXPECT_TRUE(started(second)) << log();
  EXPECT_TRUE(waiting(third)) << "hostB's initiators are taken";
  EXPECT_EQ(count("Looking for step to run on machine hostB, pass=1"), 3) << log();
  EXPECT_EQ(count("Looking for step to run on machine hostB, pass=0"), 1)
      << "skipped in the second pass of a pair whose first gave it a step";
  EXPECT_EQ(count("\t\tRunClass No_Class is busy: steps_running=2, max=2\n"), 2) << log();
  EXPECT_EQ(count("cm::do_negotiations requests NEGOTIATOR CYCLE\n"), 1);
  EXPECT_TRUE(c_->negotiate_event.isPosted());
  c_->negotiate_event.reset();
  cycle();
  EXPECT_TRUE(waiting(third));
  EXPECT_EQ(count("cm::do_negotiations requests NEGOTIATOR CYCLE\n"), 1) << "a cycle that places nothing asks for none";
  EXPECT_FALSE(c_->negotiate_event.isPosted());
}

// One cycle fills a machine: pass pairs follow while a pair places a step, so hostE's eight
// starters and initiators take eight steps in one cycle, until a limit or the machine stops it.
struct FillCase {
  const char* name;
  int starters;       // what hostE's startd reports
  const char* cls;    // the steps' class (null: No_Class)
  const char* owner;  // the steps' owner
  int started;        // of ten steps, in one cycle
  int looks;          // first passes that look at hostE: one a step, one more unless it is full
  const char* stop;   // logged by the pair that places nothing
};

class CmCycleFills : public CmCycle, public ::testing::WithParamInterface<FillCase> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostE: type = machine\n  class = No_Class(8) capped(8) few(3)\n"
           "carol: type = user\n  max_steps_running = 5\n"
           "capped: type = class\n  max_steps_running = 4\n";
  }
};

TEST_P(CmCycleFills, OneCyclePlacesEveryStepThatFits) {
  const FillCase& k = GetParam();
  reportIdleStartd("hostE", k.starters);
  machine("hostE")->set_disk(1 << 20);
  std::vector<cmStep*> steps;
  for (int i = 1; i <= 10; i++) {
    Plan p;
    p.number = 10 + i;  // two digits: the ids sort as the numbers
    p.cls = k.cls;
    p.owner = k.owner;
    steps.push_back(make(p));
  }
  cycle();
  int started = 0;
  for (cmStep* s : steps) started += this->started(s) ? 1 : 0;
  EXPECT_EQ(started, k.started) << log();
  for (int i = 0; i < k.started; i++) EXPECT_TRUE(this->started(steps[i])) << "queue order: step " << i + 1;
  for (int i = k.started; i < 10; i++) EXPECT_TRUE(waiting(steps[i])) << "step " << i + 1;
  EXPECT_EQ(machine("hostE")->steps_running, k.started);
  // A pass pair for each step, and the one that places nothing and ends the cycle.
  EXPECT_EQ(count("Looking for step to run on machine hostE, pass=1"), k.looks) << log();
  EXPECT_GE(count(k.stop), 1) << log();
  EXPECT_EQ(count("Do_negotiations time = "), 1);
  // The cycle that follows finds nothing more to place and asks for none.
  ASSERT_TRUE(c_->negotiate_event.isPosted());
  c_->negotiate_event.reset();
  cycle();
  started = 0;
  for (cmStep* s : steps) started += this->started(s) ? 1 : 0;
  EXPECT_EQ(started, k.started) << log();
  EXPECT_FALSE(c_->negotiate_event.isPosted());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CmCycleFills,
    ::testing::Values(FillCase{"eight_starters_eight_initiators", 8, nullptr, "alice", 8, 8,
                               "Machine hostE is busy: steps_running(real, virt)=(8, 8), max_starters=8\n"},
                      FillCase{"fewer_starters_than_initiators", 6, nullptr, "alice", 6, 6,
                               "Machine hostE is busy: steps_running(real, virt)=(6, 6), max_starters=6\n"},
                      FillCase{"class_initiators", 8, "few", "alice", 3, 4,
                               "\t\tRunClass few is busy: steps_running=3, max=3\n"},
                      FillCase{"class_limit", 8, "capped", "alice", 4, 5,
                               "\t\tClass capped is busy: steps_running(real, virt)=(4, 4), max=4\n"},
                      FillCase{"user_limit", 8, nullptr, "carol", 5, 6,
                               "\tUser carol running 5 real steps, 5 virtual steps with maximum of 5; step skipped\n"}),
    [](const ::testing::TestParamInfo<FillCase>& i) { return std::string(i.param.name); });

TEST_F(CmCycle, ANewStepIsLookedAtInAClassScannedBefore) {
  onPath("hostB");
  cmStep* unmet = idle(1, "Machine == \"hostZ\"");
  cycle();
  ASSERT_NE(runClass("hostB")->run_stamp, 0.0);
  cycle();
  EXPECT_EQ(count(with("Machine hostB looking at step %id", unmet)), 2) << "a scanned class is skipped";
  cmStep* fresh = idle(2);
  cycle();
  EXPECT_TRUE(started(fresh)) << log();
  EXPECT_TRUE(waiting(unmet));
  // Bypassed in each pass that walks the flagged class until a second pass stamps it: the
  // first pass of the pair that placed the new step, and both passes of the next.
  EXPECT_EQ(count(with("Step %id bypassed by machine hostB", unmet)), 3) << "unchanged since the scan";
  EXPECT_EQ(count(with("Machine hostB looking at step %id", unmet)), 2);
}

TEST_F(CmCycle, AnExpiredRejectionLetsTheMachineTakeTheStepAgain) {
  onPath("hostB");
  cmStep* s = idle(1);
  const time_t when = qv_time();
  c_->lockQueues("test");
  s->rejected_machs.push_back(cmStep::Rejection{"hostB", when});
  c_->unlockQueues("test");
  // The queue's own delay (the configured default) keeps its thread off the record; the test
  // expires it by hand.
  auto* record = new RejectedStepMach(s, "hostB", when);
  record->get_ref("test");
  c_->rejectQueue.enqueue(record);
  cycle();
  EXPECT_EQ(count(with("\tStep %id was recently rejected by machine hostB - step skipped\n", s)), 2) << log();
  cycle();
  EXPECT_EQ(count(with("Machine hostB looking at step %id", s)), 2) << "a scanned class is skipped";
  c_->rejectQueue.process(record);
  record->rel_ref("test");
  EXPECT_EQ(count("RejectQueue::process requests NEGOTIATOR CYCLE"), 1) << log();
  cycle();
  EXPECT_TRUE(started(s)) << log();
}

// The floating licences a started step holds are not left for the next: with licA(5), two
// steps asking 2 each both start in one cycle, two asking 3 each only the first.
class CmCycleFloating : public CmCycle {
 protected:
  std::string moreConfig() const override { return "FLOATING_RESOURCES = licA(5)\n"; }
};

TEST_F(CmCycleFloating, AStartedStepsLicencesAreNotLeftForTheNext) {
  struct Row {
    int ask;
    bool secondStarts;
  };
  for (const Row& r : {Row{2, true}, Row{3, false}}) {
    SCOPED_TRACE(r.ask);
    onPath("hostB");
    onPath("hostC");
    cmStep* steps[2];
    for (int i = 0; i < 2; i++) {
      steps[i] = idle(10 * r.ask + i);
      auto* t = new Task();
      t->addResourceReq("licA", r.ask);
      steps[i]->nodes.at(0)->tasks.append(t);
    }
    CmUserCmdNegotiator source(c_.get());
    EXPECT_EQ(std::vector<int64_t>{5}, source.floatingAvailable()) << "nothing holds a licence yet";
    cycle();
    EXPECT_TRUE(started(steps[0])) << log();
    EXPECT_EQ(started(steps[1]), r.secondStarts) << log();
    EXPECT_EQ(waiting(steps[1]), !r.secondStarts) << log();
    // The cluster query's amounts: what the started steps leave.
    EXPECT_EQ(std::vector<int64_t>{r.secondStarts ? 5 - 2 * r.ask : 5 - r.ask}, source.floatingAvailable());
    // Both leave before the next row.
    for (cmStep* st : steps) {
      c_->lockQueues("test");
      c_->dequeue_step(st);
      c_->release_machines(st);
      st->setState(STATE_COMPLETED);
      c_->add_step_queue(st);
      c_->unlockQueues("test");
    }
    EXPECT_EQ(std::vector<int64_t>{5}, source.floatingAvailable()) << "their licences are back";
  }
}

// A Gridframe step needs a partition, which only the backfill scheduler makes: it stays Idle
// with its reason (logged once, in its message once however many cycles pass), and the machine
// goes to the next step.
TEST_F(CmCycle, AGridframeStepStaysIdleWithItsReasonAndTheMachineTakesTheNext) {
  onPath("hostB");
  Plan k;
  k.number = 1;
  k.gridframe = true;
  cmStep* gf = make(k);
  cmStep* plain = idle(2);
  cycle();
  cycle();
  EXPECT_TRUE(waiting(gf)) << log();
  EXPECT_TRUE(started(plain)) << log();
  const std::string reason = "Gridframe steps are placed only by the BACKFILL scheduler.";
  EXPECT_STREQ(gf->why_not.c_str(), reason.c_str());
  EXPECT_EQ(qv_test::countOf(gf->negotiatorMessage.c_str(), reason), 1) << gf->negotiatorMessage.c_str();
  EXPECT_EQ(count("GF: Step " + std::string(gf->id().c_str()) + " stays Idle: " + reason), 1) << log();
}

}  // namespace
