// How a step ends on one machine: its state, completion code, history and mail; steps the
// starter cannot start; and the class limits that end steps.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// Several jobs side by side on one machine, each mailing its owner (cases of a table).
class OneMachineEnds : public OneMachine {
 protected:
  OneMachineEnds() { maxStarters_ = 16; }

  // A file of the test user's in dir (mode 0755 for a program).
  void userFile(const std::string& dir, const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    if (passwd* pw = getpwnam(kUser.c_str())) lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
  }

  // Every mail the cluster's mail program kept, one text each, in arrival order.
  std::vector<std::string> mails() const {
    std::vector<std::string> all;
    const std::string dir = e2e::hostDir(cluster_->spec(), host_) + "/mail/mail.";
    for (int i = 1; std::filesystem::exists(dir + std::to_string(i)); i++)
      all.push_back(e2e::fileText(dir + std::to_string(i)));
    return all;
  }
  // The mails about the end of step id, and those about its start.
  std::vector<std::string> endMails(const std::string& id) const {
    std::vector<std::string> out;
    for (const std::string& m : mails())
      if (contains(m, "\nQorvane Job Step: " + id + "\n\tExecutable: ")) out.push_back(m);
    return out;
  }
  std::vector<std::string> startMails(const std::string& id) const {
    std::vector<std::string> out;
    for (const std::string& m : mails())
      if (contains(m, "Your job step, \"" + id + "\" has started.\n")) out.push_back(m);
    return out;
  }
  // The history line of step id ("" when it is not there yet).
  std::string historyLine(const std::string& id) {
    std::istringstream lines(history());
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("step " + id + " ", 0) == 0) return l;
    return "";
  }
};

// The program's own end, whatever it is, completes the step with the wait status as its
// completion code: an exit, a signal it raised, a SIGKILL from outside the system. Only a
// cancel removes the step, and only its mail names who cancelled it.
TEST_F(OneMachineEnds, AStepEndsCompletedByItsProgramAndRemovedOnlyByACancel) {
  START_CLUSTER();
  std::string dir = workDir("ends");
  // Waits until it is told to stop; says it runs by writing its pid.
  userFile(dir, "wait.sh", "#!/bin/sh\necho $$ > \"$1.pid\"\nwhile [ ! -e stop ]; do sleep 0.1; done\nexit 0\n", 0755);
  userFile(dir, "segv.sh", "#!/bin/sh\nkill -SEGV $$\nsleep 5\nexit 0\n", 0755);
  struct Row {
    const char* name;
    const char* executable;
    const char* arguments;
    const char* how;      // "" the program ends by itself, "kill" SIGKILL from here, "cancel" qvcancel
    const char* state;    // the history's state
    int completion;       // the history's completion code (the wait status; -1: SIGSEGV's, core or not)
    const char* mailHas;  // a line the end mail carries ("" none to check)
    const char* mailEnd;  // "Completed at: " or "Exited at: "
  } rows[] = {
      {"exit0", "sample_job.sh", "- 0", "", "COMPLETED", 0, "exited normally and returned an exit code of 0.",
       "Completed at: "},
      {"exit3", "sample_job.sh", "- 3", "", "COMPLETED", 768, "exited normally and returned an exit code of 3.",
       "Completed at: "},
      {"segv", "segv.sh", "", "", "COMPLETED", -1, "terminated with a signal 11.", "Completed at: "},
      {"killed", "wait.sh", "killed", "kill", "COMPLETED", 9, "", "Completed at: "},
      {"cancel", "wait.sh", "cancel", "cancel", "REMOVED", 0,
       "The job step was canceled by qvtest at: ", "Exited at: "},
  };
  std::vector<std::string> ids;
  for (const Row& r : rows) {
    userFile(dir, std::string(r.name) + ".cmd",
             std::string("# @ job_name = ") + r.name + "\n# @ executable = " + r.executable +
                 "\n# @ arguments = " + r.arguments + "\n# @ output = " + r.name + ".out\n# @ error = " + r.name +
                 ".err\n# @ notification = always\n# @ queue\n");
    CommandResult sub = as(kUser, "qvsubmit", {std::string(r.name) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, std::string(r.name) + ": qvsubmit: " + sub.out + sub.err, "SchedLog");
    ids.push_back(jobId(static_cast<int>(ids.size()) + 1));
  }
  for (size_t i = 0; i < ids.size(); i++) {
    const Row& r = rows[i];
    if (*r.how == '\0') continue;
    std::string pidFile = dir + "/" + r.name + ".pid";
    bool started = e2e::waitFor([&] { return !e2e::fileText(pidFile).empty(); }, kDeadline);
    E2E_STAGE(*cluster_, started, host_, std::string(r.name) + ": the job's program starts", "StarterLog");
    // The program runs before its schedd hears so; a cancel that reaches a step the schedd still
    // has as Starting removes it as one that never ran, without an end mail. The listing's R
    // comes from the schedd's own report.
    std::string listing;
    E2E_STAGE(*cluster_, shownAs(ids[i] + ".0", "R", listing), host_,
              std::string(r.name) + ": the step is listed as running:\n" + listing, "SchedLog");
    if (std::string(r.how) == "kill") {
      pid_t pid = static_cast<pid_t>(std::stol(e2e::fileText(pidFile)));
      ASSERT_GT(pid, 1);
      ASSERT_EQ(kill(pid, SIGKILL), 0) << r.name;
    } else {
      CommandResult can = as(kUser, "qvcancel", {ids[i]});
      EXPECT_TRUE(contains(can.out, "Cancel command has been sent to the central manager.")) << can.out << can.err;
    }
  }
  for (size_t i = 0; i < ids.size(); i++) {
    const Row& r = rows[i];
    const std::string step = ids[i] + ".0";
    bool recorded = e2e::waitFor([&] { return !historyLine(step).empty(); }, kDeadline);
    E2E_STAGE(*cluster_, recorded, host_, std::string(r.name) + ": the step's end reaches the history", "SchedLog");
    std::istringstream words(historyLine(step));
    std::string w[8];
    for (std::string& x : w) words >> x;  // step <id> state <S> completion <C> exit <E>
    EXPECT_EQ(w[3], r.state) << r.name << ": " << historyLine(step);
    const int code = std::atoi(w[5].c_str());
    if (r.completion < 0) {
      EXPECT_EQ(code & 0x7f, SIGSEGV) << r.name << ": " << historyLine(step);
    } else {
      EXPECT_EQ(code, r.completion) << r.name << ": " << historyLine(step);
    }
    bool mailed = e2e::waitFor([&] { return !endMails(step).empty(); }, kDeadline);
    E2E_STAGE(*cluster_, mailed, host_, std::string(r.name) + ": the end mail is sent", "SchedLog");
    std::vector<std::string> end = endMails(step);
    EXPECT_EQ(end.size(), 1u) << r.name;
    const std::string& m = end.front();
    if (*r.mailHas != '\0') {
      EXPECT_TRUE(contains(m, r.mailHas)) << r.name << ":\n" << m;
    }
    EXPECT_TRUE(contains(m, std::string("\n") + r.mailEnd)) << r.name << ":\n" << m;
    if (std::string(r.how) != "cancel") {
      EXPECT_FALSE(contains(m, "canceled by")) << r.name << ":\n" << m;
    }
    if (std::string(r.name) == "killed") {
      EXPECT_FALSE(contains(m, "terminated with a signal")) << r.name << ": a SIGKILL carries no message\n" << m;
    }
    EXPECT_EQ(startMails(step).size(), 1u) << r.name << ": notification always mails the start too";
  }
  std::ofstream(dir + "/stop") << "stop\n";
}

// Each notification setting against each way a program ends: the starter mails the start
// (always, start), the schedd the end (always; error for a signal; complete for every end).
TEST_F(OneMachineEnds, TheNotificationSettingChoosesTheStartAndEndMails) {
  START_CLUSTER();
  std::string dir = workDir("notify");
  userFile(dir, "segv.sh", "#!/bin/sh\nkill -SEGV $$\nsleep 5\nexit 0\n", 0755);
  struct Outcome {
    const char* name;
    const char* executable;
    const char* arguments;
  } outcomes[] = {{"exit0", "sample_job.sh", "- 0"}, {"exit3", "sample_job.sh", "- 3"}, {"segv", "segv.sh", ""}};
  struct Setting {
    const char* value;
    int startMails;
    int endMails[3];  // for exit0, exit3, segv
  } settings[] = {
      {"always", 1, {1, 1, 1}}, {"error", 0, {0, 0, 1}},    {"start", 1, {0, 0, 0}},
      {"never", 0, {0, 0, 0}},  {"complete", 0, {1, 1, 1}},
  };
  // One job whose steps are the table's cells, step k = setting k / 3, outcome k % 3.
  std::string cmd;
  for (const Setting& s : settings)
    for (const Outcome& o : outcomes)
      cmd += std::string("# @ step_name = ") + s.value + "_" + o.name + "\n# @ executable = " + o.executable +
             "\n# @ arguments = " + o.arguments + "\n# @ output = " + s.value + "_" + o.name +
             ".out\n# @ error = " + s.value + "_" + o.name + ".err\n# @ notification = " + s.value + "\n# @ queue\n";
  userFile(dir, "table.cmd", cmd);
  CommandResult sub = as(kUser, "qvsubmit", {"table.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string id = jobId(1);
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id + " steps 15\n"); }, 3 * kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the job's fifteen steps reach the history", "SchedLog");
  int expected = 0;
  for (const Setting& s : settings) expected += 3 * s.startMails + s.endMails[0] + s.endMails[1] + s.endMails[2];
  // Every mail is sent before the step's end is filed; the wait only covers the recorder.
  e2e::waitFor([&] { return static_cast<int>(mails().size()) >= expected; }, kDeadline);
  for (size_t k = 0; k < 15; k++) {
    const Setting& s = settings[k / 3];
    const Outcome& o = outcomes[k % 3];
    const std::string step = id + "." + std::to_string(k);
    const std::string cell = std::string(s.value) + " x " + o.name;
    std::vector<std::string> start = startMails(step), end = endMails(step);
    EXPECT_EQ(static_cast<int>(start.size()), s.startMails) << cell;
    EXPECT_EQ(static_cast<int>(end.size()), s.endMails[k % 3]) << cell;
    for (const std::string& m : start) {
      EXPECT_TRUE(contains(m, "\nQorvane Job Step: " + std::string(s.value) + "_" + o.name + "\n")) << cell << m;
      EXPECT_TRUE(contains(m, "Starter Information:\n")) << cell << m;
      EXPECT_TRUE(contains(m, "        Submitted: ")) << cell << m;
      EXPECT_TRUE(contains(m, "    Job Step Type: NonParallel\n")) << cell << m;
      EXPECT_TRUE(contains(m, "     Machine Name: " + host_ + "\n")) << cell << m;
      EXPECT_TRUE(contains(m, "      Executable: ")) << cell << m;
      EXPECT_TRUE(contains(m, " Operating System: Linux\n")) << cell << m;
      EXPECT_TRUE(contains(m, "to " + kUser)) << cell << m;
    }
    for (const std::string& m : end) {
      EXPECT_TRUE(contains(m, "\nCompleted at: ")) << cell << m;
      EXPECT_FALSE(contains(m, "Exited at: ")) << cell << m;
      EXPECT_TRUE(contains(m, "to " + kUser)) << cell << m;
    }
  }
  EXPECT_EQ(static_cast<int>(mails().size()), expected);
}

// Job command files whose steps the starter must refuse: the step's standard files cannot be
// opened as its user. name, the file's text (each asks for the mails of errors at least).
struct Unstartable {
  const char* name;
  const char* text;
};

const Unstartable kUnstartable[] = {
    {"unreadable_input",
     "# @ executable = sample_job.sh\n# @ arguments = -\n# @ input = secret.in\n"
     "# @ output = u1.out\n# @ notification = error\n# @ queue\n"},
    {"missing_input",
     "# @ executable = sample_job.sh\n# @ arguments = -\n# @ input = no_such.in\n"
     "# @ output = u2.out\n# @ notification = complete\n# @ queue\n"},
    {"bad_output_path",
     "# @ executable = sample_job.sh\n# @ arguments = -\n"
     "# @ output = no_such_dir/u3.out\n# @ notification = error\n# @ queue\n"},
    {"bad_error_path",
     "# @ executable = sample_job.sh\n# @ arguments = -\n# @ output = u4.out\n"
     "# @ error = no_such_dir/u4.err\n# @ notification = always\n# @ queue\n"},
};

class OneMachineRejects : public OneMachine {
 protected:
  // Adds lines to the host's configuration before the cluster starts (later lines win).
  void configure(const std::string& lines) {
    std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << lines;
  }
  // The unstartable job files in the test user's work directory dir, with an input file only
  // root may read.
  void writeUnstartable(const std::string& dir) {
    for (const Unstartable& u : kUnstartable) std::ofstream(dir + "/" + u.name + ".cmd") << u.text;
    std::ofstream(dir + "/secret.in") << "no\n";
    chown((dir + "/secret.in").c_str(), 0, 0);
    chmod((dir + "/secret.in").c_str(), 0600);
    passwd* pw = getpwnam(kUser.c_str());
    for (const Unstartable& u : kUnstartable)
      if (pw != nullptr) chown((dir + "/" + u.name + ".cmd").c_str(), pw->pw_uid, pw->pw_gid);
  }
  // The schedd's log with its rotated part, so that a line is found whenever it was written.
  std::string schedLog() const { return cluster_->log(host_, "SchedLog"); }
  // The ST column of step id in a standard qvq listing ("" when it is not listed).
  static std::string stateIn(const std::string& listing, const std::string& id) {
    std::vector<std::string> r = columnsOf(listing, id);
    return r.size() > 3 ? r[3] : std::string();
  }
};

// A rejected step goes back to Idle in both views at once (the negotiator's qvq and the
// schedd's qvq -x), its initiator is given back, and after several rejected jobs another
// user's good job still starts. No reject limit here: the steps stay in the queue.
TEST_F(OneMachineRejects, ARejectedStepIsIdleInBothViewsAndFreesItsInitiator) {
  configure("MAX_REJECTS = -1\n");
  START_CLUSTER();
  std::string dir = workDir("rejects");
  writeUnstartable(dir);
  std::vector<std::string> ids;
  for (const Unstartable& u : kUnstartable) {
    CommandResult sub = as(kUser, "qvsubmit", {std::string(u.name) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, std::string("qvsubmit ") + u.name + ": " + sub.out + sub.err,
              "SchedLog");
    ids.push_back(jobId(static_cast<int>(ids.size()) + 1) + ".0");
  }
  // Every step is rejected by the starter once (the rejecting machine is then passed over
  // for the step for the reject defer interval, 120 s by default).
  for (const std::string& id : ids) {
    bool rejected =
        e2e::waitFor([&] { return contains(schedLog(), "REJECT_STEP: Step " + id + " reject_count=1"); }, kDeadline);
    E2E_STAGE(*cluster_, rejected, host_, "the starter rejects " + id, "StarterLog");
  }
  // Once the schedd has the step back as Idle, the negotiator has it so at once: the report
  // follows the move on the schedd's queue (the deadline allows a few 2 s cycles of a busy
  // machine; a dropped report left the step ST for good).
  for (const std::string& id : ids) {
    bool idleAtSchedd = e2e::waitFor([&] { return stateIn(as(kUser, "qvq", {"-x"}).out, id) == "I"; }, kDeadline);
    E2E_STAGE(*cluster_, idleAtSchedd, host_,
              "the schedd's view (qvq -x) shows " + id + " Idle: " + as(kUser, "qvq", {"-x"}).out, "SchedLog");
    std::string q;
    bool agree = e2e::waitFor([&] { return stateIn(q = as(kUser, "qvq", {}).out, id) == "I"; }, 8000);
    EXPECT_TRUE(agree) << "the negotiator's view of the rejected " << id << " (qvq):\n"
                       << q << "qvq -x:\n"
                       << as(kUser, "qvq", {"-x"}).out << cluster_->logLines(host_, "NegotiatorLog", "JobRejected", 6)
                       << cluster_->logLines(host_, "NegotiatorLog", "differs from dispatch time", 6);
  }
  // All four initiators were taken by the bad jobs; they are free again for another user.
  std::string other = workDir("other", kOther);
  std::ofstream(other + "/marker") << "go\n";
  CommandResult sub = as(kOther, "qvsubmit", {"sample.cmd"}, other);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the good job: " + sub.out + sub.err, "SchedLog");
  const std::string good = jobId(static_cast<int>(ids.size()) + 1);
  bool ran = e2e::waitFor([&] { return contains(history(), "step " + good + ".0 state COMPLETED"); }, kDeadline);
  E2E_STAGE(*cluster_, ran, host_,
            "another user's good job runs after the rejections: " + as(kUser, "qvq", {}).out + history(),
            "NegotiatorLog");
  EXPECT_TRUE(contains(e2e::fileText(other + "/sample.out"), kOther)) << e2e::fileText(other + "/sample.out");
}

// After MAX_REJECTS rejections a step is put on system hold (the default action and kind),
// its owner gets the mail with the starter's reason, and the machine runs another user's job.
TEST_F(OneMachineRejects, StepsThatCannotStartAreHeldAfterTheLimitWithTheirReasonMailed) {
  configure("MAX_REJECTS = 2\nNEGOTIATOR_REJECT_DEFER_INTERVAL = 1\n");
  START_CLUSTER();
  std::string dir = workDir("limit");
  writeUnstartable(dir);
  std::vector<std::string> ids;
  for (const Unstartable& u : kUnstartable) {
    CommandResult sub = as(kUser, "qvsubmit", {std::string(u.name) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, std::string("qvsubmit ") + u.name + ": " + sub.out + sub.err,
              "SchedLog");
    ids.push_back(jobId(static_cast<int>(ids.size()) + 1) + ".0");
  }
  std::string other = workDir("other", kOther);
  std::ofstream(other + "/marker") << "go\n";
  CommandResult sub = as(kOther, "qvsubmit", {"sample.cmd"}, other);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the good job: " + sub.out + sub.err, "SchedLog");
  const std::string good = jobId(static_cast<int>(ids.size()) + 1);

  for (const std::string& id : ids) {
    bool held = e2e::waitFor(
        [&] {
          return stateIn(as(kUser, "qvq", {}).out, id) == "S" && stateIn(as(kUser, "qvq", {"-x"}).out, id) == "S";
        },
        kDeadline);
    E2E_STAGE(*cluster_, held, host_,
              id + " is on system hold in both views after 2 rejections: qvq\n" + as(kUser, "qvq", {}).out +
                  "qvq -x\n" + as(kUser, "qvq", {"-x"}).out,
              "SchedLog");
    EXPECT_TRUE(contains(schedLog(), "REJECT_STEP: Step " + id + " put on hold because it has been rejected 2 times."))
        << cluster_->logLines(host_, "SchedLog", "REJECT_STEP: Step " + id);
  }
  bool ran = e2e::waitFor([&] { return contains(history(), "step " + good + ".0 state COMPLETED"); }, kDeadline);
  E2E_STAGE(*cluster_, ran, host_, "another user's good job runs: " + as(kUser, "qvq", {}).out + history(),
            "NegotiatorLog");

  // One mail per held step, to its owner, with the starter's reason.
  const char* reasons[] = {"Cannot open stdin file", "Cannot open stdin file", "Cannot open stdout file",
                           "Cannot open stderr file"};
  for (size_t i = 0; i < ids.size(); i++) {
    const std::string head = "Step " + ids[i] + " has been put on system hold because it has been rejected 2 time(s).";
    bool mailed = e2e::waitFor([&] { return contains(cluster_->mailText(host_), head); }, kDeadline);
    std::string mail = cluster_->mailText(host_);
    EXPECT_TRUE(mailed) << "the hold mail of " << ids[i] << ":\n" << mail;
    EXPECT_EQ(e2e::occurrences(mail, head), 1) << mail;
    // The message that holds the head: from its "to" lines to the next message.
    size_t at = mail.find(head);
    size_t from = at == std::string::npos ? 0 : mail.rfind("to ", mail.rfind("----\n", at));
    std::string one = at == std::string::npos ? std::string() : mail.substr(from, mail.find("\nto ", at) - from);
    EXPECT_TRUE(contains(one, "to " + kUser + "\n") || contains(one, "to " + kUser + "@")) << one;
    EXPECT_FALSE(contains(one, "to " + kOther)) << one;
    EXPECT_TRUE(contains(one, "The reason for the rejection is:")) << one;
    EXPECT_TRUE(contains(one, reasons[i])) << kUnstartable[i].name << ":\n" << one;
    EXPECT_TRUE(contains(one, "The job step was put on system hold at: ")) << one;
  }
  // Held steps stay in the queue; nothing of them reached the history.
  for (const std::string& id : ids) EXPECT_FALSE(contains(history(), "step " + id)) << history();
}

// A class's limits reach its steps: a step that sets no limit takes the class's, one that asks
// for less keeps its own, one that asks for more gets the class's, for the hard and the soft
// wall-clock limit; and the class's process CPU limit reaches the job's processes. Each limit's
// end is recorded as the starter gives it: a hard limit, or a soft limit the starter signals,
// removes the step with the limit's message; the kernel's SIGXCPU completes it. Every job would
// run two minutes without its limit, so a limit that does not reach it leaves no record in time.
TEST_F(OneMachine, ClassLimitsReachTheirStepsAndLimitEndsAreRecorded) {
  addClasses(cluster_->spec(), host_,
             "short: type = class\n    wall_clock_limit = 8\n"
             "softer: type = class\n    wall_clock_limit = 2:00,5\n"
             "cpu: type = class\n    cpu_limit = 2,1\n",
             "No_Class(4) short(4) softer(4) cpu(2)");
  START_CLUSTER();
  std::string dir = workDir("limits");
  passwd* pw = getpwnam(kUser.c_str());
  const std::pair<const char*, const char*> programs[] = {
      {"long.sh",
       "#!/bin/sh\necho started\n[ \"$1\" = keep ] && trap '' XCPU\nn=0\n"
       "while [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n"},
      {"spin.sh", "#!/bin/sh\necho started\nwhile :; do :; done\n"},
  };
  for (const auto& [name, text] : programs) {
    std::ofstream(dir + "/" + name) << text;
    chmod((dir + "/" + name).c_str(), 0755);
    lchown((dir + "/" + name).c_str(), pw->pw_uid, pw->pw_gid);
  }
  struct Case {
    const char* name;
    std::string file;
    const char* historyState;  // the step's state in the history
    std::string message;       // the starter's line for the step's end, after "<step id> "
  } cases[] = {
      {"class_hard", longJob("class_hard", true, "# @ class = short\n"), "REMOVED",
       "Qorva_starter: Hard wall_clock_limit limit exceeded. Soft limit 8, Hard limit 8"},
      {"job_hard_below_class", longJob("job_hard_below_class", true, "# @ class = short\n# @ wall_clock_limit = 4\n"),
       "REMOVED", "Qorva_starter: Hard wall_clock_limit limit exceeded. Soft limit 4, Hard limit 4"},
      {"job_hard_above_class",
       longJob("job_hard_above_class", true, "# @ class = short\n# @ wall_clock_limit = 2:00,1:00\n"), "REMOVED",
       "Qorva_starter: Hard wall_clock_limit limit exceeded. Soft limit 8, Hard limit 8"},
      {"class_soft", longJob("class_soft", false, "# @ class = softer\n"), "REMOVED",
       "Qorva_starter: Soft wall_clock_limit limit exceeded. Soft limit 5, Hard limit 120"},
      {"job_soft_below_class",
       longJob("job_soft_below_class", false, "# @ class = softer\n# @ wall_clock_limit = 1:00,3\n"), "REMOVED",
       "Qorva_starter: Soft wall_clock_limit limit exceeded. Soft limit 3, Hard limit 60"},
      {"job_soft_above_class",
       longJob("job_soft_above_class", false, "# @ class = softer\n# @ wall_clock_limit = 2:00,1:00\n"), "REMOVED",
       "Qorva_starter: Soft wall_clock_limit limit exceeded. Soft limit 5, Hard limit 120"},
      {"class_cpu",
       "# @ executable = spin.sh\n# @ output = class_cpu.out\n# @ error = class_cpu.err\n"
       "# @ notification = never\n# @ class = cpu\n# @ queue\n",
       "COMPLETED", "Soft cpu limit exceeded. Soft limit 1, Hard limit 2"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir + "/" + c.name + ".cmd") << c.file;
    CommandResult sub = as(kUser, "qvsubmit", {std::string(c.name) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, std::string(c.name) + ": qvsubmit: " + sub.out + sub.err, "SchedLog");
  }
  int n = 0;
  for (const Case& c : cases) {
    std::string id = jobId(++n);
    bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id + " "); }, kDeadline);
    E2E_STAGE(*cluster_, recorded, host_, std::string(c.name) + ": the limit ends the job and reaches the history",
              "NegotiatorLog");
    std::string h = history();
    EXPECT_TRUE(contains(h, "step " + id + ".0 state " + c.historyState + " ")) << c.name << "\n" << h;
    EXPECT_TRUE(contains(cluster_->log(host_, "StarterLog"), id + ".0 " + c.message + "\n"))
        << c.name << ": " << c.message << "\n"
        << cluster_->logLines(host_, "StarterLog", id + ".0 ");
    // The program started, and its limit, not its own end, stopped it.
    EXPECT_EQ(e2e::fileText(dir + "/" + c.name + ".out"), "started\n") << c.name;
  }
  EXPECT_TRUE(contains(history(), "step " + jobId(7) + ".0 state COMPLETED completion ") &&
              contains(history(), " exit signal 24\n"))
      << "the class's process CPU limit: the kernel's SIGXCPU completes the step\n"
      << history();
}

}  // namespace
