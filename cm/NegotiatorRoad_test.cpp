// End to end on sockets: a real Qorva_negotiator, a startd played by the test (its machine
// report), and a schedd played by a scripted daemon that answers what the negotiator asks
// (all jobs, queue enable, reservations, job start) while the test sends the schedd's reports.
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/base/Clock.h"
#include "qvapi/element/Element.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/stream/datum.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "tests/common/FreePort.h"
#include "tests/common/ChildEnvironment.h"
#include "tests/support/TextChecks.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kDeadlineMs = 20000;

std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using qv_test::countOf;

bool eventually(const std::function<bool()>& pred) {
  auto end = SteadyClock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (SteadyClock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// One scripted exchange: body writes the record (and reads an answer when it wants one).
// One attempt; done counts when the queue lets it go.
class ScriptTx : public OutboundTransAction {
 public:
  using Body = std::function<int(QvStream&)>;
  ScriptTx(int number, Body body, std::atomic<int>* done)
      : OutboundTransAction(number, SOCKET_STREAM), body_(std::move(body)), done_(done) {}
  void do_command() override { status_ = body_(*stream_); }
  int reInit(int) override { return _reinit_rc = 0; }
  void dequeued() override {
    if (isQueued()) (*done_)++;
    OutboundTransAction::dequeued();
  }

 private:
  Body body_;
  std::atomic<int>* done_;
};

// What the scripted schedd saw of one JobStart.
struct StartSeen {
  std::string id;
  int state = -1;
  int jobKey = -1;
  int dispatch = 0;
  std::string nodeMachines;  // the machine usages of the step's first node
};

class NegotiatorRoadTest : public ::testing::Test {
 protected:
  static std::string string_ack(int ack) { return "Received ack=" + std::to_string(ack) + " from JOB_START"; }

  void SetUp() override {
    char tmpl[] = "/tmp/cm_road.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/comm").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/log").c_str(), 0700), 0);
    MachineQueueSettings q;
    q.authenticator = &munge_;
    q.senderCode = kOriginSchedd;
    q.senderHost = "localhost";
    q.localHost = "localhost";
    q.connectTimeoutMs = 5000;
    MachineQueue::setSettings(q);
    {
      std::lock_guard<std::mutex> g(mu_);
      words_.clear();
      starts_.clear();
      terminates_.clear();
    }
    schedd_ = std::make_unique<ScriptedDaemon>([this](int word, NetRecordStream& s) { return answer(word, s); });
    streamPort_ = qv_test::freePort();
    collectorPort_ = qv_test::freePort();
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    schedd_.reset();
    // The scratch tree is ours alone (made by mkdtemp above).
    nftw(
        dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
  }

  // The scripted schedd: 25 has no jobs to give, 118 and 131 are acknowledged, 3 is read and
  // answered with startAck.
  bool answer(int control, NetRecordStream& s) {
    // The control word carries the sender's route nibbles above the transaction number.
    const int word = control & 0x00FFFFFF;
    std::lock_guard<std::mutex> g(mu_);
    words_.push_back(word);
    if (word == 25) {
      s.encode();
      Element* end = Element::allocate_int(29);
      s.route(end);
      end->deallocate();
      s.endofrecord(1);
    } else if (word == 133) {
      string id, user;
      int kind = -1;
      s.route(id);
      s.route(user);
      s.route(kind);
      s.skiprecord();
      terminates_.push_back(std::string(id.c_str()) + " " + user.c_str() + " " + std::to_string(kind));
      send_ack(s, 1);
    } else if (word == 118 || word == 131) {
      send_ack(s, 1);
    } else if (word == 3) {
      StartSeen seen;
      string id;
      s.route(id);
      seen.id = id.c_str();
      ElementPtr e = Element::route_decode(s);
      if (e != nullptr) {
        if (Step* step = element_cast<Step>(e).release()) {
          step->get_ref("test");
          seen.state = step->state();
          seen.jobKey = step->jobKey;
          seen.dispatch = static_cast<int>(step->dispatchTime);
          if (step->nodes.count() > 0)
            for (NodeMachineUsage* u : step->nodes.at(0)->machines) seen.nodeMachines += u->machine.c_str();
          step->rel_ref("test");
        }
      }
      s.skiprecord();
      starts_.push_back(seen);
      send_ack(s, startAck_);
    }
    return true;
  }

  int wordCount(int w) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (int x : words_) n += x == w;
    return n;
  }
  std::vector<std::string> terminates() {
    std::lock_guard<std::mutex> g(mu_);
    return terminates_;
  }
  std::vector<StartSeen> starts() {
    std::lock_guard<std::mutex> g(mu_);
    return starts_;
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }

  void start(const std::string& extra = "") {
    struct passwd* pw = getpwuid(getuid());
    user_ = pw ? pw->pw_name : "root";
    write("admin", "localhost: type = machine\n  class = small(2)\n");
    write("Qorva_config", "ADMIN_FILE = " + dir_ + "/admin\n" + "LOCAL_MACHINE = localhost\n" +
                              "ADMIN_ACCOUNT = " + user_ + "\n" + "LOG = " + dir_ + "/log\n" + "COMM = " + dir_ +
                              "/comm\n" + "NEGOTIATOR_STREAM_PORT = " + std::to_string(streamPort_) + "\n" +
                              "NEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collectorPort_) + "\n" +
                              "SCHEDD_STREAM_PORT = " + std::to_string(schedd_->port()) + "\n" +
                              "MASTER_STREAM_PORT = " + std::to_string(qv_test::freePort()) + "\n" +
                              "NEGOTIATOR_INTERVAL = 3600\nNEGOTIATOR_MIN_CYCLE_DELAY = 0\n" +
                              "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 1\n" +
                              "NEGOTIATOR_DEBUG = D_NEGOTIATE D_FULLDEBUG D_PROC\n" + extra);
    std::string config = dir_ + "/Qorva_config";
    std::string err = dir_ + "/stderr";
    ChildEnvironment vars;  // made before the fork, as it says
    vars.set("QORVA_CONFIG", config);
    char** envp = vars.data();
    char* const argv[] = {const_cast<char*>("Qorva_negotiator"), nullptr};
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (e >= 0) dup2(e, 2);
      execve(QV_BIN_DIR "/Qorva_negotiator", argv, envp);
      _exit(127);
    }
    ASSERT_TRUE(awaitLog("Dispatching.\n")) << log() << fileText(err);
  }

  std::string log() const { return fileText(dir_ + "/log/NegotiatorLog"); }
  bool awaitLog(const std::string& text, int n = 1) {
    return eventually([&] { return countOf(log(), text) >= n; });
  }

  // Sends one exchange to port and waits until the queue is done with it.
  void send(int port, int number, ScriptTx::Body body) {
    std::atomic<int> done{0};
    auto* q = new MachineQueue("127.0.0.1", port, "negotiator", SOCKET_STREAM);
    q->enQueue(new ScriptTx(number, std::move(body), &done), nullptr);
    EXPECT_TRUE(eventually([&] { return done.load() == 1; })) << number;
    q->deleteQueue();
  }

  // The startd's report: its machine record as one opaque buffer.
  void sendStartdInfo(const char* state, int configTime) {
    QvMachine m("localhost");
    m.set_startd_state(state);
    m.set_starters(2, 0);
    m.set_startd_configtime(configTime);
    m.set_startd_running(1);
    m.set_load_average(0.25);
    // A report carries the attributes marked changed, as a startd marks them.
    for (int attr : {25031, 25034, 25036, 25083, 25086, 25091}) m.setChangebit(attr);
    datum buffer;
    {
      MemoryStream s(&buffer, QvStream::ENCODE);
      RouteWordScope scope(s, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
      Element* e = &m;
      ASSERT_TRUE(s.route(e) && s.flush());
    }
    send(collectorPort_, 20, [&buffer](QvStream& s) {
      s.encode();
      return s.route(buffer) && s.endofrecord(1);
    });
  }

  // JobNew with one serial step of class small; the answer lands in *ack.
  void sendJobNew(int number, int* ack) {
    auto* job = new Job();
    job->get_ref("test");
    job->setScheddHost("localhost");
    job->setNumber(number);
    job->queueDate = qv_time();
    auto* cred = new Credential();
    cred->userName = user_.c_str();
    job->setCredential(cred);
    auto* step = new Step();
    step->setNumber(0);
    step->stepVars().jobClass = "small";
    step->nodes.append(new Node);
    job->addStep(step);
    send(streamPort_, 7, [job, ack](QvStream& s) {
      s.encode();
      int ok;
      {
        RouteWordScope scope(s, routeWord(kOriginSchedd, kOriginNegotiator, tx::JobNew));
        Element* e = job;
        ok = s.route(e);
      }
      Element* end = Element::allocate_int(9);
      ok = ok && s.route(end);
      end->deallocate();
      ok = ok && s.endofrecord(1);
      return ok && recv_ack(s, *ack);
    });
    job->rel_ref("test");
  }

  // A state report: step id, dispatch time, then code (>= 0 only for 10).
  void sendReport(int number, const std::string& id, int dispatch, int code = -1) {
    send(streamPort_, number, [&](QvStream& s) {
      s.encode();
      string sid = id.c_str();
      int ok = s.route(sid) && s.route(dispatch);
      if (code >= 0) ok = ok && s.route(code);
      ok = ok && s.endofrecord(1);
      int ack = -1;
      ok = ok && recv_ack(s, ack);
      EXPECT_EQ(ack, 1) << number;
      return ok;
    });
  }

  MungeAuthenticator munge_;
  std::unique_ptr<ScriptedDaemon> schedd_;
  std::mutex mu_;
  std::vector<int> words_;
  std::vector<StartSeen> starts_;
  std::vector<std::string> terminates_;
  int startAck_ = 1;
  std::string dir_, user_;
  pid_t pid_ = -1;
  int streamPort_ = 0, collectorPort_ = 0;
};

TEST_F(NegotiatorRoadTest, AJobGoesFromJobNewThroughJobStartToCompletionAndLeaves) {
  start();
  sendStartdInfo("Idle", 1);
  ASSERT_TRUE(awaitLog("Marking startd available in machine object for localhost\n")) << log();
  ASSERT_TRUE(awaitLog("All initiators accounted for; machine localhost")) << log();
  ASSERT_TRUE(awaitLog("Adding machine localhost to server list with priority")) << log();

  // The schedd comes up: it is asked for all its jobs, then its queue is enabled.
  send(streamPort_, 22, [](QvStream& s) {
    s.encode();
    return s.endofrecord(1);
  });
  ASSERT_TRUE(eventually([&] { return wordCount(118) == 1; })) << log();
  EXPECT_EQ(wordCount(25), 1);
  EXPECT_EQ(wordCount(131), 1);

  int ack = -1;
  sendJobNew(1, &ack);
  EXPECT_EQ(ack, 1);
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; })) << log();
  StartSeen seen = starts()[0];
  EXPECT_EQ(seen.id, "localhost.1.0");
  EXPECT_EQ(seen.state, 1) << "routed in state Pending";
  EXPECT_EQ(seen.nodeMachines, "localhost") << "the node carries its machine's usage";
  EXPECT_GE(seen.jobKey, 1);
  EXPECT_LE(seen.jobKey, 65519);
  ASSERT_TRUE(awaitLog("localhost.1.0 state change Idle(old)->Pending(cur)->Starting(new)")) << log();

  sendReport(9, "localhost.1.0", seen.dispatch);
  ASSERT_TRUE(awaitLog("(cur)->Running(new)")) << log();
  sendReport(10, "localhost.1.0", seen.dispatch, 0);
  ASSERT_TRUE(awaitLog("Running(cur)->Completed(new)")) << log();
  ASSERT_TRUE(awaitLog("Terminating job localhost.1\n")) << log();

  sendReport(10, "localhost.1.0", seen.dispatch, 0);
  ASSERT_TRUE(awaitLog("Step localhost.1.0 not found by JobCompleted command.\n")) << log();

  // Gone for good: the same job sent again is a new one and is started again.
  sendJobNew(1, &ack);
  EXPECT_EQ(ack, 1);
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; })) << log();
  EXPECT_EQ(countOf(log(), "Job localhost.1 received with 1 steps"), 2);
}

// The schedd's reports after a JobStart, a table of what each does to the step.
TEST_F(NegotiatorRoadTest, ReportsMoveTheStartedStepByTheirRules) {
  struct Case {
    const char* name;
    int startAck;       // the schedd's answer to JobStart
    int report;         // 0: none
    int dispatchShift;  // added to the dispatch time the report carries
    const char* rejecter;
    std::vector<const char*> lines;
    std::vector<const char*> absent;
    size_t starts;  // JobStarts the schedd got in the end
  } cases[] = {
      {"ack 0 leaves the step Pending",
       0,
       0,
       0,
       nullptr,
       {"Received ack=0 from JOB_START for localhost.1.0"},
       {"(cur)->Starting(new)"},
       1},
      {"another dispatch changes nothing",
       1,
       9,
       1,
       nullptr,
       {"Step localhost.1.0 dispatch time, "},
       {"(cur)->Running(new)"},
       1},
      {"removed", 1, 8, 0, nullptr, {"Starting(cur)->Removed(new)"}, {}, 1},
      {"vacated goes back to Idle and is started again",
       1,
       12,
       0,
       nullptr,
       {"Starting(cur)->Idle(new)", "Idle(cur)->Pending(new)"},
       {},
       2},
      {"rejected by the only machine stays Idle",
       1,
       11,
       0,
       "localhost",
       {"Starting(cur)->Idle(new)", "was recently rejected by machine localhost"},
       {},
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    startAck_ = k.startAck;
    start();
    sendStartdInfo("Idle", 1);
    ASSERT_TRUE(awaitLog("Adding machine localhost to server list")) << log();
    send(streamPort_, 22, [](QvStream& s) {
      s.encode();
      return s.endofrecord(1);
    });
    ASSERT_TRUE(eventually([&] { return wordCount(118) == 1; })) << log();
    int ack = -1;
    sendJobNew(1, &ack);
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; })) << log();
    const int dispatch = starts()[0].dispatch + k.dispatchShift;
    ASSERT_TRUE(awaitLog(string_ack(k.startAck))) << log();
    if (k.report == 11) {
      send(streamPort_, 11, [&](QvStream& s) {
        s.encode();
        string sid = "localhost.1.0", who = k.rejecter;
        int d = dispatch;
        int a = -1;
        int ok = s.route(sid) && s.route(d) && s.route(who) && s.endofrecord(1) && recv_ack(s, a);
        EXPECT_EQ(a, 1);
        return ok;
      });
    } else if (k.report != 0) {
      sendReport(k.report, "localhost.1.0", dispatch);
    }
    for (const char* line : k.lines) EXPECT_TRUE(awaitLog(line)) << line << "\n" << log();
    // Settled: a report's effects are logged before its cycle ends.
    if (k.report != 0) {
      ASSERT_TRUE(awaitLog("Do_negotiations time = ", 3)) << log();
    }
    for (const char* line : k.absent) EXPECT_EQ(countOf(log(), line), 0) << line << "\n" << log();
    EXPECT_TRUE(eventually([&] { return starts().size() == k.starts; })) << log();
    EXPECT_EQ(starts().size(), k.starts);
  }
}

// A cancel by the step's owner makes the running step Remove Pending and orders its schedd
// to remove it; the schedd's removal report then ends the step and its job leaves.
TEST_F(NegotiatorRoadTest, ACancelOrdersTheScheddToRemoveTheRunningStep) {
  start();
  sendStartdInfo("Idle", 1);
  ASSERT_TRUE(awaitLog("Adding machine localhost to server list")) << log();
  send(streamPort_, 22, [](QvStream& s) {
    s.encode();
    return s.endofrecord(1);
  });
  ASSERT_TRUE(eventually([&] { return wordCount(118) == 1; })) << log();
  int ack = -1;
  sendJobNew(1, &ack);
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; })) << log();
  const int dispatch = starts()[0].dispatch;
  sendReport(9, "localhost.1.0", dispatch);
  ASSERT_TRUE(awaitLog("(cur)->Running(new)")) << log();

  int answer = -99;
  send(streamPort_, 39, [&](QvStream& s) {
    auto* p = new QvCancelParms;
    p->get_ref("test");
    p->setUserName(user_.c_str());
    p->stepList.push_back("localhost.1.0");
    s.encode();
    Element* e = p;
    int ok = s.route(e) && s.endofrecord(1) && recv_ack(s, answer);
    p->rel_ref("test");
    return ok;
  });
  EXPECT_EQ(answer, 0);
  ASSERT_TRUE(awaitLog("Running(cur)->Remove Pending(new)")) << log();
  ASSERT_TRUE(eventually([&] { return terminates().size() == 1; })) << log();
  EXPECT_EQ(terminates()[0], "localhost.1.0 " + user_ + " 0");

  sendReport(8, "localhost.1.0", dispatch);
  ASSERT_TRUE(awaitLog("Remove Pending(cur)->Removed(new)")) << log();
  ASSERT_TRUE(awaitLog("Terminating job localhost.1\n")) << log();
}

// A step's end frees its initiator, and the schedd's report of it asks for a cycle: the step
// that waited for the machine starts long before the hour-long interval would have run one.
TEST_F(NegotiatorRoadTest, AStepsCompletionAsksForTheCycleThatStartsTheNext) {
  start();
  sendStartdInfo("Idle", 1);
  ASSERT_TRUE(awaitLog("Adding machine localhost to server list")) << log();
  send(streamPort_, 22, [](QvStream& s) {
    s.encode();
    return s.endofrecord(1);
  });
  ASSERT_TRUE(eventually([&] { return wordCount(118) == 1; })) << log();
  // small(2) and two starters: the third job waits for one of the first two.
  for (int job = 1; job <= 3; job++) {
    int ack = -1;
    sendJobNew(job, &ack);
    EXPECT_EQ(ack, 1) << job;
  }
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; })) << log();
  ASSERT_TRUE(awaitLog("Machine localhost is busy: steps_running(real, virt)=(2, 2), max_starters=2\n")) << log();
  EXPECT_EQ(starts().size(), 2u) << log();
  const StartSeen first = starts()[0];
  sendReport(9, first.id, first.dispatch);
  ASSERT_TRUE(awaitLog("(cur)->Running(new)")) << log();
  ASSERT_TRUE(awaitLog("Do_negotiations time = ", countOf(log(), "Dispatching.\n"))) << "settled\n" << log();
  EXPECT_EQ(starts().size(), 2u) << "a running step frees nothing";
  const int tapsBefore = countOf(log(), "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
  sendReport(10, first.id, first.dispatch, 0);
  ASSERT_TRUE(awaitLog("Running(cur)->Completed(new)")) << log();
  ASSERT_TRUE(eventually([&] { return starts().size() == 3; })) << "no cycle after the step's end\n" << log();
  EXPECT_NE(starts()[2].id, first.id);
  EXPECT_GT(countOf(log(), "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n"), tapsBefore) << log();
}

}  // namespace
