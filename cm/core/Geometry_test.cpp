// The preference phase of a task-geometry placement on states built by hand: which rows the
// remembered candidates and the machines that missed the PREFERENCES fill once the walk is over,
// and what is left when they run out.
#include "cm/core/Geometry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"

namespace {

using cm_geometry::Geometry;
using cm_geometry::preference_nodes_for_tg;

constexpr int kMachines = 4;  // m0 .. m3

struct SlotHead {
  int row;
  int machine;
  int time;
};

struct PreferenceCase {
  const char* name;
  int rows;
  std::vector<int> filled;                   // per row, the machine placed before the phase; -1 open
  std::vector<int> placedElsewhere;          // machines placed but in no row of this state
  std::vector<SlotHead> heads;               // each row's candidate list (at most one here)
  std::vector<std::pair<int, int>> nonPref;  // machine, the row it was saved at, in list order
  std::vector<std::string> expected;         // per row, the machine after the phase; "" open
  std::vector<std::string> expectedNonPref;  // the machines left in the non-preferred list
  int rc;
};

class GeometryPreferences : public ::testing::TestWithParam<PreferenceCase> {
 protected:
  void SetUp() override {
    for (int i = 0; i < kMachines; i++) {
      auto* m = new cmMachine();
      m->get_ref("test");
      m->setName(("m" + std::to_string(i)).c_str());
      m->machine_index = i;
      machines_.push_back(m);
    }
    step_ = new cmStep();
    step_->get_ref("test");
    step_->setNumber(0);
  }
  void TearDown() override {
    for (cmMachine* m : machines_) m->rel_ref("test");
    step_->rel_ref("test");
  }
  // The state of a step whose first node has a PREFERENCES expression, one node requirement
  // and one task per row, after a walk that left it as the case says.
  void build(const PreferenceCase& k, Geometry& g) {
    for (int r = 0; r < k.rows; r++) {
      g.row_node.push_back(r);
      g.row_tasks.push_back(1);
    }
    g.run.assign(k.rows, nullptr);
    g.slots.assign(k.rows, nullptr);
    g.num_slots.assign(k.rows, 0);
    g.has_prefs = true;
    g.nodes_to_go = g.workers_needed = k.rows;
    for (int r = 0; r < static_cast<int>(k.filled.size()); r++)
      if (k.filled[r] >= 0) g.fill(r, machines_[k.filled[r]]);
    for (int i : k.placedElsewhere) g.placed.insert(machines_[i]);
    for (const SlotHead& h : k.heads) {
      auto* s = new Slot;
      s->machine_number = h.machine;
      s->machine = machines_[h.machine];
      s->time = h.time;
      s->order_insert(&g.slots[h.row]);
      g.num_slots[h.row]++;
    }
    for (const auto& [m, seq] : k.nonPref) g.non_pref.push_back({machines_[m], seq});
  }
  std::vector<cmMachine*> machines_;
  cmStep* step_ = nullptr;
};

TEST_P(GeometryPreferences, EachOpenRowTakesItsCandidateOrAMachineSavedAtOrAboveIt) {
  const PreferenceCase& k = GetParam();
  Geometry g;
  build(k, g);
  const int openBefore = g.nodes_to_go;
  const int tasksBefore = g.task_count;
  EXPECT_EQ(preference_nodes_for_tg(g, step_), k.rc);
  std::vector<std::string> rows;
  int open = 0;
  for (cmMachine* m : g.run) {
    rows.push_back(m != nullptr ? m->name().c_str() : "");
    if (m == nullptr)
      open++;
    else
      EXPECT_EQ(g.placed.count(m), 1u) << m->name().c_str();
  }
  EXPECT_EQ(rows, k.expected);
  std::vector<std::string> left;
  for (const auto& [m, seq] : g.non_pref) left.push_back(m->name().c_str());
  EXPECT_EQ(left, k.expectedNonPref);
  // Every row the phase filled counts once: against the rows to go and for its tasks.
  EXPECT_EQ(g.nodes_to_go, open);
  EXPECT_EQ(g.task_count - tasksBefore, openBefore - open);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeometryPreferences,
    ::testing::Values(
        // A machine saved at row 2 serves neither row 0 nor row 1, only row 2.
        PreferenceCase{"saved_at_row_2_waits_for_row_2", 3, {}, {}, {}, {{0, 2}}, {"", "", "m0"}, {}, -1},
        // Ahead in the list, the machine saved at row 2 is passed over for the one saved at row 0.
        PreferenceCase{"saved_below_is_passed_over", 3, {}, {}, {}, {{0, 2}, {1, 0}}, {"m1", "", "m0"}, {}, -1},
        // Saved at row 0: it serves row 0, and a machine saved there also serves a row below.
        PreferenceCase{"saved_at_row_0_serves_row_0_and_below", 2, {}, {}, {}, {{0, 0}, {1, 0}}, {"m0", "m1"}, {}, 0},
        // A candidate of time 0 fills its row before the non-preferred list is looked at.
        PreferenceCase{"a_candidate_comes_first", 2, {}, {}, {{0, 2, 0}}, {{0, 0}}, {"m2", "m0"}, {}, 0},
        // A candidate of a later time is no candidate now.
        PreferenceCase{"a_later_candidate_is_not_used", 2, {}, {}, {{0, 2, 5}}, {{0, 0}}, {"m0", ""}, {}, -1},
        // Row 0 stays open: from then on the candidates are not used, only the list.
        PreferenceCase{"an_open_row_turns_the_candidates_off",
                       3,
                       {},
                       {},
                       {{1, 2, 0}, {2, 3, 0}},
                       {{0, 1}},
                       {"", "m0", ""},
                       {},
                       -1},
        // A row filled from the list, or filled before, leaves them on.
        PreferenceCase{"a_row_filled_from_the_list_keeps_them", 2, {}, {}, {{1, 2, 0}}, {{0, 0}}, {"m0", "m2"}, {}, 0},
        PreferenceCase{"a_row_filled_before_keeps_them", 2, {3}, {}, {{1, 2, 0}}, {{0, 0}}, {"m3", "m2"}, {"m0"}, 0},
        // The list runs empty with a row open.
        PreferenceCase{"the_list_runs_empty", 3, {}, {}, {}, {{0, 0}}, {"m0", "", ""}, {}, -1},
        PreferenceCase{"nothing_to_fill_with", 1, {}, {}, {}, {}, {""}, {}, -1},
        // A machine already placed is no machine for another row, from the list or as a candidate.
        PreferenceCase{
            "a_placed_machine_in_the_list_is_skipped", 2, {0}, {}, {}, {{0, 0}, {1, 0}}, {"m0", "m1"}, {"m0"}, 0},
        PreferenceCase{"a_placed_candidate_is_skipped", 2, {-1, -1}, {2}, {{0, 2, 0}}, {{1, 0}}, {"m1", ""}, {}, -1}),
    [](const ::testing::TestParamInfo<PreferenceCase>& i) { return std::string(i.param.name); });

}  // namespace
