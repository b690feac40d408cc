// The Machines pane's menu actions: the detail windows of the selected machines, the Find
// entries, the daemon controls of the Admin menu (drain, resume, start, stop, ... each asking
// first in the "verify" dialogue while the prompt resource is on; qorva_monitor/core/
// XqCommands.h runs them and refreshes the list 5 seconds later), drain and resume by class
// through the class dialogue, which machines the list shows (Select), sorting (Sort and the sort
// window), and the dispatch of the accounting, version and fair-share entries.
//
// Every entry is an XtCallbackProc whose client data is the entry's argument (an int).
//
// Thread safety: owned by the toolkit's event thread; the selection and sort memory are plain
// globals.
#ifndef QV_MONITOR_UI_XQMACHINEACTIONS_H
#define QV_MONITOR_UI_XQMACHINEACTIONS_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

#include "lib/string.h"
#include "qorva_monitor/core/XqDprintf.h"

#define XQ_ACTION(name) void name(Widget, XtPointer, XtPointer)
XQ_ACTION(HostRefreshEntry);
XQ_ACTION(HostDetails);  // also the list's double click
XQ_ACTION(HostAdapter);
XQ_ACTION(HostMCMs);
XQ_ACTION(HostFloatingResources);
XQ_ACTION(HostResources);
XQ_ACTION(HostStatusX);
XQ_ACTION(HostClusters);
XQ_ACTION(HostFindCM);
XQ_ACTION(HostFindSchedd);
XQ_ACTION(HostFindScheduler);
XQ_ACTION(HostGFInfo);
XQ_ACTION(HostGFDetails);
XQ_ACTION(HostGFBasePartitions);
XQ_ACTION(HostGFPartitions);
XQ_ACTION(HostLineSelect);  // 0 select all, 1 deselect all
XQ_ACTION(HostStartAll);
XQ_ACTION(HostStopAll);
XQ_ACTION(HostControl);       // the control code
XQ_ACTION(HostControlClass);  // 115 drain, 116 resume by class
XQ_ACTION(HostPurge);
XQ_ACTION(HostCapture);
XQ_ACTION(StartTG);
XQ_ACTION(HostCollectDataEntry);
XQ_ACTION(HostCollectResDataEntry);
XQ_ACTION(HostVersionEntry);
XQ_ACTION(HostFairShareShowALLEntry);
XQ_ACTION(tkHostFairShareShowUG);
XQ_ACTION(HostFairShareSaveEntry);
XQ_ACTION(HostFairShareRestoreEntry);
XQ_ACTION(HostFairShareResetEntry);
XQ_ACTION(MachineSetSort);
XQ_ACTION(MachineShowSort);
XQ_ACTION(MachineSelect);  // the selection code
XQ_ACTION(MachineShowQueryParms);
XQ_ACTION(UserMachineEntry);  // the option number 1-10
#undef XQ_ACTION

inline constexpr XqMessage XQ_TITLE_ADMIN{34, 68, "Admin"};
inline constexpr XqMessage XQ_TITLE_DRAIN_CLASS{34, 5, "Drain Startd by Class"};
inline constexpr XqMessage XQ_TITLE_RESUME_CLASS{34, 4, "Resume Startd by Class"};

// The names of the selected machine lines (tkGetSelectedItems over the machine lines).
std::vector<string> xq_selected_machines();
// The question of a control code (set 34), null for a code that has none.
const XqMessage* xq_control_question(int code);

// The class dialogue of drain (115) and resume (116) by class for the selected machines.
void tkSelectClass(Widget parent, int kind, const std::vector<string>& machines);
// The dialogue part of tkSelectClass for the classes found (rc: cmdClassSelection's answer):
// 2539-120 when the lookup failed and found nothing, an information dialogue when no class is
// left after duplicates are dropped, else the choices box "class_drain" / "class_resume" with
// Apply (collect the highlighted class), OK (the collected classes) and all_classes.
void tkShowClassDialogue(Widget parent, int kind, const std::vector<string>& machines, const std::vector<string>& found,
                         int rc);
// The words of a blank-separated text.
std::vector<string> xq_words(const std::string& text);

// The sort window's setters (machine sort codes of qorva_monitor/core/XqFormat.h).
void HostSort(int code);
void HostSort2(int code);
// Makes the previous machine selection current again.
void HostResetSelect();
void TEST_reset_machine_sort_memory();

#endif
