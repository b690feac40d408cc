// The lines of the job and machine lists: a row made into its fixed-width line (no row: the
// heading) with the column widths and labels of XqParams.h, and the re-sorts by a primary and
// a secondary sort code that rebuild every line.
//
// Job sort codes: 0 owner, 1 queue date, 2 usage, 3 class, 4 schedd host, 5 priority, 8 state,
// 13 running machine, 16 no sort, 17 job group, 18 dispatch order. Machine sort codes: 0 name,
// 5 priority, 6 startd running jobs, 7 schedd running jobs, 8 startd state, 9 load average,
// 10 keyboard idle, 11 architecture, 12 operating system, 14 schedd queued jobs, 15 schedd
// state, 16 no sort. Other codes have no comparator.
//
// Lines have no length limit (a wide column setting makes a wide line).
//
// Thread safety: owned by the front end's event thread.
#ifndef QV_MONITOR_CORE_XQFORMAT_H
#define QV_MONITOR_CORE_XQFORMAT_H

#include <vector>

#include "lib/string.h"

struct qproc;
struct gui_status_line;

constexpr int XQ_NO_SORT = 16;

// The formatted line of each row of cmd_ProcList / cmd_StatusList, same index.
extern std::vector<string> cmd_ProcStrings;
extern std::vector<string> cmd_StatusStrings;

// The job line of row, or the job heading for null.
string format_proc_gui(const qproc* row);
// The machine line of row, or the machine heading for null. A keyboard idle above 9999 is
// stored back into the row as 9999.
string format_status_gui(gui_status_line* row);

// Comparators (negative, zero, positive); a null entry has no comparator.
using XqJobCompare = int (*)(const qproc* a, const qproc* b);
using XqMachineCompare = int (*)(const gui_status_line* a, const gui_status_line* b);
extern const XqJobCompare job_compare[19];
extern const XqMachineCompare machine_compare[18];

int cmdJobNameCompare(const qproc* a, const qproc* b);
int cmdJobDateCompare(const qproc* a, const qproc* b);
// The rows carry no usage figure: every pair compares equal (the order stays).
int cmdJobUsageCompare(const qproc* a, const qproc* b);
int cmdJobClassCompare(const qproc* a, const qproc* b);
int cmdJobMachineCompare(const qproc* a, const qproc* b);
int cmdJobPriorityCompare(const qproc* a, const qproc* b);
int cmdJobStateCompare(const qproc* a, const qproc* b);
int cmdJobRunMachineCompare(const qproc* a, const qproc* b);
int cmdJobGroupCompare(const qproc* a, const qproc* b);
int cmdJobDispatchCompare(const qproc* a, const qproc* b);
// The dispatch rank of a state code; 99 for a code outside the table.
int state_order(int state);

// Re-sorts the rows and rebuilds every line. A key of -1 keeps the current one
// (JobSortParametersPrimary ...); any other becomes current. An unknown primary code is
// reported (2539-072 / 2539-074) and leaves the order as it is; an unknown secondary code
// (2539-073 / 2539-075) skips the secondary sort. Lines are rebuilt in every case, so they
// always match the rows.
void cmdResortJobList(int primary, int secondary);
void cmdResortMachineList(int primary, int secondary);

#endif
