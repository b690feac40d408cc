// Test helpers: a listener served by serveConnection with the real MUNGE service (or as a test
// says), test transactions that count their lifecycle calls, and a capturing printer. Tests
// only.
#ifndef QV_TRANSACTION_TESTING_TRANSACTIONTESTUTIL_H
#define QV_TRANSACTION_TESTING_TRANSACTIONTESTUTIL_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/FreePort.h"

#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/security/AuthVerifier.h"
#include "qvapi/security/Munge.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/ServeConnection.h"

namespace tx_test {

// Keeps every log line; thread-safe.
class LockedCapturePrinter : public PrinterObj {
 public:
  const char* getName() const override { return "capture"; }
  FILE* get_fp() override { return nullptr; }
  int count(const std::string& text) {
    MutexLock g(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() {
    MutexLock g(mu_);
    return lines_;
  }

 protected:
  int write(const char* text, int len) override {
    MutexLock g(mu_);
    lines_.emplace_back(text, static_cast<size_t>(len));
    return len;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a capturing default printer with the given flags for its lifetime.
class LogCapture {
 public:
  explicit LogCapture(uint64_t flags = D_ALWAYS) {
    capture_ = new LockedCapturePrinter;
    printer_ = std::make_shared<QvPrinter>(capture_, flags);
    Printer::setDefPrinter(Printer(printer_));
  }
  ~LogCapture() { Printer::setDefPrinter(Printer()); }
  int count(const std::string& text) const { return capture_->count(text); }
  std::vector<std::string> lines() const { return capture_->lines(); }

 private:
  LockedCapturePrinter* capture_;  // owned by printer_
  std::shared_ptr<QvPrinter> printer_;
};

// Polls cond (real time) until it holds or timeoutMs passes.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class TableResolver : public AddressResolver {
 public:
  int resolve(const char* name, std::vector<string>& out) override {
    if (std::string(name) != "here") return -1;
    out.push_back("127.0.0.1");
    return 1;
  }
};

// What the server's handlers saw. Thread-safe.
struct ServerLog {
  Mutex mu;
  CondVar cv{&mu};
  std::vector<int> values;         // payloads in arrival order
  std::vector<std::string> users;  // user names handlers saw
  int runs = 0;
  void add(int v) {
    MutexLock g(mu);
    values.push_back(v);
    runs++;
    cv.signalAll();
  }
  bool awaitValues(size_t n) {
    MutexLock lk(mu);
    return cv.waitFor(std::chrono::seconds(10), [&]() REQUIRES(mu) { return values.size() >= n; });
  }
  std::vector<int> snapshot() {
    MutexLock g(mu);
    return values;
  }
};

inline ServerLog*& serverLog() {
  static ServerLog* log = nullptr;
  return log;
}

// Transaction 80 at the server: reads one int, answers it back.
class EchoCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    int v = 0;
    stream_->decode();
    status_ = stream_->route(v);
    if (status_) status_ = stream_->skiprecord();
    if (!status_) return;
    serverLog()->add(v);
    status_ = send_ack(*stream_, v);
  }
};
constexpr int kEcho = 80;

// A listener on 127.0.0.1 (TCP) or a Unix socket, serving each connection on its own thread.
class TestServer {
 public:
  explicit TestServer(bool unixSocket) : unix_(unixSocket) {
    serverLog() = &log;
    TableResolver r;
    binding.configure({{"here", {}}}, "here", r);
    auto p = std::make_shared<SecurityPolicy>();
    p->localMachine = "here";
    policy = p;
    ListenerEndpoint e;
    e.localNames = {"here", "127.0.0.1", "localhost"};
    if (unix_) {
      char tmpl[] = "/tmp/qvtxXXXXXX";
      dir_ = mkdtemp(tmpl);
      path = dir_ + "/sock";
      listenFd_.reset(UnixSocket::listen(path.c_str()));
      e.unixPath = path.c_str();
      e.transport = Transport::Unix;
    } else {
      listenFd_.reset(FileDesc::listen("127.0.0.1", 0));
      port = listenFd_->localPort();
      e.port = port;
    }
    verifier = std::make_unique<AuthVerifier>("qvtestd", munge, binding, policy, e);
    verifier->setRefusalSink([this](const string& l) {
      MutexLock g(refusalMu);
      refusals.push_back(l.c_str());
    });
    table.set(kEcho, "Echo", &CommandDriver<EchoCommand>::run);
    ctx.table = &table;
    ctx.verifier = verifier.get();
  }
  ~TestServer() { stop(); }

  void start() {
    th_ = std::thread([this] {
      while (!stop_.load()) {
        FileDesc* c = listenFd_->accept(100);
        if (c == nullptr) continue;
        connections++;
        workers_.emplace_back([this, c] {
          int n = serve ? serve(c, ctx) : serveConnection(c, ctx);
          MutexLock g(log.mu);
          served.push_back(n);
          log.cv.signalAll();
        });
      }
    });
  }
  void stop() {
    if (stop_.exchange(true)) return;
    if (th_.joinable()) th_.join();
    for (auto& w : workers_) w.join();
    if (unix_) {
      unlink(path.c_str());
      rmdir(dir_.c_str());
    }
    serverLog() = nullptr;
  }
  // serveConnection's answers so far, read under the lock their workers take.
  std::vector<int> servedSoFar() {
    MutexLock g(log.mu);
    return served;
  }
  // Waits until n connections were served to their end.
  bool awaitServed(size_t n) {
    MutexLock lk(log.mu);
    return log.cv.waitFor(std::chrono::seconds(10), [&]() REQUIRES(log.mu) { return served.size() >= n; });
  }
  int refusalCount() {
    MutexLock g(refusalMu);
    return static_cast<int>(refusals.size());
  }

  // Set before start(): serves each accepted connection (owned) in place of serveConnection,
  // as a TLS gateway's listener does, for one; returns what serveConnection would.
  std::function<int(FileDesc* c, const ConnectionContext& ctx)> serve;
  MungeAuthenticator munge;
  PeerBinding binding;
  SecurityPolicyPtr policy;
  std::unique_ptr<AuthVerifier> verifier;
  CommandTable table;
  ConnectionContext ctx;
  ServerLog log;
  std::vector<int> served;  // guarded by log.mu: serveConnection's answers
  std::atomic<int> connections{0};
  Mutex refusalMu;
  std::vector<std::string> refusals;
  std::string path;
  int port = 0;

 private:
  bool unix_;
  std::string dir_;
  std::unique_ptr<FileDesc> listenFd_;
  std::thread th_;
  std::vector<std::thread> workers_;  // joined in stop()
  std::atomic<bool> stop_{false};
};

// Lifecycle counts of test transactions. Thread-safe.
struct Tracker {
  std::atomic<int> enqueued{0}, dequeued{0}, cancelled{0}, destroyed{0}, attempts{0};
};

// Transaction 80 at the client: sends value, expects it back.
class SendIntTx : public OutboundTransAction {
 public:
  SendIntTx(int v, Tracker* t) : OutboundTransAction(kEcho, SOCKET_STREAM), v_(v), t_(t) {}
  ~SendIntTx() override { t_->destroyed++; }
  void do_command() override {
    stream_->encode();
    int v = v_;
    status_ = stream_->route(v);
    if (status_) status_ = stream_->endofrecord(1);
    int ack = -1;
    if (status_) status_ = recv_ack(*stream_, ack);
    if (status_ && ack != v_) status_ = 0;
  }
  void enqueued(MachineQueue* q) override {
    OutboundTransAction::enqueued(q);
    t_->enqueued++;
  }
  void dequeued() override {
    if (isQueued()) t_->dequeued++;
    OutboundTransAction::dequeued();
  }
  void cancel() override { t_->cancelled++; }
  int reInit(int attempts) override {
    t_->attempts = attempts;
    return OutboundTransAction::reInit(attempts);
  }

 private:
  int v_;
  Tracker* t_;
};

// Sets the queues' settings for a test and puts the old ones back.
class QueueSettingsScope {
 public:
  explicit QueueSettingsScope(Authenticator* auth) : old_(MachineQueue::settings()) {
    MachineQueueSettings s;
    s.authenticator = auth;
    s.senderCode = kOriginTool;
    s.senderHost = "here";
    s.localHost = "here";
    s.connectTimeoutMs = 5000;
    MachineQueue::setSettings(s);
  }
  ~QueueSettingsScope() { MachineQueue::setSettings(old_); }
  void set(const std::function<void(MachineQueueSettings&)>& f) {
    MachineQueueSettings s = MachineQueue::settings();
    f(s);
    MachineQueue::setSettings(s);
  }

 private:
  MachineQueueSettings old_;
};

// A TCP port on 127.0.0.1 where nothing listens: claimed for this test process and below the
// ephemeral range, so no other test's listener (bound to port 0) is handed it while this
// test's queues still try to connect there.
inline int closedPort() { return qv_test::freePort(); }

}  // namespace tx_test

#endif
