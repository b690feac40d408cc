// The job and machine sort windows: two radio groups side by side (primary and secondary key),
// one toggle per sort code, each choice handed at once to the list's setter (JobSort, JobSort2,
// HostSort, HostSort2). Created on first use, then only popped up again; every opening shows
// the start-up resources' keys (job_sort, job_sort_2nd, machine_sort, machine_sort_2nd) without
// calling the setters.
//
// Thread safety: owned by the toolkit's event thread.
#ifndef QV_MONITOR_UI_XQSORTWINDOWS_H
#define QV_MONITOR_UI_XQSORTWINDOWS_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

// One toggle: its widget name, label and sort code.
struct XqSortToggle {
  const char* name;
  const char* label;
  int code;
};
const std::vector<XqSortToggle>& xq_job_sort_toggles();
const std::vector<XqSortToggle>& xq_machine_sort_toggles();

// Opens the window (Sort > Set Sort Parameters); returns its shell.
Widget tkCreate_JobSort_Window();
Widget tkCreate_HostSort_Window();

// The label and title resource lines of the two windows.
std::vector<std::string> xq_sort_window_fallbacks();

#endif
