/*
 * Turns job command file text into a model job through qvparseM and checks what the job then
 * holds. The fixture writes an admin file and a configuration file that points to it, loads both
 * into one ConfigSet and installs that set, because parsing and verification work against it. The
 * fixture's tests go through parse, which hands back an owned job and an owned error, and then
 * read fields, verify with qvparseV, apply class limits or encode the job and decode it again.
 * Formatting of task geometry needs no configuration and is tested without the fixture.
 */
#include "qvapi/jcf/JobMapper.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/jcf/ClassLimits.h"
#include "qvapi/jcf/JcfError.h"
#include "qvapi/jcf/Parse.h"
#include "qvapi/model/ModelTestUtil.h"

namespace {

// The same word goes to dispatchBytes and to roundTrip, so the two encodings compared below carry
// the same selection of fields.
constexpr unsigned kDispatch = 0x22000000;

// Jobs are reference counted, so JobPtr gives up a reference instead of deleting. unique_ptr does
// not call its deleter on null, so a parse that yields no job needs no check here.
struct JobRelease {
  void operator()(Job* j) const { j->rel_ref("test"); }
};
using JobPtr = std::unique_ptr<Job, JobRelease>;

// Each queue statement ends a step, and the next one starts from the values already given. That is
// why run has class small without naming it, and why report has to set job_type back to serial.
// The mixed case of Cpu_Limit also exercises the keyword lookup.
const char* kThreeSteps =
    "#!/bin/ksh\n"
    "# @ job_name = nightly\n"
    "# @ step_name = prep\n"
    "# @ class = small\n"
    "# @ output = $(job_name).$(step_name).out\n"
    "# @ environment = A=1; B=two\n"
    "# @ Cpu_Limit = 1:00:00,30:00\n"
    "# @ data_limit = 2mb\n"
    "# @ queue\n"
    "# @ step_name = run\n"
    "# @ job_type = parallel\n"
    "# @ node = 2,4\n"
    "# @ tasks_per_node = 2\n"
    "# @ network.MPI = sn0,not_shared,US\n"
    "# @ dependency = (prep == 0)\n"
    "# @ resources = ConsumableCpus(2) ConsumableMemory(64)\n"
    "# @ wall_clock_limit = 2:00:00\n"
    "# @ queue\n"
    "# @ step_name = report\n"
    "# @ job_type = serial\n"
    "# @ hold = user\n"
    "# @ executable = /bin/echo\n"
    "# @ requirements = (Memory >= 64)\n"
    "# @ output = $(jobid).$(stepid).log\n"
    "# @ queue\n"
    "echo hello\n";

// A pair of limits is written hard first, then soft: cpu_limit 10:00,5:00 means 600 and 300
// seconds. The class small carries no limits at all, while short carries those that the class
// limit test counts on.
const char* kAdmin =
    "small: type = class\n"
    "    max_steps_running = 4\n"
    "short: type = class\n"
    "    cpu_limit = 10:00,5:00\n"
    "    data_limit = 1gb\n"
    "    wall_clock_limit = 1:00:00\n"
    "    job_cpu_limit = unlimited\n";

class JobMapperTest : public ::testing::Test {
 protected:
  // The admin file is written first because its path becomes part of the configuration text. If
  // the load fails, ASSERT leaves before the install; googletest then skips the test body but
  // still runs TearDown.
  void SetUp() override {
    std::string admin = files_.write("admin", kAdmin);
    std::string cfg = files_.write(
        "Qorva_config", "ADMIN_FILE = " + admin + "\nSCHEDULE_BY_RESOURCES = ConsumableCpus ConsumableMemory\n");
    set_ = new ConfigSet();
    // This reference is the fixture's own and is paired with the rel_ref in TearDown, under the
    // same label.
    set_->get_ref("test");
    ASSERT_EQ(set_->load(cfg.c_str()), 0) << (set_->errors().empty() ? "" : set_->errors()[0].text.c_str());
    // The class limit keywords are the class stanza's own: no warning names them.
    for (const auto& w : set_->warnings()) ADD_FAILURE() << w.text.c_str();
    ConfigSet::install(set_);
  }
  // Uninstalling comes first, so the installed set is never one whose fixture reference has
  // already been given up.
  void TearDown() override {
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
  }

  // Both results start as null and go to their owners whatever the return code, so a caller can
  // examine the error, or the absence of a job, after a failure. The fixed arguments reappear in
  // the results: 42 and sd.example form the id sd.example.42, and /home/u/work becomes the submit
  // directory.
  int parse(const std::string& text, JobPtr* job, std::unique_ptr<QvError>* err) {
    path_ = files_.write("job.cmd", text);
    Job* j = nullptr;
    QvError* e = nullptr;
    int rc = qvparseM(path_.c_str(), &j, nullptr, 210, 42, "sd.example", set_, &e, 0, "/home/u/work", nullptr, 0);
    job->reset(j);
    err->reset(e);
    return rc;
  }

  // The bytes of job routed under DISPATCH.
  static std::string dispatchBytes(Job& job) {
    MemoryStream out;
    // The scope has to be alive while route runs, since it sets the route word of the stream for
    // the encoding.
    RouteWordScope scope(out, kDispatch);
    Element* e = &job;
    EXPECT_TRUE(out.route(e));
    // The length is passed explicitly because the encoding is binary and may hold zero bytes, at
    // which a plain C string would end.
    return std::string(out.bytes(), out.size());
  }

  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
  // Path of the text parsed last; it is kept because a step that names no executable gets this
  // file as its program.
  std::string path_;
};

TEST_F(JobMapperTest, ThreeStepFileGivesTheModelJob) {
  JobPtr job;
  std::unique_ptr<QvError> err;
  ASSERT_EQ(parse(kThreeSteps, &job, &err), 0) << (err ? err->text().c_str() : "");
  EXPECT_EQ(job->id(), "sd.example.42");
  EXPECT_EQ(job->name, "nightly");
  EXPECT_EQ(job->submitDir, "/home/u/work");
  EXPECT_EQ(job->jcf, kThreeSteps);
  // The list holds distinct programs, not one per step: prep and run share entry 0. A task refers
  // to its entry by spoolIndex, checked further down as 0 for run and 1 for report.
  ASSERT_EQ(job->executables.size(), 2u);
  EXPECT_EQ(job->executables[0], path_.c_str()) << "the file itself is the default program";
  EXPECT_EQ(job->executables[1], "/bin/echo");

  Credential* cred = job->credential();
  ASSERT_NE(cred, nullptr);
  EXPECT_EQ(cred->uid, static_cast<int>(getuid()));
  EXPECT_EQ(cred->gid, static_cast<int>(getgid()));
  // A uid need not have an account entry, for example in a container; the name is then not
  // checked. The group below is treated the same way.
  if (struct passwd* pw = getpwuid(getuid())) {
    EXPECT_EQ(cred->userName, pw->pw_name);
  }
  if (struct group* gr = getgrgid(getgid())) {
    EXPECT_EQ(cred->groupName, gr->gr_name);
  }

  ASSERT_EQ(job->stepList().size(), 3);
  Step* prep = job->stepList().step(0);
  Step* run = job->stepList().step(1);
  Step* report = job->stepList().step(2);
  EXPECT_EQ(prep->id(), "sd.example.42.0");
  EXPECT_EQ(prep->name(), "prep");
  EXPECT_EQ(prep->type, Step::SERIAL);
  StepVars& pv = prep->stepVars();
  EXPECT_EQ(pv.jobClass, "small");
  EXPECT_EQ(pv.outputFile, "nightly.prep.out");
  EXPECT_EQ(pv.initialDir, "/home/u/work");
  EXPECT_EQ(pv.environment, (std::vector<string>{"A=1", "B=two"}));
  // Time limits are held in seconds: 1:00:00 gives 3600 as the hard limit and 30:00 gives 1800 as
  // the soft one.
  EXPECT_EQ(pv.cpuLimit.hard(), 3600);
  EXPECT_EQ(pv.cpuLimit.soft(), 1800);
  EXPECT_EQ(pv.dataLimit.hard(), 2 * 1024 * 1024);
  // Parsing leaves a limit that the file does not name as NOT_SET.
  EXPECT_EQ(pv.wallClockLimit.hard(), QvLimit::NOT_SET);
  EXPECT_EQ(pv.checkpoint, StepVars::CHECKPOINT_NO);
  // The file has no restart statement, so this is the default. The mask keeps other flags from
  // affecting the check.
  EXPECT_EQ(pv.flags & StepVars::RESTART, StepVars::RESTART);
  ASSERT_EQ(prep->nodes.count(), 1);
  ASSERT_EQ(prep->nodes.at(0)->tasks.count(), 1);
  Task* serialTask = prep->nodes.at(0)->tasks.at(0);
  EXPECT_EQ(serialTask->kind, Task::PLAIN);
  EXPECT_EQ(serialTask->numInstances, 1);
  EXPECT_EQ(serialTask->taskVars().executable, path_.c_str());

  EXPECT_EQ(run->type, Step::PARALLEL);
  EXPECT_EQ(run->dependency, "(prep == 0)");
  EXPECT_EQ(run->stepVars().jobClass, "small") << "a step starts as a copy of the one before";
  EXPECT_EQ(run->stepVars().wallClockLimit.hard(), 7200);
  ASSERT_EQ(run->nodes.count(), 1);
  Node* n = run->nodes.at(0);
  // The pair 2,4 is the smallest and largest number of machines, and tasks_per_node becomes the
  // initiator count. One Node object stands for all of these machines, which is why nodes.count()
  // is 1.
  EXPECT_EQ(n->minInstances, 2);
  EXPECT_EQ(n->maxInstances, 4);
  EXPECT_EQ(n->initiatorCount, 2);
  // A parallel step gets a master task in front of its work task, so the work task is at index 1
  // here but at index 0 in a serial step.
  ASSERT_EQ(n->tasks.count(), 2);
  Task* master = n->tasks.at(0);
  Task* tasks = n->tasks.at(1);
  EXPECT_EQ(master->kind, Task::MASTER);
  EXPECT_EQ(master->numInstances, 1);
  EXPECT_EQ(master->resourceReq("ConsumableCpus"), nullptr) << "the master task only starts the others";
  ASSERT_NE(master->resourceReq("ConsumableMemory"), nullptr);
  EXPECT_EQ(tasks->kind, Task::PARALLEL);
  EXPECT_EQ(tasks->numInstances, 4);
  ASSERT_NE(tasks->resourceReq("ConsumableCpus"), nullptr);
  EXPECT_EQ(tasks->resourceReq("ConsumableCpus")->amount, 2);
  ASSERT_EQ(run->adapterReqs.count(), 1);
  AdapterReq* a = run->adapterReqs.at(0);
  // The protocol comes from the keyword's suffix, in the case the file used; network, sharing and
  // usage come from the value sn0,not_shared,US in that order.
  EXPECT_EQ(a->protocol, "MPI");
  EXPECT_EQ(a->network, "sn0");
  EXPECT_EQ(a->sharing, AdapterReq::NOT_SHARED);
  EXPECT_EQ(a->usage, AdapterReq::US);

  EXPECT_EQ(report->type, Step::SERIAL);
  // A user hold is recorded twice, as a flag of the step and as the hold value in its variables.
  EXPECT_EQ(report->flags & Step::USER_HOLD, Step::USER_HOLD);
  EXPECT_EQ(report->stepVars().hold, StepVars::USER_HOLD);
  // $(jobid) gives the bare number 42 and $(stepid) the step's position counted from 0, so the
  // third step writes to 42.2.log.
  EXPECT_EQ(report->stepVars().outputFile, "42.2.log");
  EXPECT_EQ(report->nodes.at(0)->requirements, "(Memory >= 64)");
  Task* echo = report->nodes.at(0)->tasks.at(0);
  EXPECT_EQ(echo->taskVars().executable, "/bin/echo");
  EXPECT_EQ(echo->taskVars().spoolIndex, 1);
  EXPECT_EQ(tasks->taskVars().spoolIndex, 0);
  EXPECT_TRUE(report->adapterReqs.count() == 0) << "a serial step keeps no copied network";

  QvError* v = nullptr;
  EXPECT_EQ(qvparseV(job.get(), set_, &v, 0), 0) << (v ? v->text().c_str() : "");
  delete v;
}

TEST_F(JobMapperTest, ParsedJobRoundTripsUnderDispatchUnchanged) {
  JobPtr job;
  std::unique_ptr<QvError> err;
  ASSERT_EQ(parse(kThreeSteps, &job, &err), 0) << (err ? err->text().c_str() : "");
  std::string sent = dispatchBytes(*job);
  JobPtr back(model_test::roundTrip(*job, kDispatch));
  ASSERT_TRUE(back);
  // Every field the DISPATCH route carries came back: encoding the copy gives the same bytes.
  EXPECT_EQ(dispatchBytes(*back), sent);
  EXPECT_EQ(back->jcf, kThreeSteps);
  ASSERT_EQ(back->stepList().size(), 3);
  EXPECT_EQ(back->stepList().step(1)->nodes.at(0)->tasks.at(1)->numInstances, 4);
  ASSERT_NE(back->credential(), nullptr);
  EXPECT_EQ(back->credential()->uid, static_cast<int>(getuid()));

  // The copy verifies like the original (its lines come from the text it carries).
  QvError* v = nullptr;
  EXPECT_EQ(qvparseV(back.get(), set_, &v, 0), 0) << (v ? v->text().c_str() : "");
  delete v;
}

// A limit above the class's is not refused at submission: where the job arrives the class's
// hard limit lowers it, and a limit the step does not set takes the class's.
TEST_F(JobMapperTest, StepOverItsClassLimitIsAcceptedAndTheClassLimitPrevails) {
  // Worked values: 9:00 is 540 seconds, under the 600 of short, and stays; 10:01 is 601 and drops
  // to 600; 100:00:00 is 360000 and stays because the class says unlimited. In the last case the
  // first step names no class, and its 3600 seconds are copied into the second step, where short
  // lowers them to 600.
  struct Case {
    const char* name;
    std::string text;
    int step;             // the step looked at
    const char* keyword;  // the limit looked at
    int64_t wantHard;     // its hard value once the class's limits apply
  } cases[] = {
      {"within every limit", "# @ class = short\n# @ cpu_limit = 9:00\n# @ data_limit = 1gb\n# @ queue\n", 0,
       "cpu_limit", 540},
      {"no limit asked", "# @ class = short\n# @ queue\n", 0, "cpu_limit", 600},
      {"class says unlimited", "# @ class = short\n# @ job_cpu_limit = 100:00:00\n# @ queue\n", 0, "job_cpu_limit",
       360000},
      {"cpu over the hard limit", "# @ class = short\n\n# @ cpu_limit = 10:01\n# @ queue\n", 0, "cpu_limit", 600},
      {"data over the hard limit", "# @ class = short\n# @ data_limit = 2gb,1gb\n# @ queue\n", 0, "data_limit",
       1073741824},
      {"unlimited asked of a limited class", "# @ wall_clock_limit = unlimited\n# @ class = short\n# @ queue\n", 0,
       "wall_clock_limit", 3600},
      {"limit copied into a later step of the class",
       "# @ cpu_limit = 1:00:00\n# @ queue\n# @ class = short\n# @ queue\n", 1, "cpu_limit", 600},
  };
  for (const auto& c : cases) {
    JobPtr job;
    std::unique_ptr<QvError> err;
    ASSERT_EQ(parse(c.text, &job, &err), 0) << c.name << ": " << (err ? err->text().c_str() : "");
    QvError* v = nullptr;
    // Verification runs before apply_class_limits, which changes the step in place; in the other
    // order it would no longer see the values that were asked for.
    int rc = qvparseV(job.get(), set_, &v, 0);
    std::unique_ptr<QvError> owned(v);
    EXPECT_EQ(rc, 0) << c.name << ": " << (v ? v->text().c_str() : "");
    StepVars& vars = job->stepList().step(c.step)->stepVars();
    apply_class_limits(vars);
    // Any keyword other than the three named here selects the wall clock limit, so a case for
    // another limit needs its own branch. Note that job_cpu_limit is held in stepCpuLimit.
    const QvLimit* l = std::string(c.keyword) == "cpu_limit"       ? &vars.cpuLimit
                       : std::string(c.keyword) == "data_limit"    ? &vars.dataLimit
                       : std::string(c.keyword) == "job_cpu_limit" ? &vars.stepCpuLimit
                                                                   : &vars.wallClockLimit;
    EXPECT_EQ(l->hard(), c.wantHard) << c.name;
  }
}

TEST_F(JobMapperTest, VerificationChecksTheModelJobAsItIsNow) {
  JobPtr job;
  std::unique_ptr<QvError> err;
  ASSERT_EQ(parse("# @ class = short\n# @ cpu_limit = 5:00\n# @ queue\n", &job, &err), 0);
  QvError* v = nullptr;
  ASSERT_EQ(qvparseV(job.get(), set_, &v, 0), 0) << (v ? v->text().c_str() : "");
  // Changed after parsing: the job's own value is what is checked, at the statement's line.
  job->stepList().step(0)->stepVars().jobClass = "huge";
  EXPECT_NE(qvparseV(job.get(), set_, &v, 0), 0);
  std::unique_ptr<QvError> owned(v);
  ASSERT_TRUE(v);
  EXPECT_NE(std::strstr(v->text(), ", line 1:"), nullptr) << v->text().c_str();
  EXPECT_NE(std::strstr(v->text(), "huge"), nullptr) << v->text().c_str();

  // Without its text the job is still checked, at line 0.
  job->jcf = "";
  QvError* w = nullptr;
  EXPECT_NE(qvparseV(job.get(), set_, &w, 0), 0);
  std::unique_ptr<QvError> owned2(w);
  ASSERT_TRUE(w);
  EXPECT_NE(std::strstr(w->text(), "huge"), nullptr) << w->text().c_str();
}

// Groups, and the task numbers within a group, keep the order given: {3},{0,2,1} is not sorted.
// Commas separate numbers and a blank separates groups, while no groups at all give an empty
// string, not a pair of braces.
TEST(TaskGeometryText, FormatsAsWritten) {
  struct Case {
    std::vector<std::vector<int>> groups;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{{0}}, "{(0)}"},
      {{{0, 1}, {2, 3}}, "{(0,1) (2,3)}"},
      {{{3}, {0, 2, 1}}, "{(3) (0,2,1)}"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_task_geometry(c.groups), c.text);
}

// Cluster file statements become the job's two lists, every step's in order, each "local,
// remote" without the blanks around the names. The remote names keep "$(home)" and "$(user)"
// for the receiving cluster to resolve; a statement without two full names is refused.
TEST_F(JobMapperTest, ClusterFileStatementsBecomeTheJobsLists) {
  JobPtr job;
  std::unique_ptr<QvError> err;
  ASSERT_EQ(parse("# @ executable = /bin/true\n"
                  "# @ cluster_input_file = /x/east/in.txt, $(home)/in.txt\n"
                  "# @ cluster_output_file = /x/east/out.txt ,/x/west/$(USER)/out.txt\n"
                  "# @ queue\n"
                  "# @ cluster_input_file = /x/east/in2.txt,/x/west/in2.txt\n"
                  "# @ queue\n",
                  &job, &err),
            0)
      << (err ? err->text().c_str() : "");
  ASSERT_TRUE(job);
  // Joins both names with a bar, so that one string comparison covers the local and the remote
  // name and shows stray blanks.
  auto names = [](RefList<ClusterFile>& l) {
    std::vector<std::string> out;
    for (int i = 0; i < l.count(); i++)
      out.push_back(std::string(l.at(i)->localFile.c_str()) + "|" + l.at(i)->unresolvedRemote.c_str());
    return out;
  };
  EXPECT_EQ(names(job->clusterInputFiles),
            (std::vector<std::string>{"/x/east/in.txt|$(home)/in.txt", "/x/east/in2.txt|/x/west/in2.txt"}));
  // The second step has no output statement and the list holds one entry, so cluster files are not
  // inherited the way a class is. $(USER) comes back in lower case.
  EXPECT_EQ(names(job->clusterOutputFiles), (std::vector<std::string>{"/x/east/out.txt|/x/west/$(user)/out.txt"}));

  struct Case {
    const char* name;
    const char* value;
  };
  // A value needs a comma with a non-empty absolute name on both sides. In the third case the
  // local name is only blanks, which leaves nothing once they are trimmed.
  const Case bad[] = {{"one name", "/x/east/in.txt"},
                      {"no remote name", "/x/east/in.txt,"},
                      {"no local name", " , /x/west/in.txt"},
                      {"relative local name", "in.txt, /x/west/in.txt"},
                      {"relative remote name", "/x/east/in.txt, in.txt"}};
  for (const Case& c : bad) {
    for (const char* keyword : {"cluster_input_file", "cluster_output_file"}) {
      SCOPED_TRACE(std::string(c.name) + " " + keyword);
      JobPtr refused;
      std::unique_ptr<QvError> why;
      EXPECT_NE(parse(std::string("# @ executable = /bin/true\n# @ ") + keyword + " = " + c.value + "\n# @ queue\n",
                      &refused, &why),
                0);
      // A refused file yields no job, only an error. Its code is checked too, so that a refusal
      // for some other reason does not pass.
      EXPECT_FALSE(refused);
      ASSERT_TRUE(why);
      EXPECT_EQ(why->code(), JCF_MSG_BAD_VALUE) << why->text().c_str();
    }
  }
}

}  // namespace
