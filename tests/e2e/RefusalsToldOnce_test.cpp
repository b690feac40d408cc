// Refusals on the one-machine cluster are told once, where the user looks for them: a refused
// submission on standard error only, a schedd's refusal of a history collection in the terms of
// the cluster's security setting, and the class check of qvctl with its reason.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

const std::string kNotSubmitted = "qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n";

// qvsubmit through the real schedd: a file the parser refuses, or one that is not there, is
// told once on standard error (its reason, then 2512-051) with nothing on standard output, -q
// or not, and the schedd hears nothing of it: the next good file is the cluster's first job,
// reported on standard output alone.
TEST_F(OneMachine, ARefusedSubmissionIsToldOnceOnStandardError) {
  START_CLUSTER();
  const std::string dir = workDir("refused");
  std::ofstream(dir + "/bad.cmd") << "# @ executable = sample_job.sh\n# @ colour = blue\n# @ queue\n";
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(lchown((dir + "/bad.cmd").c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string unknownKeyword =
      "qvsubmit: 2512-062 bad.cmd, line 2: \"colour\" is not a job command file keyword.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bad.cmd"}, unknownKeyword + kNotSubmitted},
      {{"-q", "bad.cmd"}, unknownKeyword + kNotSubmitted},
      {{"missing.cmd"}, "qvsubmit: 2512-005 Open failed for file missing.cmd, errno = 2.\n" + kNotSubmitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + (c.args.size() > 1 ? " with -q" : ""));
    CommandResult r = as(kUser, "qvsubmit", c.args, dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  CommandResult none = as(kUser, "qvq", {});
  EXPECT_EQ(none.out, "qvq: There is currently no job status to report.\n") << none.err;

  CommandResult good = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "qvsubmit: The job \"" + jobId(1) + "\" has been submitted.\n");
  EXPECT_EQ(good.err, "");
}

// A caller whose own configuration names it an administrator, while the schedd's does not:
// the schedd refuses the collection on the connection's identity, and qvacctmrg, on a cluster
// without HXSEC, explains it with the administrator message (no HXSEC group), status 1, and
// writes no global history file.
TEST_F(OneMachine, AScheddsRefusalOfACollectionFollowsTheSecuritySetting) {
  START_CLUSTER();
  const std::string config = e2e::configPath(cluster_->spec(), host_);
  const std::string callers = e2e::hostDir(cluster_->spec(), host_) + "/callers_config";
  std::ofstream(callers) << e2e::fileText(config) << "QORVA_ADMIN = " << cluster_->spec().adminUser << " " << kUser
                         << "\n";
  chmod(callers.c_str(), 0644);
  const std::string out = workDir("global");
  e2e::RunOptions o;
  o.user = kUser;
  o.env = {"QORVA_CONFIG=" + callers, "FAKE_MAIL_DIR=" + e2e::hostDir(cluster_->spec(), host_) + "/mail"};
  o.env.insert(o.env.end(), cluster_->spec().env.begin(), cluster_->spec().env.end());
  CommandResult r = e2e::runCommand({std::string(QV_BIN_DIR) + "/qvacctmrg", "-h", host_, "-d", out}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::smatch m;
  const std::regex told(
      "^qvacctmrg: Error receiving history file from (\\S+)\\.\n"
      "qvacctmrg: 2512-025 Only the Qorvane administrator is permitted to issue this command\\.\n$");
  EXPECT_TRUE(std::regex_match(r.out, m, told)) << r.out;
  if (!m.empty()) {
    EXPECT_EQ(m[1].str().substr(0, host_.size()), host_) << r.out;
  }
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(cluster_->awaitLog(host_, "SchedLog", "GET_HISTORY: Username failed to match admin names.", kDeadline));
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(out))
    if (e.path().filename().string().rfind("globalhist.", 0) == 0) written.push_back(e.path().filename().string());
  EXPECT_TRUE(written.empty()) << written.front();
}

// qvctl's class check: a class the configuration does not know (for a resume also a machine
// it does not know) is refused with its reason on standard output and status 22, and nothing
// reaches the master; a configured class goes out.
TEST_F(OneMachine, QvctlTellsWhyItsClassCheckRefusesAnOrder) {
  addClasses(cluster_->spec(), host_, "night: type = class\n", "No_Class(4) night(2)");
  START_CLUSTER();
  const std::string admin = cluster_->spec().adminUser;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-h", host_, "drain", "startd", "nosuchclass"},
       "qvctl: The drain command was not sent: class nosuchclass is not configured.\n"},
      {{"-q", "-h", host_, "drain", "startd", "night", "nosuchclass"},
       "qvctl: The drain command was not sent: class nosuchclass is not configured.\n"},
      {{"-h", "nosuchmachine", "resume", "startd", "night"},
       "qvctl: The resume command was not sent: machine nosuchmachine is not configured.\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.args) line += " " + w;
    SCOPED_TRACE("qvctl" + line);
    CommandResult r = as(admin, "qvctl", c.args);
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }

  // The order that passes the check is the only one the master ever got.
  CommandResult sent = as(admin, "qvctl", {"-h", host_, "drain", "startd", "night"});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_TRUE(contains(sent.out, "qvctl: Sent drain command to host " + host_)) << sent.out;
  bool logged = cluster_->awaitLog(host_, "MasterLog", "Got DRAINCLASS ", kDeadline);
  E2E_STAGE(*cluster_, logged, host_, "the master logs the drain of night", "MasterLog");
  EXPECT_EQ(e2e::occurrences(cluster_->log(host_, "MasterLog"), "Got DRAINCLASS "), 1);
  EXPECT_EQ(e2e::occurrences(cluster_->log(host_, "MasterLog"), "Got RESUMECLASS "), 0);
}

}  // namespace
