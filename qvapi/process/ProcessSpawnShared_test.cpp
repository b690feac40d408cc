// Process::spawnveShared: the child a posix_spawn starts is the child spawnve starts, for
// what the program sees, what the owner hears and how a failure shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/process/Process.h"
#include "qvapi/process/ProcessMgr.h"
#include "qvapi/process/ProcessTestUtil.h"
#include "qvapi/thread/Event.h"

using process_test::reapUntilDone;
using process_test::TempDir;

namespace {

class Counted : public Process {
 public:
  void terminated() override {
    terminatedCalls++;
    statusAtTerminated = waitStatus();
  }
  void exec_failure() override {
    static const char msg[] = "exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
  }
  int terminatedCalls = 0;
  int statusAtTerminated = -1;
};

std::vector<char*> words(std::vector<std::string>& w) {
  std::vector<char*> out;
  for (std::string& s : w) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Spawns with the test's descriptor fd (1 or 2) sent to path for the child: the child keeps
// the daemon's 0, 1 and 2, so that is where its output goes.
int spawnInto(Process& p, Event* done, int fd, const std::string& path, std::vector<std::string> argv,
              std::vector<std::string> env) {
  std::vector<char*> a = words(argv), e = words(env);
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return -errno;
  int saved = dup(fd);
  dup2(out, fd);
  int rc = p.spawnveShared(done, a[0], a.data() + 1, e.data());
  dup2(saved, fd);
  close(saved);
  close(out);
  return rc;
}

TEST(ProcessSpawnShared, TheProgramSeesWhatASpawnveChildSees) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // the path, then the words
    std::vector<std::string> env;
    std::string out;
  } cases[] = {
      {"its words unchanged",
       {"/usr/bin/printf", "printf", "%s|", "plain", "it's", "a b", "$(x) *"},
       {},
       "plain|it's|a b|$(x) *|"},
      {"exactly its environment",
       {"/usr/bin/env", "env"},
       {"ONLY=this", "SECOND=two words"},
       "ONLY=this\nSECOND=two words\n"},
      // ls opens the listed directory itself as 3.
      {"only the standard descriptors", {"/bin/ls", "ls", "/proc/self/fd"}, {}, "0\n1\n2\n3\n"},
      {"no blocked or ignored signal",
       {"/bin/grep", "grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
       {},
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
  };
  TempDir dir;
  // As in a daemon: a handled signal blocked, SIGPIPE ignored, a descriptor left inheritable.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ign {
  }, oldPipe;
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &oldPipe), 0);
  int leaked = dup(0);
  ASSERT_GE(leaked, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counted p;
    std::string path = dir.path + "/out";
    ASSERT_EQ(spawnInto(p, nullptr, 1, path, c.argv, c.env), 0);
    ASSERT_TRUE(reapUntilDone(p));
    ASSERT_TRUE(WIFEXITED(p.waitStatus()));
    EXPECT_EQ(WEXITSTATUS(p.waitStatus()), 0);
    EXPECT_EQ(slurp(path), c.out);
    unlink(path.c_str());
  }
  close(leaked);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
}

TEST(ProcessSpawnShared, TheOwnerHearsTheEndOnceBeforeTheEvent) {
  Counted p;
  Event done;
  char sh[] = "sh", c[] = "-c", script[] = "exit 9";
  char* argv[] = {sh, c, script, nullptr};
  char* env[] = {nullptr};
  ASSERT_EQ(p.spawnveShared(&done, "/bin/sh", argv, env), 0);
  ASSERT_GT(p.pid(), 0);
  ASSERT_TRUE(reapUntilDone(p));
  EXPECT_EQ(p.terminatedCalls, 1);
  EXPECT_EQ(WEXITSTATUS(p.statusAtTerminated), 9);
  EXPECT_EQ(done.wait(), 0);
  ProcessMgr::instance().reap();
  EXPECT_EQ(p.terminatedCalls, 1);
}

TEST(ProcessSpawnShared, AFailedExecShowsAsForASpawnveChild) {
  // posix_spawn reports the failed exec itself; the owner still gets a child that ran its
  // exec_failure() and exits with the negated errno, as spawnve's does.
  TempDir dir;
  Counted p;
  std::string err = dir.path + "/err";
  ASSERT_EQ(spawnInto(p, nullptr, 2, err, {"/nonexistent/program", "missing"}, {}), 0);
  ASSERT_TRUE(reapUntilDone(p));
  ASSERT_TRUE(WIFEXITED(p.waitStatus()));
  EXPECT_EQ(WEXITSTATUS(p.waitStatus()), (-ENOENT) & 0xff);
  EXPECT_EQ(p.terminatedCalls, 1);
  EXPECT_EQ(slurp(err), "exec failed\n");
  unlink(err.c_str());
}

TEST(ProcessSpawnShared, ASecondSpawnWhileRunningIsRefused) {
  Counted p;
  char cat[] = "cat";
  char* argv[] = {cat, nullptr};
  char* env[] = {nullptr};
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  // cat reads the pipe as its standard input and ends when the write end closes.
  int saved = dup(0);
  dup2(in[0], 0);
  ASSERT_EQ(p.spawnveShared(nullptr, "/bin/cat", argv, env), 0);
  dup2(saved, 0);
  close(saved);
  close(in[0]);
  EXPECT_EQ(p.spawnveShared(nullptr, "/bin/cat", argv, env), -EBUSY);
  close(in[1]);
  ASSERT_TRUE(reapUntilDone(p));
  EXPECT_EQ(p.terminatedCalls, 1);
}

}  // namespace
