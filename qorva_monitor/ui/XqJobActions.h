// The Jobs pane's menu actions: cancelling, holding, releasing, reprioritising and modifying the
// selected jobs through the system's own commands (the senders of qorva_monitor/core/
// XqSenders.h put the ids of the jobs the user may act on behind each command), the detail
// windows, choosing which jobs the list shows (Select), sorting it (Sort and the sort window),
// and the user-defined entries.
//
// An action on selected jobs first takes the selection from the Jobs pane; with none selected
// it prints 2539-009 and does nothing else. Actions that change jobs ask first in the "verify"
// dialogue while the prompt resource is on, and refresh the job list one second after the
// command was started (checkpointing: seven seconds).
//
// Every entry is an XtCallbackProc whose client data is the entry's argument (an int).
//
// Thread safety: owned by the toolkit's event thread; the selection memory and the sort memory
// are plain globals.
#ifndef QV_MONITOR_UI_XQJOBACTIONS_H
#define QV_MONITOR_UI_XQJOBACTIONS_H

#include <X11/Intrinsic.h>

#include <vector>

#include "qorva_monitor/core/XqDprintf.h"

struct qproc;

#define XQ_ACTION(name) void name(Widget, XtPointer, XtPointer)
XQ_ACTION(JobCancel);
XQ_ACTION(JobPriority);
XQ_ACTION(JobHold);  // 0 hold, 1 system hold, 2 release
XQ_ACTION(JobModCpus);
XQ_ACTION(JobModMemory);
XQ_ACTION(JobModClass);
XQ_ACTION(JobModAccount);
XQ_ACTION(JobModGfConnection);
XQ_ACTION(JobModGfPartition);
XQ_ACTION(JobModGfRotate);
XQ_ACTION(JobModGfShape);
XQ_ACTION(JobModGfSize);
XQ_ACTION(JobModExtWC);
XQ_ACTION(JobModQSysprio);
XQ_ACTION(JobCkpt);  // 1 continue, 2 terminate, 3 hold
XQ_ACTION(JobBind);
XQ_ACTION(JobUnBind);
XQ_ACTION(JobExStatus);
XQ_ACTION(JobDetails);  // also the list's double click
XQ_ACTION(JobExDetails);
XQ_ACTION(JobStatusReport);
XQ_ACTION(JobResUse);
XQ_ACTION(JobStatusGF);
XQ_ACTION(JobLineSelect);  // 0 select all, 1 deselect all
XQ_ACTION(JobRefreshEntry);
XQ_ACTION(JobSetSort);
XQ_ACTION(JobShowSort);
XQ_ACTION(JobSelect);  // the filter code
XQ_ACTION(JobShowQueryParms);
XQ_ACTION(JobOrderUser);  // 0 favour, 1 end favour
XQ_ACTION(JobOrderProc);
XQ_ACTION(JobModify);  // the preemption control type
XQ_ACTION(JobMove);
XQ_ACTION(UserJobEntry);  // the option number 1-10
#undef XQ_ACTION

// The titles and questions of the job actions (set 34).
inline constexpr XqMessage XQ_TITLE_CANCEL_JOB{34, 66, "Cancel Job"};
inline constexpr XqMessage XQ_ASK_CANCEL{34, 7, "Cancel selected jobs. Are you sure?"};
inline constexpr XqMessage XQ_TITLE_ACTIONS{34, 65, "Actions"};
inline constexpr XqMessage XQ_ASK_PRIORITY{34, 6, "Change priority on selected jobs?"};
inline constexpr XqMessage XQ_TITLE_HOLD{34, 67, "Hold"};
inline constexpr XqMessage XQ_ASK_HOLD{34, 8, "Place selected jobs in HOLD.  Are you sure?"};
inline constexpr XqMessage XQ_ASK_SYSHOLD{34, 9, "Place selected jobs in System HOLD.  Are you sure?"};
inline constexpr XqMessage XQ_ASK_RELEASE{34, 10, "Release selected jobs from HOLD.  Are you sure?"};
inline constexpr XqMessage XQ_TITLE_PREEMPTION{34, 125, "Control Preemption"};

// The selected job rows of the Jobs pane (tkGetSelectedItems); false with 2539-009 when none.
bool xq_job_selection();
std::vector<const qproc*> xq_selected_jobs();

// The sort window's setters (sort codes of qorva_monitor/core/XqFormat.h): a code equal to the
// last one applied on that side does nothing; an unknown code is traced and ignored. Dispatch
// order (either side) and no sort (primary) fetch the list again, since those orders are the
// query's.
void JobSort(int code);
void JobSort2(int code);
// The two lines of JobShowSort for the current keys.
void xq_show_job_sort(int primary, int secondary);
// Makes the previous job filter current again (a cancelled or empty selection).
void JobResetSelect();
// Forgets the sort memory (both sides back to -1).
void TEST_reset_job_sort_memory();

#endif
