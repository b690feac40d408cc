// A serial step from set-up to its end: prologs, the job as the user and epilogs, each failure
// that ends the step with its message, and the executable staged from the schedd.
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

TEST_F(SerialStepTest, SerialJobRunsAsTheUserThroughPrologsAndEpilogs) {
  start(makeJob(kNobody));
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = fake_->reports();
  ASSERT_EQ(r.size(), 5u) << logs();
  EXPECT_EQ(r[0].number, 63);
  EXPECT_EQ(r[0].state, 2);
  EXPECT_EQ(r[1].state, 4);
  EXPECT_EQ(r[2].number, 116);
  EXPECT_GT(r[2].state, 1);  // the master task's pid
  EXPECT_EQ(r[3].number, 117);
  EXPECT_EQ(r[4].state, 11);
  // The master task ran the copy staged from the schedd, not the file the job names.
  std::string expect =
      "Qorva_starter: The program, " + runDir() + "/job.sh, exited normally and returned an exit code of 3.";
  bool found = false;
  for (auto& m : r[4].messages) found |= m.find(expect) != std::string::npos;
  EXPECT_TRUE(found) << logs();
  EXPECT_NE(logs().find("STARTER exiting"), std::string::npos);

  std::string home = dir_ + "/home";
  std::string m = readFile(marker_);
  std::string want = "prolog 0 /root /dev/null /dev/null /dev/null\nueprolog 65534 ";
  EXPECT_EQ(m.rfind(want, 0), 0u) << m;
  size_t master = m.find("master 65534 " + home + "\n");
  size_t ueep = m.find("ueepilog 65534");
  size_t ep = m.find("\nepilog 0 /root /dev/null /dev/null /dev/null");
  EXPECT_NE(master, std::string::npos) << m;
  EXPECT_LT(master, ueep) << m;
  EXPECT_LT(ueep, m.find("\nepilog 0")) << m;
  EXPECT_NE(ep, std::string::npos) << m;

  // The job's environment: base list first, the user environment prolog's variable, PWD.
  std::string env = readFile(home + "/env.out");
  EXPECT_NE(env.find("X_1=a b\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PWD=" + home + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("QORVA_STEP_TYPE=SERIAL\n"), std::string::npos) << env;
  EXPECT_NE(env.find("QORVA_STEP_ACCT=\n"), std::string::npos) << env;
  EXPECT_NE(env.find("USER=nobody\n"), std::string::npos) << env;
  EXPECT_EQ(readFile(home + "/umask.out"), "0077\n");
  // The master task leads its own process group.
  std::istringstream group(readFile(home + "/group.out"));
  int taskPid = 0, taskGroup = -1;
  group >> taskPid >> taskGroup;
  EXPECT_GT(taskPid, 1);
  EXPECT_EQ(taskGroup, taskPid);
  // The class stanza's nice increment, on the task and in its environment.
  // (relative to this test's own niceness: the suite may itself run under nice)
  const int base = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(readFile(home + "/nice.out"), std::to_string(std::min(base + 5, 19)) + "\n");
  EXPECT_NE(env.find("QORVA_STEP_NICE=5\n"), std::string::npos) << env;
  // Output as the user; the empty error file is removed.
  struct stat st;
  ASSERT_EQ(stat((home + "/out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(readFile(home + "/out"), "hello\n");
  EXPECT_NE(stat((home + "/err").c_str(), &st), 0);
  // The staged copy: the user's, runnable, in a run directory of the user's closed to others.
  ASSERT_EQ(lstat((runDir() + "/job.sh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  EXPECT_EQ(readFile(runDir() + "/job.sh"), readFile(dir_ + "/job.sh"));
  ASSERT_EQ(lstat(runDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::string> asked = fake_->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "59 " + runDir().substr(runDir().rfind('/') + 1));
  // What the prolog, the checker and the task write for the starter (the prolog's variable
  // above is read back from it) has no name in the execute directory: while the task ran,
  // the directory held the step's status file and run directory and nothing else.
  const std::string id = runDir().substr(runDir().rfind('/') + 1);
  EXPECT_EQ(readFile(home + "/execute.out"), "job_status." + id + "\n" + id + "\n");
}

TEST_F(SerialStepTest, FailuresEndTheStepWithTheirMessage) {
  struct Case {
    const char* name;
    int uid;
    const char* prologRc;  // "" keeps the working prolog
    int state;
    const char* message;
    bool epilogRuns;
    bool scheddHasExecutable = true;
    bool fetchCredentials = false;  // the credential asks for the schedd's, which sends none
    const char* leftInRunDir = "";  // "link": a link where the run directory goes; "exe": a staged file
    const char* shell = "";         // the step's shell, "" keeps /bin/sh
    const char* input = "";         // the step's input file, "" keeps /dev/null
    const char* output = "";        // the step's output file, "" keeps "out"
    const char* initialDir = "";    // "closed": a directory the user cannot enter, absolute stdio names
    bool missingExecuteDir = false;
    bool noProlog = false;       // an empty prolog path
    bool missingProlog = false;  // a prolog path that names no file
    int uePrologRc = 0;
    bool viaChildSocket = false;      // the child reported the failure over the child socket
    bool ueEpilogRuns = false;        // checked only when set
    const char* prologKill = "";      // the signal the prolog sends itself, "" for none
    const char* uePrologKill = "";    // the same for the user environment prolog
    bool uePrologUnderShell = false;  // a missing shell is met by the user environment prolog
    const char* epilogSees = "";      // the prolog's exit code in the epilog's environment, checked when set
  } cases[] = {
      {"root", 0, "", 12, "Cannot run a job for root, uid=0, gid=0.", false},
      {"prolog 3", static_cast<int>(kNobody), "3", 13, "exited with an exit status of 3.", true},
      {"no executable at the schedd", static_cast<int>(kNobody), "", 12, "Cannot receive executable from Schedd", true,
       false},
      {"credentials not sent", static_cast<int>(kNobody), "", 12, "Cannot get user credentials from Schedd.", true,
       true, true},
      {"link for a run directory", static_cast<int>(kNobody), "", 12, "Cannot create the run directory", true, true,
       false, "link"},
      {"executable already staged", static_cast<int>(kNobody), "", 12, "2512-939 The staged executable", true, true,
       false, "exe"},
      {.name = "shell missing",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 12,
       .message = "Cannot exec process for program. errno=2 [No such file or directory]\nFailing command: "
                  "/nonexistent/sh -c exec ",
       .epilogRuns = true,
       .shell = "/nonexistent/sh",
       .viaChildSocket = true},
      {"input missing", static_cast<int>(kNobody), "", 12, "Cannot open stdin file.", true, true, false, "", "",
       "no-such-input"},
      {"output not writable", static_cast<int>(kNobody), "", 12, "Cannot open stdout file.", true, true, false, "", "",
       "", "/proc/out"},
      {.name = "initial dir closed",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 12,
       .message = "Cannot chdir to initial working directory, ",
       .epilogRuns = true,
       .initialDir = "closed",
       .viaChildSocket = true},
      {.name = "execute dir missing",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 12,
       .message = "Cannot chdir to execute directory, ",
       .epilogRuns = true,
       .missingExecuteDir = true},
      {.name = "no prolog",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 12,
       .message = "Cannot open stdin file.",
       .epilogRuns = true,
       .input = "no-such-input",
       .noProlog = true},
      {.name = "prolog missing",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 13,
       .message = "Cannot exec process for prolog. errno=2",
       .epilogRuns = true,
       .missingProlog = true,
       .viaChildSocket = true,
       .epilogSees = "none"},
      {.name = "user environment prolog 2",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 13,
       .message = "The user environment prolog program, ",
       .epilogRuns = true,
       .uePrologRc = 2,
       .ueEpilogRuns = true},
      {.name = "prolog killed",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 13,
       .message = "The prolog program, DIR/prolog, terminated with a signal 9.",
       .epilogRuns = true,
       .prologKill = "KILL",
       .epilogSees = "9"},
      {.name = "user environment prolog killed",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 13,
       .message = "The prolog program, DIR/ueprolog, was terminated by a signal 15.",
       .epilogRuns = true,
       .ueEpilogRuns = true,
       .uePrologKill = "TERM"},
      {.name = "user environment prolog cannot start",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 13,
       .message = "Cannot exec process for user environment prolog. errno=2",
       .epilogRuns = true,
       .shell = "/nonexistent/sh",
       .uePrologUnderShell = true},
  };
  for (const Case& c : cases) {
    std::ofstream(marker_, std::ios::trunc).close();
    const std::string prologKill = c.prologKill[0] ? std::string("kill -") + c.prologKill + " $$\n" : "";
    const std::string uePrologKill = c.uePrologKill[0] ? std::string("kill -") + c.uePrologKill + " $$\n" : "";
    script("prolog", "prolog", c.prologRc[0] ? atoi(c.prologRc) : 0, prologKill);
    script("ueprolog", "ueprolog", c.uePrologRc, "echo 'env   X_1=a b'\n" + uePrologKill);
    script("epilog", "epilog", 0, "echo \"epilog sees ${QORVA_PROLOG_EXIT_CODE-none}\" >> " + marker_ + "\n");
    executeDir_ = c.missingExecuteDir ? dir_ + "/no-such-execute" : "";
    noProlog_ = c.noProlog;
    missingProlog_ = c.missingProlog;
    scheddHasExecutable_ = c.scheddHasExecutable;
    scheddSendsCredential_ = !c.fetchCredentials;
    ASSERT_NO_FATAL_FAILURE(freshRun());
    Job* job = makeJob(c.uid);
    if (c.fetchCredentials) job->credential()->flags |= Credential::CRED_FROM_SCHEDD;
    void* cursor = nullptr;
    StepVars& vars = job->stepList().getFirstJobStep(cursor)->stepVars();
    // The user environment prolog runs under the step's shell too: left out, the master task is
    // the first to meet the missing shell.
    if (c.shell[0]) {
      vars.shell = c.shell;
      cursor = nullptr;
      if (!c.uePrologUnderShell) job->stepList().getFirstJobStep(cursor)->flags &= ~Step::USER_ENV_PROLOG;
    }
    if (c.input[0]) vars.inputFile = c.input;
    if (c.output[0]) vars.outputFile = c.output;
    if (std::string(c.initialDir) == "closed") {
      std::string closed = dir_ + "/closed";
      mkdir(closed.c_str(), 0700);
      vars.initialDir = closed.c_str();
      vars.outputFile = (dir_ + "/home/out").c_str();
      vars.errorFile = (dir_ + "/home/err").c_str();
    }
    cursor = nullptr;
    std::string run = dir_ + "/execute/" + job->stepList().getFirstJobStep(cursor)->id().c_str();
    if (std::string(c.leftInRunDir) == "link") {
      ASSERT_EQ(symlink((dir_ + "/home").c_str(), run.c_str()), 0);
    } else if (std::string(c.leftInRunDir) == "exe") {
      ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
      ASSERT_EQ(chown(run.c_str(), kNobody, kNobody), 0);
      std::ofstream(run + "/job.sh") << "old\n";
    }
    start(job);
    EXPECT_EQ(awaitExit(), 0) << c.name << logs();
    // Nothing was written through a link, and a file already in place keeps its bytes.
    EXPECT_NE(access((dir_ + "/home/job.sh").c_str(), F_OK), 0) << c.name;
    if (std::string(c.leftInRunDir) == "exe") {
      EXPECT_EQ(readFile(run + "/job.sh"), "old\n") << c.name;
    }
    std::vector<Report> r = fake_->reports();
    ASSERT_FALSE(r.empty()) << c.name << logs();
    EXPECT_EQ(r.back().state, c.state) << c.name;
    std::string message = c.message;
    if (message.find("DIR/") != std::string::npos) message.replace(message.find("DIR/"), 3, dir_);
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(message) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": no \"" << message << "\"" << logs();
    if (c.viaChildSocket) {
      EXPECT_NE(logs().find("Receiving startup failure message from child starter."), std::string::npos)
          << c.name << logs();
      // Reported once: the task's exit after the report does not replace it.
      EXPECT_EQ(r.back().messages.size(), 1u) << c.name;
    }
    std::string m = readFile(marker_);
    EXPECT_EQ(m.find("master"), std::string::npos) << c.name << m;
    EXPECT_EQ(m.find("prolog 0") != std::string::npos, !c.noProlog && !c.missingProlog && c.uid != 0) << c.name << m;
    if (c.prologRc[0] || c.missingProlog || c.prologKill[0]) {
      // A failed prolog leads straight to the epilog.
      EXPECT_TRUE(reportsOf(117).empty()) << c.name;
      EXPECT_EQ(m.find("ueepilog"), std::string::npos) << c.name << m;
    }
    if (c.ueEpilogRuns) {
      EXPECT_NE(m.find("ueepilog 65534"), std::string::npos) << c.name << m;
    }
    if (c.epilogSees[0]) {
      EXPECT_NE(m.find(std::string("epilog sees ") + c.epilogSees + "\n"), std::string::npos) << c.name << m;
    }
    // The standard files are checked after the user environment prolog.
    const bool afterUeProlog = c.input[0] || c.output[0] || c.initialDir[0] || c.uePrologRc != 0 || c.uePrologKill[0];
    EXPECT_EQ(m.find("ueprolog") != std::string::npos, afterUeProlog) << c.name << m;
    EXPECT_EQ(m.find("\nepilog") != std::string::npos || m.rfind("epilog", 0) == 0, c.epilogRuns) << c.name << m;
  }
}

// The schedd's copy is what runs, whatever form of name the job gives its executable (a bare
// name once made the shell search PATH and end the step with 127), and credentials the
// credential asks for are fetched from the schedd before the executable.
TEST_F(SerialStepTest, StagedExecutableRunsForEveryFormOfName) {
  struct Case {
    const char* name;
    std::string executable;
    bool fetchCredentials;
  } cases[] = {
      {"absolute", dir_ + "/job.sh", false},
      {"bare name", "job.sh", false},
      {"relative path", "sub/job.sh", true},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    job->stepList().getFirstJobStep(cursor)->masterTask()->taskVars().executable = c.executable.c_str();
    if (c.fetchCredentials) job->credential()->flags |= Credential::CRED_FROM_SCHEDD;
    start(job);
    ASSERT_EQ(awaitExit(), 0) << c.name << logs();
    std::vector<Report> r = fake_->reports();
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(r.back().state, 11) << c.name << logs();
    std::string expect = "The program, " + runDir() + "/job.sh, exited normally and returned an exit code of 3.";
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(expect) != std::string::npos;
    EXPECT_TRUE(found) << c.name << logs();
    std::string id = runDir().substr(runDir().rfind('/') + 1);
    std::vector<std::string> want = {"59 " + id};
    if (c.fetchCredentials) want.insert(want.begin(), "81 " + id);
    EXPECT_EQ(fake_->requests(), want) << c.name;
  }
}

// A checkpointable step with a checkpoint execute directory stages its executable there: in
// the job's own directory itself, or in a directory of the step under a configured one. A
// restarting step finds the copy its earlier run left and runs it when the schedd's is the
// same; otherwise what stands there is refused.
TEST_F(SerialStepTest, ACheckpointableStepStagesIntoItsCheckpointExecuteDirectory) {
  enum Kind { JOBS = StepVars::FROM_JOB, CONFIGURED = StepVars::FROM_CONFIG };
  enum Left { NOTHING, SAME, OTHER, ROOTS };
  struct Case {
    const char* name;
    Kind kind;
    bool restarting;
    Left left;            // what stands at the staged executable's place before the run
    bool dirMissing;      // the job's directory does not exist
    const char* message;  // the step's message (its exit with 3 when it ran)
  } cases[] = {
      {"the job's directory itself", JOBS, false, NOTHING, false, "exited normally and returned an exit code of 3."},
      {"a directory of the step under a configured one", CONFIGURED, false, NOTHING, false,
       "exited normally and returned an exit code of 3."},
      {"a restart runs the same copy again", JOBS, true, SAME, false,
       "exited normally and returned an exit code of 3."},
      {"a restart in a configured directory", CONFIGURED, true, SAME, false,
       "exited normally and returned an exit code of 3."},
      {"a fresh step finds one in place", JOBS, false, SAME, false, "2512-939 The staged executable "},
      {"a restart finds another program", JOBS, true, OTHER, false, "2512-940 The new staged executable "},
      {"a restart finds another user's file", JOBS, true, ROOTS, false,
       "is owned by user with uid = 0.  This uid is "
       "different than 65534"},
      {"the job's directory is missing", JOBS, false, NOTHING, true, "Cannot chdir to run directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    const std::string base = dir_ + "/home/ckptexec";
    system(("rm -rf " + base).c_str());
    if (!c.dirMissing) {
      ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
      ASSERT_EQ(chown(base.c_str(), kNobody, kNobody), 0);
    }
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    StepVars& v = step->stepVars();
    v.checkpoint = StepVars::USER_INITIATED;
    v.ckptDir = (dir_ + "/home").c_str();
    v.ckptFile = "run.ckpt";
    v.setRare().ckptExecuteDir = c.kind == JOBS ? "ckptexec" : base.c_str();  // relative: against the initial directory
    v.ckptExecDirSrc = c.kind;
    if (c.restarting) v.flags |= StepVars::RESTART_FROM_CKPT;
    const std::string run = c.kind == JOBS ? base : base + "/" + step->id().c_str();
    if (c.left != NOTHING) {
      if (run != base) {
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        ASSERT_EQ(chown(run.c_str(), kNobody, kNobody), 0);
      }
      const std::string file = run + "/job.sh";
      std::ofstream(file) << (c.left == OTHER ? std::string("#!/bin/sh\nexit 9\n") : readFile(dir_ + "/job.sh"));
      chmod(file.c_str(), 0755);
      if (c.left != ROOTS) {
        ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
      }
    }
    const std::string before = c.left != NOTHING ? readFile(run + "/job.sh") : "";
    start(job);
    ASSERT_EQ(awaitExit(), 0) << logs();
    std::vector<Report> r = fake_->reports();
    ASSERT_FALSE(r.empty());
    const bool ran = std::string(c.message).find("exit code of 3") != std::string::npos;
    EXPECT_EQ(r.back().state, ran ? 11 : 12) << logs();
    std::string all;
    for (auto& m : r.back().messages) all += m;
    EXPECT_NE(all.find(c.message), std::string::npos) << all << logs();
    if (ran) {
      // The copy in the checkpoint execute directory is what ran.
      EXPECT_NE(all.find("The program, " + run + "/job.sh, exited"), std::string::npos) << all;
      EXPECT_EQ(readFile(run + "/job.sh"), readFile(dir_ + "/job.sh"));
      struct stat st {};
      ASSERT_EQ(lstat((run + "/job.sh").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody);
      ASSERT_EQ(lstat(run.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody);
      if (c.kind == CONFIGURED && c.left == NOTHING) {
        EXPECT_EQ(st.st_mode & 07777, 0700u);
      }
    } else if (c.left != NOTHING) {
      EXPECT_EQ(readFile(run + "/job.sh"), before) << "what stood there is left as it was";
    }
    // Nothing of the run went to the execute directory, and no comparison copy is left.
    EXPECT_NE(access((dir_ + "/execute/" + step->id().c_str() + "/job.sh").c_str(), F_OK), 0);
    EXPECT_NE(access((dir_ + "/execute/." + step->id().c_str() + ".restart").c_str(), F_OK), 0);
  }
}

}  // namespace
