// Destinations: one queue per machine and service, shared by every sender; delivery to a
// machine's daemon over loopback; the central manager changes only to a listed one and the
// negotiator queue follows; the in-process queue runs in order; unsafe step ids name no
// socket; a machine with queues still goes away when nothing holds it.
#include "qvapi/transaction/Destinations.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "qvapi/machine/Machine.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

using namespace tx_test;

// Runs in the local queue: records its number in order.
struct Order {
  // Guards ran, which the queue's sending thread fills and the test's own thread reads.
  Mutex mu;
  std::vector<int> ran;
};
class LocalTx : public OutboundTransAction {
 public:
  LocalTx(int v, Order* o, Tracker* t) : OutboundTransAction(110, SOCKET_STREAM), v_(v), o_(o), t_(t) {}
  // The destructor runs once the queue has dropped its reference, which is after do_command, so a
  // test that waits on this count knows the command has finished.
  ~LocalTx() override { t_->destroyed++; }
  void do_command() override {
    MutexLock g(o_->mu);
    // Were value 3 run with a stream, it would be recorded as -3 and the order check would fail.
    o_->ran.push_back(stream_ == nullptr ? v_ : -v_);  // no stream in the local queue
  }

 private:
  int v_;
  Order* o_;
  Tracker* t_;
};

// Points the stream daemons at one loopback server and clears the process-wide destinations and
// machines after a test, so queues and the current central manager do not carry over into the next
// one.
class DestinationsTest : public ::testing::Test {
 protected:
  DestinationsTest() : server(false), settings(&server.munge) {}
  void SetUp() override {
    server.start();
    DestinationSettings s;
    // Four services share one port, so the server's log mixes their values; the collector and
    // datagram ports keep their defaults.
    s.scheddPort = s.startdPort = s.negotiatorPort = s.masterPort = server.port;
    // The first name becomes current when the settings are installed; cm2 is there to be changed
    // to.
    s.centralManagers = {"127.0.0.1", "cm2"};
    s.localMachine = "127.0.0.1";
    setDestinationSettings(s);
  }
  void TearDown() override {
    resetDestinations();
    Machine::TEST_clearRegistry();
  }
  // Declared before settings, whose constructor takes the address of server.munge; destruction in
  // reverse order ends settings first.
  TestServer server;
  QueueSettingsScope settings;
  Tracker t;
};

TEST_F(DestinationsTest, OneQueuePerMachineAndServiceCarriesEverySender) {
  Machine* a = Machine::get_machine("127.0.0.1");
  Machine* b = Machine::get_machine("otherhost");
  struct Case {
    const char* what;
    Machine* m;
    std::function<int(Machine*, OutboundTransAction*)> queue;
    // Running total for the machine: the second schedd send leaves it at 1, while a new service
    // raises it by one.
    int queuesAfter;
  } cases[] = {
      {"schedd", a, queueSchedd, 1},
      {"schedd again", a, queueSchedd, 1},
      {"startd", a, queueStartd, 2},
      {"master", a, queueStreamMaster, 3},
      {"master datagram", a, queueDgramMaster, 4},
      {"named API service", a,
       [](Machine* m, OutboundTransAction* tx) { return queueTransaction(m, "API", 4000, tx, SOCKET_STREAM); }, 5},
  };
  int v = 0;
  for (const Case& c : cases) {
    SendIntTx* tx = new SendIntTx(++v, &t);
    // A failed attempt ends the transaction instead of being retried, so all six get destroyed
    // even where nobody listens.
    tx->RetryLimit(0);
    EXPECT_EQ(c.queue(c.m, tx), 0) << c.what;
    EXPECT_EQ(MachineQueues::of(c.m)->queueCount(), c.queuesAfter) << c.what;
  }
  EXPECT_EQ(MachineQueues::of(b)->queueCount(), 0);  // another machine has its own
  // The stream daemons share the test server's port: schedd (twice), startd, master.
  ASSERT_TRUE(server.log.awaitValues(4));
  std::vector<int> got = server.log.snapshot();
  // Three queues send on threads of their own, so the arrival order between them is not fixed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  // Six, not four: the datagram and the API transaction never show in the log but must be let go
  // too.
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == 6; }));
  a->rel_ref(nullptr);
  b->rel_ref(nullptr);
}

TEST_F(DestinationsTest, DeliversToTheMachinesDaemonInOrder) {
  Machine* m = Machine::get_machine("127.0.0.1");
  // All three go to one queue, whose single sending thread takes them from the front, so the log
  // is compared unsorted.
  for (int v = 1; v <= 3; v++) EXPECT_EQ(queueSchedd(m, new SendIntTx(v, &t)), 0);
  ASSERT_TRUE(server.log.awaitValues(3));
  EXPECT_EQ(server.log.snapshot(), (std::vector<int>{1, 2, 3}));
  m->rel_ref(nullptr);
  // The queue releases a transaction after its command has run, so this count can lag behind the
  // server's log.
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == 3; }));
}

TEST_F(DestinationsTest, TheCentralManagerChangesOnlyToAListedOneAndTheQueuesFollow) {
  std::vector<std::pair<std::string, std::string>> changes;
  // Set after SetUp has chosen the first manager, so that choice is not recorded.
  setCmChangeHook([&](const string& from, const string& to) { changes.emplace_back(from.c_str(), to.c_str()); });
  EXPECT_EQ(currentCentralManager(), "127.0.0.1");
  EXPECT_EQ(queueNegotiator(new SendIntTx(7, &t)), 0);
  ASSERT_TRUE(server.log.awaitValues(1));

  EXPECT_EQ(cmChange("evil.example.com"), -1);
  EXPECT_EQ(currentCentralManager(), "127.0.0.1");
  EXPECT_EQ(cmChange("cm2"), 0);
  EXPECT_EQ(currentCentralManager(), "cm2");
  Machine* cm2 = Machine::get_machine("cm2");
  // Name, port and type must match what queueNegotiator uses, or tx would land in a different
  // queue that is not blocked.
  MachineQueue* held = MachineQueues::of(cm2)->queue("negotiator", server.port, SOCKET_STREAM, 3);
  held->blockQueue();  // keeps the transaction there to be looked at
  held->rel_ref(nullptr);
  SendIntTx* tx = new SendIntTx(8, &t);
  // This extra reference keeps tx readable whatever the queue does with its own.
  tx->get_ref(nullptr);
  // A blocked queue still accepts: enQueue appends tx, starts no thread and answers 0.
  EXPECT_EQ(queueNegotiator(tx), 0);
  EXPECT_EQ(tx->getQueueMachineName(), "cm2");
  tx->rel_ref(nullptr);
  // The hook holds changes by reference, so it is removed before that vector goes out of scope.
  setCmChangeHook(nullptr);
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "cm2"}}));
  cm2->rel_ref(nullptr);
}

TEST_F(DestinationsTest, TheLocalQueueRunsInProcessInOrder) {
  Order order;
  Machine* m = Machine::get_machine("127.0.0.1");
  for (int v = 1; v <= 4; v++) EXPECT_EQ(queueLocal(m, new LocalTx(v, &order, &t)), 0);
  // Waiting for all four destructors also ensures that no LocalTx still points at order, which
  // lives on this stack.
  ASSERT_TRUE(waitFor([&] { return t.destroyed.load() == 4; }));
  MutexLock g(order.mu);
  EXPECT_EQ(order.ran, (std::vector<int>{1, 2, 3, 4}));
  m->rel_ref(nullptr);
}

TEST_F(DestinationsTest, NoDestinationLetsTheTransactionGo) {
  DestinationSettings s = destinationSettings();
  // With an empty prefix there are no starter queues at all; setting one makes the step id or pid
  // the reason for the refusal.
  s.starterPathPrefix = "/tmp/qv_no_such_dir";
  setDestinationSettings(s);
  struct Case {
    const char* what;
    std::function<int(OutboundTransAction*)> queue;
  } cases[] = {
      {"step id with a slash", [](OutboundTransAction* tx) { return queueStarter("a/b.1.0", 4242, tx); }},
      {"step id with ..", [](OutboundTransAction* tx) { return queueStarter("..", 4242, tx); }},
      {"empty step id", [](OutboundTransAction* tx) { return queueStarter("", 4242, tx); }},
      {"no starter pid", [](OutboundTransAction* tx) { return queueStarter("h.1.0", 0, tx); }},
      {"no machine", [](OutboundTransAction* tx) { return queueSchedd(nullptr, tx); }},
      {"unknown queue flags",
       [](OutboundTransAction* tx) { return queueTransaction(nullptr, "API", 1, tx, SOCKET_STREAM, 4); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.queue(new SendIntTx(1, &t)), -1) << c.what;
    // Checked without waiting, since a refusal destroys the transaction before the call returns: 1
    // after the first case, 2 after the second.
    EXPECT_EQ(t.destroyed.load(), ++n) << c.what;
  }
  // enQueue calls enqueued() even on a queue that then refuses, so 0 shows that no queue was
  // reached.
  EXPECT_EQ(t.enqueued.load(), 0);
}

// The starter listens at <communication directory>/.<its pid>_startd_sun; a recovery starter
// (a new pid for the same step) is reached at its own socket.
TEST_F(DestinationsTest, AStepsStarterIsReachedAtItsPidsSocket) {
  TestServer first(true), second(true);
  first.start();
  second.start();
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/qvcommXXXXXX";
  std::string comm = mkdtemp(tmpl);
  ASSERT_EQ(symlink(first.path.c_str(), (comm + "/.4242_startd_sun").c_str()), 0);
  ASSERT_EQ(symlink(second.path.c_str(), (comm + "/.4343_startd_sun").c_str()), 0);
  DestinationSettings s = destinationSettings();
  s.starterPathPrefix = comm.c_str();
  setDestinationSettings(s);
  // One attempt each: only where the connection lands is looked at.
  SendIntTx* a = new SendIntTx(7, &t);
  a->RetryLimit(0);
  EXPECT_EQ(queueStarter("h.1.0", 4242, a), 0);
  // The next call replaces this step's queue, which could drop a before it had connected, so its
  // end is awaited first.
  EXPECT_TRUE(waitFor([&] { return t.destroyed.load() == 1; }));
  SendIntTx* b = new SendIntTx(8, &t);
  b->RetryLimit(0);
  EXPECT_EQ(queueStarter("h.1.0", 4343, b), 0);
  EXPECT_TRUE(waitFor([&] { return t.destroyed.load() == 2; }));
  EXPECT_EQ(first.connections.load(), 1);
  EXPECT_EQ(second.connections.load(), 1);
  EXPECT_EQ(removeStarterQueue("h.1.0"), 0);
  // The links go first because rmdir removes only an empty directory.
  unlink((comm + "/.4242_startd_sun").c_str());
  unlink((comm + "/.4343_startd_sun").c_str());
  rmdir(comm.c_str());
}

TEST_F(DestinationsTest, LocalStartdAnswersAtOnceInASingleThreadedProcess) {
  // A Unix socket where nothing listens, then TCP to a closed port: 2, then 1.
  DestinationSettings s = destinationSettings();
  s.startdUnixPath = "/tmp/qv_no_such_dir/startd";
  s.startdPort = closedPort();
  setDestinationSettings(s);
  int answers[2] = {-9, -9};
  // Now no sending thread can be started, so enQueue drains the queue on this thread and returns
  // the outcome instead of 0.
  Thread::setSingleThreaded(true);
  SendIntTx* tx = new SendIntTx(1, &t);
  tx->RetryLimit(0);
  // The same tx is queued twice; without this reference the release after the first failure would
  // destroy it.
  tx->get_ref(nullptr);
  answers[0] = queueLocalStartd(tx);
  disableLocalStartdQueue();
  answers[1] = queueLocalStartd(tx);
  tx->rel_ref(nullptr);
  // The flag is process-wide, so it is put back before the checks.
  Thread::setSingleThreaded(false);
  EXPECT_EQ(answers[0], MachineQueue::UNIX_FAILED);
  EXPECT_EQ(answers[1], MachineQueue::TCP_FAILED);
  EXPECT_FALSE(localStartdQueueEnabled());
}

TEST_F(DestinationsTest, AttemptConnectionReachesOnlyAListener) {
  EXPECT_EQ(attemptConnection("127.0.0.1", server.port, "API", SOCKET_STREAM), 1);
  EXPECT_EQ(attemptConnection("127.0.0.1", closedPort(), "API", SOCKET_STREAM), 0);
  ASSERT_TRUE(server.awaitServed(1));
  EXPECT_EQ(server.servedSoFar(), std::vector<int>{0});  // an empty, authenticated conversation
  EXPECT_EQ(server.refusalCount(), 0);
}

}  // namespace
