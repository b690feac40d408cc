#include "qvapi/process/ChildIdentity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "qvapi/process/ArgList.h"
#include "qvapi/process/Process.h"
#include "qvapi/process/ProcessTestUtil.h"
#include "qvapi/process/QorvaProcess.h"
#include "qvapi/stream/FileDesc.h"

namespace {

constexpr uid_t kNobody = 65534;

TEST(ChildIdentity, PrepareByNameAndUidAgree) {
  ChildIdentity byName, byUid;
  ASSERT_EQ(ChildIdentity::prepare("nobody", byName), 0);
  ASSERT_EQ(ChildIdentity::prepare(kNobody, byUid), 0);
  EXPECT_EQ(byName.uid, kNobody);
  EXPECT_STREQ(byUid.user.c_str(), "nobody");
  EXPECT_EQ(byName.gid, byUid.gid);
  EXPECT_EQ(byName.groups, byUid.groups);
  EXPECT_NE(std::find(byName.groups.begin(), byName.groups.end(), byName.gid),
            byName.groups.end());
}

TEST(ChildIdentity, PrepareRefusesUnknownAccounts) {
  ChildIdentity id;
  EXPECT_EQ(ChildIdentity::prepare("no-such-user-qv", id), -ENOENT);
  EXPECT_EQ(ChildIdentity::prepare("", id), -ENOENT);
  EXPECT_EQ(ChildIdentity::prepare(nullptr, id), -ENOENT);
  EXPECT_EQ(ChildIdentity::prepare(static_cast<uid_t>(3999999999u), id), -ENOENT);
}

// Run in the child as the user: 0 when the identity is exactly the prepared one and root
// cannot be regained, else the number of the first check that failed.
int checkIdentity(void* arg) {
  auto* id = static_cast<const ChildIdentity*>(arg);
  if (getuid() != id->uid || geteuid() != id->uid) return 10;
  if (getgid() != id->gid || getegid() != id->gid) return 11;
  gid_t groups[256];
  int n = getgroups(256, groups);
  if (n != static_cast<int>(id->groups.size())) return 12;
  for (int i = 0; i < n; ++i) {
    if (std::find(id->groups.begin(), id->groups.end(), groups[i]) == id->groups.end()) return 13;
  }
  if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) return 14;
  return 0;
}

TEST(ChildIdentity, ChildRunsAsNobodyAndCannotRegainRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ChildIdentity id;
  ASSERT_EQ(ChildIdentity::prepare("nobody", id), 0);
  EXPECT_EQ(Process::runAsUser(id, ChildIdentity::CREDENTIALS, &checkIdentity, &id), 0);
  // The parent keeps its own identity.
  EXPECT_EQ(geteuid(), 0u);
}

TEST(ChildIdentity, FailedStepIsReportedAndFnNotRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ChildIdentity id;
  ASSERT_EQ(ChildIdentity::prepare("nobody", id), 0);
  id.home = "/nonexistent/qv-home";
  auto neverRuns = [](void*) { return 42; };
  EXPECT_EQ(Process::runAsUser(id, ChildIdentity::ALL, neverRuns, nullptr), -ENOENT);

  id.home = "/";
  id.limits = [](void*) {
    errno = EINVAL;
    return -1;
  };
  EXPECT_EQ(Process::runAsUser(id, ChildIdentity::ALL, neverRuns, nullptr), -EINVAL);
}

TEST(ChildIdentity, QorvaProcessExecsAsTheAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  QorvaProcess p;
  ASSERT_EQ(p.prepare("nobody"), 0);
  ArgList args;
  args.add("id");
  args.add("-u");
  FileDesc* fds[3];
  ASSERT_EQ(p.open(nullptr, fds, "/usr/bin/id", args.argv()), 0);
  std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
  in->close();
  EXPECT_EQ(process_test::readAll(out.get()), "65534\n");
  ASSERT_TRUE(process_test::reapUntilDone(p));
  EXPECT_EQ(p.waitStatus(), 0);
}

TEST(ChildIdentity, UnpreparedQorvaProcessDoesNotRunTheProgram) {
  QorvaProcess p;
  ArgList args;
  args.add("true");
  FileDesc* fds[3];
  ASSERT_EQ(p.open(nullptr, fds, "/bin/true", args.argv()), 0);
  std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
  in->close();
  EXPECT_NE(process_test::readAll(err.get()).find("Error:"), std::string::npos);
  ASSERT_TRUE(process_test::reapUntilDone(p));
  EXPECT_EQ(WEXITSTATUS(p.waitStatus()), 255);
}

}  // namespace
