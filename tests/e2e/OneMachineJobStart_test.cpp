// How the starter starts a step's program and what the startd leaves of the step's directory:
// the program gets its arguments as the shell splits the line, whether the shell is left out
// or the step names a shell of its own; a program that cannot be executed fails as it does
// through the shell; an ended step's directory is removed, and a step that runs again in the
// directory of the same name keeps what it needs.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachinePreemptFixture.h"

namespace {

using namespace one_machine_test;

// A file of the test user's in dir (mode 0755 for a program).
void userFile(const std::string& dir, const std::string& name, const std::string& text, mode_t mode = 0644) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), mode);
  if (passwd* pw = getpwnam(kUser.c_str())) lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

// The entries of an execute directory that are left of removals ("" none).
std::string removalsLeft(const std::string& executeDir) {
  std::string left;
  for (const auto& e : std::filesystem::directory_iterator(executeDir))
    if (e.path().filename().string().rfind(".removing.", 0) == 0) left += e.path().string() + "\n";
  return left;
}

class OneMachineJobStart : public OneMachine {
 protected:
  OneMachineJobStart() { maxStarters_ = 16; }

  // The history line of step id ("" when it is not there yet).
  std::string historyLine(const std::string& id) {
    std::istringstream lines(history());
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("step " + id + " ", 0) == 0) return l;
    return "";
  }
  // The state and completion code of step id's history line ("step <id> state <S> completion <C> ...").
  std::string endOf(const std::string& id) {
    std::istringstream words(historyLine(id));
    std::string w[6];
    for (std::string& x : w) words >> x;
    return w[3] + " " + w[5];
  }

  // Submits one job per name from dir, each with its own command file text; returns the step
  // ids in order. A submission that fails fails the case.
  std::vector<std::string> submitAll(const std::string& dir,
                                     const std::vector<std::pair<std::string, std::string>>& jobs) {
    std::vector<std::string> steps;
    for (const auto& [name, text] : jobs) {
      userFile(dir, name + ".cmd", text);
      CommandResult sub = as(kUser, "qvsubmit", {name + ".cmd"}, dir);
      EXPECT_EQ(sub.status, 0) << name << ": " << sub.out << sub.err;
      if (sub.status != 0) return {};
      steps.push_back(jobId(submitted_ += 1) + ".0");
    }
    return steps;
  }
  // Waits until every step has its history line; false (the stage fails) when one does not.
  bool awaitEnds(const std::vector<std::string>& steps) {
    for (const std::string& s : steps)
      if (!e2e::waitFor([&] { return !historyLine(s).empty(); }, 2 * kDeadline)) return false;
    return true;
  }

  int submitted_ = 0;
};

// A job command file: program, arguments, and a statement more.
std::string jobFile(const std::string& name, const std::string& program, const std::string& arguments,
                    const std::string& more) {
  return "# @ job_name = " + name + "\n# @ executable = " + program + "\n# @ arguments = " + arguments +
         "\n# @ output = " + name + ".out\n# @ error = " + name + ".err\n# @ environment = QVX=seen\n" +
         "# @ notification = never\n" + more + "# @ queue\n";
}

// Each line reaches the program as the shell splits it: blanks, quotes and quoted shell
// characters as words of their own, expansions and operators done by the shell. The same job
// through a shell the step names gives the same words and runs through that shell; a plain
// line without one is executed without a shell (the starter's log says so), any other keeps it.
TEST_F(OneMachineJobStart, ArgumentsReachTheProgramAsTheShellSplitsThem) {
  START_CLUSTER();
  const std::string dir = workDir("args");
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  const std::string home = pw->pw_dir;
  userFile(dir, "args.sh",
           "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\nprintf 'QVX=%s\\n' \"$QVX\"\n", 0755);
  // The step's own shell: says it ran, then is the system's.
  userFile(dir, "mysh", "#!/bin/sh\necho via-mysh >&2\nexec /bin/sh \"$@\"\n", 0755);
  struct Row {
    const char* name;
    const char* arguments;
    std::string words;  // what the program prints of its arguments
    bool direct;        // executed without the shell when the step names none
  } rows[] = {
      {"plain", "a b  c -x=1,2:3", "[a]\n[b]\n[c]\n[-x=1,2:3]\n", true},
      {"quoted", "'one two' \"three  four\" x\\ y ''", "[one two]\n[three  four]\n[x y]\n[]\n", true},
      {"shellchars", "'$HOME;|&*' \"a|b>c;d\"", "[$HOME;|&*]\n[a|b>c;d]\n", true},
      {"expanded", "$HOME *.none", "[" + home + "]\n[*.none]\n", false},
      {"operator", "a; echo more", "[a]\n", false},
  };
  std::vector<std::pair<std::string, std::string>> jobs;
  for (const Row& r : rows) {
    jobs.push_back({r.name, jobFile(r.name, "args.sh", r.arguments, "")});
    jobs.push_back({std::string(r.name) + "_sh",
                    jobFile(std::string(r.name) + "_sh", "args.sh", r.arguments, "# @ shell = " + dir + "/mysh\n")});
  }
  std::vector<std::string> steps = submitAll(dir, jobs);
  E2E_STAGE(*cluster_, steps.size() == jobs.size(), host_, "qvsubmit of every job", "SchedLog");
  E2E_STAGE(*cluster_, awaitEnds(steps), host_, "every step's end reaches the history:\n" + history(), "SchedLog");
  const std::string starterLog = cluster_->log(host_, "StarterLog");
  for (size_t i = 0; i < jobs.size(); i++) {
    const Row& r = rows[i / 2];
    const bool ownShell = i % 2 == 1;
    const std::string& name = jobs[i].first;
    EXPECT_EQ(endOf(steps[i]), "COMPLETED 0") << name << ": " << historyLine(steps[i]);
    EXPECT_EQ(e2e::fileText(dir + "/" + name + ".out"), r.words + "QVX=seen\n") << name;
    EXPECT_EQ(contains(e2e::fileText(dir + "/" + name + ".err"), "via-mysh"), ownShell)
        << name << ": " << e2e::fileText(dir + "/" + name + ".err");
    const std::string& step = steps[i];
    EXPECT_EQ(contains(starterLog, step + " The task's line has no shell syntax"), r.direct && !ownShell)
        << name << ": " << cluster_->logLines(host_, "StarterLog", step + " Using setpenv", 2);
  }
}

// A program the kernel cannot execute fails as it does through the shell: one whose
// interpreter is missing ends with the shell's "not found" and its exit status 127, one
// without an interpreter line is run by the shell as a script. The same with a shell the step
// names.
TEST_F(OneMachineJobStart, AProgramThatCannotBeExecutedFailsAsThroughTheShell) {
  START_CLUSTER();
  const std::string dir = workDir("noexec");
  userFile(dir, "nointerp.sh", "#!/nonexistent/interpreter\necho never\n", 0755);
  userFile(dir, "noline.sh", "echo script \"$1\"\n", 0755);
  userFile(dir, "mysh", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755);
  struct Row {
    const char* name;
    const char* program;
    const char* end;  // the history's state and completion code
    const char* out;  // what the output file holds
    const char* err;  // a text the error file holds
  } rows[] = {
      {"nointerp", "nointerp.sh", "COMPLETED 32512", "", "not found"},
      {"noline", "noline.sh", "COMPLETED 0", "script arg\n", ""},
  };
  std::vector<std::pair<std::string, std::string>> jobs;
  for (const Row& r : rows) {
    jobs.push_back({r.name, jobFile(r.name, r.program, "arg", "")});
    jobs.push_back({std::string(r.name) + "_sh",
                    jobFile(std::string(r.name) + "_sh", r.program, "arg", "# @ shell = " + dir + "/mysh\n")});
  }
  std::vector<std::string> steps = submitAll(dir, jobs);
  E2E_STAGE(*cluster_, steps.size() == jobs.size(), host_, "qvsubmit of every job", "SchedLog");
  E2E_STAGE(*cluster_, awaitEnds(steps), host_, "every step's end reaches the history:\n" + history(), "SchedLog");
  for (size_t i = 0; i < jobs.size(); i++) {
    const Row& r = rows[i / 2];
    const std::string& name = jobs[i].first;
    EXPECT_EQ(endOf(steps[i]), r.end) << name << ": " << historyLine(steps[i]);
    EXPECT_EQ(e2e::fileText(dir + "/" + name + ".out"), r.out) << name;
    EXPECT_TRUE(contains(e2e::fileText(dir + "/" + name + ".err"), r.err))
        << name << ": " << e2e::fileText(dir + "/" + name + ".err");
  }
  // Both forms give the very same error text, but for the step's directory in it.
  auto errorText = [&](size_t i) {
    std::string t = e2e::fileText(dir + "/" + jobs[i].first + ".err");
    const std::string stepDir = e2e::hostDir(cluster_->spec(), host_) + "/execute/" + steps[i];
    for (size_t at; (at = t.find(stepDir)) != std::string::npos;) t.replace(at, stepDir.size(), "<dir>");
    return t;
  };
  EXPECT_EQ(errorText(0), errorText(1));
  EXPECT_TRUE(contains(errorText(0), "<dir>/nointerp.sh")) << errorText(0);
}

// An ended step's directory in the execute directory is removed (nothing of its removal is
// left); a step vacated and run again uses a directory of the same name, and its second run
// finds its staged program there and completes.
class OneMachineJobRerun : public OneMachinePreempt {};

TEST_F(OneMachineJobRerun, AnEndedStepsDirectoryIsRemovedAndARunAgainKeepsItsOwn) {
  START_CLUSTER();
  const std::string dir = workDir("rerun");
  CommandResult sub = as(kUser, "qvsubmit", {countingJob(dir, 3)}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string job = jobId(1), step = job + ".0";
  const std::string executeDir = e2e::hostDir(cluster_->spec(), host_) + "/execute";
  const std::string stepDir = executeDir + "/" + step;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) >= 1; }, kDeadline), host_, "the job runs and counts",
            "StarterLog");
  EXPECT_TRUE(std::filesystem::exists(stepDir + "/count.sh")) << "the staged program of the running step";
  CommandResult vacated = as("qorva", "qvpreempt", {"-m", "vc", job});
  EXPECT_EQ(vacated.status, 0) << vacated.out << vacated.err;
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobVacated command for " + step, kDeadline),
            host_, "the step is vacated", "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "step " + step + " "); }, 2 * kDeadline), host_,
            "the step runs again and ends", "SchedLog");
  EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED completion 0 ")) << history();
  int starts = 0;
  std::istringstream counts(e2e::fileText(dir + "/count.txt"));
  for (std::string l; std::getline(counts, l);) starts += l == "1";
  EXPECT_EQ(starts, 2) << "ran twice from its start: " << e2e::fileText(dir + "/count.txt");
  EXPECT_EQ(e2e::occurrences(cluster_->log(host_, "StartLog"), "Job " + stepDir + " Cannot remove directory"), 0);
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return !std::filesystem::exists(stepDir) && removalsLeft(executeDir).empty(); }, kDeadline),
      host_, "the ended step's directory is removed: " + removalsLeft(executeDir), "StartLog");
}

}  // namespace
