// qvpurgeschedd against a scripted central manager and scripted startds on loopback
// addresses: its refusals, the fence check, the orders each startd gets, the startds' status
// reports on the tool's port, the forced removals and the report it prints. The records and
// texts that need no network are tested on their own at the end.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "commands/purge_schedd/PurgeStep.h"
#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/process/Mailer.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

constexpr const char* kTarget = "127.0.0.9";
const std::string kUsage =
    "qvpurgeschedd: Usage: [-?] [-H] [-v] [-h <hostname>]\n\t        \n\t-H means \"display usage\"\n\t        \t-v "
    "means \"display command version\"\n\t        \t-h means \"purge jobs scheduled by <hostname>\"\n";

// A step of the target the central manager holds: its number and the machines it ran on.
struct HeldStep {
  int job;
  std::vector<std::string> machines;
  int notification = StepVars::NOTIFY_ALWAYS;
};

// What a scripted startd does with a PurgeJob.
enum class Startd {
  kUnknown,  // answers 0: it does not know the step
  kReports,  // answers 1, then reports the step removed on the tool's port
  kSilent,   // answers 1 and never reports
};

// The central manager: answers 32 with machines and 31 with the target's jobs, records each
// JobRemoved (8) it gets.
class FakeCm {
 public:
  FakeCm(int port, std::vector<QvMachine*> machines, std::vector<Job*> jobs)
      : machines_(std::move(machines)),
        jobs_(std::move(jobs)),
        daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }, "127.0.0.1", port) {}
  ~FakeCm() {
    daemon_.stop();
    for (QvMachine* m : machines_) m->rel_ref("test");
    for (Job* j : jobs_) j->rel_ref("test");
  }
  int port() const { return daemon_.port(); }
  // The JobRemoved reports received, once n have come (or after 20 s): the tool may end
  // before this single-threaded stand-in has read the last one it sent.
  std::vector<std::string> removed(size_t n = 0) {
    for (int i = 0; i < 2000; i++) {
      {
        MutexLock g(mu_);
        if (removed_.size() >= n) return removed_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MutexLock g(mu_);
    return removed_;
  }
  std::vector<int> queries() {
    MutexLock g(mu_);
    return queries_;
  }
  // The job query's first n answers break off after the first job.
  void cutJobAnswers(int n) { cut_ = n; }

 private:
  bool serve(int word, NetRecordStream& s) {
    const int number = word & 0xFFFFFF;
    s.decode();
    if (number == 8) {
      string id;
      int dispatch = -1;
      if (!s.route(id) || !s.route(dispatch)) return false;
      s.skiprecord();
      {
        MutexLock g(mu_);
        removed_.push_back(std::string(id.c_str()) + " " + std::to_string(dispatch));
      }
      send_ack(s, 1);
      // Kept open for the next report, as the negotiator's listener keeps it: the tool's queue
      // sends its reports on one connection while it lingers, and one closed under it would
      // lose the report written into it.
      return true;
    }
    QueryParms p;
    Element* e = &p;
    if (!Element::route_decode(s, e)) return false;
    s.skiprecord();
    {
      MutexLock g(mu_);
      queries_.push_back(number);
    }
    s.encode();
    if (number == 32) {
      RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryMachines));
      for (QvMachine* m : machines_) {
        Element* me = m;
        if (!s.route(me)) return false;
      }
    } else {
      RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs));
      for (Job* j : jobs_) {
        Element* je = j;
        if (!s.route(je)) return false;
        if (cut_ > 0) {
          cut_--;
          s.endofrecord(1);
          return false;
        }
      }
    }
    send_ending_integer(s, 1);
    return false;
  }

  std::vector<QvMachine*> machines_;
  std::vector<Job*> jobs_;
  std::atomic<int> cut_{0};
  Mutex mu_;
  std::vector<std::string> removed_ GUARDED_BY(mu_);
  std::vector<int> queries_ GUARDED_BY(mu_);
  ScriptedDaemon daemon_;
};

// Sends JobStatus (63) for id to the tool's port from the address from, as the startd of
// that machine would; returns the tool's answer (-2 when none came).
int sendStatus(const std::string& from, int port, const std::string& id, int state) {
  static Mutex bindMu;
  MutexLock g(bindMu);
  const string saved = FileDesc::bindHost();
  FileDesc::setBindHost(from.c_str());
  string why;
  std::unique_ptr<ApiConnection> c = ApiConnection::open(ApiSettings::current(), "127.0.0.1", port, why);
  FileDesc::setBindHost(saved.c_str());
  if (!c) return -2;
  NetRecordStream& s = c->stream();
  const unsigned word = routeWord(kOriginStartd, kOriginSchedd, tx::JobStatus);
  if (!c->begin(word)) return -2;
  RouteWordScope scope(s, word);
  string sid = id.c_str();
  int dispatch = 17;
  Status status(from.c_str());
  status.state(state);
  Element* e = &status;
  if (!s.route(sid) || !s.route(dispatch) || !s.route(e) || !s.endofrecord(1) || !s.endofrecord(1)) return -2;
  int answer = -2;
  if (!recv_ack(s, answer)) return -2;
  return answer;
}

// A startd on one loopback address: records each order ("16 <id>", "17 <id>") and answers
// PurgeJob as scripted.
class FakeStartd {
 public:
  // extraReports: the reports sent after each step's first one (a repeat, an unknown step).
  // Given here, before the serving thread starts, which reads them.
  FakeStartd(const std::string& address, int port, Startd mode, std::vector<std::string> extraReports = {})
      : extraReports_(std::move(extraReports)),
        address_(address),
        mode_(mode),
        daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }, address.c_str(), port) {}
  ~FakeStartd() {
    daemon_.stop();
    for (std::thread& t : reporters_) t.join();
  }
  int port() const { return daemon_.port(); }
  // The orders received, once n have come (or after 20 s), as FakeCm::removed.
  std::vector<std::string> orders(size_t n = 0) {
    for (int i = 0; i < 2000; i++) {
      {
        MutexLock g(mu_);
        if (orders_.size() >= n) return orders_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MutexLock g(mu_);
    return orders_;
  }
  // The answers the tool gave to this startd's reports, in order.
  std::vector<int> answers() {
    MutexLock g(mu_);
    return answers_;
  }

 private:
  bool serve(int word, NetRecordStream& s) {
    const int number = word & 0xFFFFFF;
    s.decode();
    string id;
    if (!s.route(id)) return false;
    int port = 0;
    if (number == 16 && !s.route(port)) return false;
    s.skiprecord();
    const std::string sid = id.c_str();
    {
      MutexLock g(mu_);
      orders_.push_back(std::to_string(number) + " " + sid);
    }
    // The connection stays open for the next order, as a startd keeps it: an order that
    // reads no answer (17) must not meet a connection this side has just closed.
    if (number != 16) return true;
    send_ack(s, mode_ == Startd::kUnknown ? 0 : 1);
    if (mode_ == Startd::kReports) {
      MutexLock g(mu_);
      reporters_.emplace_back([this, sid, port] {
        std::vector<std::string> ids{sid};
        ids.insert(ids.end(), extraReports_.begin(), extraReports_.end());
        for (const std::string& one : ids) {
          const int a = sendStatus(address_, port, one, Status::REMOVED);
          MutexLock g2(mu_);
          answers_.push_back(a);
        }
      });
    }
    return true;
  }

  const std::vector<std::string> extraReports_;
  std::string address_;
  Startd mode_;
  Mutex mu_;
  std::vector<std::string> orders_ GUARDED_BY(mu_);
  std::vector<int> answers_ GUARDED_BY(mu_);
  std::vector<std::thread> reporters_ GUARDED_BY(mu_);
  ScriptedDaemon daemon_;
};

QvMachine* machine(const char* name, int fenced, const std::vector<std::string>& steps = {}) {
  auto* m = new QvMachine(name);
  m->get_ref("test");
  m->set_schedd_fenced(fenced);
  auto* list = static_cast<ArrayElement*>(Element::allocate_array(QV_STRING));
  for (const std::string& s : steps) list->appendValue(s.c_str());
  m->set_step_list(list);
  list->deallocate();
  return m;
}

Job* job(const HeldStep& h) {
  auto* j = new Job;
  j->get_ref("test");
  j->setNumber(h.job);
  j->setScheddHost(kTarget);
  j->name = "job" + string(std::to_string(h.job).c_str());
  j->submitHost = kTarget;
  j->queueDate = 1700000000;
  auto* c = new Credential;
  c->userName = "qvtest";
  j->setCredential(c);
  auto* s = new Step;
  s->setNumber(0);
  s->stepVars().notification = h.notification;
  for (const std::string& m : h.machines) s->addMachineStatus(m.c_str());
  j->addStep(s);
  return j;
}

class PurgeScheddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cmPort_ = command_test::unusedPort();
    startdPort_ = command_test::unusedPort();
    std::filesystem::create_directories(scratch_.dir() / "mail");
    config();
  }
  void config(const std::string& admins = "", const std::string& extra = "") {
    scratch_.writeConfig(cmPort_, command_test::unusedPort(), admins.empty() ? command_test::currentUser() : admins,
                         "STARTD_STREAM_PORT = " + std::to_string(startdPort_) +
                             "\nMAIL_PROGRAM = " + std::string(QV_BIN_DIR) +
                             "/qv_mail_recorder\nPURGESCHEDD_TIMEOUT = 600\nMACHINE_QUEUE_RETRY_MAX = 1\n" + extra);
    std::string admin;
    for (const char* m : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", kTarget})
      admin += std::string(m) + ": type = machine\n    schedd_host = true\n";
    scratch_.write("admin", admin);
  }
  RunResult purge(const std::vector<std::string>& args) {
    return scratch_.run("qvpurgeschedd", args, "", "", {"FAKE_MAIL_DIR=" + scratch_.path("mail")});
  }
  int mails() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(scratch_.dir() / "mail")) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  std::string mail(int n) {
    std::ifstream f(scratch_.path("mail/mail." + std::to_string(n)));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  Scratch scratch_;
  int cmPort_ = 0, startdPort_ = 0;
};

TEST_F(PurgeScheddTest, CommandLineAndAdministratorRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string admins;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, "", 1, kUsage, "qvpurgeschedd: 2512-189 No schedd host was specified.\n"},
      {{"-h", ""}, "", 1, kUsage, "qvpurgeschedd: 2512-189 No schedd host was specified.\n"},
      {{"-H"}, "", 0, kUsage, ""},
      {{"-?"}, "", 0, kUsage, ""},
      {{"-x", "-h", kTarget}, "", 1, kUsage, ""},
      {{"-h"}, "", 1, kUsage, ""},
      {{"-h", kTarget},
       " ",
       16,
       "",
       "qvpurgeschedd: 2512-007 QORVA_ADMIN not specified in configuration file!\nNo administrator commands are "
       "permitted.\n"},
      {{"-h", kTarget},
       "somebody_else",
       16,
       "",
       "qvpurgeschedd: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n"},
  };
  FakeCm cm(cmPort_, {}, {});
  for (const Case& c : cases) {
    config(c.admins);
    RunResult r = purge(c.args);
    std::string args;
    for (const std::string& a : c.args) args += " " + a;
    EXPECT_EQ(r.status, c.status) << args << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << args;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << args;
  }
  // No refusal asked the central manager anything.
  EXPECT_TRUE(cm.queries().empty());
  config();
  RunResult v = purge({"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("qvpurgeschedd    ", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("  131\n"), std::string::npos) << v.out;
}

// The target must be fenced; a run that finds nothing to purge ends quietly with 0.
TEST_F(PurgeScheddTest, UnfencedTargetsAndEmptyRuns) {
  const struct {
    const char* name;
    int fenced;  // -1: the central manager does not list the target
    bool jobs;
    int status;
    std::string err;
  } cases[] = {
      {"unfenced", 0, true, 1,
       "Central Manager has not fenced off the target schedd (127.0.0.9).\nSpecify schedd_fenced = true in the admin "
       "file for the target schedd (127.0.0.9).\nReconfig the central manager and then retry this command.\n"},
      {"fenced, nothing held", 1, false, 0, "No jobs were found that were scheduled from 127.0.0.9.\n"},
      {"not listed, nothing held", -1, false, 0, "No jobs were found that were scheduled from 127.0.0.9.\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<QvMachine*> machines{machine("127.0.0.2", 0)};
    if (k.fenced >= 0) machines.push_back(machine(kTarget, k.fenced));
    std::vector<Job*> jobs;
    if (k.jobs) jobs.push_back(job({1, {"127.0.0.2"}}));
    FakeCm cm(cmPort_, machines, jobs);
    FakeStartd startd("127.0.0.2", startdPort_, Startd::kReports);
    RunResult r = purge({"-h", kTarget});
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    EXPECT_TRUE(startd.orders().empty());
    EXPECT_TRUE(cm.removed().empty());
    EXPECT_EQ((std::vector<int>{32, 31}), cm.queries());
  }
}

// Every way a machine is settled, in one run of five steps:
//   1.0 on the target, 127.0.0.2 (does not know the step) and 127.0.0.3 (reports it removed)
//   2.0 on the target only: nothing is sent
//   3.0 on 127.0.0.4, where no startd listens: four attempts, then forced and marked
//   4.0 on 127.0.0.3, whose owner asked for mail on completion only: no mail
//   5.0 without machines
TEST_F(PurgeScheddTest, EachMachineIsSettledAndTheReportShowsHow) {
  FakeCm cm(cmPort_, {machine(kTarget, 1), machine("127.0.0.2", 0), machine("127.0.0.3", 0)},
            {job({1, {kTarget, "127.0.0.2", "127.0.0.3"}}), job({2, {kTarget}}), job({3, {"127.0.0.4"}}),
             job({4, {"127.0.0.3"}, StepVars::NOTIFY_COMPLETE}), job({5, {}})});
  FakeStartd two("127.0.0.2", startdPort_, Startd::kUnknown);
  FakeStartd three("127.0.0.3", startdPort_, Startd::kReports, {"127.0.0.9.1.0", "127.0.0.9.77.0", "127.0.0.9.2.0"});
  RunResult r = purge({"-h", kTarget});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nThe following 5 job steps, which were scheduled from 127.0.0.9, were purged:\n"
            "\t127.0.0.9.1.0 was running on the following nodes:\n\t\t127.0.0.9\n\t\t127.0.0.2\n\t\t127.0.0.3\n"
            "\t127.0.0.9.2.0 was running on the following nodes:\n\t\t127.0.0.9\n"
            "\t127.0.0.9.3.0 was running on the following nodes:\n\t\t127.0.0.4 - PURGE NOT CONFIRMED\n"
            "\t127.0.0.9.4.0 was running on the following nodes:\n\t\t127.0.0.3\n"
            "\t127.0.0.9.5.0\n");
  for (const char* line : {"Job step 127.0.0.9.1.0 is declared to be removed from 127.0.0.9.\n",
                           "Job step 127.0.0.9.2.0 is declared to be removed from 127.0.0.9.\n",
                           "Tried to send purge job transaction for step 127.0.0.9.3.0 to Startd on 127.0.0.4 4 "
                           "times. Giving up.\nJob step 127.0.0.9.3.0 is declared to be removed from 127.0.0.4.\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  // Each startd got one PurgeJob per step, and the file removal once the step completed.
  EXPECT_EQ(two.orders(2), (std::vector<std::string>{"16 127.0.0.9.1.0", "17 127.0.0.9.1.0"}));
  std::vector<std::string> threeOrders = three.orders(4);
  std::sort(threeOrders.begin(), threeOrders.end());
  EXPECT_EQ(threeOrders,
            (std::vector<std::string>{"16 127.0.0.9.1.0", "16 127.0.0.9.4.0", "17 127.0.0.9.1.0", "17 127.0.0.9.4.0"}));
  // 127.0.0.3's reports: each step's first one taken; the repeat, an unknown step and one for
  // a step that never ran there refused.
  std::vector<int> answers = three.answers();
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), 2);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), -1), 6);
  // Every step was reported removed to the central manager, with dispatch time 0.
  std::vector<std::string> removed = cm.removed(5);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"127.0.0.9.1.0 0", "127.0.0.9.2.0 0", "127.0.0.9.3.0 0",
                                               "127.0.0.9.4.0 0", "127.0.0.9.5.0 0"}));
  // Owners who asked for every mail are mailed; 4.0's owner is not.
  EXPECT_EQ(mails(), 4);
  const std::string first = mail(1);
  EXPECT_NE(first.find("to qvtest@127.0.0.9"), std::string::npos) << first;
  EXPECT_NE(first.find("The job step was canceled by the Qorvane administrator at: "), std::string::npos) << first;
  EXPECT_NE(first.find("Exited at: "), std::string::npos) << first;
}

// A startd that takes the order and stays silent: the step is forced at PURGESCHEDD_TIMEOUT
// and its machine marked.
TEST_F(PurgeScheddTest, ASilentStartdIsForcedAtTheTimeout) {
  config("", "PURGESCHEDD_TIMEOUT = 1\n");
  FakeCm cm(cmPort_, {machine(kTarget, 1), machine("127.0.0.2", 0)}, {job({6, {"127.0.0.2"}})});
  FakeStartd two("127.0.0.2", startdPort_, Startd::kSilent);
  RunResult r = purge({"-h", kTarget});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nThe following job step, which was scheduled from 127.0.0.9, was purged:\n"
            "\t127.0.0.9.6.0 was running on the following nodes:\n\t\t127.0.0.2 - PURGE NOT CONFIRMED\n");
  EXPECT_EQ(two.orders(2), (std::vector<std::string>{"16 127.0.0.9.6.0", "17 127.0.0.9.6.0"}));
  EXPECT_EQ(cm.removed(1), (std::vector<std::string>{"127.0.0.9.6.0 0"}));
}

// Without held jobs the steps come from what the machines report for the target; a job
// answer cut short is asked again and its repeated jobs are indexed once.
TEST_F(PurgeScheddTest, ReconstructionAndACutAnswer) {
  {
    FakeCm cm(cmPort_,
              {machine(kTarget, 1), machine("127.0.0.2", 0, {"127.0.0.9.5.0", "127.0.0.99.7.0", "127.0.0.2.2.0"})}, {});
    FakeStartd two("127.0.0.2", startdPort_, Startd::kUnknown);
    RunResult r = purge({"-h", kTarget});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\nThe following job step, which was scheduled from 127.0.0.9, was purged:\n"
              "\t127.0.0.9.5.0 was running on the following nodes:\n\t\t127.0.0.2\n");
    EXPECT_EQ(two.orders(2), (std::vector<std::string>{"16 127.0.0.9.5.0", "17 127.0.0.9.5.0"}));
    // A rebuilt step has no owner to mail.
    EXPECT_EQ(mails(), 0);
  }
  {
    FakeCm cm(cmPort_, {machine(kTarget, 1)}, {job({1, {kTarget}}), job({2, {kTarget}})});
    cm.cutJobAnswers(2);
    RunResult r = purge({"-h", kTarget});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cm.queries(), (std::vector<int>{32, 31, 31, 31}));
    EXPECT_NE(r.out.find("The following 2 job steps"), std::string::npos) << r.out;
    EXPECT_EQ(cm.removed(2).size(), 2u);
  }
}

// ---- the pieces without a network -------------------------------------------------------------

TEST(PurgeRecords, TargetStepIdsAreThoseOfTheTargetOnly) {
  const struct {
    std::vector<std::string> reported;
    std::string target;
    std::vector<std::string> ids;
  } cases[] = {
      {{"hostA.5.0", "hostAB.7.0", "hostB.2.0"}, "hostA", {"5.0"}},
      {{"hostA.5.0", "hostA.10.1"}, "hostA", {"5.0", "10.1"}},
      {{"hostA", "hostA."}, "hostA", {}},
      {{"a.b.c.12.0"}, "a.b.c", {"12.0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(targetStepIds(c.reported, c.target), c.ids) << c.target;
}

TEST(PurgeRecords, RealTimeIsDaysAndATwoDigitClock) {
  const struct {
    int64_t seconds;
    std::string text;
  } cases[] = {
      {90061, "               Real Time:   1 01:01:01\n"},
      {59, "               Real Time:   0 00:00:59\n"},
      {86400 * 12 + 3600 * 23, "               Real Time:  12 23:00:00\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mailFormatTime("Real Time:", c.seconds), c.text) << c.seconds;
}

class RecordingMailer : public Mailer {
 public:
  int send() override { return 0; }
};

TEST(PurgeRecords, TheMailSaysCompletedOnlyForACompletedStep) {
  for (bool completed : {true, false}) {
    PurgeStep s;
    s.id = "hostA.3.0";
    s.hasMasterTask = true;
    s.executable = "/bin/sleep";
    s.arguments = "60";
    s.submitTime = 1000;
    s.completionTime = 1000 + 90061;
    s.completedState = completed;
    RecordingMailer m;
    mailJobCompletion(s, m);
    const std::string body = m.body().c_str();
    EXPECT_EQ(body.rfind("\nQorvane Job Step: hostA.3.0\n\tExecutable: /bin/sleep\n\tExecutable arguments: 60\n", 0),
              0u)
        << body;
    EXPECT_EQ(body.find("Started at"), std::string::npos);
    EXPECT_NE(body.find(completed ? "Completed at: " : "Exited at: "), std::string::npos) << body;
    EXPECT_NE(body.find("Real Time:   1 01:01:01\n"), std::string::npos) << body;
  }
}

}  // namespace
