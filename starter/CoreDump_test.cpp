// The starter's core handler, in a forked child: each handled signal is noted in the log, and
// the core is dumped in the core directory as the administrative account.
#include "starter/CoreDump.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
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
    // Root's directory; the administrative account writes in it through its group.
    ASSERT_EQ(mkdir(cores.c_str(), 0770), 0);
    ASSERT_EQ(chown(cores.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(cores.c_str(), 0770), 0);
    std::ofstream(log) << "earlier line\n";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      string why;
      if (setCoreDumpHandlers(string(cores.c_str()), string(log.c_str()), uid, gid, why) != 0) _exit(3);
      raise(sig);
      _exit(0);  // not reached: the handler dumps with the signal's default action
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(readFile(log),
              "earlier line\nSIGNAL " + std::to_string(sig) + " .. performing coredump to " + cores + ".\n");
    if (coresGoToTheCurrentDirectory()) {
      EXPECT_TRUE(WCOREDUMP(status)) << "the process lost its dumpable mark with the identity change";
      struct stat st {};
      ASSERT_EQ(stat((cores + "/core").c_str(), &st), 0) << "no core in the core directory";
      EXPECT_EQ(st.st_uid, uid) << "the core is the administrative account's";
    }
    std::filesystem::remove_all(top);
  }
}

// A core directory that others could write in, or one that is not root's, or none at all:
// the handler notes the signal, raises no core limit (none is written) and never falls back
// to a shared directory such as /tmp.
TEST(StarterCoreDump, WithoutAFitDirectoryNoCoreIsWritten) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make root's directories";
  passwd* pw = getpwnam("qvtest");
  if (pw == nullptr) GTEST_SKIP() << "no test user qvtest";
  const struct {
    const char* what;
    const char* name;  // the -C value: "" none, "/" a directory made under the test's
    mode_t mode;
    uid_t owner;
    const char* why;
  } cases[] = {
      {"no directory given", "", 0, 0, "no core directory was given"},
      {"writable by others", "/", 01777, 0, "others may write in it"},
      {"not root's", "/", 0700, pw->pw_uid, "it is not owned by root"},
      {"a relative name", "cores", 0, 0, "it is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char t[] = "/tmp/qv_core.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string top = t, log = top + "/StarterLog";
    const bool make = std::string(c.name) == "/";
    const std::string cores = make ? top + "/cores" : std::string(c.name);
    if (make) {
      ASSERT_EQ(mkdir(cores.c_str(), 0700), 0);
      ASSERT_EQ(chown(cores.c_str(), c.owner, 0), 0);
      ASSERT_EQ(chmod(cores.c_str(), c.mode), 0);
    }
    string why;
    EXPECT_FALSE(coreDirUsable(string(cores.c_str()), why));
    EXPECT_EQ(std::string(why.c_str()), c.why);
    std::ofstream(log).close();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A limit of 0, as a daemon's children start: the handler must not raise it.
      struct rlimit none = {0, 0};
      setrlimit(RLIMIT_CORE, &none);
      if (chdir(top.c_str()) != 0) _exit(4);
      string w;
      if (setCoreDumpHandlers(string(cores.c_str()), string(log.c_str()), pw->pw_uid, pw->pw_gid, w) == 0) _exit(3);
      raise(SIGSEGV);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_FALSE(WCOREDUMP(status));
    EXPECT_EQ(readFile(log), "SIGNAL 11 .. no core directory, no coredump.\n");
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(top, ec))
      EXPECT_EQ(e.path().filename().string().rfind("core", 0) == 0 && e.is_regular_file(), false) << e.path();
    std::filesystem::remove_all(top);
  }
}

}  // namespace
