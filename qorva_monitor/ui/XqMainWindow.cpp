/*
 * Reads the job and machine lists through the data side, sorts them and puts the lines into their
 * panes, on request or on a timer. Each list keeps a first-call flag, an interval in seconds and
 * the id of its automatic timer. The setters turn typed text into an interval and arm the timer;
 * when it fires, it refreshes the list and arms itself again. Timers come from a replaceable
 * source, by default one built on Xt timeouts. The data side reaches back through a hooks object,
 * which has to be installed first.
 */
#include "qorva_monitor/ui/XqMainWindow.h"

#include <X11/Intrinsic.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqFormat.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqQueryParms.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qvapi/base/hostname.h"

int JobSelectionPrevious = 9;
int Job_Refresh_Timeout = 0;
int Host_Refresh_Timeout = 0;

namespace {

// The toolkit's timers: each pending one holds its function until it runs or is removed.
class ToolkitTimers : public XqTimerSource {
 public:
  unsigned long add(int ms, std::function<void()> fn) override {
    const unsigned long id = ++last_;
    Pending& p = pending_[id];
    p.fn = std::move(fn);
    p.self = this;
    p.id = id;
    // A negative delay becomes 0, since converted to unsigned it would turn into a very long one.
    p.xt = XtAppAddTimeOut(AppContext, static_cast<unsigned long>(ms < 0 ? 0 : ms), fire, &p);
    return id;
  }
  void remove(unsigned long id) override {
    auto it = pending_.find(id);
    // A timer that has run is no longer in the map, so its stale Xt id never reaches
    // XtRemoveTimeOut.
    if (it == pending_.end()) return;
    XtRemoveTimeOut(it->second.xt);
    pending_.erase(it);
  }

 private:
  struct Pending {
    std::function<void()> fn;
    ToolkitTimers* self = nullptr;
    unsigned long id = 0;
    XtIntervalId xt = 0;
  };
  static void fire(XtPointer data, XtIntervalId*) {
    Pending* p = static_cast<Pending*>(data);
    ToolkitTimers* self = p->self;
    // The entry goes before the function runs, so the function may set a new timer (the
    // automatic refresh re-arms itself) without touching a dead entry.
    std::function<void()> fn = std::move(p->fn);
    self->pending_.erase(p->id);
    fn();
  }

  unsigned long last_ = 0;
  std::map<unsigned long, Pending> pending_;  // node-based: the Xt client data stays valid
};

XqTimerSource* g_timers = nullptr;

XqJobSelectionResources g_selection;
bool g_job_first = true;
bool g_host_first = true;
unsigned long g_job_timer = 0;
unsigned long g_host_timer = 0;
void (*g_sensitize)(int) = nullptr;
void (*g_reconfigure)() = nullptr;

// Copies at most count lines and no more than there are: with a count of 3, 5 lines give 3 and 2
// lines give 2.
std::vector<std::string> std_lines(const std::vector<string>& lines, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size() && i < count; ++i) out.emplace_back(lines[i].c_str());
  return out;
}

// The first refresh's selection (the text of the filter's kind, or the name it stands for).
// false when the text does not parse.
bool resolve_selection() {
  const XqJobSelectionResources& r = g_selection;
  std::string user = r.job_select_name == "yourname" ? MyUserName.c_str() : r.job_select_name;
  std::string host = r.job_select_machine == "yourmachine" ? OfficialHostname().c_str() : r.job_select_machine;
  std::string group =
      r.job_select_group == "yourgroup" ? cmdGetGroupDefault(MyUserName.c_str()).c_str() : r.job_select_group;
  JobUserSelectionString = user.c_str();
  JobHostSelectionString = host.c_str();
  JobGroupSelectionString = group.c_str();
  int code = r.job_filter;
  // Codes 0 to 2 select by user, 3 to 5 by host and 10 to 12 by group; 7 to 9 need no text. Code 6
  // and those outside 0 to 12 fall back to 9.
  if (code == 6 || code < 0 || code > 12) code = 9;
  JobSelectionParameters = code;
  JobSelectionPrevious = code;
  // Only the text that is parsed falls back to the login name; JobUserSelectionString stays empty.
  if (code <= 2) return cmdParseQueryParms(user.empty() ? MyUserName.c_str() : user.c_str()) != 0;
  if (code <= 5) return cmdParseQueryParms(host.empty() ? OfficialHostname().c_str() : host.c_str()) != 0;
  if (code >= 10)
    return cmdParseQueryParms(group.empty() ? cmdGetGroupDefault(MyUserName.c_str()).c_str() : group.c_str()) != 0;
  cmdParseQueryParms("");
  return true;
}

// The leading number of a typed interval (0 when there is none).
int leading_number(const char* text) {
  if (text == nullptr) return 0;
  return std::atoi(text);
}

// The interval a typed number gives: 0 off, else at least 60 unless D_GUI_DEBUG is on.
int checked_interval(int seconds) {
  if (seconds <= 0) return 0;
  const bool gui_debug = (DebugFlags.low & static_cast<uint32_t>(D_GUI_DEBUG)) != 0;
  if (seconds < 60 && !gui_debug) {
    xq_msg(XQ_MSG, &XQ_MSG_REFRESH_MINIMUM);
    return 60;
  }
  return seconds;
}

class MainWindowHooks : public XqMachineListHooks {
 public:
  void sensitizeAdmin(int on) override {
    if (g_sensitize != nullptr) g_sensitize(on);
  }
  void scheduleHostRefresh(int ms) override { HostRefreshLater(ms); }
  void reconfigure() override {
    if (g_reconfigure != nullptr) {
      g_reconfigure();
      return;
    }
    init_params();
    xq_get_builder_config(MyUserName.c_str());
  }
};

}  // namespace

XqTimerSource& xq_timer_source() {
  static ToolkitTimers toolkit;
  return g_timers != nullptr ? *g_timers : toolkit;
}

// An id belongs to the source that issued it, so pending timers have to be cancelled before the
// source is replaced.
void xq_set_timer_source(XqTimerSource* source) { g_timers = source; }

void Main_Init_Job_Selection(const XqJobSelectionResources& resources) { g_selection = resources; }

void JobRefresh() {
  if (g_job_first) {
    // Cleared before the selection is resolved, so a text that does not parse ends only this call;
    // the next one goes on to the query.
    g_job_first = false;
    if (!resolve_selection()) return;
  }
  // A failed query keeps the rows, so the lines shown (and their selection) stay as they are.
  if (cmdJobList() != 0) return;
  cmdResortJobList(-1, -1);
  if (job_status != nullptr) tkListRefresh(job_status, std_lines(cmd_ProcStrings, cmd_ProcList.size()));
  if (job_header != nullptr) tkHeaderReset(job_header);
}

void HostRefresh() {
  if (g_host_first) {
    g_host_first = false;
    HostSelectionParameters = 8;
  }
  cmdStatusList();
  cmdResortMachineList(-1, -1);
  if (machine_status != nullptr)
    tkListRefresh(machine_status, std_lines(cmd_StatusStrings, static_cast<size_t>(cmd_Nmachines)));
  if (machine_header != nullptr) tkHeaderReset(machine_header);
}

void MainRefresh() {
  JobRefresh();
  HostRefresh();
}

void JobRefreshLater(int ms) {
  // The id is dropped, so neither job_timeout(-1) nor the test reset can cancel a delayed refresh.
  xq_timer_source().add(ms, [] { JobRefresh(); });
}
void HostRefreshLater(int ms) {
  xq_timer_source().add(ms, [] { HostRefresh(); });
}

void job_timeout(int ms) {
  if (g_job_timer != 0) xq_timer_source().remove(g_job_timer);
  g_job_timer = 0;
  if (ms == -1) return;
  g_job_timer = xq_timer_source().add(ms, [ms] {
    // The id is cleared first because this timer has run. Arming only after the refresh keeps
    // refreshes from piling up: with 60 seconds and a query that takes 5, the next one starts 65
    // seconds after this one.
    g_job_timer = 0;
    JobRefresh();
    job_timeout(ms);
  });
}

void host_timeout(int ms) {
  if (g_host_timer != 0) xq_timer_source().remove(g_host_timer);
  g_host_timer = 0;
  if (ms == -1) return;
  g_host_timer = xq_timer_source().add(ms, [ms] {
    g_host_timer = 0;
    HostRefresh();
    host_timeout(ms);
  });
}

void set_job_refresh(const char* text) {
  const int seconds = leading_number(text);
  // The old timer is cancelled before the value is judged, so text without a leading number, such
  // as abc, also switches the refresh off.
  job_timeout(-1);
  if (seconds <= 0) {
    xq_msg(XQ_MSG, &XQ_MSG_JOB_REFRESH_OFF);
    Job_Refresh_Timeout = 0;
    return;
  }
  Job_Refresh_Timeout = checked_interval(seconds);
  xq_msg(XQ_MSG, &XQ_MSG_JOB_REFRESH_SET, Job_Refresh_Timeout);
  job_timeout(Job_Refresh_Timeout * 1000);
}

void set_host_refresh(const char* text) {
  const int seconds = leading_number(text);
  host_timeout(-1);
  if (seconds <= 0) {
    xq_msg(XQ_MSG, &XQ_MSG_HOST_REFRESH_OFF);
    Host_Refresh_Timeout = 0;
    return;
  }
  Host_Refresh_Timeout = checked_interval(seconds);
  xq_msg(XQ_MSG, &XQ_MSG_HOST_REFRESH_SET, Host_Refresh_Timeout);
  host_timeout(Host_Refresh_Timeout * 1000);
  // Comes after the timer is armed: the message is only a notice and the interval stays in force.
  if (config_info.dce_enabled && !this_user.is_admin)
    xq_msg(XQ_MSG, &XQ_MSG_DCE_NOT_ADMIN, this_user.dce_name.c_str(), config_info.dce_admin_group.c_str());
}

void Main_Init_Refresh_Times(long job_seconds, long machine_seconds) {
  // A value of 0 or less is skipped instead of passed on, so start-up prints no cancelling
  // message.
  if (job_seconds > 0) set_job_refresh(std::to_string(job_seconds).c_str());
  if (machine_seconds > 0) set_host_refresh(std::to_string(machine_seconds).c_str());
}

void xq_set_admin_sensitizer(void (*sensitize)(int on)) { g_sensitize = sensitize; }

void xq_install_main_window_hooks() {
  // Static, because the data side is given a pointer to it that has to stay valid after this
  // function returns.
  static MainWindowHooks hooks;
  xq_set_machine_list_hooks(&hooks);
}

// The timers are cancelled through the source in use at the time. That source, the sensitizer and
// a replaced reconfiguration stay as they are.
void TEST_reset_main_window() {
  job_timeout(-1);
  host_timeout(-1);
  g_job_first = true;
  g_host_first = true;
  Job_Refresh_Timeout = 0;
  Host_Refresh_Timeout = 0;
  g_selection = XqJobSelectionResources();
}

void TEST_set_reconfigure(void (*reconfigure)()) { g_reconfigure = reconfigure; }

unsigned long TEST_job_timer() { return g_job_timer; }
unsigned long TEST_host_timer() { return g_host_timer; }
