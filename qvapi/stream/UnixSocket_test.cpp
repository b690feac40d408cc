// The descriptor pass between Unix sockets: a pipe passed from root arrives and works; a
// sender that is not root, a message with bad check bytes, and a message without a
// descriptor are refused with no descriptor left open.
#include "qvapi/stream/UnixSocket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace {

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(UnixSocket::socketpair(&sender_, &receiver_), 0); }
  void TearDown() override {
    delete sender_;
    delete receiver_;
  }
  UnixSocket* sender_ = nullptr;
  UnixSocket* receiver_ = nullptr;
};

TEST_F(UnixSocketTest, PassesAPipeFromRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the sender must be root";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(sender_->sendFd(UnixSocket::SPAWN_PARALLEL_TASK_MANAGER, p[1]), 0);
  close(p[1]);  // the passed copy keeps the pipe open

  int word = 0, fd = -1;
  string why;
  ASSERT_EQ(receiver_->recvFd(&word, &fd, 2000, &why), 0) << why.c_str();
  EXPECT_EQ(word, UnixSocket::SPAWN_PARALLEL_TASK_MANAGER);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(write(fd, "ok", 2), 2);
  close(fd);
  char buf[4] = {};
  EXPECT_EQ(read(p[0], buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "ok");
  close(p[0]);
}

// Sends the order word, then one message of the given data bytes with an optional descriptor.
void sendRaw(int sock, int word, const char* data, size_t len, int fd) {
  ASSERT_EQ(write(sock, &word, sizeof word), static_cast<ssize_t>(sizeof word));
  iovec iov{const_cast<char*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ASSERT_EQ(sendmsg(sock, &msg, 0), static_cast<ssize_t>(len));
}

// Counts the descriptors this process has open, to show a refusal leaves none behind.
int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) >= 0) ++n;
  return n;
}

TEST_F(UnixSocketTest, RefusalsLeaveNoDescriptorOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a non-root sender";
  struct Case {
    const char* name;
    std::function<void(int sock, int fd)> send;
    const char* reason;
  } cases[] = {
      {"sender dropped to uid 65534",
       [](int sock, int fd) {
         pid_t child = fork();
         if (child == 0) {
           // The child shares the socket made by root, then stops being root before sending.
           if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
           UnixSocket s(dup(sock));
           _exit(s.sendFd(UnixSocket::PASS_OPEN_SOCKET, fd) == 0 ? 0 : 3);
         }
         int status = 0;
         waitpid(child, &status, 0);
         ASSERT_TRUE(WIFEXITED(status));
         ASSERT_EQ(WEXITSTATUS(status), 0);
       },
       "not root"},
      {"check bytes not zero", [](int sock, int fd) { sendRaw(sock, UnixSocket::PASS_OPEN_SOCKET, "\0a", 2, fd); },
       "check data"},
      {"no descriptor",
       [](int sock, int) {
         static const char zeros[2] = {0, 0};
         sendRaw(sock, UnixSocket::PASS_OPEN_SOCKET, zeros, 2, -1);
       },
       "no descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int before = openDescriptors();
    c.send(sender_->fd(), p[1]);
    int word = 0, fd = -1;
    string why;
    EXPECT_EQ(receiver_->recvFd(&word, &fd, 2000, &why), -1);
    EXPECT_EQ(fd, -1);
    EXPECT_NE(std::strstr(why.c_str(), c.reason), nullptr) << why.c_str();
    EXPECT_EQ(openDescriptors(), before);
    close(p[0]);
    close(p[1]);
  }
}

TEST_F(UnixSocketTest, SilentSenderTimesOut) {
  int word = 0, fd = -1;
  EXPECT_EQ(receiver_->recvFd(&word, &fd, 100), -1);
  EXPECT_EQ(fd, -1);
}

TEST(UnixSocketListen, ListeningSocketIsPrivateAndReportsThePeer) {
  char dir[] = "/tmp/qv_us_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  string path = string(dir) + "/sock";
  UnixSocket* l = UnixSocket::listen(path.c_str());
  ASSERT_NE(l, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  UnixSocket* c = UnixSocket::connect(path.c_str(), 1000);
  ASSERT_NE(c, nullptr);
  UnixSocket* s = l->accept(1000);
  ASSERT_NE(s, nullptr);
  uid_t uid = 12345;
  pid_t pid = 0;
  ASSERT_EQ(s->peerCred(&uid, nullptr, &pid), 0);
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(pid, getpid());
  delete s;
  delete c;
  delete l;
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
