// How the gang scheduler lays out the tasks of a step that gives its total tasks instead of a
// node count: in blocks of the blocking factor (the remainder of the division as one extra
// block), or packed, as many tasks per machine as fit (unlimited blocking).
//
// The functions here hold the arithmetic only, over counts the caller read from the machines
// (each under its lock) beforehand; the Gang members in cm/gang/GangBlocking.cpp feed them and turn
// their answers into placements. Pure functions, safe on any thread.
#ifndef QV_CM_GANGBLOCKING_H
#define QV_CM_GANGBLOCKING_H

#include <vector>

// The candidate test of the blocking front end: which machines, by the maximum tasks each may
// take now, can serve the step of total tasks in blocks of block (1 for unlimited blocking,
// which has no remainder). A machine can serve it when it can take the remainder block (the
// first such machine takes it) or at least one full block. usable (resized to the machines)
// says which; the answer is the tasks still wanted once every usable machine took what it can
// (0 or below when the candidates are enough).
int gangBlockCandidates(int total, int block, bool unlimited, const std::vector<int>& maxTasks,
                        std::vector<bool>& usable);

// One machine as the blocking slot search sees it at one time slice: the tasks its free CPU
// slots, adapters and consumables allow, and its starters still free (max_starters less the
// tasks running there). A machine not available at the slice has count 0.
struct GangBlockMachine {
  int count = 0;
  int starters = 0;
};

// The blocking slot search's passes at one slice: total tasks in blocks of factor over the
// machines in candidate order. Each pass gives a machine at most one full block, and the first
// machine whose count leaves the remainder (count mod block) takes the remainder block; the
// passes repeat while tasks are wanted and the last pass placed some. The block shrinks to the
// tasks still wanted. A machine whose starters cannot hold the block is passed over; one that
// took the remainder and cannot also take a full block keeps the remainder alone. Answers the
// tasks each machine got (same order), and sets *left to the tasks still wanted (0: it fits).
std::vector<int> gangPlanBlocks(int total, int factor, const std::vector<GangBlockMachine>& machines, int* left);

// The packing slot search at one slice: the machines by descending maxTasks (equal values in
// candidate order; those offering none left out), each taking the smallest of its count, its
// maximum and the tasks still wanted. Answers the tasks each machine got (candidate order) and
// sets *left to the tasks still wanted.
std::vector<int> gangPlanPacking(int total, const std::vector<int>& maxTasks, const std::vector<int>& counts,
                                 int* left);

#endif
