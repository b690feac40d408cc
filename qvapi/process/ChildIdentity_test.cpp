#include "qvapi/process/ChildIdentity.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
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
  EXPECT_NE(std::find(byName.groups.begin(), byName.groups.end(), byName.gid), byName.groups.end());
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

// An account whose groups cannot be set (more than the kernel allows): the switch fails.
ChildIdentity unswitchable() {
  ChildIdentity id;
  EXPECT_EQ(ChildIdentity::prepare("nobody", id), 0);
  id.groups.assign(70000, id.gid);
  return id;
}

std::string slurp(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

TEST(ChildIdentity, QorvaProcessCredentialFailureExitsOrAbortsWithItsRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);  // the aborting child leaves no core file
  char dirTemplate[] = "/tmp/qv_qorvaproc_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string record = dir + "/setpcred_failure", marker = dir + "/ran", target = dir + "/target";
  struct Case {
    bool abortOnFailure;
    bool withRecord;
    bool plantSymlink;  // the record's name is a symbolic link to target beforehand
  } cases[] = {{false, true, false}, {true, false, false}, {true, true, false}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "abort " << c.abortOnFailure << " record " << c.withRecord << " symlink "
                                      << c.plantSymlink);
    unlink(record.c_str());
    unlink(marker.c_str());
    unlink(target.c_str());
    if (c.plantSymlink) {
      ASSERT_EQ(symlink(target.c_str(), record.c_str()), 0);
    }
    QorvaProcess p(unswitchable());
    p.setCredentialFailure(c.abortOnFailure, c.withRecord ? record.c_str() : nullptr);
    ArgList args;
    args.add("touch");
    args.add(marker.c_str());
    FileDesc* fds[3];
    ASSERT_EQ(p.open(nullptr, fds, "/usr/bin/touch", args.argv()), 0);
    std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
    in->close();
    EXPECT_NE(process_test::readAll(err.get()).find("Error: cannot take the credentials of nobody"), std::string::npos);
    ASSERT_TRUE(process_test::reapUntilDone(p));
    if (c.abortOnFailure) {
      EXPECT_TRUE(WIFSIGNALED(p.waitStatus()) && WTERMSIG(p.waitStatus()) == SIGABRT) << p.waitStatus();
    } else {
      EXPECT_TRUE(WIFEXITED(p.waitStatus()) && WEXITSTATUS(p.waitStatus()) == 255) << p.waitStatus();
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program never runs";
    const bool written = c.abortOnFailure && c.withRecord;
    struct stat sb {};
    if (written) {
      EXPECT_EQ(slurp(record), "DANGER, setpcred(nobody, TovlanCredOverride), FAILED with errno = 22.\n");
      ASSERT_EQ(lstat(record.c_str(), &sb), 0);
      EXPECT_TRUE(S_ISREG(sb.st_mode));
      EXPECT_EQ(sb.st_mode & 07777, 0600u);
    } else {
      EXPECT_NE(lstat(record.c_str(), &sb), 0) << "no record";
    }
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the symbolic link was not followed";
  }
  unlink(record.c_str());
  unlink(target.c_str());
  rmdir(dir.c_str());
}

}  // namespace
