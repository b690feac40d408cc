#include "qorva_monitor/ui/testing/XvfbDisplay.h"

#include <Xm/Xm.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qorva_monitor/ui/XqToolkit.h"

namespace xqtest {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

pid_t server_pid = -1;
bool tried = false;
bool opened = false;
std::string failure;

void stop_server() {
  if (server_pid <= 0) return;
  kill(server_pid, SIGTERM);
  // The runner's SIGCHLD handler may reap the server first; ECHILD then ends the wait.
  while (waitpid(server_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  server_pid = -1;
}

// Starts Xvfb and answers its display number, or -1.
int start_server() {
  int fds[2];
  if (pipe(fds) < 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    execl(kXvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  server_pid = pid;
  std::atexit(stop_server);
  std::string number;
  char c;
  ssize_t n;
  // Xvfb writes the number and a newline once it accepts connections; end of input first means
  // it failed to start.
  while ((n = read(fds[0], &c, 1)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) return -1;
  return std::atoi(number.c_str());
}

}  // namespace

bool xvfb_available() { return access(kXvfb, X_OK) == 0; }

bool open_toolkit(std::string* why) {
  if (tried) {
    if (!opened && why) *why = failure;
    return opened;
  }
  tried = true;
  int number = start_server();
  if (number < 0) {
    failure = "Xvfb did not start";
  } else {
    std::string name = ":" + std::to_string(number);
    XtToolkitInitialize();
    AppContext = XtCreateApplicationContext();
    static int argc = 1;
    static char arg0[] = "qv_monitor_ui_test";
    static char* argv[] = {arg0, nullptr};
    Display* d = XtOpenDisplay(AppContext, name.c_str(), "qv_monitor_ui_test", "Xqorva", nullptr, 0, &argc, argv);
    if (!d) {
      failure = "cannot open display " + name;
    } else {
      toplevel = XtVaAppCreateShell("qv_monitor_ui_test", "Xqorva", applicationShellWidgetClass, d, XmNwidth, 200,
                                    XmNheight, 100, nullptr);
      XtRealizeWidget(toplevel);
      opened = true;
    }
  }
  if (!opened && why) *why = failure;
  return opened;
}

namespace {
void tick(XtPointer flag, XtIntervalId*) { *static_cast<bool*>(flag) = true; }
}  // namespace

bool run_until(const std::function<bool()>& done) {
  bool expired = false;
  XtIntervalId guard = XtAppAddTimeOut(AppContext, 20000, tick, &expired);
  while (!done() && !expired) {
    // A short wake-up timer lets done() be re-checked when the event that made it true was
    // handled inside another callback's work; the condition, not the timer, ends the wait.
    bool woke = false;
    XtIntervalId wake = XtAppAddTimeOut(AppContext, 50, tick, &woke);
    XtAppProcessEvent(AppContext, XtIMAll);
    if (!woke) XtRemoveTimeOut(wake);
  }
  if (!expired) XtRemoveTimeOut(guard);
  return done();
}

void run_idle() {
  while (XtAppPending(AppContext)) XtAppProcessEvent(AppContext, XtIMAll);
}

}  // namespace xqtest
