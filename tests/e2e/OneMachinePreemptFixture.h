// The one-machine cluster of the preemption cases: the backfill scheduler, and a job that
// counts seconds into a file, so that a suspended step's count stands still and a vacated
// one starts again from 1; its processes are read from /proc. Tests only.
//
// Thread safety: a fixture is owned by the test thread that runs its case.
#ifndef QV_TESTS_E2E_ONEMACHINEPREEMPTFIXTURE_H
#define QV_TESTS_E2E_ONEMACHINEPREEMPTFIXTURE_H

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/OneMachineFixture.h"

namespace one_machine_test {

class OneMachinePreempt : public OneMachine {
 protected:
  OneMachinePreempt() {
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"}, {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
  }
  // A job of counts one-second sleeps, each appending its number to count.txt in dir.
  std::string countingJob(const std::string& dir, int counts = 20) {
    const std::string program = dir + "/count.sh";
    std::ofstream(program) << "#!/bin/sh\ni=0\nwhile [ $i -lt " << counts
                           << " ]; do\n  i=$((i+1))\n  echo $i >> count.txt\n  sleep 1\ndone\n";
    chmod(program.c_str(), 0755);
    std::ofstream(dir + "/count.cmd") << "# @ job_name = count\n# @ executable = count.sh\n# @ output = count.out\n"
                                         "# @ error = count.err\n# @ notification = never\n"
                                         "# @ wall_clock_limit = 300\n# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    if (pw != nullptr)
      for (const char* f : {"/count.sh", "/count.cmd"}) lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
    return "count.cmd";
  }
  // The numbers the job wrote so far.
  static int counted(const std::string& dir) {
    std::istringstream in(e2e::fileText(dir + "/count.txt"));
    int n = 0;
    for (std::string l; std::getline(in, l);) n++;
    return n;
  }
  // The state letters (/proc/<pid>/stat) of the job's shell processes (count.sh running in
  // dir, its initial directory).
  static std::string jobStates(const std::string& dir) {
    std::string states;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = e2e::fileText(e.path().string() + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      std::error_code ec;
      const std::filesystem::path cwd = std::filesystem::read_symlink(e.path() / "cwd", ec);
      if (ec || cwd.string() != dir || !contains(cmd, "count.sh")) continue;
      const std::string stat = e2e::fileText(e.path().string() + "/stat");
      const size_t close = stat.rfind(") ");
      if (close != std::string::npos && close + 2 < stat.size()) states += stat[close + 2];
    }
    return states;
  }
  static bool allStopped(const std::string& states) {
    return !states.empty() && states.find_first_not_of("T") == std::string::npos;
  }
};

}  // namespace one_machine_test

#endif  // QV_TESTS_E2E_ONEMACHINEPREEMPTFIXTURE_H
