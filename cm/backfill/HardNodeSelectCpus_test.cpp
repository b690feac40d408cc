// The backfill scheduler's node selection against the machines' CPUs, in process: a task
// geometry's rows and a host list's named machine take a node only where its tasks' CPUs are
// free, now, for a reservation's window and as the top dog; the tracker's CPUs in each space.
#include "cm/backfill/Hard.h"
#include "cm/backfill/testing/HardNodeSelectFixture.h"

#include <map>
#include <string>
#include <vector>

#include "cm/core/CmAffinity.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "lib/BitArray.h"
#include "lib/ResourceAmount.h"
#include "qvapi/model/Task.h"

namespace {

using hard_node_select_test::HardNodeSelectTopDog;
using qv_test::has;

// ---- task geometry and the machines' CPUs ---------------------------------------------------

// Machines whose CPU managers hold a given number of CPUs, and geometry steps whose tasks ask
// one ConsumableCpus each under an rset request: a row goes only to a machine whose free CPUs
// take all of that row's tasks.
class HardNodeSelectGeometryCpus : public HardNodeSelectTopDog {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(8)\n  resources = ConsumableCpus(8)\n"
           "hostC: type = machine\n  class = No_Class(8)\n  resources = ConsumableCpus(8)\n";
  }
  cmMachine* withCpus(const char* name, int cpus) {
    cmMachine* m = onPath(name, 8);
    m->set_rset_support(1);
    auto* manager = new cmCpuManager();
    manager->setAvailableCpus(cpus);
    EXPECT_EQ(m->insert(QVM_CPU_MANAGER, manager), 0);
    return m;
  }
  // Gives the step's first node one task asking cpus ConsumableCpus under the rset request.
  static void asking(cmStep* st, const char* rset, int cpus) {
    auto* t = new Task();
    t->addResourceReq("ConsumableCpus", cpus);
    st->nodes.at(0)->tasks.append(t);
    st->stepVars().rset = rset;
  }
  int usedCpus(cmMachine* m) const { return static_cast<CpuManager*>(m->cpuManager())->usedCpusBArray().real().ones(); }
  // Runs a two-task step (job 1) asking one CPU per task on m until now + 60.
  cmStep* holdTwoCpusOf(cmMachine* m) {
    cmStep* r = idle(1, 1, 1, [](cmJob*, cmStep* st) {
      st->nodes.at(0)->initiatorCount = 2;
      asking(st, "rset_consumable_cpus", 1);
    });
    std::vector<cmMachine*> touched;
    c_->lockQueues("test");
    m->lockMachine("test");
    c_->assign_step(m, r, &touched);
    m->unlockMachine("test");
    c_->start_step(r);
    c_->unlockQueues("test");
    EXPECT_EQ(usedCpus(m), 2) << log();
    return r;
  }
};

struct GeometryCpuCase {
  const char* name;
  const char* rset;
  int cpusB;  // hostB is first in path order
  int cpusC;
  std::vector<const char*> expected;  // the machine of each row; empty: not placed
};

class HardNodeSelectGeometryCpuRows : public HardNodeSelectGeometryCpus,
                                      public ::testing::WithParamInterface<GeometryCpuCase> {};

// Row 0 has three tasks, row 1 one.
TEST_P(HardNodeSelectGeometryCpuRows, ARowGoesOnlyWhereItsTasksCpusAreFree) {
  const GeometryCpuCase& k = GetParam();
  withCpus("hostB", k.cpusB);
  withCpus("hostC", k.cpusC);
  cmStep* s = idle(1, 1, 1, [&k](cmJob*, cmStep* st) {
    st->taskGeometry = "{(0,1,2) (3)}";
    asking(st, k.rset, 1);
  });
  std::vector<std::string> want(k.expected.begin(), k.expected.end());
  EXPECT_EQ(select(s, &Hard::schedule_by_task_geometry), want) << log();
  if (!want.empty() && std::string(k.rset).length() > 0 && want[0] != "hostB") {
    EXPECT_TRUE(has(log(), "AFNT : RSET check fails on machine hostB for step " + std::string(s->id().c_str())))
        << log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectGeometryCpuRows,
    ::testing::Values(
        // hostB cannot take row 0's three tasks: it waits as row 1's candidate and is placed
        // there once hostC fills row 0.
        GeometryCpuCase{"the_big_row_goes_to_the_bigger_machine", "rset_consumable_cpus", 2, 4, {"hostC", "hostB"}},
        GeometryCpuCase{"both_machines_fit_in_path_order", "rset_consumable_cpus", 4, 4, {"hostB", "hostC"}},
        GeometryCpuCase{"no_machine_takes_the_big_row", "rset_consumable_cpus", 2, 2, {}},
        // Without a request the CPUs are not judged.
        GeometryCpuCase{"no_rset_request", "", 2, 2, {"hostB", "hostC"}}),
    [](const ::testing::TestParamInfo<GeometryCpuCase>& i) { return std::string(i.param.name); });

// At dispatch each row's machine books that row's CPUs.
TEST_F(HardNodeSelectGeometryCpus, ACycleBooksEachRowsCpusOnItsMachine) {
  cmMachine* hb = withCpus("hostB", 2);
  cmMachine* hc = withCpus("hostC", 4);
  cmStep* s = idle(1, 1, 1, [](cmJob*, cmStep* st) {
    st->taskGeometry = "{(0,1,2) (3)}";
    asking(st, "rset_consumable_cpus", 1);
  });
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(usedCpus(hc), 3);
  EXPECT_EQ(usedCpus(hb), 1);
}

// As the top dog the step is judged by the CPUs free once the steps ending by then have gone:
// hostC's CPUs are half held until the running step ends, so the big row waits for that end.
TEST_F(HardNodeSelectGeometryCpus, AsTheTopDogTheBigRowWaitsForItsMachinesCpus) {
  withCpus("hostB", 2);
  cmMachine* hc = withCpus("hostC", 4);
  cmStep* r = holdTwoCpusOf(hc);
  ASSERT_EQ(usedCpus(hc), 2) << log();
  cmStep* s = idle(2, 1, 1, [](cmJob*, cmStep* st) {
    st->taskGeometry = "{(0,1,2) (3)}";
    asking(st, "rset_consumable_cpus", 1);
  });
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_TRUE(has(log(), topDogLine(s, r->expected_end_time))) << log();
  EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostB", 1}, {"hostC", 3}}));
}

// ---- host lists and the machines' CPUs ------------------------------------------------------

// The top dog's CPUs at its start: hostC's four CPUs, two held by R until +60. The top dog asks
// tasks CPUs there (one each), so it waits for R; a later step D asking cpus CPUs starts now only
// where it leaves the top dog what it takes then, and never on a CPU another step holds.
struct TopDogCpusRow {
  const char* name;
  bool hostList;      // the top dog names hostC (else it is placed by nodes)
  int tasks;          // the top dog's tasks
  int cpus;           // D's
  int limit;          // D's hard wall-clock limit
  const char* dCpus;  // D's CPUs once started; null: D waits
};

class HardNodeSelectTopDogCpus : public HardNodeSelectGeometryCpus,
                                 public ::testing::WithParamInterface<TopDogCpusRow> {};

TEST_P(HardNodeSelectTopDogCpus, ALaterStepLeavesTheTopDogTheCpusItTakesAtItsStart) {
  const TopDogCpusRow& row = GetParam();
  withCpus("hostB", 0);
  cmMachine* hc = withCpus("hostC", 4);
  cmStep* r = holdTwoCpusOf(hc);
  cmStep* t = idle(2, 1, 1, [&row](cmJob*, cmStep* st) {
    if (row.hostList) st->host_list = {"hostC"};
    st->nodes.at(0)->initiatorCount = row.tasks;
    asking(st, "rset_consumable_cpus", 1);
  });
  cmStep* d = idle(3, 1, 1, [&row](cmJob*, cmStep* st) {
    st->nodes.at(0)->initiatorCount = row.cpus;
    asking(st, "rset_consumable_cpus", 1);
    st->stepVars().wallClockLimit.setHard(row.limit);
    st->stepVars().wallClockLimit.setSoft(row.limit);
  });
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(t->state(), STATE_IDLE) << log();
  EXPECT_TRUE(has(log(), topDogLine(t, r->expected_end_time))) << log();
  // hostB has no CPUs to give, then or now.
  EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostC", row.tasks}}));
  ASSERT_EQ(started(d), row.dCpus != nullptr) << log();
  if (row.dCpus == nullptr) return;
  std::string held;
  for (const cmStep::CpuBooking& b : d->cpu_bookings) held += string(b.usage->cpuBArray()).c_str();
  EXPECT_EQ(held, row.dCpus) << log();
  EXPECT_EQ(usedCpus(hc), 2 + row.cpus);
}

INSTANTIATE_TEST_SUITE_P(Rows, HardNodeSelectTopDogCpus,
                         ::testing::Values(
                             // The top dog takes all four at +60: a long D would keep one of them.
                             TopDogCpusRow{"all_four_long_waits", true, 4, 1, 300, nullptr},
                             TopDogCpusRow{"all_four_by_nodes_long_waits", false, 4, 1, 300, nullptr},
                             TopDogCpusRow{"all_four_short_starts", true, 4, 1, 20, "2"},
                             // Three at +60: R's two and one of those free now; D takes the other.
                             TopDogCpusRow{"three_long_takes_the_one_left", true, 3, 1, 300, "3"},
                             TopDogCpusRow{"three_by_nodes_long_takes_the_one_left", false, 3, 1, 300, "3"},
                             TopDogCpusRow{"three_long_asking_two_waits", true, 3, 2, 300, nullptr}),
                         [](const ::testing::TestParamInfo<TopDogCpusRow>& i) { return std::string(i.param.name); });

// Each cycle's spaces start from the CPUs in use: a space the last cycle left behind holds
// nothing of it.
TEST_F(HardNodeSelectGeometryCpus, TheSpacesStartFromTheCpusInUse) {
  cmMachine* hc = withCpus("hostC", 4);
  holdTwoCpusOf(hc);
  auto& used = static_cast<CpuManager*>(hc->cpuManager())->usedCpusBArray();
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  used.space(1) = BitArray();
  used.space(1).set(3);
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 1);
  EXPECT_EQ(std::string(string(used.spaceValue(1)).c_str()), "0-1");
  rt.numberVirtualSpaces = 1;
}

// The tracker releases the CPUs a step holds in the spaces of its window and claims them back
// there; what a look at the machine lends out for a moment does not bring them back into a
// space that counts the step as ended. CPUs a preemption gave back are not the step's to
// release.
TEST_F(HardNodeSelectGeometryCpus, TheTrackerReleasesAStepsCpusInItsWindowAndClaimsThemBack) {
  cmMachine* hc = withCpus("hostC", 4);
  cmStep* r = holdTwoCpusOf(hc);
  auto& used = static_cast<CpuManager*>(hc->cpuManager())->usedCpusBArray();
  auto text = [](const BitArray& b) { return std::string(string(b).c_str()); };
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 1);
  struct Row {
    int current, last;
    const char* space0;  // while released
    const char* space1;
  } rows[] = {{1, 1, "0-1", ""}, {0, 1, "", ""}, {0, 0, "", "0-1"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.current) + ".." + std::to_string(row.last));
    {
      VirtualSpaceScope window(row.current, row.last);
      c_->lockQueues("test");
      PreemptResourcesTracker::increaseVirtualResourcesBy(r, BF_TERMINATE);
      EXPECT_EQ(text(used.spaceValue(0)), row.space0);
      EXPECT_EQ(text(used.spaceValue(1)), row.space1);
      // A look that lends the step's CPUs out for the moment leaves the spaces as they were.
      EXPECT_EQ(cpu_task_slots(hc, r, {}, 4), 4);
      EXPECT_EQ(text(used.spaceValue(0)), row.space0);
      EXPECT_EQ(text(used.spaceValue(1)), row.space1);
      PreemptResourcesTracker::decreaseVirtualResourcesBy(r, BF_TERMINATE);
      c_->unlockQueues("test");
    }
    EXPECT_EQ(text(used.spaceValue(0)), "0-1");
    EXPECT_EQ(text(used.spaceValue(1)), "0-1");
    EXPECT_EQ(text(used.real()), "0-1");
  }
  c_->lockQueues("test");
  EXPECT_EQ(preempt_cpus(r, hc), 2);
  {
    VirtualSpaceScope window(0, 1);
    PreemptResourcesTracker::increaseVirtualResourcesBy(r, BF_TERMINATE);
    EXPECT_EQ(text(used.spaceValue(0)), "");
    PreemptResourcesTracker::decreaseVirtualResourcesBy(r, BF_TERMINATE);
    EXPECT_EQ(text(used.spaceValue(0)), "") << "a claim back takes nothing the step gave up";
  }
  c_->unlockQueues("test");
  rt.numberVirtualSpaces = 1;
}

// A host-list node of three tasks asking one CPU each names hostC, whose four CPUs are half held
// by a running step until its end.
class HardNodeSelectHostListCpus : public HardNodeSelectGeometryCpus {
 protected:
  cmStep* namingHostC(int number) {
    return idle(number, 1, 1, [](cmJob*, cmStep* st) {
      st->host_list = {"hostC"};
      st->nodes.at(0)->initiatorCount = 3;
      asking(st, "rset_consumable_cpus", 1);
    });
  }
  std::string mcmLine(const cmStep* s) const {
    return "MCM check fails in machine hostC for step " + std::string(s->id().c_str()) + "\n";
  }
};

// As the top dog the named machine is judged by the CPUs free at each probe time: the step
// starts when the holder ends, not now, although hostC's initiators are free now.
TEST_F(HardNodeSelectHostListCpus, AsTheTopDogTheNamedMachinesCpusAreJudgedAtEachTime) {
  withCpus("hostB", 8);
  cmMachine* hc = withCpus("hostC", 4);
  cmStep* r = holdTwoCpusOf(hc);
  cmStep* s = namingHostC(2);
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_TRUE(has(log(), mcmLine(s))) << log();
  EXPECT_TRUE(has(log(), topDogLine(s, r->expected_end_time))) << log();
  EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostC", 3}}));
}

// A named machine whose CPUs can never take the node's tasks gives no start at any time.
TEST_F(HardNodeSelectHostListCpus, ANamedMachineTooSmallForTheNodeGivesNoSolution) {
  withCpus("hostB", 8);
  withCpus("hostC", 2);
  cmStep* s = namingHostC(2);
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_TRUE(has(log(), mcmLine(s))) << log();
  EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
  EXPECT_TRUE(hard()->topDogBooking().empty());
}

// Only an immediate step is told which named machine lacks the CPUs (2544-867, mcm form).
TEST_F(HardNodeSelectHostListCpus, AnImmediateStepIsToldWhichNamedMachineLacksCpus) {
  withCpus("hostB", 8);
  withCpus("hostC", 2);
  int number = 2;
  for (bool immediate : {true, false}) {
    SCOPED_TRACE(immediate ? "immediate" : "not immediate");
    cmStep* s = namingHostC(number++);
    if (immediate) s->flags |= Step::IMMEDIATE;
    s->negotiatorMessage = string();
    EXPECT_TRUE(select(s, &Hard::schedule_by_hostlist).empty()) << log();
    const std::string told =
        "2544-867 Machine hostC does not have free mcm to run the Step " + std::string(s->id().c_str()) + ".\n";
    EXPECT_EQ(has(s->negotiatorMessage.c_str(), told), immediate) << s->negotiatorMessage.c_str();
    if (!immediate) {
      EXPECT_EQ(std::string(s->negotiatorMessage.c_str()), "");
    }
  }
}

struct HostListCpuCase {
  const char* name;
  int cpusC;
  bool held;            // two of hostC's CPUs held by a running step
  bool forReservation;  // the reservation window's walk
  bool placed;
};

class HardNodeSelectHostListCpuCases : public HardNodeSelectHostListCpus,
                                       public ::testing::WithParamInterface<HostListCpuCase> {};

// Now the CPUs free count; for a reservation's window the machine's whole capacity.
TEST_P(HardNodeSelectHostListCpuCases, TheNamedMachineTakesTheNodeOnlyWhereItsCpusDo) {
  const HostListCpuCase& k = GetParam();
  cmMachine* hc = withCpus("hostC", k.cpusC);
  if (k.held) holdTwoCpusOf(hc);
  cmStep* s = namingHostC(2);
  if (k.forReservation) {
    c_->lockQueues("test");
    EXPECT_EQ(c_->RESserverpath.enqueue(hc, nullptr), 1);
    c_->unlockQueues("test");
  }
  const std::vector<std::string> got = select(s, &Hard::schedule_by_hostlist, k.forReservation ? 1 : 0);
  EXPECT_EQ(got, k.placed ? std::vector<std::string>{"hostC"} : std::vector<std::string>{}) << log();
  EXPECT_EQ(has(log(), mcmLine(s)), !k.placed) << log();
}

INSTANTIATE_TEST_SUITE_P(Cases, HardNodeSelectHostListCpuCases,
                         ::testing::Values(HostListCpuCase{"free_cpus_now", 4, false, false, true},
                                           HostListCpuCase{"cpus_held_now", 4, true, false, false},
                                           HostListCpuCase{"too_few_cpus_now", 2, false, false, false},
                                           HostListCpuCase{"window_ignores_held_cpus", 4, true, true, true},
                                           HostListCpuCase{"window_on_too_few_cpus", 2, false, true, false}),
                         [](const ::testing::TestParamInfo<HostListCpuCase>& i) { return std::string(i.param.name); });

}  // namespace
