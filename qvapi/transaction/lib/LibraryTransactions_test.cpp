// The library's own transactions over loopback with the real MUNGE service: each one's fields
// reach a handler of a test command table (the library's entries first, the test's own after)
// and the exchange ends as its peer expects.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvapi/base/Mutex.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/DaemonLog.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "qvapi/transaction/lib/BinaryControl.h"
#include "qvapi/transaction/lib/CMtimeout.h"
#include "qvapi/transaction/lib/LibraryCommands.h"
#include "qvapi/transaction/lib/ProtocolReset.h"
#include "qvapi/transaction/lib/RemoteMail.h"
#include "qvapi/transaction/lib/StepLimit.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/machine/Machine.h"

namespace {

using namespace tx_test;

// Collects what the handlers receive on the server's side for the test's thread to check. Both
// vectors grow under one lock, so texts[i] and ints[i] belong to the same request.
struct Got {
  Mutex mu;
  CondVar cv{&mu};
  std::vector<std::string> texts;
  std::vector<int> ints;
  void add(const std::string& s, int v) {
    MutexLock g(mu);
    texts.push_back(s);
    ints.push_back(v);
    cv.signalAll();
  }
  bool await(size_t n) {
    // The predicate also covers a request that came before the wait began. Tests read the vectors
    // without the lock afterwards, so n must count every request they sent.
    MutexLock lk(mu);
    return cv.waitFor(std::chrono::seconds(10), [&] { return texts.size() >= n; });
  }
};
// The table holds only a plain function per number, so a test cannot hand its Got to the handlers;
// they reach it through this pointer, set for the length of one test.
Got* g_got = nullptr;

class TestCMtimeout : public CMtimeoutInboundTransaction {
 public:
  using CMtimeoutInboundTransaction::CMtimeoutInboundTransaction;
  // The test peer is a daemon on loopback, which the binding names "here", not local.
  int commandFilter() override { return 0; }
  void cmTimedOut(const string& name) override { g_got->add(name.c_str(), 66); }
};

// The startd's side of 90: step id, kind, then answer 1.
class TestStepLimitIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    string id;
    int kind = 0;
    stream_->decode();
    status_ = stream_->route(id) && stream_->route(kind) && stream_->skiprecord();
    if (!status_) return;
    // Recorded before the answer is sent, so a test whose send came back with 1 already finds it.
    g_got->add(id.c_str(), kind);
    status_ = send_ack(*stream_, 1);
  }
};

// The schedd's side of 139: five strings, answer 1.
class TestMailIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    string f[5];
    stream_->decode();
    status_ = 1;
    for (string& s : f) status_ = status_ && stream_->route(s);
    if (status_) status_ = stream_->skiprecord();
    if (!status_) return;
    std::string all;
    for (string& s : f) all += std::string(s.c_str()) + "|";
    g_got->add(all, transactionNumber());
    status_ = send_ack(*stream_, 1);
  }
};

// The status a transaction had when its queue let it go.
struct Done {
  Mutex mu;
  CondVar cv{&mu};
  int status = -1;
  bool done = false;
};

// Wraps transaction type T so that a test can wait for the queue to let it go. Done is shared,
// since a wait that times out returns while the transaction may still be queued and write to it
// later.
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
    // T's own dequeued runs last because the object may not outlive it; the status has been copied
    // out by then.
    T::dequeued();
  }

 private:
  std::shared_ptr<Done> d_;
};

// Last value passed to controlHandler, -1 before any call. The index is the number's distance from
// ControlLogging: 111 goes to 0 and 112 to 1.
int g_handled[2] = {-1, -1};
void controlHandler(int number, int on) { g_handled[number - tx::ControlLogging] = on; }

class LibraryTransactionsTest : public ::testing::Test {
 protected:
  LibraryTransactionsTest() : server(false), settings(&server.munge) {}
  void SetUp() override {
    g_got = &got;
    ASSERT_EQ(registerLibraryCommands(server.table), 3);
    server.table.set(66, "CMtimeout", &CommandDriver<TestCMtimeout>::run);
    server.table.set(90, "StepLimitCmd", &CommandDriver<TestStepLimitIn>::run);
    server.table.set(139, "RemoteMailCmd", &CommandDriver<TestMailIn>::run);
    server.start();
    queue = new MachineQueue("127.0.0.1", server.port, "test", SOCKET_STREAM);
  }
  void TearDown() override {
    // The queue goes first and the server stops next, so that no handler is left running when
    // g_got becomes null. The last two calls undo process-wide state that a test may have left in
    // the destinations or the machine registry.
    queue->deleteQueue();
    server.stop();
    g_got = nullptr;
    resetDestinations();
    Machine::TEST_clearRegistry();
  }
  // Queues a T made of args and waits until the queue let it go; answers its status then.
  template <class T, class... A>
  int sendAndAwait(A&&... args) {
    auto d = std::make_shared<Done>();
    queue->enQueue(new Awaited<T>(d, std::forward<A>(args)...), nullptr);
    MutexLock lk(d->mu);
    if (!d->cv.waitFor(std::chrono::seconds(10), [&] { return d->done; })) return -1;
    return d->status;
  }

  // Declared before settings, whose constructor takes the address of server.munge; the reverse
  // order of destruction also keeps munge alive for it.
  TestServer server;
  QueueSettingsScope settings;
  MachineQueue* queue = nullptr;
  Got got;
};

TEST_F(LibraryTransactionsTest, ProtocolResetSetsTheNamedMachinesVersion) {
  Machine* peer = Machine::get_machine("peerhost");
  EXPECT_EQ(sendAndAwait<OutProtocolResetCommand>(0, 3, 95, string("peerhost")), 1);
  // The version is set on the server's side, so it is polled instead of being read at once.
  EXPECT_TRUE(waitFor([&] { return peer->getLastKnownVersion() == 95; }));
  peer->rel_ref(nullptr);
}

TEST_F(LibraryTransactionsTest, CMtimeoutCarriesTheCentralManagersName) {
  EXPECT_EQ(sendAndAwait<CMtimeoutOutboundTransaction>(string("cm.example")), 1);
  ASSERT_TRUE(got.await(1));
  EXPECT_EQ(got.texts[0], "cm.example");
}

TEST_F(LibraryTransactionsTest, StepLimitSendsIdAndKindAndReadsTheAnswer) {
  LogCapture log(D_ALWAYS | D_DAEMON);
  struct Case {
    int kind;
    const char* name;
  } cases[] = {{StepLimitOutboundTransaction::HARD, "Hard Wall Clock"},
               {StepLimitOutboundTransaction::SOFT, "Soft Wall Clock"}};
  for (const Case& c : cases) {
    EXPECT_EQ(sendAndAwait<StepLimitOutboundTransaction>(c.kind, string("h1.4.0")), 1) << c.name;
    std::string line =
        "Sent STEP_LIMIT (" + std::to_string(c.kind) + ") for " + c.name + " limit for step h1.4.0 to 127.0.0.1";
    EXPECT_EQ(log.count(line), 1) << line;
  }
  // Each send was awaited before the next, so the order of arrival is fixed and the kinds come out
  // as 2 for hard and 3 for soft.
  ASSERT_TRUE(got.await(2));
  EXPECT_EQ(got.texts, (std::vector<std::string>{"h1.4.0", "h1.4.0"}));
  EXPECT_EQ(got.ints, (std::vector<int>{2, 3}));
}

TEST_F(LibraryTransactionsTest, BinaryControlSetsTheSwitchAndIsAnswered) {
  setBinaryControlHandler(tx::ControlLogging, controlHandler);
  setBinaryControlHandler(tx::ControlSavelogs, controlHandler);
  // The rows build on each other: the switches keep their state from one row to the next, and
  // saving must be on at the start. Only 1 counts as on, so the 7 in the last row leaves saving
  // off and hands the handler 0.
  struct Case {
    int number, value;
    bool logging, saveLogs;
  } cases[] = {{tx::ControlLogging, 0, false, true},
               {tx::ControlSavelogs, 0, false, false},
               {tx::ControlLogging, 1, true, false},
               {tx::ControlSavelogs, 7, true, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(sendAndAwait<BinaryControlCommand>(c.number, c.value, 3), 1);
    EXPECT_EQ(loggingEnabled(), c.logging) << c.number << " " << c.value;
    EXPECT_EQ(saveLogsEnabled(), c.saveLogs) << c.number << " " << c.value;
    EXPECT_EQ(g_handled[c.number - tx::ControlLogging], c.value == 1 ? 1 : 0);
  }
  sendAndAwait<BinaryControlCommand>(static_cast<int>(tx::ControlSavelogs), 1, 3);  // back as found
  setBinaryControlHandler(tx::ControlLogging, nullptr);
  setBinaryControlHandler(tx::ControlSavelogs, nullptr);
}

// A daemon's 111 stops and resumes its own printing (the lines of the pause come out after it);
// its 112 moves a full log into SAVELOGS, or to ".old" while saving is off.
TEST_F(LibraryTransactionsTest, TheDaemonsLogSwitchesActOnTheirOwnLog) {
  // mkdtemp writes the generated name into this buffer, so it has to be an array and not a string
  // literal.
  char t[] = "/tmp/qv_logswitch.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  const std::string dir = t;
  std::filesystem::create_directory(dir + "/save");
  std::ofstream(dir + "/Qorva_config") << "SAVELOGS = " << dir << "/save\n";
  auto* set = new ConfigSet();
  ASSERT_EQ(set->load((dir + "/Qorva_config").c_str()), 0);
  ConfigSet::install(set);
  auto printer = std::make_shared<QvPrinter>(nullptr, D_ALWAYS);
  ASSERT_EQ(printer->initialize(D_ALWAYS, new DaemonLog((dir + "/Log").c_str(), "", 300, false)), 0);
  Printer::setDefPrinter(Printer(printer));
  installLogSwitches();
  auto logText = [&] {
    // Flushed first so that the lines printed so far are in the file when it is read.
    Printer::flushPrint();
    std::ifstream f(dir + "/Log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  auto has = [](const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; };
  auto savedFiles = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/save"))
      n += e.path().filename().string().rfind("Log.", 0) == 0;
    return n;
  };

  EXPECT_EQ(sendAndAwait<BinaryControlCommand>(static_cast<int>(tx::ControlLogging), 0, 3), 1);
  EXPECT_FALSE(printer->printEnabled());
  // Held back while printing is off and written once it resumes: absent from the log at first,
  // present after the switch goes on.
  dprintfx(D_ALWAYS, "written while off\n");
  EXPECT_TRUE(has(logText(), "Logs being turned off\n\n--------------------\n"));
  EXPECT_FALSE(has(logText(), "written while off"));
  EXPECT_EQ(sendAndAwait<BinaryControlCommand>(static_cast<int>(tx::ControlLogging), 1, 3), 1);
  EXPECT_TRUE(printer->printEnabled());
  EXPECT_TRUE(has(logText(), "written while off"));
  EXPECT_TRUE(has(logText(), "++++++++++++++++++++\n\nResuming logs\n"));

  EXPECT_EQ(sendAndAwait<BinaryControlCommand>(static_cast<int>(tx::ControlSavelogs), 1, 3), 1);
  for (int i = 0; i < 10; i++) dprintfx(D_ALWAYS, "a line to fill the log up to its maximum size\n");
  EXPECT_GE(savedFiles(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir + "/Log.old"));
  // With saving off the count has to stay at this value while Log.old appears, which shows that
  // the full log was renamed and not saved.
  const int saved = savedFiles();
  EXPECT_EQ(sendAndAwait<BinaryControlCommand>(static_cast<int>(tx::ControlSavelogs), 0, 3), 1);
  for (int i = 0; i < 10; i++) dprintfx(D_ALWAYS, "a line to fill the log up to its maximum size\n");
  EXPECT_TRUE(std::filesystem::exists(dir + "/Log.old"));
  EXPECT_EQ(savedFiles(), saved);

  // The switch is process wide, and BinaryControlSetsTheSwitchAndIsAnswered expects to find saving
  // on.
  EXPECT_EQ(sendAndAwait<BinaryControlCommand>(static_cast<int>(tx::ControlSavelogs), 1, 3), 1);  // as found
  setBinaryControlHandler(tx::ControlLogging, nullptr);
  setBinaryControlHandler(tx::ControlSavelogs, nullptr);
  // The default printer and the configuration refer to the directory, so they are taken down
  // before it is removed.
  Printer::setDefPrinter(Printer());
  ConfigSet::TEST_uninstall();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST_F(LibraryTransactionsTest, BinaryControlRetriesOnlyWithinItsBudget) {
  BinaryControlCommand c(tx::ControlLogging, 1, 3);
  std::vector<int> answers;
  // Calls reInit directly, with no queue: a budget of 3 allows three retries after the first
  // attempt, and the fourth call answers 0.
  for (int i = 1; i <= 4; i++) answers.push_back(c.reInit(i));
  EXPECT_EQ(answers, (std::vector<int>{1, 1, 1, 0}));
}

TEST_F(LibraryTransactionsTest, RemoteMailMovesToTheNextCandidateWhenOneCannotBeReached) {
  // The transaction queues itself by candidate host, so it finds the test server through this
  // schedd port and not through the fixture's queue.
  DestinationSettings s;
  s.scheddPort = server.port;
  setDestinationSettings(s);
  // 127.0.0.2 is loopback too, but nothing listens there.
  MailMessage mail{"remote", "alice", "sub.example", "done", "job ended"};
  auto* tx = new RemoteMailOutboundTransaction(mail, {"127.0.0.2", "127.0.0.1"});
  // A 0 only says that the transaction was queued; the arrival seen by await proves the move to
  // the second candidate.
  EXPECT_EQ(tx->queueToCandidate(), 0);
  ASSERT_TRUE(got.await(1));
  EXPECT_EQ(got.texts[0], "remote|alice|sub.example|done|job ended|");
  EXPECT_EQ(got.ints[0], 139);
}

}  // namespace
