/*
 * Drives the whole-buffer calls over a pipe and over files in a temporary directory, both made
 * afresh for each test by the fixture. The cases cover short transfers, early end of file, bad
 * descriptors, a broken pipe, positioned reads and signals that interrupt a blocked read. A test
 * that closes a pipe end itself stores -1 in its slot, so that teardown does not close that number
 * a second time.
 */
#include "qvapi/base/FullIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

class FullIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(p_), 0);
    char tmpl[] = "/tmp/fullio_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    closeBoth();
    std::system(("rm -rf " + dir_).c_str());
  }
  void closeBoth() {
    for (int& fd : p_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  int p_[2] = {-1, -1};
  std::string dir_;
};

TEST_F(FullIoTest, ReadCollectsShortTransfersIntoOneBuffer) {
  // The writer hands the bytes over in pieces of many sizes; the reader sees one buffer.
  std::string sent;
  for (int i = 0; i < 20000; ++i) sent += char('a' + i % 26);
  std::thread writer([&] {
    size_t at = 0;
    // Pieces grow as 1, 4, 13, 40 and so on up to 9841 bytes; the tenth is cut to the 5243 bytes
    // that remain.
    for (size_t piece = 1; at < sent.size(); piece = piece * 3 + 1) {
      size_t n = std::min(piece, sent.size() - at);
      ASSERT_TRUE(writeFull(p_[1], sent.data() + at, n));
      at += n;
    }
  });
  std::string got(sent.size(), '\0');
  EXPECT_TRUE(readFull(p_[0], got.data(), got.size()));
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST_F(FullIoTest, EndOfFileBeforeTheLengthFailsWithPathAndReason) {
  // Three bytes and then a closed write end: readFull gets 3, then 0, with 5 of its 8 bytes still
  // wanted.
  ASSERT_TRUE(writeFull(p_[1], std::string("abc")));
  ::close(p_[1]);
  p_[1] = -1;
  char buf[8];
  string err;
  errno = 0;
  EXPECT_FALSE(readFull(p_[0], buf, sizeof buf, "/spool/x", &err));
  EXPECT_EQ(errno, ENODATA);
  EXPECT_STREQ(err.c_str(), (std::string("/spool/x: read failed: ") + std::strerror(ENODATA)).c_str());
}

// SIGPIPE is ignored in this test because its default action would end the process before write
// could return EPIPE.
TEST_F(FullIoTest, ErrorsKeepErrnoAndNameIt) {
  struct Case {
    const char* name;
    bool write;
    int fd;
    int wantErrno;
    const char* path;
    const char* wantPrefix;
  };
  ::signal(SIGPIPE, SIG_IGN);
  int readEnd = p_[0];
  int writeEnd = p_[1];
  const Case cases[] = {
      {"write to a bad descriptor", true, -1, EBADF, "/a/b", "/a/b: write failed: "},
      {"read from a bad descriptor", false, -1, EBADF, nullptr, "read failed: "},
      {"write on a read end", true, readEnd, EBADF, "pipe", "pipe: write failed: "},
      {"read on a write end", false, writeEnd, EBADF, "pipe", "pipe: read failed: "},
  };
  for (const Case& c : cases) {
    string err;
    char buf[4] = {'x', 'y', 'z', 'w'};
    // Cleared so that the value checked below comes from this call and not from the case before.
    errno = 0;
    bool ok = c.write ? writeFull(c.fd, buf, sizeof buf, c.path, &err) : readFull(c.fd, buf, sizeof buf, c.path, &err);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(errno, c.wantErrno) << c.name;
    EXPECT_EQ(std::string(err.c_str()), std::string(c.wantPrefix) + std::strerror(c.wantErrno)) << c.name;
  }
  // A broken pipe: the reader is gone.
  ::close(p_[0]);
  p_[0] = -1;
  errno = 0;
  EXPECT_FALSE(writeFull(p_[1], std::string("lost")));
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(FullIoTest, PositionedReadLeavesTheOffsetAndRefusesAShortFile) {
  std::string path = dir_ + "/f";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeFull(fd, std::string("0123456789")));
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  std::string out;
  EXPECT_TRUE(preadFull(fd, 4, 3, &out));
  EXPECT_EQ(out, "456");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
  // A zero length succeeds without a read, and the resize drops the "456" left from the call
  // above.
  EXPECT_TRUE(preadFull(fd, 0, 0, &out));
  EXPECT_EQ(out, "");
  string err;
  // The file has 10 bytes, so from offset 8 only 2 can be read; the next pread returns 0 and the
  // call fails.
  EXPECT_FALSE(preadFull(fd, 8, 5, &out, path.c_str(), &err));
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(std::string(err.c_str()).rfind(path + ": read failed: ", 0), 0u) << err.c_str();
  ::close(fd);
}

TEST_F(FullIoTest, ReadToEndTakesAFileLargerThanOneBuffer) {
  std::string path = dir_ + "/big";
  std::string body;
  // The numbers and commas make 48890 bytes, so readToEnd needs at least twelve rounds of its
  // 4096-byte buffer.
  for (int i = 0; i < 10000; ++i) body += std::to_string(i) + ",";
  { std::ofstream(path) << body; }
  // The temporary stream above is destroyed at the end of its statement, which flushes the data
  // before this open.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string out = "kept:";
  EXPECT_TRUE(readToEnd(fd, &out, path.c_str()));
  EXPECT_EQ(out, "kept:" + body);
  ::close(fd);
  std::string none;
  errno = 0;
  EXPECT_FALSE(readToEnd(-1, &none));
  EXPECT_EQ(errno, EBADF);
}

// Atomic because the handler adds to it on the reader's thread while the test polls it from
// another.
std::atomic<int> g_interrupts{0};
void countInterrupt(int) { g_interrupts.fetch_add(1); }

// The state letter of a thread of this process ('S' while it sleeps in a read).
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
  // marks its end: in "7 (a) b) S 1" the letter is two characters after it. An unreadable or short
  // file gives '?'.
  size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

TEST_F(FullIoTest, ASignalDuringTheReadDoesNotEndIt) {
  struct sigaction sa {};
  sa.sa_handler = countInterrupt;  // no SA_RESTART: a blocked read returns EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  g_interrupts = 0;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ok{false};
  std::string got(6, '\0');
  std::thread reader([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    ok = readFull(p_[0], got.data(), got.size());
  });
  while (tid == 0) std::this_thread::yield();
  // Half of what the reader asked for, so the signals arrive when readFull has already stored
  // bytes that it must keep.
  ASSERT_TRUE(writeFull(p_[1], std::string("abc")));
  // Interrupt the reader three times while it waits for the rest.
  for (int sent = 0; sent < 3;) {
    // A signal sent while the reader is not asleep could miss the blocked read, and EINTR would go
    // untested.
    if (threadState(tid) != 'S') {
      std::this_thread::yield();
      continue;
    }
    pthread_kill(reader.native_handle(), SIGUSR1);
    // The next signal waits until this one is counted: a second SIGUSR1 sent while one is pending
    // would merge with it, and the count would never reach 3.
    ++sent;
    while (g_interrupts < sent) std::this_thread::yield();
  }
  ASSERT_TRUE(writeFull(p_[1], std::string("def")));
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(g_interrupts, 3);
}

}  // namespace
