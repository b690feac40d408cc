#include "qorva_monitor/ui/XqRunner.h"

#include <Xm/Text.h>
#include <Xm/Xm.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqRunner.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

constexpr size_t kReadSize = 8192;
constexpr size_t kSubmitSlots = 10;

const char* shell_path = "/bin/sh";

// A command started by tkSystem, until both its pipes have ended and its status is known.
struct Running {
  std::string command;
  int open_pipes = 2;
  bool printed = false;
  bool reaped = false;
  int status = 0;
};
std::map<pid_t, Running> running;
// Every tkSystem command that has ended, with its exit code, oldest first (for the tests).
std::vector<TkCommandRecord> command_log;

// The client data of one registered pipe.
struct Reader {
  pid_t pid;
  int fd;
  XtInputId id;
  TkCompletion* done;  // only on standard output
};

// The submit error slots (errdetail_lines): chunks kept from a submission's standard error.
std::vector<std::string> errdetail_lines;

// ---- Reaped children: written by the handler, drained by the event loop ----------------------

struct Reaped {
  pid_t pid;
  int status;
};
constexpr int kReapedMax = 256;
Reaped reaped_table[kReapedMax];
volatile sig_atomic_t reaped_count = 0;
XtSignalId child_signal = 0;

void on_sigchld(int) {
  int saved = errno;
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    int n = reaped_count;
    // A full table drops the status: that command then ends without the silent-failure check.
    if (n < kReapedMax) {
      reaped_table[n] = {pid, status};
      reaped_count = n + 1;
    }
  }
  if (child_signal) XtNoticeSignal(child_signal);
  errno = saved;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// Reports a command that has ended with a failure and printed nothing, then forgets it.
void settle(pid_t pid) {
  auto it = running.find(pid);
  if (it == running.end() || it->second.open_pipes > 0 || !it->second.reaped) return;
  const Running& r = it->second;
  int code = exit_code(r.status);
  if (code != 0 && !r.printed) xq_msg(XQ_MSG_NOHDR, &XQ_MSG_FAILED_SILENTLY, r.command.c_str(), code);
  command_log.push_back({r.command, code});
  running.erase(it);
}

void drain_reaped(XtPointer, XtSignalId*) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &block, &old);
  std::vector<Reaped> got(reaped_table, reaped_table + reaped_count);
  reaped_count = 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  for (const Reaped& r : got) {
    xqorva_dprintf(XQ_TRACE, 0, "%s: Child with pid %d exited with status %d\n", "sigChldHandler",
                   static_cast<int>(r.pid), r.status);
    auto it = running.find(r.pid);
    if (it == running.end()) continue;  // a popen child, or one the table does not know
    it->second.reaped = true;
    it->second.status = r.status;
    settle(r.pid);
  }
}

// ---- tkSystem readers -------------------------------------------------------------------------

void run_completion(XtPointer record, XtIntervalId*) {
  auto* done = static_cast<TkCompletion*>(record);
  if (done->action) done->action(done);
}

// Reads one chunk; answers its length, 0 at the end of input (read errors count as the end).
ssize_t read_chunk(int fd, char* buf) {
  ssize_t n;
  do {
    n = read(fd, buf, kReadSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) n = 0;
  buf[n] = '\0';
  return n;
}

void end_reader(Reader* r) {
  close(r->fd);
  XtRemoveInput(r->id);
  if (r->done) XtAppAddTimeOut(AppContext, 0, run_completion, r->done);
  auto it = running.find(r->pid);
  if (it != running.end()) {
    --it->second.open_pipes;
    settle(r->pid);
  }
  delete r;
}

void mark_printed(pid_t pid) {
  auto it = running.find(pid);
  if (it != running.end()) it->second.printed = true;
}

void tkSystemInputReadCb(XtPointer client, int* fd, XtInputId*) {
  auto* r = static_cast<Reader*>(client);
  char buf[kReadSize + 1];
  ssize_t n = read_chunk(*fd, buf);
  if (n == 0) {
    end_reader(r);
    return;
  }
  mark_printed(r->pid);
  // The chunk is an argument, never the format: a "%" in the output prints as it stands.
  xqorva_dprintf(XQ_TEXT_NOHDR, 0, "%s", buf);
}

void tkSystemSubmitErrorCb(XtPointer client, int* fd, XtInputId*) {
  auto* r = static_cast<Reader*>(client);
  char buf[kReadSize + 1];
  ssize_t n = read_chunk(*fd, buf);
  if (n > 0) {
    mark_printed(r->pid);
    xqorva_dprintf(XQ_TEXT_NOHDR, 0, "%s", buf);
    if (errdetail_lines.size() < kSubmitSlots) errdetail_lines.emplace_back(buf, static_cast<size_t>(n));
    return;
  }
  if (!errdetail_lines.empty()) {
    tkErrStringsPopup(errdetail_lines, "", 0);
    errdetail_lines.clear();
  }
  end_reader(r);
}

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// ---- tkPopen ------------------------------------------------------------------------------

struct Collector {
  XtInputId id = 0;
  FILE* stream = nullptr;
  std::vector<std::string> chunks;
};
std::vector<Collector> collectors;
std::vector<Widget> popen_windows;
int popen_pending = 0;

Collector& collector_for(XtInputId id) {
  if (collectors.empty()) collectors.resize(2);
  for (Collector& c : collectors) {
    if (c.id == id) return c;
  }
  for (Collector& c : collectors) {
    if (c.id == 0) {
      c.id = id;
      return c;
    }
  }
  size_t first_new = collectors.size();
  collectors.resize(collectors.size() + 2);
  collectors[first_new].id = id;
  return collectors[first_new];
}

void tkPopenOutputCb(XtPointer client, int* fd, XtInputId* id) {
  Collector& c = collector_for(*id);
  c.stream = static_cast<FILE*>(client);
  char buf[kReadSize + 1];
  ssize_t n = read_chunk(*fd, buf);
  if (n > 0) {
    c.chunks.emplace_back(buf, static_cast<size_t>(n));
    return;
  }
  std::vector<std::string> chunks;
  chunks.swap(c.chunks);
  FILE* stream = c.stream;
  XtRemoveInput(*id);
  --popen_pending;
  c = Collector{};
  if (!chunks.empty()) tkPopenStringsPopup(chunks, "", 0);
  // The SIGCHLD handler may already have reaped the child; pclose's answer is not used.
  pclose(stream);
}

void forget_window(Widget w, XtPointer, XtPointer) {
  for (auto it = popen_windows.begin(); it != popen_windows.end(); ++it) {
    if (*it == w) {
      popen_windows.erase(it);
      break;
    }
  }
}

// The data side's runner over tkSystem; captures (which wait for the command) stay with the
// library's runner that was in force when this one was installed.
class ToolkitRunner : public XqRunner {
 public:
  explicit ToolkitRunner(XqRunner& captures) : captures_(captures) {}
  bool capture(const std::string& line, std::string& output) override { return captures_.capture(line, output); }
  void system(const std::string& line) override { tkSystem(line.c_str(), nullptr); }
  // The user entries whose output goes to a window of their own.
  void window(const std::string& line) override { tkPopen(line.c_str()); }

 private:
  XqRunner& captures_;
};

}  // namespace

void tk_install_runner() {
  static ToolkitRunner runner(xq_runner());
  xq_set_runner(&runner);
}

void tkSystem(const char* command, TkCompletion* done) {
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) {
    // 33/117 has a second text (the selection failure), so its default lives here.
    xqorva_dprintf(XQ_MSG, 0, XQ_CATALOG, 33, 117, "2539-001 Could not open input file (/dev/null) for pipe input.\n");
    xq_msg(XQ_MSG, &XQ_MSG_NOT_EXECUTED, command);
    return;
  }
  int out[2], err[2], report[2];
  if (pipe2(out, O_CLOEXEC) < 0) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_STDOUT_PIPE, command, errno);
    xq_msg(XQ_MSG, &XQ_MSG_NOT_EXECUTED, command);
    close(devnull);
    return;
  }
  if (pipe2(err, O_CLOEXEC) < 0) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_STDERR_PIPE, command, errno);
    xq_msg(XQ_MSG, &XQ_MSG_NOT_EXECUTED, command);
    close_all({devnull, out[0], out[1]});
    return;
  }
  // The child writes its exec error number here; a successful exec closes it (close-on-exec),
  // so the parent reads end of input.
  if (pipe2(report, O_CLOEXEC) < 0) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_FORK, command, errno);
    xq_msg(XQ_MSG, &XQ_MSG_NOT_EXECUTED, command);
    close_all({devnull, out[0], out[1], err[0], err[1]});
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_FORK, command, errno);
    xq_msg(XQ_MSG, &XQ_MSG_NOT_EXECUTED, command);
    close_all({devnull, out[0], out[1], err[0], err[1], report[0], report[1]});
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    dup2(report[1], 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    // Nothing the front end holds (its X connection, other commands' pipes, log files) reaches
    // the command.
    close_range(4, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGCHLD, SIG_DFL);
    execl(shell_path, "sh", "-c", command, static_cast<char*>(nullptr));
    int e = errno;
    ssize_t ignored = write(3, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  close_all({devnull, out[1], err[1], report[1]});
  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);

  Running& r = running[pid];
  r.command = command;
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_EXEC, command, exec_errno);
    r.printed = true;
  }
  auto* o = new Reader{pid, out[0], 0, done};
  o->id = XtAppAddInput(AppContext, out[0], reinterpret_cast<XtPointer>(XtInputReadMask), tkSystemInputReadCb, o);
  auto* e = new Reader{pid, err[0], 0, nullptr};
  bool submission = std::strncmp(command, "qvsubmit", 8) == 0;
  e->id = XtAppAddInput(AppContext, err[0], reinterpret_cast<XtPointer>(XtInputReadMask),
                        submission ? tkSystemSubmitErrorCb : tkSystemInputReadCb, e);
}

void tkPopen(const char* command) {
  FILE* stream = popen(command, "r");
  if (!stream) return;
  ++popen_pending;
  XtAppAddInput(AppContext, fileno(stream), reinterpret_cast<XtPointer>(XtInputReadMask), tkPopenOutputCb, stream);
}

void tkPopenStringsPopup(const std::vector<std::string>& chunks, const char*, int help) {
  Widget shell = tkBuildShell("details", tkDestroy);
  static const ActionAreaItem close_row[] = {{"Close", tkDestroy, nullptr}};
  Widget work = tkCreate_Custom_Dialogue(shell, "details", close_row, 1, false);
  Arg args[8];
  int n = 0;
  XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT), ++n;
  XtSetArg(args[n], XmNeditable, False), ++n;
  XtSetArg(args[n], XmNrows, 20), ++n;
  XtSetArg(args[n], XmNcolumns, 80), ++n;
  XtSetArg(args[n], XmNscrollBarDisplayPolicy, XmAS_NEEDED), ++n;
  Widget text = XmCreateScrolledText(work, const_cast<char*>("text"), args, n);
  tkSetAttachment(XtParent(text), XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM,
                  nullptr);
  std::string all;
  for (const std::string& c : chunks) all += c;
  XmTextSetString(text, const_cast<char*>(all.c_str()));
  tk_register_help(text, help);
  XtManageChild(text);
  XtManageChild(work);
  popen_windows.push_back(shell);
  XtAddCallback(shell, XmNdestroyCallback, forget_window, nullptr);
  XtPopup(shell, XtGrabNone);
}

void tk_install_child_handler() {
  child_signal = XtAppAddSignal(AppContext, drain_reaped, nullptr);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigchld;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
}

void TEST_set_shell(const char* path) { shell_path = path; }
size_t TEST_popen_table_size() { return collectors.size(); }
size_t TEST_popen_collecting() {
  size_t n = 0;
  for (const Collector& c : collectors) n += c.id != 0;
  return n;
}
int TEST_popen_pending() { return popen_pending; }
const std::vector<Widget>& TEST_popen_windows() { return popen_windows; }
const std::vector<TkCommandRecord>& TEST_command_log() { return command_log; }
int TEST_running_commands() { return static_cast<int>(running.size()); }
std::vector<pid_t> TEST_running_pids() {
  std::vector<pid_t> out;
  for (const auto& [pid, r] : running) out.push_back(pid);
  return out;
}
