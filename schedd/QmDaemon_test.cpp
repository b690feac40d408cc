// End to end: the real Qorva_schedd on loopback with a scratch spool, its own ports and the
// real MUNGE daemon; stopped by signals, its exit status checked.
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qvapi/security/Munge.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddCommands.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "tests/common/FreePort.h"
#include "qvapi/transaction/lib/BinaryControl.h"
#include "tests/common/ChildEnvironment.h"
#include "tests/support/TextChecks.h"

using namespace schedd_test;

namespace {

using SteadyClock = std::chrono::steady_clock;

using qv_test::freePort;

using qv_test::countOf;

bool accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

class ScheddProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"log", "spool", "comm"}) ASSERT_EQ(mkdir((dir_ / d).c_str(), 0755), 0);
    writeFile(dir_ / "admin", "localhost: type = machine\n");
    stream_ = freePort();
    status_ = freePort();
    writeConfig("");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void writeConfig(const std::string& extra) {
    extra_ = extra;
    writeFile(dir_ / "Qorva_config",
              "ADMIN_FILE = " + (dir_ / "admin") +
                  "\nLOCAL_MACHINE = localhost\nADMIN_ACCOUNT = root\n"
                  "LOG = " +
                  (dir_ / "log") + "\nSPOOL = " + (dir_ / "spool") + "\nCOMM = " + (dir_ / "comm") +
                  "\nSCHEDD_STREAM_PORT = " + std::to_string(stream_) +
                  "\nSCHEDD_STATUS_PORT = " + std::to_string(status_) + "\n" +
                  (extra.find("SCHEDD_INTERVAL") == std::string::npos ? "SCHEDD_INTERVAL = 0\n" : "") + extra);
  }
  std::string log() { return fileText(dir_ / "log/SchedLog"); }
  void start() {
    ChildEnvironment vars;  // made before the fork, as it says
    vars.set("QORVA_CONFIG", dir_ / "Qorva_config");
    char** envp = vars.data();
    char* const argv[] = {const_cast<char*>("Qorva_schedd"), nullptr};
    const std::string err = dir_ / "stderr";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      umask(022);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (e >= 0) dup2(e, 2);
      execve(QV_BIN_DIR "/Qorva_schedd", argv, envp);
      _exit(127);
    }
  }
  // Starts the program on a fresh log and waits until it listens and has set its timers. A
  // port another process took between our choice and the program's bind is chosen anew.
  bool startReady() {
    for (int attempt = 0; attempt < 5; attempt++) {
      unlink((dir_ / "log/SchedLog").c_str());
      start();
      auto end = SteadyClock::now() + std::chrono::seconds(20);
      while (SteadyClock::now() < end) {
        std::string t = log();
        if (t.find("init_wakeup_timers:") != std::string::npos) return true;
        if (t.find("Address already in use") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling with a deadline
      }
      if (log().find("Address already in use") == std::string::npos) return false;
      if (awaitExit() != 1) return false;
      stream_ = freePort();
      status_ = freePort();
      writeConfig(extra_);
    }
    return false;
  }
  // Waits until the log holds needle n times (deadline 20 s).
  bool awaitLog(const std::string& needle, int n = 1) {
    auto end = SteadyClock::now() + std::chrono::seconds(20);
    while (SteadyClock::now() < end) {
      std::string t = log();
      if (qv_test::countOf(t, needle) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling with a deadline
    }
    return false;
  }
  int awaitExit() {
    auto end = SteadyClock::now() + std::chrono::seconds(20);
    while (SteadyClock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  ScratchDir dir_;
  int stream_ = 0, status_ = 0;
  std::string extra_;
  pid_t pid_ = -1;
};

TEST_F(ScheddProgram, StartsListensAndStopsInOrderOnEachSignal) {
  QmJob* a = makeJob(1, {{0}, {3, 0, {"localhost"}}});
  QmJob* b = makeJob(2, {{8}});
  Reservation* r = makeReservation(1);
  storeQueues(dir_ / "spool", {a, b}, {r});
  a->rel_ref("test");
  b->rel_ref("test");
  r->rel_ref("test");
  struct {
    int sig;
    const char* text;
  } cases[] = {{SIGTERM, "SIGTERM occurred, exiting."},
               {SIGINT, "SIGINT occurred, exiting."},
               {SIGQUIT, "SIGQUIT occurred, exiting."}};
  for (auto& c : cases) {
    // Each round is a restart on the same spool, so each reads the same jobs back.
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(startReady()) << log();
    std::string t = log();
    EXPECT_EQ(countOf(t, "**          QORVA_SCHEDD STARTING UP          **"), 1) << t;
    EXPECT_NE(t.find("init_wakeup_timers: Using default SCHEDD_INTERVAL 120."), std::string::npos);
    EXPECT_TRUE(accepts(stream_));
    EXPECT_TRUE(accepts(status_));
    // Job 2 has only a completed step: the first start-up ends it (once), so every round
    // shuts down with job 1 alone.
    if (c.sig == SIGTERM) {
      EXPECT_TRUE(awaitLog("Job alpha.2, jobRef count decremented to 0. Job deleted.")) << log();
    }
    kill(pid_, c.sig);
    ASSERT_EQ(awaitExit(), 0) << fileText(dir_ / "stderr") << log();
    t = log();
    const char* order[] = {c.text, "Qorva_schedd shutting down now.",
                           "void QmDaemon::shutdown(): schedd shutting down with 1 jobs on the queue.",
                           "RES: void QmDaemon::shutdown(): schedd shutting down with 1 reservations on the queue.",
                           "Shutdown completed. Exiting now."};
    size_t at = 0;
    for (const char* line : order) {
      size_t next = t.find(line, at);
      EXPECT_NE(next, std::string::npos) << line << " (in order)\n" << t;
      if (next != std::string::npos) at = next;
    }
    for (const char* f : {"job_queue", "reservation_queue", "fair_share_queue"})
      for (const char* ext : {".dir", ".pag"}) {
        struct stat sb;
        ASSERT_EQ(stat((dir_ / "spool/" + f + ext).c_str(), &sb), 0) << f << ext;
        EXPECT_EQ(sb.st_mode & 07777, 0660u) << f << ext;
      }
  }
}

TEST_F(ScheddProgram, QueueThatCannotBeOpenedEndsWithStatusOne) {
  struct {
    const char* blocker;
    const char* text;
  } cases[] = {{"reservation_queue.dir", "Cannot create reservation queue."},
               {"job_queue.dir", "Cannot create job queue."}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.blocker);
    ASSERT_EQ(mkdir((dir_ / "spool/" + c.blocker).c_str(), 0755), 0);
    unlink((dir_ / "log/SchedLog").c_str());
    start();
    EXPECT_EQ(awaitExit(), 1) << fileText(dir_ / "stderr");
    std::string t = log();
    EXPECT_NE(t.find(c.text), std::string::npos) << t;
    if (std::string(c.blocker) == "reservation_queue.dir") {
      EXPECT_NE(t.find("RES: "), std::string::npos);
    }
    EXPECT_NE(t.find("Shutdown completed. Exiting now."), std::string::npos);
    EXPECT_EQ(t.find("QORVA_SCHEDD STARTING UP"), std::string::npos);
    rmdir((dir_ / "spool/" + c.blocker).c_str());
  }
}

TEST_F(ScheddProgram, SighupRereadsAndDumpsWithoutFollowingSymlinks) {
  QmJob* a = makeJob(1, {{0}, {1, 0, {"localhost"}}});
  Reservation* r = makeReservation(3);
  storeQueues(dir_ / "spool", {a}, {r});
  a->rel_ref("test");
  r->rel_ref("test");
  ASSERT_TRUE(startReady()) << log();
  // No dump while the keyword is unset.
  kill(pid_, SIGHUP);
  ASSERT_TRUE(awaitLog("SIGHUP occurred. Rereading configuration files.")) << log();
  ASSERT_TRUE(awaitLog("init_wakeup_timers: Using default SCHEDD_INTERVAL 120.", 2));
  EXPECT_NE(access((dir_ / "log/SCHEDD.QvStep").c_str(), F_OK), 0);

  writeFile(dir_ / "victim", "keep");
  ASSERT_EQ(symlink((dir_ / "victim").c_str(), (dir_ / "log/SCHEDD.QvStep").c_str()), 0);
  writeConfig("SCHEDD_INTERVAL = 45\nprint_btree_info_schedd = TRUE\n");
  kill(pid_, SIGHUP);
  ASSERT_TRUE(awaitLog("init_wakeup_timers: Set SCHEDD_INTERVAL to 45.")) << log();
  EXPECT_EQ(fileText(dir_ / "victim"), "keep");
  struct stat sb;
  ASSERT_EQ(lstat((dir_ / "log/SCHEDD.QvStep").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::string steps = fileText(dir_ / "log/SCHEDD.QvStep");
  EXPECT_NE(steps.find("alpha.1.0"), std::string::npos) << steps;
  EXPECT_NE(steps.find("alpha.1.1"), std::string::npos) << steps;
  std::string res = fileText(dir_ / "log/SCHEDD.QvReservation");
  EXPECT_NE(res.find("alpha.3.r"), std::string::npos) << res;
  EXPECT_EQ(res.substr(res.size() >= 2 ? res.size() - 2 : 0), "\n\n");
  EXPECT_TRUE(accepts(stream_)) << "listeners untouched";
  kill(pid_, SIGTERM);
  EXPECT_EQ(awaitExit(), 0);
}

// The transactions the schedd answers, by number and name.
const struct {
  int number;
  const char* name;
} kExpectedCommands[] = {
    {2, "MachineFailure"},
    {3, "JobStart"},
    {4, "JobFlags"},
    {5, "JobPrio"},
    {6, "JobRemove"},
    {25, "SendAllJobs"},
    {30, "GetJobid"},
    {31, "Query"},
    {34, "JobArrived"},
    {35, "JobModify"},
    {45, "DrainSchedd"},
    {46, "ResumeSchedd"},
    {47, "FlushSchedd"},
    {49, "GetHistory"},
    {58, "CopyOutputFilesCmd"},
    {59, "SendExecutable"},
    {60, "AcctUpdate"},
    {63, "JobStatus"},
    {65, "JobNotRun"},
    {67, "CM_Notify"},
    {71, "Purge"},
    {72, "JobCheck"},
    {81, "SendCredentials"},
    {82, "DaemonInfo"},
    {88, "SendJobStep"},
    {89, "CompleteJob"},
    {93, "CkptUpdate"},
    {94, "CkptOrder"},
    {95, "JobPreempt"},
    {96, "JobResume"},
    {113, "ControlAccounting"},
    {115, "SendJobObject"},
    {118, "EnableNegotiatorQueue"},
    {123, "MakeReservationCmd"},
    {124, "ChangeReservationCmd"},
    {125, "RemoveReservationCmd"},
    {126, "JobBindCmd"},
    {131, "SendAllReservationsCmd"},
    {133, "JobTerminate"},
    {135, "RemoteCmd"},
    {136, "RemoteReturnCmd"},
    {137, "RemoteJobCmd"},
    {138, "ForwardRemoteJobCmd"},
    {139, "RemoteMailCmd"},
    {141, "QueryMClusterCmd"},
    {142, "ScheddRemoteCmd"},
    {143, "MoveJobCmd"},
    {144, "RemoveMovedJobCmd"},
    {145, "ControlReservationAccounting"},
    {146, "RemoteCkptUpdate"},
    {148, "RemoveDuplicateRemoteJobCmd"},
    {149, "ForwardMailCmd"},
    {152, "ClearJobQueueKeyCmd"},
    {155, "FairShareOrderCmd"},
    {157, "SubmitJob"},
};

TEST(ScheddCommandTable, FilledTableHoldsExactlyTheFiftyFiveEntries) {
  QmDaemon d;
  CommandTable& t = d.commandTable();
  // The library's own entries are there from construction; the schedd adds its 55.
  std::vector<bool> library(CommandTable::kSize);
  for (int n = 0; n < CommandTable::kSize; n++) library[n] = t.find(n) != nullptr;
  for (int n : {111, 112}) setBinaryControlHandler(n, nullptr);
  d.initCommandTable();
  // The master's logging and log-saving switches act on this daemon's own log.
  for (int n : {111, 112}) EXPECT_NE(binaryControlHandler(n), nullptr) << n;
  std::vector<int> filled;
  for (int n = 0; n < CommandTable::kSize; n++)
    if (t.find(n) != nullptr && !library[n]) filled.push_back(n);
  std::vector<int> expected;
  for (auto& c : kExpectedCommands) {
    expected.push_back(c.number);
    const CommandEntry* e = t.find(c.number);
    ASSERT_NE(e, nullptr) << c.number;
    EXPECT_STREQ(e->name.c_str(), c.name) << c.number;
  }
  EXPECT_EQ(filled, expected);
  EXPECT_EQ(filled.size(), 55u);
  EXPECT_EQ(t.find(7), nullptr);
  EXPECT_EQ(t.find(64), nullptr);
}

// Sends a transaction number with an empty request and waits for an answer that should never
// come; notes whether one did.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  int answered = 0;
};

class ProbeTx : public OutboundTransAction {
 public:
  ProbeTx(int number, Probe* p) : OutboundTransAction(number, SOCKET_STREAM), p_(p) {}
  void do_command() override {
    stream_->encode();
    int zero = 0;
    status_ = stream_->route(zero) && stream_->endofrecord(1);
    int answer = 0;
    if (status_ && recv_ack(*stream_, answer)) {
      std::lock_guard<std::mutex> g(p_->mu);
      p_->answered++;
    }
  }
  int reInit(int) override { return 0; }
  void dequeued() override {
    if (isQueued()) {
      std::lock_guard<std::mutex> g(p_->mu);
      p_->finished++;
      p_->cv.notify_all();
    }
    OutboundTransAction::dequeued();
  }

 private:
  Probe* p_;
};

TEST_F(ScheddProgram, EntriesRefuseOrDropWhatTheyCannotTakeAndTheScheddGoesOn) {
  MungeAuthenticator munge;
  // The earlier settings come back before munge goes: no later test meets a dangling one.
  struct Restore {
    MachineQueueSettings saved;
    ~Restore() { MachineQueue::setSettings(saved); }
  } restore{MachineQueue::settings()};
  MachineQueueSettings settings;
  settings.authenticator = &munge;
  settings.senderCode = kOriginTool;
  settings.senderHost = "localhost";
  settings.localHost = "localhost";
  settings.connectTimeoutMs = 5000;
  MachineQueue::setSettings(settings);
  ASSERT_TRUE(startReady()) << log();

  struct {
    int number;
    const char* line;
  } cases[] = {
      // 152 comes from an administrator only: this peer is refused before a byte is read.
      {152, "ClearJobQueueKeyInboundTransaction: refused from"},
      // The central manager's orders from any other peer: refused before a byte is read.
      {95, "Transaction 95 refused: "},
      {148, "Transaction 148 refused: "},
      {96, "Transaction 96 refused: "},
      // Built rows given a request they cannot read: logged, unanswered, and the schedd goes on.
      {93, "cannot receive the checkpoint update"},
      {94, "cannot receive the checkpoint order"},
      {146, "ScheddRemoteCkptUpdateInbound::do_command: Could not receive checkpoint update data"},
      // The rows between clusters refuse a peer that is no gateway of another cluster, with the
      // reason, before a byte is read.
      {58, "CopyOutputFilesCmd from"},
      {139, "RemoteMailCmd from"},
      // 149 from a daemon of this cluster (this peer is one) always answers 1, and a record
      // that does not read whole mails nothing: the one answer this table expects.
      {149, "The mail record was cut; no mail is forwarded."},
      {7, "transaction 7 is not handled"},
      {64, "transaction 64 is not handled"},
  };
  Probe probe;
  for (auto& c : cases) {
    // One connection each: every one of them is closed by the schedd.
    auto* q = new MachineQueue("127.0.0.1", stream_, "schedd", SOCKET_STREAM);
    q->enQueue(new ProbeTx(c.number, &probe), nullptr);
    {
      std::unique_lock<std::mutex> lk(probe.mu);
      int want = static_cast<int>(&c - cases) + 1;
      ASSERT_TRUE(probe.cv.wait_for(lk, std::chrono::seconds(20), [&] { return probe.finished >= want; }));
    }
    q->deleteQueue();
    EXPECT_TRUE(awaitLog(c.line)) << c.number << "\n" << log();
  }
  EXPECT_EQ(probe.answered, 1) << "149 alone answers";
  EXPECT_TRUE(accepts(stream_)) << "the listener goes on after each close";
  kill(pid_, SIGTERM);
  EXPECT_EQ(awaitExit(), 0) << fileText(dir_ / "stderr");
}

}  // namespace
