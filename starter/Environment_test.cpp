/*
 * Checks the lists Environment builds for the programs of a step, what it records in the status
 * file, and the restart data that SerialMgr and ParallelMgr build from it. A fixture makes one job
 * with one step, a status file in a fresh directory and a set of Settings. The tests then fill an
 * Environment, read a finished list back and compare it entry by entry, because order is part of
 * what they check. Several tests go through tables of cases that share the fixture's step, so each
 * round first sets the fields its case depends on. The restore tests load a second, empty
 * Environment from the file the first one wrote.
 */
#include "starter/Environment.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/files/StatusFile.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "starter/ParallelMgr.h"
#include "starter/SerialMgr.h"

namespace {

// Copies an ArgList into std::string values, so that whole lists can be compared with one
// EXPECT_EQ and searched with the standard algorithms.
std::vector<std::string> list(const ArgList& a) {
  std::vector<std::string> out;
  for (int i = 0; i < a.count(); i++) out.push_back(a.arg(i));
  return out;
}

// Each test gets its own job, step, directory and status file. The values set here come back word
// for word in the expected lists, so a change to one of them must be made there too.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qvenv_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    job_ = new Job();
    // This reference is given back in TearDown under the same name, "test". The step and the
    // credential are not deleted by the test itself.
    job_->get_ref("test");
    job_->setScheddHost("node1.example");
    job_->setNumber(15);
    job_->name = "myjob";
    auto* c = new Credential();
    c->userName = "nobody";
    job_->setCredential(c);
    step_ = new Step();
    step_->setName("0");
    step_->stepVars().inputFile = "/dev/null";
    step_->stepVars().outputFile = "out";
    step_->stepVars().errorFile = "err";
    step_->stepVars().initialDir = "/tmp";
    step_->stepVars().jobClass = "small";
    // The only entry of the step's own list. It reaches an Environment through initEnv, so tests
    // that skip that call work without it.
    step_->stepVars().environment = {"STEPVAR=1"};
    job_->addStep(step_);
    // The id is asked for only after the step has its name and belongs to the job. The tests call
    // the same id() for the QORVA_STEP_ID they expect.
    file_ = std::make_unique<StatusFile>(dir_.c_str(), step_->id().c_str());
    ASSERT_EQ(file_->create(), StatusFile::kCreated);
    settings_.release = "1.2.3";
    settings_.commDir = "/comm";
    settings_.startdPort = 9611;
    settings_.nice = 5;
    settings_.pid = 42;
  }
  void TearDown() override {
    // The file object goes before the directory it lives in. The removal is recursive because
    // tests put more files there, such as pl128.
    file_.reset();
    job_->rel_ref("test");
    system(("rm -rf " + dir_).c_str());
  }

  std::string dir_;
  Job* job_ = nullptr;
  Step* step_ = nullptr;
  std::unique_ptr<StatusFile> file_;
  // A test may change its own copy, as the gang scheduler test does each round; the next test
  // starts from the values of SetUp again.
  Environment::Settings settings_;
};

// The full list has 18 entries in a fixed order. The first three and the last three are not
// recorded, which leaves the 12 from QORVA_STEP_ID to QORVA_STEP_TYPE for the status file. An
// empty account or group still gives an entry, with nothing after its "=".
TEST_F(EnvironmentTest, PrologListInOrderAndRecorded) {
  Environment env;
  env.initEnv(*step_);
  env.initPrologEnv(*step_, settings_, file_.get());
  std::vector<std::string> expect = {"QORVABATCH=yes",          "QORVA_ACTIVE=1.2.3",
                                     "QORVA_COMM_DIR=/comm",    "QORVA_STEP_ID=" + std::string(step_->id().c_str()),
                                     "QORVA_JOB_NAME=myjob",    "QORVA_STEP_NAME=0",
                                     "QORVA_STEP_OWNER=nobody", "QORVA_STEP_IN=/dev/null",
                                     "QORVA_STEP_OUT=out",      "QORVA_STEP_ERR=err",
                                     "QORVA_STEP_INITDIR=/tmp", "QORVA_STEP_CLASS=small",
                                     "QORVA_STEP_ACCT=",        "QORVA_STEP_GROUP=",
                                     "QORVA_STEP_TYPE=SERIAL",  "QORVA_STARTD_PORT=9611",
                                     "QORVA_STEP_NICE=5",       "QORVA_PID=42"};
  ArgList a;
  env.getPrologEnv(a);
  EXPECT_EQ(list(a), expect);
  // Only the marked variables are recorded.
  std::vector<string> rec;
  ASSERT_EQ(file_->restore(103, &rec), 0);
  // Count, first and last entry together pin the recorded range: one more marked variable at
  // either end would change all but one of these checks.
  ASSERT_EQ(rec.size(), 12u);
  EXPECT_STREQ(rec.front().c_str(), ("QORVA_STEP_ID=" + step_->id()).c_str());
  EXPECT_STREQ(rec.back().c_str(), "QORVA_STEP_TYPE=SERIAL");
}

// Fills every list once and then looks at the same Environment through three getters. Only the
// user variables and the prolog exit status go to the status file here, since initPrologEnv gets
// null.
TEST_F(EnvironmentTest, ProgramEnvironmentsAndWhoSeesUserVariables) {
  Environment env;
  env.initEnv(*step_);
  env.initPrologEnv(*step_, settings_, nullptr);
  env.initTaskEnv();
  env.addUserVar("UV=1", file_.get());
  env.addUserVar("LD_PRELOAD=/tmp/evil.so", file_.get());
  env.setPwdVar("/tmp");
  // 256 is a raw wait status, that of a program that ended with exit code 1. It is passed on as it
  // is, so the epilog sees 256 and not 1.
  env.setPrologExitStatus(256, file_.get());

  ArgList task;
  env.getTaskEnv(task);
  std::vector<std::string> t = list(task);
  ASSERT_GE(t.size(), 8u);
  // The positions follow from the order of the lists: four task base entries at 0 to 3, the step's
  // own at 4, the user variables at 5 to 7 in the order they were added, and the prolog list from
  // 8.
  EXPECT_EQ(t[0], "USER=");
  EXPECT_EQ(t[2], "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11");
  EXPECT_EQ(t[4], "STEPVAR=1");
  EXPECT_EQ(t[5], "UV=1");
  EXPECT_EQ(t[7], "PWD=/tmp");
  EXPECT_EQ(t[8], "QORVABATCH=yes");

  ArgList admin;
  env.getAdminEpilogEnv(admin);
  for (const std::string& e : list(admin)) {
    EXPECT_NE(e, "UV=1");
    // rfind with position 0 can match only at the start of the entry, so this tests the name
    // whatever value follows it.
    EXPECT_NE(e.rfind("LD_PRELOAD", 0), 0u) << e;
    EXPECT_NE(e.rfind("PWD=", 0), 0u) << e;
    EXPECT_NE(e, "STEPVAR=1");
  }
  // The exit statuses come after the prolog list, so the latest one added is the last entry.
  EXPECT_EQ(list(admin).back(), "QORVA_PROLOG_EXIT_CODE=256");

  // The user's own epilog keeps the user's variables; a PWD the user cannot enter is left out.
  ArgList user;
  // The callback stands in for the test run as the user: it rejects every directory here and
  // accepts every one in the next call. UV=1 has to stay even when PWD is dropped.
  env.getUserEpilogEnv(
      user, [](const char*, void*) { return false; }, nullptr);
  std::vector<std::string> u = list(user);
  EXPECT_NE(std::find(u.begin(), u.end(), "UV=1"), u.end());
  EXPECT_EQ(std::find(u.begin(), u.end(), "PWD=/tmp"), u.end());
  env.getUserEpilogEnv(
      user, [](const char*, void*) { return true; }, nullptr);
  u = list(user);
  EXPECT_NE(std::find(u.begin(), u.end(), "PWD=/tmp"), u.end());
}

TEST_F(EnvironmentTest, FindAndReplaceByName) {
  Environment env;
  env.initEnv(*step_);
  // The search covers the user variables and the step's own list; no PWD is in either yet, so the
  // answer is null.
  EXPECT_EQ(env.findUserVar("PWD"), nullptr);
  ASSERT_NE(env.findUserVar("STEPVAR"), nullptr);
  EXPECT_EQ(env.findUserVar("STEP"), nullptr);  // the whole name, not a prefix
  env.setPwdVar("/a");
  env.setPwdVar("/b");
  // The second call replaces the first entry. Two PWD entries would leave it to the program which
  // one it takes.
  ASSERT_EQ(env.userVars().size(), 1u);
  EXPECT_STREQ(env.userVars()[0].c_str(), "PWD=/b");
}

// No user variable is added, so record 102 is never written. That must count as an empty list and
// not as a read error, and 103 must still be read after it.
TEST_F(EnvironmentTest, RestoreReadsPrologVariablesWhenNoUserVariableWasSaved) {
  Environment before;
  before.initEnv(*step_);
  before.initPrologEnv(*step_, settings_, file_.get());
  before.setPrologExitStatus(0, file_.get());
  Environment after;
  EXPECT_EQ(after.restore(*file_), 0);
  EXPECT_TRUE(after.userVars().empty());
  // The 12 recorded prolog variables plus the exit status, which was added later and so comes
  // last.
  ASSERT_EQ(after.prologList().size(), 13u);
  EXPECT_STREQ(after.prologList().back().c_str(), "QORVA_PROLOG_EXIT_CODE=0");
}

// Both conditions are needed, and the table breaks them one at a time. Row two shows that case
// does not matter for the rset value and that the option may stand among others in a
// blank-separated list.
TEST_F(EnvironmentTest, MemoryAffinityOnlyForAnMcmAffinityStepRequiringMemory) {
  const struct {
    const char* rset;
    const char* mcm;
    bool added;
  } cases[] = {
      {"rset_mcm_affinity", "mcm_mem_req", true},
      {"RSET_MCM_AFFINITY", "mcm_distribute mcm_mem_req", true},
      {"rset_mcm_affinity", "mcm_mem_pref", false},
      {"rset_mcm_affinity", "", false},
      {"rset_consumable_cpus", "mcm_mem_req", false},
      {"", "mcm_mem_req", false},
      {"rset_mcm_affinity", "mcm_mem_req mcm_mem_none", false},  // refused by the parser
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rset) + " / " + c.mcm);
    // The step is the same in every round, so both fields are set each time, to an empty string
    // where the case has none.
    step_->stepVars().rset = c.rset;
    step_->stepVars().setRare().mcmOptions = c.mcm;
    Environment env;
    env.initPrologEnv(*step_, settings_, nullptr);
    ArgList a;
    env.getPrologEnv(a);
    std::vector<std::string> l = list(a);
    // Counting, instead of finding, also catches the variable being added twice.
    EXPECT_EQ(std::count(l.begin(), l.end(), "MEMORY_AFFINITY=MCM"), c.added ? 1 : 0);
    if (c.added) {
      EXPECT_EQ(l.back(), "MEMORY_AFFINITY=MCM") << "after the other prolog variables";
    }
  }
}

// Under the gang scheduler the prolog list gets GANG_SCHEDULER=enabled right after QORVA_PID
// and before MEMORY_AFFINITY; it is not recorded, so a restored list does not hold it.
TEST_F(EnvironmentTest, GangSchedulerEnabledFollowsThePidUnrecordedBeforeMemoryAffinity) {
  const struct {
    bool gang;
    bool affinity;
    std::vector<std::string> tail;  // the prolog list from QORVA_PID on
  } cases[] = {
      {false, false, {"QORVA_PID=42"}},
      {true, false, {"QORVA_PID=42", "GANG_SCHEDULER=enabled"}},
      {true, true, {"QORVA_PID=42", "GANG_SCHEDULER=enabled", "MEMORY_AFFINITY=MCM"}},
      {false, true, {"QORVA_PID=42", "MEMORY_AFFINITY=MCM"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gang " << c.gang << ", affinity " << c.affinity);
    step_->stepVars().rset = c.affinity ? "rset_mcm_affinity" : "";
    step_->stepVars().setRare().mcmOptions = c.affinity ? "mcm_mem_req" : "";
    settings_.gangScheduler = c.gang;
    // Records are appended, so the file is made anew for each round. Without this the second round
    // would restore 24 variables instead of 12.
    ASSERT_EQ(file_->remove(), 0);
    ASSERT_EQ(file_->create(), StatusFile::kCreated);
    Environment env;
    env.initEnv(*step_);
    env.initPrologEnv(*step_, settings_, file_.get());
    ArgList a;
    env.getPrologEnv(a);
    std::vector<std::string> l = list(a);
    auto pid = std::find(l.begin(), l.end(), "QORVA_PID=42");
    ASSERT_NE(pid, l.end());
    // Compares everything from the pid to the end of the list, so an extra entry after the
    // expected ones fails as well.
    EXPECT_EQ(std::vector<std::string>(pid, l.end()), c.tail);
    ArgList task;
    env.getTaskEnv(task);
    std::vector<std::string> t = list(task);
    EXPECT_EQ(std::count(t.begin(), t.end(), "GANG_SCHEDULER=enabled"), c.gang ? 1 : 0) << "the job's own";
    Environment restored;
    ASSERT_EQ(restored.restore(*file_), 0);
    // The count stays 12 in the affinity rounds too: MEMORY_AFFINITY is not recorded either.
    ASSERT_EQ(restored.prologList().size(), 12u);
    for (const string& e : restored.prologList()) EXPECT_STRNE(e.c_str(), "GANG_SCHEDULER=enabled");
  }
}

// Tries both sides of the limit: 128 hosts are still listed, 129 are not. Two hosts give
// "QORVA_PROCESSOR_LIST=n0 n1 ", with a blank after the last name as well.
TEST_F(EnvironmentTest, TheProcessorListNamesEachHostWithABlankUpTo128Hosts) {
  const struct {
    int hosts;
    bool listed;
  } cases[] = {{1, true}, {2, true}, {128, true}, {129, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts);
    std::vector<string> hosts;
    std::string want = "QORVA_PROCESSOR_LIST=";
    for (int i = 0; i < c.hosts; i++) {
      hosts.push_back(("n" + std::to_string(i)).c_str());
      want += "n" + std::to_string(i) + " ";
    }
    // A file of its own for each case, named by the host count, so that one round's record cannot
    // satisfy the next.
    StatusFile f(dir_.c_str(), ("pl" + std::to_string(c.hosts)).c_str());
    ASSERT_EQ(f.create(), StatusFile::kCreated);
    Environment env;
    env.initPrologEnv(*step_, settings_, &f);
    // Must follow initPrologEnv, because the variable is appended to the prolog list and to the
    // same record.
    env.initResourceList(hosts, &f);
    env.initTaskEnv();
    ArgList a;
    env.getTaskEnv(a);
    std::vector<std::string> l = list(a);
    const bool present = std::find(l.begin(), l.end(), want) != l.end();
    EXPECT_EQ(present, c.listed);
    // Above the limit no entry of that name may appear at all. Looking only for the full text
    // would miss a shortened list.
    int named = 0;
    for (const std::string& v : l) named += v.rfind("QORVA_PROCESSOR_LIST=", 0) == 0 ? 1 : 0;
    EXPECT_EQ(named, c.listed ? 1 : 0);
    // Recorded, so a restarted starter's epilogs see it too.
    Environment after;
    ASSERT_EQ(after.restore(f), 0);
    const std::vector<string>& p = after.prologList();
    bool restored = false;
    for (const string& v : p) restored = restored || want == v.c_str();
    EXPECT_EQ(restored, c.listed);
  }
}

// The restart data of a serial step: the marker, the count of restart variables in four
// digits, then the seven variables in their order, each ending its line; an empty account
// gives nothing after its "=".
TEST_F(EnvironmentTest, TheRestartDataOfASerialStep) {
  // Account and group are the only lines that vary; an empty value keeps its line, so the count
  // stays at seven in both rows.
  const struct {
    const char* what;
    const char* account;
    const char* group;
    std::string accountLine, groupLine;
  } cases[] = {
      {"with an account", "acct7", "grp", "QORVA_STEP_ACCT=acct7\n", "QORVA_STEP_GROUP=grp\n"},
      {"without an account", "", "", "QORVA_STEP_ACCT=\n", "QORVA_STEP_GROUP=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    step_->stepVars().account = c.account;
    step_->stepVars().group = c.group;
    const std::string vars = "QORVA_STEP_ID=" + std::string(step_->id().c_str()) +
                             "\nQORVA_JOB_NAME=myjob\nQORVA_STEP_CLASS=small\n" + c.accountLine + c.groupLine +
                             "QORVA_STARTD_PORT=9611\nQORVA_PID=42\n";
    // Text already in the string shows that setRestartEnv appends and does not overwrite.
    string text = "before\n";
    EXPECT_EQ(Environment::setRestartEnv(*step_, settings_, text), 7);
    EXPECT_EQ(std::string(text.c_str()), "before\n" + vars);
    // The whole result is compared, so the blank after the count and the newline after the last
    // variable are part of the format.
    EXPECT_EQ(std::string(SerialMgr::restartData(*step_, settings_).c_str()), "QORVAENVC 0007 " + vars);
  }
}

// A parallel step's restart data: the restart variables, then the two restart sleep variables
// of the user environment when it has them (the first counted among the variables, the
// second given by its value alone), and the batch mark for a job that is not interactive.
TEST_F(EnvironmentTest, TheRestartDataOfAParallelStep) {
  // The count rises to 0008 only for MP_ZRX_RESTART_SLEEP, which is written as a full variable
  // line. The child's sleep gives only its value after RESTART_SLEEP, so it leaves the count at
  // 0007. The last row has the two in the opposite order with another variable between them: the
  // output order is fixed and OTHER is not passed on.
  const struct {
    const char* what;
    std::vector<const char*> userVars;
    int jobType;
    const char* count;
    std::string afterVars;
  } cases[] = {
      {"no sleep variable, batch", {}, Job::BATCH, "0007", " BATCH 1 "},
      {"no sleep variable, interactive", {}, Job::INTERACTIVE, "0007", " "},
      {"the task manager's sleep",
       {"MP_ZRX_RESTART_SLEEP=30"},
       Job::BATCH,
       "0008",
       "MP_ZRX_RESTART_SLEEP=30\n BATCH 1 "},
      {"the child's sleep", {"MP_CHILD_RESTART_SLEEP=12"}, Job::BATCH, "0007", " RESTART_SLEEP 12 BATCH 1 "},
      {"both, interactive",
       {"MP_CHILD_RESTART_SLEEP=5", "OTHER=1", "MP_ZRX_RESTART_SLEEP=9"},
       Job::INTERACTIVE,
       "0008",
       "MP_ZRX_RESTART_SLEEP=9\n RESTART_SLEEP 5 "},
  };
  const std::string vars = "QORVA_STEP_ID=" + std::string(step_->id().c_str()) +
                           "\nQORVA_JOB_NAME=myjob\nQORVA_STEP_CLASS=small\nQORVA_STEP_ACCT=\nQORVA_STEP_GROUP=\n"
                           "QORVA_STARTD_PORT=9611\nQORVA_PID=42\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Environment env;
    for (const char* v : c.userVars) env.addUserVar(v);
    // Set on the job, not on the step. Each row names its type because the job is shared by all
    // rounds.
    job_->type = c.jobType;
    EXPECT_EQ(std::string(ParallelMgr::restartData(*step_, settings_, env).c_str()),
              std::string("ENVC ") + c.count + " " + vars + c.afterVars);
  }
}

}  // namespace

namespace {

// The checkpoint variables: each is set by name, replacing an entry of that name in the user
// variables or, failing that, in the step's own list, and appended to the user variables
// otherwise. A serial step's file joins directory and name (the name alone without a
// directory); a parallel step's keeps them apart.
TEST_F(EnvironmentTest, TheCheckpointVariablesAreSetOrReplacedByName) {
  // Names the setter a row calls, so that one table covers all five and each is checked against
  // both lists.
  enum Op { STATE, SERIAL_FILE, PARALLEL_FILE, JOB_ID, EXECUTE_DIR };
  // wantStep and wantUser show where the value ended up. In the row over the user's and the job's,
  // MP_CKPTFILE is replaced in place and stays ahead of X=1, while MP_CKPTDIR changes in the
  // step's list and is not added to the user variables.
  const struct {
    const char* what;
    Op op;
    const char* dir;
    const char* file;
    std::vector<std::string> stepEnv;   // the step's own list before
    std::vector<std::string> userVars;  // the user variables before
    std::vector<std::string> wantStep, wantUser;
  } cases[] = {
      {"CHECKPOINT, new", STATE, "", "", {}, {}, {}, {"CHECKPOINT=yes"}},
      {"CHECKPOINT, the job's own replaced", STATE, "", "", {"CHECKPOINT=no"}, {}, {"CHECKPOINT=yes"}, {}},
      {"the serial file with a directory", SERIAL_FILE, "/ck", "f.ckpt", {}, {}, {}, {"QORVA_CKPT_FILE=/ck/f.ckpt"}},
      {"the serial file without a directory", SERIAL_FILE, "", "f.ckpt", {}, {}, {}, {"QORVA_CKPT_FILE=f.ckpt"}},
      {"the parallel file and directory",
       PARALLEL_FILE,
       "/ck",
       "f.ckpt",
       {},
       {},
       {},
       {"MP_CKPTFILE=f.ckpt", "MP_CKPTDIR=/ck"}},
      {"the parallel file, an empty directory",
       PARALLEL_FILE,
       "",
       "f.ckpt",
       {},
       {},
       {},
       {"MP_CKPTFILE=f.ckpt", "MP_CKPTDIR="}},
      {"the parallel file over the user's and the job's",
       PARALLEL_FILE,
       "/ck",
       "f.ckpt",
       {"MP_CKPTDIR=/old"},
       {"MP_CKPTFILE=old", "X=1"},
       {"MP_CKPTDIR=/ck"},
       {"MP_CKPTFILE=f.ckpt", "X=1"}},
      {"the product's job", JOB_ID, "", "", {}, {}, {}, {"KDCR_JOBID=77"}},
      {"the staged executable",
       EXECUTE_DIR,
       "",
       "",
       {},
       {"QORVA_CKPT_EXECUTE_DIR=/old/a.out"},
       {},
       {"QORVA_CKPT_EXECUTE_DIR=/run/a.out"}},
      // The name is matched whole and in its case: a longer name or another case is another variable.
      {"a name that only begins the same",
       STATE,
       "",
       "",
       {"CHECKPOINTS=1", "checkpoint=no"},
       {},
       {"CHECKPOINTS=1", "checkpoint=no"},
       {"CHECKPOINT=yes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StepVars& v = step_->stepVars();
    v.ckptDir = c.dir;
    v.ckptFile = c.file;
    // The step's list has to be complete before initEnv, which takes a copy; entries added to the
    // step later would not reach env.
    v.environment.clear();
    for (const std::string& e : c.stepEnv) v.environment.push_back(e.c_str());
    Environment env;
    env.initEnv(*step_);
    for (const std::string& u : c.userVars) env.addUserVar(u.c_str());
    switch (c.op) {
      case STATE: env.setCkptState(); break;
      case SERIAL_FILE: env.setCkptFile(v); break;
      case PARALLEL_FILE: env.changeCkptFile(v); break;
      case JOB_ID: env.setCkptJobID(77); break;
      case EXECUTE_DIR: env.setKrestlineEnv("/run/a.out"); break;
    }
    std::vector<std::string> user;
    for (const string& u : env.userVars()) user.push_back(u.c_str());
    EXPECT_EQ(user, c.wantUser);
    // The task environment: the step's own list (after the task base), then the user's.
    env.initTaskEnv();
    ArgList a;
    env.getTaskEnv(a);
    std::vector<std::string> task = list(a);
    // The first four entries are taken from the result itself, so the task base is not checked
    // here. The prolog list is empty because initPrologEnv is not called, which lets the rest be
    // compared exactly.
    std::vector<std::string> want(task.begin(), task.begin() + 4);
    want.insert(want.end(), c.wantStep.begin(), c.wantStep.end());
    want.insert(want.end(), c.wantUser.begin(), c.wantUser.end());
    EXPECT_EQ(task, want);
  }
}

}  // namespace
