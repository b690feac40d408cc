// Datagram transactions over loopback with the real MUNGE service: a queued datagram reaches
// its handler with the sender's identity; replayed, forged, oversized and unhandled datagrams
// run nothing.
#include "qvapi/transaction/ServeDatagram.h"

#include <gtest/gtest.h>

#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/DatagramSocket.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

using namespace tx_test;

// Registered in the table by SetUp and sent by DgramTx, so both ends agree on the number.
constexpr int kDgram = 68;

// The three vectors grow together under mu, so one index describes one run of the handler.
struct Seen {
  Mutex mu;
  CondVar cv{&mu};
  std::vector<int> values;
  std::vector<std::string> users;
  std::vector<int> transports;
};
// The table entry is a plain function that is given no fixture, so the handler finds the running
// test's record here. Set in SetUp and cleared in TearDown.
Seen* g_seen = nullptr;

// The handler: one int, who sent it. No answer (nothing goes back on a datagram).
class DgramCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    int v = 0;
    status_ = stream_->route(v);
    // A payload without a readable int leaves no trace, so a recorded value proves that the body
    // read one.
    if (!status_) return;
    MutexLock g(g_seen->mu);
    g_seen->values.push_back(v);
    // An empty name here and -1 below record a missing identity, which keeps the vectors the same
    // length.
    g_seen->users.push_back(identity() ? identity()->userName().c_str() : "");
    g_seen->transports.push_back(identity() ? static_cast<int>(identity()->transport()) : -1);
    g_seen->cv.signalAll();
  }
};

// Sends v once and then padding more times, so a test can make the payload as long as it needs.
class DgramTx : public OutboundTransAction {
 public:
  DgramTx(int v, int padding, Tracker* t)
      : OutboundTransAction(kDgram, SOCKET_DATAGRAM), v_(v), padding_(padding), t_(t) {}
  // Lets a test wait until the queue has dropped its last reference to the transaction.
  ~DgramTx() override { t_->destroyed++; }
  void do_command() override {
    int v = v_;
    status_ = stream_->route(v);
    for (int i = 0; status_ && i < padding_; i++) status_ = stream_->route(v);
  }
  // Notes the attempt count the queue reports, then leaves the decision to retry to the base
  // class.
  int reInit(int attempts) override {
    t_->attempts = attempts;
    return OutboundTransAction::reInit(attempts);
  }

 private:
  int v_, padding_;
  Tracker* t_;
};

class ServeDatagramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen;
    TableResolver r;
    binding.configure({{"here", {}}}, "here", r);
    auto p = std::make_shared<SecurityPolicy>();
    p->localMachine = "here";
    // Port 0 lets the system choose a free port. The socket must exist before the endpoint is
    // filled in, because the verifier is told the real port.
    sock.reset(DatagramSocket::listen("127.0.0.1", 0));
    ASSERT_NE(sock, nullptr);
    port = sock->localPort();
    ListenerEndpoint e;
    e.localNames = {"here", "127.0.0.1"};
    e.port = port;
    e.transport = Transport::Datagram;
    verifier = std::make_unique<AuthVerifier>("qvtestd", munge, binding, p, e);
    verifier->setRefusalSink([this](const string&) { refusals++; });
    table.set(kDgram, "Dgram", &CommandDriver<DgramCommand>::run);
    ctx.table = &table;
    ctx.verifier = verifier.get();
  }
  void TearDown() override { g_seen = nullptr; }

  // Serves datagrams until one ran or was dropped; returns serveDatagram's answer.
  int serveOne() {
    // Waits up to 100 times 100 ms, about 10 seconds in all. A dropped datagram answers 0 and ends
    // the loop as a run does; only -1 tries again.
    for (int i = 0; i < 100; i++) {
      int rc = serveDatagram(sock.get(), ctx, 100);
      if (rc >= 0) return rc;
    }
    return -1;
  }
  // A frame as a datagram queue makes it: auth record, control word, one int.
  std::vector<unsigned char> frame(int number, int value) {
    // Makes a new credential on each call, so two frames are not replays of one another.
    AuthRecord rec;
    string err;
    AuthTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    EXPECT_EQ(AuthRecord::make(munge, t, kOriginTool, "here", rec, err), 0) << err.c_str();
    Bytes out;
    EXPECT_EQ(rec.encode(out), 0);
    MemoryStream body;
    int word = number;
    body.route(word);
    body.route(value);
    out.insert(out.end(), body.bytes(), body.bytes() + body.size());
    return out;
  }
  int sendRaw(const std::vector<unsigned char>& b) {
    string err;
    return DatagramSocket::sendTo("127.0.0.1", port, b.data(), static_cast<int>(b.size()), err);
  }

  Seen seen;
  MungeAuthenticator munge;
  PeerBinding binding;
  std::unique_ptr<FileDesc> sock;
  int port = 0;
  std::unique_ptr<AuthVerifier> verifier;
  std::atomic<int> refusals{0};
  CommandTable table;
  ConnectionContext ctx;
};

TEST_F(ServeDatagramTest, AQueuedDatagramReachesItsHandlerWithItsIdentity) {
  QueueSettingsScope settings(&munge);
  Tracker t;
  MachineQueue* q = new MachineQueue("127.0.0.1", port, "test", SOCKET_DATAGRAM);
  EXPECT_EQ(q->enQueue(new DgramTx(77, 0, &t), nullptr), 0);
  EXPECT_EQ(serveOne(), kDgram);
  // The datagram has been served by now; the wait below checks that the queue also lets go of the
  // transaction.
  q->deleteQueue();
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == 1; }));
  MutexLock g(seen.mu);
  ASSERT_EQ(seen.values, std::vector<int>{77});
  EXPECT_EQ(seen.users[0], userNameOf(getuid()).c_str());
  EXPECT_EQ(seen.transports[0], static_cast<int>(Transport::Datagram));
  EXPECT_EQ(refusals.load(), 0);
}

TEST_F(ServeDatagramTest, ADatagramTooLongIsNotSentAndCountsAsAFailedAttempt) {
  QueueSettingsScope settings(&munge);
  Tracker t;
  MachineQueue* q = new MachineQueue("127.0.0.1", port, "test", SOCKET_DATAGRAM);
  // At four bytes an int, kMaxDatagram / 4 copies and the value itself already exceed the limit,
  // before the auth record is counted.
  DgramTx* tx = new DgramTx(1, MachineQueue::kMaxDatagram / 4, &t);
  // With a limit of 0 the first failure is final, so the attempt count stays at 1.
  tx->RetryLimit(0);
  q->enQueue(tx, nullptr);
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == 1; }));
  EXPECT_EQ(t.attempts.load(), 1);
  q->deleteQueue();
  // A zero time-out polls once. It comes after the transaction is destroyed, when no later attempt
  // could still send.
  EXPECT_EQ(serveDatagram(sock.get(), ctx, 0), -1);  // nothing arrived
}

// The cases share one socket and verifier and run in order: "replayed" is dropped only because the
// same bytes were accepted just before it.
TEST_F(ServeDatagramTest, DatagramsThatMustNotRunAreDropped) {
  std::vector<unsigned char> good = frame(kDgram, 5);
  // Carries a good credential, so it passes the verifier and is dropped at the table lookup.
  std::vector<unsigned char> unhandled = frame(99, 5);
  std::vector<unsigned char> forged = good;
  // XOR with a non-zero value always changes the byte, whatever it held.
  forged[forged.size() / 2] ^= 0x55;  // inside the credential
  std::vector<unsigned char> oversized = frame(kDgram, 5);
  // The head is still a fresh, valid record, so the length is what gets this one dropped.
  oversized.resize(MachineQueue::kMaxDatagram + 100, 0);
  std::vector<unsigned char> noRecord = {0, 0, 0, 1};
  struct Case {
    const char* what;
    const std::vector<unsigned char>* bytes;
    int expect;
  } cases[] = {
      {"first use", &good, kDgram},
      {"replayed", &good, 0},
      {"forged credential", &forged, 0},
      {"unhandled number", &unhandled, 0},
      {"longer than any datagram", &oversized, 0},
      {"no auth record", &noRecord, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sendRaw(*c.bytes), 0) << c.what;
    EXPECT_EQ(serveOne(), c.expect) << c.what;
  }
  MutexLock g(seen.mu);
  EXPECT_EQ(seen.values, std::vector<int>{5});  // only the first use ran
}

}  // namespace
