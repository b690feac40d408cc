/*
 * Holds one constant table of attribute names, each with its scope and builder code, and offers it
 * either as a whole array or through a search for a single name. Both functions return pointers
 * into that static table, so callers must not free them and may keep them.
 */
#include "qvapi/expr/ExprNames.h"

#include <strings.h>

namespace {

// The builder codes are the job command file keyword codes of the same names.
constexpr ExprName kNames[] = {
    {"Arch", ExprScope::Machine, 20},
    {"OpSys", ExprScope::Machine, 21},
    {"Memory", ExprScope::Machine, 22},
    {"Machine", ExprScope::Machine, 23},
    {"Disk", ExprScope::Machine, 26},
    {"Feature", ExprScope::Machine, 27},
    {"Pool", ExprScope::Machine, 47},
    {"Adapter", ExprScope::Machine, 49},
    {"QV_Version", ExprScope::Machine, 62},
    {"LargePageMemory", ExprScope::Machine, 73},
    {"TotalMemory", ExprScope::Machine, 74},
    {"Connectivity", ExprScope::Machine, 75},
    {"LoadAvg", ExprScope::Machine, -1},
    {"Cpus", ExprScope::Machine, -1},
    {"Speed", ExprScope::Machine, -1},
    {"KeyboardIdle", ExprScope::Machine, -1},
    {"FreeRealMemory", ExprScope::Machine, -1},
    {"VirtualMemory", ExprScope::Machine, -1},
    {"Custom", ExprScope::Machine, -1},
    {"UserPrio", ExprScope::Step, -1},
    {"ClassSysprio", ExprScope::Step, -1},
    {"GroupSysprio", ExprScope::Step, -1},
    {"UserSysprio", ExprScope::Step, -1},
    {"QDate", ExprScope::Step, -1},
    {"ImageSize", ExprScope::Step, -1},
    {"Class", ExprScope::Step, -1},
    {"Owner", ExprScope::Step, -1},
    {"Group", ExprScope::Step, -1},
    {"Account", ExprScope::Step, -1},
    {"StepType", ExprScope::Step, -1},
    {"TotalTasks", ExprScope::Step, -1},
};

}  // namespace

const ExprName* expr_names(int* count) {
  // The size is computed from the array, so a new row is counted without a further edit. Callers
  // that pass null get just the table.
  if (count != nullptr) *count = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  return kNames;
}

const ExprName* find_expr_name(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ExprName& n : kNames) {
    // The first match wins, so a second row differing only in case could not be reached. Searching
    // "MEMORY" returns the row spelled "Memory".
    if (strcasecmp(n.name, name) == 0) return &n;
  }
  return nullptr;
}
