// Test helpers for the listener tests: a process object whose listeners authenticate with the
// real MUNGE service on loopback ("here" = 127.0.0.1), and a handler that records who sent
// what. Tests only.
#ifndef QV_PROCESS_TESTING_LISTENERTESTUTIL_H
#define QV_PROCESS_TESTING_LISTENERTESTUTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvapi/process/NetProcess.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace listen_test {

constexpr int kRecord = 80;

// What the handler saw, one entry per run. Thread-safe.
struct Seen {
  struct Run {
    int value;
    std::string user;
    std::string cluster;
    Transport transport;
    bool daemon;
  };
  Mutex mu;
  CondVar cv{&mu};
  std::vector<Run> runs;

  void add(Run r) {
    MutexLock g(mu);
    runs.push_back(std::move(r));
    cv.signalAll();
  }
  bool await(size_t n) {
    MutexLock lk(mu);
    return cv.waitFor(std::chrono::seconds(10), [&]() REQUIRES(mu) { return runs.size() >= n; });
  }
  std::vector<Run> snapshot() {
    MutexLock g(mu);
    return runs;
  }
};

inline Seen*& seen() {
  static Seen* s = nullptr;
  return s;
}

// Reads one int and records it with the peer's identity; on a connection it answers the int
// plus one (a datagram gets no answer).
class RecordCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    int v = 0;
    stream_->decode();
    status_ = stream_->route(v);
    if (!status_) return;
    const Identity* id = identity();
    seen()->add({v, id ? id->userName().c_str() : "", id ? id->remoteCluster().c_str() : "",
                 id ? id->transport() : Transport::None, id ? id->isDaemon() : false});
    if (stream_->get_fd() < 0) return;
    status_ = stream_->skiprecord();
    if (status_) status_ = send_ack(*stream_, v + 1);
  }
};

// A process whose listeners check peers against the real MUNGE service and this machine
// ("here", 127.0.0.1); it records how every connection ended.
class ServingProcess : public NetProcess {
 public:
  ServingProcess() {
    seen() = &log;
    tx_test::TableResolver r;
    peerBinding().configure({{"here", {}}}, "here", r);
    auto p = std::make_shared<SecurityPolicy>();
    p->localMachine = "here";
    setSecurityPolicy(p);
    setLocalNames({"here", "127.0.0.1", "localhost"});
    setAuthenticator(&munge);
    setAuthTimeoutMs(5000);
    commandTable().set(kRecord, "Record", &CommandDriver<RecordCommand>::run);
  }
  ~ServingProcess() override {
    stopListeners(10000);
    seen() = nullptr;
  }
  const char* myName() override { return "qvtestd"; }
  // The test's own scratch directories count as private communication directories.
  uid_t adminUid() const override { return getuid(); }
  void connectionServed(int served) override {
    MutexLock g(mu);
    servedLog.push_back(served);
    cv.signalAll();
  }
  void handleOpenReturn(int rc) override {
    MutexLock g(mu);
    opens.push_back(rc);
  }
  int activeThreads() const { return TEST_activeThreads(); }
  // Waits until n connections have ended; their results in order.
  std::vector<int> awaitServed(size_t n) {
    MutexLock lk(mu);
    cv.waitFor(std::chrono::seconds(10), [&]() REQUIRES(mu) { return servedLog.size() >= n; });
    return servedLog;
  }

  MungeAuthenticator munge;
  Seen log;
  Mutex mu;
  CondVar cv{&mu};
  std::vector<int> servedLog GUARDED_BY(mu);
  std::vector<int> opens GUARDED_BY(mu);
};

}  // namespace listen_test

#endif
