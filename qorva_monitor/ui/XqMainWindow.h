// The main window's lists and their refresh: the job refresh (JobRefresh, which on its first
// call resolves the job selection from the resources), the machine refresh (HostRefresh), the
// refresh of both (MainRefresh), the automatic refresh timers of the two lists
// (set_job_refresh, set_host_refresh, job_timeout, host_timeout, Main_Init_Refresh_Times) and
// the delayed refreshes the actions and the machine list ask for.
//
// Each refresh re-reads its list through the data side (cmdJobList, cmdStatusList), re-sorts
// and re-formats it and puts the lines into its pane (tkListRefresh keeps the selection and the
// view) with the heading scrolled back to its start. A failed job query keeps the lines of the
// last good one.
//
// The timers go through an XqTimerSource: the toolkit's (XtAppAddTimeOut on AppContext) unless
// a test installs its own, so a test fires a timer when it chooses instead of waiting for it.
// Each list has at most one automatic timer; setting an interval always cancels the old one.
//
// xq_install_main_window_hooks makes this unit the data side's machine list hooks (the retry
// after an unreachable central manager, the administrator menus); the toolkit's action sink
// refreshes through JobRefresh.
//
// Thread safety: owned by the toolkit's event thread; the state is plain globals.
#ifndef QV_MONITOR_UI_XQMAINWINDOW_H
#define QV_MONITOR_UI_XQMAINWINDOW_H

#include <functional>
#include <string>

// One-shot timers. An id of 0 is never handed out.
class XqTimerSource {
 public:
  virtual ~XqTimerSource() = default;
  // Runs fn once after ms milliseconds; the id of the pending timer.
  virtual unsigned long add(int ms, std::function<void()> fn) = 0;
  // Cancels a pending timer; an id that already ran or was cancelled is ignored.
  virtual void remove(unsigned long id) = 0;
};
// The source in use (the toolkit's unless replaced); null restores the toolkit's.
XqTimerSource& xq_timer_source();
void xq_set_timer_source(XqTimerSource* source);

// The resources the first job refresh resolves the selection from. "yourname",
// "yourmachine" and "yourgroup" stand for the login name, the local host's official name and
// the user's default group.
struct XqJobSelectionResources {
  int job_filter = 9;
  std::string job_select_name = "yourname";
  std::string job_select_machine = "yourmachine";
  std::string job_select_group = "yourgroup";
};
void Main_Init_Job_Selection(const XqJobSelectionResources& resources);

// The filter code in force before the last change (JobSelect's Cancel restores it).
extern int JobSelectionPrevious;

// Re-reads the job list and shows it in job_status. On the first call it resolves the
// selection first; when that selection's text does not parse, the first call ends there.
void JobRefresh();
// Re-reads the machine list and shows it in machine_status; the first call selects all (8).
void HostRefresh();
// The job list, then the machine list.
void MainRefresh();
// One job (machine) refresh after ms milliseconds; independent of the automatic timer.
void JobRefreshLater(int ms);
void HostRefreshLater(int ms);

// The automatic refresh intervals in seconds (0 = off).
extern int Job_Refresh_Timeout;
extern int Host_Refresh_Timeout;
// Set an interval from a typed text (its leading number; none is 0): 0 cancels with 33/4
// (33/7); below 60 becomes 60 with 33/5 unless D_GUI_DEBUG is on; then 33/6 (33/8) and a new
// timer. The machine form adds 33/278 under DCE for a user who is not an administrator.
void set_job_refresh(const char* text);
void set_host_refresh(const char* text);
// The timers' callbacks: refresh and re-arm after ms; -1 cancels the pending timer.
void job_timeout(int ms);
void host_timeout(int ms);
// Start-up: the setters for the positive values, so the minimum and the messages apply.
void Main_Init_Refresh_Times(long job_seconds, long machine_seconds);

// Enables or disables the administrator menus when the machine list finds the user's rights
// changed. The menu builder installs the function that does it; none does nothing.
void xq_set_admin_sensitizer(void (*sensitize)(int on));

// Makes this unit the data side's machine list hooks (timers, administrator menus, the
// reconfiguration).
void xq_install_main_window_hooks();

// For testing: forget the first-call state of the two refreshes and cancel both timers.
void TEST_reset_main_window();
// Replaces the reconfiguration of the machine list hooks (init_params and the builder's
// lists); null restores it.
void TEST_set_reconfigure(void (*reconfigure)());
// The ids of the pending automatic timers (0 = none).
unsigned long TEST_job_timer();
unsigned long TEST_host_timer();

#endif
