/*
 * Builds the two sort windows and turns a click on a toggle into a call of the matching sort
 * setter. build_window makes two groups through build_group, which hands every toggle a Choice for
 * the shared callback and records it in toggles_of under the window's work area. The tkCreate
 * functions build a window once, keep its shell in a static pointer, and on every call run
 * show_startup_keys over that record before popping the shell up.
 */
#include "qorva_monitor/ui/XqSortWindows.h"

#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "qorva_monitor/ui/XqJobActions.h"
#include "qorva_monitor/ui/XqMachineActions.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

struct Choice {
  void (*setter)(int);
  int code;
};

void chosen(Widget, XtPointer data, XtPointer call) {
  auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
  // A radio box reports the toggle that goes off as well as the one that comes on. Without this
  // test the old key would be set too. A call without callback data counts as a choice.
  if (cbs && !cbs->set) return;
  const Choice* c = static_cast<const Choice*>(data);
  c->setter(c->code);
}

// The code of a start-up sort resource (a sort word), deflt when unset or unknown.
int startup_code(const char* resource, int deflt) {
  String word = nullptr;
  std::string cls = resource;
  cls[0] = static_cast<char>(std::toupper(cls[0]));
  // Asked for as a plain string, not as Sort_type, so the converter does not report a bad word a
  // second time. The null default leaves word null when the resource is unset.
  XtResource res = {const_cast<char*>(resource),
                    const_cast<char*>(cls.c_str()),
                    const_cast<char*>(XtRString),
                    sizeof(String),
                    0,
                    const_cast<char*>(XtRString),
                    nullptr};
  XtGetApplicationResources(toplevel, &word, &res, 1, nullptr, 0);
  if (!word) return deflt;
  bool ok = false;
  int code = xq_sort_code(word, &ok);
  return ok ? code : deflt;
}

// A window's toggles with their codes and the start-up code of their group.
struct Placed {
  Widget toggle;
  int code;
  int initial;
};
// Finds or makes the list of one work area. The reference holds only until another work area is
// added, because growing the outer vector moves its entries, so build_group fetches it again for
// each toggle. Both groups of a window share one list: 20 entries for jobs, ten a group.
std::vector<Placed>& toggles_of(Widget work) {
  static std::vector<std::pair<Widget, std::vector<Placed>>> windows;
  for (auto& w : windows)
    if (w.first == work) return w.second;
  windows.push_back({work, {}});
  return windows.back().second;
}

// Every opening shows the start-up keys, without calling the setters.
void show_startup_keys(Widget shell) {
  // The lookup must yield the widget that build_group used as the key. Any other pointer would get
  // a new, empty list and no toggle would change.
  Widget work = XtNameToWidget(shell, "*work_area");
  // Without notification Motif does not turn off the other toggles of a radio box, so each one
  // that does not match is cleared here. Otherwise the last choice would stay lit beside the
  // start-up key.
  for (const Placed& p : toggles_of(work)) XmToggleButtonSetState(p.toggle, p.code == p.initial, False);
}

// One radio group: a form with the group's label and a radio box of the toggles.
void build_group(Widget work, const char* name, int left, int right, const std::vector<XqSortToggle>& toggles,
                 void (*setter)(int), int initial, int help) {
  // left and right are hundredths of the parent's width, since build_window sets the fraction base
  // to 100: the primary group runs from 0 to 50. The form is managed last, after its children.
  Widget form = XtVaCreateWidget("form", xmFormWidgetClass, work, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
                                 XmATTACH_FORM, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, left,
                                 XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, right, nullptr);
  Widget label = XtVaCreateManagedWidget(name, xmLabelWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  Widget radio = XmCreateRadioBox(form, const_cast<char*>("input"), nullptr, 0);
  XtVaSetValues(radio, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNpacking, XmPACK_TIGHT,
                XmNradioAlwaysOne, True, nullptr);
  tk_register_help(radio, help);
  for (const XqSortToggle& t : toggles) {
    Widget b = XtVaCreateManagedWidget(t.name, xmToggleButtonWidgetClass, radio, nullptr);
    toggles_of(work).push_back({b, t.code, initial});
    // Lives as long as the window, which is never destroyed.
    XtAddCallback(b, XmNvalueChangedCallback, chosen, new Choice{setter, t.code});
  }
  XtManageChild(radio);
  XtManageChild(form);
}

Widget build_window(const char* name, const char* primary, const char* secondary,
                    const std::vector<XqSortToggle>& toggles, void (*set1)(int), void (*set2)(int), int initial1,
                    int initial2, int help) {
  const ActionAreaItem rows[] = {
      {"Close", nullptr, nullptr},
      {"Help", tkHelp, reinterpret_cast<XtPointer>(static_cast<intptr_t>(help))},
  };
  Widget work = tkCreate_Custom_Dialogue(toplevel, name, rows, 2, true);
  XtVaSetValues(work, XmNfractionBase, 100, nullptr);
  build_group(work, primary, 0, 50, toggles, set1, initial1, help);
  build_group(work, secondary, 50, 100, toggles, set2, initial2, help);
  // Groups placed by position give the form no size of its own: it is made as wide as two of
  // the widest group and as high as the highest, so every toggle shows in one column.
  WidgetList groups = nullptr;
  Cardinal count = 0;
  XtVaGetValues(work, XmNchildren, &groups, XmNnumChildren, &count, nullptr);
  Dimension width = 0, height = 0;
  for (Cardinal i = 0; i < count; ++i) {
    XtWidgetGeometry preferred{};
    // A null request asks for the preferred size. Groups of 180x300 and 200x280 give width 200 and
    // height 300, so the work area becomes 400 by 300.
    XtQueryGeometry(groups[i], nullptr, &preferred);
    width = std::max(width, preferred.width);
    height = std::max(height, preferred.height);
  }
  XtVaSetValues(work, XmNwidth, static_cast<Dimension>(2 * width), XmNheight, height, nullptr);
  XtManageChild(work);
  return tkTopShell(work);
}

Widget g_job_window = nullptr;
Widget g_host_window = nullptr;

void add_lines(std::vector<std::string>& out, const char* window, const std::vector<XqSortToggle>& toggles) {
  // The pattern names the window and the toggle but not the group, so one line labels the toggle
  // in both groups, as in *jobsort*by_Name.labelString: Sort by Owner.
  for (const XqSortToggle& t : toggles)
    out.push_back(std::string("*") + window + "*" + t.name + ".labelString: " + t.label);
}

}  // namespace

// The codes are those of the sort words in XqStartup.cpp. A code may appear only once in a table,
// or show_startup_keys would light two toggles of a group. Its meaning depends on the list: 8 is
// State here and Startd for machines.
const std::vector<XqSortToggle>& xq_job_sort_toggles() {
  static const std::vector<XqSortToggle> toggles = {
      {"by_Machine", "Sort by Submitting Machine", 4},
      {"by_Name", "Sort by Owner", 0},
      {"by_Submission_Time", "Sort by Submission Time", 1},
      {"by_State", "Sort by State", 8},
      {"by_Priority", "Sort by Priority", 5},
      {"by_Class", "Sort by Class", 3},
      {"by_Group", "Sort by Group", 17},
      {"by_Run_Mach", "Sort by Running Machine", 13},
      {"by_Dispatch", "Sort by Dispatch Order", 18},
      {"NoSort", "No Sort", 16},
  };
  return toggles;
}

const std::vector<XqSortToggle>& xq_machine_sort_toggles() {
  static const std::vector<XqSortToggle> toggles = {
      {"by_Name", "Sort by Name", 0},    {"by_Schedd", "Sort by Schedd", 15}, {"by_Queue", "Sort by InQ", 14},
      {"by_Active", "Sort by Act", 7},   {"by_Startd", "Sort by Startd", 8},  {"by_Run", "Sort by Run", 6},
      {"by_LdAvg", "Sort by LdAvg", 9},  {"by_Idle", "Sort by Idle", 10},     {"by_Arch", "Sort by Arch", 11},
      {"by_OpSys", "Sort by OpSys", 12}, {"NoSort", "No Sort", 16},
  };
  return toggles;
}

Widget tkCreate_JobSort_Window() {
  // The start-up resources are read on the first call only; later openings show the codes stored
  // with the toggles then.
  if (!g_job_window) {
    g_job_window = build_window("jobsort", "JobSortPrimary", "JobSortSecondary", xq_job_sort_toggles(), JobSort,
                                JobSort2, startup_code("job_sort", 0), startup_code("job_sort_2nd", 16), 242);
  }
  show_startup_keys(g_job_window);
  XtPopup(g_job_window, XtGrabNone);
  return g_job_window;
}

Widget tkCreate_HostSort_Window() {
  if (!g_host_window) {
    g_host_window =
        build_window("hostsort", "HostSortPrimary", "HostSortSecondary", xq_machine_sort_toggles(), HostSort, HostSort2,
                     startup_code("machine_sort", 0), startup_code("machine_sort_2nd", 16), 243);
  }
  show_startup_keys(g_host_window);
  XtPopup(g_host_window, XtGrabNone);
  return g_host_window;
}

// The fixed lines also label widgets under class_drain, class_resume and fss, not just the sort
// windows.
std::vector<std::string> xq_sort_window_fallbacks() {
  std::vector<std::string> out = {
      "*jobsort*title: Set Job Sort Parameters",
      "*jobsort*JobSortPrimary.labelString: Primary Sort",
      "*jobsort*JobSortSecondary.labelString: Secondary Sort",
      "*hostsort*title: Set Machine Sort Parameters",
      "*hostsort*HostSortPrimary.labelString: Primary Sort",
      "*hostsort*HostSortSecondary.labelString: Secondary Sort",
      "*class_drain*all_classes.labelString: All",
      "*class_resume*all_classes.labelString: All",
      "*fss*title: Show Fair Share Allocation and Utilization",
      "*fss*work_area*Users.labelString: For these Users",
      "*fss*work_area*Groups.labelString: For these Groups",
      "*fss*action_area*Ok.labelString: OK",
      "*fss*action_area*Help.labelString: Help",
      "*fss*action_area*Close.labelString: Close",
  };
  add_lines(out, "jobsort", xq_job_sort_toggles());
  add_lines(out, "hostsort", xq_machine_sort_toggles());
  return out;
}
