// The run directory and the staged file: made for the user, never through a link or into
// something another account left there.
#include "starter/ExecutableStaging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr uid_t kNobody = 65534;

::string S(const std::string& s) { return ::string(s.c_str()); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ExecutableStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the staging gives files to another user: root only";
    char tmpl[] = "/tmp/qvstaging_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    ASSERT_EQ(ChildIdentity::prepare(kNobody, nobody_), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
  ChildIdentity nobody_;
};

TEST_F(ExecutableStagingTest, RunDirectoryIsTheUsersOrRefused) {
  struct Case {
    const char* name;
    const char* before;  // what stands at the path first
    int result;
  } cases[] = {
      {"missing", "", 0},
      {"the user's directory", "user dir", 1},
      {"root's directory", "root dir", -EEXIST},
      {"a link to the user's directory", "link", -EEXIST},
      {"a plain file", "file", -EEXIST},
  };
  for (const Case& c : cases) {
    std::string run = dir_ + "/run." + std::to_string(&c - cases);
    std::string before = c.before;
    if (before == "user dir" || before == "root dir") {
      ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
      if (before == "user dir") {
        ASSERT_EQ(chown(run.c_str(), kNobody, kNobody), 0);
      }
    } else if (before == "link") {
      std::string real = run + ".real";
      ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
      ASSERT_EQ(chown(real.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(symlink(real.c_str(), run.c_str()), 0);
    } else if (before == "file") {
      std::ofstream(run) << "x";
    }
    EXPECT_EQ(prepareRunDir(S(run), kNobody, nobody_.gid), c.result) << c.name;
    struct stat st;
    ASSERT_EQ(lstat(run.c_str(), &st), 0) << c.name;
    if (c.result == 0) {
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_uid, kNobody) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    }
  }
}

TEST_F(ExecutableStagingTest, TargetIsOpenedAsTheUserAndNeverThroughALink) {
  std::string run = dir_ + "/run";
  ASSERT_EQ(prepareRunDir(S(run), kNobody, nobody_.gid), 0);

  // A new file: the user's, runnable whatever the umask, filled by the starter.
  std::string target = run + "/job.sh";
  int fd = openAsUser(nobody_, S(target));
  ASSERT_GE(fd, 0) << -fd;
  std::string from = dir_ + "/spooled";
  std::ofstream(from) << "#!/bin/sh\nexit 0\n";
  EXPECT_EQ(copyInto(fd, S(from)), 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  EXPECT_EQ(readFile(target), "#!/bin/sh\nexit 0\n");

  // A longer file already there keeps none of its old bytes.
  std::ofstream(target, std::ios::trunc) << std::string(100, 'o');
  fd = openAsUser(nobody_, S(target));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(copyInto(fd, S(from)), 0);
  close(fd);
  EXPECT_EQ(readFile(target), "#!/bin/sh\nexit 0\n");

  // A link the user put in place of the target is not followed: root's file stays as it was.
  std::string rootFile = dir_ + "/root-owned";
  std::ofstream(rootFile) << "root's";
  chmod(rootFile.c_str(), 0666);
  std::string link = run + "/linked.sh";
  ASSERT_EQ(symlink(rootFile.c_str(), link.c_str()), 0);
  fd = openAsUser(nobody_, S(link));
  EXPECT_EQ(fd, -ELOOP);
  if (fd >= 0) close(fd);
  EXPECT_EQ(readFile(rootFile), "root's");

  // The user's own rights decide: a directory closed to the user gives the user's refusal.
  std::string closed = dir_ + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  fd = openAsUser(nobody_, S(closed + "/job.sh"));
  EXPECT_EQ(fd, -EACCES);
  if (fd >= 0) close(fd);
  EXPECT_NE(access((closed + "/job.sh").c_str(), F_OK), 0);
}

}  // namespace
