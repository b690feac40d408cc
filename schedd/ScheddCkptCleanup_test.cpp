// The checkpoint file cleanup: the lines the cleanup program leaves in its file, and only
// those, go back onto the list behind the names recorded meanwhile; no temporary file is left;
// nothing runs without a program or an interval; a missing list is a logged no-op; a program
// that never ends is killed after one interval and its lines still come back.
#include "schedd/ScheddCkptCleanup.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/process/QvNetProcess.h"
#include "schedd/QmDaemon.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

class CkptCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = TovlanUidName;
    TovlanUidName = "root";  // the account the program runs as (the tests run as root)
    d_ = std::make_unique<QmDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
  }
  void TearDown() override {
    d_.reset();
    TovlanUidName = saved_;
  }
  std::string list() const { return spool_ / "ckpt_file_list"; }
  // A shell script in the work directory.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = work_ / name;
    writeFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  // The spool's entries other than the list.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    DIR* dir = opendir(spool_.path().c_str());
    for (dirent* e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n != "ckpt_file_list") names.push_back(n);
    }
    if (dir != nullptr) closedir(dir);
    return names;
  }

  ScratchDir spool_, work_;
  std::unique_ptr<QmDaemon> d_;
  string saved_;
};

TEST_F(CkptCleanup, TheLinesTheProgramLeavesComeBackBehindTheNewOnes) {
  writeFile(list(), "/w/a.ckpt\n/w/b.ckpt\n/w/c.ckpt\n");
  // Deletes one name, says so on its error output, and plays a step that finished meanwhile.
  const std::string prog = script("cleanup",
                                  "grep -v '^/w/b.ckpt$' \"$1\" > \"$1.new\"\ncat \"$1.new\" > \"$1\"\n"
                                  "rm -f \"$1.new\"\necho \"removed /w/b.ckpt, interval $2\" >&2\n"
                                  "echo /w/d.ckpt >> " +
                                      list() + "\n");
  LogCapture log;
  EXPECT_EQ(ckptFileCleanup(*d_, prog.c_str(), 60), 0);
  EXPECT_EQ(fileText(list()), "/w/d.ckpt\n/w/a.ckpt\n/w/c.ckpt\n");
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  EXPECT_EQ(log.count("Output from checkpoint cleanup program:"), 1) << log.text();
  EXPECT_EQ(log.count("removed /w/b.ckpt, interval 60"), 1) << log.text();
  EXPECT_EQ(log.count("completed, termsig = 0, coredump = 0, retcode = 0"), 1) << log.text();
}

TEST_F(CkptCleanup, WithoutAProgramOrAnIntervalNothingRuns) {
  writeFile(list(), "/w/a.ckpt\n");
  const std::string marker = work_ / "ran";
  const std::string prog = script("cleanup", "touch " + marker + "\n: > \"$1\"\n");
  EXPECT_EQ(ckptFileCleanup(*d_, "", 60), 1);
  EXPECT_EQ(ckptFileCleanup(*d_, prog.c_str(), 0), 1);
  EXPECT_EQ(ckptFileCleanup(*d_, prog.c_str(), -5), 1);
  EXPECT_EQ(fileText(list()), "/w/a.ckpt\n");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(CkptCleanup, AMissingListIsLoggedAndLeavesNoFile) {
  const std::string marker = work_ / "ran";
  const std::string prog = script("cleanup", "touch " + marker + "\n");
  LogCapture log;
  EXPECT_EQ(ckptFileCleanup(*d_, prog.c_str(), 60), 1);
  EXPECT_EQ(log.count("CkptFileCleanup: cannot rename " + list() + " to " + list() + "_"), 1) << log.text();
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  EXPECT_NE(access(list().c_str(), F_OK), 0);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(CkptCleanup, AProgramThatNeverEndsIsKilledAfterOneInterval) {
  writeFile(list(), "/w/a.ckpt\n/w/b.ckpt\n");
  const std::string prog = script("cleanup", "exec sleep 600\n");
  LogCapture log;
  EXPECT_EQ(ckptFileCleanup(*d_, prog.c_str(), 1), 0);
  EXPECT_EQ(log.count("still runs after one interval; killed."), 1) << log.text();
  EXPECT_EQ(log.count("completed, termsig = 9"), 1) << log.text();
  EXPECT_EQ(fileText(list()), "/w/a.ckpt\n/w/b.ckpt\n");
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

TEST_F(CkptCleanup, CopyListAppendsAndReportsAMissingSource) {
  writeFile(list(), "/w/a.ckpt\n");
  const std::string from = work_ / "from";
  writeFile(from, std::string(700, 'x') + "\n");
  EXPECT_EQ(ckptCopyList(*d_, list().c_str(), from.c_str()), 0);
  EXPECT_EQ(fileText(list()), "/w/a.ckpt\n" + std::string(700, 'x') + "\n");
  LogCapture log;
  EXPECT_EQ(ckptCopyList(*d_, list().c_str(), (work_ / "missing").c_str()), -1);
  EXPECT_EQ(log.count("CkptFileCleanup: Cannot open file " + (work_ / "missing") + " in mode 0."), 1) << log.text();
}

// The administrative account is not the daemon's, and the spool is private to the daemon as
// the job queue leaves it: the program gets a copy in a directory of its own under the
// schedd's file directory, edits it as it likes (here: through a file beside it), and what
// it left comes back; the directory goes when the pass ends.
TEST_F(CkptCleanup, AProgramOfAnotherAccountEditsItsOwnCopyOutsideThePrivateSpool) {
  passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  struct Account {
    string name = TovlanUidName;
    uid_t uid = TovlanUid;
    ~Account() {
      TovlanUidName = name;
      TovlanUid = uid;
    }
  } saved;
  TovlanUidName = "nobody";
  TovlanUid = pw->pw_uid;
  ASSERT_EQ(chmod(spool_.path().c_str(), 0700), 0);
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  ScratchDir files;
  ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);
  ConfigInForce config("SCHEDD_LOG = " + (files / "SchedLog") + "\n");
  writeFile(list(), "/w/a.ckpt\n/w/b.ckpt\n/w/c.ckpt\n");
  const std::string prog = script("cleanup",
                                  "grep -v '^/w/b.ckpt$' \"$1\" > \"$1.new\" && mv \"$1.new\" \"$1\"\n"
                                  "echo \"edited as $(id -u)\" >&2\n");
  LogCapture log;
  EXPECT_EQ(ckptFileCleanup(*d_, prog.c_str(), 60), 0);
  EXPECT_EQ(fileText(list()), "/w/a.ckpt\n/w/c.ckpt\n") << log.text();
  EXPECT_EQ(log.count("edited as " + std::to_string(pw->pw_uid)), 1) << log.text();
  EXPECT_EQ(log.count("completed, termsig = 0, coredump = 0, retcode = 0"), 1) << log.text();
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  std::vector<std::string> left;
  DIR* dir = opendir(files.path().c_str());
  for (dirent* e; dir != nullptr && (e = readdir(dir)) != nullptr;)
    if (std::string(e->d_name).rfind("ckpt_cleanup_", 0) == 0) left.push_back(e->d_name);
  if (dir != nullptr) closedir(dir);
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
