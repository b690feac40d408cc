#include "schedd/ScheddProcesses.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/Thread.h"
#include "schedd/ScheddChildren.h"

ConvoyQorvaProcess::ConvoyQorvaProcess(const ArgList& args) : line_(commandLine(args)) {}

string ConvoyQorvaProcess::commandLine(const ArgList& args) {
  // "exec": the exit takes the shell's place, so its own status or signal is what the wait
  // reports, and a kill at the time limit reaches the exit itself.
  string line("exec");
  for (int i = 0; i < args.count(); i++) line += " " + ArgList::shellQuote(args.arg(i));
  return line;
}

int ConvoyQorvaProcess::execIt() {
  // A group of its own: the shell may run the exit as a child of its own, and a time-out
  // must reach that one too.
  setpgid(0, 0);
  char sh[] = "sh";
  char dashC[] = "-c";
  char* const argv[] = {sh, dashC, const_cast<char*>(line_.c_str()), nullptr};
  execv("/bin/sh", argv);
  return -1;
}

int ExitRun::exitStatus() const {
  if (waitStatus < 0) return 0;
  const int high = (waitStatus >> 8) & 0xff;
  return high > 128 ? high - 256 : high;
}

namespace {

// Milliseconds left until deadline (monotonic, the injectable clock), at least 0.
int64_t msLeft(int64_t deadline) {
  const int64_t left = deadline - Clock::get().monotonicMs();
  return left > 0 ? left : 0;
}

// Copies the exit's standard error into the log, line by line, under its label.
class StderrLines {
 public:
  explicit StderrLines(const char* label) : label_(label) {}
  ~StderrLines() { flush(); }
  void add(const char* data, ssize_t n) {
    for (ssize_t i = 0; i < n; i++) {
      if (data[i] == '\n' || pending_.length() >= ExitRun::kMaxAnswer) {
        flush();
        if (data[i] == '\n') continue;
      }
      pending_ += data[i];
    }
  }
  void flush() {
    if (pending_.length() > 0) dprintfx(D_ALWAYS, "%s: %s\n", label_, pending_.c_str());
    pending_.clear();
  }

 private:
  const char* label_;
  string pending_;
};

// Reads both pipes until each is at its end or the deadline passes. Standard output beyond
// kMaxAnswer bytes is read and dropped, so the exit is never blocked writing it. false when
// the deadline came first.
bool drainOutputs(int out, int err, int64_t deadline, ExitRun& run, StderrLines& lines) {
  char answer[ExitRun::kMaxAnswer + 1];
  memset(answer, 0, sizeof answer);
  int kept = 0;
  bool outOpen = true, errOpen = true;
  bool inTime = true;
  while (outOpen || errOpen) {
    const int64_t left = msLeft(deadline);
    if (left == 0) {
      inTime = false;
      break;
    }
    struct pollfd p[2] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
    int n;
    {
      ThreadControlReleaser released;
      // Short slices: the deadline is the injectable clock's, which poll does not see.
      n = poll(p, 2, static_cast<int>(left > 100 ? 100 : left));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    char buf[4096];
    if (outOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = read(out, buf, sizeof buf);
      if (got < 0 && errno != EINTR && errno != EAGAIN) {
        if (kept == 0) run.readCount = -1;
        outOpen = false;
      } else if (got == 0) {
        outOpen = false;
      } else if (got > 0 && kept < ExitRun::kMaxAnswer) {
        const int take =
            static_cast<int>(got) < ExitRun::kMaxAnswer - kept ? static_cast<int>(got) : ExitRun::kMaxAnswer - kept;
        memcpy(answer + kept, buf, static_cast<size_t>(take));
        kept += take;
        run.readCount = kept;
      }
    }
    if (errOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = read(err, buf, sizeof buf);
      if (got > 0)
        lines.add(buf, got);
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        errOpen = false;
    }
  }
  const char* nl = static_cast<const char*>(memchr(answer, '\n', static_cast<size_t>(kept)));
  run.answer = string(answer, nl != nullptr ? static_cast<int>(nl - answer) : kept);
  return inTime;
}

// Reaps the child, waiting until the deadline; past it (or at once with kill set) kills the
// child's process group first. The wait status, or -1.
int reapExit(pid_t pid, int64_t deadline, bool kill, bool& killed) {
  int status = 0;
  while (!kill) {
    pid_t rc;
    {
      ThreadControlReleaser released;
      rc = waitpid(pid, &status, WNOHANG);
    }
    if (rc == pid) return status;
    if (rc < 0 && errno != EINTR) return -1;
    if (msLeft(deadline) == 0) break;
    ThreadControlReleaser released;
    poll(nullptr, 0, 20);  // the child's end is not signalled to this thread
  }
  // Not reaped yet, so the pid and its group are still this child's.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  killed = true;
  ThreadControlReleaser released;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

}  // namespace

int runInstallationExit(const ArgList& args, const char* label, int timeoutSec, const string& failureDir,
                        ExitRun& out) {
  out = ExitRun();
  if (args.count() == 0) {
    out.openErrno = EINVAL;
    return -1;
  }
  ConvoyQorvaProcess p(args);
  p.setManaged(false);
  int fds[3] = {-1, -1, -1};
  // The deadline is fixed before the child exists, so no time it spends counts twice.
  const int64_t deadline = Clock::get().monotonicMs() + static_cast<int64_t>(timeoutSec > 0 ? timeoutSec : 1) * 1000;
  int rc = prepareAdminProcess(p, failureDir);
  if (rc == 0) rc = p.open(nullptr, fds, args.arg(0), args.argv());
  if (rc != 0) {
    out.openErrno = -rc;
    return -1;
  }
  // The exit reads end of data at once.
  close(fds[0]);
  StderrLines lines(label);
  const bool inTime = drainOutputs(fds[1], fds[2], deadline, out, lines);
  close(fds[1]);
  close(fds[2]);
  bool killed = false;
  out.waitStatus = reapExit(p.pid(), deadline, !inTime, killed);
  out.timedOut = killed;
  if (killed)
    dprintfx(D_ALWAYS, "(CONVOY) %s installation exit %s still ran after %d seconds (CLUSTER_EXIT_TIMEOUT); killed.\n",
             label, args.arg(0), timeoutSec);
  return 0;
}
