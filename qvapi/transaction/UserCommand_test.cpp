/*
 * Checks how the user named in a request is judged, both over loopback connections and on objects
 * with no network. In the server tests a client sends a TestParms with a claimed name, HoldProbe
 * binds it and records the resulting name and uid in the server's log, and the test waits for that
 * log before comparing. The local tests set or omit an Identity on a MemoryStream and call the
 * methods directly.
 */
#include "qvapi/transaction/UserCommand.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

using namespace tx_test;

constexpr int kHold = 40;

// A parameter object with the user fields of the data model's command parameters.
class TestParms {
 public:
  string getUserName() const { return user_; }
  void setUserName(const string& u) { user_ = u; }
  int getUid() const { return uid_; }
  void setUid(int u) { uid_ = u; }
  int route(QvStream& s) { return s.route(user_) && s.route(uid_); }

 private:
  string user_;
  int uid_ = -1;
};

// Transaction 40 at the server: records whose request it judged, answers 0.
class HoldProbe : public QvUserCommand {
 public:
  using QvUserCommand::QvUserCommand;
  void do_command() override {
    TestParms p;
    stream_->decode();
    status_ = stream_->route(p) && stream_->skiprecord();
    // Binding waits until the whole record is read; if either fails, nothing is logged and no ack
    // goes out.
    if (!status_ || !initialize_for_usercommand(&p)) {
      status_ = 0;
      return;
    }
    {
      MutexLock g(serverLog()->mu);
      serverLog()->users.push_back(userName().c_str());
    }
    // The name is pushed before the uid is added because the tests wait on the values alone: once
    // awaitValues(1) returns, users already holds its entry.
    serverLog()->add(p.getUid());
    status_ = send_ack(*stream_, 0);
  }
};

// Sends a hold request claiming user as its own.
class ForgedHold : public OutboundTransAction {
 public:
  explicit ForgedHold(const char* user) : OutboundTransAction(kHold, SOCKET_STREAM) {
    p_.setUserName(user);
    p_.setUid(0);
  }
  void do_command() override {
    stream_->encode();
    status_ = stream_->route(p_) && stream_->endofrecord(1);
    int ack = -1;
    if (status_) status_ = recv_ack(*stream_, ack);
  }

 private:
  TestParms p_;
};

class QvUserCommandTest : public ::testing::Test {
 protected:
  QvUserCommandTest() : server(false), settings(&server.munge) {
    server.table.set(kHold, "Hold", &CommandDriver<HoldProbe>::run);
  }
  void SetUp() override { server.start(); }
  TestServer server;
  QueueSettingsScope settings;
};

TEST_F(QvUserCommandTest, AUserClientsForgedNameBecomesItsAuthenticatedName) {
  const uid_t nobody = 65534;
  // The client runs in a child as an ordinary user; the listener serves it here.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path, so it never runs the parent's gtest teardown or
  // exit handlers. Its exit code tells which step failed, 4 for the handshake for example, and the
  // parent expects 0.
  if (pid == 0) {
    // The group is dropped first, since after setuid the process would no longer have the right to
    // change it.
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
    MungeAuthenticator munge;
    FileDesc* c = FileDesc::connect("127.0.0.1", server.port, 5000);
    if (c == nullptr) _exit(3);
    AuthTarget target;
    target.host = "127.0.0.1";
    target.port = server.port;
    string err;
    if (AuthHandshake::send(c->fd(), munge, target, kSenderClient, "here", err) != 0) _exit(4);
    NetRecordStream s(c, true, QvStream::ENCODE);
    TestParms p;
    p.setUserName("root");
    p.setUid(0);
    int word = kHold, ack = -1;
    // Two records go out: the transaction number alone, then the parameters with the claim of root
    // and uid 0.
    if (!(s.route(word) && s.endofrecord(0) && s.route(p) && s.endofrecord(1))) _exit(5);
    if (!recv_ack(s, ack) || ack != 0) _exit(6);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  ASSERT_TRUE(server.log.awaitValues(1));
  // The claim was root with uid 0; the log must show uid 65534 and the name the system gives it.
  EXPECT_EQ(server.log.users, std::vector<std::string>{userNameOf(nobody).c_str()});
  EXPECT_EQ(server.log.snapshot(), std::vector<int>{static_cast<int>(nobody)});
}

TEST_F(QvUserCommandTest, ADaemonsRelayedNameStands) {
  ASSERT_EQ(getuid(), 0u) << "the relaying daemon runs as root here";
  MachineQueue* q = new MachineQueue("127.0.0.1", server.port, "test", SOCKET_STREAM);
  q->enQueue(new ForgedHold("alice"), nullptr);
  ASSERT_TRUE(server.log.awaitValues(1));
  EXPECT_EQ(server.log.users, std::vector<std::string>{"alice"});
  q->deleteQueue();
}

TEST(QvUserCommandLocalTest, AnUnauthenticatedRequestIsNotBound) {
  MemoryStream s;
  class Probe : public QvUserCommand {
   public:
    using QvUserCommand::QvUserCommand;
    void do_command() override {}
  } cmd(s, nullptr);
  TestParms p;
  p.setUserName("root");
  EXPECT_EQ(cmd.initialize_for_usercommand(&p), 0);
  EXPECT_EQ(p.getUserName(), "root");
  // User and owner are equal, yet the answer is 0, because without an identity no policy can be
  // asked.
  EXPECT_EQ(cmd.check_permission("root", "root"), 0);
}

TEST(QvUserCommandLocalTest, PermissionFollowsTheBoundUser) {
  auto policy = std::make_shared<SecurityPolicy>();
  policy->administrators = {"boss"};
  MemoryStream s;
  s.setIdentity(std::make_shared<Identity>(1000, 1000, PeerMachine{"here", 0}, "127.0.0.1", Transport::Tcp, policy));
  class Probe : public QvUserCommand {
   public:
    using QvUserCommand::QvUserCommand;
    void do_command() override {}
  } cmd(s, nullptr);
  // check_permission judges the name passed to it, not userName(), so no request has to be bound
  // here.
  struct Case {
    const char* user;
    const char* owner;
    int expected;
  } cases[] = {{"boss", "carol", 2}, {"carol", "carol", 1}, {"dave", "carol", 0}};
  for (const Case& c : cases) EXPECT_EQ(cmd.check_permission(c.user, c.owner), c.expected) << c.user;
}

}  // namespace
