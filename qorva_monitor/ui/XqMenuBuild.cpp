/*
 * Describes the menus of the jobs, machines and messages panes in constant tables and turns them
 * into Motif widgets. xq_build_main_menus drives the work: it merges the label texts into the
 * display's resource database, reads xq_menu_context, and then fills each pane's menubar, with
 * row_exists and row_sensitive judging the rows by that context. Widget names are menu and row
 * names joined by underscores; the label lines and check_site_active depend on the same spelling,
 * so a renamed row changes all three. The Admin cascades are remembered so that tkSensitizeAdmin
 * can switch them after the menus are built.
 */
#include "qorva_monitor/ui/XqMenuBuild.h"

#include <Xm/CascadeB.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SeparatoG.h>
#include <Xm/Xm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqSenders.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqJobActions.h"
#include "qorva_monitor/ui/XqMachineActions.h"
#include "qorva_monitor/ui/XqMainActions.h"
#include "qorva_monitor/ui/XqMainWindow.h"
#include "qorva_monitor/ui/XqReportWindow.h"
#include "qorva_monitor/ui/XqSortWindows.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"

// Must be filled before menus are built, since the row tests read it and not their arguments.
// Changing it later leaves existing menus as they are; only check_site_active looks at it afresh
// on each call.
XqMenuContext xq_menu_context;
// Both hooks are null until set elsewhere. Their entries are greyed if the hook is null when the
// menu is built, and nothing here wakes them later, so set them before xq_build_main_menus.
XtCallbackProc xq_build_job_action = nullptr;
XtCallbackProc xq_submit_job_action = nullptr;

namespace {

// The fields are filled by position: flags, name, kind, label, action, data, submenu. data reaches
// the action as its client data and tells apart the rows that share one callback.
#define XQ_P(flags, name, label, action, data) \
  { flags, name, XqRowKind::Push, label, action, data, nullptr }
// A separator carries a name because it becomes a widget too; it has no label, so it gets no label
// line.
#define XQ_SEP(name) \
  { 0, name, XqRowKind::Separator, nullptr, nullptr, 0, nullptr }
#define XQ_C(flags, name, label, submenu) \
  { flags, name, XqRowKind::Cascade, label, nullptr, 0, submenu }
// The null name ends each loop over a table. Tables carry no count, so this row must stay last.
#define XQ_END \
  { 0, nullptr, XqRowKind::Push, nullptr, nullptr, 0, nullptr }

// FULL rows are left out in submit-only mode by row_exists itself; NOX is left to xq_entry_state,
// which gets the row's flags and the facts of the context.
constexpr int FULL = XQ_MENU_FULL_ONLY;
constexpr int NOX = XQ_MENU_NO_XCLUSTER;

// ---- The File menu of every pane ----------------------------------------------------------
// Build a Job opens the job builder's window with job type 0 (serial).
void MainBuildJob(Widget w, XtPointer, XtPointer call) {
  // The hook is read when the entry is chosen, not when the menu is built, hence the test. The
  // row's client data is not passed on; the hook gets null instead.
  if (xq_build_job_action) xq_build_job_action(w, nullptr, call);
}
// Submit a Job... opens the Submit a Job window of the job builder.
void MainSubmitJob(Widget w, XtPointer, XtPointer call) {
  if (xq_submit_job_action) xq_submit_job_action(w, nullptr, call);
}
// Used by the menubars of all three panes, each building its own widgets from it. A change here
// therefore shows in every pane, and the label lines leave out the pane's name.
const XqPulldownRow file_items[] = {
    XQ_P(XQ_MENU_BUILDER, "Build_Job", "Build a Job", MainBuildJob, 0),
    XQ_P(XQ_MENU_BUILDER, "Submit_Job", "Submit a Job...", MainSubmitJob, 0),
    XQ_P(FULL | XQ_MENU_JAVA | NOX, "Reservations", "Reservations", MainReserv, 0),
    XQ_SEP("Sep"),
    XQ_P(0, "Exit", "Exit", MainQuit, 0),
    XQ_END,
};

// ---- Jobs pane ----------------------------------------------------------------------------
const XqPulldownRow job_modify_gf_items[] = {
    XQ_P(0, "Connection", "Connection", JobModGfConnection, 0),
    XQ_P(0, "Partition", "Partition", JobModGfPartition, 0),
    XQ_P(0, "Rotate", "Rotate", JobModGfRotate, 0),
    XQ_P(0, "Shape", "Shape", JobModGfShape, 0),
    XQ_P(0, "Size", "Size", JobModGfSize, 0),
    XQ_END,
};
// A submenu's table has to be defined before the table whose cascade row points to it.
const XqPulldownRow job_modify_items[] = {
    XQ_P(0, "ConsCpus", "Consumable Cpus", JobModCpus, 0),
    XQ_P(0, "ConsMemory", "Consumable Memory", JobModMemory, 0),
    XQ_P(0, "Class", "Class", JobModClass, 0),
    XQ_P(0, "Account", "Account Number", JobModAccount, 0),
    XQ_C(XQ_MENU_GRIDFRAME, "GF", "Gridframe ...", job_modify_gf_items),
    XQ_END,
};
// JobCkpt serves all three rows and knows them by 1, 2 or 3.
const XqPulldownRow job_checkpoint_items[] = {
    XQ_P(0, "Continue", "Continue Step", JobCkpt, 1),
    XQ_P(0, "Terminate", "Terminate Step", JobCkpt, 2),
    XQ_P(0, "Hold", "Hold Step", JobCkpt, 3),
    XQ_END,
};
// JobHold is shared: 0 holds and 2 releases here, while the Admin menu adds 1 for a system hold.
// Rows without FULL, such as Cancel and Details, remain in submit-only mode.
const XqPulldownRow job_actions_items[] = {
    XQ_P(0, "Cancel", "Cancel", JobCancel, 0),
    XQ_P(FULL, "Priority", "Priority", JobPriority, 0),
    XQ_P(FULL, "Hold", "Hold", JobHold, 0),
    XQ_P(FULL, "Release", "Release From Hold", JobHold, 2),
    XQ_C(FULL, "Modify", "Modify ...", job_modify_items),
    XQ_C(FULL | XQ_MENU_CHECKPOINT, "Checkpoint", "Take Ckpt", job_checkpoint_items),
    XQ_P(FULL | NOX, "Bind", "Bind to Reservation", JobBind, 0),
    XQ_P(FULL | NOX, "Unbind", "Unbind from Reservation", JobUnBind, 0),
    XQ_P(NOX, "ExStatus", "Extended Status", JobExStatus, 0),
    XQ_P(0, "Details", "Details", JobDetails, 0),
    XQ_P(NOX, "ExDetails", "Extended Details", JobExDetails, 0),
    XQ_P(NOX, "Status", "Job Status Report", JobStatusReport, 0),
    XQ_P(XQ_MENU_RESOURCE_USE | NOX, "ResUse", "Resource Use", JobResUse, 0),
    XQ_P(XQ_MENU_GRIDFRAME, "GFJob", "Gridframe Job Status", JobStatusGF, 0),
    XQ_SEP("Sep"),
    XQ_P(0, "Select_All", "Select All", JobLineSelect, 0),
    XQ_P(0, "Deselect_All", "Deselect All", JobLineSelect, 1),
    XQ_END,
};
const XqPulldownRow job_refresh_items[] = {
    XQ_P(0, "Jobs", "Refresh Jobs", JobRefreshEntry, 0),
    XQ_P(0, "Auto", "Set Auto Refresh...", MainAutoJob, 0),
    XQ_SEP("Sep"),
    XQ_P(0, "All", "Refresh All", MainRefreshEntry, 0),
    XQ_END,
};
const XqPulldownRow job_sort_items[] = {
    XQ_P(0, "Set", "Set Sort Parameters", JobSetSort, 0),
    XQ_P(0, "Show", "Show Sort Parameters", JobShowSort, 0),
    XQ_END,
};
// The JobSelect numbers form one range over five tables, and each new entry needs a number of its
// own. Running, not running and all are 0 to 2 for users, 3 to 5 for machines, 7 to 9 for all jobs
// and 10 to 12 for groups; 6 is the choice by job id.
const XqPulldownRow job_select_all_items[] = {
    XQ_P(0, "Running", "Jobs Running", JobSelect, 7),
    XQ_P(0, "Idle", "Jobs Not In Running State", JobSelect, 8),
    XQ_P(0, "Jobs", "All Jobs", JobSelect, 9),
    XQ_END,
};
const XqPulldownRow job_select_user_items[] = {
    XQ_P(0, "Running", "Running Jobs For...", JobSelect, 0),
    XQ_P(0, "Idle", "Jobs Not In Running State For...", JobSelect, 1),
    XQ_P(0, "Jobs", "All Jobs For...", JobSelect, 2),
    XQ_END,
};
const XqPulldownRow job_select_machines_items[] = {
    XQ_P(0, "Running", "Running Jobs Submitted To...", JobSelect, 3),
    XQ_P(0, "Idle", "Jobs Not In Running State Submitted To...", JobSelect, 4),
    XQ_P(0, "All", "All Jobs Submitted To...", JobSelect, 5),
    XQ_END,
};
const XqPulldownRow job_select_group_items[] = {
    XQ_P(0, "Running", "Running Jobs In...", JobSelect, 10),
    XQ_P(0, "Idle", "Jobs Not In Running State In...", JobSelect, 11),
    XQ_P(0, "All", "All Jobs In...", JobSelect, 12),
    XQ_END,
};
const XqPulldownRow job_select_items[] = {
    XQ_C(0, "All", "All", job_select_all_items),
    XQ_C(0, "User", "User", job_select_user_items),
    XQ_C(0, "Machines", "Machines", job_select_machines_items),
    XQ_C(0, "Group", "Group", job_select_group_items),
    XQ_P(0, "Job_Id", "By Job Id...", JobSelect, 6),
    XQ_P(0, "Show", "Show Selection", JobShowQueryParms, 0),
    XQ_END,
};
// These share JobModify with the Admin rows below, which use 1 to 6, so the numbers 10 to 14 must
// not overlap with theirs.
const XqPulldownRow job_preempt_items[] = {
    XQ_P(0, "Suspend", "Suspend", JobModify, 10),    XQ_P(0, "Vacate", "Vacate", JobModify, 11),
    XQ_P(0, "Remove", "Remove", JobModify, 12),      XQ_P(0, "SysHold", "System Hold", JobModify, 13),
    XQ_P(0, "UserHold", "User Hold", JobModify, 14), XQ_END,
};
// Some names appear twice because the scheduler decides the form: Preempt is a plain entry with
// the gang flag and a cascade with the backfill flag, and NoPreempt sends 3 or 5, AllowPreempt 4
// or 6. The flags must keep such twins apart, or two widgets of one name would appear side by
// side.
const XqPulldownRow job_admin_items[] = {
    XQ_P(NOX, "Favor_User", "Favor User...", JobOrderUser, 0),
    XQ_P(NOX, "End_Favor_User", "UnFavor User...", JobOrderUser, 1),
    XQ_P(NOX, "Favor_Job", "Favor Job", JobOrderProc, 0),
    XQ_P(NOX, "End_Favor_Job", "UnFavor Job", JobOrderProc, 1),
    XQ_P(0, "Set_SysHold", "Syshold", JobHold, 1),
    XQ_P(0, "Release", "Release From Hold", JobHold, 2),
    XQ_P(XQ_MENU_GANG | XQ_MENU_API | NOX, "Preempt", "Preempt", JobModify, 1),
    XQ_C(XQ_MENU_BACKFILL | NOX, "Preempt", "Preempt", job_preempt_items),
    XQ_P(XQ_MENU_ANY_SCHEDULER | NOX, "Unpreempt", "Resume Preempted Job", JobModify, 2),
    XQ_P(XQ_MENU_GANG | NOX, "NoPreempt", "Prevent Preempt", JobModify, 3),
    XQ_P(XQ_MENU_BACKFILL | XQ_MENU_API | NOX, "NoPreempt", "Prevent Preempt", JobModify, 5),
    XQ_P(XQ_MENU_GANG | NOX, "AllowPreempt", "Allow Preempt", JobModify, 4),
    XQ_P(XQ_MENU_BACKFILL | XQ_MENU_API | NOX, "AllowPreempt", "Allow Preempt", JobModify, 6),
    XQ_P(NOX, "ExtendWall", "Extend Wall Clock limit ...", JobModExtWC, 0),
    XQ_P(NOX, "ModifyQSysprio", "Modify Job Priority ...", JobModQSysprio, 0),
    XQ_P(XQ_MENU_MULTICLUSTER | NOX, "MoveJob", "Move to another cluster ...", JobMove, 0),
    XQ_END,
};
// The number at the end of the name is more than a label: check_site_active reads it back from the
// widget name, and it must equal the data given to the action.
#define XQ_OPTION_ROWS(action)                                                            \
  XQ_P(0, "Option1", "Option1", action, 1), XQ_P(0, "Option2", "Option2", action, 2),     \
      XQ_P(0, "Option3", "Option3", action, 3), XQ_P(0, "Option4", "Option4", action, 4), \
      XQ_P(0, "Option5", "Option5", action, 5), XQ_P(0, "Option6", "Option6", action, 6), \
      XQ_P(0, "Option7", "Option7", action, 7), XQ_P(0, "Option8", "Option8", action, 8), \
      XQ_P(0, "Option9", "Option9", action, 9), XQ_P(0, "Option10", "Option10", action, 10)
const XqPulldownRow job_user_items[] = {XQ_OPTION_ROWS(UserJobEntry), XQ_END};
// The two Actions rows exclude each other: a full installation shows topic 3, submit-only mode
// topic 153. Admin help goes along with the Admin menu, which submit-only mode lacks.
const XqPulldownRow job_help_items[] = {
    XQ_P(0, "Overview", "Overview", tkHelp, 1),
    XQ_P(0, "File", "File", tkHelp, 2),
    XQ_P(FULL, "Actions", "Actions", tkHelp, 3),
    XQ_P(XQ_MENU_SO_ONLY, "Actions", "Actions", tkHelp, 153),
    XQ_P(0, "Refresh", "Refresh", tkHelp, 4),
    XQ_P(0, "Sort", "Sort", tkHelp, 5),
    XQ_P(0, "Select", "Select", tkHelp, 6),
    XQ_P(FULL, "Admin", "Admin", tkHelp, 8),
    XQ_END,
};

// ---- Machines pane ------------------------------------------------------------------------
const XqPulldownRow machine_gf_items[] = {
    XQ_P(0, "Info", "Status", HostGFInfo, 0),
    XQ_P(0, "Details", "Details", HostGFDetails, 0),
    XQ_P(0, "Base_Partitions", "Base Partitions", HostGFBasePartitions, 0),
    XQ_P(0, "Partitions", "Partitions", HostGFPartitions, 0),
    XQ_END,
};
// No row needs FULL here, since the menubar table drops the whole menu in submit-only mode.
const XqPulldownRow machine_actions_items[] = {
    XQ_P(0, "Details", "Details", HostDetails, 0),
    XQ_P(0, "Adapter_Details", "Adapter Details", HostAdapter, 0),
    XQ_P(0, "MCMs", "MCMs", HostMCMs, 0),
    XQ_P(0, "Floating_Resources", "Floating Resources", HostFloatingResources, 0),
    XQ_P(0, "Resources", "Machine Resources", HostResources, 0),
    XQ_P(XQ_MENU_MULTICLUSTER, "Cluster_Status", "Cluster Status", HostStatusX, 0),
    XQ_P(XQ_MENU_MULTICLUSTER, "Cluster_Config", "Cluster Config", HostClusters, 0),
    XQ_P(NOX, "Find_Central_Manager", "Find Central Manager", HostFindCM, 0),
    XQ_P(NOX, "Find_Qorva_Clients", "Find Public Scheduler", HostFindSchedd, 0),
    XQ_P(NOX, "Find_Scheduler", "Find Scheduler Type", HostFindScheduler, 0),
    XQ_C(XQ_MENU_GRIDFRAME, "GF_Status", "Gridframe ...", machine_gf_items),
    XQ_SEP("Sep"),
    XQ_P(0, "SelectAll", "Select All", HostLineSelect, 0),
    XQ_P(0, "DeselectAll", "Deselect All", HostLineSelect, 1),
    XQ_END,
};
const XqPulldownRow machine_refresh_items[] = {
    XQ_P(0, "Machines", "Refresh Machines", HostRefreshEntry, 0),
    XQ_P(0, "Auto", "Set Auto Refresh...", MainAutoHost, 0),
    XQ_SEP("Sep"),
    XQ_P(0, "All", "Refresh All", MainRefreshEntry, 0),
    XQ_END,
};
const XqPulldownRow machine_sort_items[] = {
    XQ_P(0, "Set", "Set Sort Parameters", MachineSetSort, 0),
    XQ_P(0, "Show", "Show Sort Parameters", MachineShowSort, 0),
    XQ_END,
};
// MachineSelect numbers run on from 1 to 7 here to 8, 9 and 10 in the table below, as one callback
// serves both.
const XqPulldownRow machine_state_items[] = {
    XQ_P(0, "Down", "Down", MachineSelect, 1),
    XQ_P(0, "Not_Down", "Not Down", MachineSelect, 2),
    XQ_P(0, "Flush", "Flush", MachineSelect, 3),
    XQ_P(0, "Suspend", "Suspend", MachineSelect, 4),
    XQ_P(0, "Drain", "Drain", MachineSelect, 5),
    XQ_P(0, "Admin_State", "Admin State", MachineSelect, 6),
    XQ_P(0, "Not_Admin", "Not Admin State", MachineSelect, 7),
    XQ_END,
};
const XqPulldownRow machine_select_items[] = {
    XQ_P(0, "All", "All", MachineSelect, 8),
    XQ_P(0, "Op_Sys", "By Op Sys", MachineSelect, 9),
    XQ_P(0, "Arch", "By Arch", MachineSelect, 10),
    XQ_C(0, "State", "By State", machine_state_items),
    XQ_P(0, "Show", "Show Selection", MachineShowQueryParms, 0),
    XQ_END,
};
// HostControl gets the data as the operation to carry out. The row by class goes to
// HostControlClass instead, so its number must not be moved to the plain callback.
const XqPulldownRow machine_drain_items[] = {
    XQ_P(0, "Daemons", "Daemons", HostControl, 70),
    XQ_P(0, "Schedd", "Schedd", HostControl, 16),
    XQ_P(0, "Startd", "Startd", HostControl, 17),
    XQ_P(0, "StartdByClass", "Startd By Class", HostControlClass, 115),
    XQ_END,
};
const XqPulldownRow machine_resume_items[] = {
    XQ_P(0, "Daemons", "Daemons", HostControl, 82),
    XQ_P(0, "Schedd", "Schedd", HostControl, 18),
    XQ_P(0, "Startd", "Startd", HostControl, 19),
    XQ_P(0, "StartdByClass", "Startd By Class", HostControlClass, 116),
    XQ_END,
};
const XqPulldownRow machine_fs_show_items[] = {
    XQ_P(0, "ShowALL", "All Shares", HostFairShareShowALLEntry, 0),
    XQ_P(0, "ShowUG", "User and Group Shares", tkHostFairShareShowUG, 0),
    XQ_END,
};
const XqPulldownRow machine_fs_items[] = {
    XQ_C(0, "Show", "Show", machine_fs_show_items),
    XQ_P(0, "Save", "Save historic data ...", HostFairShareSaveEntry, 0),
    XQ_P(0, "Restore", "Restore historic data ...", HostFairShareRestoreEntry, 0),
    XQ_P(0, "Reset", "Reset historic data", HostFairShareResetEntry, 0),
    XQ_END,
};
// The separators are numbered so that each has its own widget name within the menu. ConfigTasks
// depends on more than its flags: row_exists also wants the task guide installed.
const XqPulldownRow machine_admin_items[] = {
    XQ_P(NOX, "StartAll", "Start All", HostStartAll, 0),
    XQ_P(NOX, "Start", "Start Qorvane", HostControl, 69),
    XQ_P(NOX, "StartDrained", "Start Drained", HostControl, 119),
    XQ_P(NOX, "Stop", "Stop Qorvane", HostControl, 76),
    XQ_P(NOX, "StopAll", "Stop All", HostStopAll, 0),
    XQ_SEP("Sep1"),
    XQ_P(NOX, "reConfig", "reConfig", HostControl, 74),
    XQ_P(NOX, "Recycle", "Recycle", HostControl, 75),
    XQ_P(XQ_MENU_JAVA | NOX | XQ_MENU_TASK_GUIDE, "ConfigTasks", "Config Tasks", StartTG, 0),
    XQ_SEP("Sep2"),
    XQ_C(NOX, "Drain", "Drain", machine_drain_items),
    XQ_P(NOX, "Flush", "Flush", HostControl, 72),
    XQ_P(NOX, "Suspend", "Suspend", HostControl, 85),
    XQ_C(NOX, "Resume", "Resume", machine_resume_items),
    XQ_P(NOX, "PurgeSchedd", "Purge Schedd", HostPurge, 0),
    XQ_P(NOX, "Capture", "Capture Data", HostCapture, 38),
    XQ_P(NOX, "Collect", "Collect Account Data ...", HostCollectDataEntry, 0),
    XQ_P(NOX, "CollectRes", "Collect Reservation Data ...", HostCollectResDataEntry, 0),
    XQ_P(NOX, "Report", "Create Account Report ...", HostReportData, 0),
    XQ_P(NOX, "Version", "Version", HostVersionEntry, 0),
    XQ_SEP("Sep3"),
    XQ_C(NOX, "FairShare", "Fair Share Scheduling", machine_fs_items),
    XQ_END,
};
const XqPulldownRow machine_user_items[] = {XQ_OPTION_ROWS(UserMachineEntry), XQ_END};
// Help on Actions and Admin is shown only where those two menus exist, as both are left out of
// this pane's bar in submit-only mode.
const XqPulldownRow machine_help_items[] = {
    XQ_P(0, "Overview", "Overview", tkHelp, 1),   XQ_P(0, "File", "File", tkHelp, 9),
    XQ_P(FULL, "Actions", "Actions", tkHelp, 10), XQ_P(0, "Refresh", "Refresh", tkHelp, 11),
    XQ_P(0, "Sort", "Sort", tkHelp, 12),          XQ_P(0, "Select", "Select", tkHelp, 154),
    XQ_P(FULL, "Admin", "Admin", tkHelp, 13),     XQ_END,
};

// ---- Messages pane ------------------------------------------------------------------------
const XqPulldownRow message_actions_items[] = {
    XQ_P(0, "Clear", "Clear Window", MainMessageClear, 0),
    XQ_P(0, "File", "Start Logging to File...", MainMessageLogging, 0),
    XQ_P(0, "End", "End Logging to File", MainMessageNoLogging, 0),
    XQ_P(0, "Snapshot", "Snapshot Log...", MainMessageScreenSave, 0),
    XQ_END,
};
const XqPulldownRow message_help_items[] = {
    XQ_P(0, "File", "File", tkHelp, 57),
    XQ_P(0, "Actions", "Actions", tkHelp, 14),
    XQ_END,
};

// ---- Debug menus (no label resources: the entries show their names) ------------------------
const XqPulldownRow debug1_items[] = {
    XQ_P(0, "Override_Host", nullptr, MainDebugOverrideHost, 0),
    XQ_P(0, "Remove_Host", nullptr, MainDebugRemoveHost, 0),
    XQ_P(0, "Query_Host", nullptr, MainDebugQueryHost, 0),
    XQ_P(0, "Hold_Host", nullptr, MainDebugHoldHost, 0),
    XQ_SEP("Sep"),
    XQ_P(0, "Restart", nullptr, MainRestart, 0),
    XQ_END,
};
// The data are running numbers from 0 to 10 and not the D_ values themselves, so a row inserted in
// the middle must not shift the numbers after it.
const XqPulldownRow debug2_items[] = {
    XQ_P(0, "D_ALWAYS", nullptr, MainDebugSet, 0),     XQ_P(0, "D_TERMLOG", nullptr, MainDebugSet, 1),
    XQ_P(0, "D_XDR", nullptr, MainDebugSet, 2),        XQ_P(0, "D_MALLOC", nullptr, MainDebugSet, 3),
    XQ_P(0, "D_NOHEADER", nullptr, MainDebugSet, 4),   XQ_P(0, "D_LOAD", nullptr, MainDebugSet, 5),
    XQ_P(0, "D_PROC", nullptr, MainDebugSet, 6),       XQ_P(0, "D_FULLDEBUG", nullptr, MainDebugSet, 7),
    XQ_P(0, "D_STANZAS", nullptr, MainDebugSet, 8),    XQ_P(0, "D_FILES", nullptr, MainDebugSet, 9),
    XQ_P(0, "D_GUI_DEBUG", nullptr, MainDebugSet, 10), XQ_END,
};

#undef XQ_P
#undef XQ_SEP
#undef XQ_C
#undef XQ_END
#undef XQ_OPTION_ROWS

// The Admin cascades, in build order (the Jobs pane's, then the Machines pane's).
Widget admin_menu_array[2] = {nullptr, nullptr};

// A row that fails here gets no widget at all, while one that fails row_sensitive is shown greyed.
// menu is the name of the top-level menu even for rows in submenus; help is the menubar's number,
// 54 for machines, and 0 below the first level.
bool row_exists(const XqPulldownRow& row, const char* menu, int help) {
  const XqMenuContext& c = xq_menu_context;
  if ((row.flags & XQ_MENU_FULL_ONLY) && c.submit_only) return false;
  if ((row.flags & XQ_MENU_SO_ONLY) && !c.submit_only) return false;
  // The task-guide entry is a row of the machine pane's Admin menu only.
  if ((row.flags & XQ_MENU_TASK_GUIDE) && std::strcmp(menu, "Admin") == 0 && help == 54 && !c.task_guide) return false;
  // Scheduler type, multicluster, Java, gridframe and the like are judged in one place from the
  // facts gathered by xq_read_menu_context.
  return xq_entry_state(row.flags, c.facts).exists;
}

bool row_sensitive(const XqPulldownRow& row) {
  const XqMenuContext& c = xq_menu_context;
  if (row.flags & XQ_MENU_UNAVAILABLE) return false;
  if (row.flags & XQ_MENU_BUILDER) {
    // Both builder rows carry the same flag, so the action tells which hook to test; any builder
    // row other than Submit a Job counts as opening the builder.
    XtCallbackProc opens = row.action == MainSubmitJob ? xq_submit_job_action : xq_build_job_action;
    if (opens == nullptr) return false;
  }
  bool sensitive = xq_entry_state(row.flags, c.facts).sensitive;
  // Replaces the answer of xq_entry_state rather than adding to it: for checkpoint rows the
  // configuration alone decides.
  if (row.flags & XQ_MENU_CHECKPOINT) sensitive = c.checkpoint;
  return sensitive;
}

// "Admin" and "Preempt" give "Admin_Preempt", and a row below it "Admin_Preempt_Suspend".
// build_rows and add_label_lines both go through here, which keeps the widgets and their label
// lines matched.
std::string joined(const char* a, const char* b) { return std::string(a) + "_" + b; }

// Builds the rows of table into pulldown, names prefixed by prefix.
void build_rows(Widget pulldown, const char* menu, const char* prefix, const XqPulldownRow* table, int help) {
  const XqMenuContext& c = xq_menu_context;
  // Walks the table in order, so rows appear in the menu as they are written; a cascade row fills
  // its own pulldown by calling this function again.
  for (const XqPulldownRow* row = table; row->name; ++row) {
    if (!row_exists(*row, menu, help)) continue;
    std::string name = joined(prefix, row->name);
    Widget entry = nullptr;
    switch (row->kind) {
      case XqRowKind::Separator:
        entry = XtVaCreateManagedWidget(name.c_str(), xmSeparatorGadgetClass, pulldown, nullptr);
        break;
      case XqRowKind::Cascade: {
        // The pulldown comes first because the cascade button takes it as XmNsubMenuId when
        // created.
        Widget sub = XmCreatePulldownMenu(pulldown, const_cast<char*>("_pulldown"), nullptr, 0);
        entry = XtVaCreateManagedWidget(name.c_str(), xmCascadeButtonWidgetClass, pulldown, XmNsubMenuId, sub, nullptr);
        // The entry's full name becomes the prefix of the next level, while menu stays the
        // top-level name that the tests on it expect.
        build_rows(sub, menu, name.c_str(), row->submenu, 0);
        break;
      }
      case XqRowKind::Push:
        entry = XtVaCreateManagedWidget(name.c_str(), xmPushButtonWidgetClass, pulldown, nullptr);
        break;
    }
    XtSetSensitive(entry, row_sensitive(*row) ? True : False);
    // A second test for site entries, which can only grey what the first left usable:
    // "userJob_Option3" needs its own resource to be true. With the whole pulldown switched off it
    // is skipped, as tkFillMenubar then greys the cascade itself.
    if (std::strcmp(menu, "userJob") == 0 && c.user_job_pulldown && !check_site_active(name.c_str()))
      XtSetSensitive(entry, False);
    if (std::strcmp(menu, "userMachine") == 0 && c.user_machine_pulldown && !check_site_active(name.c_str()))
      XtSetSensitive(entry, False);
    // The number travels inside the pointer, so an action must convert its client data back and
    // not follow it. Cascades and separators have no action and get no callback.
    if (row->action) XtAddCallback(entry, XmNactivateCallback, row->action, reinterpret_cast<XtPointer>(row->data));
  }
}

// The resources of the user entries, read from toplevel.
struct UserResources {
  // Xt writes into this struct by offset and size, so the fields must keep the Xt types named in
  // the resource list of read_user_options.
  Boolean enabled;
  String command;
  Boolean parameter;
  String output;
};

void read_user_options(const char* stem, XqUserOption* options, bool* enabled) {
  // Both arrays need room for ten entries. With the stem "userJob_Option", i = 0 reads
  // userJob_Option1 and its _command, _parameter and _output.
  for (int i = 0; i < 10; ++i) {
    std::string name = std::string(stem) + std::to_string(i + 1);
    std::string cls = name;
    // By X custom the class is the name with a capital first letter: userJob_Option1 becomes
    // UserJob_Option1.
    cls[0] = static_cast<char>(std::toupper(cls[0]));
    std::string names[4] = {name, name + "_command", name + "_parameter", name + "_output"};
    std::string classes[4] = {cls, cls + "_command", cls + "_parameter", cls + "_output"};
    // The entries point into the strings of names and classes, which must therefore outlive the
    // XtGetApplicationResources call. An unset resource yields False or a null string.
    XtResource res[4] = {
        {const_cast<char*>(names[0].c_str()), const_cast<char*>(classes[0].c_str()), const_cast<char*>(XtRBoolean),
         sizeof(Boolean), XtOffsetOf(UserResources, enabled), const_cast<char*>(XtRImmediate), (XtPointer)False},
        {const_cast<char*>(names[1].c_str()), const_cast<char*>(classes[1].c_str()), const_cast<char*>(XtRString),
         sizeof(String), XtOffsetOf(UserResources, command), const_cast<char*>(XtRString), nullptr},
        {const_cast<char*>(names[2].c_str()), const_cast<char*>(classes[2].c_str()), const_cast<char*>(XtRBoolean),
         sizeof(Boolean), XtOffsetOf(UserResources, parameter), const_cast<char*>(XtRImmediate), (XtPointer)False},
        {const_cast<char*>(names[3].c_str()), const_cast<char*>(classes[3].c_str()), const_cast<char*>(XtRString),
         sizeof(String), XtOffsetOf(UserResources, output), const_cast<char*>(XtRString), nullptr},
    };
    UserResources values{};
    XtGetApplicationResources(toplevel, &values, res, 4, nullptr, 0);
    options[i].enabled = values.enabled;
    // An unset string arrives as null and is stored as empty text, so readers of the options need
    // no null test.
    options[i].command = values.command ? values.command : "";
    options[i].parameter = values.parameter;
    options[i].output = values.output ? values.output : "";
    // Kept a second time in the context, where check_site_active looks it up by number.
    enabled[i] = values.enabled;
  }
}

// Reads one Boolean straight into the local variable, hence offset 0; an unset resource counts as
// False.
bool read_bool(const char* name, const char* cls) {
  Boolean value = False;
  XtResource res = {
      const_cast<char*>(name),         const_cast<char*>(cls), const_cast<char*>(XtRBoolean), sizeof(Boolean), 0,
      const_cast<char*>(XtRImmediate), (XtPointer)False};
  XtGetApplicationResources(toplevel, &value, &res, 1, nullptr, 0);
  return value;
}

// Whether BIN holds an executable qvtg (the task guide).
bool task_guide_installed() {
  // With an empty directory the path would become "/qvtg", a program in the root directory, so
  // this answers no before the path is built.
  if (config_info.bin_dir.length() == 0) return false;
  std::string program = std::string(config_info.bin_dir.c_str()) + "/qvtg";
  return access(program.c_str(), X_OK) == 0;
}

void add_label_lines(std::vector<std::string>& out, const char* pane, const char* prefix, const XqPulldownRow* table,
                     bool file_menu) {
  for (const XqPulldownRow* row = table; row->name; ++row) {
    std::string name = joined(prefix, row->name);
    // Rows without a label, such as separators, get no line. Sort's first row in the jobs pane
    // gives "*job_status*Sort_Set.labelString: Set Sort Parameters", while a File row gives
    // "*File_Exit.labelString: Exit". Flags are not looked at, so rows that will not be built get
    // their lines too.
    if (row->label) {
      std::string spec = file_menu ? "*" + name : std::string("*") + pane + "*" + name;
      out.push_back(spec + ".labelString: " + row->label);
    }
    // The prefix grows exactly as in build_rows, so a nested row's line names the widget that
    // function creates.
    if (row->submenu) add_label_lines(out, pane, name.c_str(), row->submenu, file_menu);
  }
}

void add_bar_lines(std::vector<std::string>& out, const char* pane, const XqMenubarRow* table) {
  for (const XqMenubarRow* bar = table; bar->name; ++bar) {
    const bool file_menu = std::strcmp(bar->name, "File") == 0;
    // The dot before the name ties the line to a direct child of the menubar, giving for instance
    // "*job_status*menubar.Sort.labelString: Sort".
    if (bar->label) out.push_back(std::string("*") + pane + "*menubar." + bar->name + ".labelString: " + bar->label);
    add_label_lines(out, pane, bar->name, bar->pulldown, file_menu);
  }
}

// Climbs from the list and asks each ancestor for a child named "menubar". A null list or a pane
// without one yields null, and the caller leaves that pane out.
Widget menubar_of(Widget list) {
  // list -> its scrolled window -> the pane's form, which holds "menubar".
  for (Widget w = list; w; w = XtParent(w)) {
    if (Widget bar = XtNameToWidget(w, "menubar")) return bar;
  }
  return nullptr;
}

}  // namespace

// The name serves as the cascade's widget name and as the prefix of its rows. Of the flags,
// tkFillMenubar tests just XQ_MENU_FULL_ONLY and the XQ_BAR_ ones; others would have no effect on
// a bar entry.
const XqMenubarRow job_menu_items[] = {
    {0, "File", "File", file_items},
    {0, "Actions", "Actions", job_actions_items},
    {0, "Refresh", "Refresh", job_refresh_items},
    {0, "Sort", "Sort", job_sort_items},
    {0, "Select", "Select", job_select_items},
    {XQ_BAR_ADMIN | XQ_MENU_FULL_ONLY, "Admin", "Admin", job_admin_items},
    {XQ_BAR_USER_JOB, "userJob", "userJob", job_user_items},
    {XQ_BAR_HELP, "Help", "Help", job_help_items},
    {0, nullptr, nullptr, nullptr},
};
// Actions carries the full-only flag here but not in the jobs pane, whose Actions menu survives in
// submit-only mode with fewer rows.
const XqMenubarRow machine_menu_items[] = {
    {0, "File", "File", file_items},
    {XQ_MENU_FULL_ONLY, "Actions", "Actions", machine_actions_items},
    {0, "Refresh", "Refresh", machine_refresh_items},
    {0, "Sort", "Sort", machine_sort_items},
    {0, "Select", "Select", machine_select_items},
    {XQ_BAR_ADMIN | XQ_MENU_FULL_ONLY, "Admin", "Admin", machine_admin_items},
    {XQ_BAR_USER_MACHINE, "userMachine", "userMachine", machine_user_items},
    {XQ_BAR_HELP, "Help", "Help", machine_help_items},
    {0, nullptr, nullptr, nullptr},
};
const XqMenubarRow message_menu_items[] = {
    {0, "File", "File", file_items},
    {0, "Actions", "Actions", message_actions_items},
    {XQ_BAR_HELP, "Help", "Help", message_help_items},
    {0, nullptr, nullptr, nullptr},
};
// These go into the messages pane's bar, behind its own menus, if the "debug" resource is true.
const XqMenubarRow debug_menu_items[] = {
    {0, "Debug1", nullptr, debug1_items},
    {0, "Debug2", nullptr, debug2_items},
    {0, nullptr, nullptr, nullptr},
};

// Returns a fresh context and leaves xq_menu_context alone; the caller must store the result
// before building, since the row tests read the global. As a side effect it fills UserJobOptions
// and UserMachineOptions.
XqMenuContext xq_read_menu_context(bool submit_only) {
  XqMenuContext c;
  c.submit_only = submit_only;
  c.facts.sched_type = config_info.sched_type.c_str();
  c.facts.multicluster = config_info.mcluster_name.length() > 0;
  // No Java runtime is looked for at start-up, so the reservations program cannot be started.
  c.facts.java = false;
  c.facts.resource_use = config_info.resource_use != 0;
  c.facts.xcluster = XCluster.length() > 0;
  c.facts.gridframe = config_info.gridframe_enabled != 0;
  c.administrator = Is_Tovlan_Administrator != 0;
  c.checkpoint = config_info.checkpoint_enabled != 0;
  c.task_guide = task_guide_installed();
  // Resources can be read only through a widget. Without toplevel the configuration part is still
  // filled in and the user menu fields keep their initial values.
  if (toplevel) {
    c.user_job_pulldown = read_bool("userJobPulldown", "UserJobPulldown");
    c.user_machine_pulldown = read_bool("userMachinePulldown", "UserMachinePulldown");
    read_user_options("userJob_Option", UserJobOptions, c.user_job_enabled);
    read_user_options("userMachine_Option", UserMachineOptions, c.user_machine_enabled);
  }
  return c;
}

// Gives the verdict on a row without creating a widget, by the same two functions the builder
// uses. It depends on the current xq_menu_context.
XqEntryState xq_row_state(const XqPulldownRow& row, const char* menu, int help) {
  return {row_exists(row, menu, help), row_sensitive(row)};
}

Widget tkBuildPulldownMenu(Widget parent, const char* name, const XqPulldownRow* table, int help) {
  Widget pulldown = XmCreatePulldownMenu(parent, const_cast<char*>("_pulldown"), nullptr, 0);
  Widget cascade = XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, parent, nullptr);
  // The pulldown is attached only if the table has a first row; an empty or null table must not
  // leave a button that opens an empty menu.
  if (table && table->name) XtVaSetValues(cascade, XmNsubMenuId, pulldown, nullptr);
  // The name is passed twice, as the menu's name and as the first prefix, so the rows of "Sort"
  // become "Sort_Set" and "Sort_Show".
  build_rows(pulldown, name, name, table, help);
  return cascade;
}

void tkFillMenubar(Widget menubar, const XqMenubarRow* table, int help) {
  const XqMenuContext& c = xq_menu_context;
  for (const XqMenubarRow* bar = table; bar->name; ++bar) {
    if ((bar->flags & XQ_MENU_FULL_ONLY) && c.submit_only) continue;
    Widget cascade = tkBuildPulldownMenu(menubar, bar->name, bar->pulldown, help);
    // Motif places the widget named here at the far end of the menubar, whatever its position in
    // the table.
    if (bar->flags & XQ_BAR_HELP) XtVaSetValues(menubar, XmNmenuHelpWidget, cascade, nullptr);
    if (bar->flags & XQ_BAR_ADMIN) {
      // The cascade takes the first free slot, so the order of the tkFillMenubar calls decides
      // which pane owns which slot. With both taken a further cascade is not remembered and
      // tkSensitizeAdmin will not reach it.
      for (Widget& slot : admin_menu_array) {
        if (slot == nullptr) {
          slot = cascade;
          break;
        }
      }
      // The cascade is recorded even when greyed, so that it can be enabled later if the user
      // turns out to be an administrator.
      if (!c.administrator) XtSetSensitive(cascade, False);
    }
    // Greys the whole user menu at once; the tests of single entries in build_rows apply only when
    // the menu is switched on.
    if ((bar->flags & XQ_BAR_USER_JOB) && !c.user_job_pulldown) XtSetSensitive(cascade, False);
    if ((bar->flags & XQ_BAR_USER_MACHINE) && !c.user_machine_pulldown) XtSetSensitive(cascade, False);
  }
}

// For a parent that has no menubar yet, unlike xq_build_main_menus, which fills existing ones. The
// help number both registers the bar and reaches the row tests.
Widget tkBuildMenubar(Widget parent, const XqMenubarRow* table, int help) {
  Widget menubar = XmCreateMenuBar(parent, const_cast<char*>("menubar"), nullptr, 0);
  tk_register_help(menubar, help);
  tkFillMenubar(menubar, table, help);
  // Managed after filling, so the bar is laid out once with all its entries.
  XtManageChild(menubar);
  return menubar;
}

// Acts on both panes together and passes over empty slots, so it may be called before the menus
// exist or in submit-only mode, where no Admin menu is built.
void tkSensitizeAdmin(int on) {
  for (Widget w : admin_menu_array)
    if (w) XtSetSensitive(w, on ? True : False);
}

int check_site_active(const char* name) {
  if (!name) return 0;
  // Starts at the end of the name and steps back over its digits: "userJob_Option10" leaves "10",
  // so n is 10 and slot 9 is read. A name without digits leaves empty text, which atoi turns into
  // 0, and the range test below answers 0.
  const char* digits = name + std::strlen(name);
  while (digits > name && digits[-1] >= '0' && digits[-1] <= '9') --digits;
  const int n = std::atoi(digits);
  if (n < 1 || n > 10) return 0;
  // 14 and 18 are the lengths of the two stems, so the number after the stem takes no part in the
  // comparison. They must follow any change of the names.
  if (std::strncmp(name, "userJob_Option", 14) == 0) return xq_menu_context.user_job_enabled[n - 1];
  if (std::strncmp(name, "userMachine_Option", 18) == 0) return xq_menu_context.user_machine_enabled[n - 1];
  return 0;
}

std::vector<std::string> xq_menu_fallbacks() {
  std::vector<std::string> out;
  // The pane names must be those of widgets above the menubars, or the label lines match nothing.
  // The debug menus are not listed, as their rows have no labels.
  add_bar_lines(out, "job_status", job_menu_items);
  add_bar_lines(out, "machine_status", machine_menu_items);
  add_bar_lines(out, "message_area", message_menu_items);
  // The File rows are the same in the three panes: one line each.
  std::vector<std::string> unique;
  // Keeps the first of equal lines and the order of the rest. It also folds the Admin rows that
  // occur twice under one name and label.
  for (const std::string& l : out)
    if (std::find(unique.begin(), unique.end(), l) == unique.end()) unique.push_back(l);
  return unique;
}

void xq_merge_menu_fallbacks(Display* display) {
  XrmDatabase fallback = nullptr;
  // The database starts out null; the first line put into it creates it.
  for (const std::string& line : xq_menu_fallbacks()) XrmPutLineResource(&fallback, line.c_str());
  for (const std::string& line : xq_sort_window_fallbacks()) XrmPutLineResource(&fallback, line.c_str());
  for (const std::string& line : xq_report_window_fallbacks()) XrmPutLineResource(&fallback, line.c_str());
  XrmDatabase db = XtDatabase(display);
  // False lets entries already in the display's database win, so a label set by the user or site
  // is kept over the built-in text. The call also consumes fallback, so it must not be used or
  // destroyed afterwards.
  XrmCombineDatabase(fallback, &db, False);
}

namespace {
// Adapts a double click in the list to the Details action of the menu. The list's own call data is
// held back, so JobDetails and HostDetails get null for it on this path.
void job_double_click(Widget w, XtPointer, XtPointer) { JobDetails(w, nullptr, nullptr); }
void machine_double_click(Widget w, XtPointer, XtPointer) { HostDetails(w, nullptr, nullptr); }
}  // namespace

// The order matters: labels are read when a widget is created, so the merge comes first, and the
// context must be stored before any row is judged. The lists and their menubars have to exist
// already. Calling it twice would add the menus a second time.
void xq_build_main_menus(bool submit_only) {
  xq_merge_menu_fallbacks(XtDisplay(toplevel));
  xq_menu_context = xq_read_menu_context(submit_only);
  tk_install_action_sink();
  // 52, 54 and 55 are passed as the help numbers of the three bars. Changing 54 would also break
  // row_exists, which knows the machine pane by it.
  if (Widget bar = menubar_of(job_status)) tkFillMenubar(bar, job_menu_items, 52);
  if (Widget bar = menubar_of(machine_status)) tkFillMenubar(bar, machine_menu_items, 54);
  if (Widget bar = menubar_of(message_area.text)) {
    tkFillMenubar(bar, message_menu_items, 55);
    if (read_bool("debug", "Debug")) tkFillMenubar(bar, debug_menu_items, 0);
  }
  if (job_status) XtAddCallback(job_status, XmNdefaultActionCallback, job_double_click, nullptr);
  if (machine_status) XtAddCallback(machine_status, XmNdefaultActionCallback, machine_double_click, nullptr);
  // Hands over the switch for the Admin menus once their slots are filled.
  xq_set_admin_sensitizer(tkSensitizeAdmin);
}

// A slot other than 0 or 1 gives null, as does one not yet filled.
Widget TEST_admin_menu(int slot) { return slot >= 0 && slot < 2 ? admin_menu_array[slot] : nullptr; }
// Frees the slots for another build without destroying the widgets. Without it the slots would
// keep cascades of a window already destroyed, and new ones would not be recorded.
void TEST_forget_admin_menus() { admin_menu_array[0] = admin_menu_array[1] = nullptr; }
