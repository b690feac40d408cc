#include "qvapi/process/NetProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/process/testing/ListenerTestUtil.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SingleThread.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/ThreadIdle.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/DatagramSocket.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

using namespace listen_test;

// Records the steps the main sequence runs; `failing` names the one that fails.
class StepProcess : public NetProcess {
 public:
  explicit StepProcess(std::string failing) : failing_(std::move(failing)) {}
  int initialize(int argc, char** argv) override { return step("initialize", NetProcess::initialize(argc, argv)); }
  void initCommandTable() override { steps.push_back("initCommandTable"); }
  int config() override { return step("config", 0); }
  int do_sec_setup() override { return step("do_sec_setup", 0); }
  void set_sigs() override { steps.push_back("set_sigs"); }
  int startThreads() override { return step("startThreads", 0); }
  void listen() override {
    steps.push_back("listen");
    exit(5);
  }
  std::vector<std::string> steps;

 private:
  int step(const char* name, int rc) {
    steps.push_back(name);
    return failing_ == name ? -1 : rc;
  }
  std::string failing_;
};

TEST(NetProcess, MainRunsTheStepsInOrderAndStopsAtAFailure) {
  const std::vector<std::string> all = {"initialize", "initCommandTable", "config", "do_sec_setup",
                                        "set_sigs",   "startThreads",     "listen"};
  struct Case {
    const char* failing;
    size_t stepsRun;
    int status;
  } cases[] = {{"", 7, 5}, {"initialize", 1, 1}, {"config", 3, 1}, {"do_sec_setup", 4, 1}, {"startThreads", 6, 1}};
  for (const Case& c : cases) {
    StepProcess p(c.failing);
    char prog[] = "/usr/sbin/toy";
    char* argv[] = {prog, nullptr};
    EXPECT_EQ(p.main(1, argv), c.status) << c.failing;
    EXPECT_EQ(p.steps, std::vector<std::string>(all.begin(), all.begin() + c.stepsRun)) << c.failing;
    EXPECT_STREQ(p.programName().c_str(), "toy");
    EXPECT_TRUE(p.shuttingDown());
  }
}

TEST(NetProcess, FirstRecordedStatusWinsAndShutdownIsIdempotent) {
  StepProcess p("");
  std::thread waiter([&] { p.waitForShutdown(); });
  p.exit(3);
  p.exit(4);
  p.shutdown();
  waiter.join();  // returns once, however many shutdowns came
  EXPECT_EQ(p.exitCode(), 3);
  EXPECT_EQ(p.startStreamConnectionThread(), 0);  // no port: nothing to open
}

// After shutdown no listener may start: its thread would never be stopped.
TEST(NetProcess, NoListenerStartsAfterShutdown) {
  StepProcess p("");
  p.shutdown();
  InetListenInfo info(-1);
  EXPECT_LT(p.startStreamConnectionThread(&info), 0);
  EXPECT_EQ(info.socket(), nullptr);
}

int programsResetEntry(QvStream&, Machine*, void*) { return 1; }

// The library's entries are in the table before the program fills its own, and an entry of
// the program replaces the library's for the same number.
TEST(NetProcess, TheProgramsEntriesComeAfterTheLibrarysAndWin) {
  class TableProcess : public NetProcess {
   public:
    void initCommandTable() override {
      libraryResetSeen = commandTable().find(36) != nullptr;
      commandTable().set(36, "ProtocolReset", &programsResetEntry);
    }
    void listen() override { exit(0); }
    bool libraryResetSeen = false;
  } p;
  char prog[] = "toy";
  char* argv[] = {prog, nullptr};
  ASSERT_EQ(p.main(1, argv), 0);
  EXPECT_TRUE(p.libraryResetSeen);
  ASSERT_NE(p.commandTable().find(36), nullptr);
  EXPECT_EQ(p.commandTable().find(36)->run, &programsResetEntry);
  EXPECT_NE(p.commandTable().find(111), nullptr);  // the library's entries the program left
}

constexpr int kDgramTx = kRecord;

// One int as a datagram transaction.
class DatagramIntTx : public OutboundTransAction {
 public:
  explicit DatagramIntTx(int v) : OutboundTransAction(kDgramTx, SOCKET_DATAGRAM), v_(v) {}
  void do_command() override {
    int v = v_;
    status_ = stream_->route(v);
  }

 private:
  int v_;
};

// A datagram queue's transactions reach the process's UDP listener and run with the sender's
// identity; the listener stops with the process.
TEST(NetProcess, ADatagramListenerServesTheQueuesDatagrams) {
  InetListenInfo info(-1);
  ServingProcess p;
  p.setListenHost("127.0.0.1");
  ASSERT_EQ(p.startDgramConnectionThread(&info), 0);
  ASSERT_GT(info.port(), 0);
  {
    tx_test::QueueSettingsScope settings(&p.munge);
    MachineQueue* q = new MachineQueue("127.0.0.1", info.port(), "test", SOCKET_DATAGRAM);
    EXPECT_EQ(q->enQueue(new DatagramIntTx(11), nullptr), 0);
    EXPECT_EQ(q->enQueue(new DatagramIntTx(12), nullptr), 0);
    ASSERT_TRUE(p.log.await(2));
    q->deleteQueue();
  }
  std::vector<Seen::Run> runs = p.log.snapshot();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].value, 11);
  EXPECT_EQ(runs[1].value, 12);
  EXPECT_EQ(runs[0].user, userNameOf(getuid()).c_str());
  EXPECT_EQ(runs[0].transport, Transport::Datagram);
  {
    MutexLock g(p.mu);
    EXPECT_EQ(p.opens, std::vector<int>{0});
  }
  p.shutdown();
  EXPECT_TRUE(p.waitForThreads(10000));  // the listener woke up and returned
}

// A datagram that is not authentic is dropped and the listener goes on serving the next one.
TEST(NetProcess, ADatagramListenerDropsAForgeryAndServesOn) {
  InetListenInfo info(-1);
  ServingProcess p;
  p.setListenHost("127.0.0.1");
  ASSERT_EQ(p.startDgramConnectionThread(&info), 0);
  tx_test::LogCapture capture;
  AuthTarget t;
  t.host = "127.0.0.1";
  t.port = info.port();
  auto frame = [&](int v) {
    AuthRecord rec;
    string err;
    EXPECT_EQ(AuthRecord::make(p.munge, t, kSenderTool, "here", rec, err), 0) << err.c_str();
    Bytes out;
    EXPECT_EQ(rec.encode(out), 0);
    MemoryStream body;
    int word = kDgramTx;
    body.route(word);
    body.route(v);
    out.insert(out.end(), body.bytes(), body.bytes() + body.size());
    return out;
  };
  Bytes forged = frame(1);
  forged[forged.size() / 2] ^= 0x55;  // inside the credential
  Bytes good = frame(2);
  string err;
  for (const Bytes* b : {&forged, &good})
    ASSERT_EQ(DatagramSocket::sendTo("127.0.0.1", info.port(), b->data(), static_cast<int>(b->size()), err), 0);
  ASSERT_TRUE(p.log.await(1));
  std::vector<Seen::Run> runs = p.log.snapshot();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].value, 2);
  EXPECT_EQ(capture.count("qvtestd: authentication failed from 127.0.0.1"), 1);
}

// The Unix datagram listener: a private socket in the communication directory, served like
// the UDP port but trusting the kernel's word on the sender's uid.
TEST(NetProcess, AUnixDatagramListenerServesLocalDatagrams) {
  char tmpl[] = "/tmp/qvnpudgXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/startd_dgram";
  {
    UnixListenInfo info(string(path.c_str()), Identity::kNoUid, static_cast<gid_t>(-1));
    ServingProcess p;
    ASSERT_EQ(p.startUnixDgramConnectThread(&info), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    AuthTarget t;
    t.host = "here";
    t.unixPath = path.c_str();
    AuthRecord rec;
    string err;
    ASSERT_EQ(AuthRecord::make(p.munge, t, kSenderMaster, "here", rec, err), 0) << err.c_str();
    Bytes out;
    ASSERT_EQ(rec.encode(out), 0);
    MemoryStream body;
    int word = kDgramTx, v = 21;
    body.route(word);
    body.route(v);
    out.insert(out.end(), body.bytes(), body.bytes() + body.size());
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    ASSERT_EQ(sendto(s, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(out.size()));
    close(s);
    ASSERT_TRUE(p.log.await(1));
    std::vector<Seen::Run> runs = p.log.snapshot();
    EXPECT_EQ(runs[0].value, 21);
    EXPECT_EQ(runs[0].transport, Transport::Unix);
    EXPECT_FALSE(p.waitForThreads(0));  // the listener runs until shutdown
    p.stopListeners(10000);
    EXPECT_TRUE(p.waitForThreads(0));
    EXPECT_NE(lstat(path.c_str(), &st), 0);  // closing the listener removed the socket file
  }
  rmdir(dir.c_str());
}

// A process with no datagram port or path opens nothing and reports nothing.
TEST(NetProcess, NoDatagramListenerWithoutAPortOrPath) {
  ServingProcess p;
  EXPECT_EQ(p.startDgramConnectionThread(), 0);
  EXPECT_EQ(p.startUnixDgramConnectThread(), 0);
  EXPECT_EQ(p.listeningDgramPort(), 0);
  MutexLock g(p.mu);
  EXPECT_TRUE(p.opens.empty());
}

// openUnixSocket opens the socket for the caller to serve; whether it could is told to
// handleOpenReturn either way.
TEST(NetProcess, OpenUnixSocketOpensWithoutServing) {
  struct Case {
    mode_t dirMode;
    int rc;
  } cases[] = {{0700, 0}, {0777, -EPERM}};
  for (const Case& c : cases) {
    char tmpl[] = "/tmp/qvnpuxXXXXXX";
    std::string dir = mkdtemp(tmpl);
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    {
      UnixListenInfo info(string((dir + "/starter_stream").c_str()), Identity::kNoUid, static_cast<gid_t>(-1));
      ServingProcess p;
      EXPECT_EQ(p.openUnixSocket(&info), c.rc) << std::oct << c.dirMode;
      EXPECT_EQ(info.socket() != nullptr, c.rc == 0);
      EXPECT_TRUE(p.waitForThreads(0));  // no listener thread
      MutexLock g(p.mu);
      EXPECT_EQ(p.opens, std::vector<int>{c.rc});
    }
    unlink((dir + "/starter_stream").c_str());
    rmdir(dir.c_str());
  }
}

// A Unix listener that cannot open says so once, in its own words, with the opener's reason
// (a directory others may write to) or the errno's (a process that is ending), and tells
// handleOpenReturn; nothing is served.
TEST(NetProcess, AUnixListenerThatCannotOpenLogsWhyOnce) {
  struct Case {
    const char* name;
    bool datagrams;
    bool shutDown;  // shutdown() before the start
    mode_t dirMode;
    int rc;
    const char* line;  // after "qvtestd: cannot "; the path and ": " follow
  } cases[] = {
      {"stream, public directory", false, false, 0777, -EPERM, "listen on "},
      {"datagrams, public directory", true, false, 0777, -EPERM, "receive datagrams on "},
      {"stream, shutting down", false, true, 0700, -ESHUTDOWN, "listen on "},
      {"datagrams, shutting down", true, true, 0700, -ESHUTDOWN, "receive datagrams on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/qvnpufXXXXXX";
    std::string dir = mkdtemp(tmpl);
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    const std::string path = dir + "/startd_socket";
    {
      UnixListenInfo info(string(path.c_str()), Identity::kNoUid, static_cast<gid_t>(-1));
      ServingProcess p;
      if (c.shutDown) p.shutdown();
      tx_test::LogCapture capture;
      const int rc = c.datagrams ? p.startUnixDgramConnectThread(&info) : p.startUnixConnectionThread(&info);
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(info.socket(), nullptr);
      EXPECT_EQ(capture.count(std::string("qvtestd: cannot ") + c.line + path + ": "), 1);
      if (c.shutDown) {
        EXPECT_EQ(capture.count(std::string(": ") + strerror(ESHUTDOWN)), 1);
      }
      EXPECT_TRUE(p.waitForThreads(0));  // no listener thread
      MutexLock g(p.mu);
      EXPECT_EQ(p.opens, std::vector<int>{c.rc});
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
}

// In a single-threaded process the datagram listener is a dispatcher callback: the datagram
// runs when the dispatcher turns, on the caller's thread.
TEST(NetProcess, ASingleThreadedProcessServesDatagramsFromItsDispatcher) {
  Thread::setSingleThreaded(true);
  {
    InetListenInfo info(-1);
    ServingProcess p;
    p.setListenHost("127.0.0.1");
    ASSERT_EQ(p.startDgramConnectionThread(&info), 0);
    EXPECT_TRUE(p.waitForThreads(0));  // no thread was made
    tx_test::QueueSettingsScope settings(&p.munge);
    MachineQueue* q = new MachineQueue("127.0.0.1", info.port(), "test", SOCKET_DATAGRAM);
    EXPECT_EQ(q->enQueue(new DatagramIntTx(31), nullptr), MachineQueue::SENT);
    q->deleteQueue();
    for (int i = 0; i < 100 && p.log.snapshot().empty(); i++) SingleThread::process().runOnce(100);
    std::vector<Seen::Run> runs = p.log.snapshot();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].value, 31);
    p.shutdown();
  }
  Thread::setSingleThreaded(false);
}

// Records the int it reads and answers it unchanged (what SendIntTx expects).
class EchoRecordCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    int v = 0;
    stream_->decode();
    status_ = stream_->route(v) && stream_->skiprecord();
    if (!status_) return;
    const Identity* id = identity();
    seen()->add({v, id ? id->userName().c_str() : "", "", id ? id->transport() : Transport::None, false});
    status_ = send_ack(*stream_, v);
  }
};

// Turns a single-threaded program's dispatcher on a thread of the test's own, until stopped.
struct DispatcherTurns {
  std::atomic<bool> stop{false};
  std::thread turns{[this] {
    while (!stop.load()) SingleThread::process().runOnce(20);
  }};
  ~DispatcherTurns() {
    stop = true;
    turns.join();
  }
};

// A single-threaded program (the starter) serves its stream connections from its dispatcher.
// A connection its peer keeps open between two transactions must not hold the dispatcher, or
// every other descriptor, signal (a child's exit) and timer waits until the peer closes it:
// the dispatcher watches the idle connection and serves its next transaction when it comes,
// under the identity it was opened with.
TEST(NetProcess, ASingleThreadedProcessWatchesAnIdleConnectionRatherThanWaitOnIt) {
  Thread::setSingleThreaded(true);
  InetListenInfo info(-1);
  ServingProcess p;
  p.setListenHost("127.0.0.1");
  p.commandTable().set(kRecord, "Echo", &CommandDriver<EchoRecordCommand>::run);
  ASSERT_EQ(p.startStreamConnectionThread(&info), 0);
  EXPECT_TRUE(p.waitForThreads(0));  // no listener thread: the dispatcher serves it
  Thread::setSingleThreaded(false);  // the peer's queue below runs on threads of its own
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  std::atomic<int> woken{0};
  auto onWake = [](int fd, void* arg) {
    char c;
    if (read(fd, &c, 1) == 1) ++*static_cast<std::atomic<int>*>(arg);
  };
  ASSERT_EQ(SingleThread::process().register_fd(wake[0], onWake, &woken), 0);
  {
    DispatcherTurns dispatcher;
    tx_test::QueueSettingsScope settings(&p.munge);
    settings.set([](MachineQueueSettings& s) { s.lingerMs = 600000; });
    tx_test::Tracker t;
    MachineQueue* kept = new MachineQueue("127.0.0.1", info.port(), "test", SOCKET_STREAM);
    kept->enQueue(new tx_test::SendIntTx(1, &t), nullptr);
    EXPECT_TRUE(tx_test::waitFor([&] { return t.destroyed.load() == 1; }));
    ASSERT_EQ(write(wake[1], "x", 1), 1);
    EXPECT_TRUE(tx_test::waitFor([&] { return woken.load() == 1; })) << "the idle connection held the dispatcher";
    kept->enQueue(new tx_test::SendIntTx(2, &t), nullptr);
    EXPECT_TRUE(tx_test::waitFor([&] { return t.destroyed.load() == 2; }));
    EXPECT_EQ(t.attempts.load(), 0);  // nothing failed or was sent twice
    kept->deleteQueue();
    EXPECT_EQ(p.awaitServed(1), std::vector<int>{2});  // one connection carried both
  }
  std::vector<Seen::Run> runs = p.log.snapshot();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].value, 1);
  EXPECT_EQ(runs[1].value, 2);
  EXPECT_FALSE(runs[0].user.empty());
  EXPECT_EQ(runs[1].user, runs[0].user);
  SingleThread::process().unregister_fd(wake[0]);
  close(wake[0]);
  close(wake[1]);
  p.shutdown();
}

}  // namespace

namespace {

// Opens a TCP connection to 127.0.0.1:port that never sends anything; its descriptor, or -1.
int silentConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Many more connections than MAX_THREADS that send nothing, all from the address a real peer
// uses too, hold no thread: the real peer's request is served at once, long before the silent
// ones time out (they held every thread until their authentication time-out, and then the
// listener served one at a time on its own thread).
TEST(NetProcessListener, SilentConnectionsHoldNoThreadARealPeerNeeds) {
  ASSERT_TRUE(tx_test::waitFor([] { return Thread::runningCount() == 0; }));
  Thread::setMaxThreads(4);
  {
    InetListenInfo info(-1);
    ServingProcess p;
    p.setAuthTimeoutMs(60000);
    p.setListenHost("127.0.0.1");
    ASSERT_EQ(p.startStreamConnectionThread(&info), 0);
    std::vector<int> silent;
    for (int i = 0; i < 12; i++) silent.push_back(silentConnection(info.port()));
    for (int fd : silent) ASSERT_GE(fd, 0);
    {
      tx_test::QueueSettingsScope settings(&p.munge);
      tx_test::Tracker t;
      MachineQueue* q = new MachineQueue("127.0.0.1", info.port(), "test", SOCKET_STREAM);
      auto* tx = new tx_test::SendIntTx(41, &t);
      tx->RetryLimit(0);
      EXPECT_EQ(q->enQueue(tx, nullptr), 0);
      EXPECT_TRUE(p.log.await(1)) << "the real peer was not served while silent connections wait";
      q->deleteQueue();
      EXPECT_TRUE(tx_test::waitFor([&] { return t.destroyed.load() == 1; }));
    }
    std::vector<Seen::Run> runs = p.log.snapshot();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].value, 41);
    for (int fd : silent) ::close(fd);
    p.shutdown();
    EXPECT_TRUE(p.waitForThreads(10000));
  }
  Thread::setMaxThreads(0);
}

// What the pool tests' handler saw. Thread-safe.
struct PoolLog {
  Mutex mu;
  CondVar cv{&mu};
  std::vector<int> values GUARDED_BY(mu);
  std::vector<std::string> users GUARDED_BY(mu);
  std::set<long> threads GUARDED_BY(mu);  // kernel thread ids that ran a transaction
  int running GUARDED_BY(mu) = 0;
  int mostRunning GUARDED_BY(mu) = 0;
  bool gateOpen GUARDED_BY(mu) = true;
  bool awaitValues(size_t n) {
    MutexLock lk(mu);
    return cv.waitFor(std::chrono::seconds(10), [&]() REQUIRES(mu) { return values.size() >= n; });
  }
  bool awaitRunning(int n) {
    MutexLock lk(mu);
    return cv.waitFor(std::chrono::seconds(10), [&]() REQUIRES(mu) { return running >= n; });
  }
  void open() {
    MutexLock g(mu);
    gateOpen = true;
    cv.signalAll();
  }
};
PoolLog* g_pool = nullptr;

// Reads an int, records it, waits while the gate is shut, answers the int.
class PoolCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    int v = 0;
    stream_->decode();
    status_ = stream_->route(v) && stream_->skiprecord();
    if (!status_) return;
    {
      ThreadControlReleaser noControl;
      MutexLock lk(g_pool->mu);
      g_pool->values.push_back(v);
      g_pool->users.push_back(identity() != nullptr ? identity()->userName().c_str() : "");
      g_pool->threads.insert(static_cast<long>(::syscall(SYS_gettid)));
      g_pool->running++;
      g_pool->mostRunning = std::max(g_pool->mostRunning, g_pool->running);
      g_pool->cv.signalAll();
      g_pool->cv.wait([]() REQUIRES(g_pool->mu) { return g_pool->gateOpen; });
      g_pool->running--;
    }
    status_ = send_ack(*stream_, v);
  }
};

// A serving process whose transaction 80 is PoolCommand, with the thread bound given.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tx_test::waitFor([] { return Thread::runningCount() == 0; }));
    g_pool = &log;
  }
  void TearDown() override {
    Thread::setMaxThreads(0);
    g_pool = nullptr;
  }
  // Starts p's stream listener with MAX_THREADS = maxThreads.
  void start(ServingProcess& p, int maxThreads) {
    Thread::setMaxThreads(maxThreads);
    p.setAuthTimeoutMs(60000);  // far beyond every wait here: nothing ends by time-out
    p.setListenHost("127.0.0.1");
    p.commandTable().set(kRecord, "Pool", &CommandDriver<PoolCommand>::run);
    ASSERT_EQ(p.startStreamConnectionThread(&info), 0);
  }
  MachineQueue* queue() { return new MachineQueue("127.0.0.1", info.port(), "test", SOCKET_STREAM); }
  InetListenInfo info{-1};
  PoolLog log;
};

// A peer that keeps its connection open between transactions holds no thread meanwhile: with
// one thread for the peer, a second connection of the same peer is served while the first
// stays open, and the first carries its next transaction when it comes, under the identity
// it was opened with.
TEST_F(PoolTest, AConnectionKeptOpenHoldsNoThreadWhileItsPeerIsSilent) {
  {
    ServingProcess p;
    start(p, 4);  // a quarter: one thread per peer
    tx_test::QueueSettingsScope settings(&p.munge);
    settings.set([](MachineQueueSettings& s) { s.lingerMs = 600000; });
    tx_test::Tracker t;
    MachineQueue* kept = queue();
    kept->enQueue(new tx_test::SendIntTx(1, &t), nullptr);
    ASSERT_TRUE(tx_test::waitFor([&] { return t.destroyed.load() == 1; }));
    MachineQueue* other = queue();
    other->enQueue(new tx_test::SendIntTx(2, &t), nullptr);
    EXPECT_TRUE(log.awaitValues(2)) << "the open connection held the peer's only thread";
    ASSERT_TRUE(tx_test::waitFor([&] { return t.destroyed.load() == 2; }));
    kept->enQueue(new tx_test::SendIntTx(3, &t), nullptr);
    ASSERT_TRUE(log.awaitValues(3));
    ASSERT_TRUE(tx_test::waitFor([&] { return t.destroyed.load() == 3; }));
    EXPECT_EQ(t.attempts.load(), 0);  // nothing failed or was sent twice
    kept->deleteQueue();
    other->deleteQueue();
    // The kept connection carried 1 and 3, the other 2.
    std::vector<int> served = p.awaitServed(2);
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, (std::vector<int>{1, 2}));
    {
      MutexLock g(log.mu);
      EXPECT_EQ(log.values, (std::vector<int>{1, 2, 3}));
      ASSERT_EQ(log.users.size(), 3u);
      EXPECT_FALSE(log.users[0].empty());
      EXPECT_EQ(log.users[2], log.users[0]);  // the resumed connection's own identity
    }
    p.shutdown();
    EXPECT_TRUE(p.waitForThreads(10000));
  }
  EXPECT_TRUE(tx_test::waitFor([] { return Thread::runningCount() == 0; }));
}

// Connections one after another are served by the handler threads already there, which wait
// for the next rather than ending; the shutdown ends them.
TEST_F(PoolTest, AHandlerThreadServesTheNextConnection) {
  {
    ServingProcess p;
    start(p, 64);
    tx_test::QueueSettingsScope settings(&p.munge);
    tx_test::Tracker t;
    for (int v = 1; v <= 5; v++) {
      MachineQueue* q = queue();
      q->enQueue(new tx_test::SendIntTx(v, &t), nullptr);
      ASSERT_TRUE(tx_test::waitFor([&] { return t.destroyed.load() == v; }));
      q->deleteQueue();
      ASSERT_EQ(p.awaitServed(static_cast<size_t>(v)).size(), static_cast<size_t>(v));
      // The connection is told ended just before its thread waits for the next one.
      ASSERT_TRUE(tx_test::waitFor([] { return ThreadIdleScope::idleCount() >= 1; })) << v;
    }
    {
      MutexLock g(log.mu);
      EXPECT_EQ(log.values, (std::vector<int>{1, 2, 3, 4, 5}));
      // Each new connection finds a thread waiting. The end of one may come while its thread
      // is still handing it back, and go to a second thread: never more than those two.
      EXPECT_LE(log.threads.size(), 2u) << "each connection had a new thread";
    }
    p.shutdown();
    EXPECT_TRUE(p.waitForThreads(10000)) << "the waiting handler did not end with the shutdown";
  }
  EXPECT_TRUE(tx_test::waitFor([] { return Thread::runningCount() == 0; }));
}

// More connections at once than a peer's share of threads: no more run at once than the
// share, the rest wait (none is dropped), and when they are done no more threads wait for
// work than are kept.
TEST_F(PoolTest, ConnectionsBeyondTheBoundWaitAndAreAllServed) {
  {
    ServingProcess p;
    start(p, 12);  // a quarter: three threads per peer, three kept waiting
    tx_test::QueueSettingsScope settings(&p.munge);
    {
      MutexLock g(log.mu);
      log.gateOpen = false;
    }
    tx_test::Tracker t;
    std::vector<MachineQueue*> queues;
    for (int v = 1; v <= 7; v++) {
      queues.push_back(queue());
      queues.back()->enQueue(new tx_test::SendIntTx(v, &t), nullptr);
    }
    ASSERT_TRUE(log.awaitRunning(3));
    log.open();
    ASSERT_TRUE(log.awaitValues(7));
    ASSERT_TRUE(tx_test::waitFor([&] { return t.destroyed.load() == 7; }));
    EXPECT_EQ(t.attempts.load(), 0);  // none refused, none resent
    for (MachineQueue* q : queues) q->deleteQueue();
    p.awaitServed(7);
    {
      MutexLock g(log.mu);
      EXPECT_EQ(log.mostRunning, 3);
      std::vector<int> v = log.values;
      std::sort(v.begin(), v.end());
      EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    }
    // The listener and at most three waiting handlers.
    EXPECT_TRUE(tx_test::waitFor([&] { return p.activeThreads() <= 4; })) << p.activeThreads();
    p.shutdown();
    EXPECT_TRUE(p.waitForThreads(10000));
  }
  EXPECT_TRUE(tx_test::waitFor([] { return Thread::runningCount() == 0; }));
}

}  // namespace
