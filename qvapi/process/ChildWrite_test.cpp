/*
 * Runs the write helpers against a real pipe that the fixture opens for each test and closes
 * afterwards. A test writes into one end and drains the other in the same thread, so the read end
 * is non-blocking.
 */
#include "qvapi/process/ChildWrite.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Everything readable on fd now (fd is non-blocking).
std::string drain(int fd) {
  // The write end is still open, so an empty pipe gives no end of file; read fails with EAGAIN
  // instead and ends the loop.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

class ChildWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(ChildWriteTest, WriteAllWritesTheWholeTextWhateverItsLength) {
  // Lengths on both sides of 1024 show that childWrite's cut does not apply here.
  for (size_t len : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{8000}}) {
    std::string text;
    for (size_t i = 0; i < len; i++) text += static_cast<char>('a' + i % 26);
    EXPECT_EQ(childWriteAll(fds_[1], text.c_str()), 0) << len;
    EXPECT_EQ(drain(fds_[0]), text) << len;
  }
}

TEST_F(ChildWriteTest, WriteAllWithoutATargetWritesNothing) {
  EXPECT_EQ(childWriteAll(-1, "text"), 0);
  EXPECT_EQ(childWriteAll(fds_[1], nullptr), 0);
  EXPECT_EQ(drain(fds_[0]), "");
}

TEST_F(ChildWriteTest, WriteAllReportsAFailedWrite) {
  // No reader left: the write fails with EPIPE (the signal is ignored for the test).
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  close(fds_[0]);
  // Keeps TearDown from closing the descriptor a second time.
  fds_[0] = -1;
  errno = 0;
  EXPECT_EQ(childWriteAll(fds_[1], "lost"), -1);
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ChildWriteTest, PartsAreJoinedAndCutAt1024Bytes) {
  // 1 + 2 + 0 + 1 bytes: an empty part adds nothing but does not end the list.
  EXPECT_EQ(childWrite(fds_[1], "a", "bc", "", "d"), 4);
  EXPECT_EQ(drain(fds_[0]), "abcd");
  std::string longText(2000, 'x');
  EXPECT_EQ(childWrite(fds_[1], longText.c_str(), "tail"), 1024);
  EXPECT_EQ(drain(fds_[0]), std::string(1024, 'x'));
}

}  // namespace
