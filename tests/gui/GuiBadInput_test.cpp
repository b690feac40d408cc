// The front end given bad input goes on and loses nothing: a command the window runs that
// fails shows what it printed and the window answers the next action; malformed resources are
// reported and their defaults used; configurations it cannot start with, and an unknown
// cluster, end it with the reason and status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/gui/GuiFixture.h"

namespace {

using e2e::CommandResult;
using gui_test::GuiCase;
using gui_test::kGuiDeadline;
using gui_test::kJobPane;
using gui_test::linesOf;
using one_machine_test::kDeadline;
using one_machine_test::kUser;

class GuiBadInput : public GuiCase {
 protected:
  // Writes text to a file of the case's gui directory that the front end's user can read.
  std::string writeReadable(const std::string& name, const std::string& text) {
    const std::string path = guiDir_ + "/" + name;
    std::ofstream(path) << text;
    EXPECT_EQ(chmod(path.c_str(), 0644), 0) << path;
    return path;
  }

  // The cluster's configuration with lines naming keyword left out and more appended.
  std::string configWithout(const std::string& name, const std::string& keyword, const std::string& more) {
    std::string text;
    for (const std::string& line : linesOf(e2e::fileText(e2e::configPath(cluster_->spec(), host_)))) {
      if (line.rfind(keyword + " ", 0) == 0 || line.rfind(keyword + "=", 0) == 0) continue;
      text += line + "\n";
    }
    return writeReadable(name, text + more);
  }

  // Runs the shipped xqorva as the test user on the case's display with args and config as
  // its configuration, to its end.
  CommandResult runFrontEnd(const std::vector<std::string>& args, const std::string& config) {
    passwd* pw = getpwnam(kUser.c_str());
    EXPECT_NE(pw, nullptr);
    if (pw != nullptr) {
      EXPECT_EQ(chown(display_.authFile().c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    e2e::RunOptions o = frontEndOptions(kUser);
    for (std::string& e : o.env) {
      if (e.rfind("QORVA_CONFIG=", 0) == 0) e = "QORVA_CONFIG=" + config;
    }
    std::vector<std::string> argv = {std::string(QV_BIN_DIR) + "/xqorva"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runCommand(argv, o);
  }
};

// Modify > Consumable Cpus on a running job: qvmodify refuses, its lines reach the message
// area, and the window goes on (the next refresh still lists the job).
TEST_F(GuiBadInput, ACommandThatFailsShowsWhatItPrintedAndTheWindowGoesOn) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("modify");
  {
    std::ofstream(dir + "/long.cmd") << "# @ job_name = long\n# @ executable = sample_job.sh\n# @ arguments = " << dir
                                     << "/never\n# @ output = long.out\n# @ error = long.err\n# @ queue\n";
  }
  submit(kUser, "long.cmd", dir);
  const std::string running = jobId(1) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return qvqState(running) == "R"; }, kDeadline), host_,
            running + " runs:\n" + as(kUser, "qvq", {}).out, "NegotiatorLog");
  startWindow(dir, 1);

  select(running);
  choose("Actions", {"Actions_Modify", "Actions_Modify_ConsCpus"});
  ASSERT_TRUE(typeIntoPrompt("2"));
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  const std::vector<std::vector<std::string>> ran = commands();
  ASSERT_EQ(ran.size(), 1u) << driver_->ask("commands")["command"];
  EXPECT_EQ(ran[0], (std::vector<std::string>{ran[0][0], "qvmodify", "-c", "'2'", "'" + running + "'"}));
  EXPECT_NE(ran[0][0], "0") << "qvmodify of a running step's consumable cpus succeeded";

  // The same command run by the test prints what the window shows.
  CommandResult direct = as(kUser, "qvmodify", {"-c", "2", running}, dir);
  EXPECT_NE(direct.status, 0);
  const std::vector<std::string> printed = linesOf(direct.out + direct.err);
  ASSERT_EQ(printed.size(), 2u) << direct.out << direct.err;
  for (const std::string& line : printed) EXPECT_TRUE(awaitMessage(line)) << line << " in\n" << messages();

  // The window answers the next action: Refresh Jobs lists the job again, still running.
  choose("Refresh", {"Refresh_Jobs"});
  EXPECT_TRUE(awaitShown({running})) << driver_->widget(kJobPane)["items"];
  EXPECT_EQ(qvqState(running), "R");
}

// Resources the window cannot use: a sort word and a number that are neither, and a line
// without a colon. The window starts with every label, reports both values in the message
// area and keeps the message area's default limit.
TEST_F(GuiBadInput, MalformedResourcesAreReportedAndTheirDefaultsUsed) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  extraEnv_.push_back("XENVIRONMENT=" + writeReadable("bad.resources",
                                                      "Xqorva*job_sort: sideways\n"
                                                      "Xqorva*messageWindowMax: lots\n"
                                                      "Xqorva*this line has no colon\n"));
  ASSERT_GT(startFrontEnd(QV_PROBE_DIR "/xqorva_probe", kUser, {}, workDir("resources")), 0);
  E2E_STAGE(*cluster_, driver_->waitIdle(kGuiDeadline), host_, "the front end starts:\n" + frontEndOutput(),
            "SchedLog");
  EXPECT_GE(checkFallbackLabels(), 10) << "the menubars hold their entries";
  EXPECT_TRUE(
      awaitMessage("xqorva_probe: The sort specification sideways is not valid so the default, name, is used.\n"))
      << messages() << "\n"
      << frontEndOutput();
  EXPECT_TRUE(
      awaitMessage("xqorva_probe: The value lots of messageWindowMax is not valid so the default, 16384, is used.\n"))
      << messages() << "\n"
      << frontEndOutput();
  EXPECT_EQ(driver_->ask("state")["message_limit"], "16384");
}

// Start-up refusals, each with its reason and status 1: no ADMIN_FILE, HXSEC without its
// administrators' group, a cluster name the configuration does not know.
TEST_F(GuiBadInput, ConfigurationsItCannotStartWithEndItWithTheReason) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string config;  // "" the cluster's own
    const char* printed;
  };
  const std::vector<Row> rows = {
      {"no ADMIN_FILE",
       {},
       configWithout("noadmin.config", "ADMIN_FILE", ""),
       "2539-039 No ADMIN_FILE specified in Qorva_config.  Cannot start xqorva."},
      {"HXSEC without SEC_ADMIN_GROUP",
       {},
       configWithout("hxsec.config", "SEC_ADMIN_GROUP", "SECURITY_MECHANISM = HXSEC\n"),
       "2512-191 HXSEC is enabled for this Qorvane cluster. The SEC_ADMIN_GROUP keyword"},
      {"an unknown cluster", {"-X", "nosuch"}, "", "2539-112 nosuch is not a valid cluster name.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CommandResult r = runFrontEnd(row.args, row.config.empty() ? e2e::configPath(cluster_->spec(), host_) : row.config);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(e2e::contains(r.out + r.err, row.printed)) << r.out << r.err;
  }
}

}  // namespace
