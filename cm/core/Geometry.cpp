// The rows of a task-geometry placement: candidates, the move down from the top row and the
// machines that missed the PREFERENCES.
#include "cm/core/Geometry.h"

#include <algorithm>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace cm_geometry {

// A candidate for row r and the rows after it that it serves: added to each until the first
// list that was empty before it; each list keeps (row - top row + 2) candidates.
void process_secondary_nodes(Geometry& g, cmStep* step, cmMachine* m, int prefer, int r,
                             const std::vector<bool>& rowOk) {
  dprintfx(D_NEGOTIATE, "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n",
           step->id().c_str(), 0, g.workers_needed, r, g.top_row, prefer);
  for (int row = r; row < g.rows(); row++) {
    // A machine is never a candidate of a row it cannot take (its node requirement, or the
    // row's tasks on its CPUs).
    if (!rowOk[row]) continue;
    auto* s = new Slot;
    s->machine_number = m->machine_index;
    s->machine = m;
    s->time = 0;
    s->prefer = prefer;
    const bool last = g.slots[row] == nullptr || g.slots[row]->time != 0;
    s->order_insert(&g.slots[row]);
    g.num_slots[row]++;
    const int cut = Slot::within_bound(&g.slots[row], row - g.top_row + 1);
    g.num_slots[row] -= cut;
    dprintfx(D_NEGOTIATE, "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n",
             step->id().c_str(), g.row_node[row], cut, g.num_slots[row], row + 1, g.top_row);
    if (last) break;
  }
}

// Fills rows from the top with their remembered candidates; 1 when every row is filled.
int move_top_row_down(Geometry& g, cmStep* step) {
  dprintfx(D_NEGOTIATE, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", step->id().c_str(), 0,
           g.workers_needed, g.top_row);
  while (g.top_row < g.rows()) {
    Slot* head = g.slots[g.top_row];
    if (head == nullptr || head->time != 0 || g.placed.count(head->machine) != 0) return 0;
    if (g.has_prefs && head->prefer == 0) {
      g.non_pref.push_back({head->machine, g.top_row});
      dprintfx(D_NEGOTIATE,
               "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, list size %d, "
               "more %d, m %d\n",
               step->id().c_str(), head->machine->name().c_str(), static_cast<int>(g.non_pref.size()), g.nodes_to_go,
               head->machine_number);
      return 0;
    }
    g.fill(g.top_row, head->machine);
    g.top_row++;
    dprintfx(D_NEGOTIATE,
             "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, nodes_to_go %d, more "
             "%d, top row %d\n",
             step->id().c_str(), g.row_node[g.top_row - 1], 0, g.workers_needed, g.nodes_to_go, g.nodes_to_go,
             g.top_row);
    if (g.nodes_to_go == 0) return 1;
  }
  return 0;
}

// The rows still unfilled from their candidates and then from the machines that missed the
// PREFERENCES (each only for rows at or below the row it was saved at); 0 when all are filled.
int preference_nodes_for_tg(Geometry& g, cmStep* step) {
  const string sid = step->id();
  dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", sid.c_str(), g.nodes_to_go);
  bool use_slots = true;
  for (int r = 0; r < g.rows() && g.nodes_to_go > 0; r++) {
    if (g.run[r] != nullptr) continue;
    dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n",
             sid.c_str(), r, g.row_node[r], g.nodes_to_go, static_cast<int>(g.non_pref.size()));
    Slot* head = g.slots[r];
    if (use_slots && head != nullptr && head->time == 0 && g.placed.count(head->machine) == 0) {
      g.fill(r, head->machine);
      dprintfx(D_NEGOTIATE,
               "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, nodes_to_go %d\n",
               sid.c_str(), g.row_node[r], g.workers_needed, g.nodes_to_go);
      continue;
    }
    if (g.non_pref.empty()) break;
    for (size_t i = 0; i < g.non_pref.size(); i++) {
      auto [m, seq] = g.non_pref[i];
      dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n", sid.c_str(),
               static_cast<int>(g.non_pref.size()), static_cast<int>(i), m->name().c_str());
      if (seq > r || g.placed.count(m) != 0) continue;
      g.fill(r, m);
      g.non_pref.erase(g.non_pref.begin() + static_cast<long>(i));
      break;
    }
    if (g.run[r] == nullptr) use_slots = false;
  }
  return g.nodes_to_go == 0 ? 0 : -1;
}

int pair_rows_with_machines(const std::vector<int>& row_tasks, const std::vector<int>& free, std::vector<int>* of_row) {
  of_row->assign(row_tasks.size(), -1);
  std::vector<size_t> rows(row_tasks.size());
  for (size_t r = 0; r < rows.size(); r++) rows[r] = r;
  std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) { return row_tasks[a] > row_tasks[b]; });
  std::vector<bool> used(free.size(), false);
  int rc = 0;
  for (size_t r : rows) {
    // Best fit: a larger machine is kept for a larger row still to come.
    int pick = -1;
    for (size_t m = 0; m < free.size(); m++)
      if (!used[m] && free[m] >= row_tasks[r] && (pick < 0 || free[m] < free[static_cast<size_t>(pick)]))
        pick = static_cast<int>(m);
    if (pick < 0) {
      rc = -1;
      continue;
    }
    used[static_cast<size_t>(pick)] = true;
    (*of_row)[r] = pick;
  }
  return rc;
}

}  // namespace cm_geometry
