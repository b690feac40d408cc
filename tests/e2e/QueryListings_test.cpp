// The query listings across namespace hosts cm, ex1 and ex2, answered by the real daemons: each
// host runs its own master with a schedd and a startd (cm the negotiator too), consumables are
// enforced, and the machine stanzas give class small one slot on cm, two on ex1 and three on
// ex2, and No_Class four on each (four starters on every machine). Skipped with the reason where namespaces cannot be made; a stage the daemons
// do not reach fails the case with where the road breaks.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "tests/e2e/ClusterRun.h"
#include "tests/e2e/NetHosts.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
constexpr int kDeadline = 90000;
const char* const kHosts[] = {"cm", "ex1", "ex2"};

class QueryListings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::NetHosts::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    char t[] = "/tmp/qv_e2e_listings.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    std::string error;
    ASSERT_EQ(net_.create({"cm", "ex1", "ex2"}, top_ + "/hosts", &error), 0) << error;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {{"cm", true, true, 4}, {"ex1", true, true, 4}, {"ex2", true, true, 4}};
    s.ports = e2e::ClusterPorts::pickFree();
    s.extra = {{"WLM_ENABLE", "true"}};
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    cluster_->setHostEntry([this](const std::string& h) { return net_.entry(h); });
    ASSERT_EQ(cluster_->create(&error), 0) << error;
    // The negotiator reads each machine's classes from its stanza of the administration file,
    // which every host keeps a copy of.
    const std::pair<const char*, int> slots[] = {{"cm", 1}, {"ex1", 2}, {"ex2", 3}};
    for (const char* h : kHosts) {
      const std::string admin = e2e::hostDir(cluster_->spec(), h) + "/admin";
      std::string text = e2e::fileText(admin);
      for (const auto& [m, n] : slots) {
        const std::string stanza = std::string(m) + ": type = machine\n";
        ASSERT_NE(text.find(stanza), std::string::npos) << text;
        text.replace(text.find(stanza), stanza.size(),
                     stanza + "    class = No_Class(4) small(" + std::to_string(n) + ")\n");
      }
      std::ofstream(admin, std::ios::trunc) << text << "small: type = class\n    class_comment = \"summed\"\n";
    }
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

  // Starts the three masters and waits until every daemon accepts connections and qvstatus on
  // cm shows the three startds Idle. "" when so, else the broken stage (its host and log in
  // the outputs).
  std::string startAll(std::string* host, std::string* logName) {
    const e2e::ClusterPorts& p = cluster_->spec().ports;
    for (const char* h : kHosts)
      if (cluster_->startMaster(h) == 0) return std::string("fork of the master of ") + h;
    *host = "cm";
    *logName = "NegotiatorLog";
    for (int port : {p.negotiatorStream, p.negotiatorCollector})
      if (!cluster_->awaitPort("cm", port, kDeadline)) return "the negotiator accepts on " + std::to_string(port);
    for (const char* h : kHosts) {
      *host = h;
      *logName = "SchedLog";
      if (!cluster_->awaitPort(h, p.scheddStream, kDeadline)) return "the schedd accepts connections";
      *logName = "StartLog";
      if (!cluster_->awaitPort(h, p.startdStream, kDeadline)) return "the startd accepts connections";
    }
    *host = "cm";
    *logName = "NegotiatorLog";
    std::string last;
    bool up = e2e::waitFor(
        [&] {
          CommandResult st = cluster_->command("cm", kUser, "qvstatus", {});
          last = st.out + st.err;
          for (const char* h : kHosts) {
            std::vector<std::string> row = e2e::rowOf(st.out, h);
            if (st.status != 0 || row.size() < 5 || row[4] != "Idle") return false;
          }
          return true;
        },
        kDeadline);
    return up ? "" : "qvstatus on cm shows the startds of cm, ex1 and ex2 Idle:\n" + last;
  }

  // Submits on cm the sample job of class small, kept on machine, waiting for its marker; its
  // work directory.
  std::string submitOn(const std::string& name, const std::string& machine, std::string* failure) {
    std::string d = e2e::hostDir(cluster_->spec(), "cm") + "/work/" + name;
    std::filesystem::create_directories(d);
    for (const char* f : {"sample.cmd", "sample_job.sh"})
      std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/" + f, d + "/" + f,
                                 std::filesystem::copy_options::overwrite_existing);
    std::string text = e2e::fileText(d + "/sample.cmd");
    text.replace(text.find("# @ notification = complete"), 27, "# @ notification = never");
    text.replace(text.find("# @ queue"), 9,
                 "# @ class = small\n# @ requirements = (Machine == \"" + machine + "\")\n# @ queue");
    std::ofstream(d + "/sample.cmd", std::ios::trunc) << text;
    passwd* pw = getpwnam(kUser.c_str());
    for (const auto& e : std::filesystem::recursive_directory_iterator(d))
      lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, d);
    if (sub.status != 0) *failure = "qvsubmit of " + name + " on cm: " + sub.out + sub.err;
    return d;
  }

  // Waits until qvq -r on cm lists exactly the rows wanted ("<step>!<state>!<machine>" each);
  // the last listing in *last.
  bool awaitSteps(const std::string& wanted, std::string* last) {
    return e2e::waitFor(
        [&] {
          return (*last = cluster_->command("cm", kUser, "qvq", {"-r", "%id", "%st", "%h"}).out) == wanted;
        },
        kDeadline);
  }

  // The Free and Max columns of class's row in qvclass on cm, "" each when not listed.
  std::pair<std::string, std::string> classSlots(const std::string& name, std::string* listing) {
    CommandResult c = cluster_->command("cm", kUser, "qvclass", {});
    *listing = c.out + c.err;
    std::vector<std::string> row = e2e::rowOf(c.out, name);
    if (c.status != 0 || row.size() < 5) return {"", ""};
    return {row[3], row[4]};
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

// Two steps run at once, one on ex1 and one on ex2: qvq -w prints each step's heading and the
// answer of the startd of its machine (the real startd enforces no workload-manager resources).
TEST_F(QueryListings, WorkloadStatisticsOfStepsOnTwoMachines) {
  START_ALL();
  std::string failure;
  const std::string dirs[] = {submitOn("onex1", "ex1", &failure), submitOn("onex2", "ex2", &failure)};
  E2E_STAGE(*cluster_, failure.empty(), "cm", failure, "SchedLog");
  std::string listed;
  E2E_STAGE(*cluster_, awaitSteps("cm.1.0!R!ex1\ncm.2.0!R!ex2\n", &listed), "cm",
            "qvq -r shows cm.1.0 running on ex1 and cm.2.0 on ex2:\n" + listed, "NegotiatorLog");

  const std::string notEnforced = ":\n\tConsumable Resources are not being enforced.\n";
  CommandResult w = cluster_->command("cm", kUser, "qvq", {"-w"});
  EXPECT_EQ(0, w.status) << w.out << w.err;
  EXPECT_EQ("=============== Job Step cm.1.0 ===============\nex1" + notEnforced +
                "=============== Job Step cm.2.0 ===============\nex2" + notEnforced,
            w.out)
      << w.err;
  // Asked from another host, and of one startd directly.
  CommandResult fromEx1 = cluster_->command("ex1", kUser, "qvq", {"-w"});
  EXPECT_EQ(0, fromEx1.status) << fromEx1.err;
  EXPECT_EQ(w.out, fromEx1.out) << fromEx1.err;
  CommandResult direct = cluster_->command("cm", kUser, "qvq", {"-w", "-h", "ex2", "-j", "cm.2.0"});
  EXPECT_EQ(0, direct.status) << direct.err;
  EXPECT_EQ("ex2" + notEnforced, direct.out) << direct.err;

  for (const std::string& d : dirs) std::ofstream(d + "/marker") << "go\n";
  std::string after;
  bool ended = e2e::waitFor(
      [&] {
        return (after = cluster_->command("cm", kUser, "qvq", {"-w"}).out) ==
               "qvq: There is currently no job status to report.\n";
      },
      kDeadline);
  EXPECT_TRUE(ended) << after;
}

// qvclass adds each class's slots over the three machines (small: 1 + 2 + 3, No_Class: 4 on
// each); a running step of small takes one of its free slots and one starter of its machine.
TEST_F(QueryListings, ClassSlotsAreSummedOverTheThreeMachines) {
  START_ALL();
  std::string listing;
  std::pair<std::string, std::string> small, none;
  bool summed = e2e::waitFor(
      [&] {
        small = classSlots("small", &listing);
        none = classSlots("No_Class", &listing);
        return small == std::make_pair(std::string("6"), std::string("6")) &&
               none == std::make_pair(std::string("12"), std::string("12"));
      },
      kDeadline);
  E2E_STAGE(*cluster_, summed, "cm", "qvclass sums small to 6/6 and No_Class to 12/12:\n" + listing, "NegotiatorLog");
  EXPECT_TRUE(contains(listing, "Name                 MaxJobCPU     MaxProcCPU  Free   Max  Description\n")) << listing;
  EXPECT_TRUE(contains(listing, "  summed\n")) << listing;
  EXPECT_FALSE(contains(listing, "MAX_STARTERS")) << "no machine has fewer starters than slots:\n" << listing;

  std::string failure;
  const std::string dir = submitOn("onex2", "ex2", &failure);
  E2E_STAGE(*cluster_, failure.empty(), "cm", failure, "SchedLog");
  std::string listed;
  E2E_STAGE(*cluster_, awaitSteps("cm.1.0!R!ex2\n", &listed), "cm", "qvq -r shows cm.1.0 running on ex2:\n" + listed,
            "NegotiatorLog");
  bool taken = e2e::waitFor(
      [&] {
        small = classSlots("small", &listing);
        none = classSlots("No_Class", &listing);
        return small == std::make_pair(std::string("5"), std::string("6")) &&
               none == std::make_pair(std::string("11"), std::string("12"));
      },
      kDeadline);
  EXPECT_TRUE(taken) << "while cm.1.0 runs on ex2, small 5/6 and No_Class 11/12:\n" << listing;
  // One class named: only its line.
  CommandResult one = cluster_->command("cm", kUser, "qvclass", {"small"});
  EXPECT_EQ(0, one.status) << one.err;
  std::vector<std::string> row = e2e::rowOf(one.out, "small");
  EXPECT_TRUE(row.size() >= 5 && row[3] == "5" && row[4] == "6") << one.out;
  EXPECT_TRUE(e2e::rowOf(one.out, "No_Class").empty()) << one.out;

  std::ofstream(dir + "/marker") << "go\n";
  bool back = e2e::waitFor(
      [&] { return classSlots("small", &listing) == std::make_pair(std::string("6"), std::string("6")); }, kDeadline);
  EXPECT_TRUE(back) << "small is 6/6 again once the step ended:\n" << listing;
}

}  // namespace
