// What a machine must offer a step before the cycle may give it to it (memory for the image,
// disk, master-only use), what a startd report does to the workload-manager consumables and
// the switch adapters of its machine, and when unused Gridframe partitions are collected.
#include "cm/backfill/Hard.h"
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmAdapterState.h"
#include "cm/core/CmIntervalTimers.h"
#include "cm/gang/Gang.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "tests/support/TextChecks.h"

namespace {

class CmFitTest : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(2)\n"
           "hostC: type = machine\n  class = No_Class(2)\n  master_node_exclusive = true\n";
  }
  // A machine that could take a step but for what a case sets.
  cmMachine* ready(const char* name) {
    cmMachine* m = machine(name);
    m->setFlag(cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH);
    m->max_starters = 2;
    m->set_startd_state("Idle");
    m->set_swap_space(1 << 20);
    m->set_disk(1 << 20);
    return m;
  }
  struct Memory {
    const char* what;
    int64_t swap, freeRealMb, largeFree, largeSize;
    int64_t image;
    int largePage;
    const char* refusal;  // null: the machine fits
  };
  void check(const Memory& k) {
    SCOPED_TRACE(k.what);
    cmMachine* b = ready("hostB");
    b->set_swap_space(k.swap);
    b->set_free_real_memory(k.freeRealMb);
    b->set_large_page_free(k.largeFree);
    b->set_large_page_size(k.largeSize);
    cmStep* s = step(next_++, STATE_IDLE);
    s->stepVars().imageSize = k.image;
    s->stepVars().largePage = k.largePage;
    string why;
    const bool fits = c_->machine_fits(b, s, why);
    EXPECT_EQ(fits, k.refusal == nullptr) << why.c_str();
    if (k.refusal != nullptr) {
      std::string expected = k.refusal;
      const std::string id = s->id().c_str();
      for (size_t at = expected.find("%id"); at != std::string::npos; at = expected.find("%id"))
        expected.replace(at, 3, id);
      EXPECT_EQ(std::string(why.c_str()), expected);
      EXPECT_EQ(count(expected), 1) << "the refusal is logged";
    }
  }
  int next_ = 1;
};

TEST_F(CmFitTest, TheImageMustFitInSwapAlone) {
  const Memory cases[] = {
      {"exactly the swap", 1000, 64, 0, 0, 1000, 0, nullptr},
      {"one more than the swap; free memory does not count", 1000, 64, 0, 0, 1001, 0,
       "Swap space (1000 KB) of hostB does not meet image_size requirement (1001 KB) of Step %id."},
      {"negative swap is compared as reported", -5, 64, 0, 0, 0, 0,
       "Swap space (-5 KB) of hostB does not meet image_size requirement (0 KB) of Step %id."},
      {"negative swap short of one KB", -5, 64, 0, 0, 1, 0,
       "Swap space (-5 KB) of hostB does not meet image_size requirement (1 KB) of Step %id."},
      {"mandatory large pages need the other algorithm", 1 << 20, 64, 4, 1 << 20, 1, 2,
       "Step %id has specified large_page = M. Machine hostB can not be used for this step unless "
       "vm_image_algorithm = free_paging_space_plus_free_real_memory."},
  };
  for (const Memory& k : cases) check(k);
}

class CmFitPlusRealTest : public CmFitTest {
 protected:
  std::string extraConfig() const override { return "VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n"; }
};

TEST_F(CmFitPlusRealTest, TheImageMayUseFreeRealMemoryAndLargePages) {
  // 1 MB of free real memory is 1024 KB; 2 free large pages of 1 MB are 2048 KB.
  const Memory cases[] = {
      {"swap and real memory", 500, 1, 2, 1 << 20, 1524, 0, nullptr},
      {"negative swap counts as none", -5, 1, 0, 0, 1024, 0, nullptr},
      {"negative swap and one more than the real memory", -5, 1, 0, 0, 1025, 0,
       "Sum of swap space (0 KB), and free real memory (1024 KB) of machine hostB is less than image_size "
       "requirement (1025 KB) of Step %id."},
      {"one more than swap and real memory", 500, 1, 2, 1 << 20, 1525, 0,
       "Sum of swap space (500 KB), and free real memory (1024 KB) of machine hostB is less than image_size "
       "requirement (1525 KB) of Step %id."},
      {"large pages counted too", 500, 1, 2, 1 << 20, 3572, 1, nullptr},
      {"one more than all three", 500, 1, 2, 1 << 20, 3573, 1,
       "Sum of swap space (500 KB), free real memory (1024 KB), and free Large Page memory (2048 KB) of machine "
       "hostB is less than  image_size requirement (3573 KB) of Step %id."},
      {"mandatory large pages alone", 1 << 20, 64, 2, 1 << 20, 2048, 2, nullptr},
      {"mandatory large pages short by one", 1 << 20, 64, 2, 1 << 20, 2049, 2,
       "Step %id has specified large_page = M. The free Large Page memory (2048 KB) of machine hostB is less than "
       "the image_size requirement (2049 KB) of step."},
  };
  for (const Memory& k : cases) check(k);
}

TEST_F(CmFitTest, DiskAndMasterOnlyMachines) {
  cmMachine* b = ready("hostB");
  b->set_disk(99);
  cmStep* s = step(1, STATE_IDLE);
  s->disk_needed = 100;
  string why;
  EXPECT_FALSE(c_->machine_fits(b, s, why));
  EXPECT_EQ(count("\tdisk space 99 does not meet required value 100"), 1) << log();
  b->set_disk(100);
  EXPECT_TRUE(c_->machine_fits(b, s, why)) << why.c_str();

  cmMachine* master = ready("hostC");
  ASSERT_TRUE(master->hasFlag(cmMachine::MASTER_ONLY));
  EXPECT_FALSE(c_->machine_fits(master, s, why));
  EXPECT_EQ(std::string(why.c_str()), "This machine can only be used as a parallel job master");
  s->type = Step::PARALLEL;
  EXPECT_TRUE(c_->machine_fits(master, s, why)) << why.c_str();
  s->run_mach = {b};
  s->run_mach_count = 1;
  EXPECT_FALSE(c_->machine_fits(master, s, why));
  EXPECT_EQ(std::string(why.c_str()), "Skip master only machine for step with machines assigned");
  s->run_mach.clear();
  s->run_mach_count = 0;
}

// The machine must have an adapter for each adapter requirement, and each such switch adapter
// must be ready: a missing one ends the test at once, those not ready are all named first.
TEST_F(CmFitTest, EveryAdapterRequirementNeedsAReadyAdapterOfTheMachine) {
  cmMachine* b = ready("hostB");
  auto add = [b](QvAdapter* a, bool failed) {
    if (failed) a->setFailure(1, "link down");
    b->addAdapter(a);  // the machine's list holds the only reference
  };
  add(new QvSwitchAdapter("sn0", "switch"), true);
  add(new QvSwitchAdapter("sn1", "switch"), true);
  add(new QvSwitchAdapter("sn2", "fabric"), true);
  add(new QvSwitchAdapter("sn3", "fabric"), false);
  add(new QvSwitchAdapter("sn4", "spare"), false);
  add(new QvAdapter("en0", "ethernet"), true);
  const std::string internal =
      "cm::machine_fits: Internal Error -- machine hostB does not satisfy adapter requirement for ";
  struct Case {
    const char* what;
    std::vector<const char*> networks;  // the step's requirements, in order
    bool fits;
    std::vector<const char*> notReady;  // the adapters logged as not ready, in order
    const char* missing;                // the requirement logged as not satisfied
  } cases[] = {
      {"no requirement", {}, true, {}, nullptr},
      {"a ready switch adapter", {"sn4"}, true, {}, nullptr},
      {"a network type whose first adapter is not ready", {"fabric"}, true, {}, nullptr},
      {"a plain adapter is not asked whether it is ready", {"en0"}, true, {}, nullptr},
      {"one not ready", {"sn4", "sn0"}, false, {"sn0"}, nullptr},
      {"every adapter not ready is named", {"sn0", "sn4", "sn1"}, false, {"sn0", "sn1"}, nullptr},
      {"a missing adapter", {"sn9"}, false, {}, "sn9"},
      {"missing first: later requirements are not looked at", {"sn9", "sn0"}, false, {}, "sn9"},
      {"not ready, then missing", {"sn0", "css7", "sn1"}, false, {"sn0"}, "css7"},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const size_t mark = log().size();
    // How often the case's own lines say what.
    auto said = [&](const std::string& what) {
      const std::string text = log().substr(mark);
      return qv_test::countOf(text, what);
    };
    cmStep* s = step(number++, STATE_IDLE);
    for (const char* network : k.networks) {
      auto* r = new AdapterReq();
      r->network = network;
      s->adapterReqs.append(r);
    }
    string why;
    EXPECT_EQ(c_->machine_fits(b, s, why), k.fits) << why.c_str();
    for (const char* name : {"sn0", "sn1", "sn2", "sn3", "sn4", "en0"}) {
      const bool named = std::find_if(k.notReady.begin(), k.notReady.end(),
                                      [name](const char* n) { return strcmp(n, name) == 0; }) != k.notReady.end();
      EXPECT_EQ(said(std::string("check_machine hostB, adapter ") + name + " not ready\n"), named ? 1 : 0)
          << name << "\n"
          << log().substr(mark);
    }
    EXPECT_EQ(said(internal), k.missing != nullptr ? 1 : 0) << log().substr(mark);
    if (k.missing != nullptr) {
      EXPECT_EQ(said(internal + k.missing + ", machine will not be used\n"), 1) << log().substr(mark);
    }
  }
}

class CmFitWlmTest : public CmFitTest {
 protected:
  std::string extraConfig() const override { return "WLM_ENABLE = true\n"; }
};

// What a machine running steps offers a step now: a step that wants its machines not shared
// (node usage 3, and 4 save under the gang scheduler) is refused beside a running step, and
// with the workload manager no machine takes a step beyond the limit of steps per machine (64)
// save under the gang scheduler, which shares machines by time slices. An immediate step is
// told why, the not-shared refusal only when it names its hosts.
TEST_F(CmFitWlmTest, NotSharedStepsAndTheStepLimitFollowTheScheduler) {
  cmMachine* b = ready("hostB");
  b->max_starters = 100;
  const char* const notShared = "Machine hostB is running steps, job %id asks for not shared nodes";
  const char* const overLimit =
      "WLM(check_resources): Machine hostB has 64 real steps running. Scheduling a new step %id would exceed the "
      "number of allowed steps 64.";
  const char* const toldNotShared = "2544-862 Machine hostB is running steps, Step %id asks for not shared nodes.\n";
  const char* const toldLimit =
      "2544-877 Machine hostB has 64 steps running. Scheduling a new step %id would exceed the number of allowed "
      "steps 64.\n";
  struct Case {
    const char* what;
    int kind;
    int usage;
    int running;
    bool immediate, hostList;
    const char* refusal;      // null: machine_fits passes
    bool gangRefuses;         // the gang scheduler's own resource test refuses
    const char* explanation;  // what the step is told; null: nothing
  } cases[] = {
      {"shared beside a running step", Scheduler::BACKFILL, Step::SHARED, 1, false, false, nullptr, false, nullptr},
      {"not shared on an idle machine", Scheduler::BACKFILL, Step::NOT_SHARED, 0, false, false, nullptr, false,
       nullptr},
      {"not shared beside a running step", Scheduler::BACKFILL, Step::NOT_SHARED, 1, false, false, notShared, true,
       nullptr},
      {"slice not shared is not shared", Scheduler::BACKFILL, Step::SLICE_NOT_SHARED, 1, false, false, notShared, false,
       nullptr},
      {"immediate with hosts is told", Scheduler::BACKFILL, Step::SLICE_NOT_SHARED, 1, true, true, notShared, false,
       toldNotShared},
      {"immediate without hosts is not", Scheduler::BACKFILL, Step::NOT_SHARED, 1, true, false, notShared, true,
       nullptr},
      {"gang: slice not shared shares the machine", Scheduler::GANG, Step::SLICE_NOT_SHARED, 1, false, false, nullptr,
       false, nullptr},
      {"gang: not shared is judged by the gang test", Scheduler::GANG, Step::NOT_SHARED, 1, false, false, nullptr, true,
       nullptr},
      {"below the step limit", Scheduler::BACKFILL, Step::SHARED, 63, false, false, nullptr, false, nullptr},
      {"at the step limit", Scheduler::BACKFILL, Step::SHARED, 64, false, false, overLimit, false, nullptr},
      {"at the step limit, immediate", Scheduler::BACKFILL, Step::SHARED, 64, true, false, overLimit, false, toldLimit},
      {"gang: no limit of steps per machine", Scheduler::GANG, Step::SHARED, 64, true, false, nullptr, false, nullptr},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Gang* gang = nullptr;
    if (k.kind == Scheduler::GANG)
      c_->TEST_setScheduler(gang = new Gang());
    else
      c_->TEST_setScheduler(new Hard());
    b->steps_running = k.running;
    cmStep* s = step(number++, STATE_IDLE);
    s->nodeUsage = k.usage;
    if (k.immediate) s->flags |= Step::IMMEDIATE;
    if (k.hostList) s->host_list.push_back("hostB");
    const std::string id = s->id().c_str();
    auto withId = [&id](const char* text) {
      std::string t = text;
      for (size_t at = t.find("%id"); at != std::string::npos; at = t.find("%id")) t.replace(at, 3, id);
      return t;
    };
    string why;
    EXPECT_EQ(c_->machine_fits(b, s, why), k.refusal == nullptr) << why.c_str();
    if (k.refusal != nullptr) {
      EXPECT_EQ(std::string(why.c_str()), withId(k.refusal));
    }
    const std::string told = s->negotiatorMessage.c_str();
    if (k.explanation == nullptr) {
      EXPECT_EQ(told, "");
    } else {
      EXPECT_NE(told.find(withId(k.explanation)), std::string::npos) << told;
    }
    if (gang != nullptr) {
      string gangWhy;
      EXPECT_EQ(gang->resources_fit(b, s, nullptr, gangWhy), !k.gangRefuses) << gangWhy.c_str();
    }
  }
  b->steps_running = 0;
}

// A machine that a step took alone (its exclusive use is set) takes no other step now; the gang
// scheduler never sets it and judges machines slice by slice itself. An immediate step that
// names its hosts is told why.
TEST_F(CmFitTest, AMachineInExclusiveUseTakesNoOtherStep) {
  cmMachine* b = ready("hostB");
  b->max_starters = 4;
  const char* const busy = "Machine hostB is busy; it is being used exclusively";
  const char* const told =
      "2544-863 Machine hostB is busy running steps and is being used exclusively when Step %id is being considered.\n";
  struct Case {
    const char* what;
    int kind;
    int exclusive;
    bool immediate, hostList;
    const char* refusal;      // null: machine_fits passes
    const char* explanation;  // null: the step is told nothing
  } cases[] = {
      {"backfill: not in exclusive use", Scheduler::BACKFILL, 0, false, false, nullptr, nullptr},
      {"backfill: in exclusive use", Scheduler::BACKFILL, 1, false, false, busy, nullptr},
      {"backfill: immediate with hosts is told", Scheduler::BACKFILL, 1, true, true, busy, told},
      {"backfill: immediate without hosts is not", Scheduler::BACKFILL, 1, true, false, busy, nullptr},
      {"gang: judged by the gang test", Scheduler::GANG, 1, false, false, nullptr, nullptr},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.kind == Scheduler::GANG)
      c_->TEST_setScheduler(new Gang());
    else
      c_->TEST_setScheduler(new Hard());
    b->steps_running = k.exclusive;
    b->tasks_running = k.exclusive;
    b->exclusive_use = k.exclusive;
    cmStep* s = step(number++, STATE_IDLE);
    if (k.immediate) s->flags |= Step::IMMEDIATE;
    if (k.hostList) s->host_list.push_back("hostB");
    std::string expected = k.explanation != nullptr ? k.explanation : "";
    if (size_t at = expected.find("%id"); at != std::string::npos) expected.replace(at, 3, s->id().c_str());
    string why;
    EXPECT_EQ(c_->machine_fits(b, s, why), k.refusal == nullptr) << why.c_str();
    if (k.refusal != nullptr) {
      EXPECT_EQ(std::string(why.c_str()), k.refusal);
    }
    const std::string message = s->negotiatorMessage.c_str();
    if (k.explanation == nullptr) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_NE(message.find(expected), std::string::npos) << message;
    }
  }
  b->steps_running = b->tasks_running = b->exclusive_use = 0;
}

TEST_F(CmFitTest, AClassThatRequiresAMasterStartsOnlyOnAMasterOnlyMachine) {
  cmMachine* b = ready("hostB");
  cmMachine* master = ready("hostC");
  cmStep* s = step(1, STATE_IDLE);
  s->type = Step::PARALLEL;
  ASSERT_NE(s->class_rec, nullptr);
  string why;
  ASSERT_TRUE(c_->machine_fits(b, s, why)) << why.c_str();
  s->class_rec->flags |= ClassRec::MASTER_NODE;
  EXPECT_FALSE(c_->machine_fits(b, s, why));
  EXPECT_EQ(std::string(why.c_str()), "This machine is not reserved for master use only, and job requires a master");
  EXPECT_EQ(count("\tThis machine is not reserved for master use only, and job requires a master\n"), 1) << log();
  EXPECT_TRUE(c_->machine_fits(master, s, why)) << why.c_str();
  // Once it has its master, the other machines may follow.
  s->run_mach = {master};
  s->run_mach_count = 1;
  EXPECT_TRUE(c_->machine_fits(b, s, why)) << why.c_str();
  s->run_mach.clear();
  s->run_mach_count = 0;
  s->class_rec->flags &= ~ClassRec::MASTER_NODE;
}

// ---- consumable resources in the cycle ----------------------------------------------------

class CmConsumableFit : public CmFitTest {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(4)\n"
           "  resources = ConsumableMemory(1024)\n";
  }
  // An idle step of one node with `tasks` tasks a machine, each asking for `memory`.
  cmStep* asking(int number, int tasks, int64_t memory) {
    cmStep* s = step(number, STATE_IDLE);
    auto* n = new Node();
    n->initiatorCount = tasks;
    auto* t = new Task();
    t->addResourceReq("ConsumableMemory", memory);
    n->tasks.append(t);
    s->nodes.append(n);
    return s;
  }
  uint64_t usedMemory(cmMachine* m) { return m->getResource("ConsumableMemory", 0)->usedNow(0); }
};

TEST_F(CmConsumableFit, AStepTakesWhatFitsAndGivesItBackWhenItLeaves) {
  cmMachine* b = ready("hostB");
  ASSERT_NE(b->getResource("ConsumableMemory", 0), nullptr);
  cmStep* big = asking(1, 3, 512);
  cmStep* fits = asking(2, 2, 512);
  cmStep* more = asking(3, 1, 512);
  string why;
  EXPECT_FALSE(c_->machine_fits(b, big, why)) << "3 x 512 of 1024";
  EXPECT_EQ(std::string(why.c_str()),
            "consumable resources of step " + std::string(big->id().c_str()) + " are not available on machine hostB");
  EXPECT_EQ(usedMemory(b), 0u) << "a trial books nothing";
  ASSERT_TRUE(c_->machine_fits(b, fits, why)) << why.c_str();
  EXPECT_EQ(usedMemory(b), 0u);
  ASSERT_TRUE(c_->machine_fits(b, more, why)) << "nothing is taken yet";

  std::vector<cmMachine*> touched;
  c_->lockQueues("test");
  const int assigned = c_->assign_step(b, fits, &touched);
  c_->unlockQueues("test");
  ASSERT_EQ(assigned, 1);
  EXPECT_EQ(usedMemory(b), 1024u) << "the step holds its memory";
  EXPECT_FALSE(c_->machine_fits(b, more, why)) << "the machine's memory is taken";

  c_->lockQueues("test");
  c_->release_machines(fits);
  c_->unlockQueues("test");
  EXPECT_EQ(usedMemory(b), 0u) << "leaving its machines gives it back";
  EXPECT_TRUE(c_->machine_fits(b, more, why)) << why.c_str();
}

// ---- startd reports: consumables and adapters ------------------------------------------------

class CmWlmTest : public cm_test::CmClusterTest {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  resources = ConsumableCpus(ALL) ConsumableMemory(4096)\n  class = small(2)\n"
           "hostC: type = machine\n  resources = ConsumableCpus(8)\n  class = small(2)\n";
  }
  std::string extraConfig() const override {
    return std::string(wlm_ ? "WLM_ENABLE = true\n" : "") + (totalMemory_ ? "WLM_TOTAL_MEMORY = true\n" : "");
  }
  void SetUp() override {
    processors_ = cmFairShare::number_of_processors.load();
    cm_test::CmClusterTest::SetUp();
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    cmFairShare::number_of_processors.store(processors_);
  }
  // The startd of name reports cpus processors, realMb of real memory and totalMb of total
  // real memory.
  int report(const char* name, int cpus, int64_t realMb, int64_t totalMb = 0) {
    QvMachine m(name);
    m.set_startd_state("Idle");
    m.set_starters(2, 0);
    m.set_startd_configtime(1);
    m.set_cpus(cpus);
    m.set_real_memory(realMb);
    m.set_total_real_memory(totalMb);
    for (int attr : {25010, 25034, 25036, 25059, 25083, 25091, 25138}) m.setChangebit(attr);
    datum buffer;
    {
      MemoryStream w(&buffer, QvStream::ENCODE);
      RouteWordScope scope(w, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
      Element* e = &m;
      EXPECT_TRUE(w.route(e) && w.flush());
    }
    MemoryStream r(&buffer, QvStream::DECODE);
    return machine(name)->startdInfo(r);
  }
  uint64_t total(const char* name, const char* resource) {
    QvResource* r = machine(name)->getResource(resource, 0);
    return r != nullptr ? r->total() : 0;
  }
  bool wlm_ = true;
  bool totalMemory_ = false;
  int processors_ = 0;
};

// Which reported memory bounds ConsumableMemory (4096 configured): the real memory, or the
// total real memory with WLM_TOTAL_MEMORY.
struct MemoryCase {
  const char* what;
  bool totalMemory;
  int64_t realMb, totalMb;
  uint64_t expect;
};
void PrintTo(const MemoryCase& k, std::ostream* os) { *os << k.what; }

class CmWlmMemory : public CmWlmTest, public ::testing::WithParamInterface<MemoryCase> {
 protected:
  void SetUp() override {
    totalMemory_ = GetParam().totalMemory;
    CmWlmTest::SetUp();
  }
};

TEST_P(CmWlmMemory, TheConfiguredSwitchChoosesTheBound) {
  const MemoryCase& k = GetParam();
  ASSERT_NE(report("hostB", 4, k.realMb, k.totalMb), 0);
  EXPECT_EQ(total("hostB", "ConsumableMemory"), k.expect) << log();
  EXPECT_EQ(count("WLM(startdInfo): ConsumableMemory initial value"), k.expect == 4096u ? 0 : 1) << log();
}

INSTANTIATE_TEST_SUITE_P(Switch, CmWlmMemory,
                         ::testing::Values(MemoryCase{"RealMemoryBoundsWithoutTheSwitch", false, 2048, 8192, 2048},
                                           MemoryCase{"TotalAboveTheConfiguredIsIgnoredWithoutTheSwitch", false, 8192,
                                                      1024, 4096},
                                           MemoryCase{"TotalMemoryBoundsWithTheSwitch", true, 2048, 3072, 3072},
                                           MemoryCase{"RealMemoryIsIgnoredWithTheSwitch", true, 1024, 8192, 4096}),
                         [](const ::testing::TestParamInfo<MemoryCase>& i) { return std::string(i.param.what); });

TEST_F(CmWlmTest, ConsumablesFollowWhatTheStartdReports) {
  ASSERT_EQ(machine("hostC")->consumable_cpus_base, 8) << "the configured count is the base";
  ASSERT_NE(report("hostB", 4, 2048), 0);
  EXPECT_EQ(count("WLM(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
                  "ConsumableCpus to 4."),
            1)
      << log();
  // Before the first report the "ALL" count knows no processors.
  EXPECT_EQ(count("WLM(startdInfo): ConsumableCpus(ALL) initial value= 0 , Startd Reported value =4"), 1) << log();
  EXPECT_EQ(machine("hostB")->consumable_cpus_base, 4);
  EXPECT_EQ(total("hostB", "ConsumableCpus"), 4u);
  EXPECT_EQ(count("WLM(startdInfo): ConsumableMemory initial value 4096 is greater than Startd reported value. "
                  "Resetting to 2048."),
            1);
  EXPECT_EQ(total("hostB", "ConsumableMemory"), 2048u);

  // A configured count above the reported processors is held to them.
  ASSERT_NE(report("hostC", 4, 2048), 0);
  EXPECT_EQ(count("WLM(startdInfo): ConsumableCpus current value 8 is different with the actual available value "
                  "Startd reported. Resetting to 4."),
            1)
      << log();
  EXPECT_EQ(total("hostC", "ConsumableCpus"), 4u);
  ASSERT_NE(report("hostC", 4, 2048), 0);
  EXPECT_EQ(count("ConsumableCpus current value"), 1) << "nothing left to reset";

  // An undecodable report still sees to the consumables.
  datum junk;
  {
    MemoryStream w(&junk, QvStream::ENCODE);
    int x = 7;
    ASSERT_TRUE(w.route(x) && w.flush());
  }
  MemoryStream r(&junk, QvStream::DECODE);
  EXPECT_EQ(machine("hostB")->startdInfo(r), 0);
  EXPECT_EQ(count("Setting initial resource value for ConsumableCpus to 4."), 2);
}

class CmNoWlmTest : public CmWlmTest {
 protected:
  void SetUp() override {
    wlm_ = false;
    CmWlmTest::SetUp();
  }
};

TEST_F(CmNoWlmTest, WithoutTheWorkloadManagerOnlyTheAllWordFollowsTheReport) {
  ASSERT_NE(report("hostC", 4, 2048), 0);
  EXPECT_EQ(total("hostC", "ConsumableCpus"), 8u);
  ASSERT_NE(report("hostB", 4, 2048), 0);
  EXPECT_EQ(total("hostB", "ConsumableCpus"), 4u);
  EXPECT_EQ(total("hostB", "ConsumableMemory"), 4096u);
  EXPECT_EQ(count("WLM(startdInfo): ConsumableMemory"), 0);
}

class CmAdapterTest : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  QvSwitchAdapter* adapter(cmMachine* m, const char* name, int windows) {
    auto* a = new QvSwitchAdapter(name, "switch");
    std::vector<int> ids;
    for (int i = 0; i < windows; i++) ids.push_back(i);
    a->windowIds().setWindows(ids);
    m->addAdapter(a);  // the machine's list holds the only reference
    return a;
  }
};

TEST_F(CmAdapterTest, OnlyTheFirstChangedAdapterIsLogged) {
  cmMachine* b = machine("hostB");
  QvSwitchAdapter* sn0 = adapter(b, "sn0", 4);
  QvSwitchAdapter* sn1 = adapter(b, "sn1", 4);
  const char* sig = "Boolean cmMachine::startdInfo(QvStream&)::AdapterState::changed(QvSwitchAdapter*)";
  {
    AdapterSnapshot before(b);
    ASSERT_EQ(before.size(), 2);
    EXPECT_FALSE(before.firstChange()) << "unchanged adapters";
  }
  {
    AdapterSnapshot before(b);
    sn0->windowIds().setWindows({0, 1});
    sn1->windowIds().setWindows({0});
    EXPECT_TRUE(before.firstChange());
  }
  EXPECT_EQ(count(std::string(sig) + ": Adapter window count of sn0 on hostB has changed from 4 to 2"), 1) << log();
  EXPECT_EQ(count("Adapter window count of sn1"), 0) << "only the first change is logged";
  {
    AdapterSnapshot before(b);
    sn1->setWindowConnectivity(0.5f);
    EXPECT_TRUE(before.firstChange());
  }
  EXPECT_EQ(count("Adapter window connectivity of sn1 on hostB has changed from 0.000000 to 0.500000"), 1);
  {
    // An adapter gone from the list since the snapshot is passed over.
    AdapterSnapshot before(b);
    sn0->windowIds().setWindows({0, 1, 2});
    b->clearAdapters();
    EXPECT_FALSE(before.firstChange());
  }
}

// Machines whose configuration here gives them four initiators while their startds report
// their own maximum of starters (negative: none), and what cycles give each of them from
// more steps than both can take.
struct StarterCase {
  int reported;     // the startds' maximum of starters
  int maxStarters;  // what the negotiator takes as the machines' maximum
};

class CmStarterTest : public cm_test::CmClusterTest, public ::testing::WithParamInterface<StarterCase> {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(4)\n"
           "hostC: type = machine\n  class = No_Class(4)\n";
  }
  // The startd of name reports maxStarters starters, none in use.
  void report(const char* name, int maxStarters) { reportIdleStartd(name, maxStarters); }
};

TEST_P(CmStarterTest, TheStartdsMaximumOfStartersBoundsWhatTheCyclesGiveAMachine) {
  const StarterCase& k = GetParam();
  upMachine("hostA", 0);
  report("hostB", k.reported);
  report("hostC", k.reported);
  for (const char* name : {"hostB", "hostC"}) EXPECT_EQ(machine(name)->max_starters, k.maxStarters) << name;
  std::vector<cmStep*> steps;
  for (int i = 1; i <= 10; i++) steps.push_back(step(i, STATE_IDLE));
  // A pass gives each machine at most one step; one cycle runs passes until both are full.
  c_->do_negotiations();
  EXPECT_EQ(machine("hostB")->steps_running, k.maxStarters) << log();
  EXPECT_EQ(machine("hostC")->steps_running, k.maxStarters);
  EXPECT_EQ(count("Looking for step to run on machine hostC, pass=1"), k.maxStarters)
      << "a pass pair for each step a machine takes\n"
      << log();
  const std::string busy = "Machine hostC is busy: steps_running(real, virt)=(" + std::to_string(k.maxStarters) + ", " +
                           std::to_string(k.maxStarters) + "), max_starters=" + std::to_string(k.maxStarters);
  EXPECT_EQ(count(busy), 2) << "the pair that finds both full, one line per pass, ends the cycle";
  // It placed steps: the next cycle follows, and places nothing.
  ASSERT_TRUE(c_->negotiate_event.isPosted());
  c_->negotiate_event.reset();
  c_->do_negotiations();
  EXPECT_FALSE(c_->negotiate_event.isPosted()) << "the last cycle placed nothing";
  int started = 0;
  for (cmStep* s : steps) started += s->state() == STATE_PENDING ? 1 : 0;
  EXPECT_EQ(started, 2 * k.maxStarters) << log();
  for (const char* name : {"hostB", "hostC"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(machine(name)->steps_running, k.maxStarters) << log();
    EXPECT_EQ(machine(name)->freeStarters(), 0) << "taken down at assignment";
  }
  EXPECT_EQ(count(busy), 4) << "and one line per pass of the cycle that followed";
}

INSTANTIATE_TEST_SUITE_P(Reports, CmStarterTest,
                         ::testing::Values(StarterCase{1, 1}, StarterCase{3, 3}, StarterCase{-1, 4},
                                           StarterCase{6, 4}));

}  // namespace

// ---- collecting unused Gridframe partitions --------------------------------------------------

namespace {

struct GfCase {
  const char* what;
  const char* config;
  bool collects;     // the partition manager runs its collector
  int64_t interval;  // the collector's timer, in milliseconds (0: idle)
};

// The whole negotiator on a cluster configured as the case says; the bridge stand-in answers
// from a one-BP description written for the case.
class CmCleanGf : public cm_test::CmClusterTest, public ::testing::WithParamInterface<GfCase> {
 protected:
  std::string extraConfig() const override { return GetParam().config; }
  void SetUp() override {
    char tmpl[] = "/tmp/qv_cm_gf.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gfDir_ = tmpl;
    std::ofstream(gfDir_ + "/machine.gf", std::ios::trunc) << "torus 1 1 1\n";
    setenv("QV_FAKE_GF_DB", (gfDir_ + "/machine.gf").c_str(), 1);
    cm_test::CmClusterTest::SetUp();
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    unsetenv("QV_FAKE_GF_DB");
    nftw(
        gfDir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string gfDir_;
};

// Only a cluster whose Gridframe system is enabled and active (its bridge loaded) collects,
// whatever the bridge-message switch says; the collector runs every GRIDFRAME_CLEANUP_INTERVAL.
TEST_P(CmCleanGf, OnlyAnActiveGridframeClusterCollects) {
  CleanGfPartitions timer(c_.get());
  timer.IntervalAction();
  EXPECT_EQ(count("GF: Partition cleanup completed, 0 partitions removed."), GetParam().collects ? 1 : 0) << log();
  EXPECT_EQ(count("is not built"), 0) << log();
  EXPECT_EQ(c_->cleanGfPartitions.interval(), GetParam().interval);
}

#define QV_GF_BRIDGE_LINE "GRIDFRAME_BRIDGE_LIBRARY = " QV_FAKE_GFBRIDGE "\n"
INSTANTIATE_TEST_SUITE_P(
    Clusters, CmCleanGf,
    ::testing::Values(
        GfCase{"none", "", false, 0}, GfCase{"nobridge", "GRIDFRAME_ENABLE = true\n", false, 600000},
        GfCase{"messagesonly", "GRIDFRAME_ENABLE = true\nGRIDFRAME_BRIDGE_MESSAGES = true\n", false, 600000},
        GfCase{"bridgeoff", QV_GF_BRIDGE_LINE, false, 0},
        GfCase{"bridge", "GRIDFRAME_ENABLE = true\nGRIDFRAME_CLEANUP_INTERVAL = 5\n" QV_GF_BRIDGE_LINE, true, 5000}),
    [](const ::testing::TestParamInfo<GfCase>& i) { return std::string(i.param.what); });
#undef QV_GF_BRIDGE_LINE

}  // namespace

// ---- a machine's run classes in the backfill's spaces ------------------------------------------

namespace {

class CmRunClassMoves : public cm_test::CmClusterTest {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = small(2) big(3)\nhostC: type = machine\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime& t = ResourceAmountTime::get();
    t.numberVirtualSpaces = 3;
    t.currentVirtualSpace = 1;
    t.lastInterferingVirtualSpace = 2;
  }
  void TearDown() override {
    ResourceAmountTime::reset();
    cm_test::CmClusterTest::TearDown();
  }
  // The class's free initiators in spaces 0, 1 and 2 (changes only: the real amount is 0).
  std::vector<int> freeOf(const char* cls) {
    std::vector<int> v;
    ClassRec* c = c_->do_find_class(cls);
    if (c == nullptr) return v;
    for (int k = 0; k < 3; k++) v.push_back(c->free_amounts.free_initiators.valueAt(k));
    return v;
  }
};

TEST_F(CmRunClassMoves, AStepsClassMovesFirstAndTheOthersFollowTheMachinesFreeStarters) {
  cmMachine* b = machine("hostB");
  ASSERT_EQ(b->run_classes.size(), 2u);
  b->runClass("small")->resources.inUse().setRequirement(1);
  c_->lockQueues("test");
  b->lockMachine("test");
  struct Case {
    const char* what;
    int before, after;  // the machine's free starters around its own change, in both spaces
    std::vector<int> small, big;
  } cases[] = {
      // Placing one task of class small where only 2 starters are free: small loses its
      // initiator, and big, capped by the starters, one too.
      {"starters that cap every class", 2, 1, {0, -1, -1}, {0, -1, -1}},
      // With starters to spare the other class keeps its free initiators.
      {"starters to spare", 5, 5, {0, -2, -2}, {0, -1, -1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(b->decreaseVirtualRunClassResources("small", k.before, k.after, k.before, k.after), 0);
    EXPECT_EQ(freeOf("small"), k.small);
    EXPECT_EQ(freeOf("big"), k.big);
  }
  EXPECT_EQ(b->decreaseVirtualRunClassResources("medium", 2, 1, 2, 1), -1) << "no such run class here";
  // Taking both back leaves every count as it was.
  b->runClass("small")->resources.inUse().setRequirement(1);
  EXPECT_EQ(b->increaseVirtualRunClassResources("small", 5, 5, 5, 5), 0);
  b->runClass("small")->resources.inUse().setRequirement(1);
  EXPECT_EQ(b->increaseVirtualRunClassResources("small", 1, 2, 1, 2), 0);
  EXPECT_EQ(freeOf("small"), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(freeOf("big"), (std::vector<int>{0, 0, 0}));
  // A rebuild of the initiators keeps what the spaces hold.
  b->runClass("small")->resources.inUse().setRequirement(1);
  b->decreaseVirtualRunClassResources("small", 5, 5, 5, 5);
  const int inUse = b->runClass("small")->resources.inUse().valueAt(1);
  b->set_initiators();
  EXPECT_EQ(b->runClass("small")->resources.inUse().valueAt(1), inUse);
  b->unlockMachine("test");
  c_->unlockQueues("test");
}

}  // namespace

// ---- run classes the startd holds drained ---------------------------------------------------

namespace {

class CmDrainedClasses : public cm_test::CmClusterTest {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = small(2) big(3)\n  max_starters = 4\n";
  }
  // hostB's startd reports a new configuration stamp with these classes drained.
  void report(const std::vector<string>& drained, int stamp) {
    QvMachine m("hostB");
    m.set_startd_state("Idle");
    m.set_starters(-1, 0);
    m.set_startd_configtime(stamp);
    m.set_swap_space(1 << 20);
    m.set_drained_classes(drained);
    for (int attr : {QVM_STARTERS_IN_USE, QVM_MAX_STARTERS, QVM_STARTD_CONFIGTIME, QVM_STARTD_STATE, QVM_SWAP_SPACE,
                     QVM_DRAINED_CLASSES})
      m.setChangebit(attr);
    datum buffer;
    {
      MemoryStream w(&buffer, QvStream::ENCODE);
      RouteWordScope scope(w, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
      Element* e = &m;
      ASSERT_TRUE(w.route(e) && w.flush());
    }
    MemoryStream r(&buffer, QvStream::DECODE);
    ASSERT_NE(machine("hostB")->startdInfo(r), 0);
  }
};

TEST_F(CmDrainedClasses, ADrainedClassHasNoInitiatorsUntilItIsResumed) {
  cmMachine* b = machine("hostB");
  struct Case {
    const char* what;
    std::vector<string> drained;
    int small, big, maxStarters;
    bool onServerPath;
  } cases[] = {
      {"nothing drained: MAX_STARTERS caps the classes", {}, 2, 3, 4, true},
      {"small drained", {"small"}, 0, 3, 3, true},
      {"a name that is no class here changes nothing", {"medium"}, 2, 3, 4, true},
      {"every class drained: the machine takes no work", {"small", "big"}, 0, 0, 0, false},
      {"resumed", {}, 2, 3, 4, true},
  };
  int stamp = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    report(k.drained, stamp++);
    ASSERT_EQ(b->run_classes.size(), 2u);
    EXPECT_EQ(b->runClass("small")->max, k.small);
    EXPECT_EQ(b->runClass("big")->max, k.big);
    EXPECT_EQ(b->max_starters, k.maxStarters);
    EXPECT_EQ(b->drainedClasses(), k.drained);
    EXPECT_EQ(b->hasFlag(cmMachine::ON_SERVERPATH), k.onServerPath) << log();
  }
}

// The machine query's answer (32) shows a drained class as the startd's run policy holds it:
// its configured maximum with flag bit 2, and a class in use keeps its booked initiators, so
// qvstatus can tell draining from drained.
TEST_F(CmDrainedClasses, TheMachineQueryCarriesTheDrainedMarkOfEachClass) {
  cmMachine* b = machine("hostB");
  report({"small"}, 200);
  ASSERT_NE(b->runClass("big"), nullptr);
  b->runClass("big")->used = 1;
  datum buffer;
  {
    MemoryStream w(&buffer, QvStream::ENCODE);
    RouteWordScope scope(w, routeWord(kOriginCommand, kOriginNegotiator, tx::QueryMachines));
    Element* e = b;
    ASSERT_TRUE(w.route(e) && w.flush());
  }
  MemoryStream r(&buffer, QvStream::DECODE);
  RouteWordScope scope(r, routeWord(kOriginCommand, kOriginNegotiator, tx::QueryMachines));
  ElementPtr e = Element::route_decode(r);
  ASSERT_NE(e, nullptr);
  QvMachine* back = element_cast<QvMachine>(e).release();
  ASSERT_NE(back, nullptr);
  back->get_ref("test");  // a decoded record starts with no reference: this one frees it
  struct View {
    std::string name;
    int slots, inUse, flags;
    bool operator==(const View& o) const {
      return name == o.name && slots == o.slots && inUse == o.inUse && flags == o.flags;
    }
  };
  std::vector<View> views;
  for (const QvMachine::RunClassView& v : back->runClassViews())
    views.push_back({v.name.c_str(), v.slots, v.inUse, v.flags});
  const std::vector<View> expected = {{"small", 2, 0, 2}, {"big", 3, 1, 0}};
  EXPECT_TRUE(views == expected);
  EXPECT_EQ(back->drainedClasses(), std::vector<string>{string("small")});
  back->rel_ref("test");
  b->runClass("big")->used = 0;
}

// A report that drains a class without a new configuration stamp takes the class's initiators
// away at the initiator check of a machine that is not yet eligible.
TEST_F(CmDrainedClasses, TheInitiatorCheckTakesTheInitiatorsOfADrainedClass) {
  cmMachine* b = machine("hostB");
  report({}, 300);
  ASSERT_EQ(b->runClass("small")->max, 2);
  b->setFlag(cmMachine::NOT_ELIGIBLE);
  report({"small"}, 300);
  EXPECT_EQ(b->runClass("small")->max, 0) << log();
  EXPECT_TRUE(b->runClass("small")->drained);
  EXPECT_EQ(b->runClass("small")->configured, 2);
  EXPECT_EQ(b->runClass("big")->max, 3);
  EXPECT_FALSE(b->runClass("big")->drained);
  // Every initiator is accounted for (none in use): the machine is eligible again.
  EXPECT_FALSE(b->hasFlag(cmMachine::NOT_ELIGIBLE));
}

}  // namespace
