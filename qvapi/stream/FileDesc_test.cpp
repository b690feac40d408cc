#include "qvapi/stream/FileDesc.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The TCP_NODELAY option as the kernel holds it for fd: 1 set, 0 clear, -1 not readable.
int noDelayOf(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) < 0) return -1;
  return on != 0 ? 1 : 0;
}

TEST(FileDescNoDelay, ConnectedAndAcceptedTcpSocketsSendWithoutDelay) {
  std::unique_ptr<FileDesc> listener(FileDesc::listen("127.0.0.1", 0));
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(noDelayOf(listener->fd()), 0);  // the option belongs to the connections, not the listener
  std::unique_ptr<FileDesc> client(FileDesc::connect("127.0.0.1", listener->localPort(), 5000));
  ASSERT_NE(client, nullptr);
  std::unique_ptr<FileDesc> server(listener->accept(5000));
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(noDelayOf(client->fd()), 1);
  EXPECT_EQ(noDelayOf(server->fd()), 1);
  // Still an ordinary blocking connection both ways.
  EXPECT_EQ(client->write("ab", 2, 5000), 2);
  char buf[2] = {};
  EXPECT_EQ(server->read(buf, 2, 5000), 2);
  EXPECT_EQ(buf[1], 'b');
}

TEST(FileDescNoDelay, OtherSocketsAreLeftAsTheyAre) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FileDesc a(sv[0]);
  FileDesc b(sv[1]);
  EXPECT_EQ(FileDesc::setNoDelay(a.fd()), 0);
  EXPECT_EQ(a.write("x", 1, 5000), 1);
  char c = 0;
  EXPECT_EQ(b.read(&c, 1, 5000), 1);
  EXPECT_EQ(c, 'x');
  // A descriptor that is no socket at all is an error, not a silent success.
  FileDesc* r = nullptr;
  FileDesc* w = nullptr;
  ASSERT_EQ(FileDesc::pipe(&r, &w), 0);
  EXPECT_EQ(FileDesc::setNoDelay(r->fd()), -1);
  delete r;
  delete w;
}

}  // namespace
