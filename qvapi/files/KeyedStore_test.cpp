#include "qvapi/files/KeyedStore.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qvapi/files/RecordBytes.h"

namespace fs = std::filesystem;

namespace {

class KeyedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvks.XXXXXX";
    dir_ = mkdtemp(tmpl);
    base_ = (dir_ + "/job_queue").c_str();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<KeyedStore> openStore() {
    string err;
    auto s = KeyedStore::open(base_, &err);
    EXPECT_TRUE(s) << err.c_str();
    return s;
  }
  std::string pag() const { return std::string(base_.c_str()) + ".pag"; }
  std::string dir() const { return std::string(base_.c_str()) + ".dir"; }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  static std::map<std::string, std::string> contents(const KeyedStore& s) {
    std::map<std::string, std::string> m;
    s.scan("", [&](const std::string& k, const std::string& v) { m[k] = v; });
    return m;
  }

  std::string dir_;
  string base_;
};

std::string be64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(uint64_t(v) >> (56 - 8 * i));
  return s;
}

TEST_F(KeyedStoreTest, CounterRecordHasTheFixedBytes) {
  {
    auto s = openStore();
    ASSERT_GT(s->put("C", be64(1)), 0);
  }
  const unsigned char want[] = {0x51, 0x56, 0x52, 0x31, 0x00, 0x00, 0x00, 0x11, 0x31, 0x93,
                                0x5E, 0x94, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::string file = readAll(pag());
  ASSERT_EQ(file.size(), KeyedStore::kHeaderSize + sizeof(want));
  EXPECT_EQ(file.substr(0, 8), "QVKSPAG1");
  EXPECT_EQ(file.substr(KeyedStore::kHeaderSize), std::string(reinterpret_cast<const char*>(want), sizeof(want)));
}

// Whatever state the index is in, reopening gives back the same contents.
TEST_F(KeyedStoreTest, ReopenGivesTheSameContentsWhateverTheIndex) {
  // kWrapped: an index with a sound check sum whose first entry's offset is so large that
  // offset + length wraps past zero (it once passed the bounds check and its key was lost).
  enum IndexState { kKept, kMissing, kCorrupt, kStale, kBehind, kWrapped };
  for (IndexState state : {kKept, kMissing, kCorrupt, kStale, kBehind, kWrapped}) {
    fs::remove(pag());
    fs::remove(dir());
    std::map<std::string, std::string> want;
    std::string staleIndex;
    {
      auto s = openStore();
      for (int i = 0; i < 20; ++i) s->put("J:" + std::to_string(i), std::string(i * 7, char('a' + i)));
      s->put("J:3", "replaced");
      s->del("J:4");
      s->del("J:absent");
      ASSERT_EQ(s->writeIndex(), 0);
      staleIndex = readAll(dir());
      ASSERT_EQ(s->compress(), 0);  // new generation: the copy above is now stale
      s->put("J:after", "x");
      want = contents(*s);
      if (state == kBehind) {
        ASSERT_EQ(s->writeIndex(), 0);
        s->put("J:tail", "only in the log");
        want["J:tail"] = "only in the log";
        s->TEST_abandon();
      }
    }
    if (state == kMissing) fs::remove(dir());
    if (state == kCorrupt) {
      std::string d = readAll(dir());
      d[d.size() / 2] ^= 0x40;
      writeAll(dir(), d);
    }
    if (state == kStale) writeAll(dir(), staleIndex);
    if (state == kWrapped) {
      // Header: magic 8, format 4, generation 8, covered 8, count 4; then key length 4, key,
      // offset 8, length 4, ...; a CRC-32 of everything before it last.
      std::string d = readAll(dir());
      ASSERT_GT(d.size(), 32u + 4u);
      const size_t at = 36 + RecordBytes::getU32(d.data() + 32);
      ASSERT_LE(at + 12 + 4, d.size());
      d.replace(at, 8, be64(int64_t(uint64_t(0) - RecordBytes::getU32(d.data() + at + 8))));
      d.resize(d.size() - 4);
      RecordBytes::putU32(d, RecordBytes::crc(d));
      writeAll(dir(), d);
    }
    auto s = openStore();
    EXPECT_EQ(contents(*s), want) << "index state " << state;
    EXPECT_EQ(want.count("J:4"), 0u);
    EXPECT_EQ(want["J:3"], "replaced");
  }
}

TEST_F(KeyedStoreTest, TornTailIsCutOffAndWritesGoOn) {
  int64_t end;
  {
    auto s = openStore();
    s->put("J:1", "one");
    end = s->put("J:2", "two");
    s->TEST_abandon();
  }
  // A crash in the middle of the next append leaves part of a record.
  std::string file = readAll(pag());
  std::string partial = file.substr(KeyedStore::kHeaderSize, 9);
  writeAll(pag(), file + partial);
  {
    auto s = openStore();
    EXPECT_EQ(s->fileSize(), end);
    EXPECT_EQ(int64_t(fs::file_size(pag())), end);
    EXPECT_EQ(contents(*s), (std::map<std::string, std::string>{{"J:1", "one"}, {"J:2", "two"}}));
    s->put("J:3", "three");
  }
  auto s = openStore();
  EXPECT_EQ(s->count(), 3);
}

TEST_F(KeyedStoreTest, CorruptMiddleRecordLosesOnlyItsKey) {
  int64_t firstEnd;
  {
    auto s = openStore();
    firstEnd = s->put("J:1", "one");
    s->put("J:2", "two");
    s->put("J:3", "three");
  }
  fs::remove(dir());
  std::string file = readAll(pag());
  file[firstEnd + KeyedStore::kRecordHeaderSize + 9] ^= 0x01;  // inside J:2's key
  writeAll(pag(), file);
  auto s = openStore();
  EXPECT_EQ(contents(*s), (std::map<std::string, std::string>{{"J:1", "one"}, {"J:3", "three"}}));
}

TEST_F(KeyedStoreTest, SecondOpenerIsRefused) {
  auto first = openStore();
  string err;
  EXPECT_EQ(KeyedStore::open(base_, &err), nullptr);
  EXPECT_NE(err.find("in use"), -1) << err.c_str();
}

TEST_F(KeyedStoreTest, NotAStoreIsRefusedAndLeftAlone) {
  writeAll(pag(), "this is somebody's file, not a queue");
  string err;
  EXPECT_EQ(KeyedStore::open(base_, &err), nullptr);
  EXPECT_EQ(readAll(pag()), "this is somebody's file, not a queue");
}

TEST_F(KeyedStoreTest, AStoreThatFailsToLoadKeepsItsIndexAndGivesUpItsLock) {
  {
    auto s = openStore();
    ASSERT_GE(s->put("job.1", "one"), 0);
    ASSERT_GE(s->put("job.2", "two"), 0);
  }  // closed: the index is written
  const std::string goodPag = readAll(pag());
  const std::string index = readAll(dir());
  ASSERT_FALSE(index.empty());
  std::string damaged = goodPag;
  damaged[8] ^= 0x7f;  // the format word of the file header
  writeAll(pag(), damaged);
  string err;
  EXPECT_EQ(KeyedStore::open(base_, &err), nullptr);
  EXPECT_NE(err.find("not a keyed store"), -1) << err.c_str();
  EXPECT_EQ(readAll(dir()), index);
  EXPECT_EQ(readAll(pag()), damaged);
  // Mended, the store opens again in this same process: the refused open let its lock go.
  writeAll(pag(), goodPag);
  auto s = openStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(contents(*s), (std::map<std::string, std::string>{{"job.1", "one"}, {"job.2", "two"}}));
}

TEST_F(KeyedStoreTest, CompressKeepsContentsAndSurvivesACrashBetweenRenames) {
  for (bool crash : {false, true}) {
    fs::remove(pag());
    fs::remove(dir());
    std::map<std::string, std::string> want;
    {
      auto s = openStore();
      for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 10; ++i) s->put("S:" + std::to_string(i), std::to_string(round));
      for (int i = 0; i < 5; ++i) s->del("S:" + std::to_string(i));
      EXPECT_LT(s->efficiency(), 50);
      want = contents(*s);
      if (crash) s->TEST_stopCompressAfterFirstRename();
      ASSERT_EQ(s->compress(), 0);
      EXPECT_EQ(s->efficiency(), 100);
      EXPECT_EQ(contents(*s), want);
      if (crash) s->TEST_abandon();
    }
    auto s = openStore();
    EXPECT_EQ(contents(*s), want) << "crash " << crash;
    EXPECT_EQ(s->efficiency(), 100);
  }
}

TEST_F(KeyedStoreTest, ConcurrentSyncsShareOneFdatasync) {
  auto s = openStore();
  const int kThreads = 8;
  std::atomic<int> written{0};
  std::atomic<bool> first{true};
  // The first syncer holds its fdatasync until every other thread has written and is waiting;
  // one more round must then cover all of them.
  s->TEST_setBeforeSync([&] {
    if (!first.exchange(false)) return;
    while (s->TEST_syncWaiters() < kThreads - 1) std::this_thread::yield();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int64_t off = s->put("J:" + std::to_string(t), "v");
      written++;
      EXPECT_EQ(s->sync(off), 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->TEST_syncCount(), 2);
  EXPECT_EQ(s->count(), kThreads);
}

// A sync that fails fails every thread waiting for it, also those whose records it covered
// for them: none may acknowledge, and the store takes no more changes.
TEST_F(KeyedStoreTest, AFailedSharedSyncFailsEveryWaiter) {
  auto s = openStore();
  const int kThreads = 8;
  std::atomic<bool> first{true};
  s->TEST_setBeforeSync([&] {
    if (!first.exchange(false)) return;
    while (s->TEST_syncWaiters() < kThreads - 1) std::this_thread::yield();
  });
  s->TEST_setSync([](int) {
    errno = EIO;
    return -1;
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int64_t off = s->put("J:" + std::to_string(t), "v");
      ASSERT_GT(off, 0);
      if (s->sync(off) < 0) failed++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), kThreads);
  EXPECT_EQ(s->TEST_syncCount(), 1) << "the waiters did not try a sync of their own";
  EXPECT_TRUE(s->failed());
  EXPECT_EQ(s->lastErrno(), EIO);
  EXPECT_LT(s->put("J:after", "v"), 0);
}

// A child that acknowledges each job only after sync() is killed at an arbitrary moment:
// every acknowledged job must be there when the store is reopened.
TEST_F(KeyedStoreTest, KillNineNeverLosesAnAcknowledgedPut) {
  for (int round = 0; round < 3; ++round) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(p[0]);
      string err;
      auto s = KeyedStore::open(base_, &err);
      if (!s) _exit(2);
      for (int i = 0;; ++i) {
        std::string key = "J:" + std::to_string(round) + ":" + std::to_string(i);
        int64_t off = s->put(key, std::string(100 + i % 50, 'v'));
        if (off < 0 || s->sync(off) != 0) _exit(3);
        if (write(p[1], &i, sizeof i) != sizeof i) _exit(4);
      }
    }
    close(p[1]);
    int acked = -1, v;
    // Let it acknowledge a varying number of jobs, then kill it mid-stream.
    for (int n = 0; n < 50 + round * 37 && read(p[0], &v, sizeof v) == sizeof v; ++n) acked = v;
    kill(pid, SIGKILL);
    while (read(p[0], &v, sizeof v) == sizeof v) acked = v;  // acks already in flight
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto s = openStore();
    ASSERT_GE(acked, 0);
    for (int i = 0; i <= acked; ++i) {
      std::string value;
      std::string key = "J:" + std::to_string(round) + ":" + std::to_string(i);
      ASSERT_TRUE(s->get(key, &value)) << key;
      EXPECT_EQ(value, std::string(100 + i % 50, 'v'));
    }
  }
}

// A write the file system refuses: for want of room (part of the record may have gone in)
// the change fails, the file is as before, and the next change goes through once there is
// room; any other failure stops every change until the store is opened again.
TEST_F(KeyedStoreTest, AWriteRefusedForWantOfRoomFailsAloneOthersAreSticky) {
  struct Case {
    const char* what;
    int err;
    bool partial;  // half of the record went in before the failure
    bool sticky;
  } cases[] = {
      {"no space, nothing written", ENOSPC, false, false},
      {"no space, half a record written", ENOSPC, true, false},
      {"quota, half a record written", EDQUOT, true, false},
      {"input/output error", EIO, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pag());
    fs::remove(dir());
    {
      auto s = openStore();
      ASSERT_TRUE(s);
      int64_t off = s->put("J:1", "kept");
      ASSERT_GT(off, 0);
      ASSERT_EQ(s->sync(off), 0);
      const uintmax_t before = fs::file_size(pag());
      s->TEST_setWrite([&](int fd, const std::string& rec) {
        if (c.partial) {
          ssize_t n = ::write(fd, rec.data(), rec.size() / 2);
          EXPECT_GT(n, 0);
        }
        return c.err;
      });
      EXPECT_EQ(s->put("J:2", "refused"), -1);
      EXPECT_EQ(s->lastErrno(), c.err);
      EXPECT_EQ(s->failed(), c.sticky);
      EXPECT_FALSE(s->contains("J:2"));
      if (!c.sticky) {
        EXPECT_EQ(fs::file_size(pag()), before) << "the part that went in is cut off";
      }
      s->TEST_setWrite(nullptr);
      // Room again.
      int64_t next = s->put("J:3", "after");
      if (c.sticky) {
        EXPECT_EQ(next, -1);
        EXPECT_EQ(s->sync(int64_t(before)), -1);
      } else {
        ASSERT_GT(next, 0);
        EXPECT_EQ(s->sync(next), 0);
      }
      s->TEST_abandon();  // as a crash: the contents come from the records alone
    }
    auto s = openStore();
    ASSERT_TRUE(s);
    std::string v;
    EXPECT_TRUE(s->get("J:1", &v));
    EXPECT_EQ(v, "kept");
    EXPECT_FALSE(s->contains("J:2"));
    EXPECT_EQ(s->contains("J:3"), !c.sticky);
    if (!c.sticky) {
      EXPECT_TRUE(s->get("J:3", &v));
      EXPECT_EQ(v, "after");
    }
  }
}

// A store opened read-only gives the contents a writer would see and leaves the files as they
// were, in bytes and in mode, whatever state they were left in; every change is refused.
TEST_F(KeyedStoreTest, AReadOnlyStoreReadsAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void()> leave;  // what a writer left behind after the two records
  } cases[] = {
      {"the index as the writer wrote it", [] {}},
      {"no index", [this] { fs::remove(dir()); }},
      {"an index of an older generation",
       [this] {
         auto s = openStore();
         ASSERT_EQ(s->writeIndex(), 0);
         const std::string old = readAll(dir());
         ASSERT_EQ(s->compress(), 0);
         s.reset();
         writeAll(dir(), old);
       }},
      {"a torn last record",
       [this] { writeAll(pag(), readAll(pag()) + readAll(pag()).substr(KeyedStore::kHeaderSize, 9)); }},
      {"files only the owner may read",
       [this] {
         fs::permissions(pag(), fs::perms::owner_read | fs::perms::owner_write);
         fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_write);
       }},
  };
  auto snapshot = [this] {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(dir_))
      m[e.path().filename().string()] =
          readAll(e.path().string()) + " mode " + std::to_string(static_cast<int>(fs::status(e.path()).permissions()));
    return m;
  };
  const std::map<std::string, std::string> want = {{"J:1", "one"}, {"J:2", "two"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pag());
    fs::remove(dir());
    {
      auto s = openStore();
      s->put("J:1", "one");
      s->put("J:2", "two");
    }
    c.leave();
    const auto before = snapshot();
    {
      string err;
      auto s = KeyedStore::openReadOnly(base_, &err);
      ASSERT_TRUE(s) << err.c_str();
      EXPECT_TRUE(s->readOnly());
      EXPECT_EQ(contents(*s), want);
      EXPECT_EQ(s->put("J:3", "three"), -1);
      EXPECT_EQ(s->lastErrno(), EBADF);
      EXPECT_EQ(s->del("J:1"), -1);
      EXPECT_EQ(s->compress(), -1);
      EXPECT_EQ(s->writeIndex(), -1);
      EXPECT_FALSE(s->failed()) << "a refused change is not a failure of the files";
      EXPECT_EQ(contents(*s), want);
    }
    EXPECT_EQ(snapshot(), before);
  }
}

// Readers share the store, and keep a writer out as a writer keeps them out; files that are
// not there are not made.
TEST_F(KeyedStoreTest, AReadOnlyOpenSharesWithReadersOnly) {
  string err;
  EXPECT_EQ(KeyedStore::openReadOnly(base_, &err), nullptr);
  EXPECT_NE(err.find("cannot open"), -1) << err.c_str();
  EXPECT_TRUE(fs::is_empty(dir_));
  {
    auto writer = openStore();
    writer->put("J:1", "one");
    EXPECT_EQ(KeyedStore::openReadOnly(base_, &err), nullptr);
    EXPECT_NE(err.find("in use"), -1) << err.c_str();
  }
  auto first = KeyedStore::openReadOnly(base_, &err);
  ASSERT_TRUE(first) << err.c_str();
  auto second = KeyedStore::openReadOnly(base_, &err);
  ASSERT_TRUE(second) << err.c_str();
  EXPECT_EQ(contents(*second), (std::map<std::string, std::string>{{"J:1", "one"}}));
  EXPECT_EQ(KeyedStore::open(base_, &err), nullptr);
  EXPECT_NE(err.find("in use"), -1) << err.c_str();
}

}  // namespace
