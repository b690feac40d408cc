// The machine status command's formatted (-f) and raw (-r) listings: the columns the user
// names by category words ("%n", "%sts", "%l", ...), one machine a line; -f in fixed-width
// columns under a heading, -r joined by "!" for programs to read.
//
// Thread safety: owned by the command's main thread (the column-width flags are process
// globals that, once set, stay set for the rest of the run).
#ifndef QV_COMMANDS_MACHINEFORMAT_H
#define QV_COMMANDS_MACHINEFORMAT_H

#include <vector>

#include "commands/lib/MachineStatus.h"

// Room for the category ids of one run.
constexpr int kMachineCategoryCapacity = 32;

// Set by Set_F_FORMAT_Flags and never cleared: some record needs the wide column.
extern int F_FORMAT_virt_mem_64, F_FORMAT_real_mem_64, F_FORMAT_exe_disk_64, F_FORMAT_load_avg_large;

namespace machine_status {
// The 19 machine categories, with the contract of the job query's CheckUserFormat: 0 and
// the id for a new name, -2 and the id for a repeated one, -1 (id -1) for an unknown name.
int CheckUserFormat(const char* word, const int* codes, int count, int* code);
}  // namespace machine_status

// Widens the columns some record of records needs.
void Set_F_FORMAT_Flags(const std::vector<MACH_STATUS_SHORT>& records);
// With null the heading, else the record's line.
void DisplayUser_F_Format(const int* codes, int count, const MACH_STATUS_SHORT* r);
// The record's raw line; nothing for null.
void DisplayUser_R_Format(const int* codes, int count, const MACH_STATUS_SHORT* r);

#endif
