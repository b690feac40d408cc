// The working state of a task-geometry placement and the steps that fill its rows: a
// machine becomes a candidate of the rows below the top row, the candidates move up as the
// rows above them fill, and the machines that missed the PREFERENCES fill what is left once
// the walk is over. Owned by the negotiation thread running the placement; no lock of its own.
#ifndef QV_CM_HARDGEOMETRY_H
#define QV_CM_HARDGEOMETRY_H

#include <set>
#include <utility>
#include <vector>

#include "cm/core/Allocation.h"

class cmMachine;
class cmStep;

namespace cm_geometry {

// The working state of one task-geometry placement: per row the node requirement that judges
// it, its tasks, the machine placed there and its candidates.
struct Geometry {
  std::vector<int> row_node;
  std::vector<int> row_tasks;
  std::vector<cmMachine*> run;  // per row; null while unfilled
  std::vector<Slot*> slots;     // per row, candidates in time order (all time 0 here)
  std::vector<int> num_slots;
  std::vector<std::pair<cmMachine*, int>> non_pref;  // machine, the row at which it was saved
  std::set<const cmMachine*> placed;
  int top_row = 0;
  int nodes_to_go = 0;
  int workers_needed = 0;
  // Under a class with the master-node flag row 0 is the master's: only a master-only machine
  // fills it, and such a machine fills nothing else.
  bool master_class = false;
  int masters_needed = 0;
  int task_count = 0;
  bool has_prefs = false;

  int rows() const { return static_cast<int>(row_node.size()); }
  void fill(int r, cmMachine* m) {
    run[r] = m;
    placed.insert(m);
    task_count += row_tasks[r];
    workers_needed--;
    nodes_to_go--;
  }
  void fill_master(cmMachine* m) {
    run[0] = m;
    placed.insert(m);
    task_count += row_tasks[0];
    masters_needed--;
    nodes_to_go--;
  }
  // Whether a machine (master-only or not) may take row r.
  bool suits(int r, bool master) const { return master ? master_class && r == 0 : !(master_class && r == 0); }
  ~Geometry() {
    for (Slot* s : slots)
      if (s != nullptr) s->delete_list();
  }
};

// A candidate for row r and the rows after it that it serves (rowOk: the rows the machine can
// take): added to each until the first list that was empty before it; each list keeps
// (row - top row + 2) candidates.
void process_secondary_nodes(Geometry& g, cmStep* step, cmMachine* m, int prefer, int r,
                             const std::vector<bool>& rowOk);

// Fills rows from the top with their remembered candidates; a head that misses the
// PREFERENCES is saved in the non-preferred list at its row and stops the move. 1 when every
// row is filled, else 0.
int move_top_row_down(Geometry& g, cmStep* step);

// The rows still unfilled from their candidates and then from the machines that missed the
// PREFERENCES (each only for rows at or below the row it was saved at); 0 when all are filled,
// else -1. The walk saves a machine only at the top row, so the rows above it are filled by
// the time this runs; the row rule holds for any state all the same.
int preference_nodes_for_tg(Geometry& g, cmStep* step);

// The gang placement of a task geometry: pairs each row (its tasks, row_tasks) with a distinct
// machine of the placement that has at least that many free CPU slots (free, per machine).
// The largest rows go first (equal rows in row order), each to the machine with the fewest
// free slots that still holds it (the first such in placement order), which finds a pairing
// whenever one exists. 0 with (*of_row)[r] the machine of row r; -1 when some row finds none
// or there are fewer machines than rows (*of_row then holds -1 for the rows left out).
int pair_rows_with_machines(const std::vector<int>& row_tasks, const std::vector<int>& free, std::vector<int>* of_row);

}  // namespace cm_geometry

#endif
