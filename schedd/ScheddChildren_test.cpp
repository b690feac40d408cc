// The schedd's child hooks: the tracker child takes on the job owner or never runs its
// program; the administrative child is readied to abort, with its failure record beside the
// log only while the log has the thread category.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qvapi/log/Printer.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/process/ArgList.h"
#include "qvapi/process/QorvaProcess.h"
#include "qvapi/process/QvNetProcess.h"
#include "schedd/ScheddChildren.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "schedd/ScheddTracker.h"

using namespace schedd_test;

namespace {

// A status still at -1 means open failed; it does not read as a normal exit, so the WIFEXITED
// checks fail.
struct ChildRun {
  int status = -1;
  std::string err;  // standard error (standard output joins it)
};

// Runs "/bin/sh -c script" as a tracker child of owner (prepared whatever prepare says).
ChildRun runTracker(const char* owner, const std::string& script) {
  TrackerProcess p;
  p.setManaged(false);
  p.prepare(owner);
  ArgList args;
  args.add("sh");
  args.add("-c");
  args.add(script.c_str());
  int fds[3] = {-1, -1, -1};
  ChildRun r;
  if (p.open(nullptr, fds, "/bin/sh", args.argv()) != 0) return r;
  ::close(fds[0]);
  ::close(fds[1]);
  char buf[512];
  // The pipe is drained to its end before wait: a child blocked on a full pipe would never exit. A
  // read cut short by a signal is repeated.
  for (ssize_t n; (n = ::read(fds[2], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.err.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[2]);
  r.status = p.wait();
  return r;
}

// The marker file is the proof: touch would create it if the shell ran at all. Root is needed
// because the child has to change to another user.
TEST(TrackerChild, UnknownOwnerNeverRunsTheProgramAndKnownOwnerRunsAsThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ScratchDir dir;
  const std::string marker = dir / "ran";
  ChildRun none = runTracker("qv_no_such_owner", "touch " + marker);
  EXPECT_TRUE(WIFEXITED(none.status) && WEXITSTATUS(none.status) == 255) << none.status;
  EXPECT_NE(none.err.find("Error: cannot set user to qv_no_such_owner. errno = 2\n"), std::string::npos) << none.err;
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program must not run";

  struct passwd* pw = getpwnam("qvtest");
  ASSERT_NE(pw, nullptr) << "test user qvtest";
  ChildRun as = runTracker("qvtest", "id -u; id -g");
  EXPECT_TRUE(WIFEXITED(as.status) && WEXITSTATUS(as.status) == 0) << as.err;
  // The output of both id commands arrives through the error pipe, one number to a line, user
  // before group.
  EXPECT_EQ(as.err, std::to_string(pw->pw_uid) + "\n" + std::to_string(pw->pw_gid) + "\n");
}

TEST(TrackerChild, AFailedExecIsReportedOnStandardError) {
  TrackerProcess p;
  p.setManaged(false);
  // Using the account the test already runs under lets prepare succeed without root.
  struct passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr);
  ASSERT_EQ(p.prepare(self->pw_name), 0);
  ArgList args;
  args.add("missing");
  int fds[3] = {-1, -1, -1};
  // open still returns 0 for a missing program: the exec fails later, in the child, and shows only
  // in its error text and exit status.
  ASSERT_EQ(p.open(nullptr, fds, "/nonexistent/tracker", args.argv()), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  std::string err;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[2], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(fds[2]);
  int st = p.wait();
  EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_NE(err.find("Error: exec of monitor process failed. errno = 2 (No such file or directory)"), std::string::npos)
      << err;
}

TEST(AdminChild, AbortsAndRecordsOnlyWithTheThreadCategory) {
  // The account name and the printer flags are shared by the whole process, so both are put back
  // at the end. The checks in the loop are EXPECTs, which do not leave the test early and skip
  // that.
  const string saved = TovlanUidName;
  const uint64_t savedFlags = Printer::defPrinter()->flags();
  struct Case {
    const char* account;
    const char* flags;
    int rc;
    bool record;
  } cases[] = {
      {"qvtest", "D_ALWAYS", 0, false},
      {"qvtest", "D_ALWAYS D_THREAD", 0, true},
      {"qv_no_such_account", "D_ALWAYS D_THREAD", -ENOENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " " + c.flags);
    TovlanUidName = c.account;
    Printer::set_debug_flags(c.flags);
    QorvaProcess p;
    EXPECT_EQ(prepareAdminProcess(p, "/var/qv/log"), c.rc);
    // After a failed look-up prepareAdminProcess returns before it sets any failure handling, so
    // there is nothing to check on p, even with D_THREAD on.
    if (c.rc != 0) continue;
    EXPECT_TRUE(p.abortsOnFailure());
    EXPECT_EQ(std::string(p.failureRecord().c_str()), c.record ? "/var/qv/log/setpcred_failure" : "");
  }
  Printer::defPrinter()->setFlags(savedFlags);
  TovlanUidName = saved;
}

}  // namespace
