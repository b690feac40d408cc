/*
 * Exercises Process with real children, mostly small shell scripts, and checks what the program
 * receives, what the owner hears and how failures show. Opened starts a script with its three
 * standard streams in the test's hands, and Recorder counts callbacks. The tests drive
 * ProcessMgr::reap() themselves, mostly through reapUntilDone(), so terminated() and the event
 * happen on the test's own thread inside that call. A child that reads its input ends only after
 * the test closes that stream, so the close comes before the reads and the reaping.
 */
#include "qvapi/process/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "qvapi/process/ArgList.h"
#include "qvapi/process/ProcessMgr.h"
#include "qvapi/process/ProcessTestUtil.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/thread/Event.h"

using process_test::readAll;
using process_test::reapUntilDone;

namespace {

// Runs a shell script given as one argument (the test's own program, not library code).
struct Opened {
  Process p;
  Event done;
  std::unique_ptr<FileDesc> in, out, err;
  int rc = 0;

  explicit Opened(const char* script) {
    ArgList args;
    args.add("sh");
    args.add("-c");
    args.add(script);
    FileDesc* fds[3];
    // fds has no initial values and is read only when rc is 0; the unique_ptrs then own the three
    // descriptors.
    rc = p.open(&done, fds, "/bin/sh", args.argv());
    if (rc == 0) {
      in.reset(fds[0]);
      out.reset(fds[1]);
      err.reset(fds[2]);
    }
  }
};

TEST(Process, OpenFeedsStdinAndCapturesStdoutAndStderr) {
  Opened o("echo to-out; echo to-err >&2; tr a-z A-Z; exit 3");
  ASSERT_EQ(o.rc, 0);
  ASSERT_GT(o.p.pid(), 0);
  ASSERT_EQ(o.in->write("hello\n", 6, 10000), 6);
  // tr reads until end of file, so without this close the script would never reach its exit and
  // readAll() would not see the output end.
  o.in->close();
  EXPECT_EQ(readAll(o.out.get()), "to-out\nHELLO\n");
  EXPECT_EQ(readAll(o.err.get()), "to-err\n");

  ASSERT_TRUE(reapUntilDone(o.p));
  // reap() marks the child reaped first and posts the event later in the same call, so the event
  // is already posted when reapUntilDone() returns.
  EXPECT_TRUE(o.done.isPosted());
  ASSERT_TRUE(WIFEXITED(o.p.waitStatus()));
  EXPECT_EQ(WEXITSTATUS(o.p.waitStatus()), 3);
}

TEST(Process, ChildInheritsOnlyTheStandardDescriptors) {
  // A descriptor the daemon opened without close-on-exec must not reach the program.
  int leaked = dup(0);
  ASSERT_GE(leaked, 3);
  std::string script = "test -e /proc/self/fd/" + std::to_string(leaked) + " && echo open || echo closed";
  Opened o(script.c_str());
  ASSERT_EQ(o.rc, 0);
  o.in->close();
  EXPECT_EQ(readAll(o.out.get()), "closed\n");
  close(leaked);
  ASSERT_TRUE(reapUntilDone(o.p));
}

TEST(Process, ChildStartsWithDefaultSignals) {
  // As in a daemon: handled signals blocked, SIGPIPE ignored. Neither may reach the child.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ign {
  }, oldPipe;
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &oldPipe), 0);

  Process p;
  ArgList args;
  args.add("cat");
  args.add("/proc/self/status");
  FileDesc* fds[3];
  int rc = p.open(nullptr, fds, "/bin/cat", args.argv());
  // The test's own mask and SIGPIPE action come back before rc is checked, so a failed open does
  // not leave them changed for the tests that follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_EQ(rc, 0);
  std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
  std::string status = readAll(out.get());
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
  ASSERT_TRUE(reapUntilDone(p));
}

TEST(Process, ShellQuotedWordsReachTheProgramUnchanged) {
  // The words cover a plain one, a single quote, characters the shell would expand, and a newline.
  // printf %s adds no newline of its own, so the output must equal the word exactly.
  const char* words[] = {"plain", "it's", "$(echo no) `x` \"q\" *", "a\nb"};
  for (const char* w : words) {
    std::string script = "printf %s " + std::string(ArgList::shellQuote(w).c_str());
    Opened o(script.c_str());
    ASSERT_EQ(o.rc, 0);
    o.in->close();
    EXPECT_EQ(readAll(o.out.get()), w);
    ASSERT_TRUE(reapUntilDone(o.p));
  }
}

TEST(Process, ManagerReapsOnlyRegisteredChildren) {
  pid_t own = fork();
  ASSERT_GE(own, 0);
  if (own == 0) _exit(7);
  // Wait until it has ended without reaping it, so a waitpid(-1) would find it.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, own, &info, WEXITED | WNOWAIT), 0);

  Process p;
  Event done;
  ASSERT_EQ(Process::spawnl(&p, &done, -1, nullptr, "/bin/sh", "sh", "-c", "exit 5", nullptr), 0);
  ASSERT_TRUE(reapUntilDone(p));
  EXPECT_EQ(WEXITSTATUS(p.waitStatus()), 5);

  int status = 0;
  // This returns own only while the zombie is still there; had the manager collected it, waitpid()
  // would fail with ECHILD and the status 7 would be lost.
  ASSERT_EQ(waitpid(own, &status, 0), own);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Records the callbacks it gets.
class Recorder : public Process {
 public:
  int terminatedCalls = 0;
  int initFailures = 0;
  // Differs from -1, which reap() records for a child collected elsewhere, so a callback that
  // never ran can be told apart.
  int statusAtTerminated = -2;
  void terminated() override {
    ++terminatedCalls;
    statusAtTerminated = waitStatus();
  }
  void init_failure() override { ++initFailures; }
  void exec_failure() override {
    static const char msg[] = "exec failed\n";
    (void)!write(2, msg, sizeof msg - 1);
  }
};

TEST(Process, TerminatedRunsOnceWithTheStatusBeforeTheEventIsPosted) {
  Recorder r;
  Event done;
  ASSERT_EQ(Process::spawnl(&r, &done, -1, nullptr, "/bin/sh", "sh", "-c", "exit 9", nullptr), 0);
  ASSERT_TRUE(reapUntilDone(r));
  EXPECT_EQ(r.terminatedCalls, 1);
  EXPECT_EQ(WEXITSTATUS(r.statusAtTerminated), 9);
  EXPECT_EQ(done.wait(), 0);
  // The first reap took the child off the manager's list, so a second one must not call
  // terminated() again.
  ProcessMgr::instance().reap();
  EXPECT_EQ(r.terminatedCalls, 1);
}

TEST(Process, ExecFailureReportsAndExitsWithNegatedErrno) {
  Recorder r;
  ArgList args;
  args.add("missing");
  FileDesc* fds[3];
  // The open succeeds although the program is missing: the exec fails later, in the child, and
  // shows only in its error output and exit status.
  ASSERT_EQ(r.open(nullptr, fds, "/nonexistent/program", args.argv()), 0);
  std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
  in->close();
  EXPECT_EQ(readAll(err.get()), "exec failed\n");
  ASSERT_TRUE(reapUntilDone(r));
  ASSERT_TRUE(WIFEXITED(r.waitStatus()));
  // An exit status keeps only the low eight bits: with ENOENT as 2, -2 & 0xff is 254.
  EXPECT_EQ(WEXITSTATUS(r.waitStatus()), (-ENOENT) & 0xff);
}

TEST(Process, KillOnlyWhileRunningAndUnreaped) {
  // exec puts cat in the shell's place under the same pid, so the signal ends the process that
  // Process knows and WIFSIGNALED holds for it.
  Opened o("exec cat");
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.p.kill(SIGTERM), 0);
  ASSERT_TRUE(reapUntilDone(o.p));
  ASSERT_TRUE(WIFSIGNALED(o.p.waitStatus()));
  EXPECT_EQ(WTERMSIG(o.p.waitStatus()), SIGTERM);
  // The pid may belong to another process by now.
  EXPECT_EQ(o.p.kill(SIGTERM), -ESRCH);

  Process never;
  EXPECT_EQ(never.kill(SIGTERM), -ESRCH);
}

TEST(Process, SpawnleGivesExactlyTheEnvironment) {
  Process p;
  // An unmanaged child is not registered with ProcessMgr, so reap() passes it by and the test
  // collects it with wait() below.
  p.setManaged(false);
  char e1[] = "ONLY=this";
  char e2[] = "SECOND=two words";
  char* env[] = {e1, e2, nullptr};
  FileDesc* null[1] = {nullptr};
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  FileDesc out(pipeFds[0]);
  {
    // The inner scope ends the parent's hold on the write end before the reading starts; while
    // that end stayed open, readAll() would not see end of file.
    FileDesc w(pipeFds[1]);
    FileDesc* fds[2] = {null[0], &w};
    ASSERT_EQ(Process::spawnle(&p, nullptr, 2, fds, "/usr/bin/env", "env", nullptr, env), 0);
  }
  EXPECT_EQ(readAll(&out), "ONLY=this\nSECOND=two words\n");
  int status = p.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, BadSpawnsFailInTheParent) {
  Recorder r;
  // No environment in the execle form: refused, not run with the daemon's environment.
  EXPECT_EQ(Process::spawnle(&r, nullptr, -1, nullptr, "/usr/bin/env", "env", nullptr, nullptr), -EINVAL);
  char* noArgs[] = {nullptr};
  EXPECT_EQ(r.spawnv(nullptr, -1, nullptr, "/bin/true", noArgs), -EINVAL);
  // Each of the two refused spawns reports init_failure() once, in the parent, and leaves the pid
  // at -1.
  EXPECT_EQ(r.initFailures, 2);
  EXPECT_EQ(r.pid(), -1);
  EXPECT_EQ(r.wait(), -EINVAL);  // managed: the manager reaps it
}

TEST(Process, SecondSpawnWhileRunningIsRefused) {
  Recorder r;
  Opened o("exec cat");
  ASSERT_EQ(o.rc, 0);
  char sh[] = "sh";
  char* args[] = {sh, nullptr};
  // The refusal must leave the first child alone: cat still ends on end of input and is reaped as
  // usual.
  EXPECT_EQ(o.p.spawnv(nullptr, -1, nullptr, "/bin/sh", args), -EBUSY);
  o.in->close();
  ASSERT_TRUE(reapUntilDone(o.p));
}

TEST(Process, DeletedWhileRunningIsStillReaped) {
  auto* p = new Recorder;
  Event done;
  int fds[3];
  char cat[] = "cat";
  char* args[] = {cat, nullptr};
  // This form of open() hands out plain descriptor numbers, so the test can still close them after
  // the Process is deleted.
  ASSERT_EQ(p->open(&done, fds, "/bin/cat", args), 0);
  pid_t pid = p->pid();
  // The manager keeps the pid as an orphan and drops the object, so later reaps collect the child
  // without touching p.
  delete p;
  close(fds[0]);  // cat sees end of input and exits
  close(fds[1]);
  close(fds[2]);
  EXPECT_TRUE(process_test::waitUntil([&] {
    ProcessMgr::instance().reap();
    return kill(pid, 0) != 0;  // gone once reaped: no zombie left
  }));
  // Orphans are reaped without callbacks, so the event given to open() stays unposted.
  EXPECT_FALSE(done.isPosted());
}

TEST(Process, ReportStdErrLogsAndCollectsEveryLine) {
  Opened o("printf 'first\\nsecond\\nno end' >&2");
  ASSERT_EQ(o.rc, 0);
  o.in->close();
  string collected;
  // The count takes in the newlines and the unfinished last line: 6 for "first\n", 7 for
  // "second\n" and 6 for "no end" make 19.
  EXPECT_EQ(Process::reportStdErr(o.err.get(), "test child", 0, &collected), 19);
  EXPECT_STREQ(collected.c_str(), "first\nsecond\nno end");
  ASSERT_TRUE(reapUntilDone(o.p));
}

}  // namespace
