/*
 * Runs the handshake over real loopback TCP and Unix sockets with credentials from
 * MungeAuthenticator, so a working MUNGE service is needed. In the TCP tests one thread plays both
 * ends: it connects a pair, writes a record on the client's end, then calls accept on the server's
 * end and checks the identity or the refusal. This works because the few bytes sent wait in the
 * socket buffers until they are read. The Unix test forks instead, since its peer must run under
 * another uid.
 */
#include "qvapi/security/AuthHandshake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/RouteWord.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/FileDesc.h"

namespace {

// Knows the one name "here" and fails for others, so the peer binding does not depend on the
// machine's name service.
class LoopbackResolver : public AddressResolver {
 public:
  int resolve(const char* name, std::vector<string>& out) override {
    if (std::strcmp(name, "here") != 0) return -1;
    out.push_back("127.0.0.1");
    return 1;
  }
};

// A TCP listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    // The port was left at zero for bind, so the kernel chose one; getsockname tells which.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // A connected pair: first the client's end, then the server's.
  std::pair<int, int> connectPair() {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    // The kernel completes the connection from the listen backlog, so connect returns before
    // accept4 is called and one thread can do both.
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int s = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return {c, s};
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Wires a verifier to the listener's actual port and gathers its refusal messages. The listener is
// a member, so it is already bound when SetUp asks for its port.
class AuthHandshakeTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopbackResolver r;
    binding.configure({{"here", {}}}, "here", r);
    auto p = std::make_shared<SecurityPolicy>();
    p->localMachine = "here";
    ListenerEndpoint e;
    e.localNames = {"here", "127.0.0.1"};
    e.port = listener.port();
    verifier = std::make_unique<AuthVerifier>("qvtestd", munge, binding, p, e);
    verifier->setRefusalSink([this](const string& l) { refusals.push_back(l.c_str()); });
  }
  // The port is a parameter so that a test can aim a credential at a port other than the
  // listener's.
  AuthTarget target(int port) {
    AuthTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    return t;
  }
  // After a refusal the listener closes without a word: the client reads end of file.
  static void expectNoAnswer(int clientFd) {
    char b;
    // Only end of file makes read return 0; a byte would give 1 and a reset -1. The server's end
    // must be closed first, or this call blocks.
    EXPECT_EQ(read(clientFd, &b, 1), 0);
  }

  MungeAuthenticator munge;
  PeerBinding binding;
  Listener listener;
  std::unique_ptr<AuthVerifier> verifier;
  std::vector<std::string> refusals;
};

TEST_F(AuthHandshakeTcp, ClientIsAuthenticatedAndBoundToTheLocalMachine) {
  auto [c, s] = listener.connectPair();
  string err;
  ASSERT_EQ(AuthHandshake::send(c, munge, target(listener.port()), kSenderTool, "me", err), 0) << err.c_str();
  // What follows the record is left on the socket for the record stream.
  ASSERT_EQ(write(c, "next", 4), 4);
  Identity id;
  string why;
  ASSERT_EQ(AuthHandshake::accept(s, *verifier, 5000, id, why), 0) << why.c_str();
  EXPECT_EQ(id.uid(), getuid());
  EXPECT_EQ(id.userName(), userNameOf(getuid()));
  EXPECT_EQ(id.peerAddress(), "127.0.0.1");
  EXPECT_EQ(id.peerMachine().name, "here");
  EXPECT_EQ(id.senderCode(), kSenderTool);
  char rest[4];
  // These four bytes are complete only if accept stopped exactly at the record's end.
  ASSERT_EQ(read(s, rest, 4), 4);
  EXPECT_EQ(std::string(rest, 4), "next");
  close(c);
  close(s);
}

// Follows one connection from the handshake into the record stream: the control word is queued
// right behind the authentication record, and the reading stream is created on the same descriptor
// after accept.
TEST_F(AuthHandshakeTcp, RecordStreamCarriesOnWithTheAuthenticatedPeer) {
  auto [c, s] = listener.connectPair();
  string err;
  ASSERT_EQ(AuthHandshake::send(c, munge, target(listener.port()), kSenderSchedd, "me", err), 0);
  {
    FileDesc out(c);
    NetRecordStream w(&out, false, QvStream::ENCODE);
    int control = routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart);
    ASSERT_TRUE(w.route(control));
    ASSERT_TRUE(w.endofrecord(1));
    // Lets go of the descriptor, which the test goes on using and closes itself.
    out.detach();
  }
  Identity id;
  string why;
  ASSERT_EQ(AuthHandshake::accept(s, *verifier, 5000, id, why), 0) << why.c_str();
  FileDesc in(s);
  NetRecordStream r(&in, false, QvStream::DECODE);
  // From here the stream answers for the peer with what accept found out; nothing in the control
  // record names the user.
  AuthHandshake::attachIdentity(r, std::make_shared<const Identity>(id));
  int control = 0;
  ASSERT_TRUE(r.route(control));
  EXPECT_EQ(static_cast<unsigned>(control), routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart));
  EXPECT_EQ(r.uid(), getuid());
  EXPECT_EQ(r.userName(), userNameOf(getuid()));
  EXPECT_EQ(r.getIdentity(), id.getIdentity());
  // 131 is AuthRecord::kVersion, which the sender put in its record; attachIdentity hands it on
  // because it is above zero.
  EXPECT_EQ(r.peerVersion(), 131);
  ASSERT_NE(r.identity(), nullptr);
  EXPECT_EQ(r.identity()->senderCode(), kSenderSchedd);
  in.detach();
  close(c);
  close(s);
}

// The order of the cases matters: the first one spends the captured credential, so the second is a
// replay of the very same bytes.
TEST_F(AuthHandshakeTcp, ReplayedAndMisdirectedCredentialsAreRefusedWithoutAnswer) {
  AuthRecord captured;
  string err;
  ASSERT_EQ(AuthRecord::make(munge, target(listener.port()), kSenderClient, "me", captured, err), 0);
  AuthRecord otherPort;
  // This record also goes to the fixture's listener; only the port bound into its credential is
  // one too high.
  ASSERT_EQ(AuthRecord::make(munge, target(listener.port() + 1), kSenderClient, "me", otherPort, err), 0);

  struct Case {
    const char* what;
    const AuthRecord* rec;
    bool accepted;
  } cases[] = {
      {"first use", &captured, true},
      {"the same credential again", &captured, false},
      {"a credential for another port", &otherPort, false},
  };
  for (const Case& k : cases) {
    // Emptied for each case, so the count below belongs to this connection alone.
    refusals.clear();
    auto [c, s] = listener.connectPair();
    ASSERT_EQ(AuthHandshake::sendRecord(c, *k.rec, err), 0);
    Identity id;
    string why;
    int rc = AuthHandshake::accept(s, *verifier, 5000, id, why);
    EXPECT_EQ(rc == 0, k.accepted) << k.what << ": " << why.c_str();
    EXPECT_EQ(refusals.size(), k.accepted ? 0u : 1u) << k.what;
    // The record has been read in full by now, so closing gives the client an end of file; unread
    // bytes would turn it into a reset.
    close(s);
    if (!k.accepted) expectNoAnswer(c);
    close(c);
  }
}

TEST_F(AuthHandshakeTcp, UnreadableRecordsAreRefused) {
  // The first four bytes of a case are a record mark: the top bit means last fragment, the rest is
  // the length. 0x80004000 announces 16384 bytes, above the limit of 8192. The garbage body has 4
  // bytes, enough for the magic but not for the version. The cut record promises 16 bytes and
  // brings 2. The 400 zero bytes are 100 marks of length zero, none of them the last.
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    bool closeAfter;
    const char* reason;
  } cases[] = {
      {"silent peer", {}, false, "timed out"},
      {"closed at once", {}, true, "closed"},
      {"record larger than a datagram", {0x80, 0x00, 0x40, 0x00}, false, "too long"},
      {"garbage body", {0x80, 0x00, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef}, false, "malformed"},
      {"cut in the middle", {0x80, 0x00, 0x00, 0x10, 0x51, 0x56}, true, "closed"},
      {"endless empty fragments", std::vector<unsigned char>(4 * 100, 0), false, "too many fragments"},
  };
  for (const Case& k : cases) {
    refusals.clear();
    auto [c, s] = listener.connectPair();
    if (!k.bytes.empty()) {
      ASSERT_EQ(write(c, k.bytes.data(), k.bytes.size()), (ssize_t)k.bytes.size());
    }
    // Closes the sending direction only, so the listener sees end of file after the bytes above.
    // The cases that stay open must fail on their content, or on the time limit for the silent
    // peer.
    if (k.closeAfter) shutdown(c, SHUT_WR);
    Identity id;
    string why;
    // The short limit of 200 ms is waited out in full only by the silent peer.
    EXPECT_LT(AuthHandshake::accept(s, *verifier, 200, id, why), 0) << k.what;
    EXPECT_NE(std::string(why.c_str()).find(k.reason), std::string::npos) << k.what << ": " << why.c_str();
    ASSERT_EQ(refusals.size(), 1u) << k.what;
    // The address comes from getpeername, so the message can name the peer even though no record
    // was decoded.
    EXPECT_NE(refusals[0].find("qvtestd: authentication failed from 127.0.0.1"), std::string::npos) << refusals[0];
    close(c);
    close(s);
  }
}

// A Unix-socket peer running under another uid presents a credential made by this process:
// the kernel's peer uid and the credential's uid differ, so it is refused.
TEST(AuthHandshakeUnix, PeerWhoseSocketUidDiffersIsRefused) {
  // Only a privileged process can switch the child to an unrelated uid.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
  char dir[] = "/tmp/qvauthXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // mkdtemp creates the directory for its owner alone; the child under uid 65534 has to pass
  // through it to reach the socket.
  chmod(dir, 0755);
  std::string path = std::string(dir) + "/sock";

  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Connecting to a Unix socket takes write permission on its file, which the other uid would
  // otherwise lack.
  chmod(path.c_str(), 0777);
  ASSERT_EQ(listen(lfd, 2), 0);

  MungeAuthenticator munge;
  PeerBinding binding;
  LoopbackResolver r;
  binding.configure({{"here", {}}}, "here", r);
  ListenerEndpoint e;
  e.localNames = {"here"};
  e.unixPath = path.c_str();
  e.transport = Transport::Unix;
  std::vector<std::string> refusals;
  AuthVerifier v("qvstartd", munge, binding, std::make_shared<SecurityPolicy>(), e);
  v.setRefusalSink([&](const string& l) { refusals.push_back(l.c_str()); });

  AuthTarget t;
  t.host = "here";
  t.unixPath = path.c_str();
  struct Case {
    const char* what;
    uid_t runAs;
    bool accepted;
  } cases[] = {{"same uid", 0, true}, {"another uid", 65534, false}};
  for (const Case& k : cases) {
    refusals.clear();
    AuthRecord rec;
    string err;
    // Made in the parent, so the credential carries uid 0 in both cases and only the uid of the
    // connecting socket varies.
    ASSERT_EQ(AuthRecord::make(munge, t, kSenderStarter, "here", rec, err), 0) << err.c_str();
    Bytes wire;
    ASSERT_EQ(rec.encodeMarked(wire), 0);
    std::fflush(nullptr);  // the child must not repeat buffered output
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, because after the uid change the child may no longer change it.
      // Setting the real, effective and saved ids together leaves no way back to root. _exit skips
      // the exit handlers and buffers copied from the parent, and each failing step has its own
      // status.
      if (k.runAs != 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(k.runAs, k.runAs, k.runAs) != 0)) _exit(2);
      int c = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
      if (write(c, wire.data(), wire.size()) != (ssize_t)wire.size()) _exit(4);
      char b;
      // Waits for the listener to answer or close; the exit status says which.
      _exit(read(c, &b, 1) == 0 ? 0 : 5);
    }
    int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    Identity id;
    string why;
    EXPECT_EQ(AuthHandshake::accept(s, v, 5000, id, why) == 0, k.accepted) << k.what << ": " << why.c_str();
    if (!k.accepted) {
      ASSERT_EQ(refusals.size(), 1u);
      // 65534 is what the kernel reports for the child's socket, 0 is what the credential says.
      EXPECT_NE(refusals[0].find("socket peer uid 65534 differs from credential uid 0"), std::string::npos)
          << refusals[0];
    } else {
      EXPECT_EQ(id.peerMachine().name, "here");
    }
    // Must come before waitpid: the child sits in read until this end closes, and waiting for it
    // first would hang both.
    close(s);
    int status = 0;
    waitpid(pid, &status, 0);
    // Status 0 is right for the accepted peer too, since accept writes nothing back in either
    // case.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << k.what << " child status " << status;
  }
  close(lfd);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
