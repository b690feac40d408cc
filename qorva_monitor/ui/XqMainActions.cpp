/*
 * Carries out the main window's menu entries: refresh periods, message logging, snapshots, query
 * and command hosts, debug flags, quit and restart. Entries that need a value open a prompt preset
 * with the current one and hand the typed text to a setter. The logging entries share
 * message_area, whose file, path and flag must change together. Quit and restart end the program
 * through replaceable function pointers, and restart does so only after the new program is known
 * to run.
 */
#include "qorva_monitor/ui/XqMainActions.h"

#include <Xm/Xm.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqMainWindow.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qvapi/log/debug.h"

std::string Default_Log_File = "xqorva.log";
std::string Default_Snapshot_File = "xqorva.snapshot";
void (*xq_quit_action)() = [] { reallyquit(); };
// The link is resolved in the forked child, which still runs the same image, so the current
// program is found without a PATH search.
std::string xq_restart_program = "/proc/self/exe";
void (*xq_restart_exit)() = [] { std::exit(0); };

namespace {

// The number is stored in the pointer value itself; nothing is dereferenced.
int arg(XtPointer data) { return static_cast<int>(reinterpret_cast<intptr_t>(data)); }

void open_failed(const std::string& path, int error) {
  xqorva_dprintf(XQ_MSG, 0, XQ_CATALOG, 1, 6, "%1$s: 2512-005 Open failed for file %2$s, errno = %3$ld\n", "xqorva",
                 path.c_str(), static_cast<long>(error));
}

// Splits a 64-bit mask into the two 32-bit halves kept in DebugFlags: 0x100000002 gives low 2 and
// high 1.
constexpr uint32_t low_of(uint64_t mask) { return static_cast<uint32_t>(mask & 0xffffffffu); }
constexpr uint32_t high_of(uint64_t mask) { return static_cast<uint32_t>(mask >> 32); }
#define XQ_CATEGORY(name) \
  { #name, low_of(name), high_of(name) }
// MainDebugSet receives an index into this table, so the order here decides which flag a menu
// number toggles.
const XqDebugCategory kCategories[] = {
    XQ_CATEGORY(D_ALWAYS),   XQ_CATEGORY(D_TERMLOG), XQ_CATEGORY(D_XDR),       XQ_CATEGORY(D_MALLOC),
    XQ_CATEGORY(D_NOHEADER), XQ_CATEGORY(D_LOAD),    XQ_CATEGORY(D_PROC),      XQ_CATEGORY(D_FULLDEBUG),
    XQ_CATEGORY(D_STANZAS),  XQ_CATEGORY(D_FILES),   XQ_CATEGORY(D_GUI_DEBUG),
};
#undef XQ_CATEGORY

void host_prompt(int label, string* current, void (*setter)(const std::string&)) {
  TkPromptSpec spec;
  spec.label = label;
  spec.help = 80;
  spec.preset = current->c_str();
  tkPrompt(toplevel, spec, setter);
}

void set_host(string* host, const std::string& text) { *host = text.c_str(); }

}  // namespace

void MainRefreshEntry(Widget, XtPointer, XtPointer) { MainRefresh(); }

void MainAutoJob(Widget, XtPointer, XtPointer) {
  TkPromptSpec spec;
  spec.label = 65;
  spec.title = xq_text(XQ_TITLE_AUTO_JOBS);
  spec.help = 83;
  spec.preset = std::to_string(Job_Refresh_Timeout);
  spec.filter = tkDgto;
  tkPrompt(toplevel, spec, [](const std::string& text) { set_job_refresh(text.c_str()); });
}

void MainAutoHost(Widget, XtPointer, XtPointer) {
  TkPromptSpec spec;
  spec.label = 66;
  spec.title = xq_text(XQ_TITLE_AUTO_MACHINES);
  spec.help = 84;
  spec.preset = std::to_string(Host_Refresh_Timeout);
  spec.filter = tkDgto;
  tkPrompt(toplevel, spec, [](const std::string& text) { set_host_refresh(text.c_str()); });
}

// Relative names are placed under Startup_Dir: with "/home/u" there, "xqorva.log" becomes
// "/home/u/xqorva.log". An absolute path is returned unchanged.
std::string xq_startup_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return Startup_Dir + "/" + path;
}

// A null path keeps the built-in default.
void Main_Init_Log(const char* log_path, const char* snapshot_path, bool logging) {
  if (log_path) Default_Log_File = log_path;
  if (snapshot_path) Default_Snapshot_File = snapshot_path;
  if (logging) message_logger(Default_Log_File);
}

// Switches logging to a new file. The old file is closed and the flag cleared first, so a failed
// open leaves logging off; the new path is kept even then and presets the next prompt.
void message_logger(const std::string& path) {
  if (message_area.logging && message_area.log_file) std::fclose(message_area.log_file);
  message_area.log_file = nullptr;
  message_area.logging = 0;
  // path may refer to Default_Log_File itself, as it does from Main_Init_Log, so it is resolved
  // before that string is overwritten and not read afterwards.
  std::string full = xq_startup_path(path);
  message_area.log_path = full;
  Default_Log_File = full;
  // Append mode keeps what an earlier session wrote.
  FILE* f = std::fopen(full.c_str(), "a+");
  if (!f) {
    open_failed(full, errno);
    return;
  }
  xq_msg(XQ_MSG, &XQ_MSG_LOGGING_STARTED, full.c_str());
  // Logging starts after the message that says so, which stays out of the file.
  message_area.log_file = f;
  message_area.logging = 1;
}

void MainMessageLogging(Widget, XtPointer, XtPointer) {
  if (message_area.logging) {
    xq_msg(XQ_MSG, &XQ_MSG_LOGGING_ALREADY, message_area.log_path.c_str());
    return;
  }
  TkPromptSpec spec;
  spec.label = 67;
  spec.title = xq_text(XQ_TITLE_START_LOGGING);
  spec.help = 107;
  spec.preset = message_area.log_path.empty() ? Default_Log_File : message_area.log_path;
  tkFsbPrompt(toplevel, spec, message_logger);
}

void MainMessageNoLogging(Widget, XtPointer, XtPointer) {
  // The message goes out before the file is closed, while logging is still on.
  if (!message_area.log_path.empty())
    xq_msg(XQ_MSG, &XQ_MSG_LOGGING_STOPPED_TO, message_area.log_path.c_str());
  else
    xq_msg(XQ_MSG, &XQ_MSG_LOGGING_STOPPED);
  if (message_area.logging && message_area.log_file) std::fclose(message_area.log_file);
  message_area.log_file = nullptr;
  // With the path empty, the next logging prompt falls back to Default_Log_File.
  message_area.log_path.clear();
  message_area.logging = 0;
}

void snapshot_log(const std::string& path) {
  std::string full = xq_startup_path(path);
  // Unlike the log, a snapshot replaces the file's former content.
  FILE* f = std::fopen(full.c_str(), "w+");
  if (!f) {
    open_failed(full, errno);
    return;
  }
  // Stored only after a successful open and as typed, so a relative name is resolved again next
  // time.
  Default_Snapshot_File = path;
  std::string text = message_area.text ? tkGetText(message_area.text) : std::string();
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The close comes first in the condition so that it happens even after a short write. It can
  // also fail itself, when buffered text cannot be written out.
  if (std::fclose(f) != 0 || !written) {
    xqorva_dprintf(XQ_MSG, 0, XQ_CATALOG, 1, 11, "%1$s: 2512-016 Unable to write file %2$s\n", "xqorva", full.c_str());
  }
}

void MainMessageScreenSave(Widget, XtPointer, XtPointer) {
  TkPromptSpec spec;
  spec.label = 72;
  spec.title = xq_text(XQ_TITLE_SNAPSHOT);
  spec.help = 106;
  spec.preset = Default_Snapshot_File;
  tkFsbPrompt(toplevel, spec, snapshot_log);
}

void MainMessageClear(Widget w, XtPointer, XtPointer) { tkClearText(w, &message_area, nullptr); }

void MainQuit(Widget, XtPointer, XtPointer) {
  // The handler reads xq_quit_action when yes is pressed, so a replacement set while the dialogue
  // is open still counts.
  Widget d = tkQuestionDialogue(
      toplevel, "exit", xq_text(XQ_TITLE_EXIT), xq_text(XQ_ASK_EXIT),
      [](Widget, XtPointer, XtPointer) { xq_quit_action(); }, nullptr, nullptr, nullptr);
  (void)d;
}

void MainReserv(Widget, XtPointer, XtPointer) {
  // No Java runtime is looked for at start-up, so the reservations window cannot start.
  xqorva_dprintf(XQ_TEXT, 0, "Cannot start Reservations window because java was not found.\n");
}

// The query host decides where the job list comes from, so the list is read again if a refresh
// function is installed.
void set_query_host(const std::string& text) {
  set_host(&Query_Host, text);
  if (xq_refresh_jobs) xq_refresh_jobs();
}
void set_remove_host(const std::string& text) { set_host(&Remove_Host, text); }
void set_hold_host(const std::string& text) { set_host(&Hold_Host, text); }
void set_override_host(const std::string& text) { set_host(&Override_Host, text); }

void MainDebugQueryHost(Widget, XtPointer, XtPointer) { host_prompt(68, &Query_Host, set_query_host); }
void MainDebugRemoveHost(Widget, XtPointer, XtPointer) { host_prompt(69, &Remove_Host, set_remove_host); }
void MainDebugHoldHost(Widget, XtPointer, XtPointer) { host_prompt(70, &Hold_Host, set_hold_host); }
void MainDebugOverrideHost(Widget, XtPointer, XtPointer) { host_prompt(71, &Override_Host, set_override_host); }

const XqDebugCategory* xq_debug_categories(int* count) {
  *count = static_cast<int>(sizeof kCategories / sizeof kCategories[0]);
  return kCategories;
}

void xq_debug_toggle(const XqDebugCategory& c) {
  // One common bit in either half counts as set, and then all bits of the category are cleared.
  // With c.low 6, flags of 2 become 0, and the next toggle makes them 6.
  if ((DebugFlags.low & c.low) || (DebugFlags.high & c.high)) {
    xqorva_dprintf(XQ_TEXT, 0, "Unsetting debug flag\n");
    DebugFlags.low &= ~c.low;
    DebugFlags.high &= ~c.high;
  } else {
    xqorva_dprintf(XQ_TEXT, 0, "Setting debug flag\n");
    DebugFlags.low |= c.low;
    DebugFlags.high |= c.high;
  }
}

void MainDebugSet(Widget, XtPointer data, XtPointer) {
  int count = 0;
  const XqDebugCategory* categories = xq_debug_categories(&count);
  const int i = arg(data);
  // An index outside the table is ignored.
  if (i >= 0 && i < count) xq_debug_toggle(categories[i]);
}

void MainRestart(Widget, XtPointer, XtPointer) {
  // The pipe closes on the child's exec: end of input means the new program runs, an errno
  // written by the child means it could not start.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_FORK, xq_restart_program.c_str(), errno);
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    // The close calls may change errno, so the fork's error is saved first.
    const int error = errno;
    close(fds[0]);
    close(fds[1]);
    xq_msg(XQ_MSG, &XQ_MSG_NO_FORK, xq_restart_program.c_str(), error);
    return;
  }
  if (pid == 0) {
    // A session of its own detaches the new program from the terminal session of the old one.
    setsid();
    close(fds[0]);
    // Only 0-2 and the report pipe survive; the pipe itself closes on exec.
    if (fds[1] > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(fds[1] - 1), 0u);
    // With the pipe at 5, the call above closes 3 and 4 and this one everything from 6 up. With
    // the pipe at 3 the first range would be empty and is skipped.
    syscall(SYS_close_range, static_cast<unsigned>(fds[1] + 1), ~0u, 0u);
    execl(xq_restart_program.c_str(), MyName.c_str(), "-debug", static_cast<char*>(nullptr));
    // execl returns only when it fails.
    const int error = errno;
    ssize_t ignored = write(fds[1], &error, sizeof error);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // While the parent held its own write end, the read below would never see end of input.
  close(fds[1]);
  int error = 0;
  ssize_t n;
  // A signal may interrupt the read before anything arrives; it is then repeated.
  while ((n = read(fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (n == 0) {
    // A replacement for the exit function may return, so the return below keeps the failure
    // message from being shown.
    xq_restart_exit();
    return;
  }
  // The child has ended; the runner's handler reaps it.
  xq_msg(XQ_MSG, &XQ_MSG_NO_EXEC, xq_restart_program.c_str(), error);
}
