#include "startd/ExecuteDir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <pwd.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/process/ProcessMgr.h"
#include "qvapi/base/Clock.h"
#include "qvapi/thread/Thread.h"

namespace {

namespace fs = std::filesystem;

class ExecuteDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/executedir_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    hooks_.reconstructStep = [this](const string& n) { rebuilt_.push_back(n.c_str()); };
    hooks_.removeDir = [this](const string& p) {
      removedDirs_.push_back(p.c_str());
      fs::remove_all(p.c_str());
    };
    hooks_.reconstructTerminated = [this](const string& p) { resent_.push_back(p.c_str()); };
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, time_t mtime = 0) {
    std::string p = dir_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
    if (mtime != 0) {
      struct utimbuf t = {mtime, mtime};
      utime(p.c_str(), &t);
    }
    return p;
  }
  bool there(const std::string& name) { return fs::exists(dir_ + "/" + name); }

  std::string dir_;
  ExecuteDirHooks hooks_;
  std::vector<std::string> rebuilt_, removedDirs_, resent_;
};

TEST_F(ExecuteDirTest, StartUpKeepsWhatBelongsToALiveStep) {
  file("job_status.h.1.0");
  file("job_usage.h.1.0");
  file("job_usage.h.2.0");  // its step is gone
  fs::create_directories(dir_ + "/h.1.0/sub");
  fs::create_directories(dir_ + "/h.3.0");  // no status file
  file("core");
  file("stray.txt");
  // The starter's files of a running step (a checkpoint program's report, the executable on
  // its way in) and of a step that is gone.
  file(".h.1.0.9");
  file(".h.1.0.executable");
  file(".h.2.0.9");
  file(".hidden");
  struct Want {
    const char* name;
    bool kept;
  } want[] = {
      {"job_status.h.1.0", true},  {"job_usage.h.1.0", true}, {"job_usage.h.2.0", false},
      {"h.1.0/sub", true},         {"h.3.0", false},          {"core", true},
      {"stray.txt", false},        {"terminated", true},      {".h.1.0.9", true},
      {".h.1.0.executable", true}, {".h.2.0.9", false},       {".hidden", false},
  };
  element_test::LogCapture log;
  ASSERT_EQ(cleanup_execute_dir(dir_.c_str(), 1700000000, hooks_), 0);
  for (const Want& w : want) EXPECT_EQ(there(w.name), w.kept) << w.name;
  EXPECT_EQ(rebuilt_, std::vector<std::string>{"job_status.h.1.0"});
  EXPECT_EQ(removedDirs_, std::vector<std::string>{dir_ + "/h.3.0"});
  EXPECT_EQ(log.count("Cleanup: erasing " + dir_ + "/stray.txt"), 1);
  EXPECT_EQ(log.count("core"), 0);
}

TEST_F(ExecuteDirTest, TerminatedFilesAreResentAfterAnHour) {
  const time_t now = 1700000000;
  file("terminated/job_status.h.1.0", now - 3601);
  file("terminated/job_usage.h.1.0", now - 3601);
  file("terminated/job_status.h.2.0", now - 3600);
  file("terminated/job_usage.h.9.0", now - 9999);  // a lone usage file
  file("terminated/leftover", now);
  ASSERT_EQ(check_terminated_dir((dir_ + "/terminated").c_str(), now, hooks_), 0);
  EXPECT_EQ(resent_, std::vector<std::string>{dir_ + "/terminated/job_status.h.1.0"});
  EXPECT_TRUE(there("terminated/job_status.h.1.0")) << "the re-send decides about the files";
  EXPECT_TRUE(there("terminated/job_usage.h.1.0"));
  EXPECT_TRUE(there("terminated/job_status.h.2.0"));
  EXPECT_FALSE(there("terminated/job_usage.h.9.0"));
  EXPECT_FALSE(there("terminated/leftover"));

  // An hour later the younger one is due too.
  resent_.clear();
  ASSERT_EQ(check_terminated_dir((dir_ + "/terminated").c_str(), now + 3600, hooks_), 0);
  std::sort(resent_.begin(), resent_.end());
  EXPECT_EQ(resent_,
            (std::vector<std::string>{dir_ + "/terminated/job_status.h.1.0", dir_ + "/terminated/job_status.h.2.0"}));
}

TEST_F(ExecuteDirTest, UnopenableDirectoriesFailWithTheirLine) {
  element_test::LogCapture log;
  EXPECT_EQ(cleanup_execute_dir((dir_ + "/absent").c_str(), 1, hooks_), -1);
  EXPECT_EQ(log.count("Cannot open execute dir, " + dir_ + "/absent, errno = 2. Exiting."), 1);
  EXPECT_EQ(check_terminated_dir((dir_ + "/absent").c_str(), 1, hooks_), -1);
  EXPECT_EQ(log.count("Cannot open terminated dir, " + dir_ + "/absent, errno = 2. Exiting."), 1);
  file("terminated");  // a file where the directory must be
  EXPECT_EQ(cleanup_execute_dir(dir_.c_str(), 1, hooks_), -1);
  EXPECT_EQ(log.count("Cannot create terminated dir, " + dir_ + "/terminated, errno = 20. Exiting."), 1);
  EXPECT_TRUE(there("terminated")) << "the scan stopped before it touched anything";
}

// ---- removal of an ended step's directory ------------------------------------------------

class DirRemovalTest : public ExecuteDirTest {
 protected:
  // The account the directories belong to: as root "nobody" (so the child's identity
  // switch is what removes them), else the caller itself.
  void SetUp() override {
    ExecuteDirTest::SetUp();
    if (geteuid() == 0) {
      struct passwd* pw = getpwnam("nobody");
      ASSERT_NE(pw, nullptr) << "no account nobody to own the directories";
      owner_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    } else {
      owner_ = geteuid();
      gid_ = getegid();
    }
  }
  // A step directory owned by the owner, with files, a subdirectory and a link out of it.
  std::string stepDir(const std::string& name) {
    std::string d = dir_ + "/" + name;
    file(name + "/out");
    file(name + "/sub/deep/file");
    fs::create_symlink(outside_, d + "/link");
    for (auto& e : fs::recursive_directory_iterator(d)) (void)!lchown(e.path().c_str(), owner_, gid_);
    (void)!chown(d.c_str(), owner_, gid_);
    return d;
  }
  // Waits until every removal started has been reaped (the manager reaps on SIGCHLD; a reap
  // here makes the wait independent of the signal layer), at most 30 s.
  bool awaitRemovals() {
    const int64_t deadline = Clock::get().monotonicMs() + 30000;
    while (removals_in_progress() > 0 && Clock::get().monotonicMs() < deadline) {
      ProcessMgr::instance().reap();
      usleep(2000);
    }
    return removals_in_progress() == 0;
  }
  std::vector<std::string> renamedLeft() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind(".removing.", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  uid_t owner_ = 0;
  gid_t gid_ = 0;
  std::string outside_ = "/dev/null";
  const std::string program_ = std::string(QV_BIN_DIR) + "/qvremovedir";
};

TEST_F(DirRemovalTest, EmptiesAndRemovesTheDirectoryAfterTheCall) {
  std::string keep = file("keep");  // a link in the step's directory points here
  outside_ = keep;
  std::string d = stepDir("h.1.0");
  ASSERT_EQ(remove_dir_later(d.c_str(), owner_, program_.c_str()), 0);
  EXPECT_FALSE(fs::exists(d)) << "the step's name is free as soon as the call returns";
  ASSERT_TRUE(awaitRemovals());
  EXPECT_TRUE(renamedLeft().empty());
  EXPECT_TRUE(fs::exists(keep)) << "a link is removed, never what it names";
  EXPECT_EQ(remove_dir_later((dir_ + "/absent").c_str(), owner_, program_.c_str()), -ENOENT);
  EXPECT_EQ(removals_in_progress(), 0);
}

TEST_F(DirRemovalTest, ANewStepOfTheSameIdKeepsItsFiles) {
  for (int round = 0; round < 3; round++) {
    std::string d = stepDir("h.2.0");
    ASSERT_EQ(remove_dir_later(d.c_str(), owner_, program_.c_str()), 0);
    // The step runs again at once, in a directory of the same name.
    std::string again = file("h.2.0/run" + std::to_string(round));
    ASSERT_TRUE(awaitRemovals());
    EXPECT_TRUE(fs::exists(again)) << "round " << round;
    EXPECT_FALSE(fs::exists(d + "/out")) << "round " << round;
    fs::remove_all(d);
  }
  EXPECT_TRUE(renamedLeft().empty());
}

TEST_F(DirRemovalTest, TheChildRemovesOnlyWhatTheOwnerMay) {
  std::string d = stepDir("h.3.0");
  // A directory the owner may not write: its file is not the owner's to remove (root could:
  // so, run as root, only the identity switch keeps it).
  fs::permissions(d + "/sub/deep", fs::perms::owner_read | fs::perms::owner_exec);
  element_test::LogCapture log;
  ASSERT_EQ(remove_dir_later(d.c_str(), owner_, program_.c_str()), 0);
  ASSERT_TRUE(awaitRemovals());
  EXPECT_EQ(log.count("Job " + d + " Cannot remove directory"), 1);
  std::vector<std::string> left = renamedLeft();
  ASSERT_EQ(left.size(), 1u) << "the renamed directory waits for the start-up scan";
  EXPECT_TRUE(fs::exists(left[0] + "/sub/deep/file"));
  EXPECT_FALSE(fs::exists(left[0] + "/out")) << "what the owner may remove is gone";
  if (geteuid() == 0) {
    // The program's own line, from its standard error, in the startd's log.
    EXPECT_EQ(log.count("Job " + d + " qvremovedir: " + left[0] + " is not empty: what is left is not uid " +
                        std::to_string(owner_) + "'s to remove"),
              1);
  }
  fs::permissions(left[0] + "/sub/deep", fs::perms::owner_all);
}

// The caller's identity as it can see it: its ids, its file-system ids (asked with an id
// that cannot be set, each call only tells which one holds) and its groups.
struct CallerIdentity {
  uid_t uid, euid;
  gid_t gid, egid;
  long fsuid, fsgid;
  std::vector<gid_t> groups;
  static CallerIdentity now() {
    CallerIdentity c{getuid(),
                     geteuid(),
                     getgid(),
                     getegid(),
                     syscall(SYS_setfsuid, static_cast<uid_t>(-1)),
                     syscall(SYS_setfsgid, static_cast<gid_t>(-1)),
                     {}};
    c.groups.resize(static_cast<size_t>(getgroups(0, nullptr)));
    if (!c.groups.empty())
      c.groups.resize(static_cast<size_t>(getgroups(static_cast<int>(c.groups.size()), c.groups.data())));
    return c;
  }
  bool operator==(const CallerIdentity& o) const {
    return uid == o.uid && euid == o.euid && gid == o.gid && egid == o.egid && fsuid == o.fsuid && fsgid == o.fsgid &&
           groups == o.groups;
  }
};

// The owner's identity is taken by the removal's child only: the startd's own ids and groups
// are what they were, during the removal and after it, and no thread is made for it; what
// the owner may not remove stays all the same.
TEST_F(DirRemovalTest, TheOwnersIdentityStaysWithTheChild) {
  std::string d = stepDir("h.4.0");
  fs::permissions(d + "/sub/deep", fs::perms::owner_read | fs::perms::owner_exec);
  const CallerIdentity before = CallerIdentity::now();
  const int threadsBefore = Thread::runningCount();
  element_test::LogCapture log;
  ASSERT_EQ(remove_dir_later(d.c_str(), owner_, program_.c_str()), 0);
  EXPECT_TRUE(CallerIdentity::now() == before);
  EXPECT_EQ(Thread::runningCount(), threadsBefore) << "no thread is made for a removal";
  ASSERT_TRUE(awaitRemovals());
  EXPECT_TRUE(CallerIdentity::now() == before);
  EXPECT_EQ(log.count("Job " + d + " Cannot remove directory"), 1);
  std::vector<std::string> left = renamedLeft();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(left[0] + "/sub/deep/file")) << "not the owner's to remove";
  EXPECT_FALSE(fs::exists(left[0] + "/out"));
  fs::permissions(left[0] + "/sub/deep", fs::perms::owner_all);
  fs::remove_all(left[0]);
}

// Steps ending one after another are removed one child at a time, in turn, and every one of
// them completes.
TEST_F(DirRemovalTest, RemovalsInARowAllCompleteOneChildAtATime) {
  const int childrenBefore = ProcessMgr::instance().running();
  std::vector<std::string> dirs;
  for (int i = 0; i < 20; i++) dirs.push_back(stepDir("h.5." + std::to_string(i)));
  for (const std::string& d : dirs) ASSERT_EQ(remove_dir_later(d.c_str(), owner_, program_.c_str()), 0);
  EXPECT_LE(ProcessMgr::instance().running(), childrenBefore + 1) << "one removal child at a time";
  ASSERT_TRUE(awaitRemovals());
  EXPECT_TRUE(renamedLeft().empty());
  for (const std::string& d : dirs) EXPECT_FALSE(fs::exists(d)) << d;
}

// Without the program (a broken installation) the startd, as root, leaves the directory as it
// was, under its own name, for the caller to remove in place, and says why.
TEST_F(DirRemovalTest, AMissingProgramLeavesTheDirectoryToTheCaller) {
  std::string d = stepDir("h.6.0");
  element_test::LogCapture log;
  const std::string missing = dir_ + "/no-such-bin/qvremovedir";
  EXPECT_EQ(remove_dir_later(d.c_str(), owner_, missing.c_str()), 1);
  EXPECT_TRUE(fs::exists(d + "/out"));
  EXPECT_TRUE(renamedLeft().empty());
  EXPECT_EQ(removals_in_progress(), 0);
  EXPECT_EQ(log.count("Cannot execute " + missing + ", errno = 2; " + d + " is removed in place"), 1);
}

TEST(RemovalProgramPath, IsBesideTheStarter) {
  EXPECT_STREQ(removal_program_beside("/opt/qv/bin/Qorva_starter").c_str(), "/opt/qv/bin/qvremovedir");
  EXPECT_STREQ(removal_program_beside("Qorva_starter").c_str(), "./qvremovedir");
}

}  // namespace
