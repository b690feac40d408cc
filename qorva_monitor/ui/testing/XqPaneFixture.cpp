/*
 * Puts the front end's global state into a known condition before each test, lets the test fill in
 * rows and work the widgets, and restores the globals afterwards. SetUp creates just the shell;
 * build() adds the panes, so selecting rows or clicking menu entries has to wait for it. Rows can
 * be set earlier, because the setters write the core lists first and refresh a pane only if it
 * exists. User actions are imitated by calling the widgets' callbacks directly, so their effects
 * have happened by the time a helper returns.
 */
#include "qorva_monitor/ui/testing/XqPaneFixture.h"

#include <Xm/FileSB.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>
#include <X11/Shell.h>

#include "qorva_monitor/core/XqActionSink.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqFormat.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqRunner.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqMenuBuild.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qorva_monitor/ui/testing/XvfbDisplay.h"

namespace xqtest {

namespace {
// A null string or a failed conversion gives an empty result. The compound string stays the
// caller's to free; the extracted characters are freed here.
std::string text_of(XmString s) {
  char* text = nullptr;
  if (!s || !XmStringGetLtoR(s, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text) || !text) return "";
  std::string out = text;
  XtFree(text);
  return out;
}

// An extended-selection list replaces its selection on each select call; the positions are
// selected under multiple selection, as shift-clicks would, and the policy put back.
void select_in(Widget list, const std::vector<int>& positions) {
  unsigned char policy = 0;
  XtVaGetValues(list, XmNselectionPolicy, &policy, nullptr);
  // Selections add up under multiple selection, so old ones are cleared first. An empty position
  // list therefore just deselects everything, and the False below keeps the list's selection
  // callbacks from running.
  XmListDeselectAllItems(list);
  XtVaSetValues(list, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
  for (int p : positions) XmListSelectPos(list, p, False);
  XtVaSetValues(list, XmNselectionPolicy, policy, nullptr);
}
}  // namespace

void PaneFixture::SetUp() {
  if (!xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
  std::string why;
  ASSERT_TRUE(open_toolkit(&why)) << why;
  shell_ = XtVaCreatePopupShell("pane_test", topLevelShellWidgetClass, toplevel, nullptr);
  Prompt = 1;
  MyUserName = "qvtest";
  this_user = XqUser{};
  this_user.user_name = "qvtest";
  Is_Tovlan_Administrator = 0;
  config_info = XqConfigInfo{};
  config_info.sched_type = "QV_DEFAULT";
  XCluster = "";
  DebugFlags = {1, 0};
  cmd_ProcList.clear();
  cmd_ProcStrings.clear();
  cmd_Nprocs = 0;
  cmd_WholeStatusList.clear();
  cmd_StatusList.clear();
  cmd_StatusStrings.clear();
  cmd_SelectedItems.clear();
  cmd_N_SelectedItems = 0;
  xq_set_runner(&runner_);
  xq_set_timer_source(&timers_);
  // The main window's hooks, with a reconfiguration that reads nothing: the controls that
  // reconfigure must not reach the real configuration.
  xq_install_main_window_hooks();
  TEST_set_reconfigure([] {});
  // These hooks capture the fixture, so TearDown has to replace them before the object goes away.
  xq_refresh_jobs = [this] { ++job_refreshes_; };
  xq_refresh_machines = [this] { ++machine_refreshes_; };
}

void PaneFixture::TearDown() {
  // Without a shell, SetUp stopped before it touched any global, so there is nothing to undo.
  if (!shell_) return;
  std::vector<Widget> open = TEST_open_dialogues();
  // Each dialogue's parent is its dialog shell; destroying that removes both. The loop walks a
  // copy, so it does not depend on the list of open dialogues staying unchanged meanwhile.
  for (Widget d : open) XtDestroyWidget(XtParent(d));
  XtDestroyWidget(shell_);
  run_idle();
  shell_ = nullptr;
  // These widgets died with the shell. set_jobs, set_machines and messages() test the pointers for
  // null, so clearing them keeps the next test off dead widgets until it calls build().
  job_status = machine_status = nullptr;
  job_header = machine_header = nullptr;
  message_area = MessageArea{};
  xq_set_output_routine(nullptr);
  // The runner and the timers are members of this fixture, so the globals must let go of them
  // before it is destroyed.
  xq_set_runner(nullptr);
  xq_set_timer_source(nullptr);
  TEST_set_reconfigure(nullptr);
  xq_set_machine_list_hooks(nullptr);
  xq_set_action_sink(nullptr);
  xq_refresh_jobs = [] { JobRefresh(); };
  xq_refresh_machines = [] { HostRefresh(); };
  TEST_forget_admin_menus();
  Prompt = 1;
  Is_Tovlan_Administrator = 0;
  config_info = XqConfigInfo{};
  XCluster = "";
  DebugFlags = {1, 0};
  cmd_ProcList.clear();
  cmd_ProcStrings.clear();
  cmd_WholeStatusList.clear();
  cmd_StatusList.clear();
  cmd_StatusStrings.clear();
  cmd_SelectedItems.clear();
  cmd_N_SelectedItems = 0;
}

// Facts that shape the menus, such as administrator rights, must be set between SetUp, which
// resets them, and this call.
void PaneFixture::build(bool submit_only) {
  tkBuildMainWindow("main", shell_);
  xq_set_output_routine(xtovlan_dprintf);
  xq_build_main_menus(submit_only);
}

void PaneFixture::set_jobs(const std::vector<JobRow>& rows) {
  cmd_ProcList.clear();
  cmd_ProcStrings.clear();
  for (const JobRow& r : rows) {
    auto p = std::make_unique<qproc>();
    p->host = r.host;
    p->job_number = r.job;
    p->step_number = 0;
    p->owner = r.owner;
    p->prio = r.prio;
    p->job_class = "small";
    // Adding the job number gives different jobs different, reproducible queue times: job 12 is
    // queued 2 seconds after job 10.
    p->q_date = 1767434040 + r.job;
    // The line is formatted before the move below, which leaves p null.
    cmd_ProcStrings.push_back(format_proc_gui(p.get()));
    cmd_ProcList.push_back(std::move(p));
  }
  cmd_Nprocs = static_cast<int>(cmd_ProcList.size());
  if (job_status) tkListRefresh(job_status, xq_std_lines(cmd_ProcStrings));
}

// cmd_WholeStatusList owns the machines and cmd_StatusList holds plain pointers to them in the
// same order. Both are cleared together, since emptying the first alone would leave the second
// dangling.
void PaneFixture::set_machines(const std::vector<const char*>& names) {
  cmd_WholeStatusList.clear();
  cmd_StatusList.clear();
  cmd_StatusStrings.clear();
  for (const char* n : names) {
    auto m = std::make_unique<gui_status_line>();
    m->name = n;
    m->startd_state = "Idle";
    m->schedd_state = "Avail";
    // The pointer is taken before the move empties m. It stays valid while the owning vector
    // grows, because the machine itself does not move.
    cmd_StatusList.push_back(m.get());
    cmd_WholeStatusList.push_back(std::move(m));
  }
  for (gui_status_line* m : cmd_StatusList) cmd_StatusStrings.push_back(format_status_gui(m));
  cmd_NallMachines = cmd_Nmachines = static_cast<int>(cmd_StatusList.size());
  if (machine_status) tkListRefresh(machine_status, xq_std_lines(cmd_StatusStrings));
}

void PaneFixture::select_jobs(const std::vector<int>& positions) { select_in(job_status, positions); }
void PaneFixture::select_machines(const std::vector<int>& positions) { select_in(machine_status, positions); }

std::string PaneFixture::messages() const { return message_area.text ? tkGetText(message_area.text) : ""; }

Widget PaneFixture::find(const char* path) const { return XtNameToWidget(shell_, path); }

// XtVaGetValues hands out a copy of the label string, so it is freed here after conversion.
std::string PaneFixture::label(Widget w) {
  XmString s = nullptr;
  XtVaGetValues(w, XmNlabelString, &s, nullptr);
  std::string out = text_of(s);
  XmStringFree(s);
  return out;
}

std::vector<Widget> PaneFixture::dialogues(const char* name) const {
  std::vector<Widget> out;
  for (Widget d : TEST_open_dialogues())
    if (std::string(XtName(d)) == name) out.push_back(d);
  return out;
}

std::string PaneFixture::message_of(Widget dialog) {
  XmString s = nullptr;
  XtVaGetValues(dialog, XmNmessageString, &s, nullptr);
  std::string out = text_of(s);
  XmStringFree(s);
  return out;
}

void PaneFixture::answer(Widget dialog, bool ok) {
  // Handlers receive the reason but a null event, so they must not read the event.
  XmAnyCallbackStruct cbs{};
  cbs.reason = ok ? XmCR_OK : XmCR_CANCEL;
  XtCallCallbacks(dialog, ok ? XmNokCallback : XmNcancelCallback, &cbs);
}

void PaneFixture::type_and_ok(Widget prompt, const std::string& text) {
  // A file selection box has its own function for reaching its children, so the kind of prompt
  // decides which one is called. The text must be in the field before the OK callbacks run,
  // because answer() passes no value along.
  Widget field = XmIsFileSelectionBox(prompt) ? XmFileSelectionBoxGetChild(prompt, XmDIALOG_TEXT)
                                              : XmSelectionBoxGetChild(prompt, XmDIALOG_TEXT);
  XmTextFieldSetString(field, const_cast<char*>(text.c_str()));
  answer(prompt, true);
}

void PaneFixture::click(const char* path) {
  Widget w = find(path);
  ASSERT_NE(w, nullptr) << path;
  // XtCallCallbacks would run the callbacks of a greyed-out entry too, so sensitivity is checked
  // by hand. A failed assertion leaves click() but not the calling test, which carries on.
  ASSERT_TRUE(XtIsSensitive(w)) << path << " is insensitive";
  XmPushButtonCallbackStruct cbs{};
  cbs.reason = XmCR_ACTIVATE;
  cbs.click_count = 1;
  XtCallCallbacks(w, XmNactivateCallback, &cbs);
}

}  // namespace xqtest
