// Helpers of the library-transaction tests: a record of what handlers saw, a transaction
// wrapper that reports when its queue let it go, a loopback fixture whose test server answers
// for every daemon of this host, and requests run through a command driver on memory streams
// under an identity the test chooses. Tests only.
#ifndef QV_TRANSACTION_LIB_TESTING_LIBRARYTESTUTIL_H
#define QV_TRANSACTION_LIB_TESTING_LIBRARYTESTUTIL_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/machine/Machine.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "qvapi/transaction/lib/LibraryCommands.h"

namespace lib_test {

using namespace tx_test;

// What handlers saw, in order. Thread-safe.
struct Seen {
  Mutex mu;
  CondVar cv{&mu};
  std::vector<std::string> texts;
  std::vector<long long> values;
  void add(const std::string& s, long long v) {
    MutexLock g(mu);
    texts.push_back(s);
    values.push_back(v);
    cv.signalAll();
  }
  bool await(size_t n) {
    MutexLock lk(mu);
    return cv.waitFor(std::chrono::seconds(20), [&]() REQUIRES(mu) { return texts.size() >= n; });
  }
  size_t size() {
    MutexLock g(mu);
    return texts.size();
  }
};

// The status a transaction had when its queue let it go.
struct Done {
  Mutex mu;
  CondVar cv{&mu};
  int status = -1;
  bool done = false;
  int await() {
    MutexLock lk(mu);
    if (!cv.waitFor(std::chrono::seconds(20), [&]() REQUIRES(mu) { return done; })) return -2;
    return status;
  }
};

template <class T>
class Awaited : public T {
 public:
  template <class... A>
  explicit Awaited(std::shared_ptr<Done> d, A&&... a) : T(std::forward<A>(a)...), d_(std::move(d)) {}
  void dequeued() override {
    {
      MutexLock g(d_->mu);
      d_->status = this->status();
      d_->done = true;
    }
    d_->cv.signalAll();
    T::dequeued();
  }

 private:
  std::shared_ptr<Done> d_;
};

// A test server on 127.0.0.1 that every destination of this host (the negotiator, the
// master, the startd) points at, with the library's handlers of every role in its table.
class LoopbackFixture : public ::testing::Test {
 protected:
  LoopbackFixture() : server(false), settings(&server.munge) {}
  void SetUp() override {
    ASSERT_GT(registerLibraryCommands(server.table), 0);
    ASSERT_EQ(registerLibraryCommandSet(server.table, kStartdGangCommands), 4);
    ASSERT_EQ(registerLibraryCommandSet(server.table, kMasterHierarchyCommands), 2);
    ASSERT_EQ(registerLibraryCommandSet(server.table, kNegotiatorGangCommands), 1);
    server.start();
    DestinationSettings s;
    s.negotiatorPort = s.masterPort = s.startdPort = s.scheddPort = server.port;
    s.localMachine = "127.0.0.1";
    s.centralManagers = {"127.0.0.1"};
    setDestinationSettings(s);
    settings.set([](MachineQueueSettings& q) {
      q.retryDelayMs = 1;
      q.retryMaxMs = 2;
    });
    queue = new MachineQueue("127.0.0.1", server.port, "test", SOCKET_STREAM);
  }
  void TearDown() override {
    queue->deleteQueue();
    server.stop();
    resetDestinations();
    Machine::TEST_clearRegistry();
  }
  // Queues tx and waits until the queue let it go; answers its status then.
  template <class T, class... A>
  int sendAndAwait(A&&... args) {
    auto d = std::make_shared<Done>();
    queue->enQueue(new Awaited<T>(d, std::forward<A>(args)...), nullptr);
    return d->await();
  }

  TestServer server;
  QueueSettingsScope settings;
  MachineQueue* queue = nullptr;
};

// An identity of uid on the configured machine "here" (a daemon account when uid is 0).
inline std::shared_ptr<const Identity> identityOf(uid_t uid, SecurityPolicyPtr policy) {
  PeerMachine pm;
  pm.name = "here";
  pm.index = 0;
  return std::make_shared<Identity>(uid, static_cast<gid_t>(uid), pm, string("127.0.0.1"), Transport::Tcp,
                                    std::move(policy));
}

// Runs the command-table entry run over a request that write() encodes, as if it came from
// peer. Returns the entry's answer.
inline int runRequest(CommandRun run, const std::function<void(QvStream&)>& write,
                      std::shared_ptr<const Identity> peer) {
  MemoryStream out;
  write(out);
  MemoryStream in(out.bytes(), out.size());
  in.setIdentity(std::move(peer));
  Machine* m = Machine::get_machine("here");
  int rc = run(in, m, nullptr);
  m->rel_ref("runRequest");
  return rc;
}

}  // namespace lib_test

#endif
