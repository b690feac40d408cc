/*
 * Drives the job command file parser end to end: small files are written to disk and read through
 * the entry points, and the steps, model jobs or refusal chains that result are compared with
 * exact values and line numbers. The base fixture loads and installs a configuration before a test
 * and takes it down after it; a derived fixture adds a second configuration with Gridframe steps
 * switched on. Helpers write the text, call an entry point with fixed submit values and pass the
 * results to owning pointers. Reading alone goes through parse or parseModel, while
 * jcf_read_for_submit, jcf_verify_parsed and qvparseV bring in the checks against a configuration.
 */
#include "qvapi/jcf/Parse.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/jcf/Builder.h"
#include "qvapi/jcf/JcfError.h"
#include "qvapi/jcf/Keytab.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"

namespace {

// Lets a unique_ptr hold the one reference that qvparseM and jcf_numbered_job hand to their
// caller. A model job is reference counted, so the deleter gives that reference back with rel_ref
// instead of deleting the object. unique_ptr skips its deleter for null, so a refused parse needs
// no special handling.
struct JobRelease {
  void operator()(Job* j) const { j->rel_ref("test"); }
};
using JobPtr = std::unique_ptr<Job, JobRelease>;

const char* kThreeSteps =
    "#!/bin/ksh\n"
    "# @ job_name = nightly\n"
    "# @ step_name = prep\n"
    "# @ class = small\n"
    "# @ output = $(job_name).$(step_name).out\n"
    "# @ Notification = error\n"
    "# @ Cpu_Limit = 1:00:00,30:00\n"
    "# @ queue\n"
    "# @ step_name = run\n"
    "# @ job_type = parallel\n"
    "# @ node = 2,4\n"
    "# @ tasks_per_node = 2\n"
    "# @ network.MPI = sn0,not_shared,US\n"
    "# @ dependency = (prep == 0)\n"
    "# @ resources = ConsumableCpus(2)\n"
    "# @ queue\n"
    "# @ step_name = report\n"
    "# @ job_type = serial\n"
    "# @ hold = user\n"
    "# @ dependency = (run == 0) && \\\n"
    "# @                (prep == 0)\n"
    "# @ output = $(jobid).$(stepid).log\n"
    "# @ queue\n"
    "echo hello\n";

// Two classes with different jobs in the tests. "small" is open to the user running the tests and
// is what the three-step file asks for; "closed" lists one made-up user, so a step that asks for
// it is refused on admission and not for being unknown. A class called "huge" must stay absent,
// since another case relies on it not being configured.
const char* kAdmin =
    "small: type = class\n"
    "    max_steps_running = 4\n"
    "closed: type = class\n"
    "    include_users = somebody_else_entirely\n";

// Gives a test a loaded and installed configuration plus two ways to read a text: parse yields the
// parser's own view with its line numbers, parseModel yields the data model's Job. Neither
// verifies, so a text that the configuration would refuse can still be read here and checked in a
// separate step.
class ParseTest : public ::testing::Test {
 protected:
  // The admin file is written first because its path goes into the configuration text.
  void SetUp() override {
    std::string admin = files_.write("admin", kAdmin);
    std::string cfg =
        files_.write("Qorva_config", "ADMIN_FILE = " + admin + "\nSCHEDULE_BY_RESOURCES = ConsumableCpus\n");
    // The fixture takes its own reference before the set is loaded and installed, and TearDown
    // gives it back. A failed load ends SetUp at the assertion, so the set is not installed and
    // gtest skips the test body.
    set_ = new ConfigSet();
    set_->get_ref("test");
    ASSERT_EQ(set_->load(cfg.c_str()), 0) << (set_->errors().empty() ? "" : set_->errors()[0].text.c_str());
    ConfigSet::install(set_);
  }
  // Uninstalls the set while the fixture's reference still holds it and drops that reference last.
  // The order keeps the process from having an installed set that this release has just destroyed.
  void TearDown() override {
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
  }

  // Parses text as the file "job.cmd"; *err gets the refusals (owned by the test).
  int parse(const std::string& text, std::unique_ptr<ParsedJob>* job, std::unique_ptr<QvError>* err, int jobnum = 42) {
    // Replaces job.cmd on each call, and path_ then names it for the expectations that look for
    // the file's path in a refusal or as the default executable.
    path_ = files_.write("job.cmd", text);
    ParsedJob* j = nullptr;
    QvError* e = nullptr;
    // The fixed arguments show up in expected values: number 42 gives "42.2.log" for the third
    // step, and /home/u/work is the directory that relative initial directories are joined to. The
    // null executable makes the job command file itself the default program.
    int rc = jcf_parse_file(path_.c_str(), &j, jobnum, "sd.example", "/home/u/work", nullptr, &e);
    // Both results are handed over whatever the return code. The entry point sets them to null
    // before it starts, so after a refusal job is empty and after a success err is empty, and the
    // tests check exactly that.
    job->reset(j);
    err->reset(e);
    return rc;
  }

  // Parses text as the file "job.cmd" into the data model.
  int parseModel(const std::string& text, JobPtr* job, std::unique_ptr<QvError>* err, int jobnum = 42) {
    path_ = files_.write("job.cmd", text);
    Job* j = nullptr;
    QvError* e = nullptr;
    // qvparseM does not use the configuration, the flags or the remote argument, so passing set_
    // here verifies nothing. The verification tests depend on this: they need a model job built
    // from a text that qvparseV then refuses.
    int rc = qvparseM(path_.c_str(), &j, nullptr, 210, jobnum, "sd.example", set_, &e, 0, "/home/u/work", nullptr, 0);
    job->reset(j);
    err->reset(e);
    return rc;
  }

  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
  // Path of the last file written. It outlives the helper call, so a test can read the same file
  // again through another entry point, as the comparison of a numbered job with a direct parse
  // does.
  std::string path_;
};

TEST_F(ParseTest, ThreeStepFileGivesTheExpectedJob) {
  std::unique_ptr<ParsedJob> job;
  std::unique_ptr<QvError> err;
  ASSERT_EQ(parse(kThreeSteps, &job, &err), 0) << (err ? err->text().c_str() : "");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job_name, "nightly");
  // The kept text is put together again line by line while the file is read, so this shows that
  // nothing is lost or added, including the shell line after the last queue statement.
  EXPECT_EQ(job->text, kThreeSteps);
  EXPECT_EQ(job->uid, getuid());
  ASSERT_EQ(job->steps.size(), 3u);

  const ParsedStep& prep = job->steps[0];
  EXPECT_EQ(prep.step_name, "prep");
  EXPECT_EQ(prep.output, "nightly.prep.out");
  EXPECT_EQ(prep.notification, 1);
  // "1:00:00,30:00" is the hard limit and then the soft one: one hour is 3600 seconds, thirty
  // minutes is 1800.
  EXPECT_EQ(prep.cpu.hard, 3600);
  EXPECT_EQ(prep.cpu.soft, 1800);
  EXPECT_EQ(prep.executable, path_.c_str()) << "the file itself is the default program";
  EXPECT_EQ(prep.initialdir, "/home/u/work");
  EXPECT_EQ(prep.step_type, 0);
  // The file states neither checkpoint nor user_priority, so 2 and 50 are the values a step gets
  // by default.
  EXPECT_EQ(prep.checkpoint, 2);
  EXPECT_EQ(prep.user_priority, 50);

  // The class, the notification and the output pattern come from the first step, as this one
  // states none of them. The pattern is copied before its macros are filled in: had the finished
  // name been copied, the output would still read nightly.prep.out.
  const ParsedStep& run = job->steps[1];
  EXPECT_EQ(run.step_name, "run");
  EXPECT_EQ(run.job_class, "small") << "a new step starts as a copy of the one before";
  EXPECT_EQ(run.notification, 1);
  EXPECT_EQ(run.output, "nightly.run.out") << "macros are expanded per step";
  EXPECT_EQ(run.step_type, 1);
  EXPECT_EQ(run.node_min, 2);
  EXPECT_EQ(run.node_max, 4);
  EXPECT_EQ(run.tasks_per_node, 2);
  ASSERT_EQ(run.networks.size(), 1u);
  EXPECT_EQ(run.networks[0].protocol, "MPI");
  EXPECT_EQ(run.networks[0].sharing, 1);
  ASSERT_EQ(run.resources.size(), 1u);
  EXPECT_EQ(run.resources[0].amount, 2);

  const ParsedStep& report = job->steps[2];
  EXPECT_EQ(report.step_type, 0);
  EXPECT_EQ(report.hold, 1);
  EXPECT_EQ(report.node_min, -1) << "a serial step keeps no node settings it did not state";
  EXPECT_TRUE(report.networks.empty());
  // The continued statement is joined into one value: the backslash, the line end, the second
  // line's "# @" and its run of blanks come down to a single space.
  EXPECT_EQ(report.dependency, "(run == 0) && (prep == 0)");
  // $(stepid) counts from 0, so the third step is 2 and, with job number 42, the name is 42.2.log.
  EXPECT_EQ(report.output, "42.2.log");
  // The limit was stated in the first step and has passed through two copies. Unlike the node and
  // network settings, it is not tied to the parallel type, so the change to serial leaves it
  // alone.
  EXPECT_EQ(report.cpu.hard, 3600);
  EXPECT_EQ(report.lineOf(KW_HOLD), 19);

  QvError* v = nullptr;
  EXPECT_EQ(jcf_verify_parsed(job.get(), set_, &v), 0) << (v ? v->text().c_str() : "");
  delete v;
}

TEST_F(ParseTest, JobMacrosWaitForTheJobNumber) {
  std::unique_ptr<ParsedJob> job;
  std::unique_ptr<QvError> err;
  // Number -1 means that no number has been given yet. $(user) is filled in at once because the
  // caller's identity is known from the process, while the two macros that need the number stay in
  // the text as written.
  ASSERT_EQ(parse("# @ output = $(jobid).$(stepid).$(user)\n# @ queue\n", &job, &err, -1), 0);
  string user = job->user;
  EXPECT_EQ(job->steps[0].output, string("$(jobid).$(stepid).") + user);
  // Filling in number 7 turns the text into "7.0." and the user name, since the single step has id
  // 0. The job is changed in place, so the same object is looked at before and after.
  expand_job_macros(*job, "sd", 7);
  EXPECT_EQ(job->steps[0].output, string("7.0.") + user);
}

// A job read before its number waits for it only when a step's texts name $(jobid),
// $(stepid) or $(schedd_host) (in any case, in any step); the question changes nothing, and a
// job parsed with its number known waits for nothing.
TEST_F(ParseTest, AJobWaitsForItsNumberOnlyWhenAStepNamesIt) {
  // The last case puts the waiting macro in the second step alone, so a check that looked at just
  // the first step would give the wrong answer. The second case uses macros that can be filled in
  // without a number or a schedd, and so must not count as waiting.
  struct Case {
    const char* text;
    bool waits;
  } cases[] = {
      {"# @ output = out.log\n# @ queue\n", false},
      {"# @ output = $(user).$(host).$(job_name).$(step_name)\n# @ error = $(home)/e\n# @ queue\n", false},
      {"# @ output = $(jobid).out\n# @ queue\n", true},
      {"# @ error = e.$(StepId)\n# @ queue\n", true},
      {"# @ arguments = on $(schedd_host)\n# @ queue\n", true},
      {"# @ queue\n# @ initialdir = d.$(jobid)\n# @ queue\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // As a submission reads it: neither the number nor the schedd known yet.
    path_ = files_.write("job.cmd", c.text);
    ParsedJob* read = nullptr;
    QvError* e = nullptr;
    // Reads with number -1 and an empty schedd name, then verifies against the fixture's
    // configuration. The texts therefore have to be acceptable steps as well, or the question
    // about macros would not be reached.
    ASSERT_EQ(jcf_read_for_submit(path_.c_str(), &read, set_, "/home/u/work", &e), 0) << (e ? e->text().c_str() : "");
    std::unique_ptr<ParsedJob> job(read);
    std::unique_ptr<QvError> err;
    // Joins four texts of the last step, which is where the macros of these cases stand. The same
    // join after job_macros_waiting must be equal, which shows that asking does not fill anything
    // in.
    const string before =
        job->steps.back().output + job->steps.back().error + job->steps.back().arguments + job->steps.back().initialdir;
    EXPECT_EQ(job_macros_waiting(*job), c.waits);
    EXPECT_EQ(
        job->steps.back().output + job->steps.back().error + job->steps.back().arguments + job->steps.back().initialdir,
        before);
    std::unique_ptr<ParsedJob> numbered;
    // Reads the same text again with number 7 and a schedd name, so the macros that were left
    // waiting above are filled in during the parse.
    ASSERT_EQ(parse(c.text, &numbered, &err, 7), 0);
    EXPECT_FALSE(job_macros_waiting(*numbered));
  }
}

// A submission reads and verifies its file before the schedd numbers the job, then fills the
// number in: the job it makes is the one a parse with the number known gives.
TEST_F(ParseTest, AFileReadBeforeItsNumberMakesTheJobAParseWithTheNumberMakes) {
  // Mixes macros known at once with ones that wait, and nests them: error names $(executable),
  // whose own value contains $(schedd_host). The second step states just its name, so its other
  // texts are copies that must still get their own step id.
  const std::string text =
      "# @ executable = /bin/$(schedd_host)\n"
      "# @ output = $(jobid).$(stepid).$(schedd_host)\n"
      "# @ error = $(home)/$(executable).$(jobid)\n"
      "# @ initialdir = d.$(jobid)\n"
      "# @ queue\n"
      "# @ step_name = second\n"
      "# @ queue\n";
  JobPtr direct;
  std::unique_ptr<QvError> err;
  // Makes the reference job with the number known from the start. It also writes job.cmd, which
  // the submission path below reads through path_, so both jobs come from one file.
  ASSERT_EQ(parseModel(text, &direct, &err, 7), 0) << (err ? err->text().c_str() : "");

  ParsedJob* read = nullptr;
  QvError* e = nullptr;
  ASSERT_EQ(jcf_read_for_submit(path_.c_str(), &read, set_, "/home/u/work", &e), 0) << (e ? e->text().c_str() : "");
  std::unique_ptr<ParsedJob> parsed(read);
  EXPECT_EQ(parsed->steps[0].output, "$(jobid).$(stepid).$(schedd_host)") << "nothing is known before the number";
  // The schedd name, the number and the submit directory must be the ones parseModel passed,
  // otherwise the two jobs would differ for reasons that have nothing to do with the order of the
  // steps.
  JobPtr numbered(jcf_numbered_job(*parsed, "sd.example", 7, "/home/u/work"));
  ASSERT_NE(numbered, nullptr);
  ASSERT_EQ(numbered->stepList().size(), direct->stepList().size());
  for (int i = 0; i < direct->stepList().size(); ++i) {
    StepVars& want = direct->stepList().step(i)->stepVars();
    StepVars& got = numbered->stepList().step(i)->stepVars();
    EXPECT_EQ(got.outputFile, want.outputFile) << i;
    EXPECT_EQ(got.errorFile, want.errorFile) << i;
    EXPECT_EQ(got.initialDir, want.initialDir) << i;
  }
  EXPECT_EQ(numbered->executables, direct->executables);
  // Compares with a literal as well, since two jobs that were wrong in the same way would pass the
  // loop above. The second step has id 1, hence 7.1 and then the schedd.
  EXPECT_EQ(numbered->stepList().step(1)->stepVars().outputFile, string("7.1.sd.example"));

  // A file verification refuses gives no job to number.
  path_ = files_.write("job.cmd", "# @ dependency = (nosuch == 0)\n# @ queue\n");
  // The pointer still holds the address of the job that parsed owns, so it is cleared before the
  // next call. The text reads without error, and it is the verification that refuses it: the
  // dependency names a step that does not exist.
  read = nullptr;
  EXPECT_NE(jcf_read_for_submit(path_.c_str(), &read, set_, "/home/u/work", &e), 0);
  EXPECT_EQ(read, nullptr);
  ASSERT_NE(e, nullptr);
  delete e;
}

TEST_F(ParseTest, BadFilesAreRefusedWithTheirLine) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    // 0 means that the refusal belongs to the file as a whole, as with a missing queue statement,
    // and the check for a line is then skipped.
    int line;
  } cases[] = {
      {"unknown keyword", "#!/bin/ksh\n# @ clas = small\n# @ queue\n", JCF_MSG_UNKNOWN_KEYWORD, 2},
      {"attribute name is no statement", "# @ arch = x86\n# @ queue\n", JCF_MSG_UNKNOWN_KEYWORD, 1},
      {"notification", "\n# @ notification = sometimes\n# @ queue\n", JCF_MSG_BAD_VALUE, 2},
      {"checkpoint", "# @ checkpoint = maybe\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"hold", "# @ hold = forever\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"job_type", "# @ job_type = pvm3\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"node_usage", "# @ node_usage = mine\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"large_page", "# @ large_page = Q\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"node", "# @ job_type = parallel\n# @ node = 4,2\n# @ queue\n", JCF_MSG_BAD_VALUE, 2},
      {"network", "# @ network.MPI = sn0,sometimes\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"limit", "# @ data_limit = 5 parsecs\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"startdate", "# @ startdate = 02/30/2030 10:00\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"resources", "# @ resources = ConsumableCpus(two)\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"task_geometry", "# @ task_geometry = {(0,1) (1,2)}\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"mcm", "# @ mcm_affinity_options = mcm_mem_req mcm_mem_pref\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"empty value", "# @ class =\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"user priority", "# @ user_priority = 101\n# @ queue\n", JCF_MSG_BAD_VALUE, 1},
      {"continuation at end", "# @ queue\n# @ output = a \\\n", JCF_MSG_SYNTAX, 2},
      {"no queue statement", "#!/bin/ksh\n# @ class = small\necho hi\n", JCF_MSG_NO_QUEUE, 0},
      {"statements after last queue", "# @ queue\n\n# @ class = small\n", JCF_MSG_SYNTAX, 3},
      {"unknown macro", "# @ output = $(jobname).out\n# @ queue\n", JCF_MSG_SYNTAX, 1},
      {"PVM tasks", "# @ pvm_tasks = 4\n# @ queue\n", JCF_MSG_UNSUPPORTED, 1},
      {"submit_host", "# @ submit_host = elsewhere\n# @ queue\n", JCF_MSG_NOT_VALID, 1},
      {"gf_size of 0", "# @ job_type = gridframe\n# @ gf_size = 0\n# @ queue\n", JCF_MSG_BAD_VALUE, 2},
      {"gf_shape side of 0", "# @ job_type = gridframe\n# @ gf_shape = 2x0x1\n# @ queue\n", JCF_MSG_BAD_VALUE, 2},
      {"gf_shape of two sides", "# @ job_type = gridframe\n# @ gf_shape = 2x1\n# @ queue\n", JCF_MSG_BAD_VALUE, 2},
      {"gf_connection", "# @ job_type = gridframe\n# @ gf_connection = ring\n# @ queue\n", JCF_MSG_BAD_VALUE, 2},
      {"gf_node_mode", "# @ job_type = gridframe\n# @ gf_node_mode = XY\n# @ queue\n", JCF_MSG_BAD_VALUE, 2},
      {"gf_rotate", "# @ job_type = gridframe\n# @ gf_rotate = yes\n# @ queue\n", JCF_MSG_BAD_VALUE, 2},
      // What this system does not run is refused, never taken for a plain local serial step.
      // A line of a megabyte is a bad statement like any other, named by its line.
      {"megabyte keyword", "# @ executable = /bin/true\n# @ " + std::string(1 << 20, 'k') + " = 1\n# @ queue\n",
       JCF_MSG_SYNTAX, 2},
      {"megabyte value", "#!/bin/sh\n\n# @ class = " + std::string(1 << 20, 'c') + "\n# @ queue\n", JCF_MSG_SYNTAX, 3},
      {"megabyte continued statement",
       "# @ output = a \\\n# @ " + std::string(600000, 'o') + " \\\n# @ " + std::string(600000, 'o') + "\n# @ queue\n",
       JCF_MSG_SYNTAX, 1},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ParsedJob> job;
    std::unique_ptr<QvError> err;
    EXPECT_NE(parse(c.text, &job, &err), 0) << c.name;
    EXPECT_FALSE(job) << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->code(), c.code) << c.name << ": " << err->text().c_str();
    // A fault must not set off a second refusal. The continuation case could easily do so, as its
    // unfinished statement also stands after the last queue statement.
    EXPECT_EQ(err->next(), nullptr) << c.name << ": one refusal expected";
    EXPECT_NE(std::strstr(err->text(), path_.c_str()), nullptr) << c.name << ": " << err->text().c_str();
    // Every refusal is the program's own line: its name comes first.
    EXPECT_EQ(std::strncmp(err->text().c_str(), "qvsubmit: 2512-", 15), 0) << c.name << ": " << err->text().c_str();
    // For the megabyte cases this bound means that the message is cut down and does not repeat the
    // statement.
    EXPECT_LT(err->text().length(), 4096) << c.name << ": the refusal does not echo the whole statement";
    if (c.line > 0) {
      std::string where = ", line " + std::to_string(c.line) + ":";
      EXPECT_NE(std::strstr(err->text(), where.c_str()), nullptr) << c.name << ": " << err->text().c_str();
    }
  }
}

// The configuration of a cluster that runs Gridframe steps: the fixture's, with
// GRIDFRAME_ENABLE on.
class GridframeParseTest : public ParseTest {
 protected:
  // The base set stays the installed one; enabled_ is not installed and takes effect just where a
  // test passes it as an argument. That is why a test can run one text against both settings. The
  // second configuration file has its own name so that it does not replace the first.
  void SetUp() override {
    ParseTest::SetUp();
    std::string admin = files_.write("admin", kAdmin);
    std::string cfg = files_.write("Qorva_config_gf", "ADMIN_FILE = " + admin + "\nGRIDFRAME_ENABLE = true\n");
    enabled_ = new ConfigSet();
    enabled_->get_ref("test");
    ASSERT_EQ(enabled_->load(cfg.c_str()), 0);
    // Makes sure that the switch was really read. Without this, a misspelt keyword in the
    // configuration text would show up later as puzzling refusals in the tests.
    ASSERT_TRUE(enabled_->cluster().gridframe_enabled());
  }
  void TearDown() override {
    enabled_->rel_ref("test");
    ParseTest::TearDown();
  }

  // Reads and verifies text as a submission does, against config.
  int submitRead(const std::string& text, ConfigSet* config, std::unique_ptr<ParsedJob>* job,
                 std::unique_ptr<QvError>* err) {
    path_ = files_.write("job.cmd", text);
    ParsedJob* read = nullptr;
    QvError* e = nullptr;
    // Covers reading and verification in one call, so err may come from either stage. config may
    // be null, which stands for a submission that read no configuration.
    int rc = jcf_read_for_submit(path_.c_str(), &read, config, "/home/u/work", &e);
    job->reset(read);
    err->reset(e);
    return rc;
  }

  ConfigSet* enabled_ = nullptr;
};

// A cluster whose configuration leaves GRIDFRAME_ENABLE off (or a submission that read none)
// refuses a Gridframe step in the form of what the system does not run, naming the keyword
// and the switch, at the job_type statement; the same file passes where it is on.
TEST_F(GridframeParseTest, AGridframeStepNeedsGridframeEnabled) {
  struct Case {
    const char* text;
    int line;
  } cases[] = {
      {"# @ job_type = gridframe\n# @ gf_size = 64\n# @ queue\n", 1},
      {"# @ queue\n# @ job_type = GridFrame\n# @ gf_shape = 1x1x1\n# @ queue\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The cast gives both elements of the braced list the same type; a bare nullptr next to a
    // ConfigSet pointer would not compile in this loop.
    for (ConfigSet* off : {set_, static_cast<ConfigSet*>(nullptr)}) {
      std::unique_ptr<ParsedJob> job;
      std::unique_ptr<QvError> err;
      EXPECT_NE(submitRead(c.text, off, &job, &err), 0);
      EXPECT_FALSE(job);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->code(), JCF_MSG_UNSUPPORTED) << err->text().c_str();
      EXPECT_EQ(err->next(), nullptr) << "one refusal: " << err->text().c_str();
      const std::string text = err->text().c_str();
      // rfind with position 0 matches only at the start of the text, so this is a test for a
      // prefix.
      EXPECT_EQ(text.rfind("qvsubmit: 2512-618 ", 0), 0u) << text;
      EXPECT_NE(text.find(", line " + std::to_string(c.line) + ":"), std::string::npos) << text;
      EXPECT_NE(text.find("job_type = gridframe"), std::string::npos) << text;
      EXPECT_NE(text.find("GRIDFRAME_ENABLE"), std::string::npos) << text;
    }
    std::unique_ptr<ParsedJob> job;
    std::unique_ptr<QvError> err;
    EXPECT_EQ(submitRead(c.text, enabled_, &job, &err), 0) << (err ? err->text().c_str() : "");
  }
}

// The clusters a job names are kept for the submission to route; only a cluster of a
// multicluster set may take such a job, so elsewhere (or without a configuration) it is
// refused at its statement, never run here as a plain local step.
TEST_F(GridframeParseTest, ClusterListNeedsAMulticluster) {
  const std::string text = "# @ executable = /bin/true\n# @ cluster_list = west north\n# @ queue\n";
  for (ConfigSet* off : {set_, static_cast<ConfigSet*>(nullptr)}) {
    std::unique_ptr<ParsedJob> job;
    std::unique_ptr<QvError> err;
    EXPECT_NE(submitRead(text, off, &job, &err), 0);
    EXPECT_FALSE(job);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), JCF_MSG_UNSUPPORTED) << err->text().c_str();
    const std::string says = err->text().c_str();
    EXPECT_NE(says.find(", line 2:"), std::string::npos) << says;
    EXPECT_NE(says.find("jobs for other clusters (cluster_list)"), std::string::npos) << says;
  }
  // Adds two cluster stanzas to the usual classes, with east marked as the local one. The file
  // asks for west and north, and north has no stanza, yet it is expected to pass: at this stage
  // the list is kept as written.
  std::string admin = files_.write("admin_mc", std::string(kAdmin) +
                                                   "east: type = cluster\n    local = true\n"
                                                   "west: type = cluster\n    inbound_hosts = w1\n");
  std::string cfg = files_.write("Qorva_config_mc", "ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\n");
  auto* mc = new ConfigSet();
  mc->get_ref("test");
  ASSERT_EQ(mc->load(cfg.c_str()), 0);
  std::unique_ptr<ParsedJob> job;
  std::unique_ptr<QvError> err;
  EXPECT_EQ(submitRead(text, mc, &job, &err), 0) << (err ? err->text().c_str() : "");
  ASSERT_TRUE(job);
  EXPECT_STREQ(job->cluster_list.c_str(), "west north");
  mc->rel_ref("test");
}

// What each Gridframe statement makes of the step: its type, the one request kind, the
// connection (mesh when not given), node mode (CO when not given) and rotation (allowed when
// not given), words in any case.
TEST_F(GridframeParseTest, GridframeStatementsMakeTheStepsRequest) {
  // The numbers are the stored codes: connection 0 is mesh, 1 is torus and 3 is prefer_torus; node
  // mode 0 is CO and 1 is VN. A request kind that is not stated stays at its empty value, which is
  // size 0, shape 0x0x0 or an empty partition name. The shape "2x1X1" shows that the separator may
  // be written in either case.
  struct Case {
    const char* name;
    std::string text;
    int size;
    Size3D shape;
    const char* partition;
    int connection, nodeMode;
    bool rotate;
  } cases[] = {
      {"by size, defaults",
       "# @ job_type = gridframe\n# @ gf_size = 1024\n# @ queue\n",
       1024,
       {0, 0, 0},
       "",
       0,
       0,
       true},
      {"by shape",
       "# @ job_type = GridFrame\n# @ gf_shape = 2x1X1\n# @ gf_rotate = FALSE\n# @ gf_connection = TORUS\n"
       "# @ gf_node_mode = vn\n# @ queue\n",
       0,
       {2, 1, 1},
       "",
       1,
       1,
       false},
      {"by partition",
       "# @ job_type = gridframe\n# @ gf_partition = P1\n# @ gf_connection = prefer_torus\n"
       "# @ gf_node_mode = CO\n# @ gf_rotate = true\n# @ queue\n",
       0,
       {0, 0, 0},
       "P1",
       3,
       0,
       true},
      {"mesh named",
       "# @ job_type = gridframe\n# @ gf_size = 32\n# @ gf_connection = Mesh\n# @ queue\n",
       32,
       {0, 0, 0},
       "",
       0,
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ParsedJob> parsed;
    std::unique_ptr<QvError> err;
    // The submission path comes first because it verifies the text; parseModel then builds the
    // model job, which it would also do for a step that breaks a rule.
    ASSERT_EQ(submitRead(c.text, enabled_, &parsed, &err), 0) << (err ? err->text().c_str() : "");
    JobPtr job;
    ASSERT_EQ(parseModel(c.text, &job, &err), 0) << (err ? err->text().c_str() : "");
    ASSERT_EQ(job->stepList().size(), 1);
    Step* s = job->stepList().step(0);
    const StepVars& v = s->stepVars();
    EXPECT_EQ(s->type, Step::GRIDFRAME);
    EXPECT_EQ(v.gfSize, c.size);
    EXPECT_EQ(v.gfShape, c.shape);
    EXPECT_STREQ(v.rare().gfPartition.c_str(), c.partition);
    EXPECT_EQ(v.gfConnection, c.connection);
    EXPECT_EQ(v.gfNodeMode, c.nodeMode);
    EXPECT_EQ((v.flags & StepVars::GF_ROTATE) != 0, c.rotate);
    // The model job verifies as the file did.
    QvError* e = nullptr;
    // Has to name enabled_, because the installed set leaves Gridframe off and would refuse the
    // same job.
    EXPECT_EQ(qvparseV(job.get(), enabled_, &e, 0), 0) << (e ? e->text().c_str() : "");
    delete e;
  }
}

// A later step starts as a copy of the one before, but a request kind it states replaces the
// copied one, and a step of another type keeps no Gridframe settings it did not state.
TEST_F(GridframeParseTest, ALaterStepsOwnRequestReplacesTheCopiedOne) {
  const std::string text =
      "# @ job_type = gridframe\n# @ gf_size = 64\n# @ gf_connection = torus\n# @ queue\n"
      "# @ gf_shape = 1x1x2\n# @ queue\n"
      "# @ queue\n"
      "# @ job_type = serial\n# @ queue\n";
  std::unique_ptr<ParsedJob> parsed;
  std::unique_ptr<QvError> err;
  ASSERT_EQ(submitRead(text, enabled_, &parsed, &err), 0) << (err ? err->text().c_str() : "");
  JobPtr job;
  ASSERT_EQ(parseModel(text, &job, &err), 0);
  ASSERT_EQ(job->stepList().size(), 4);
  struct Want {
    int type, size;
    Size3D shape;
    // Traced by step: the first has size 64 and torus. The second states a shape, so the copied
    // size falls back to 0 while torus stays. The third states nothing and equals the second. The
    // fourth turns serial, which clears the shape and puts the connection back to 0.
    int connection;
  } want[] = {{Step::GRIDFRAME, 64, {0, 0, 0}, 1},
              {Step::GRIDFRAME, 0, {1, 1, 2}, 1},
              {Step::GRIDFRAME, 0, {1, 1, 2}, 1},
              {Step::SERIAL, 0, {0, 0, 0}, 0}};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    Step* s = job->stepList().step(i);
    EXPECT_EQ(s->type, want[i].type);
    EXPECT_EQ(s->stepVars().gfSize, want[i].size);
    EXPECT_EQ(s->stepVars().gfShape, want[i].shape);
    EXPECT_EQ(s->stepVars().gfConnection, want[i].connection);
  }
}

// The request and step-type rules, each refused once, at the statement that breaks them.
TEST_F(GridframeParseTest, RequestsAndStepTypesAreRefusedWithTheirLine) {
  struct Case {
    const char* name;
    std::string text;
    int line;
    const char* says;
  } cases[] = {
      {"no request", "# @ job_type = gridframe\n# @ gf_rotate = false\n# @ queue\n", 1,
       "a Gridframe job step needs one of gf_size, gf_shape and gf_partition."},
      {"size and partition", "# @ job_type = gridframe\n# @ gf_size = 64\n# @ gf_partition = P1\n# @ queue\n", 3,
       "gf_partition cannot be used together with gf_size."},
      {"shape and size", "# @ job_type = gridframe\n# @ gf_shape = 1x1x1\n# @ gf_size = 64\n# @ queue\n", 3,
       "gf_size cannot be used together with gf_shape."},
      {"gf_size in a serial step", "# @ gf_size = 64\n# @ queue\n", 1,
       "gf_size is valid only for a Gridframe job step."},
      {"gf_shape in a parallel step", "# @ job_type = parallel\n# @ gf_shape = 1x1x1\n# @ queue\n", 2,
       "gf_shape is valid only for a Gridframe job step."},
      {"gf_partition in a serial step", "# @ job_type = serial\n# @ gf_partition = P1\n# @ queue\n", 2,
       "gf_partition is valid only for a Gridframe job step."},
      {"gf_connection in a serial step", "# @ gf_connection = mesh\n# @ queue\n", 1,
       "gf_connection is valid only for a Gridframe job step."},
      {"gf_rotate in a serial step", "# @ gf_rotate = true\n# @ queue\n", 1,
       "gf_rotate is valid only for a Gridframe job step."},
      {"gf_node_mode in a serial step", "# @ gf_node_mode = VN\n# @ queue\n", 1,
       "gf_node_mode is valid only for a Gridframe job step."},
      {"node in a Gridframe step", "# @ job_type = gridframe\n# @ gf_size = 64\n# @ node = 2\n# @ queue\n", 3,
       "node is valid only for a parallel job step."},
      {"tasks in a Gridframe step", "# @ job_type = gridframe\n# @ gf_size = 64\n# @ total_tasks = 4\n# @ queue\n", 3,
       "total_tasks is valid only for a parallel job step."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ParsedJob> job;
    std::unique_ptr<QvError> err;
    // Uses the enabled configuration, so that the refusal for a cluster without Gridframe cannot
    // take the place of the rule under test.
    EXPECT_NE(submitRead(c.text, enabled_, &job, &err), 0);
    EXPECT_FALSE(job);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), JCF_MSG_NOT_VALID) << err->text().c_str();
    EXPECT_EQ(err->next(), nullptr) << "one refusal: " << err->text().c_str();
    const std::string text = err->text().c_str();
    EXPECT_EQ(text.rfind("qvsubmit: 2512-", 0), 0u) << text;
    EXPECT_NE(text.find(", line " + std::to_string(c.line) + ": " + c.says), std::string::npos) << text;
  }
}

// A modify can leave a model job with no request or two: its verification says so, although
// the job command file it carries asked by one.
TEST_F(GridframeParseTest, AModelJobIsVerifiedByTheRequestItHoldsNow) {
  JobPtr job;
  std::unique_ptr<QvError> err;
  ASSERT_EQ(parseModel("# @ job_type = gridframe\n# @ gf_size = 64\n# @ queue\n", &job, &err), 0);
  // A reference into the job itself, so the assignments in the loop change what qvparseV sees,
  // while the text the job carries keeps saying gf_size = 64.
  StepVars& v = job->stepList().step(0)->stepVars();
  // The second case shows which source wins: the text asks for a size, the job now holds a shape
  // of 2x1x1 and size 0, and it is accepted. If the values came from the text, the third case,
  // with no request left, would pass by mistake.
  struct Case {
    int size;
    Size3D shape;
    const char* says;
  } cases[] = {
      {64, {0, 0, 0}, nullptr},
      {0, {2, 1, 1}, nullptr},
      {0, {0, 0, 0}, "needs one of gf_size, gf_shape and gf_partition"},
      {64, {2, 1, 1}, "cannot be used together with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says ? c.says : "accepted");
    v.gfSize = c.size;
    v.gfShape = c.shape;
    QvError* e = nullptr;
    const int rc = qvparseV(job.get(), enabled_, &e, 0);
    // Takes the chain before the branch, so it is freed both on the early continue and after the
    // checks.
    std::unique_ptr<QvError> owned(e);
    if (c.says == nullptr) {
      EXPECT_EQ(rc, 0) << (e ? e->text().c_str() : "");
      continue;
    }
    EXPECT_NE(rc, 0);
    ASSERT_TRUE(owned);
    EXPECT_NE(std::strstr(owned->text().c_str(), c.says), nullptr) << owned->text().c_str();
  }
}

// The step holds its start date in 32-bit seconds and its time limits in 64-bit seconds (the
// largest meaning "unlimited"). For each time keyword, the last value the step can hold is
// taken as written; the first one beyond is refused, naming the keyword and the limit, and
// never becomes another time (a start date in 1901 would run the step at once).
TEST_F(ParseTest, TimesBeyondWhatTheStepHoldsAreRefusedWithTheLimit) {
  // Formats in local time, so the expected dates and the limit quoted in the message follow the
  // time zone the tests run in, and are worked out here instead of being written as constants.
  auto written = [](time_t t) {
    struct tm tm;
    char buf[64];
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &tm);
    return std::string(buf);
  };
  const std::string latest = written(INT32_MAX);
  const std::string startLimit = "is later than " + latest + ", the latest start date a job step can hold.";
  // The number is INT64_MAX - 1, because INT64_MAX itself is kept for "unlimited" and so cannot be
  // a limit someone asks for.
  const std::string timeLimit = "is longer than 9223372036854775806 seconds, the longest limit a job step can hold.";
  using Field = int64_t (*)(StepVars&);
  const Field start = [](StepVars& v) { return static_cast<int64_t>(v.startdate); };
  const Field cpu = [](StepVars& v) { return v.cpuLimit.hard(); };
  const Field jobCpu = [](StepVars& v) { return v.stepCpuLimit.hard(); };
  const Field wall = [](StepVars& v) { return v.wallClockLimit.hard(); };
  const Field ckpt = [](StepVars& v) { return v.ckptTimeLimit.hard(); };
  // The values sit on either side of the edge. 2562047788015215 hours are 9223372036854774000
  // seconds, and 30:06 adds 1806, which gives 9223372036854775806, the last one taken; one second
  // more is refused. 153722867280912930:06 reaches the same sum from minutes. The twenty-digit
  // values do not fit in 64 bits at all, and one of them is a soft limit behind an unlimited hard
  // one. In the refused cases held is not looked at.
  struct Case {
    std::string keyword;
    std::string value;
    Field field;      // what the step holds when the value is taken
    int64_t held;     // its value then
    std::string why;  // "" taken, else the end of the refusal
  } cases[] = {
      {"startdate", latest, start, INT32_MAX, ""},
      {"startdate", written(static_cast<time_t>(INT32_MAX) + 1), start, 0, startLimit},
      {"StartDate", "01/01/2040 10:00", start, 0, startLimit},
      {"cpu_limit", "9223372036854775806", cpu, INT64_MAX - 1, ""},
      {"cpu_limit", "9223372036854775807", cpu, 0, timeLimit},
      {"job_cpu_limit", "2562047788015215:30:06", jobCpu, INT64_MAX - 1, ""},
      {"job_cpu_limit", "2562047788015215:30:07", jobCpu, 0, timeLimit},
      {"wall_clock_limit", "153722867280912930:06,1:00", wall, INT64_MAX - 1, ""},
      {"wall_clock_limit", "153722867280912930:07,1:00", wall, 0, timeLimit},
      {"wall_clock_limit", "unlimited,99999999999999999999", wall, 0, timeLimit},
      {"ckpt_time_limit", "9223372036854775806", ckpt, INT64_MAX - 1, ""},
      {"ckpt_time_limit", "99999999999999999999:00:00", ckpt, 0, timeLimit},
  };
  for (const Case& c : cases) {
    const std::string statement = c.keyword + " = " + c.value;
    SCOPED_TRACE(statement);
    JobPtr job;
    std::unique_ptr<QvError> err;
    const int rc = parseModel("# @ executable = /bin/true\n# @ " + statement + "\n# @ queue\n", &job, &err);
    if (c.why.empty()) {
      ASSERT_EQ(rc, 0) << (err ? err->text().c_str() : "");
      EXPECT_EQ(c.field(job->stepList().step(0)->stepVars()), c.held);
      continue;
    }
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(job);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), JCF_MSG_NOT_VALID);
    EXPECT_EQ(err->next(), nullptr) << "one refusal expected";
    EXPECT_EQ(std::string(err->text().c_str()),
              "qvsubmit: 2512-064 " + path_ + ", line 2: " + c.keyword + " \"" + c.value + "\" " + c.why + "\n");
  }
}

TEST_F(ParseTest, EveryBadStatementIsReportedInFileOrder) {
  std::unique_ptr<ParsedJob> job;
  std::unique_ptr<QvError> err;
  // Reading goes on after the bad hold value, so the unknown keyword on the next line is found
  // too. The first refusal is the head of the chain and next() leads to the second.
  ASSERT_NE(parse("# @ hold = x\n# @ clas = y\n# @ queue\n", &job, &err), 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code(), JCF_MSG_BAD_VALUE);
  ASSERT_NE(err->next(), nullptr);
  EXPECT_EQ(err->next()->code(), JCF_MSG_UNKNOWN_KEYWORD);
  EXPECT_NE(std::strstr(err->text(), "2512-061"), nullptr);
  EXPECT_NE(std::strstr(err->text(), "\"x\" is not a valid value for hold"), nullptr);
}

// These texts read without error and fail just when checked, so the two stages are tested apart.
// In the second requirements case the value closes a parenthesis it did not open and opens
// another; put inside a pair, it would read as two statements, and it must be refused as one bad
// expression.
TEST_F(ParseTest, VerificationRefusesWhatTheConfigurationOrTheJobDoesNotAllow) {
  struct Case {
    const char* name;
    std::string text;
    int line;
    const char* reasonPart;
  } cases[] = {
      {"class not configured", "# @ class = huge\n# @ queue\n", 1, "not a configured class"},
      {"class does not admit the user", "# @ class = closed\n# @ queue\n", 1, "may not use class"},
      {"bad requirements", "# @ requirements = (Memory >= )\n# @ queue\n", 1, "REQUIREMENTS"},
      {"second statement in requirements", "# @ requirements = Memory > 1) OTHER = (1\n# @ queue\n", 1, "REQUIREMENTS"},
      {"bad preferences", "# @ preferences = Memory >>\n# @ queue\n", 1, "PREFERENCES"},
      {"dependency on no step",
       "# @ step_name = a\n# @ queue\n# @ step_name = b\n"
       "# @ dependency = (c == 0)\n# @ queue\n",
       4, "not an earlier step"},
      {"dependency on itself", "# @ step_name = a\n# @ dependency = (a == 0)\n# @ queue\n", 2, "not an earlier step"},
      {"duplicate step name", "# @ step_name = a\n# @ queue\n# @ step_name = a\n# @ queue\n", 3, "earlier step"},
      {"node on a serial step", "# @ node = 2\n# @ queue\n", 1, "only for a parallel"},
      {"tasks_per_node with total_tasks",
       "# @ job_type = parallel\n# @ tasks_per_node = 2\n"
       "# @ total_tasks = 8\n# @ queue\n",
       3, "tasks_per_node"},
      {"geometry with node",
       "# @ job_type = parallel\n# @ node = 2\n"
       "# @ task_geometry = {(0) (1)}\n# @ queue\n",
       3, "task_geometry"},
      {"blocking without total_tasks", "# @ job_type = parallel\n# @ blocking = 4\n# @ queue\n", 2, "total_tasks"},
      {"resource not configured", "# @ resources = Licenses(1)\n# @ queue\n", 1, "consumable resource"},
      {"restart from checkpoint without file", "# @ restart_from_ckpt = yes\n# @ queue\n", 1, "ckpt_file"},
  };
  for (const auto& c : cases) {
    JobPtr job;
    std::unique_ptr<QvError> err;
    ASSERT_EQ(parseModel(c.text, &job, &err), 0) << c.name << ": " << (err ? err->text().c_str() : "");
    QvError* v = nullptr;
    EXPECT_NE(qvparseV(job.get(), set_, &v, 0), 0) << c.name;
    std::unique_ptr<QvError> owned(v);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->code(), JCF_MSG_NOT_VALID) << c.name;
    // The model job does not carry its path. It is found because qvparseM recorded the job's
    // address and text with the file name; without that record the message would name the job or
    // say "job command file".
    EXPECT_NE(std::strstr(v->text(), path_.c_str()), nullptr) << c.name << ": " << v->text().c_str();
    std::string where = ", line " + std::to_string(c.line) + ":";
    EXPECT_NE(std::strstr(v->text(), where.c_str()), nullptr) << c.name << ": " << v->text().c_str();
    EXPECT_NE(std::strstr(v->text(), c.reasonPart), nullptr) << c.name << ": " << v->text().c_str();
  }
}

TEST_F(ParseTest, NqsScriptIsOneStepRunningTheScript) {
  std::unique_ptr<ParsedJob> job;
  std::unique_ptr<QvError> err;
  // Such a script has no queue statement and still gives one step. Its options supply the job
  // name, the output file and the CPU limit, where 10:00 is ten minutes, or 600 seconds.
  ASSERT_EQ(parse("#!/bin/sh\n#QSUB -r nq -o out.txt -lt 10:00\necho hi\n", &job, &err), 0)
      << (err ? err->text().c_str() : "");
  EXPECT_EQ(job->kind, 2);
  ASSERT_EQ(job->steps.size(), 1u);
  EXPECT_EQ(job->job_name, "nq");
  EXPECT_EQ(job->steps[0].output, "out.txt");
  EXPECT_EQ(job->steps[0].cpu.hard, 600);
  EXPECT_EQ(job->steps[0].executable, path_.c_str());
}

TEST_F(ParseTest, MissingFileIsAnOpenError) {
  Job* j = nullptr;
  QvError* e = nullptr;
  // The open fails before anything else is read, so there is no job and the chain holds the open
  // error.
  EXPECT_NE(qvparseM("/nonexistent/dir/job.cmd", &j, nullptr, 210, -1, "sd", set_, &e, 0, "/", nullptr, 0), 0);
  std::unique_ptr<QvError> owned(e);
  EXPECT_EQ(j, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), JCF_MSG_OPEN_FAILED);
}

// A relative initial directory is taken below the submit directory when the step is queued;
// an absolute one, or one a macro makes absolute, stays; a step that gives none runs in the
// submit directory. A later step copying a relative one is resolved once, not twice.
TEST_F(ParseTest, InitialDirectoryIsTakenAgainstTheSubmitDirectory) {
  struct Case {
    const char* name;
    std::string statement;  // "" = none
    std::string want;
  } cases[] = {
      {"none", "", "/home/u/work"},
      {"relative", "# @ initialdir = sub\n", "/home/u/work/sub"},
      {"relative below", "# @ initialdir = a/b\n", "/home/u/work/a/b"},
      {"dot", "# @ initialdir = .\n", "/home/u/work/."},
      {"absolute", "# @ initialdir = /data/run\n", "/data/run"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ParsedJob> job;
    std::unique_ptr<QvError> err;
    // Queues two steps so that the second starts from a directory that was already resolved. Both
    // must give the same path, for instance /home/u/work/sub for "sub". The "." case shows that
    // the parts are joined without being tidied up.
    ASSERT_EQ(parse(c.statement + "# @ queue\n# @ queue\n", &job, &err), 0) << c.name;
    ASSERT_EQ(job->steps.size(), 2u) << c.name;
    for (const ParsedStep& st : job->steps) EXPECT_EQ(std::string(st.initialdir.c_str()), c.want) << c.name;
  }
  std::unique_ptr<ParsedJob> job;
  std::unique_ptr<QvError> err;
  ASSERT_EQ(parse("# @ initialdir = $(home)/x\n# @ queue\n", &job, &err), 0);
  // The home directory depends on who runs the tests, so its value is not compared; the checks ask
  // for an absolute path that does not contain the submit directory.
  EXPECT_EQ(job->steps[0].initialdir[0], '/') << job->steps[0].initialdir.c_str();
  EXPECT_EQ(std::string(job->steps[0].initialdir.c_str()).find("/home/u/work"), std::string::npos)
      << "a macro that gives an absolute directory is not put below the submit directory";

  JobPtr model;
  ASSERT_EQ(parseModel("# @ initialdir = sub\n# @ queue\n", &model, &err), 0);
  void* cursor = nullptr;
  EXPECT_EQ(std::string(model->stepList().getFirstJobStep(cursor)->stepVars().initialDir.c_str()), "/home/u/work/sub");
}

// The step's file creation mask is the job command file's umask, else the submitter's.
TEST_F(ParseTest, UmaskIsTheFilesElseTheSubmitters) {
  struct Case {
    const char* name;
    mode_t submitter;
    std::string statement;
    int want;
  } cases[] = {
      {"submitter 022", 022, "", 022},
      {"submitter 077", 077, "", 077},
      {"submitter 0", 0, "", 0},
      {"file's umask wins", 022, "# @ umask = 027\n", 027},
  };
  for (const Case& c : cases) {
    // The mask belongs to the whole process. Both parses run under the changed mask and it is put
    // back before the first assertion, since a failed ASSERT returns from the test and would leave
    // the mask changed for the tests that follow.
    mode_t before = umask(c.submitter);
    std::unique_ptr<ParsedJob> job;
    std::unique_ptr<QvError> err;
    int rc = parse(c.statement + "# @ queue\n", &job, &err);
    JobPtr model;
    int mrc = parseModel(c.statement + "# @ queue\n", &model, &err);
    umask(before);
    ASSERT_EQ(rc, 0) << c.name;
    // The mask 0 case matters because 0 is a real mask and must not be taken for "not given". The
    // file's 027 is read as octal.
    EXPECT_EQ(job->steps[0].umask, c.want) << c.name;
    ASSERT_EQ(mrc, 0) << c.name;
    void* cursor = nullptr;
    EXPECT_EQ(model->stepList().getFirstJobStep(cursor)->stepVars().umask, c.want) << c.name;
  }
}

// Standard files a step does not name are /dev/null (an empty name would be the initial
// directory itself); named ones stay as written.
TEST_F(ParseTest, StandardFilesNotNamedAreDevNull) {
  std::unique_ptr<ParsedJob> job;
  std::unique_ptr<QvError> err;
  // The second step copies the first and names its output alone, so input and error show that the
  // default survives the copy and "o" shows that a stated name replaces it.
  ASSERT_EQ(parse("# @ queue\n# @ output = o\n# @ queue\n", &job, &err), 0);
  ASSERT_EQ(job->steps.size(), 2u);
  EXPECT_EQ(job->steps[0].input, "/dev/null");
  EXPECT_EQ(job->steps[0].output, "/dev/null");
  EXPECT_EQ(job->steps[0].error, "/dev/null");
  EXPECT_EQ(job->steps[1].input, "/dev/null");
  EXPECT_EQ(job->steps[1].output, "o");
  EXPECT_EQ(job->steps[1].error, "/dev/null");
}

}  // namespace
