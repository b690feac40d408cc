// Submissions to other clusters that are refused, end to end: each row's text comes on
// qvsubmit's output with its status, and nothing is lost or left: neither cluster lists the
// job, neither spool keeps its files, no history has it and every file of the scratch
// directory is as it was.
#include <ctype.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/TwoClusterFixture.h"

namespace {

using namespace multi_cluster_test;

// A refused submission: who sends it with which words, the texts of its standard error (where
// qvsubmit tells why a job was not taken), in order, its status, and a line the submitting
// schedd logs ("" none; "%J" stands for the job's id).
struct Refusal {
  const char* name;
  std::string user;
  std::vector<std::string> args;
  std::vector<std::string> texts;
  int status;
  std::string schedLine;
  std::string jobLines = "";  // lines the job command file adds before its "# @ queue"
};

// Whether each of wanted is found in text, each after the one before.
bool inOrder(const std::string& text, const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const std::string& w : wanted) {
    const size_t found = text.find(w, at);
    if (found == std::string::npos) return false;
    at = found + w.size();
  }
  return true;
}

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
  // The job every row sends: a program that would only print who runs it, with the row's own
  // lines. Its directory is the sender's own under x/east.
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

  // Runs each row, checking its text, its status, its log line and that nothing is left.
  void refuse(const std::vector<Refusal>& rows) {
    for (const Refusal& r : rows) {
      SCOPED_TRACE(r.name);
      const std::string dir = jobFor(r.user, r.jobLines);
      const std::string files = snapshot(xPath());
      const std::string eastSpool = spoolJobFiles("e1"), westSpool = spoolJobFiles("w1");
      CommandResult sub = on("e1", r.user, "qvsubmit", r.args, dir);
      EXPECT_EQ(sub.status, r.status) << "out:\n" << sub.out << "err:\n" << sub.err;
      EXPECT_TRUE(inOrder(sub.err, r.texts)) << "out:\n" << sub.out << "err:\n" << sub.err;
      const std::string id = jobNamed(sub.err);
      if (!r.schedLine.empty()) {
        std::string line = r.schedLine;
        line.replace(line.find("%J"), 2, id);
        EXPECT_FALSE(id.empty()) << sub.err;
        EXPECT_TRUE(contains(log("e1", "SchedLog"), line)) << line << "\n" << e2e::tail(log("e1", "SchedLog"), 20);
      }
      // Nothing lost, nothing left: no listing, spool file or history record of the job anywhere
      // (the schedd lets go of a refused job right after its answer), and the scratch directory
      // as it was.
      auto left = [&] {
        std::string found;
        for (const char* host : {"e1", "w1"}) {
          CommandResult q = on(host, kUser, "qvq", {});
          if (q.status != 0 || contains(q.out, "e1.")) found += std::string("qvq on ") + host + ":\n" + q.out + q.err;
          if (contains(history(host), "e1.")) found += std::string("history of ") + host + ":\n" + history(host);
        }
        if (spoolJobFiles("e1") != eastSpool) found += "e1's spool:\n" + spoolJobFiles("e1");
        if (spoolJobFiles("w1") != westSpool) found += "w1's spool:\n" + spoolJobFiles("w1");
        return found;
      };
      std::string found;
      e2e::waitFor([&] { return (found = left()).empty(); }, kDeadline);
      EXPECT_EQ(found, "");
      EXPECT_EQ(snapshot(xPath()), files);
    }
  }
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

// East's cluster metric prints nothing.
class RefusalByClusterMetric : public Refusals {
 protected:
  std::string metricPath() const { return top_ + "/exits/silent.sh"; }
  std::map<std::string, std::string> extraConfig(const std::string& cluster) const override {
    if (cluster == "east") return {{"CLUSTER_METRIC", metricPath()}};
    return {};
  }
  void SetUp() override {
    Refusals::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(top_ + "/exits");
    chmod((top_ + "/exits").c_str(), 0755);
    ASSERT_TRUE(putFile(metricPath(), "#!/bin/sh\nexit 0\n", 0755, ""));
  }
};

TEST_F(RefusalByClusterMetric, AMetricThatNamesNoClusterRefusesTheJobAndLeavesNothing) {
  START_BOTH();
  refuse({{"the metric names no cluster",
           kUser,
           {"-X", "west", "north", "job.cmd"},
           {"qvsubmit:  The cluster_metric installation exit returned NULL cluster name.\n", kNotSubmitted},
           255,
           ""}});
}

// West's user mapper prints nothing.
class RefusalByUserMapper : public Refusals {
 protected:
  std::string mapperPath() const { return top_ + "/exits/silent.sh"; }
  std::map<std::string, std::string> extraConfig(const std::string& cluster) const override {
    if (cluster == "west") return {{"CLUSTER_USER_MAPPER", mapperPath()}};
    return {};
  }
  void SetUp() override {
    Refusals::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(top_ + "/exits");
    chmod((top_ + "/exits").c_str(), 0755);
    ASSERT_TRUE(putFile(mapperPath(), "#!/bin/sh\nexit 0\n", 0755, ""));
  }
};

TEST_F(RefusalByUserMapper, AMapperThatNamesNoUserRefusesTheJobAndLeavesNothing) {
  START_BOTH();
  refuse({{"west's mapper names no user",
           kUser,
           {"-X", "west", "job.cmd"},
           {"2539-831 The Schedd did not receive the mapped user name from the user mapper program " + mapperPath() +
                ".\n",
            kNotSubmitted},
           255,
           ""}});
}

}  // namespace
