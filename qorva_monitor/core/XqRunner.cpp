#include "qorva_monitor/core/XqRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "qorva_monitor/core/XqDprintf.h"
#include "qvapi/base/Clock.h"

std::string xq_shell_word(const char* text) {
  std::string out = "'";
  for (const char* p = text != nullptr ? text : ""; *p; ++p) {
    if (*p == '\'')
      out += "'\\''";
    else
      out += *p;
  }
  return out + "'";
}

std::string xq_shell_words(const char* text) {
  std::string out, word;
  auto flush = [&out, &word] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += xq_shell_word(word.c_str());
    word.clear();
  };
  for (const char* p = text != nullptr ? text : ""; *p; ++p) {
    if (*p == ' ' || *p == '\t')
      flush();
    else
      word += *p;
  }
  flush();
  return out;
}

namespace {

// Runs line with its standard output (and standard error with both) into output; false when
// it could not be started.
bool run(const std::string& line, bool both, std::string& output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    if (both) dup2(fds[1], 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    close_range(3, ~0U, 0);
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    static const char kFailed[] = "/bin/sh could not be started\n";
    (void)!write(2, kFailed, sizeof kFailed - 1);
    _exit(127);
  }
  close(fds[1]);
  const int64_t deadline = Clock::get().monotonicMs() + XQ_CAPTURE_LIMIT_S * 1000LL;
  bool ended = false;
  char buf[8192];
  for (;;) {
    const int64_t left = deadline - Clock::get().monotonicMs();
    if (left <= 0) {
      kill(-pid, SIGKILL);
      ended = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // A SIGCHLD handler of the toolkit layer may have reaped the child already.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (ended) xq_msg(XQ_MSG, &XQ_MSG_CAPTURE_ENDED, line.c_str(), XQ_CAPTURE_LIMIT_S);
  return true;
}

class LibraryRunner : public XqRunner {
 public:
  bool capture(const std::string& line, std::string& output) override { return run(line, false, output); }
  void system(const std::string& line) override {
    std::string output;
    if (run(line, true, output) && !output.empty()) xqorva_dprintf(XQ_TEXT_NOHDR, 0, "%s", output.c_str());
  }
};

XqRunner* g_runner = nullptr;

}  // namespace

XqRunner& xq_runner() {
  static LibraryRunner library;
  return g_runner != nullptr ? *g_runner : library;
}

void xq_set_runner(XqRunner* runner) { g_runner = runner; }
