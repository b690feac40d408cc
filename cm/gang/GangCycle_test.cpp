// The gang scheduler in process: the node sets its set-up makes per subset size, what a
// cycle does to them (counts rebuilt from the inventory, the bitmap length, merging while
// steps wait, reorganising every reorg_cycle-th idle cycle), and the machines' gang levels
// from the initiator rebuild.
#include <string>
#include <vector>

#include "cm/core/testing/CmTestCluster.h"
#include "cm/core/Scheduler.h"
#include "cm/gang/Gang.h"
#include "qvapi/model/StepState.h"

namespace {

class GangCycle : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\nGANG_MATRIX_REORG_CYCLE = 3\n";
  }
  virtual int machines() const { return 10; }
  std::string adminFile() const override {
    std::string text;
    for (int i = 0; i < machines(); i++)
      text += "host" + std::to_string(i) + ": type = machine\n  class = No_Class(2)\n  max_starters = 2\n";
    return text + "bob: type = user\n";
  }
  Gang* gang() { return static_cast<Gang*>(c_->scheduler()); }
  // The member lists of the sets, in path order.
  // A step submitted through host0 (a configured machine, so no other record is made).
  cmStep* jobStep(int number, int state) {
    return step(number, state, {}, [](cmJob* job, cmStep*) { job->setScheddHost("host0"); });
  }
  std::vector<std::string> sets() {
    std::vector<std::string> out;
    for (int i = 0;; i++) {
      Gdisjset* s = c_->Gdisjsetpath.at(i, "test");
      if (s == nullptr) break;
      out.push_back(s->members().output_vector().c_str());
      s->rel_ref("test");
    }
    return out;
  }
  Gdisjset* setAt(int i) {
    Gdisjset* s = c_->Gdisjsetpath.at(i, "test");
    if (s != nullptr) s->rel_ref("test");  // the path keeps it
    return s;
  }
  // Machine names' indexes are in admin-file order: host<i> has index i.
  void expectIndexesInOrder() {
    for (int i = 0; i < machines(); i++) {
      cmMachine* m = machine(("host" + std::to_string(i)).c_str());
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(m->machine_index, i);
    }
  }
};

TEST_F(GangCycle, SetUpGroupsTheMachinesBySubsetSize) {
  ASSERT_NE(gang(), nullptr);
  ASSERT_EQ(gang()->kind(), Scheduler::GANG);
  expectIndexesInOrder();
  EXPECT_EQ(sets(), (std::vector<std::string>{"8-9", "0-3", "4-7"})) << log();  // fewest machines first
  EXPECT_EQ(count("Gang: Begin to create disjoint sets\n"), 1);
  EXPECT_EQ(gang()->bitmapLength(), 32);
  // The first rebuild fixed the gang CPUs and one level.
  cmMachine* m = machine("host0");
  EXPECT_EQ(m->max_smp_tasks, 2);
  EXPECT_EQ(m->max_mpl_cnt, 1);
  EXPECT_EQ(m->getCurrentMPL(), 1);
  Gdisjset* s = setAt(1);
  EXPECT_EQ(s->set_cpus, 8);
  EXPECT_EQ(s->mplCpus(0), 8);
  EXPECT_EQ(s->set_avail_mpl, 0);
}

TEST_F(GangCycle, ACycleRebuildsTheCountsAndReorganisesEveryThirdIdleCycle) {
  expectIndexesInOrder();
  // A step holds a slot of host4: the inventory counts it out of its set.
  cmStep* s = jobStep(1, STATE_RUNNING);
  ASSERT_EQ(machine("host4")->consumeGangMatrixSlot(0, 0, s), 0);
  const std::vector<std::string> layout = {"8-9", "0-3", "4-7"};
  for (int cycle = 1; cycle <= 3; cycle++) {
    SCOPED_TRACE(cycle);
    gang()->do_dispatching();
    EXPECT_EQ(gang()->cycleCount(), cycle % 3);
    EXPECT_EQ(count("Gang: done reorganizing scheduling disjset sets = "), cycle / 3);
    EXPECT_EQ(count("Do_Gang_dispatching_time = "), cycle);
    // The set of two is pooled and regrouped: its machines, unconnected, cannot make a group
    // of four, so the sets stay as they were.
    EXPECT_EQ(sets(), layout);
    Gdisjset* four = setAt(2);
    EXPECT_EQ(four->set_cpus, 8);
    EXPECT_EQ(four->mplCpus(0), 7);
    EXPECT_EQ(four->set_nodes, 4);
  }
  EXPECT_EQ(gang()->freeInitMachines(), 10);
  EXPECT_EQ(count("# of machines which have free initiators: 10 \n"), 3);
  // The cycle raised the bitmaps past the machine count only when they were full.
  EXPECT_EQ(gang()->bitmapLength(), 32);
}

TEST_F(GangCycle, WaitingStepsMergeTheSetsAndTheFirstIdleCycleReorganises) {
  expectIndexesInOrder();
  cmStep* waiting = jobStep(1, STATE_IDLE);  // waits in the idle queue (it has no limit, so it never starts)
  for (int cycle = 1; cycle <= 3; cycle++) gang()->do_dispatching();
  EXPECT_EQ(sets(), std::vector<std::string>{"0-9"});
  EXPECT_EQ(gang()->cycleCount(), 3);
  EXPECT_EQ(count("Gang: done reorganizing scheduling disjset sets = "), 0);
  EXPECT_EQ(setAt(0)->set_cpus, 20);

  c_->lockQueues("test");
  c_->change_state(waiting, STATE_CANCELED);
  c_->unlockQueues("test");
  gang()->do_dispatching();  // idle after three busy cycles: reorganised at once
  EXPECT_EQ(gang()->cycleCount(), 0);
  EXPECT_EQ(count("Gang: done reorganizing scheduling disjset sets = 2\n"), 1) << log();
  // Ten unconnected machines: groups of one combined to {0-3} and {4-7}; the first is split
  // off (10 - 4 >= 4), the second stays (6 - 4 < 4), {8, 9} cannot make four.
  EXPECT_EQ(sets(), (std::vector<std::string>{"0-3", "4-9"}));
  for (int i = 0; i < 2; i++) EXPECT_EQ(setAt(i)->set_nodes, setAt(i)->members().ones());
}

class GangCycle32 : public GangCycle {
 protected:
  int machines() const override { return 32; }
};

TEST_F(GangCycle32, TheFirstCycleWidensFullBitmaps) {
  EXPECT_EQ(gang()->bitmapLength(), 32);
  EXPECT_EQ(sets().size(), 8u);
  gang()->do_dispatching();
  EXPECT_EQ(gang()->bitmapLength(), 64);
  for (int i = 0; i < 8; i++) EXPECT_GE(setAt(i)->members().length(), 64);
}

class GangCycleEmpty : public GangCycle {
 protected:
  int machines() const override { return 0; }
};

TEST_F(GangCycleEmpty, NoMachinesLeaveOneEmptySet) {
  EXPECT_EQ(sets(), std::vector<std::string>{""});
  gang()->do_dispatching();
  EXPECT_EQ(sets(), std::vector<std::string>{""});
  EXPECT_EQ(count("# of machines which have free initiators: 0 \n"), 1);
  EXPECT_EQ(count("Do_Gang_dispatching_time = "), 1);
}

}  // namespace
