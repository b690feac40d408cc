// Daemons killed under a running cluster: what qvq answers right after a negotiator restart, and
// submissions in flight while the schedd is killed.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// A negotiator that restarts knows no job until the schedds report theirs again. Every qvq
// asked meanwhile answers the queued jobs or 2512-301 with status 1, never "no job status"
// with status 0 while jobs are queued. The negotiator waits for a schedd it has not heard
// from for SCHEDD_INTERVAL + MACHINE_UPDATE_INTERVAL after its start; the template's 2 + 2
// seconds can pass before the schedd's next report on a loaded machine, so the test gives
// it 32.
TEST_F(OneMachine, QvqRightAfterANegotiatorRestartListsTheQueuedJobsOrSaysItCannot) {
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "MACHINE_UPDATE_INTERVAL = 30\n";
  START_CLUSTER();
  ASSERT_NO_FATAL_FAILURE(submitTwoHeldJobsListedBy(workDir("restart"), {}, "NegotiatorLog"));
  const pid_t old = cluster_->daemonPid(host_, "Qorva_negotiator");
  ASSERT_GT(old, 0);
  ASSERT_EQ(kill(old, SIGKILL), 0);
  const std::string refused = negotiatorUnreachable();
  std::vector<std::string> wrong;
  int answers = 0, fromNew = 0;
  // Until the new negotiator lists both steps again, every answer is looked at.
  bool back = e2e::waitFor(
      [&] {
        pid_t now = cluster_->daemonPid(host_, "Qorva_negotiator");
        const bool newOne = now != old && e2e::processAlive(now);
        CommandResult r = as(kUser, "qvq", {});
        answers++;
        if (newOne) fromNew++;
        if (listsBothHeldSteps(r)) return newOne;
        if (!(r.status == 1 && r.out == refused && r.err.empty()))
          wrong.push_back("status " + std::to_string(r.status) + ":\n" + r.out + r.err);
        return false;
      },
      kDeadline);
  E2E_STAGE(*cluster_, back, host_, "the restarted negotiator lists both held steps", "NegotiatorLog");
  std::string all;
  for (const std::string& w : wrong) all += w;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << answers << " answers (" << fromNew
                             << " with the new negotiator up) were neither the steps nor 2512-301:\n"
                             << all << "NegotiatorLog:\n"
                             << e2e::tail(cluster_->log(host_, "NegotiatorLog"), 30);
}

// The extended query asks the schedds themselves, chosen from the negotiator's machine list.
// Right after a negotiator restart that list has not heard from the schedd yet: the schedd is
// asked anyway, so qvq -x answers the queued jobs (or 2512-301 with status 1 while no negotiator
// answers), never "no job status" with status 0; qvstatus answers throughout once the new
// negotiator does. Repeated over several restarts, with the start-up wait of the test above.
TEST_F(OneMachine, QvqExtendedRightAfterANegotiatorRestartListsTheQueuedJobs) {
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "MACHINE_UPDATE_INTERVAL = 30\n";
  START_CLUSTER();
  ASSERT_NO_FATAL_FAILURE(submitTwoHeldJobsListedBy(workDir("restartx"), {"-x"}, "SchedLog"));
  const std::string refused = negotiatorUnreachable();
  std::vector<std::string> wrong;
  int answers = 0, listed = 0, statusAnswers = 0;
  for (int restart = 0; restart < 3; restart++) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    const pid_t old = cluster_->daemonPid(host_, "Qorva_negotiator");
    ASSERT_GT(old, 0);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    bool back = e2e::waitFor(
        [&] {
          pid_t now = cluster_->daemonPid(host_, "Qorva_negotiator");
          const bool newOne = now != old && e2e::processAlive(now);
          CommandResult r = as(kUser, "qvq", {"-x"});
          answers++;
          if (listsBothHeldSteps(r)) {
            listed++;
            if (!newOne) return false;
            // The new negotiator answers: so does qvstatus, with this machine.
            CommandResult st = as(kUser, "qvstatus", {});
            statusAnswers++;
            if (st.status != 0 || !contains(st.out, host_))
              wrong.push_back("qvstatus, status " + std::to_string(st.status) + ":\n" + st.out + st.err);
            return true;
          }
          if (!(r.status == 1 && r.out == refused && r.err.empty()))
            wrong.push_back("qvq -x, status " + std::to_string(r.status) + ":\n" + r.out + r.err);
          return false;
        },
        kDeadline);
    E2E_STAGE(*cluster_, back, host_, "qvq -x lists both held steps with the restarted negotiator", "NegotiatorLog");
  }
  std::string all;
  for (const std::string& w : wrong) all += w;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << answers << " answers were neither the steps nor 2512-301:\n"
                             << all << "NegotiatorLog:\n"
                             << e2e::tail(cluster_->log(host_, "NegotiatorLog"), 30);
  std::cerr << answers << " qvq -x answers, " << listed << " listing both steps, " << statusAnswers
            << " qvstatus answers\n";
}

// Submissions in flight while the schedd is killed (SIGKILL, twice): after each restart every
// job whose qvsubmit said it was submitted is queued exactly once with its executable, no job
// that was refused or never sent is queued, and no spool file that was being received is left.
// A submission whose second answer was cut off by the kill ("did not answer") asks the
// restarted schedd and reports what its queue says: a queued job is reported submitted, and a
// qvsubmit that says 2512-051 leaves no job queued. Only a schedd that never answers again
// leaves the outcome open (2512-990, naming the job); such a job may be queued, whole and once.
TEST_F(OneMachine, SubmissionsWhileTheScheddIsKilledAreQueuedExactlyWhenAcknowledged) {
  START_CLUSTER();
  const std::string dir = workDir("killed");
  const std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  e2e::RunOptions as;
  as.user = kUser;
  as.cwd = dir;
  as.env = {"QORVA_CONFIG=" + e2e::configPath(cluster_->spec(), host_)};
  const int kRounds = 2, kPerRound = 80;
  std::set<std::string> acknowledged, open;
  std::string cutOff;  // what the qvsubmits without the second answer said
  int refused = 0, unanswered = 0;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t schedd = cluster_->daemonPid(host_, "Qorva_schedd");
    ASSERT_GT(schedd, 0);
    const int deaths = cluster_->restartCount(host_, "Qorva_schedd");
    std::vector<std::pair<pid_t, std::string>> subs;
    for (int i = 0; i < kPerRound; i++) {
      std::string out = dir + "/sub." + std::to_string(round) + "." + std::to_string(i);
      pid_t p = e2e::spawn({std::string(QV_BIN_DIR) + "/qvsubmit", "held.cmd"}, as, out);
      ASSERT_GT(p, 0);
      subs.push_back({p, out});
    }
    auto submitted = [&] {
      int n = 0;
      for (const auto& [p, out] : subs) n += contains(e2e::fileText(out), "has been submitted");
      return n;
    };
    // The kill comes once some are taken and while others are still being sent.
    bool some = e2e::waitFor([&] { return submitted() >= kPerRound / 8; }, kDeadline);
    E2E_STAGE(*cluster_, some, host_, "qvsubmit takes jobs before the kill", "SchedLog");
    int running = 0;
    for (const auto& [p, out] : subs) running += e2e::processAlive(p);
    ASSERT_EQ(kill(schedd, SIGKILL), 0);
    E2E_STAGE(*cluster_, running > 0, host_, "submissions are still in flight at the kill", "SchedLog");
    for (const auto& [p, out] : subs) {
      int st = 0;
      bool ended = e2e::waitFor([&, p = p] { return waitpid(p, &st, WNOHANG) == p; }, kDeadline);
      ASSERT_TRUE(ended) << "qvsubmit " << out << " did not end";
      std::string text = e2e::fileText(out);
      const std::string mark = "qvsubmit: The job \"";
      size_t at = text.find(mark);
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        ASSERT_NE(at, std::string::npos) << text;
        std::string id = text.substr(at + mark.size(), text.find('"', at + mark.size()) - at - mark.size());
        EXPECT_TRUE(acknowledged.insert(id).second) << "job number given twice: " << id;
      } else if (contains(text, "2512-990")) {
        const std::string unsure = "did not confirm the job \"";
        size_t u = text.find(unsure);
        ASSERT_NE(u, std::string::npos) << text;
        u += unsure.size();
        open.insert(text.substr(u, text.find('"', u) - u));
        unanswered++;
      } else {
        refused++;
        if (contains(text, "did not answer")) {
          unanswered++;
          cutOff += text;
        }
        EXPECT_EQ(at, std::string::npos) << "a failed qvsubmit names a job: " << text;
        EXPECT_TRUE(contains(text, "2512-051")) << text;
      }
    }
    bool restarted = e2e::waitFor(
        [&] {
          pid_t now = cluster_->daemonPid(host_, "Qorva_schedd");
          return cluster_->restartCount(host_, "Qorva_schedd") > deaths && now != schedd && e2e::processAlive(now);
        },
        kDeadline);
    E2E_STAGE(*cluster_, restarted, host_, "the master starts a new schedd", "MasterLog");
    // The schedd's own listing, once it answers again: each acknowledged job once, nothing else.
    CommandResult q;
    bool listed = e2e::waitFor(
        [&] {
          q = cluster_->command(host_, kUser, "qvq", {"-x"});
          return q.status == 0 && contains(q.out, "job step(s) in queue");
        },
        kDeadline);
    E2E_STAGE(*cluster_, listed, host_, "the restarted schedd lists its queue: " + q.out + q.err, "SchedLog");
    std::map<std::string, int> queued;
    std::istringstream lines(q.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(host_ + ".", 0) != 0) continue;
      std::string step = line.substr(0, line.find(' '));
      queued[step.substr(0, step.rfind('.'))]++;
    }
    for (const std::string& id : acknowledged) {
      EXPECT_EQ(queued[id], 1) << id << " was acknowledged\n" << q.out;
      std::string number = id.substr(id.rfind('.') + 1);
      char exe[64];
      snprintf(exe, sizeof exe, "/job%06d.ickpt.0", atoi(number.c_str()));
      EXPECT_TRUE(std::filesystem::exists(spool + exe)) << id << ": its executable is in the spool";
    }
    for (const auto& [id, n] : queued) {
      if (acknowledged.count(id) != 0) continue;
      EXPECT_EQ(open.count(id), 1u) << id << " is queued, but its qvsubmit said it was not submitted\n"
                                    << q.out << "The answers cut off:\n"
                                    << cutOff;
      EXPECT_EQ(n, 1) << id << "\n" << q.out;
      char exe[64];
      snprintf(exe, sizeof exe, "/job%06d.ickpt.0", atoi(id.substr(id.rfind('.') + 1).c_str()));
      EXPECT_TRUE(std::filesystem::exists(spool + exe)) << id << " is queued without its executable";
    }
    for (const auto& e : std::filesystem::directory_iterator(spool)) {
      std::string name = e.path().filename().string();
      if (name.rfind("job", 0) != 0 || name.rfind("job_queue", 0) == 0) continue;
      // Final names only: job<key>.ickpt.<i> or job<key>.jcf.
      bool final = name.size() == 13 && name.substr(9) == ".jcf";
      final = final || (name.size() > 16 && name.substr(9, 7) == ".ickpt." &&
                        name.find_first_not_of("0123456789", 16) == std::string::npos);
      EXPECT_TRUE(final) << "left in the spool: " << name;
    }
  }
  std::cerr << acknowledged.size() << " submissions acknowledged, " << open.size() << " unconfirmed, " << refused
            << " not (" << unanswered << " of them without the second answer)\n";
  E2E_STAGE(*cluster_, refused + static_cast<int>(acknowledged.size() + open.size()) == kRounds * kPerRound, host_,
            "every qvsubmit ended", "SchedLog");
}

}  // namespace
