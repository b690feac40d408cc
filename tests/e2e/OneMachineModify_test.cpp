// qvmodify on one machine: an idle step's class and consumable CPUs, and a running step's
// wall-clock limit.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// qvmodify through the real negotiator and schedd: a class that refuses the owner is
// answered with the explained refusal and changes nothing; a class that admits the owner is
// taken by the negotiator and by the schedd's stored copy; another user is refused; and the
// owner's new consumable CPUs reach both copies as the step's resource.
TEST_F(OneMachine, ModifyChangesAnIdleStepInBothCopiesAndRefusesOthers) {
  addClasses(cluster_->spec(), host_, "wide: type = class\nclosed: type = class\n    exclude_users = " + kUser + "\n",
             "No_Class(2) wide(2) closed(2)");
  START_CLUSTER();
  std::string dir = workDir("modify");
  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  CommandResult q;
  bool held = e2e::waitFor(
      [&] {
        return contains((q = as(kUser, "qvq", {"-l", step})).out, "Status: User Hold\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, held, host_, "the held step is listed: " + q.out + q.err, "NegotiatorLog");

  // The class line of a long listing, as each copy shows it before the refused changes.
  auto classLine = [](const std::string& listing) {
    const std::string key = "              Class: ";
    const size_t at = listing.find(key);
    return at == std::string::npos ? std::string("(no class line)") : listing.substr(at, listing.find('\n', at) - at);
  };
  std::vector<std::pair<std::vector<std::string>, std::string>> classesBefore;
  for (const std::vector<std::string>& query : {std::vector<std::string>{"-l", step}, {"-x", "-l", step}}) {
    CommandResult before = as(kUser, "qvq", query);
    ASSERT_TRUE(contains(before.out, "Status: User Hold\n")) << query[0] << ":\n" << before.out << before.err;
    classesBefore.emplace_back(query, classLine(before.out));
  }

  const std::string notSent = "qvmodify: request has not been sent to Qorvane.\n";
  CommandResult closed = as(kUser, "qvmodify", {"-C", "closed", step});
  EXPECT_EQ(1, closed.status) << closed.out << closed.err;
  EXPECT_EQ("qv_modify: the class does not admit the user (" + kUser + ") (-17)\n" + notSent, closed.out);

  CommandResult other = as(kOther, "qvmodify", {"-C", "wide", step});
  EXPECT_EQ(1, other.status) << other.out << other.err;
  EXPECT_EQ(
      "qv_modify: only the owner of the step or a Qorvane administrator may modify it (" + step + ") (-14)\n" + notSent,
      other.out);
  EXPECT_FALSE(contains(as(kUser, "qvq", {"-l", step}).out, "Class: wide\n"));
  // Neither refusal reached either copy: each shows the class it showed before.
  for (const auto& [query, before] : classesBefore) {
    CommandResult kept = as(kUser, "qvq", query);
    EXPECT_EQ(classLine(kept.out), before) << query[0] << ":\n" << kept.out << kept.err;
  }

  struct Change {
    std::vector<std::string> args;
    std::string line;  // of the long listing, in both copies
  } changes[] = {
      {{"-C", "wide", step}, "              Class: wide\n"},
      {{"-c", "2", step}, "ConsumableCpus(2)"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.args[0]);
    CommandResult r = as(kUser, "qvmodify", c.args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("qvmodify: request has been sent to Qorvane.\n", r.out);
    CommandResult cm, schedd;
    bool both = e2e::waitFor(
        [&] {
          cm = as(kUser, "qvq", {"-l", step});
          schedd = as(kUser, "qvq", {"-x", "-l", step});
          return contains(cm.out, c.line) && contains(schedd.out, c.line);
        },
        kDeadline);
    E2E_STAGE(*cluster_, both, host_, "both copies show " + c.line + ":\n" + cm.out + "\n" + schedd.out, "SchedLog");
  }
  CommandResult still = as(kUser, "qvq", {"-l", step});
  EXPECT_TRUE(contains(still.out, "Status: User Hold\n")) << still.out;
}

// An idle step that asks for more ConsumableCpus than its machine has stays idle through the
// negotiator's cycles; once its owner lowers the request with qvmodify -c it runs.
class OneMachineCycles : public OneMachine {
 protected:
  OneMachineCycles() { extraConfig_ = {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}}; }
};

TEST_F(OneMachineCycles, ModifyConsumableCpusLetsAnIdleStepRun) {
  const std::string admin = cluster_->spec().root + "/" + host_ + "/admin";
  std::string text = e2e::fileText(admin);
  const std::string machine = host_ + ": type = machine\n";
  ASSERT_NE(text.find(machine), std::string::npos) << text;
  text.replace(text.find(machine), machine.size(), machine + "    resources = ConsumableCpus(1)\n");
  std::ofstream(admin, std::ios::trunc) << text;
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "SCHEDULE_BY_RESOURCES = ConsumableCpus\n";
  START_CLUSTER();
  bool listed =
      e2e::waitFor([&] { return machineState(as(kUser, "qvstatus", {}).out, host_) == "Avail Idle 0"; }, kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "first machine report (qvstatus Avail/Idle)", "NegotiatorLog");
  std::string dir = workDir("modifycpus");
  std::ofstream(dir + "/marker") << "go\n";
  std::ofstream(dir + "/wide.cmd") << "# @ job_name = wide\n# @ executable = sample_job.sh\n# @ arguments = marker\n"
                                      "# @ output = wide.out\n# @ error = wide.err\n# @ notification = never\n"
                                      "# @ resources = ConsumableCpus(4)\n# @ queue\n";
  CommandResult sub = as(kUser, "qvsubmit", {"wide.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  CommandResult q;
  bool idle = e2e::waitFor(
      [&] {
        q = as(kUser, "qvq", {"-l", step});
        return contains(q.out, "Status: Idle\n") && contains(q.out, "ConsumableCpus(4)");
      },
      kDeadline);
  E2E_STAGE(*cluster_, idle, host_, "the negotiator lists the step Idle: " + q.out + q.err, "NegotiatorLog");
  // Two more cycles with the machine free: the step is still idle and has not started.
  const int before = e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n");
  bool cycled = e2e::waitFor(
      [&] { return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n") >= before + 2; },
      kDeadline);
  E2E_STAGE(*cluster_, cycled, host_, "two negotiation cycles run", "NegotiatorLog");
  EXPECT_TRUE(contains(as(kUser, "qvq", {"-l", step}).out, "Status: Idle\n"));
  EXPECT_FALSE(contains(e2e::fileText(dir + "/wide.out"), "started")) << "the step ran on too few CPUs";

  CommandResult r = as(kUser, "qvmodify", {"-c", "1", step});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("qvmodify: request has been sent to Qorvane.\n", r.out);
  bool ran = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/wide.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, ran, host_, "the step runs after the change: " + as(kUser, "qvq", {"-l", step}).out,
            "NegotiatorLog");
}

// A 20 s step with a 6 s wall-clock limit, under the default scheduler. Left alone it is
// removed at its limit with the hard-limit message; extended by a minute with qvmodify while it
// runs, the startd prolongs its own timer, reports no limit and the step completes with exit 0.
class OneMachineWallClock : public OneMachine {
 protected:
  OneMachineWallClock() { extraConfig_ = {{"STARTD_DEBUG", "D_FULLDEBUG D_DAEMON"}}; }
};

TEST_F(OneMachineWallClock, TheStartdEndsAStepAtItsLimitUnlessQvmodifyExtendsIt) {
  if (!haveProgram("qvmodify")) FAIL() << "qvmodify was not built";
  START_CLUSTER();
  std::string dir = workDir("wallclock");
  passwd* pw = getpwnam(kUser.c_str());
  // Ignores the soft limit's SIGXCPU: only the hard limit ends it early.
  std::ofstream(dir + "/twenty.sh") << "#!/bin/sh\necho started\ntrap '' XCPU\nn=0\n"
                                       "while [ $n -lt 200 ]; do sleep 0.1; n=$((n + 1)); done\necho done\n";
  chmod((dir + "/twenty.sh").c_str(), 0755);
  lchown((dir + "/twenty.sh").c_str(), pw->pw_uid, pw->pw_gid);
  auto job = [&](const std::string& name) {
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ executable = twenty.sh\n# @ output = " << name
        << ".out\n# @ error = " << name << ".err\n# @ notification = never\n# @ wall_clock_limit = 6\n# @ queue\n";
    CommandResult sub = as(kUser, "qvsubmit", {name + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, name + ": qvsubmit: " + sub.out + sub.err, "SchedLog");
  };
  auto ended = [&](const std::string& id) {
    bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id + " "); }, kDeadline);
    E2E_STAGE(*cluster_, recorded, host_, id + " ends and reaches the history", "StartLog");
  };

  // Left alone: removed at the limit, before the program's own end.
  job("alone");
  const std::string alone = jobId(1);
  ended(alone);
  EXPECT_TRUE(contains(history(), "step " + alone + ".0 state REMOVED ")) << history();
  EXPECT_TRUE(contains(cluster_->log(host_, "StarterLog"),
                       alone + ".0 Qorva_starter: Hard wall_clock_limit limit exceeded. Soft limit 6, Hard limit 6\n"))
      << cluster_->logLines(host_, "StarterLog", alone + ".0 ");
  EXPECT_EQ(e2e::fileText(dir + "/alone.out"), "started\n");
  // The startd kept a timer for the hard limit. Whether it fires or is deleted with the step
  // depends on who reaches the starter first: the negotiator's own wall-clock queue runs on the
  // dispatch time, which comes before the startd's start of the step, and under load its limit
  // order can end the step before the startd's timer is due. (The timer's expiry itself is
  // checked on the startd's clock in process.)
  const std::string startLogAlone = cluster_->log(host_, "StartLog");
  EXPECT_TRUE(contains(startLogAlone, "WALL_CLOCK_LIMIT_HARD exceeded for step " + alone + ".0\n") ||
              contains(startLogAlone, "WALL_CLOCK_LIMIT_HARD timer for step " + alone + ".0 is being deleted\n"))
      << "the startd keeps its own timer for the limit\n"
      << cluster_->logLines(host_, "StartLog", "WALL_CLOCK");

  // Extended by a minute once it runs: it completes.
  job("extended");
  const std::string extended = jobId(2);
  bool started = e2e::waitFor([&] { return e2e::fileText(dir + "/extended.out") == "started\n"; }, kDeadline);
  E2E_STAGE(*cluster_, started, host_, "the second step runs", "StartLog");
  CommandResult m = as(cluster_->spec().adminUser, "qvmodify", {"-W", "1", extended + ".0"});
  EXPECT_EQ(m.status, 0) << m.out << m.err;
  EXPECT_EQ(m.out, "qvmodify: request has been sent to Qorvane.\n") << m.err;
  // The schedd's copy carries the limit a minute longer.
  CommandResult copy;
  bool longer = e2e::waitFor(
      [&] {
        copy = as(kUser, "qvq", {"-x", "-l", extended + ".0"});
        return contains(copy.out, "Wall Clk Hard Limit: 00:01:06 (66 seconds)\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, longer, host_, "the schedd's copy shows the extended limit: " + copy.out + copy.err, "SchedLog");
  bool prolonged = e2e::waitFor(
      [&] { return contains(cluster_->log(host_, "StartLog"), "_hard_wall_clock_timer prolonged by 60 sec.\n"); },
      kDeadline);
  E2E_STAGE(*cluster_, prolonged, host_, "the schedd's extension reaches the startd's timer", "SchedLog");
  ended(extended);
  EXPECT_TRUE(contains(history(), "step " + extended + ".0 state COMPLETED completion 0 exit 0\n")) << history();
  EXPECT_EQ(e2e::fileText(dir + "/extended.out"), "started\ndone\n");
  const std::string startLog = cluster_->log(host_, "StartLog");
  EXPECT_FALSE(contains(startLog, "exceeded for step " + extended + ".0\n"))
      << "no limit of the extended step was reported\n"
      << cluster_->logLines(host_, "StartLog", "WALL_CLOCK");
  EXPECT_FALSE(contains(startLog, "for step " + extended + ".0 to ")) << "no StepLimit was sent for it";
}

}  // namespace
