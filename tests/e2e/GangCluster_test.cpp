// A cluster under the gang scheduler across namespace hosts cm, n1 and n2. The master refuses
// SCHEDULER_TYPE = GANG, and a startd whose scheduler type is not the central manager's shuts
// down, so every daemon reads the gang configuration and no host runs a master: the harness
// starts the negotiator on cm and a schedd and a startd (one starter) on n1 and n2 by
// themselves. Skipped with the reason where namespaces cannot be made; a stage the daemons do
// not reach fails the case.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "tests/e2e/ClusterRun.h"
#include "tests/e2e/NetHosts.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
constexpr int kDeadline = 90000;
const char* const kNoGee = "Gang Scheduling Matrix received by Startd but no GEE is present";

class GangCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::NetHosts::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    char t[] = "/tmp/qv_e2e_gang.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    std::string error;
    ASSERT_EQ(net_.create({"cm", "n1", "n2"}, top_ + "/hosts", &error), 0) << error;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    // cm reads another MAX_STARTERS than n1 and n2: the startds' own reports size the gang slots.
    s.hosts = {{"cm", false, false, 4}, {"n1", true, true, 1}, {"n2", true, true, 1}};
    s.ports = e2e::ClusterPorts::pickFree();
    // A broadcast cycle longer than any case: a matrix goes only to the nodes whose slots changed.
    s.extra = {{"SCHEDULER_TYPE", "GANG"},
               {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"},
               {"GANG_MATRIX_BROADCAST_CYCLE", "86400"}};
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    cluster_->setHostEntry([this](const std::string& h) { return net_.entry(h); });
    ASSERT_EQ(cluster_->create(&error), 0) << error;
  }

  void TearDown() override {
    if (!cluster_) return;
    std::string left = cluster_->teardown();
    if (!left.empty()) ADD_FAILURE() << "left behind at teardown (killed):\n" << left;
    bool kept = HasFailure() || IsSkipped() || !left.empty();
    if (kept) {
      cluster_->keep();
      std::cerr << "logs of this run: " << cluster_->spec().root << "/<host>/log\n";
    }
    cluster_.reset();
    if (!kept) std::filesystem::remove_all(top_);
  }

  // The sample job with a wall-clock limit in a new work directory of n1, owned by the test
  // user; waitForMarker false makes it run straight through.
  std::string sampleJob(const std::string& name, bool waitForMarker) {
    std::string d = e2e::hostDir(cluster_->spec(), "n1") + "/work/" + name;
    std::filesystem::create_directories(d);
    for (const char* f : {"sample.cmd", "sample_job.sh"})
      std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/" + f, d + "/" + f,
                                 std::filesystem::copy_options::overwrite_existing);
    std::string text = e2e::fileText(d + "/sample.cmd");
    if (!waitForMarker) text.replace(text.find("# @ arguments = marker"), 22, "# @ arguments = -");
    text.replace(text.find("# @ queue"), 9, "# @ wall_clock_limit = 600\n# @ queue");
    std::ofstream(d + "/sample.cmd", std::ios::trunc) << text;
    passwd* pw = getpwnam(kUser.c_str());
    for (const auto& e : std::filesystem::recursive_directory_iterator(d))
      lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    return d;
  }

  std::string history() {
    return e2e::runCommand(
               {std::string(QV_BIN_DIR) + "/qv_history_print", e2e::hostDir(cluster_->spec(), "n1") + "/spool/history"},
               {})
        .out;
  }

  // The status column of step's row in qvq on n1; "" when not listed, "?" when qvq failed.
  std::string statusOf(const std::string& step) {
    CommandResult r = cluster_->command("n1", kUser, "qvq", {});
    if (r.status != 0) return "?";
    std::vector<std::string> w = e2e::rowOf(r.out, step);
    return w.size() < 5 ? std::string() : w[4];
  }

  // Starts the negotiator on cm and the schedds and startds of n1 and n2, and waits until
  // qvstatus on n1 shows both startds Idle. "" when so, else the broken stage (its host and log
  // in the outputs).
  std::string startAll(std::string* host, std::string* logName) {
    const e2e::ClusterPorts& p = cluster_->spec().ports;
    *host = "cm";
    *logName = "NegotiatorLog";
    if (cluster_->startDaemon("cm", "Qorva_negotiator") == 0) return "fork of the negotiator of cm";
    for (int port : {p.negotiatorStream, p.negotiatorCollector})
      if (!cluster_->awaitPort("cm", port, kDeadline)) return "the negotiator accepts on " + std::to_string(port);
    for (const char* h : {"n1", "n2"}) {
      *host = h;
      for (const char* d : {"Qorva_schedd", "Qorva_startd"})
        if (cluster_->startDaemon(h, d) == 0) return std::string("fork of ") + d + " of " + h;
      *logName = "SchedLog";
      if (!cluster_->awaitPort(h, p.scheddStream, kDeadline)) return "the schedd accepts connections";
      *logName = "StartLog";
      if (!cluster_->awaitPort(h, p.startdStream, kDeadline)) return "the startd accepts connections";
    }
    *host = "n1";
    *logName = "NegotiatorLog";
    std::string last;
    bool up = e2e::waitFor(
        [&] {
          CommandResult st = cluster_->command("n1", kUser, "qvstatus", {});
          last = st.out + st.err;
          std::vector<std::string> a = e2e::rowOf(st.out, "n1"), b = e2e::rowOf(st.out, "n2");
          return st.status == 0 && a.size() >= 5 && b.size() >= 5 && a[4] == "Idle" && b[4] == "Idle";
        },
        kDeadline);
    return up ? "" : "qvstatus on n1 shows the startds of n1 and n2 Idle:\n" + last;
  }

  e2e::NetHosts net_;
  std::string top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

#define START_ALL()                                            \
  do {                                                         \
    std::string host_, log_, stage_ = startAll(&host_, &log_); \
    E2E_STAGE(*cluster_, stage_.empty(), host_, stage_, log_); \
  } while (0)

TEST_F(GangCluster, AJobRunsToCompletionAndOfThreeTwoRunAtOnceWhileTheThirdWaits) {
  START_ALL();
  // The negotiator runs the gang scheduler: its settings and the cycle's lines, never "not built".
  std::string nlog = cluster_->log("cm", "NegotiatorLog");
  for (const char* line :
       {"The GANG scheduler will be used.", "Gang Matrix Node Subset Size = ", "Gang Matrix Broadcast Cycle = ",
        "Gang Matrix Reorg Cycle = ", "Gang: Begin to create disjoint sets"})
    EXPECT_TRUE(contains(nlog, line)) << line << "\n" << e2e::tail(nlog, 30);
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "Do_Gang_dispatching_time = ", kDeadline), "cm",
            "a gang cycle runs", "NegotiatorLog");
  // The first cycle's matrix reaches both startds (n2's through the masters). With one time
  // slice per machine no startd runs a gang execution engine, so each logs the matrix as
  // received with no engine to hand it to.
  for (const char* h : {"n1", "n2"}) {
    E2E_STAGE(*cluster_, cluster_->awaitLog(h, "StartLog", kNoGee, kDeadline), h,
              "the startd receives its gang matrix and has no engine for it", "StartLog");
    EXPECT_FALSE(contains(cluster_->log(h, "StartLog"), "Gang execution engine started")) << h;
    // A startd that starts holds no matrix: its first report is followed by a request for its
    // machine's, which the negotiator answers.
    E2E_STAGE(*cluster_,
              cluster_->awaitLog("cm", "NegotiatorLog", std::string("Request for Matrix Refresh received from ") + h,
                                 kDeadline),
              "cm", std::string("the negotiator takes the matrix request of ") + h, "NegotiatorLog");
    E2E_STAGE(
        *cluster_,
        cluster_->awaitLog(h, "StartLog", "RequestMatrixOutboundTransaction::do_command(): request sent", kDeadline), h,
        "the startd's matrix request is answered", "StartLog");
  }

  // One serial job runs straight through as the test user and reaches the history.
  std::string dir = sampleJob("single", false);
  CommandResult sub = cluster_->command("n1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "n1", "qvsubmit on n1: " + sub.out + sub.err, "SchedLog");
  EXPECT_EQ(sub.out, "qvsubmit: The job \"n1.1\" has been submitted.\n");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "Gang: Step n1.1.0 can start at mpl = 0 with number of nodes = 1",
                               kDeadline),
            "cm", "the gang placement starts n1.1.0 in slice 0", "NegotiatorLog");
  bool recorded = e2e::waitFor([&] { return contains(history(), "job n1.1 "); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "n1", "n1.1 completes and reaches n1's history", "SchedLog");
  EXPECT_EQ(e2e::fileText(dir + "/sample.out"), "started\n" + kUser + "\nQORVA_STEP_ID=n1.1.0\n" + dir + "\n");

  // Three jobs that wait for their markers: one slot per machine, so two run and one is Idle.
  std::vector<std::string> dirs = {sampleJob("a", true), sampleJob("b", true), sampleJob("c", true)};
  for (const std::string& d : dirs) {
    CommandResult s = cluster_->command("n1", kUser, "qvsubmit", {"sample.cmd"}, d);
    E2E_STAGE(*cluster_, s.status == 0, "n1", "qvsubmit on n1: " + s.out + s.err, "SchedLog");
  }
  auto started = [&](const std::string& d) { return contains(e2e::fileText(d + "/sample.out"), "started"); };
  auto running = [&] { return std::count_if(dirs.begin(), dirs.end(), started); };
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return running() == 2; }, kDeadline), "cm",
            "two of the three jobs run at once", "NegotiatorLog");
  // Several more gang cycles pass: the third stays Idle while both slots are held.
  std::string cycles = cluster_->log("cm", "NegotiatorLog");
  int seen = e2e::occurrences(cycles, "Do_Gang_dispatching_time = ");
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  return e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), "Do_Gang_dispatching_time = ") >=
                         seen + 3;
                },
                kDeadline),
            "cm", "gang cycles go on while two jobs run", "NegotiatorLog");
  EXPECT_EQ(running(), 2);
  size_t waiting = 0;
  while (waiting < dirs.size() && started(dirs[waiting])) waiting++;
  ASSERT_LT(waiting, dirs.size());
  const std::string waitingId = "n1." + std::to_string(waiting + 2) + ".0";
  EXPECT_EQ(statusOf(waitingId), "I") << cluster_->command("n1", kUser, "qvq", {}).out;
  // The running steps are on different machines, one each.
  std::string q = cluster_->command("n1", kUser, "qvq", {}).out;
  std::vector<std::string> on;
  for (size_t i = 0; i < dirs.size(); i++)
    if (i != waiting) {
      std::vector<std::string> w = e2e::rowOf(q, "n1." + std::to_string(i + 2) + ".0");
      on.push_back(w.empty() ? "" : w.back());
    }
  std::sort(on.begin(), on.end());
  EXPECT_EQ(on, (std::vector<std::string>{"n1", "n2"})) << q;

  // The gang matrix query (100) as the test user, from the slot records (-u) and from the
  // schedules sent: one matrix naming n1 and n2, one CPU each, holding the step running there.
  std::map<std::string, std::string> stepOn;
  for (size_t i = 0; i < dirs.size(); i++)
    if (i != waiting) {
      const std::string id = "n1." + std::to_string(i + 2) + ".0";
      std::vector<std::string> w = e2e::rowOf(q, id);
      if (!w.empty()) stepOn[w.back()] = id;
    }
  const std::string cells = "n1: [" + stepOn["n1"] + "]\nn2: [" + stepOn["n2"] + "]\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-u"}, std::vector<std::string>{}}) {
    std::string last;
    bool shown = e2e::waitFor(
        [&] {
          CommandResult r = cluster_->command("n1", kUser, "qv_query_matrix", args);
          last = r.out + r.err;
          return r.status == 0 && contains(r.out, cells);
        },
        kDeadline);
    E2E_STAGE(*cluster_, shown, "cm",
              "qv_query_matrix " + (args.empty() ? "" : args[0]) + " shows\n" + cells + "got\n" + last,
              "NegotiatorLog");
  }
  // A partial query takes the nodes listed before the first empty name, from the slot records
  // and from the schedules sent alike.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-u", "n1", "", "n2"}, std::vector<std::string>{"n1", "", "n2"}}) {
    CommandResult partial = cluster_->command("n1", kUser, "qv_query_matrix", args);
    EXPECT_EQ(partial.status, 0) << args[0] << ": " << partial.err;
    EXPECT_TRUE(contains(partial.out, "n1: [" + stepOn["n1"] + "]\n")) << args[0] << ": " << partial.out;
    EXPECT_FALSE(contains(partial.out, "n2:")) << args[0] << ": " << partial.out;
  }

  // A matrix refresh (108) asked from n1 as root, a daemon account, is answered 1 and sends
  // n1's startd its matrix again; asked as the test user it is refused and logged, and the
  // negotiator goes on.
  const std::string refreshed = "Request for Matrix Refresh received from n1";
  const std::string received = kNoGee;
  const int refreshedBefore = e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), refreshed);
  const int receivedBefore = e2e::occurrences(cluster_->log("n1", "StartLog"), received);
  CommandResult asDaemon = cluster_->command("n1", "", "qv_query_matrix", {"-r"});
  E2E_STAGE(*cluster_, asDaemon.status == 0 && asDaemon.out == "answer 1\n", "cm",
            "qv_query_matrix -r as root: " + asDaemon.out + asDaemon.err, "NegotiatorLog");
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), refreshed) > refreshedBefore; },
                   kDeadline),
      "cm", "the negotiator takes the tool's matrix request from n1", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return e2e::occurrences(cluster_->log("n1", "StartLog"), received) > receivedBefore; },
                         kDeadline),
            "n1", "n1's startd receives its matrix again", "StartLog");
  CommandResult asUser = cluster_->command("n1", kUser, "qv_query_matrix", {"-r"});
  EXPECT_NE(asUser.status, 0) << asUser.out;
  EXPECT_FALSE(contains(asUser.out, "answer")) << asUser.out;
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog("cm", "NegotiatorLog",
                         "RequestMatrixCmd refused: uid=" + std::to_string(getpwnam(kUser.c_str())->pw_uid), kDeadline),
      "cm", "the negotiator refuses and logs the test user's matrix request", "NegotiatorLog");

  // A report that a matrix could not be delivered (107) is taken from root: the negotiator
  // answers and looks for the matrix, which it does not hold (no identifier is that small).
  // From the test user it is refused and logged.
  const std::string notHeld = "Could not find gang matrix with id = ";
  const int notHeldBefore = e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), notHeld);
  CommandResult failedAsDaemon = cluster_->command("n1", "", "qv_query_matrix", {"-f", "1"});
  E2E_STAGE(*cluster_, failedAsDaemon.status == 0 && failedAsDaemon.out == "answer 1\n", "cm",
            "qv_query_matrix -f as root: " + failedAsDaemon.out + failedAsDaemon.err, "NegotiatorLog");
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), notHeld) > notHeldBefore; },
                   kDeadline),
      "cm", "the negotiator takes root's report of an undelivered matrix", "NegotiatorLog");
  CommandResult failedAsUser = cluster_->command("n1", kUser, "qv_query_matrix", {"-f", "1"});
  EXPECT_NE(failedAsUser.status, 0) << failedAsUser.out;
  EXPECT_FALSE(contains(failedAsUser.out, "answer")) << failedAsUser.out;
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(
                "cm", "NegotiatorLog",
                "CannotSendGangSchedulingMatrixCmd refused: uid=" + std::to_string(getpwnam(kUser.c_str())->pw_uid),
                kDeadline),
            "cm", "the negotiator refuses and logs the test user's undelivered-matrix report", "NegotiatorLog");
  EXPECT_EQ(e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), notHeld), notHeldBefore + 1);

  // A matrix query whose parameters do not decode is logged and closed unanswered; the
  // negotiator goes on answering queries.
  const std::string undecoded = "QueryMatrix: Cannot receive query parameters, the query is not answered.";
  for (const char* kind : {"garbage", "cut"}) {
    SCOPED_TRACE(kind);
    const int before = e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), undecoded);
    CommandResult bad = cluster_->command("n1", kUser, "qv_bad_request", {"cm", "100", kind});
    E2E_STAGE(*cluster_, bad.status == 0 && bad.out == "dealt with: closed unanswered\n", "cm",
              std::string("a matrix query with ") + kind + " parameters is closed unanswered: " + bad.out + bad.err,
              "NegotiatorLog");
    E2E_STAGE(*cluster_,
              e2e::waitFor([&] { return e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), undecoded) > before; },
                           kDeadline),
              "cm", std::string("the negotiator logs the matrix query with ") + kind + " parameters", "NegotiatorLog");
    CommandResult again = cluster_->command("n1", kUser, "qv_query_matrix", {"-u"});
    E2E_STAGE(*cluster_, again.status == 0 && contains(again.out, cells), "cm",
              "the negotiator answers the next matrix query: " + again.out + again.err, "NegotiatorLog");
  }

  // The startd's gang transactions change its schedules: from the test user each is refused
  // before it is read, logged with the sender, and unanswered. From root (a daemon account) a
  // list of no matrices is answered 1, so the tool's requests are ones a startd takes.
  const std::string userId = "uid=" + std::to_string(getpwnam(kUser.c_str())->pw_uid) + "(";
  struct StartdRequest {
    const char* number;
    const char* name;
  } startdRequests[] = {{"104", "DeliverGangSchedulingMatrixCmd"},
                        {"105", "DeliverGangSchedulingMatrixListCmd"},
                        {"106", "CancelGangSchedulingMatrixCmd"},
                        {"109", "SendGangSchedulingMatrixCmd"}};
  for (const char* h : {"n1", "n2"}) {
    for (const StartdRequest& r : startdRequests) {
      SCOPED_TRACE(std::string(h) + " " + r.number);
      const std::string refused = std::string(r.name) + " refused: " + userId;
      const int before = e2e::occurrences(cluster_->log(h, "StartLog"), refused);
      CommandResult asUser = cluster_->command(h, kUser, "qv_query_matrix", {"-s", r.number});
      EXPECT_NE(asUser.status, 0) << asUser.out;
      EXPECT_FALSE(contains(asUser.out, "answer")) << asUser.out;
      E2E_STAGE(
          *cluster_,
          e2e::waitFor([&] { return e2e::occurrences(cluster_->log(h, "StartLog"), refused) > before; }, kDeadline), h,
          "the startd refuses and logs the test user's " + std::string(r.number), "StartLog");
    }
    for (const char* number : {"105", "109"}) {
      CommandResult asDaemon = cluster_->command(h, "", "qv_query_matrix", {"-s", number});
      E2E_STAGE(*cluster_, asDaemon.status == 0 && asDaemon.out == "answer 1\n", h,
                std::string("the startd answers root's empty list (") + number + "): " + asDaemon.out + asDaemon.err,
                "StartLog");
    }
  }

  // One running job ends: its slot goes to the waiting one, and all three complete. Only the
  // machine whose slot changed is sent a matrix; the other node, unchanged, is sent none.
  size_t first = waiting == 0 ? 1 : 0;
  const std::string firstId = "n1." + std::to_string(first + 2) + ".0";
  const std::string freed = stepOn["n1"] == firstId ? "n1" : "n2";
  const std::string other = freed == "n1" ? "n2" : "n1";
  ASSERT_EQ(stepOn[freed], firstId) << q;
  const int freedReceived = e2e::occurrences(cluster_->log(freed, "StartLog"), received);
  const int otherReceived = e2e::occurrences(cluster_->log(other, "StartLog"), received);
  const size_t negotiatorFrom = cluster_->log("cm", "NegotiatorLog").size();
  std::ofstream(dirs[first] + "/marker") << "go\n";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return started(dirs[waiting]); }, kDeadline), "cm",
            "the waiting job starts once a slot is free", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return e2e::occurrences(cluster_->log(freed, "StartLog"), received) > freedReceived; },
                         kDeadline),
            freed, "the startd whose slot changed receives a matrix", "StartLog");
  const std::string unchanged = "Node " + other + " has not changed so it soes not need the matrix";
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return contains(cluster_->log("cm", "NegotiatorLog").substr(negotiatorFrom), unchanged); },
                   kDeadline),
      "cm", "the negotiator sends the unchanged node no matrix", "NegotiatorLog");
  EXPECT_EQ(e2e::occurrences(cluster_->log(other, "StartLog"), received), otherReceived)
      << e2e::tail(cluster_->log(other, "StartLog"), 30);
  for (const std::string& d : dirs) std::ofstream(d + "/marker") << "go\n";
  bool all = e2e::waitFor(
      [&] {
        std::string h = history();
        return contains(h, "job n1.2 ") && contains(h, "job n1.3 ") && contains(h, "job n1.4 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, all, "n1", "the three jobs reach n1's history", "SchedLog");
  EXPECT_FALSE(contains(cluster_->log("cm", "NegotiatorLog"), "not built"));
}

// A negotiator killed while a job runs on each machine and started again learns both steps
// from the schedd's resend, gives them their slots back in its first cycle, keeps the third job
// waiting (no slot is booked twice), and both running jobs complete.
TEST_F(GangCluster, ARestartedNegotiatorGivesTheRunningStepsTheirSlotsBack) {
  START_ALL();
  std::vector<std::string> dirs = {sampleJob("a", true), sampleJob("b", true), sampleJob("c", true)};
  for (const std::string& d : dirs) {
    CommandResult s = cluster_->command("n1", kUser, "qvsubmit", {"sample.cmd"}, d);
    E2E_STAGE(*cluster_, s.status == 0, "n1", "qvsubmit on n1: " + s.out + s.err, "SchedLog");
  }
  auto started = [&](const std::string& d) { return contains(e2e::fileText(d + "/sample.out"), "started"); };
  auto running = [&] { return std::count_if(dirs.begin(), dirs.end(), started); };
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return running() == 2; }, kDeadline), "cm",
            "two of the three jobs run at once", "NegotiatorLog");
  size_t waiting = 0;
  while (waiting < dirs.size() && started(dirs[waiting])) waiting++;
  ASSERT_LT(waiting, dirs.size());
  const std::string waitingId = "n1." + std::to_string(waiting + 1) + ".0";
  std::vector<std::string> runningIds;
  for (size_t i = 0; i < dirs.size(); i++)
    if (i != waiting) runningIds.push_back("n1." + std::to_string(i + 1) + ".0");

  // The kill and the new negotiator; its part of the log begins at its second start line.
  const std::string startLine = "The GANG scheduler will be used.";
  ASSERT_EQ(e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), startLine), 1);
  ASSERT_EQ(cluster_->stopDaemon("cm", "Qorva_negotiator", SIGKILL), 0);
  E2E_STAGE(*cluster_, cluster_->startDaemon("cm", "Qorva_negotiator") != 0, "cm", "fork of the second negotiator",
            "NegotiatorLog");
  const e2e::ClusterPorts& p = cluster_->spec().ports;
  for (int port : {p.negotiatorStream, p.negotiatorCollector})
    E2E_STAGE(*cluster_, cluster_->awaitPort("cm", port, kDeadline), "cm",
              "the second negotiator accepts on " + std::to_string(port), "NegotiatorLog");
  auto since = [&] {
    std::string l = cluster_->log("cm", "NegotiatorLog");
    size_t at = l.rfind(startLine);
    return e2e::occurrences(l, startLine) >= 2 && at != std::string::npos ? l.substr(at) : std::string();
  };
  const std::string recoveryBegins = "Gang:: scheduling recovery job steps\n";
  const std::string recoveryEnds = "Gang:: done scheduling recovery job steps\n";
  for (const std::string& id : runningIds)
    E2E_STAGE(
        *cluster_,
        e2e::waitFor([&] { return contains(since(), "Running Step " + id + " enqueued to recoverypath"); }, kDeadline),
        "cm", "the second negotiator learns running " + id + " from the schedd's resend", "NegotiatorLog");
  auto dequeued = [](const std::string& id) {
    return "Gang::reassigned step: Step " + id + " dequeued from recoverypath";
  };
  for (const std::string& id : runningIds)
    E2E_STAGE(*cluster_,
              e2e::waitFor(
                  [&] {
                    const std::string l = since();
                    return contains(l, dequeued(id)) &&
                           e2e::occurrences(l, recoveryBegins) == e2e::occurrences(l, recoveryEnds);
                  },
                  kDeadline),
              "cm", "a gang cycle gives recovered " + id + " its slot back", "NegotiatorLog");
  const std::string unavailable = " but it is unavailable since not on the severpath";
  int recoveryPasses = 0;
  // Each recovered step leaves the recovery queue in the first recovery pass that finds its
  // machine available (the startds report to the new negotiator in their own time); in every
  // pass before, the log says its machine is not available yet.
  {
    const std::string l = since();
    std::vector<std::string> blocks;
    for (size_t from = l.find(recoveryBegins); from != std::string::npos; from = l.find(recoveryBegins, from + 1)) {
      const size_t to = l.find(recoveryEnds, from);
      ASSERT_NE(to, std::string::npos) << e2e::tail(l, 40);
      blocks.push_back(l.substr(from, to - from));
    }
    ASSERT_FALSE(blocks.empty()) << e2e::tail(l, 40);
    for (const std::string& id : runningIds) {
      SCOPED_TRACE(id);
      EXPECT_EQ(e2e::occurrences(l, dequeued(id)), 1);
      size_t leftIn = blocks.size();
      for (size_t i = 0; i < blocks.size() && leftIn == blocks.size(); i++)
        if (contains(blocks[i], dequeued(id))) leftIn = i;
      ASSERT_LT(leftIn, blocks.size());
      for (size_t i = 0; i < leftIn; i++)
        EXPECT_TRUE(contains(blocks[i], "Gang::reschedule_step " + id + " using machine n1" + unavailable) ||
                    contains(blocks[i], "Gang::reschedule_step " + id + " using machine n2" + unavailable))
            << blocks[i];
    }
    recoveryPasses = static_cast<int>(blocks.size());
  }
  // Cycles go on; the third job stays Idle while the recovered steps hold both slots.
  const int seen = e2e::occurrences(since(), "Do_Gang_dispatching_time = ");
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return e2e::occurrences(since(), "Do_Gang_dispatching_time = ") >= seen + 3; }, kDeadline),
      "cm", "gang cycles go on after the recovery", "NegotiatorLog");
  // Once both are back, no pass schedules recovery any more.
  EXPECT_EQ(e2e::occurrences(since(), recoveryBegins), recoveryPasses);
  EXPECT_EQ(running(), 2);
  EXPECT_EQ(statusOf(waitingId), "I") << cluster_->command("n1", kUser, "qvq", {}).out;
  EXPECT_FALSE(contains(since(), "Gang: Step " + waitingId + " can start")) << e2e::tail(since(), 40);
  for (const std::string& id : runningIds) EXPECT_EQ(statusOf(id), "R") << id;
  // The new negotiator's slot records hold each recovered step in slice 0 of its own machine.
  std::string q = cluster_->command("n1", kUser, "qvq", {}).out;
  std::map<std::string, std::string> stepOn;
  for (const std::string& id : runningIds) {
    std::vector<std::string> w = e2e::rowOf(q, id);
    if (!w.empty()) stepOn[w.back()] = id;
  }
  ASSERT_EQ(stepOn.size(), 2u) << q;
  const std::string cells = "n1: [" + stepOn["n1"] + "]\nn2: [" + stepOn["n2"] + "]\n";
  CommandResult slots = cluster_->command("n1", kUser, "qv_query_matrix", {"-u"});
  EXPECT_EQ(slots.status, 0) << slots.err;
  EXPECT_TRUE(contains(slots.out, cells)) << "expected\n" << cells << "got\n" << slots.out;

  // The two running jobs end normally; the third then gets a slot, and all three complete.
  for (size_t i = 0; i < dirs.size(); i++)
    if (i != waiting) std::ofstream(dirs[i] + "/marker") << "go\n";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return started(dirs[waiting]); }, kDeadline), "cm",
            "the waiting job starts once a recovered step ends", "NegotiatorLog");
  std::ofstream(dirs[waiting] + "/marker") << "go\n";
  bool all = e2e::waitFor(
      [&] {
        std::string h = history();
        return contains(h, "job n1.1 ") && contains(h, "job n1.2 ") && contains(h, "job n1.3 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, all, "n1", "the three jobs reach n1's history", "SchedLog");
  const std::string h = history();
  for (size_t i = 0; i < dirs.size(); i++) {
    const std::string id = "n1." + std::to_string(i + 1) + ".0";
    EXPECT_TRUE(contains(h, "step " + id + " state COMPLETED completion 0 exit 0")) << id << "\n" << h;
    EXPECT_EQ(e2e::fileText(dirs[i] + "/sample.out"),
              "started\n" + kUser + "\nQORVA_STEP_ID=" + id + "\n" + dirs[i] + "\n");
  }
}

}  // namespace
