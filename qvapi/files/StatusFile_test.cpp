#include "qvapi/files/StatusFile.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "qvapi/thread/Thread.h"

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

// What every restore of the records the tests use gives, as text: single values and lists.
std::map<int, std::string> readBack(StatusFile& f) {
  std::map<int, std::string> out;
  for (int rec : {6, 8, 110, 111}) {
    int v = 0;
    if (f.restore(rec, &v) == 0) out[rec] = std::to_string(v);
  }
  int64_t l = 0;
  if (f.restore(14, &l) == 0) out[14] = std::to_string(l);
  string s;
  if (f.restore(105, &s) == 0) out[105] = s.c_str();
  std::vector<string> list;
  if (f.restore(103, &list) == 0) {
    std::string all;
    for (const string& e : list) all += std::string(e.c_str()) + ";";
    out[103] = all;
  }
  return out;
}

// One transition's saves, applied to f (held or not).
void saveTransition(StatusFile& f, int n) {
  int state = n, previous = n - 1, owed = n % 2;
  int64_t limit = -int64_t(n) * 1000000007LL;
  string cls = string("class") + string(n);
  string var = string("V") + string(n) + "=x";
  EXPECT_EQ(f.save(110, &state), 0);
  EXPECT_EQ(f.save(111, &previous), 0);
  EXPECT_EQ(f.save(8, &owed), 0);
  EXPECT_EQ(f.save(14, &limit), 0);
  EXPECT_EQ(f.save(105, &cls), 0);
  EXPECT_EQ(f.save(103, &var), 0);
}

ino_t fileInode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file written save by save and one written as groups read back the same, and a restore
// on the holding object sees its held saves while another object sees only what was
// committed; holds nest and only the outer commit writes.
TEST_F(StatusFileTest, GroupReadsBackAsSingleSavesDo) {
  StatusFile single(dir_.c_str(), "h.1.0"), grouped(dir_.c_str(), "h.2.0");
  ASSERT_EQ(single.create(), 0);
  ASSERT_EQ(grouped.create(), 0);
  for (int n = 1; n <= 3; ++n) {
    saveTransition(single, n);
    StatusFile::Group g(grouped);
    saveTransition(grouped, n);
    EXPECT_EQ(readBack(grouped), readBack(single)) << "the holder sees its held saves";
    StatusFile other((dir_ + "/job_status.h.2.0").c_str());
    auto seen = readBack(other);
    if (n == 1)
      EXPECT_EQ(seen.count(110), 0u) << "nothing held is on disk before the commit";
    else
      EXPECT_EQ(seen[110], std::to_string(n - 1)) << "nothing held is on disk before the commit";
    EXPECT_EQ(g.commit(), 0);
    EXPECT_EQ(readBack(other), readBack(single));
  }
  EXPECT_FALSE(grouped.held());

  grouped.hold();
  grouped.hold();
  int v = 42;
  grouped.save(6, &v);
  const auto before = fs::file_size(grouped.fileName().c_str());
  EXPECT_EQ(grouped.commit(), 0);
  EXPECT_EQ(fs::file_size(grouped.fileName().c_str()), before) << "an inner commit writes nothing";
  EXPECT_TRUE(grouped.held());
  EXPECT_EQ(grouped.commit(), 0);
  EXPECT_GT(fs::file_size(grouped.fileName().c_str()), before);
  StatusFile other((dir_ + "/job_status.h.2.0").c_str());
  int got = 0;
  EXPECT_EQ(other.restore(6, &got), 0);
  EXPECT_EQ(got, 42);

  // A group whose file is gone answers 2, as a single save does.
  ASSERT_EQ(single.remove(), 0);
  StatusFile::Group g(single);
  EXPECT_EQ(single.save(6, &v), 0);
  EXPECT_EQ(g.commit(), StatusFile::kCannotWrite);
  EXPECT_EQ(single.pendingCount(), 0u);
}

// A writer killed while appending a group leaves a prefix of it: cut at every byte, the
// file reads as before the transition or, whole, after it, never a part; and a save that a
// later writer appends after the torn tail still reads.
TEST_F(StatusFileTest, TornGroupReadsAsBeforeOrAfterNeverHalf) {
  StatusFile base(dir_.c_str(), "h.1.0");
  ASSERT_EQ(base.create(), 0);
  saveTransition(base, 1);
  const std::string baseBytes = fileBytes(base.fileName().c_str());
  const auto before = readBack(base);

  StatusFile scratch(dir_.c_str(), "h.9.0");
  ASSERT_EQ(scratch.create(), 0);
  scratch.hold();
  saveTransition(scratch, 2);
  ASSERT_EQ(scratch.pendingCount(), 6u);
  scratch.commit();
  std::string all = fileBytes(scratch.fileName().c_str());
  ASSERT_EQ(all.size() > 0, true);
  writeBytes(base.fileName().c_str(), baseBytes + all);
  const auto after = readBack(base);
  ASSERT_NE(after, before);

  const std::string path = dir_ + "/job_status.h.5.0";
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    writeBytes(path, baseBytes + all.substr(0, cut));
    StatusFile f(path.c_str());
    EXPECT_EQ(readBack(f), cut == all.size() ? after : before) << "cut at " << cut << " of " << all.size();
    if (cut == all.size()) continue;
    int pid = 777;
    ASSERT_EQ(f.save(6, &pid), 0);
    StatusFile again(path.c_str());
    auto expect = before;
    expect[6] = "777";
    EXPECT_EQ(readBack(again), expect) << "a save after a tail cut at " << cut;
  }
}

// A child that commits one group after another is killed with SIGKILL at several moments:
// every time the file holds whole groups only (the two halves of each save agree).
TEST_F(StatusFileTest, KilledWhileCommittingGroupsLeavesWholeGroups) {
  const std::string path = dir_ + "/job_status.h.1.0";
  for (int round = 0; round < 4; ++round) {
    fs::remove(path);
    StatusFile f(path.c_str());
    ASSERT_EQ(f.create(), 0);
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      StatusFile mine(path.c_str());
      for (int i = 1;; ++i) {
        StatusFile::Group g(mine);
        string pad(std::string(size_t(100 + i % 300), 'p').c_str());
        mine.save(110, &i);
        mine.save(105, &pad);
        mine.save(111, &i);
        if (g.commit() != 0) _exit(1);
      }
    }
    // Kill once the child has written past a size that differs per round; in the last round
    // once it has rewritten the file (a new inode), right in its compaction.
    const uintmax_t target = uintmax_t(2000 + round * 25000);
    const ino_t inode = fileInode(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto reached = [&] {
      std::error_code ec;
      if (round == 3) return fileInode(path) != inode;
      return fs::file_size(path, ec) >= target;
    };
    while (!reached() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(reached()) << "round " << round;
    ASSERT_EQ(kill(kid, SIGKILL), 0);
    int status;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own";
    StatusFile g(path.c_str());
    int a = -1, b = -2;
    ASSERT_EQ(g.restore(110, &a), 0);
    ASSERT_EQ(g.restore(111, &b), 0);
    EXPECT_EQ(a, b) << "round " << round;
    string pad;
    ASSERT_EQ(g.restore(105, &pad), 0);
    EXPECT_EQ(pad.length(), 100 + a % 300);
  }
}

// A scope's saves: on the file at once, their locks let go at once, synced only by sync(),
// without thread control; nested scopes share the outer one's list; a failed sync is the
// scope's to report, and every file is still synced and closed.
class DeferredSyncTest : public StatusFileTest {
 protected:
  void TearDown() override {
    StatusFile::DeferredSync::TEST_setSync(nullptr);
    Thread::loseControl();
    StatusFileTest::TearDown();
  }
  // True when a lock on path can be had at once by another open file description.
  static bool lockFree(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool free = fcntl(fd, F_OFD_SETLK, &fl) == 0;
    ::close(fd);
    return free;
  }
  struct Synced {
    std::vector<int> fds;
    int withControl = 0;
  };
  // Records each sync; fails with failErrno on the call numbered failAt (1-based; 0 never).
  static std::function<int(int)> recorder(Synced* seen, int failAt = 0, int failErrno = 0) {
    return [=](int fd) {
      seen->fds.push_back(fd);
      if (Thread::hasControl()) seen->withControl++;
      if (static_cast<int>(seen->fds.size()) == failAt) {
        errno = failErrno;
        return -1;
      }
      return fdatasync(fd);
    };
  }
};

TEST_F(DeferredSyncTest, SavesAreWrittenAtOnceAndSyncedLaterWithoutControl) {
  StatusFile a(dir_.c_str(), "h.1.0"), b(dir_.c_str(), "h.2.0");
  ASSERT_EQ(a.create(), StatusFile::kCreated);
  ASSERT_EQ(b.create(), StatusFile::kCreated);
  Synced seen;
  StatusFile::DeferredSync::TEST_setSync(recorder(&seen));
  Thread::gainControl();
  {
    StatusFile::DeferredSync deferred;
    int one = 11, two = 22;
    EXPECT_EQ(a.save(6, &one), StatusFile::kWritten);
    {
      StatusFile::Group g(b);
      EXPECT_EQ(b.save(6, &two), StatusFile::kWritten);
      string text("started");
      EXPECT_EQ(b.save(101, &text), StatusFile::kWritten);
      EXPECT_EQ(g.commit(), StatusFile::kWritten);
    }
    // No lock kept for the sync (else what follows would wait for ever), and the saves are
    // on the files, readable by another object.
    ASSERT_TRUE(lockFree(a.fileName().c_str()));
    ASSERT_TRUE(lockFree(b.fileName().c_str()));
    int got = 0;
    StatusFile reader(b.fileName().c_str());
    EXPECT_EQ(reader.restore(6, &got), 0);
    EXPECT_EQ(got, 22);
    // A second save of the same file in the same scope is not held up by the first.
    int three = 33;
    EXPECT_EQ(a.save(7, &three), StatusFile::kWritten);
    EXPECT_TRUE(seen.fds.empty()) << "synced before sync()";

    EXPECT_EQ(deferred.sync(), 0);
    EXPECT_EQ(seen.fds.size(), 3u);
    EXPECT_EQ(seen.withControl, 0) << "a sync ran holding thread control";
    EXPECT_TRUE(Thread::hasControl()) << "control not taken back";
    EXPECT_EQ(deferred.sync(), 0);
    EXPECT_EQ(seen.fds.size(), 3u) << "a file synced twice";
  }
  // Outside a scope a save syncs before it answers, as ever.
  int four = 44;
  EXPECT_EQ(a.save(8, &four), StatusFile::kWritten);
  EXPECT_EQ(seen.fds.size(), 3u);
  StatusFile check(a.fileName().c_str());
  int six = 0, seven = 0, eight = 0;
  EXPECT_EQ(check.restore(6, &six), 0);
  EXPECT_EQ(check.restore(7, &seven), 0);
  EXPECT_EQ(check.restore(8, &eight), 0);
  EXPECT_EQ(six + seven + eight, 11 + 33 + 44);
}

TEST_F(DeferredSyncTest, AnInnerScopeSyncsTheOuterOnesSavesAndFailuresAreReported) {
  StatusFile a(dir_.c_str(), "h.1.0"), b(dir_.c_str(), "h.2.0");
  ASSERT_EQ(a.create(), StatusFile::kCreated);
  ASSERT_EQ(b.create(), StatusFile::kCreated);
  Synced seen;
  StatusFile::DeferredSync::TEST_setSync(recorder(&seen, 1, EIO));
  int v = 5;
  StatusFile::DeferredSync outer;
  ASSERT_EQ(a.save(6, &v), StatusFile::kWritten);
  {
    StatusFile::DeferredSync inner;
    ASSERT_EQ(b.save(6, &v), StatusFile::kWritten);
    errno = 0;
    EXPECT_EQ(inner.sync(), -1);
    EXPECT_EQ(errno, EIO);
  }
  // Both files went through the one failed round: the second was still synced, and every
  // descriptor was closed.
  ASSERT_EQ(seen.fds.size(), 2u);
  for (int fd : seen.fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " left open";
  EXPECT_EQ(outer.sync(), 0);
  EXPECT_EQ(seen.fds.size(), 2u);
}

}  // namespace
