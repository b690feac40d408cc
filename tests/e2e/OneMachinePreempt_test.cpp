// Preemption on one machine: qvpreempt's suspend, resume and vacate, and preemption by class rule.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachinePreemptFixture.h"

namespace {

using namespace one_machine_test;

// qvpreempt: an administrator suspends a running step and resumes it, and vacates it; another
// user is refused (the fixture's job counts seconds into a file).
TEST_F(OneMachinePreempt, AnAdministratorSuspendsResumesAndVacatesAStep) {
  START_CLUSTER();
  const std::string dir = workDir("preempt");
  CommandResult sub = as(kUser, "qvsubmit", {countingJob(dir)}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string job = jobId(1), step = job + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) >= 2; }, kDeadline), host_, "the job runs and counts",
            "StarterLog");

  // Another user is refused by the negotiator; the step runs on.
  CommandResult refused = as(kUser, "qvpreempt", {job});
  EXPECT_EQ(refused.status, 255) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "qvpreempt: request has not been sent to Qorvane.\n");
  EXPECT_EQ(refused.err, "qv_preempt_jobs: Qorvane administrator must issue PREEMPT command\n");
  EXPECT_TRUE(
      cluster_->awaitLog(host_, "NegotiatorLog", "Qorvane administrator must issue PREEMPT command", kDeadline));
  const int afterRefusal = counted(dir);
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) > afterRefusal + 1; }, kDeadline), host_,
            "the step runs on after the refusal", "StarterLog");
  EXPECT_FALSE(contains(jobStates(dir), "T"));

  CommandResult sent = as("qorva", "qvpreempt", {job});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_EQ(sent.out, "qvpreempt: request has been sent to Qorvane.\n");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "Step " + step + " state changed to preempted", kDeadline),
            host_, "the schedd reports the step preempted (JobPreempted)", "SchedLog");
  std::string states;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return allStopped(states = jobStates(dir)); }, kDeadline), host_,
            "the job's processes are stopped (state T), states \"" + states + "\"", "StarterLog");
  // A user's preemption lasts across cycles: two more, and the count stands still.
  const int stopped = counted(dir);
  const int cycles = e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Do_hard_dispatching_time = ");
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Do_hard_dispatching_time = ") >=
                         cycles + 2;
                },
                kDeadline),
            host_, "two more backfill cycles run", "NegotiatorLog");
  EXPECT_EQ(counted(dir), stopped) << "a suspended step does not count";
  EXPECT_TRUE(allStopped(jobStates(dir)));
  CommandResult q = as(kUser, "qvq", {"-l", step});
  EXPECT_TRUE(contains(q.out, "Status: Preempted (user-initiated)\n")) << q.out << q.err;

  const int cyclesAtResume = e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Do_hard_dispatching_time = ");
  CommandResult resumed = as("qorva", "qvpreempt", {"-r", job});
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobResumed command for " + step, kDeadline),
            host_, "the step resumes (ResumeJob through schedd and startd, JobResumed back)", "NegotiatorLog");
  // The resume request hands the step back to the cycle: the cycle running then or the next
  // one resumes it.
  {
    const std::string l = cluster_->log(host_, "NegotiatorLog");
    const size_t at = l.find("BF PR: resuming step " + step + "\n");
    ASSERT_NE(at, std::string::npos) << "the cycle resumed the step";
    EXPECT_LE(e2e::occurrences(l.substr(0, at), "Do_hard_dispatching_time = "), cyclesAtResume + 1);
  }
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) > stopped; }, kDeadline), host_,
            "the resumed job counts on", "StarterLog");
  EXPECT_FALSE(contains(jobStates(dir), "T"));

  // Vacated, the step goes back to the queue and runs again from its first count.
  const int beforeVacate = counted(dir);
  CommandResult vacated = as("qorva", "qvpreempt", {"-m", "vc", job});
  EXPECT_EQ(vacated.status, 0) << vacated.out << vacated.err;
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobVacated command for " + step, kDeadline),
            host_, "the step is vacated", "SchedLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  const std::string t = e2e::fileText(dir + "/count.txt");
                  return e2e::occurrences(t, "\n1\n") >= 1 && counted(dir) > beforeVacate + 1;
                },
                kDeadline),
            host_, "the vacated step runs again from its first count", "StarterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job " + job + " "); }, 2 * kDeadline), host_,
            "the step completes", "SchedLog");
}

class OneMachinePreemptHoldDefer : public OneMachinePreempt {
 protected:
  OneMachinePreemptHoldDefer() { extraConfig_ = {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}}; }
};

// Under HOLD_AND_DEFER nothing would resume a suspended step: a suspension is refused and the
// step runs on; a vacate works.
TEST_F(OneMachinePreemptHoldDefer, SuspendIsRefusedAndVacateWorks) {
  START_CLUSTER();
  const std::string dir = workDir("preempt");
  CommandResult sub = as(kUser, "qvsubmit", {countingJob(dir)}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string job = jobId(1), step = job + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) >= 2; }, kDeadline), host_, "the job runs and counts",
            "StarterLog");
  CommandResult sent = as("qorva", "qvpreempt", {job});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog",
                               "Step " + step +
                                   " cannot be suspended under the HOLD_AND_DEFER scheduler, the step will not be "
                                   "preempted.",
                               kDeadline),
            host_, "the negotiator refuses the suspension", "NegotiatorLog");
  const int at = counted(dir);
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) > at + 1; }, kDeadline), host_,
            "the step runs on after the refusal", "StarterLog");
  EXPECT_FALSE(contains(jobStates(dir), "T"));

  CommandResult vacated = as("qorva", "qvpreempt", {"-m", "vc", job});
  EXPECT_EQ(vacated.status, 0) << vacated.out << vacated.err;
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobVacated command for " + step, kDeadline),
            host_, "the step is vacated", "SchedLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return e2e::occurrences(e2e::fileText(dir + "/count.txt"), "\n1\n") >= 1; }, kDeadline),
            host_, "the vacated step runs again from its first count", "StarterLog");
}

// Preemption by class rule under the backfill scheduler, on one machine with one starter: a
// low step L runs; a high step H whose class may preempt low arrives, L is preempted (its
// processes stopped, or vacated), H runs only then, and L comes back after H and completes.
class OneMachineClassPreempt : public OneMachinePreempt {
 protected:
  explicit OneMachineClassPreempt(const char* method = "su") {
    maxStarters_ = 1;
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"},
                    {"PREEMPTION_SUPPORT", "FULL"},
                    {std::string("PREEMPT_CLASS[high]"), std::string("ALL:") + method + " { low }"},
                    {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
  }
  void addLowAndHigh() {
    addClasses(cluster_->spec(), host_, "low: type = class\nhigh: type = class\n", "No_Class(1) low(1) high(1)");
  }
  // The mails about the end of step id.
  std::vector<std::string> endMails(const std::string& id) const {
    std::vector<std::string> out;
    const std::string dir = e2e::hostDir(cluster_->spec(), host_) + "/mail/mail.";
    for (int i = 1; std::filesystem::exists(dir + std::to_string(i)); i++) {
      const std::string m = e2e::fileText(dir + std::to_string(i));
      if (contains(m, "\nQorvane Job Step: " + id + "\n\tExecutable: ")) out.push_back(m);
    }
    return out;
  }
  // L: 30 one-second sleeps of class low, each count appended to count.txt in dir.
  std::string lowJob(const std::string& dir) {
    const std::string program = dir + "/count.sh";
    std::ofstream(program) << "#!/bin/sh\ni=0\nwhile [ $i -lt 30 ]; do\n  i=$((i+1))\n  echo $i >> count.txt\n"
                              "  sleep 1\ndone\n";
    chmod(program.c_str(), 0755);
    std::ofstream(dir + "/low.cmd") << "# @ job_name = low\n# @ executable = count.sh\n# @ output = low.out\n"
                                       "# @ error = low.err\n# @ notification = complete\n# @ class = low\n"
                                       "# @ wall_clock_limit = 120\n# @ queue\n";
    own(dir, {"/count.sh", "/low.cmd"});
    return "low.cmd";
  }
  // H: class high, ten seconds, marking its start, its half-way point and its end in high.out.
  std::string highJob(const std::string& dir) {
    const std::string program = dir + "/high.sh";
    std::ofstream(program) << "#!/bin/sh\necho started\nsleep 5\necho half\nsleep 5\necho ended\n";
    chmod(program.c_str(), 0755);
    std::ofstream(dir + "/high.cmd") << "# @ job_name = high\n# @ executable = high.sh\n# @ output = high.out\n"
                                        "# @ error = high.err\n# @ notification = never\n# @ class = high\n"
                                        "# @ wall_clock_limit = 60\n# @ queue\n";
    own(dir, {"/high.sh", "/high.cmd"});
    return "high.cmd";
  }
  void own(const std::string& dir, std::initializer_list<const char*> files) {
    passwd* pw = getpwnam(kUser.c_str());
    if (pw != nullptr)
      for (const char* f : files) lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
  }
  static std::string countsTo(int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++) s += std::to_string(i) + "\n";
    return s;
  }
  std::string highOut() const { return e2e::fileText(highDir_ + "/high.out"); }
  // Whether the negotiator logged first before the first line holding then (both present).
  bool loggedBefore(const std::string& first, const std::string& then) const {
    const std::string l = cluster_->log(host_, "NegotiatorLog");
    const size_t a = l.find(first), b = l.find(then);
    return a != std::string::npos && b != std::string::npos && a < b;
  }
  // The owner of a file the job wrote (its count file) is the test user.
  static bool ownedByTheUser(const std::string& path) {
    struct stat st {};
    passwd* pw = getpwnam(kUser.c_str());
    return pw != nullptr && stat(path.c_str(), &st) == 0 && st.st_uid == pw->pw_uid;
  }
  std::string lowDir_, highDir_;
};

class OneMachineClassVacate : public OneMachineClassPreempt {
 protected:
  OneMachineClassVacate() : OneMachineClassPreempt("vc") {}
};

TEST_F(OneMachineClassPreempt, AHighStepSuspendsTheLowOneWhichResumesAfterIt) {
  addLowAndHigh();
  START_CLUSTER();
  lowDir_ = workDir("low");
  highDir_ = workDir("high");
  CommandResult sub = as(kUser, "qvsubmit", {lowJob(lowDir_)}, lowDir_);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit L: " + sub.out + sub.err, "SchedLog");
  const std::string low = jobId(1) + ".0", high = jobId(2) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(lowDir_) >= 2; }, kDeadline), host_, "L runs and counts",
            "StarterLog");
  sub = as(kUser, "qvsubmit", {highJob(highDir_)}, highDir_);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit H: " + sub.out + sub.err, "SchedLog");

  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "BF PR: PREEMPT. Preemption helps!!!!", kDeadline),
            host_, "the backfill cycle finds that preempting L lets H start", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "BF PR: step preempted " + low + " with state = ", kDeadline),
            host_, "L is ordered preempted", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "Step " + low + " state changed to preempted", kDeadline), host_,
            "the schedd reports L preempted (JobPreempted)", "SchedLog");
  std::string states;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return allStopped(states = jobStates(lowDir_)); }, kDeadline), host_,
            "L's processes are stopped (state T), states \"" + states + "\"", "StarterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(highOut(), "started"); }, kDeadline), host_,
            "H starts once L is preempted", "NegotiatorLog");
  const int stopped = counted(lowDir_);
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(highOut(), "half"); }, kDeadline), host_,
            "H runs half its time", "StarterLog");
  EXPECT_EQ(counted(lowDir_), stopped) << "L counted while suspended";
  EXPECT_TRUE(allStopped(jobStates(lowDir_)));
  CommandResult q = as(kUser, "qvq", {"-l", low});
  // Preempted by the system for H: the listing names the preempting step.
  EXPECT_TRUE(contains(q.out, "Status: Preempted (system-initiated-" + high + ")\n")) << q.out << q.err;

  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job " + jobId(2) + " "); }, 2 * kDeadline), host_,
            "H completes", "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobResumed command for " + low, kDeadline),
            host_, "L resumes after H (ResumeJob through schedd and startd, JobResumed back)", "NegotiatorLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return !endMails(low).empty(); }, 3 * kDeadline), host_,
            "L completes and its mail is sent", "SchedLog");
  EXPECT_EQ(e2e::fileText(lowDir_ + "/count.txt"), countsTo(1, 30)) << "L went on from where it stopped";
  EXPECT_TRUE(ownedByTheUser(lowDir_ + "/count.txt")) << "L ran as the test user";
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog", "Got JobStarted command for " + high, kDeadline));
  EXPECT_TRUE(loggedBefore("Step " + low + " state changed to preempted", "Got JobStarted command for " + high))
      << "H started before L was preempted";
  // L's wall-clock end moved on by the time it spent preempted (JobPreempted to JobResumed).
  const std::string nlog = cluster_->log(host_, "NegotiatorLog");
  const std::string added = "Scheduler::manage_wallclockqueue::added Step " + low + " with end_time of ";
  std::vector<long> ends;
  for (size_t at = nlog.find(added); at != std::string::npos; at = nlog.find(added, at + 1))
    ends.push_back(std::stol(nlog.substr(at + added.size(), 12)));
  // The seconds of the day of the first log line holding what.
  auto stamp = [&](const std::string& what) {
    const size_t at = nlog.find(what);
    if (at == std::string::npos) return -1L;
    const size_t line = nlog.rfind('\n', at) + 1;  // npos + 1 is 0
    int h = 0, m = 0, sec = 0;
    if (sscanf(nlog.c_str() + line, "%*d/%*d %d:%d:%d", &h, &m, &sec) != 3) return -1L;
    return static_cast<long>(h * 3600 + m * 60 + sec);
  };
  const long preemptedAt = stamp("Step " + low + " state changed to preempted");
  const long resumedAt = stamp("Got JobResumed command for " + low);
  ASSERT_GE(ends.size(), 2u) << "no wall-clock queue entries for L";
  ASSERT_TRUE(preemptedAt >= 0 && resumedAt >= preemptedAt);
  EXPECT_NEAR(static_cast<double>(ends.back() - ends.front()), static_cast<double>(resumedAt - preemptedAt), 1.0)
      << "first end " << ends.front() << ", last " << ends.back();
  const std::string mail = endMails(low).front();
  EXPECT_TRUE(contains(mail, "This job step was dispatched to run 1 time(s).")) << mail;
  EXPECT_FALSE(contains(cluster_->log(host_, "NegotiatorLog"), "BF PR: step preempted " + high)) << "H was preempted";
}

TEST_F(OneMachineClassVacate, AHighStepVacatesTheLowOneWhichRunsAgainAfterIt) {
  addLowAndHigh();
  START_CLUSTER();
  lowDir_ = workDir("low");
  highDir_ = workDir("high");
  CommandResult sub = as(kUser, "qvsubmit", {lowJob(lowDir_)}, lowDir_);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit L: " + sub.out + sub.err, "SchedLog");
  const std::string low = jobId(1) + ".0", high = jobId(2) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(lowDir_) >= 2; }, kDeadline), host_, "L runs and counts",
            "StarterLog");
  sub = as(kUser, "qvsubmit", {highJob(highDir_)}, highDir_);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit H: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "BF PR: step preempted " + low + " with state = Vacate Pending",
                               kDeadline),
            host_, "L is ordered vacated", "NegotiatorLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobVacated command for " + low, kDeadline),
            host_, "the schedd reports L vacated", "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(highOut(), "started"); }, kDeadline), host_,
            "H starts once L is vacated", "NegotiatorLog");
  const std::string before = e2e::fileText(lowDir_ + "/count.txt");
  CommandResult q = as(kUser, "qvq", {"-l", low});
  EXPECT_TRUE(contains(q.out, "Status: Idle\n")) << q.out << q.err;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job " + jobId(2) + " "); }, 2 * kDeadline), host_,
            "H completes", "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return !endMails(low).empty(); }, 3 * kDeadline), host_,
            "L runs again and completes", "SchedLog");
  const std::string all = e2e::fileText(lowDir_ + "/count.txt");
  EXPECT_EQ(all.substr(0, std::min(all.size(), before.size())), before);
  EXPECT_EQ(all.substr(std::min(all.size(), before.size())), countsTo(1, 30)) << "L ran again from its first count";
  const std::string mail = endMails(low).front();
  EXPECT_TRUE(contains(mail, "This job step was dispatched to run 2 time(s).")) << mail;
  EXPECT_TRUE(ownedByTheUser(lowDir_ + "/count.txt")) << "L ran as the test user";
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog", "Got JobStarted command for " + high, kDeadline));
  EXPECT_TRUE(loggedBefore("Got JobVacated command for " + low, "Got JobStarted command for " + high))
      << "H started before L was vacated";
}

}  // namespace
