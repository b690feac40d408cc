// The gang node sets and the machines' gang slots: levels joining and leaving, the pending
// counts, the available level as steps take and give back slots, splitting and merging, the
// per-cycle reset, the order of the set path; and the cells behind them (current and lowest
// free level, the schedule record the set's matrix shows).
#include "cm/core/GangSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/model/GangSchedulingMatrix.h"

namespace {

class GangSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    room_.machineCount = [this] { return static_cast<int>(machines_.size()); };
    room_.machineAt = [this](int i) -> cmMachine* {
      return i >= 0 && i < static_cast<int>(machines_.size()) ? machines_[i] : nullptr;
    };
    room_.node_subset_size = 4;
    room_.matrix_config = 7;
    room_.created = 1000;
  }
  // Unchecked by the thread-safety analysis: the sets makeSet locked are let go here.
  void TearDown() override NO_THREAD_SAFETY_ANALYSIS {
    for (Gdisjset* s : sets_) {
      s->unlockSet("test");
      delete s;
    }
    for (cmMachine* m : machines_) m->rel_ref("test");
    for (cmStep* s : steps_) s->rel_ref("test");
  }
  // A machine of cpus gang CPUs offering levels time slices, all free.
  cmMachine* addMachine(int cpus, int levels) {
    auto* m = new cmMachine();
    m->get_ref("test");
    m->setName(("n" + std::to_string(machines_.size())).c_str());
    m->machine_index = static_cast<int>(machines_.size());
    m->max_starters = cpus;
    m->max_smp_tasks = cpus;
    m->max_mpl_cnt = levels;
    m->resetGangSlots();
    m->setCurrentMPL(levels);
    machines_.push_back(m);
    return m;
  }
  cmStep* step(int number) {
    auto* s = new cmStep();
    s->get_ref("test");
    s->setNumber(number);
    steps_.push_back(s);
    return s;
  }
  // Fills every CPU of m at level with a step.
  void fill(cmMachine* m, int level) {
    cmStep* s = step(100 + level);
    for (int c = 0; c < m->max_smp_tasks; c++) ASSERT_EQ(m->consumeGangMatrixSlot(c, level, s), 0);
  }
  // A new locked set holding the machines (list form). Unchecked by the thread-safety
  // analysis: the set is handed back locked, and TearDown lets it go.
  Gdisjset* makeSet(const std::vector<cmMachine*>& members) NO_THREAD_SAFETY_ANALYSIS {
    auto* s = new Gdisjset(room_.bitmap_length, &room_);
    s->lockSet("test");
    sets_.push_back(s);
    s->set_node_add(members);
    return s;
  }

  GangSetRoom room_;
  std::vector<cmMachine*> machines_;
  std::vector<cmStep*> steps_;
  std::vector<Gdisjset*> sets_;
};

TEST_F(GangSetTest, MachineCellsFollowTheCurrentLevel) {
  cmMachine* m = addMachine(4, 1);
  EXPECT_EQ(m->getCurrentMPL(), 1);
  m->clearFlag(cmMachine::GANG_CHANGED);
  m->setCurrentMPL(3);
  EXPECT_TRUE(m->hasFlag(cmMachine::GANG_CHANGED));
  EXPECT_EQ(m->getCurrentMPL(), 3);
  EXPECT_EQ(static_cast<int>(m->nodeSchedule()->steps.size()), 12);  // 4 + 8 new cells
  for (int c = 0; c < 4; c++) EXPECT_EQ(m->nodeSchedule()->sliceCount(c), 3);

  m->clearFlag(cmMachine::GANG_CHANGED);
  m->setCurrentMPL(1);  // lower: nothing removed, the change still marked
  EXPECT_TRUE(m->hasFlag(cmMachine::GANG_CHANGED));
  EXPECT_EQ(m->getCurrentMPL(), 3);
  EXPECT_EQ(static_cast<int>(m->nodeSchedule()->steps.size()), 12);

  m->clearFlag(cmMachine::GANG_CHANGED);
  m->setCurrentMPL(3);  // equal: nothing happens
  EXPECT_FALSE(m->hasFlag(cmMachine::GANG_CHANGED));
}

TEST_F(GangSetTest, MachineSlotsAndTheLowestFreeLevel) {
  cmMachine* m = addMachine(2, 3);
  cmStep* s = step(1);
  EXPECT_EQ(m->getLowestAvailableMPL(), 0);
  ASSERT_EQ(m->consumeGangMatrixSlot(0, 0, s), 0);
  EXPECT_EQ(m->getLowestAvailableMPL(), 0);  // CPU 1 still free at 0
  ASSERT_EQ(m->consumeGangMatrixSlot(1, 0, s), 0);
  EXPECT_EQ(m->getLowestAvailableMPL(), 1);
  EXPECT_EQ(m->queryGangMatrixSlot(1, 0), s);
  EXPECT_EQ(m->freeGangSlots(0), 0);
  EXPECT_EQ(m->freeGangSlots(1), 2);
  // The schedule record shows the step's id in the cell.
  ASSERT_NE(m->nodeSchedule()->slice(1, 0), nullptr);
  EXPECT_EQ(*m->nodeSchedule()->slice(1, 0), s->id());

  fill(m, 1);
  fill(m, 2);
  EXPECT_EQ(m->getLowestAvailableMPL(), 3);  // full: the current level

  ASSERT_EQ(m->releaseGangMatrixSlot(0, 1), 0);
  EXPECT_EQ(m->queryGangMatrixSlot(0, 1), nullptr);
  EXPECT_EQ(*m->nodeSchedule()->slice(0, 1), string());
  EXPECT_EQ(m->getLowestAvailableMPL(), 1);

  // Cells the schedule does not have: refused, nothing changes.
  struct Cell {
    int cpu, slice;
  };
  for (Cell c : {Cell{2, 0}, Cell{-1, 0}, Cell{0, 3}, Cell{0, -1}}) {
    SCOPED_TRACE(testing::Message() << c.cpu << "," << c.slice);
    EXPECT_EQ(m->consumeGangMatrixSlot(c.cpu, c.slice, s), -1);
    EXPECT_EQ(m->releaseGangMatrixSlot(c.cpu, c.slice), -1);
    EXPECT_EQ(m->queryGangMatrixSlot(c.cpu, c.slice), nullptr);
  }
  EXPECT_EQ(static_cast<int>(m->nodeSchedule()->steps.size()), 6);
}

TEST_F(GangSetTest, InitiatorRebuildSizesTheGangCpusOnce) {
  struct Case {
    int maxStarters, policyStarters;
    int wantSmp, wantLevels;
    int levels = 1;  // the configured slices a machine offers
  };
  const std::vector<Case> cases = {
      {6, 4, 4, 1},                   // (6 + 3) / 4 = 2, one level at most
      {2, 4, 4, 1},    {0, 0, 0, 0},  // no CPU slots: no level
      {2, 2, 1, 2, 2},                // two slices of one CPU slot each
      {4, 4, 2, 2, 3},                // 4 / 3 rounded up: 2 slots a slice, which 4 starters fill twice
      {1, 1, 1, 1, 2},                // one starter fills one slice only
      {3, 3, 3, 1, 0},                // a setting below 1 counts as 1
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.maxStarters << " starters, policy " << k.policyStarters << ", levels "
                                    << k.levels);
    auto* m = new cmMachine();
    m->setName("m");
    m->max_starters = k.maxStarters;
    m->set_gang_initiators(k.policyStarters, false, k.levels);
    EXPECT_EQ(m->max_smp_tasks, k.wantSmp);
    EXPECT_EQ(m->max_mpl_cnt, k.wantLevels);
    EXPECT_EQ(m->nodeSchedule()->cpuCount(), k.wantSmp);
    // A later rebuild keeps the CPUs and their cells.
    cmStep* s = step(7);
    if (k.wantSmp > 0) {
      ASSERT_EQ(m->consumeGangMatrixSlot(0, 0, s), 0);
    }
    m->set_gang_initiators(k.policyStarters + 3, false, k.levels);
    EXPECT_EQ(m->max_smp_tasks, k.wantSmp);
    EXPECT_EQ(m->max_mpl_cnt, k.wantLevels);
    if (k.wantSmp > 0) {
      EXPECT_EQ(m->queryGangMatrixSlot(0, 0), s);
    }
    m->get_ref("test");
    m->rel_ref("test");
  }
}

TEST_F(GangSetTest, StartExpressionCounts) {
  cmMachine* m = addMachine(1, 1);
  int count = -5, running = -6;
  EXPECT_EQ(m->GetStartExprCount("small", &count, &running, 0, 1), 1);
  EXPECT_EQ(count, -5);
  EXPECT_EQ(running, -6);
  m->start_expr_classes = {"big", "small"};
  m->start_expr_counts = {1, 2};
  m->start_expr_running = {3, 4};
  EXPECT_EQ(m->GetStartExprCount("small", &count, &running, 0, 1), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(running, 4);
  EXPECT_EQ(m->GetStartExprCount("small", nullptr, nullptr, 9, 0), 0);
  EXPECT_EQ(m->start_expr_counts[1], 9);
  EXPECT_EQ(m->start_expr_running[1], 0);
  EXPECT_EQ(m->GetStartExprCount("big", &count, &running, 9, 2), 0);  // other modes: no change
  EXPECT_EQ(m->start_expr_counts[0], 1);
}

TEST_F(GangSetTest, NewSetAndItsMembers) {
  Gdisjset* s = makeSet({});
  EXPECT_EQ(s->set_avail_mpl, 1);
  EXPECT_EQ(s->new_set_avail_mpl, 1);
  EXPECT_EQ(s->set_nodes, 0);
  EXPECT_EQ(s->maxSetSize(), 4);
  EXPECT_EQ(s->set_mpl_cpus, std::vector<int>{0});
  EXPECT_EQ(s->matrix()->configValue(), 7);
  EXPECT_EQ(s->matrix()->id(), 1000);
  EXPECT_EQ(s->matrix()->display_ref(), 1);

  cmMachine* a = addMachine(2, 1);
  cmMachine* b = addMachine(4, 1);
  fill(b, 0);
  s->set_node_add(std::vector<cmMachine*>{a, b});
  EXPECT_EQ(s->set_nodes, 2);
  EXPECT_EQ(s->set_cpus, 6);
  EXPECT_EQ(s->set_max_mpl_cnt, 1);
  EXPECT_EQ(s->set_cur_mpl_cnt, 1);
  EXPECT_EQ(s->mplCpus(0), 2);  // b's CPUs are taken at level 0
  EXPECT_EQ(s->mplNodes(0), 2);
  EXPECT_EQ(s->set_avail_mpl, 0);
  EXPECT_EQ(s->members().output_vector(), string("0-1"));
  std::vector<string> nodes;
  s->matrix()->getNodeList(nodes);
  EXPECT_EQ(nodes, (std::vector<string>{"n0", "n1"}));
  // The bitmaps follow the machine count.
  EXPECT_GE(room_.bitmap_length, 2);
}

TEST_F(GangSetTest, LevelsJoiningASetRaiseTheSetOrTheMachine) {
  cmMachine* a = addMachine(1, 2);
  cmMachine* b = addMachine(1, 2);
  Gdisjset* s = makeSet({a, b});
  ASSERT_EQ(s->set_max_mpl_cnt, 2);
  ASSERT_EQ(s->set_cur_mpl_cnt, 2);

  // One level fewer: raised at once.
  cmMachine* low = addMachine(1, 1);
  low->lockMachine("test");
  s->set_node_add(low, 1);
  low->unlockMachine("test");
  EXPECT_EQ(low->max_mpl_cnt, 2);
  EXPECT_EQ(low->getCurrentMPL(), 2);
  EXPECT_EQ(s->set_max_mpl_cnt, 2);
  EXPECT_EQ(s->mplNodes(1), 3);

  // One level more: pending, applied to every member by update_mpl_counts.
  cmMachine* high = addMachine(1, 3);
  high->lockMachine("test");
  s->set_node_add(high, 0);
  high->unlockMachine("test");
  EXPECT_EQ(s->new_max_mpl_cnt, 3);
  EXPECT_EQ(s->set_max_mpl_cnt, 2);
  s->update_mpl_counts();
  EXPECT_EQ(s->set_max_mpl_cnt, 3);
  EXPECT_EQ(s->set_cur_mpl_cnt, 3);
  for (cmMachine* m : machines_) {
    EXPECT_EQ(m->max_mpl_cnt, 3) << m->name().c_str();
    EXPECT_EQ(m->getCurrentMPL(), 3) << m->name().c_str();
  }
  EXPECT_EQ(s->mplCpus(2), 4);
  EXPECT_EQ(s->mplNodes(2), 4);

  // With the flag the pending counts are applied before the add returns (the machine lock
  // is let go meanwhile and held again after).
  cmMachine* higher = addMachine(2, 4);
  higher->lockMachine("test");
  s->set_node_add(higher, 1);
  higher->unlockMachine("test");
  EXPECT_EQ(s->set_max_mpl_cnt, 4);
  EXPECT_EQ(a->getCurrentMPL(), 4);
  EXPECT_EQ(s->mplCpus(3), 6);
}

TEST_F(GangSetTest, AvailableLevelAsStepsTakeAndGiveBackSlots) {
  struct Case {
    const char* name;
    int levels;
    std::vector<int> fullLevels;  // taken before the machine joins
    int level, cpuDelta, nodeDelta;
    int availBefore;  // forced before the update; -1 keeps the computed one
    int wantAvail;
  };
  const std::vector<Case> cases = {
      {"taking level 0 skips the full level 1 to the free level 2", 3, {1}, 0, -2, -1, -1, 2},
      {"no free level below the current one: stays", 2, {1}, 0, -2, -1, -1, 0},
      {"taking a level with slots left: stays", 2, {}, 0, -1, -1, -1, 0},
      {"a step ending at level 1 while the available level is 3", 4, {}, 1, 2, 1, 3, 1},
      {"a step ending above the available level: stays", 3, {}, 2, 2, 1, 0, 0},
      {"a negative level is ignored", 2, {}, -1, -2, -1, -1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmMachine* m = addMachine(2, k.levels);
    for (int l : k.fullLevels) fill(m, l);
    Gdisjset* s = makeSet({m});
    ASSERT_EQ(s->set_avail_mpl, 0);
    if (k.availBefore >= 0) s->set_avail_mpl = k.availBefore;
    const int cpusBefore = s->mplCpus(k.level);
    s->set_mpl_update(k.level, k.cpuDelta, k.nodeDelta);
    EXPECT_EQ(s->set_avail_mpl, k.wantAvail);
    if (k.level >= 0) {
      EXPECT_EQ(s->mplCpus(k.level), cpusBefore + k.cpuDelta);
    }
  }
}

TEST_F(GangSetTest, ATakenLevelAboveTheCurrentOneRaisesIt) {
  cmMachine* m = addMachine(1, 1);
  Gdisjset* s = makeSet({m});
  s->set_mpl_update(2, -1, -1);
  EXPECT_EQ(s->set_cur_mpl_cnt, 3);
  EXPECT_EQ(m->getCurrentMPL(), 3);
}

TEST_F(GangSetTest, DeletingMachines) {
  cmMachine* a = addMachine(1, 2);
  cmMachine* b = addMachine(1, 2);
  fill(a, 0);
  fill(b, 0);
  fill(a, 1);  // only b has a free slot, at level 1
  Gdisjset* s = makeSet({a, b});
  ASSERT_EQ(s->set_avail_mpl, 1);
  ASSERT_EQ(s->mplCpus(1), 1);

  b->lockMachine("test");
  s->set_node_delete(b);
  b->unlockMachine("test");
  EXPECT_EQ(s->set_avail_mpl, 0);  // lowered by one, never below 0
  EXPECT_EQ(s->set_nodes, 1);
  EXPECT_EQ(s->set_cpus, 1);
  EXPECT_EQ(s->mplCpus(1), 0);
  EXPECT_EQ(s->mplNodes(1), 1);
  EXPECT_EQ(s->members().output_vector(), string("0"));
  std::vector<string> nodes;
  s->matrix()->getNodeList(nodes);
  EXPECT_EQ(nodes, std::vector<string>{"n0"});

  // Not a member: only its matrix schedule goes (none here), the counts stay.
  s->set_node_delete(b);
  EXPECT_EQ(s->set_nodes, 1);
  EXPECT_EQ(s->set_cpus, 1);
}

TEST_F(GangSetTest, DeletingFindsTheLowestLevelWithFreeSlots) {
  cmMachine* a = addMachine(1, 3);
  cmMachine* b = addMachine(1, 3);
  fill(b, 0);
  fill(b, 1);
  fill(a, 2);
  Gdisjset* s = makeSet({a, b});
  s->set_avail_mpl = 2;  // stale: b held the only free slot at 2, a is free at 0 and 1
  s->new_set_avail_mpl = 2;
  s->set_node_delete(b);
  EXPECT_EQ(s->set_avail_mpl, 0);
}

TEST_F(GangSetTest, BisectAndMerge) {
  std::vector<cmMachine*> all;
  for (int i = 0; i < 5; i++) all.push_back(addMachine(2, 1));
  Gdisjset* s = makeSet(all);
  s->domain = 3;
  BitVector split(room_.bitmap_length);
  split.set(1);
  split.set(3);
  Gdisjset* t = s->set_bisect(split);
  sets_.push_back(t);  // returned locked
  EXPECT_EQ(s->members().output_vector(), string("0,2,4"));
  EXPECT_EQ(t->members().output_vector(), string("1,3"));
  EXPECT_EQ(s->set_nodes, 3);
  EXPECT_EQ(t->set_nodes, 2);
  EXPECT_EQ(s->set_cpus, 6);
  EXPECT_EQ(t->set_cpus, 4);
  EXPECT_EQ(s->mplCpus(0), 6);
  EXPECT_EQ(t->mplCpus(0), 4);
  EXPECT_EQ(t->domain, 3);
  EXPECT_NE(t->set_id, s->set_id);
  std::vector<string> nodes;
  t->matrix()->getNodeList(nodes);
  EXPECT_EQ(nodes, (std::vector<string>{"n1", "n3"}));
  s->matrix()->getNodeList(nodes);
  EXPECT_EQ(nodes, (std::vector<string>{"n0", "n2", "n4"}));

  s->set_merge(t);
  EXPECT_EQ(s->members().output_vector(), string("0-4"));
  EXPECT_EQ(s->set_nodes, 5);
  EXPECT_EQ(s->mplCpus(0), 10);
  EXPECT_EQ(t->members().output_vector(), string("1,3"));  // left as it was
}

TEST_F(GangSetTest, ResetKeepsMembersAndClearsCounts) {
  cmMachine* a = addMachine(2, 2);
  Gdisjset* s = makeSet({a});
  addMachine(1, 1);
  addMachine(1, 1);  // the machine count outgrows the bitmaps
  s->set_reset_data();
  EXPECT_EQ(s->set_avail_mpl, 1);
  EXPECT_EQ(s->set_cur_mpl_cnt, 0);
  EXPECT_EQ(s->set_max_mpl_cnt, 0);
  EXPECT_EQ(s->set_cpus, 0);
  EXPECT_EQ(s->set_nodes, 0);
  EXPECT_EQ(s->set_mpl_cpus, (std::vector<int>{0, 0}));
  EXPECT_EQ(s->members().output_vector(), string("0"));
  EXPECT_EQ(s->updates().output_vector(), string());
  EXPECT_EQ(room_.bitmap_length, 3);
  EXPECT_GE(s->members().length(), 3);
  // The inventory counts the member in again.
  a->lockMachine("test");
  s->set_node_update(a, 1);
  a->unlockMachine("test");
  EXPECT_EQ(s->set_nodes, 1);
  EXPECT_EQ(s->set_max_mpl_cnt, 2);
  EXPECT_EQ(s->mplCpus(1), 2);
}

TEST_F(GangSetTest, PathOrder) {
  struct Rec {
    int avail, nodes, domain, id;
  };
  struct Case {
    Rec a, b;
    int want;
  };
  const std::vector<Case> cases = {
      {{0, 5, 0, 1}, {1, 1, 0, 2}, -1},  // lower available level first
      {{1, 2, 0, 1}, {1, 3, 0, 2}, -1},  // then fewer machines
      {{1, 2, 1, 1}, {1, 2, 0, 2}, 1},   // then domain
      {{1, 2, 0, 5}, {1, 2, 0, 2}, 1},   // then set_id
      {{1, 2, 0, 2}, {1, 2, 0, 2}, 0},
  };
  for (const Case& k : cases) {
    Gdisjset x(0, nullptr), y(0, nullptr);
    x.set_avail_mpl = k.a.avail;
    x.set_nodes = k.a.nodes;
    x.domain = k.a.domain;
    x.set_id = k.a.id;
    y.set_avail_mpl = k.b.avail;
    y.set_nodes = k.b.nodes;
    y.domain = k.b.domain;
    y.set_id = k.b.id;
    EXPECT_EQ(set_mpl_compare(&x, &y), k.want);
    EXPECT_EQ(set_mpl_compare(&y, &x), -k.want);
  }
}

}  // namespace
