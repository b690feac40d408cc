// What the job of a serial step gets: the variables the user environment prolog prints, its
// process limits and its standard files.
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

// What the user environment prolog prints: "env" lines become the job's variables (and
// status file record 102); other lines are logged; an over-long line is dropped without
// stopping the reading; lines written together just before the prolog exits all arrive.
TEST_F(SerialStepTest, UserEnvironmentPrologLinesBecomeTheJobsVariables) {
  script("ueprolog", "ueprolog", 0,
         "printf 'env   X_1=a b\\nenvX=1\\nenv X\\nset X=1\\n'\n"
         "head -c 5000 /dev/zero | tr '\\\\000' a\n"
         "printf '\\nenv AFTER_LONG=1\\n'\n"
         "printf 'env LAST_A=1\\nenv LAST_B=2\\n'\n");
  start(makeJob(kNobody));
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 11) << logs();
  const std::string env = "\n" + readFile(dir_ + "/home/env.out");
  const std::string log = logs();
  void* cursor = nullptr;
  StatusFileStore store((dir_ + "/execute").c_str(), job_->stepList().getFirstJobStep(cursor)->id().c_str());
  std::vector<string> saved;
  ASSERT_EQ(store.file().restore(102, &saved), 0);
  std::vector<std::string> recorded(saved.begin(), saved.end());
  struct Case {
    const char* line;
    const char* variable;  // the user variable it gives ("" = none)
    const char* logged;    // "" = no log line checked
  } cases[] = {
      {"env   X_1=a b", "X_1=a b", ""},
      // The command word runs up to the "=": a variable without a name (the shell of the job
      // leaves it out of the job's environment, so only the record shows it).
      {"envX=1", "=1", ""},
      {"env X", "", "env command syntax error (expecting id=value) : env X"},
      {"set X=1", "", "Unknown command from user environment prolog: set X=1"},
      {"5000 bytes", "", "from the user environment prolog is dropped."},
      {"after the long line", "AFTER_LONG=1", ""},
      {"last, first of two", "LAST_A=1", ""},
      {"last, second of two", "LAST_B=2", ""},
  };
  for (const Case& c : cases) {
    if (c.variable[0]) {
      EXPECT_NE(std::find(recorded.begin(), recorded.end(), c.variable), recorded.end()) << c.line;
      if (c.variable[0] != '=') {
        EXPECT_NE(env.find("\n" + std::string(c.variable) + "\n"), std::string::npos) << c.line << env;
      }
    }
    if (c.logged[0]) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.line << log;
    }
  }
  EXPECT_EQ(recorded.size(), 5u);
  EXPECT_EQ(env.find("aaaaaaaa"), std::string::npos);
}

// The private writable memory this process maps (VmData), in bytes. A starter built like the
// test has about as much.
int64_t ownDataSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmData:", 0) == 0) return std::stoll(line.substr(7)) * 1024;
  return 0;
}

// The step's process limits, soft and hard, are the job's.
TEST_F(SerialStepTest, ProcessLimitsOfTheStepAreTheJobs) {
  writeExec("job.sh", "#!/bin/sh\ncat /proc/$$/limits > limits.out\nexit 0\n");
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  StepVars& v = job->stepList().getFirstJobStep(cursor)->stepVars();
  // The limits hold from their setting to the exec, so the data limit must leave room for
  // what the starter's child already maps: a few megabytes, but terabytes of shadow memory in
  // a sanitizer build, where a lower limit fails the child's next allocation.
  int64_t dataSoft = 1073741824;
  while (dataSoft < 4 * ownDataSize()) dataSoft *= 2;
  struct Case {
    ProcessLimit* limit;
    const char* label;  // as /proc/<pid>/limits names it
    int64_t soft, hard;
  } cases[] = {
      {&v.cpuLimit, "Max cpu time", 300, 600},
      {&v.fileLimit, "Max file size", 1048576, 2097152},
      {&v.dataLimit, "Max data size", dataSoft, 2 * dataSoft},
      {&v.stackLimit, "Max stack size", 8388608, 16777216},
      {&v.coreLimit, "Max core file size", 4096, 8192},
  };
  for (const Case& c : cases) {
    c.limit->setSoft(c.soft);
    c.limit->setHard(c.hard);
  }
  start(job);
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty()) << logs();
  EXPECT_EQ(r.back().state, 11) << logs();
  // One blank between the fields.
  std::string limits;
  for (char ch : readFile(dir_ + "/home/limits.out"))
    if (ch != ' ' || limits.empty() || limits.back() != ' ') limits += ch;
  for (const Case& c : cases) {
    std::string want = std::string(c.label) + " " + std::to_string(c.soft) + " " + std::to_string(c.hard) + " ";
    EXPECT_NE(limits.find(want), std::string::npos) << want << "\n" << limits;
  }
}

// The standard files as the job gets them.
TEST_F(SerialStepTest, StandardFilesOfTheJob) {
  const std::string home = dir_ + "/home";
  writeExec("job.sh", "#!/bin/sh\necho out-line\n[ -e " + dir_ + "/say-err ] && echo err-line >&2\nexit 0\n");
  struct stat devNull;
  ASSERT_EQ(stat("/dev/null", &devNull), 0);
  struct Case {
    const char* name;
    std::string output, error;  // as the step names them
    bool jobWritesError;
    std::string outPath, errPath;  // where they are
    std::string outWas;            // content before the step ("" = missing)
    std::string outWant, errWant;  // content after ("-" = the file is gone)
  } cases[] = {
      {"relative, empty error removed", "out", "err", false, home + "/out", home + "/err", "", "out-line\n", "-"},
      {"absolute, existing truncated, error kept", home + "/abs.out", home + "/abs.err", true, home + "/abs.out",
       home + "/abs.err", "old old old old\n", "out-line\n", "err-line\n"},
      {"one file for both", "both", "both", true, home + "/both", home + "/both", "", "out-line\nerr-line\n",
       "out-line\nerr-line\n"},
      {"/dev/null untouched", "/dev/null", "/dev/null", true, "/dev/null", "/dev/null", "", "", ""},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    unlink((dir_ + "/say-err").c_str());
    if (c.jobWritesError) std::ofstream(dir_ + "/say-err").close();
    if (!c.outWas.empty()) {
      std::ofstream(c.outPath) << c.outWas;
      ASSERT_EQ(chown(c.outPath.c_str(), kNobody, kNobody), 0);
    }
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    StepVars& v = job->stepList().getFirstJobStep(cursor)->stepVars();
    v.outputFile = c.output.c_str();
    v.errorFile = c.error.c_str();
    start(job);
    ASSERT_EQ(awaitExit(), 0) << c.name << logs();
    EXPECT_EQ(reportsOf(63).back().state, 11) << c.name << logs();
    if (c.outPath == "/dev/null") {
      struct stat now;
      ASSERT_EQ(stat("/dev/null", &now), 0);
      EXPECT_TRUE(S_ISCHR(now.st_mode)) << c.name;
      EXPECT_EQ(now.st_mode, devNull.st_mode) << c.name;
      EXPECT_EQ(now.st_uid, devNull.st_uid) << c.name;
      EXPECT_EQ(now.st_rdev, devNull.st_rdev) << c.name;
      continue;
    }
    EXPECT_EQ(readFile(c.outPath), c.outWant) << c.name;
    struct stat st;
    ASSERT_EQ(stat(c.outPath.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, kNobody) << c.name;
    // Made by the check as the user: 0666 less the step's umask (077).
    if (c.outWas.empty()) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
    if (c.errWant == "-") {
      EXPECT_NE(access(c.errPath.c_str(), F_OK), 0) << c.name;
    } else {
      EXPECT_EQ(readFile(c.errPath), c.errWant) << c.name;
    }
    unlink(c.outPath.c_str());
    unlink(c.errPath.c_str());
  }
}

}  // namespace
