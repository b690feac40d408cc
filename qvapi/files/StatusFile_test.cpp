#include "qvapi/files/StatusFile.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class StatusFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvsf.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StatusFileTest, NameGivesHostJobAndStep) {
  struct Case {
    const char* path;
    const char* host;
    int job;
    int step;
  };
  const Case cases[] = {
      {"/x/job_status.node1.example.com.12.0", "node1.example.com", 12, 0},
      {"job_status.h.7.3", "h", 7, 3},
      {"/x/job_status.h.seven.3", "", -1, -1},
      {"/x/job_usage.h.7.3", "", -1, -1},
      {"/x/job_status.7", "", -1, -1},
  };
  for (const Case& c : cases) {
    StatusFile f(c.path);
    EXPECT_EQ(f.scheddHost(), c.host) << c.path;
    EXPECT_EQ(f.jobNumber(), c.job) << c.path;
    EXPECT_EQ(f.stepNumber(), c.step) << c.path;
  }
}

TEST_F(StatusFileTest, CreateSaveRestore) {
  StatusFile f(dir_.c_str(), "h.example.1.0");
  EXPECT_EQ(f.fileName(), (dir_ + "/job_status.h.example.1.0").c_str());
  EXPECT_EQ(f.fileExists(), 0);
  int i = 0;
  EXPECT_EQ(f.restore(6, &i), StatusFile::kAbsent);
  EXPECT_EQ(f.save(6, &i), StatusFile::kCannotWrite);  // not created yet
  EXPECT_EQ(f.create(), StatusFile::kCreated);
  EXPECT_EQ(f.create(), StatusFile::kExists);
  EXPECT_EQ(f.restore(6, &i), StatusFile::kAbsent);

  int pid = 1234, later = 5678;
  int64_t limit = -1;
  string cls("small");
  EXPECT_EQ(f.save(6, &pid), 0);
  EXPECT_EQ(f.save(6, &later), 0);
  EXPECT_EQ(f.save(14, &limit), 0);
  EXPECT_EQ(f.save(105, &cls), 0);
  for (const char* v : {"A=1", "B=two words", ""}) {
    string s(v);
    EXPECT_EQ(f.save(103, &s), 0);
  }
  StatusFile::_adapter_window w{3, 9};
  EXPECT_EQ(f.save(104, &w), 0);

  StatusFile g((dir_ + "/job_status.h.example.1.0").c_str());
  EXPECT_EQ(g.restore(6, &i), 0);
  EXPECT_EQ(i, 5678);
  int64_t l = 0;
  EXPECT_EQ(g.restore(14, &l), 0);
  EXPECT_EQ(l, -1);
  string c;
  EXPECT_EQ(g.restore(105, &c), 0);
  EXPECT_EQ(c, "small");
  std::vector<string> env;
  EXPECT_EQ(g.restore(103, &env), 0);
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[1], "B=two words");
  std::vector<StatusFile::_adapter_window> windows;
  EXPECT_EQ(g.restore(104, &windows), 0);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].adapter, 9);
  EXPECT_EQ(g.restore(102, &env), StatusFile::kAbsent);
  EXPECT_EQ(g.remove(), 0);
  EXPECT_EQ(g.fileExists(), 0);
}

// Two processes saving at once, across the rewrite threshold, lose nothing: every list
// element of both survives and each single value reads back as its writer's last save.
TEST_F(StatusFileTest, TwoProcessesSavingConcurrentlyLoseNothing) {
  StatusFile f(dir_.c_str(), "h.1.0");
  ASSERT_EQ(f.create(), 0);
  const int kSaves = 200;  // enough to pass the rewrite size
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      StatusFile mine(dir_.c_str(), "h.1.0");
      for (int i = 0; i < kSaves; ++i) {
        string v = string("W") + string(k) + "=" + string(i) + string("-pad");
        if (mine.save(102, &v) != 0) _exit(1);
        int n = i;
        if (mine.save(10 + k, &n) != 0) _exit(1);
        string big(std::string(200, char('a' + k)).c_str());
        if (mine.save(200 + k, &big) != 0) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<string> list;
  ASSERT_EQ(f.restore(102, &list), 0);
  ASSERT_EQ(list.size(), size_t(2 * kSaves));
  int next[2] = {0, 0};
  for (const string& v : list) {
    int k = v[1] - '0';
    ASSERT_TRUE(k == 0 || k == 1);
    EXPECT_EQ(atoi(v.c_str() + 3), next[k]) << "saves of one writer stay in order";
    ++next[k];
  }
  for (int k = 0; k < 2; ++k) {
    int n = -1;
    EXPECT_EQ(f.restore(10 + k, &n), 0);
    EXPECT_EQ(n, kSaves - 1);
  }
  // Without a rewrite the superseded 200-byte values alone would take this much.
  EXPECT_LT(fs::file_size(f.fileName().c_str()), uintmax_t(2 * kSaves * (16 + 204)));
  string big;
  EXPECT_EQ(f.restore(201, &big), 0);
  EXPECT_EQ(big, std::string(200, 'b').c_str());
}

}  // namespace
