#include "schedd/SpoolSync.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// What the syncs of a SpoolSync were asked for, in order: the inode of each descriptor and
// whether it was a directory. Filled by the sync function the test installs.
class SyncLog {
 public:
  struct Entry {
    ino_t inode;
    bool dir;
  };
  // A sync function that logs and then fails the inodes in failing (errno EIO).
  SpoolSync::SyncFn recorder(std::set<ino_t> failing = {}) {
    return [this, failing](int fd) {
      struct stat st {};
      fstat(fd, &st);
      {
        std::lock_guard<std::mutex> g(mu_);
        entries_.push_back(Entry{st.st_ino, S_ISDIR(st.st_mode)});
      }
      if (failing.count(st.st_ino) != 0 || failAll_.load()) {
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    };
  }
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
  }
  void failAll(bool on) { failAll_ = on; }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::atomic<bool> failAll_{false};
};

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Writes n files for submitter t and returns their paths.
std::vector<string> filesOf(const ScratchDir& dir, int t, int n) {
  std::vector<string> out;
  for (int i = 0; i < n; i++) {
    std::string p = dir / ("job" + std::to_string(t) + "." + std::to_string(i));
    writeFile(p, "contents of " + p);
    out.push_back(string(p.c_str()));
  }
  return out;
}

// One request alone, and requests that fail: each file is synced, then the directory once,
// and a request fails exactly when something it named could not be synced.
TEST(SpoolSync, EachFileThenTheDirectoryAndFailuresStayWithTheirRequest) {
  struct Case {
    const char* what;
    int files;
    bool missing;     // a file named that is not there
    bool failFile;    // the first file's sync fails
    bool failDir;     // the directory's sync fails
    const char* why;  // in the failure text; null: success
  } cases[] = {
      {"two files", 2, false, false, false, nullptr},
      {"no file, the directory still", 0, false, false, false, nullptr},
      {"a file that is not there", 1, true, false, false, "cannot sync the spool file"},
      {"a file's sync fails", 2, false, true, false, "cannot sync the spool file"},
      {"the directory's sync fails", 2, false, false, true, "cannot sync the spool directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::vector<string> files = filesOf(dir, 0, c.files);
    std::set<ino_t> failing;
    if (c.failFile) failing.insert(inodeOf(files[0].c_str()));
    if (c.failDir) failing.insert(inodeOf(dir.path()));
    if (c.missing) files.push_back(string((dir / "gone").c_str()));
    SyncLog log;
    SpoolSync sync;
    sync.TEST_setSync(log.recorder(failing));
    string why;
    int rc = sync.sync(string(dir.path().c_str()), files, &why);
    EXPECT_EQ(rc, c.why == nullptr ? 0 : -1);
    if (c.why != nullptr) {
      EXPECT_NE(strstr(why.c_str(), c.why), nullptr) << why.c_str();
    }
    std::vector<SyncLog::Entry> got = log.entries();
    ASSERT_EQ(got.size(), static_cast<size_t>(c.files + 1));
    for (int i = 0; i < c.files; i++) {
      EXPECT_FALSE(got[i].dir);
      EXPECT_EQ(got[i].inode, inodeOf(files[i].c_str()));
    }
    EXPECT_TRUE(got.back().dir) << "the directory comes last";
    EXPECT_EQ(got.back().inode, inodeOf(dir.path()));
    EXPECT_EQ(sync.TEST_rounds(), 1);
  }
}

// Eight submitters at once: the first directory round is held until the seven others, their
// own files synced, wait, and one more round then takes all of them, syncing the directory
// once for them all. When that shared round fails, every one of its requests fails and none
// returns 0; the held first round, already done, keeps its success.
TEST(SpoolSync, RequestsThatArriveDuringARoundShareTheNextOne) {
  constexpr int kThreads = 8;
  for (bool failShared : {false, true}) {
    SCOPED_TRACE(failShared ? "the shared round fails" : "every round succeeds");
    ScratchDir dir;
    SyncLog log;
    SpoolSync sync;
    sync.TEST_setSync(log.recorder());
    std::atomic<int> round{0};
    sync.TEST_setBeforeRound([&] {
      if (round++ == 0) {
        while (sync.TEST_waiting() < kThreads - 1) std::this_thread::yield();
      } else {
        log.failAll(failShared);
      }
    });
    std::vector<std::vector<string>> files;
    for (int t = 0; t < kThreads; t++) files.push_back(filesOf(dir, t, 2));
    std::vector<int> rc(kThreads, 99);
    // The first thread's request opens the first round; the others come while it is held.
    std::thread firstThread([&] { rc[0] = sync.sync(string(dir.path().c_str()), files[0], nullptr); });
    while (round.load() == 0) std::this_thread::yield();
    std::vector<std::thread> others;
    for (int t = 1; t < kThreads; t++)
      others.emplace_back([&, t] { rc[t] = sync.sync(string(dir.path().c_str()), files[t], nullptr); });
    firstThread.join();
    for (auto& th : others) th.join();

    EXPECT_EQ(sync.TEST_rounds(), 2);
    EXPECT_EQ(rc[0], 0);
    for (int t = 1; t < kThreads; t++) EXPECT_EQ(rc[t], failShared ? -1 : 0) << "submitter " << t;
    // Every file synced once, the directory once a round, each round's directory after its files.
    std::vector<SyncLog::Entry> got = log.entries();
    std::map<ino_t, int> fileSyncs;
    int dirs = 0;
    for (const SyncLog::Entry& e : got) {
      if (e.dir) {
        dirs++;
      } else {
        fileSyncs[e.inode]++;
      }
    }
    EXPECT_EQ(dirs, 2);
    EXPECT_EQ(fileSyncs.size(), static_cast<size_t>(2 * kThreads));
    for (const auto& f : files)
      for (const string& p : f) EXPECT_EQ(fileSyncs[inodeOf(p.c_str())], 1) << p.c_str();
    ASSERT_EQ(got.size(), static_cast<size_t>(2 * kThreads + 2));
    EXPECT_FALSE(got[0].dir || got[1].dir) << "the first request's two files come first";
    EXPECT_EQ(got[0].inode, inodeOf(files[0][0].c_str()));
    EXPECT_EQ(got[1].inode, inodeOf(files[0][1].c_str()));
    // The seven others synced their files before they waited, and the first round was held
    // until they all waited: both directory syncs come after every file.
    EXPECT_TRUE(got[2 * kThreads].dir) << "the first round's directory";
    EXPECT_TRUE(got.back().dir) << "the shared round's directory";
  }
}

// The callers' file syncs run side by side, each on its own thread: a file sync that waits
// until all eight callers are inside one at the same time returns for every one of them
// (syncs made one after another on one thread would leave it waiting until its deadline).
TEST(SpoolSync, ConcurrentRequestsSyncTheirFilesSideBySide) {
  constexpr int kThreads = 8;
  ScratchDir dir;
  SpoolSync sync;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  sync.TEST_setSync([&](int fd) {
    struct stat st {};
    fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) return ::fsync(fd);
    std::unique_lock<std::mutex> l(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    // Held until every caller is in a file sync, or until a deadline far beyond any wait.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return most >= kThreads; });
    --inside;
    return ::fsync(fd);
  });
  std::vector<std::vector<string>> files;
  for (int t = 0; t < kThreads; t++) files.push_back(filesOf(dir, t, 1));
  std::vector<int> rc(kThreads, 99);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] { rc[t] = sync.sync(string(dir.path().c_str()), files[t], nullptr); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(most, kThreads) << "file syncs in progress at once";
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(rc[t], 0) << "submitter " << t;
}

}  // namespace
