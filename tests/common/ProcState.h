// What /proc says of a test's job process: its state letter, and whether a stop has reached it.
#ifndef QV_TESTS_COMMON_PROCSTATE_H
#define QV_TESTS_COMMON_PROCSTATE_H

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qv_test {

inline std::string procFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state letter of the process ('R', 'S', 'T', 'Z', ...), '?' when it is gone.
inline char procState(pid_t pid) {
  std::string stat = procFile(pid, "stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// True when the process is stopped, or a SIGSTOP is pending on it that it cannot take yet. A
// shell that has just vforked waits uninterruptibly until its child execs; when one group stop
// catches the child first, the shell keeps the stop pending and shows 'D' until a SIGCONT.
inline bool stopReached(pid_t pid) {
  if (procState(pid) == 'T') return true;
  std::istringstream status(procFile(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    if (mask & (1ULL << (SIGSTOP - 1))) return true;
  }
  return false;
}

}  // namespace qv_test

#endif  // QV_TESTS_COMMON_PROCSTATE_H
