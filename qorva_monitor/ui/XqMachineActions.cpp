#include "qorva_monitor/ui/XqMachineActions.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "qorva_monitor/core/XqCommands.h"
#include "qorva_monitor/core/XqFormat.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqLookup.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqReports.h"
#include "qorva_monitor/core/XqRunner.h"
#include "qorva_monitor/core/XqSenders.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqSortWindows.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

int arg(XtPointer data) { return static_cast<int>(reinterpret_cast<intptr_t>(data)); }

const XqMessage XQ_TITLE_CAPTURE{34, 61, "Capture Account Data"};
const XqMessage XQ_ASK_PURGE{34, 154, "Purge schedd on selected machines. Are you sure?"};
const XqMessage XQ_ASK_START_ALL{34, 23, "Start ALL machines. Are you sure?"};
const XqMessage XQ_ASK_STOP_ALL{34, 24, "Stop ALL machines. Are you sure?"};
const XqMessage XQ_TITLE_SELECT_OPSYS{34, 59, "Select by Operating System"};
const XqMessage XQ_TITLE_SELECT_ARCH{34, 60, "Select by Architecture"};
const XqMessage XQ_TITLE_INFORMATION{34, 102, "Information"};
const XqMessage XQ_TEXT_NO_DRAINED{34, 1, "There are no drained or draining classes for the selected machines."};
const XqMessage XQ_TEXT_NO_AVAILABLE{34, 2, "There are no available classes for the selected machines."};
const XqMessage XQ_LABEL_CLASSES{34, 72, "Class Selections"};
// The 2539-120 message names the action by these titles (as the catalogue writes them).
const XqMessage XQ_ACTION_DRAIN_CLASS{34, 5, "Drain Startd By Class"};
const XqMessage XQ_ACTION_RESUME_CLASS{34, 4, "Resume Startd By Class"};

struct Question {
  int code;
  XqMessage text;
};
const Question kQuestions[] = {
    {16, {34, 16, "DRAIN Qorvane Schedd on the selected machines. Are you sure? "}},
    {17, {34, 17, "DRAIN Qorvane Startd on the selected machines. Are you sure? "}},
    {18, {34, 21, "RESUME Schedd on the selected machines. Are you sure? "}},
    {19, {34, 22, "RESUME Startd on the selected machines. Are you sure? "}},
    {69, {34, 11, "START Qorvane on the selected machines. Are you sure? "}},
    {70, {34, 15, "DRAIN Qorvane on the selected machines. Are you sure? "}},
    {72, {34, 18, "FLUSH Qorvane on the selected machines. Are you sure? "}},
    {74, {34, 13, "RECONFIG Qorvane on the selected machines. Are you sure? "}},
    {75, {34, 14, "RECYCLE Qorvane on the selected machines. Are you sure? "}},
    {76, {34, 12, "STOP Qorvane on the selected machines. Are you sure? "}},
    {82, {34, 20, "RESUME Execution on the selected machines. Are you sure? "}},
    {85, {34, 19, "SUSPEND All Jobs on the selected machines. Are you sure? "}},
    {119, {34, 130, "START Qorvane DRAINED on the selected machines. Are you sure? "}},
};

// A detail popup: its command, whether it needs a selection, title, help and the message when
// the command gave nothing.
struct Popup {
  XqLines (*lines)(const std::vector<string>& machines);
  bool needs_selection;
  XqMessage title;
  int help;
  const XqMessage* empty;
};

void popup(const Popup& p) {
  std::vector<string> machines;
  if (p.needs_selection) {
    machines = xq_selected_machines();
    if (machines.empty()) {
      xq_msg(XQ_MSG, &XQ_MSG_NO_HOST_FOR_DETAILS);
      return;
    }
  }
  XqLines lines = p.lines(machines);
  if (lines.empty()) {
    xq_msg(XQ_MSG, p.empty);
    return;
  }
  tkStringsPopup(lines, xq_text(p.title), p.help);
}

void redraw_machines() {
  if (machine_status) tkListRefresh(machine_status, xq_std_lines(cmd_StatusStrings));
}

// ---- Sorting --------------------------------------------------------------------------------

int g_sort_primary = -1;
int g_sort_secondary = -1;

bool sortable(int code, bool primary) {
  if (code == 0 || (code >= 5 && code <= 12) || code == 14 || code == 15) return true;
  return code == XQ_NO_SORT && !primary;
}

struct SortLine {
  int code;
  const XqMessage* primary;
  const XqMessage* secondary;
};
const SortLine kSortLines[] = {
    {0, &XQ_MSG_HOST_SORT_P_NAME, &XQ_MSG_HOST_SORT_S_NAME},
    {5, &XQ_MSG_HOST_SORT_P_PRIORITY, &XQ_MSG_HOST_SORT_S_PRIORITY},
    {6, &XQ_MSG_HOST_SORT_P_RUNNING, &XQ_MSG_HOST_SORT_S_RUNNING},
    {7, &XQ_MSG_HOST_SORT_P_ACTIVE, &XQ_MSG_HOST_SORT_S_ACTIVE},
    {8, &XQ_MSG_HOST_SORT_P_STARTD, &XQ_MSG_HOST_SORT_S_STARTD},
    {9, &XQ_MSG_HOST_SORT_P_LDAVG, &XQ_MSG_HOST_SORT_S_LDAVG},
    {10, &XQ_MSG_HOST_SORT_P_IDLE, &XQ_MSG_HOST_SORT_S_IDLE},
    {11, &XQ_MSG_HOST_SORT_P_ARCH, &XQ_MSG_HOST_SORT_S_ARCH},
    {12, &XQ_MSG_HOST_SORT_P_OPSYS, &XQ_MSG_HOST_SORT_S_OPSYS},
    {14, &XQ_MSG_HOST_SORT_P_QUEUED, &XQ_MSG_HOST_SORT_S_QUEUED},
    {15, &XQ_MSG_HOST_SORT_P_SCHEDD, &XQ_MSG_HOST_SORT_S_SCHEDD},
    {16, &XQ_MSG_HOST_SORT_NO_SORT, &XQ_MSG_HOST_SORT_S_NO_SORT},
    {-1, &XQ_MSG_HOST_SORT_P_NONE, &XQ_MSG_HOST_SORT_S_NONE},
};

struct ShowLine {
  int code;
  const XqMessage* message;
};
const ShowLine kShowLines[] = {
    {1, &XQ_MSG_HOSTS_DOWN},
    {2, &XQ_MSG_HOSTS_NOT_DOWN},
    {3, &XQ_MSG_HOSTS_FLUSHED},
    {4, &XQ_MSG_HOSTS_SUSPENDED},
    {5, &XQ_MSG_HOSTS_DRAINED},
    {6, &XQ_MSG_HOSTS_ADMIN_STATE},
    {7, &XQ_MSG_HOSTS_NOT_ADMIN_STATE},
    {8, &XQ_MSG_HOSTS_ALL},
};

int g_previous_selection = 8;

// ---- Class dialogue -------------------------------------------------------------------------

Widget append_field(Widget box) { return XtNameToWidget(box, "*Text_Append"); }

std::string field_text(Widget field) {
  char* v = field ? XmTextFieldGetString(field) : nullptr;
  std::string out = v ? v : "";
  XtFree(v);
  return out;
}

void class_append(Widget box, const std::string& highlighted) {
  Widget field = append_field(box);
  std::string collected = field_text(field);
  if (highlighted.empty() && collected.empty()) return;
  if (!highlighted.empty() && !collected.empty()) {
    std::vector<string> words = xq_words(collected);
    if (std::find(words.begin(), words.end(), string(highlighted.c_str())) != words.end()) {
      XBell(XtDisplay(box), 100);
      xq_msg(XQ_MSG, &XQ_MSG_CLASS_LISTED, highlighted.c_str());
      return;
    }
  }
  collected += highlighted + " ";
  XmTextFieldSetString(field, const_cast<char*>(collected.c_str()));
}

}  // namespace

std::vector<string> xq_words(const std::string& text) {
  std::vector<string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w)
    if (std::find(out.begin(), out.end(), string(w.c_str())) == out.end()) out.emplace_back(w.c_str());
  return out;
}

std::vector<string> xq_selected_machines() {
  std::vector<string> names;
  if (!machine_status) return names;
  tkGetSelectedItems(machine_status, xq_std_lines(cmd_StatusStrings));
  for (int index : cmd_SelectedItems)
    if (index >= 0 && index < static_cast<int>(cmd_StatusList.size())) names.push_back(cmd_StatusList[index]->name);
  return names;
}

const XqMessage* xq_control_question(int code) {
  for (const Question& q : kQuestions)
    if (q.code == code) return &q.text;
  return nullptr;
}

// ---- Refresh, details, Find -----------------------------------------------------------------

void HostRefreshEntry(Widget, XtPointer, XtPointer) { xq_refresh_machines(); }

void HostDetails(Widget, XtPointer, XtPointer) {
  popup({cmdHostStatusLong, true, {34, 99, "Machine Details"}, 60, &XQ_MSG_NO_HOST_DETAILS});
}
void HostAdapter(Widget, XtPointer, XtPointer) {
  popup({cmdMachineAdapters, true, {34, 107, "Machine Adapter Information"}, 210, &XQ_MSG_NO_ADAPTERS});
}
void HostMCMs(Widget, XtPointer, XtPointer) {
  popup({cmdMachineMCMs, true, {34, 146, "Machine MCMs Information"}, 270, &XQ_MSG_NO_HOST_DETAILS});
}
void HostFloatingResources(Widget, XtPointer, XtPointer) {
  popup({[](const std::vector<string>&) { return cmdHostFloatingResources(); },
         false,
         {34, 109, "Floating Resources"},
         212,
         &XQ_MSG_NO_FLOATING});
}
void HostResources(Widget, XtPointer, XtPointer) {
  // The selection is read; none means the resources of no particular machine.
  popup({[](const std::vector<string>&) { return cmdHostResources(xq_selected_machines()); },
         false,
         {34, 110, "Machine Resources"},
         213,
         &XQ_MSG_NO_MACHINE_RESOURCES});
}
void HostStatusX(Widget, XtPointer, XtPointer) {
  popup({[](const std::vector<string>&) { return cmdHostStatusX(); },
         false,
         {34, 142, "Cluster Status"},
         279,
         &XQ_MSG_NO_CLUSTER_INFO});
}
void HostClusters(Widget, XtPointer, XtPointer) {
  popup({[](const std::vector<string>&) { return cmdHostClusters(); },
         false,
         {34, 143, "Cluster Configuration"},
         280,
         &XQ_MSG_NO_CLUSTER_INFO});
}
void HostGFInfo(Widget, XtPointer, XtPointer) {
  popup({[](const std::vector<string>&) { return cmdMachineGF("qvstatus -b "); },
         false,
         {34, 165, "Gridframe Machine Information"},
         295,
         &XQ_MSG_NO_GRIDFRAME_INFO});
}
void HostGFDetails(Widget, XtPointer, XtPointer) {
  popup({[](const std::vector<string>&) { return cmdMachineGF("qvstatus -b -l "); },
         false,
         {34, 166, "Gridframe Machine Details"},
         296,
         &XQ_MSG_NO_GRIDFRAME_INFO});
}
void HostGFBasePartitions(Widget, XtPointer, XtPointer) {
  popup({[](const std::vector<string>&) { return cmdMachineGF("qvstatus -B all "); },
         false,
         {34, 168, "Gridframe Machine Base Partitions"},
         299,
         &XQ_MSG_NO_GRIDFRAME_INFO});
}
void HostGFPartitions(Widget, XtPointer, XtPointer) {
  // Shown under the base partitions' title, as the window has always been titled.
  popup({[](const std::vector<string>&) { return cmdMachineGF("qvstatus -P all "); },
         false,
         {34, 168, "Gridframe Machine Base Partitions"},
         298,
         &XQ_MSG_NO_GRIDFRAME_INFO});
}

void HostFindCM(Widget, XtPointer, XtPointer) { cmdFindCM(); }
void HostFindSchedd(Widget, XtPointer, XtPointer) { cmdFindSchedd(); }
void HostFindScheduler(Widget, XtPointer, XtPointer) { cmdFindScheduler(); }

void HostLineSelect(Widget, XtPointer data, XtPointer) {
  if (!machine_status) return;
  if (arg(data) == 0)
    tkListSelectAll(machine_status);
  else
    tkListDeselectAll(machine_status);
}

// ---- Admin ----------------------------------------------------------------------------------

void HostControl(Widget, XtPointer data, XtPointer) {
  const int code = arg(data);
  std::vector<string> machines = xq_selected_machines();
  if (machines.empty()) {
    // A reconfiguration without a selection reconfigures this machine, without asking.
    if (code == 74) {
      hostReallyControl(code, {}, machines);
      return;
    }
    xq_msg(XQ_MSG, &XQ_MSG_NO_HOST_SELECTED);
    return;
  }
  auto run = [code, machines] { hostReallyControl(code, {}, machines); };
  if (!Prompt) {
    run();
    return;
  }
  const XqMessage* question = xq_control_question(code);
  if (!question) return;
  xq_confirm(XQ_TITLE_ADMIN, *question, run);
}

void HostControlClass(Widget, XtPointer data, XtPointer) {
  std::vector<string> machines = xq_selected_machines();
  if (machines.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_HOST_SELECTED);
    return;
  }
  tkSelectClass(toplevel, arg(data), machines);
}

void tkSelectClass(Widget parent, int kind, const std::vector<string>& machines) {
  std::vector<string> found;
  int rc = cmdClassSelection(kind, machines, found);
  tkShowClassDialogue(parent, kind, machines, found, rc);
}

void tkShowClassDialogue(Widget parent, int kind, const std::vector<string>& machines, const std::vector<string>& found,
                         int rc) {
  const bool drain = kind == 115;
  if (rc != 0 && found.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_CLASSES, xq_text(drain ? XQ_ACTION_DRAIN_CLASS : XQ_ACTION_RESUME_CLASS));
    return;
  }
  std::vector<std::string> classes;
  for (const string& c : found)
    if (std::find(classes.begin(), classes.end(), c.c_str()) == classes.end()) classes.emplace_back(c.c_str());
  if (classes.empty()) {
    if (drain)
      tkInformationDialogue(parent, "class_select", xq_text(XQ_TITLE_INFORMATION), xq_text(XQ_TEXT_NO_AVAILABLE),
                            nullptr, nullptr, 170);
    else
      tkInformationDialogue(parent, "class_select", xq_text(XQ_TITLE_RESUME_CLASS), xq_text(XQ_TEXT_NO_DRAINED),
                            nullptr, nullptr, 171);
    return;
  }
  TkChoices c;
  c.name = drain ? "class_drain" : "class_resume";
  c.title = xq_text(drain ? XQ_TITLE_DRAIN_CLASS : XQ_TITLE_RESUME_CLASS);
  c.list_label = xq_text(XQ_LABEL_CLASSES);
  c.items = classes;
  c.help = 172;
  c.apply = class_append;
  c.ok = [kind, machines](Widget box, const std::string& highlighted) {
    std::string collected = field_text(append_field(box)) + highlighted;
    XmTextFieldSetString(append_field(box), const_cast<char*>(collected.c_str()));
    hostReallyControl(kind, xq_words(collected), machines);
  };
  Widget box = tkCreateChoicesBox(parent, c);
  // The chosen classes collect in a field of their own; the box's own text field stays hidden
  // (it still holds the highlighted class).
  XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_TEXT));
  XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_SELECTION_LABEL));
  Widget work = XtVaCreateWidget("work", xmRowColumnWidgetClass, box, nullptr);
  XtVaCreateManagedWidget("Text_Append", xmTextFieldWidgetClass, work, nullptr);
  Widget all = XtVaCreateManagedWidget("all_classes", xmPushButtonWidgetClass, work, nullptr);
  struct All {
    int kind;
    std::vector<string> machines;
  };
  auto* record = new All{kind, machines};
  XtAddCallback(
      all, XmNactivateCallback,
      [](Widget w, XtPointer data, XtPointer) {
        const All* a = static_cast<const All*>(data);
        hostReallyControl(a->kind, {string("allclasses")}, a->machines);
        for (Widget s = w; s; s = XtParent(s)) {
          if (XtIsShell(s)) {
            XtDestroyWidget(s);
            break;
          }
        }
      },
      record);
  XtAddCallback(
      all, XmNdestroyCallback, [](Widget, XtPointer data, XtPointer) { delete static_cast<All*>(data); }, record);
  XtManageChild(work);
}

void HostPurge(Widget, XtPointer, XtPointer) {
  std::vector<string> machines = xq_selected_machines();
  if (machines.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_PURGE_NO_MACHINES);
    return;
  }
  xq_confirm(XQ_TITLE_ADMIN, XQ_ASK_PURGE, [machines] {
    cmdHostPurge(machines);
    xq_refresh_machines();
  });
}

void HostCapture(Widget, XtPointer, XtPointer) {
  std::vector<string> machines = xq_selected_machines();
  if (machines.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_CAPTURE_NO_HOST);
    return;
  }
  TkPromptSpec spec;
  spec.label = 149;
  spec.title = xq_text(XQ_TITLE_CAPTURE);
  spec.help = 150;
  tkPrompt(toplevel, spec,
           [machines](const std::string& text) { hostReallyControl(38, {string(text.c_str())}, machines); });
}

void HostStartAll(Widget, XtPointer, XtPointer) {
  xq_confirm(
      XQ_TITLE_ADMIN, XQ_ASK_START_ALL,
      [] {
        xq_runner().system("qvctl -g start");
        xq_msg(XQ_MSG, &XQ_MSG_STARTING_ALL);
      },
      true);
}

void HostStopAll(Widget, XtPointer, XtPointer) {
  xq_confirm(
      XQ_TITLE_ADMIN, XQ_ASK_STOP_ALL,
      [] {
        xq_runner().system("qvctl -g stop");
        xq_msg(XQ_MSG, &XQ_MSG_STOPPING_ALL);
      },
      true);
}

void StartTG(Widget, XtPointer, XtPointer) { xq_runner().system("qvtg"); }

void HostCollectDataEntry(Widget, XtPointer, XtPointer) { HostCollectData(xq_selected_machines()); }
void HostCollectResDataEntry(Widget, XtPointer, XtPointer) { HostCollectResData(xq_selected_machines()); }
void HostVersionEntry(Widget, XtPointer, XtPointer) { HostVersion(xq_selected_machines()); }
void HostFairShareShowALLEntry(Widget, XtPointer, XtPointer) { HostFairShareShowALL(); }
void HostFairShareSaveEntry(Widget, XtPointer, XtPointer) { HostFairShareSave(); }
void HostFairShareRestoreEntry(Widget, XtPointer, XtPointer) { HostFairShareRestore(); }
void HostFairShareResetEntry(Widget, XtPointer, XtPointer) { HostFairShareReset(); }

namespace {
Widget g_fss_shell = nullptr, g_fss_users = nullptr, g_fss_groups = nullptr;

void fss_ok(Widget w, XtPointer, XtPointer) {
  cmdSetFSSUser(field_text(g_fss_users).c_str());
  cmdSetFSSGroup(field_text(g_fss_groups).c_str());
  std::string line = cmdSetFSS_UG();
  if (!line.empty())
    HostReallySetFairShareUG(line);
  else
    HostFairShareShowALL();
  tkDialog_Popdown(w);
}

Widget fss_field(Widget form, const char* name, Widget above, int help) {
  Widget row = XtVaCreateManagedWidget("form", xmFormWidgetClass, form, XmNleftAttachment, XmATTACH_FORM,
                                       XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                                       above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, nullptr);
  Widget label = XtVaCreateManagedWidget(name, xmLabelWidgetClass, row, XmNleftAttachment, XmATTACH_FORM,
                                         XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
  Widget input = XtVaCreateManagedWidget("input", xmTextFieldWidgetClass, row, XmNleftAttachment, XmATTACH_WIDGET,
                                         XmNleftWidget, label, XmNrightAttachment, XmATTACH_FORM, XmNeditable, True,
                                         XmNcursorPositionVisible, True, nullptr);
  tk_register_help(input, help);
  return input;
}
}  // namespace

void tkHostFairShareShowUG(Widget, XtPointer, XtPointer) {
  if (!g_fss_shell) {
    const ActionAreaItem rows[] = {
        {"Ok", fss_ok, nullptr},
        {"Cancel", nullptr, nullptr},
        {"Help", tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(311))},
    };
    Widget work = tkCreate_Custom_Dialogue(toplevel, "fss", rows, 3, true);
    Widget form = XtVaCreateManagedWidget("fssform", xmFormWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                          XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    g_fss_users = fss_field(form, "Users", nullptr, 309);
    g_fss_groups = fss_field(form, "Groups", XtParent(g_fss_users), 310);
    XtManageChild(work);
    g_fss_shell = tkTopShell(work);
  }
  XtPopup(g_fss_shell, XtGrabNone);
}

// ---- Sort and selection ---------------------------------------------------------------------

void MachineSetSort(Widget, XtPointer, XtPointer) { tkCreate_HostSort_Window(); }

void MachineShowSort(Widget, XtPointer, XtPointer) {
  auto line = [](int code) -> const SortLine* {
    for (const SortLine& l : kSortLines)
      if (l.code == code) return &l;
    return nullptr;
  };
  if (const SortLine* l = line(MachineSortParametersPrimary))
    xq_msg(XQ_MSG, l->primary);
  else
    xq_msg(XQ_MSG, &XQ_MSG_HOST_SORT_P_UNKNOWN, static_cast<long>(MachineSortParametersPrimary));
  if (const SortLine* l = line(MachineSortParametersSecondary))
    xq_msg(XQ_MSG, l->secondary);
  else
    xq_msg(XQ_MSG, &XQ_MSG_HOST_SORT_S_UNKNOWN, static_cast<long>(MachineSortParametersSecondary));
}

void HostSort(int code) {
  if (code == g_sort_primary) return;
  g_sort_primary = code;
  xqorva_dprintf(XQ_TRACE, 0, "HostSort by (%d)\n", code);
  if (code == XQ_NO_SORT) {
    cmdResortMachineList(code, -1);
    // The answer's own order comes back only with a new answer.
    xq_refresh_machines();
    redraw_machines();
    return;
  }
  if (!sortable(code, true)) return;
  cmdResortMachineList(code, -1);
  redraw_machines();
}

void HostSort2(int code) {
  if (code == g_sort_secondary) return;
  g_sort_secondary = code;
  xqorva_dprintf(XQ_TRACE, 0, "Secondary HostSort by (%d)\n", code);
  if (!sortable(code, false)) return;
  cmdResortMachineList(-1, code);
  redraw_machines();
}

void TEST_reset_machine_sort_memory() { g_sort_primary = g_sort_secondary = -1; }

void HostResetSelect() { HostSelectionParameters = g_previous_selection; }

void MachineSelect(Widget, XtPointer data, XtPointer) {
  const int code = arg(data);
  g_previous_selection = HostSelectionParameters;
  HostSelectionParameters = code;
  if (code >= 1 && code <= 8) {
    xq_refresh_machines();
    return;
  }
  if (code != 9 && code != 10) return;
  const bool opsys = code == 9;
  TkPromptSpec spec;
  spec.label = opsys ? 110 : 112;
  spec.help = opsys ? 111 : 113;
  spec.title = xq_text(opsys ? XQ_TITLE_SELECT_OPSYS : XQ_TITLE_SELECT_ARCH);
  spec.preset = (opsys ? HostOpSysSelectionString : HostArchSelectionString).c_str();
  tkPrompt(
      toplevel, spec,
      [opsys](const std::string& text) {
        if (text.empty()) {
          HostResetSelect();
          xq_msg(XQ_MSG, opsys ? &XQ_MSG_SELECT_NO_OPSYS : &XQ_MSG_SELECT_NO_ARCH);
          return;
        }
        (opsys ? HostOpSysSelectionString : HostArchSelectionString) = text.c_str();
        xq_refresh_machines();
      },
      HostResetSelect);
}

void MachineShowQueryParms(Widget, XtPointer, XtPointer) {
  const int code = HostSelectionParameters;
  if (code == 9) {
    xq_msg(XQ_MSG, &XQ_MSG_HOSTS_OPSYS, HostOpSysSelectionString.c_str());
    return;
  }
  if (code == 10) {
    xq_msg(XQ_MSG, &XQ_MSG_HOSTS_ARCH, HostArchSelectionString.c_str());
    return;
  }
  for (const ShowLine& l : kShowLines)
    if (l.code == code) xq_msg(XQ_MSG, l.message);
}

void UserMachineEntry(Widget, XtPointer data, XtPointer) { UserMachineDefined(arg(data), xq_selected_machines()); }
