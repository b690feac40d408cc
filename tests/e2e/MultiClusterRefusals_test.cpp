// Requests for other clusters that are refused, end to end: each row's text comes on the
// command's own printer with its status, and nothing is lost or left: neither cluster lists a
// new job, neither spool keeps its files, no history has it, every file of the scratch
// directory is as it was, and a job that was to move or to be cancelled still waits Idle on e1.
#include <ctype.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/TwoClusterFixture.h"

namespace {

using namespace multi_cluster_test;

// A refused request: who runs which command on e1 with which words, the texts of its own
// printer, in order, its status, and a line the submitting schedd logs ("" none; "%J" stands
// for the job's id the texts name). qvsubmit tells on standard error why a job was not taken;
// qvcancel, qvq and qvmovejob print on standard output.
struct Refusal {
  const char* name;
  std::string user;
  std::vector<std::string> args;
  std::vector<std::string> texts;
  int status;
  std::string schedLine;
  std::string jobLines = "";  // lines qvsubmit's job command file adds before its "# @ queue"
  std::string program = "qvsubmit";
};

// The job id a refusal names after "The job " ("" when none).
std::string jobNamed(const std::string& text) {
  const std::string key = "The job e1.";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  size_t end = at + key.size();
  while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) end++;
  return text.substr(at + 8, end - at - 8);
}

class Refusals : public TwoClusters {
 protected:
  // The job every qvsubmit row sends: a program that would only print who runs it, with the
  // row's own lines. Its directory is the sender's own under x/east.
  std::string jobFor(const std::string& user, const std::string& lines = "") {
    const std::string dir = user == kUser ? xPath("east") : xPath("east/" + user);
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(putFile(dir + "/job.cmd", "# @ executable = job.sh\n# @ output = job.out\n" + lines + "# @ queue\n",
                        0644, user));
    EXPECT_TRUE(putFile(dir + "/job.sh", "#!/bin/sh\nid -un\n", 0755, user));
    if (user != kUser) {
      passwd* pw = getpwnam(user.c_str());
      EXPECT_EQ(chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    return dir;
  }

  // The step ids host's qvq lists, one a line; qvq's words instead when it fails.
  std::string listedOn(const std::string& host) {
    CommandResult q = on(host, kUser, "qvq", {});
    if (q.status != 0) return "qvq failed with status " + std::to_string(q.status) + ":\n" + q.out + q.err;
    std::string ids;
    std::istringstream in(q.out);
    for (std::string line; std::getline(in, line);) {
      const std::string first = line.substr(0, line.find(' '));
      if (first.rfind("e1.", 0) == 0 || first.rfind("w1.", 0) == 0) ids += first + "\n";
    }
    return ids;
  }

  // The ST column of step's row in e1's qvq listing ("" when not listed).
  std::string stateOnE1(const std::string& step) {
    std::vector<std::string> row = e2e::rowOf(on("e1", kUser, "qvq", {}).out, step);
    return row.size() > 4 ? row[4] : std::string();
  }

  // What a row may not change: each cluster's listing, history and spool files.
  std::string queues() {
    std::string all;
    for (const char* host : {"e1", "w1"})
      all += std::string("qvq on ") + host + ":\n" + listedOn(host) + "history of " + host + ":\n" + history(host) +
             "spool of " + host + ":\n" + spoolJobFiles(host);
    return all;
  }

  // Runs each row, checking its text, its status, its log line and that nothing is lost or
  // left: the queues as before (the schedd lets go of a refused job right after its answer),
  // the scratch directory as it was and idle_, when set, Idle on e1 and not held (a refused
  // move lets go of its hold after its answer).
  void refuse(const std::vector<Refusal>& rows) {
    for (const Refusal& r : rows) {
      SCOPED_TRACE(r.name);
      const std::string dir = r.program == "qvsubmit" ? jobFor(r.user, r.jobLines) : std::string();
      const std::string files = snapshot(xPath());
      const std::string before = queues();
      CommandResult run = on("e1", r.user, r.program, r.args, dir);
      const std::string& said = r.program == "qvsubmit" ? run.err : run.out;
      EXPECT_EQ(run.status, r.status) << "out:\n" << run.out << "err:\n" << run.err;
      EXPECT_TRUE(inOrder(said, r.texts)) << "out:\n" << run.out << "err:\n" << run.err;
      const std::string id = jobNamed(said);
      if (!r.schedLine.empty()) {
        std::string line = r.schedLine;
        line.replace(line.find("%J"), 2, id);
        EXPECT_FALSE(id.empty()) << said;
        EXPECT_TRUE(contains(log("e1", "SchedLog"), line)) << line << "\n" << e2e::tail(log("e1", "SchedLog"), 20);
      }
      std::string now, state;
      e2e::waitFor(
          [&] {
            now = queues();
            state = idle_.empty() ? "" : stateOnE1(idle_);
            return now == before && (idle_.empty() || state == "I");
          },
          kDeadline);
      EXPECT_EQ(now, before);
      if (!idle_.empty()) {
        EXPECT_EQ(state, "I") << idle_ << " on e1";
      }
      EXPECT_EQ(snapshot(xPath()), files);
    }
  }

  std::string idle_;  // the step that waits Idle on e1 through the rows ("" none)
};

const std::string kNotSubmitted = "qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n";

TEST_F(Refusals, AJobForAnUnknownUnreachableOrUnchosenClusterOrFromAUserWestDoesNotIncludeIsRefusedAndLeavesNothing) {
  START_BOTH();
  refuse({
      {"north, whose gateway answers nothing",
       kUser,
       {"-X", "north", "job.cmd"},
       {"qvsubmit: 2539-837 The job e1.", " failed to connect to the remote Schedd.\n", kNotSubmitted},
       254,
       "Failed to send remote job %J to Schedd on n1, 6 times."},
      {"two clusters and no CLUSTER_METRIC to choose between them",
       kUser,
       {"-X", "west", "north", "job.cmd"},
       {"qvsubmit: 2539-828 The job e1.",
        " requested cluster_metric decision, but the cluster is not configured for CLUSTER_METRIC.\n", kNotSubmitted},
       255,
       ""},
      {"an unknown cluster",
       kUser,
       {"-X", "nowhere", "job.cmd"},
       {"qvsubmit: 2512-256 An outbound schedd for cluster nowhere is not configured.\n", kNotSubmitted},
       252,
       ""},
      {"qvtest2, whom west does not include",
       kOtherUser,
       {"-X", "west", "job.cmd"},
       {"The user " + kOtherUser + " is not included in cluster west.", kNotSubmitted},
       255,
       ""},
  });

  // Last, as it stays: w1's schedd drained takes no job from another cluster.
  CommandResult drain = on("w1", "qorva", "qvctl", {"drain", "schedd"});
  MC_STAGE("w1", drain.status == 0, "qvctl drain schedd on w1: " + drain.out + drain.err, "MasterLog");
  std::string st;
  const bool drained = e2e::waitFor(
      [&] {
        CommandResult s = on("w1", kUser, "qvstatus", {});
        st = s.out + s.err;
        const std::vector<std::string> row = e2e::rowOf(s.out, "w1");
        return row.size() > 1 && row[1] == "Drned";
      },
      kDeadline);
  MC_STAGE("w1", drained, "qvstatus on w1 shows its schedd Drned:\n" + st, "SchedLog");
  refuse({{"w1's schedd drained",
           kUser,
           {"-X", "west", "job.cmd"},
           {"qvsubmit: 2539-844 The selected inbound Schedd w1 is in the drained state.\n", kNotSubmitted},
           255,
           ""}});
}

// A cluster input file its owner cannot read stops the job on e1, before anything reaches w1.
TEST_F(Refusals, AnInputFileItsOwnerCannotReadRefusesTheJobAndLeavesNothing) {
  START_BOTH();
  refuse({{"the input's local name is x/secret, which qvtest cannot read",
           kUser,
           {"-X", "west", "job.cmd"},
           {"2539-890 The qvuserproxy child process of the Schedd on e1 could not copy all files.\n",
            "2539-868 Cannot open the input file " + xPath("secret") + ", errno = 13 (Permission denied).\n",
            kNotSubmitted},
           255,
           "",
           "# @ cluster_input_file = " + xPath("secret") + ", " + xPath("west/in.txt") + "\n"}});
  EXPECT_FALSE(std::filesystem::exists(xPath("west/in.txt")));
}

// A cluster input file whose remote name qvtest cannot write on west: w1 refuses the job with
// its proxy's reason, and neither side keeps a copy.
TEST_F(Refusals, AnInputThatCannotBePlacedOnW1RefusesTheJobAndLeavesNothing) {
  START_BOTH();
  ASSERT_TRUE(putFile(xPath("east/in.txt"), "hello\n", 0644, kUser));
  refuse({
      {"the input's remote name is in x/ro, where qvtest cannot write",
       kUser,
       {"-X", "west", "job.cmd"},
       {"2539-890", "2539-866 Cannot open output file", kNotSubmitted},
       255,
       "",
       "# @ cluster_input_file = " + xPath("east/in.txt") + ", " + xPath("ro/in.txt") + "\n"},
  });
  EXPECT_FALSE(std::filesystem::exists(xPath("ro/in.txt")));
  EXPECT_FALSE(std::filesystem::exists(xPath("west/in.txt")));
}

// A cluster output file whose local name qvtest cannot write on east: the job completes, the
// owner is mailed why, and the copy under x/west is kept.
TEST_F(Refusals, AnOutputThatCannotBePlacedHomeIsMailedAndItsCopyUnderWestIsKept) {
  START_BOTH();
  const std::string dir =
      jobFor(kUser, "# @ cluster_output_file = " + xPath("ro/out.txt") + ", " + xPath("west/out.txt") + "\n");
  ASSERT_TRUE(putFile(dir + "/job.sh", "#!/bin/sh\necho made > " + xPath("west/out.txt") + "\n", 0755, kUser));
  CommandResult sub = on("e1", kUser, "qvsubmit", {"-X", "west", "job.cmd"}, dir);
  MC_STAGE("e1", sub.status == 0, "qvsubmit -X west job.cmd ends with status 0: " + sub.out + sub.err, "SchedLog");
  MC_STAGE("w1", e2e::waitFor([&] { return contains(history("w1"), "step e1.1.0 state COMPLETED"); }, kDeadline),
           "w1's history has e1.1.0 COMPLETED:\n" + history("w1"), "SchedLog");
  MC_STAGE(
      "e1",
      e2e::waitFor([&] { return contains(mail("e1"), "2539-890") && contains(mail("e1"), "2539-866"); }, kDeadline),
      "e1's mail recorder has a mail to qvtest with 2539-890 and 2539-866:\n" + mail("e1"), "SchedLog");
  EXPECT_TRUE(contains(mail("e1"), "to " + kUser)) << mail("e1");
  EXPECT_EQ(e2e::fileText(xPath("west/out.txt")), "made\n");
  EXPECT_FALSE(std::filesystem::exists(xPath("ro/out.txt")));
}

// A job no machine can run waits Idle on e1: the step the cancels name and the job the moves
// would take away. Each request for a cluster that does not exist, or for north, whose gateway
// answers nothing, is refused with its text and leaves the job as it was.
TEST_F(Refusals, CancelQueryAndMoveForAnUnknownOrUnreachableClusterAreRefusedAndTheJobStaysIdleOnE1) {
  START_BOTH();
  const std::string dir = xPath("east");
  ASSERT_TRUE(putFile(dir + "/idle.cmd",
                      "# @ executable = job.sh\n# @ output = idle.out\n"
                      "# @ requirements = (Machine == \"nomachine\")\n# @ queue\n",
                      0644, kUser));
  ASSERT_TRUE(putFile(dir + "/job.sh", "#!/bin/sh\nid -un\n", 0755, kUser));
  CommandResult sub = on("e1", kUser, "qvsubmit", {"idle.cmd"}, dir);
  const std::string job = submittedId(sub.out);
  MC_STAGE("e1", sub.status == 0 && !job.empty(), "qvsubmit idle.cmd on e1: " + sub.out + sub.err, "SchedLog");
  const std::string step = job + ".0";
  std::string state;
  MC_STAGE("e1", e2e::waitFor([&] { return (state = stateOnE1(step)) == "I"; }, kDeadline),
           "qvq on e1 shows " + step + " Idle (it shows \"" + state + "\")", "NegotiatorLog");
  idle_ = step;

  const std::string notSent = "qvcancel: 2512-283 Cancel command has not been sent to the central manager.\n";
  refuse({
      {"qvcancel for an unknown cluster",
       kUser,
       {"-X", "nowhere", step},
       {"RemoteCmd: 2512-256 An outbound schedd for cluster \"nowhere\" is not configured.\n", notSent},
       1,
       "",
       "",
       "qvcancel"},
      {"qvmovejob to an unknown cluster",
       "qorva",
       {"-C", "nowhere", "-j", job},
       {"Qorva_schedd: 2512-256 An outbound schedd for cluster nowhere is not configured.\n"},
       1,
       "",
       "",
       "qvmovejob"},
      // The query goes by e1's schedd, whose give-up on north's n1 comes first.
      {"qvq for north, whose gateway answers nothing",
       kUser,
       {"-X", "north"},
       {"RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster north.\n",
        "qvq: 2512-304 An error occurred while receiving data from the Qorva_negotiator daemon in cluster north.\n"},
       1,
       "",
       "",
       "qvq"},
      // What e1's schedd answers when every inbound schedd of north failed.
      {"qvcancel for north",
       kUser,
       {"-X", "north", step},
       {"RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster north.\n",
        notSent},
       1,
       "",
       "",
       "qvcancel"},
      // After the refused move above, so the job must have lost that move's mark to get this far.
      {"qvmovejob to north",
       "qorva",
       {"-C", "north", "-j", job},
       {"Job " + job + " assigned to local outbound Schedd e1.\n",
        "qvmovejob: 2539-837 The job " + job + " failed to connect to the remote Schedd.\n"},
       1,
       "Failed to send remote job %J to Schedd on n1, 6 times.",
       "",
       "qvmovejob"},
  });
}

// An installation exit that prints nothing: the cluster whose configuration names it under
// which keyword, and the submission it refuses with which text ("%P" stands for the exit's
// path).
struct SilentExit {
  const char* name;
  const char* cluster;
  const char* keyword;
  std::vector<std::string> args;
  std::string text;
};

class RefusalBySilentExit : public Refusals, public ::testing::WithParamInterface<SilentExit> {
 protected:
  std::string exitPath() const { return top_ + "/exits/silent.sh"; }
  std::map<std::string, std::string> extraConfig(const std::string& cluster) const override {
    if (cluster == GetParam().cluster) return {{GetParam().keyword, exitPath()}};
    return {};
  }
  void SetUp() override {
    Refusals::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(top_ + "/exits");
    chmod((top_ + "/exits").c_str(), 0755);
    ASSERT_TRUE(putFile(exitPath(), "#!/bin/sh\nexit 0\n", 0755, ""));
  }
};

TEST_P(RefusalBySilentExit, AnExitThatNamesNothingRefusesTheJobAndLeavesNothing) {
  START_BOTH();
  const SilentExit& e = GetParam();
  std::string text = e.text;
  const size_t at = text.find("%P");
  if (at != std::string::npos) text.replace(at, 2, exitPath());
  refuse({{e.name, kUser, e.args, {text, kNotSubmitted}, 255, ""}});
}

INSTANTIATE_TEST_SUITE_P(
    RefusalByExit, RefusalBySilentExit,
    ::testing::Values(SilentExit{"EastsClusterMetric",
                                 "east",
                                 "CLUSTER_METRIC",
                                 {"-X", "west", "north", "job.cmd"},
                                 "qvsubmit:  The cluster_metric installation exit returned NULL cluster name.\n"},
                      SilentExit{"WestsUserMapper",
                                 "west",
                                 "CLUSTER_USER_MAPPER",
                                 {"-X", "west", "job.cmd"},
                                 "2539-831 The Schedd did not receive the mapped user name from the user mapper "
                                 "program %P.\n"}),
    [](const ::testing::TestParamInfo<SilentExit>& info) { return std::string(info.param.name); });

}  // namespace
