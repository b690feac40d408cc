/*
 * Exercises the listening endpoints with real sockets and directories: the identity text, the
 * checks on the communication directory, and opening, accepting, stopping and closing. Each
 * Unix-socket case works in its own scratch directory under /tmp, and TCP cases let the system
 * choose the port, so runs do not collide. The stop test uses a second thread, because the wait it
 * interrupts has no timeout.
 */
#include "qvapi/process/Listen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/UnixSocket.h"

namespace {

// A fresh directory for one test. The destructor removes only the names "sock" and "sub" before
// the directory itself, so a test that creates anything else leaves the directory behind.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qvlisten.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    unlink((path + "/sock").c_str());
    rmdir((path + "/sub").c_str());
    rmdir(path.c_str());
  }
  std::string path;
};

TEST(ListenInfo, InetIdentityIsThePortAndIsKept) {
  InetListenInfo info(9614);
  EXPECT_STREQ(info.identity().c_str(), "port 9614");
  info.setPort(1);  // the text is made once
  EXPECT_STREQ(info.identity().c_str(), "port 9614");
  InetListenInfo named(9614);
  named.setIdentity("collector");
  EXPECT_STREQ(named.identity().c_str(), "collector");
}

TEST(ListenInfo, CommDirectoryMustBePrivate) {
  struct Case {
    mode_t mode;
    bool ownerIsAdmin;
    bool ok;
    const char* why;
  } cases[] = {
      {0700, true, true, ""},
      {0755, true, true, ""},
      {0770, true, false, "writable by group or others"},
      {0703, true, false, "writable by group or others"},
      {0700, false, false, "not by root or the administrative account"},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    ASSERT_EQ(chmod(d.path.c_str(), c.mode), 0);
    // For the refused-owner case the directory keeps our uid while the check is told to expect
    // another one.
    uid_t admin = c.ownerIsAdmin ? getuid() : getuid() + 1;
    if (!c.ownerIsAdmin && getuid() == 0) continue;  // root owns it: always acceptable
    string why;
    EXPECT_EQ(checkCommDirectory(d.path.c_str(), admin, why), c.ok ? 0 : -1) << std::oct << c.mode;
    // For accepted cases c.why is empty, and find of an empty string gives 0, so this holds
    // whatever the text is.
    EXPECT_NE(std::string(why.c_str()).find(c.why), std::string::npos) << why.c_str();
  }
}

TEST(ListenInfo, CommDirectoryThatIsALinkOrMissingIsRefused) {
  ScratchDir d;
  ASSERT_EQ(mkdir((d.path + "/sub").c_str(), 0700), 0);
  std::string link = d.path + "/sock";  // reused name: removed by ~ScratchDir
  // The link's target is a private directory that would pass by itself; the refusal comes from
  // lstat, which looks at the link and does not follow it.
  ASSERT_EQ(symlink((d.path + "/sub").c_str(), link.c_str()), 0);
  string why;
  EXPECT_EQ(checkCommDirectory(link.c_str(), getuid(), why), -1);
  EXPECT_EQ(checkCommDirectory((d.path + "/absent").c_str(), getuid(), why), -1);
  EXPECT_EQ(checkCommDirectory("", getuid(), why), -1);
}

TEST(ListenInfo, UnixListenerIsPrivateAndRefusedInAPublicDirectory) {
  ScratchDir d;
  ASSERT_EQ(chmod(d.path.c_str(), 0700), 0);
  UnixListenInfo info(string((d.path + "/sock").c_str()), static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  string why;
  ASSERT_EQ(openUnixListener(info, getuid(), why), 0) << why.c_str();
  struct stat st;
  ASSERT_EQ(lstat((d.path + "/sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  info.close();
  EXPECT_NE(lstat((d.path + "/sock").c_str(), &st), 0);  // close removes the file

  // info keeps its path after close(), so the same object can be opened again. The directory check
  // comes before any socket is made, which is why no file appears.
  ASSERT_EQ(chmod(d.path.c_str(), 0777), 0);
  EXPECT_EQ(openUnixListener(info, getuid(), why), -EPERM);
  EXPECT_NE(lstat((d.path + "/sock").c_str(), &st), 0);  // nothing was made
}

// stop() must wake a listener blocked waiting for a connection, TCP and Unix alike.
TEST(ListenInfo, StopWakesABlockedAccept) {
  for (bool unixSocket : {false, true}) {
    ScratchDir d;
    ASSERT_EQ(chmod(d.path.c_str(), 0700), 0);
    InetListenInfo tcp(-1);
    UnixListenInfo ux(string((d.path + "/sock").c_str()), static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    ListenInfo* info = unixSocket ? static_cast<ListenInfo*>(&ux) : &tcp;
    string why;
    if (unixSocket)
      ASSERT_EQ(openUnixListener(ux, getuid(), why), 0);
    else {
      ASSERT_EQ(openStreamListener(tcp, "127.0.0.1"), 0);
      EXPECT_GT(tcp.port(), 0);  // the ephemeral port is recorded
    }
    std::atomic<bool> returned{false};
    // A non-null marker, never dereferenced: finding null later proves that the thread stored its
    // result.
    FileDesc* got = reinterpret_cast<FileDesc*>(1);
    std::thread t([&] {
      got = acceptConnection(*info, unixSocket);
      returned = true;
    });
    // The thread may not have reached its poll yet. Either order works: waitListenReady looks at
    // the state before it polls, and shutdown ends a poll already under way.
    EXPECT_EQ(info->stop(), 1);
    EXPECT_EQ(info->stop(), 0);  // only the first call stops
    t.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(got, nullptr);
    // Only after the join, since the listener uses the socket until it returns. For the Unix case
    // this also removes the socket file.
    info->close();
  }
}

TEST(ListenInfo, AcceptsAWaitingConnection) {
  InetListenInfo tcp(-1);
  ASSERT_EQ(openStreamListener(tcp, "127.0.0.1"), 0);
  // The kernel completes the connection from the listen queue, so one thread can connect first and
  // accept afterwards.
  FileDesc* client = FileDesc::connect("127.0.0.1", tcp.port(), 5000);
  ASSERT_NE(client, nullptr);
  FileDesc* server = acceptConnection(tcp, false);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(client->write("x", 1, 5000), 1);
  char c = 0;
  EXPECT_EQ(server->read(&c, 1, 5000), 1);  // the accepted socket blocks normally
  EXPECT_EQ(c, 'x');
  // Both ends of a TCP connection send each record without waiting for the peer's ACK.
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(server->fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  on = 0;
  ASSERT_EQ(getsockopt(client->fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  delete server;
  delete client;
}

}  // namespace
