// The starter's core handler, in a forked child: each handled signal is noted in the log, and
// the core is dumped in the core directory as the administrative account.
#include "starter/CoreDump.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Where the kernel writes a core: a plain "core" pattern is the process's directory.
bool coresGoToTheCurrentDirectory() { return readFile("/proc/sys/kernel/core_pattern") == "core\n"; }

TEST(StarterCoreDump, EachHandledSignalIsLoggedAndDumpsInTheCoreDirectoryAsTheAdministrator) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to take the administrative account's identity";
  passwd* pw = getpwnam("qvtest");
  if (pw == nullptr) GTEST_SKIP() << "no test user qvtest";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  for (int sig : {SIGSEGV, SIGABRT, SIGILL}) {
    SCOPED_TRACE(sig);
    char t[] = "/tmp/qv_core.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string top = t, cores = top + "/cores", log = top + "/StarterLog";
    ASSERT_EQ(chmod(t, 0755), 0);
    ASSERT_EQ(mkdir(cores.c_str(), 0700), 0);
    ASSERT_EQ(chown(cores.c_str(), uid, gid), 0);
    std::ofstream(log) << "earlier line\n";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setCoreDumpHandlers(string(cores.c_str()), string(log.c_str()), uid, gid);
      raise(sig);
      _exit(0);  // not reached: the handler dumps with the signal's default action
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(readFile(log), "earlier line\nSIGNAL " + std::to_string(sig) + " .. performing coredump to /tmp.\n");
    if (coresGoToTheCurrentDirectory()) {
      EXPECT_TRUE(WCOREDUMP(status)) << "the process lost its dumpable mark with the identity change";
      struct stat st {};
      ASSERT_EQ(stat((cores + "/core").c_str(), &st), 0) << "no core in the core directory";
      EXPECT_EQ(st.st_uid, uid) << "the core is the administrative account's";
    }
    std::filesystem::remove_all(top);
  }
}

}  // namespace
