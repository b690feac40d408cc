#include "startd/ExecuteDir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvapi/element/ElementTestUtil.h"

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

}  // namespace
