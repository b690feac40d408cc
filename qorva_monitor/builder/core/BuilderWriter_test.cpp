/*
 * Checks the writer by comparing whole files with exact expected text, then reading the same file
 * with jcf_read_for_submit to see that the submission understands it. The fixture attaches a job
 * to a recording form, so dialogs, questions and submit commands are looked up as events and a
 * question is answered by hand. It also installs a small configuration for the parser and sets the
 * scheduler type, on which many statements depend. The temporary file tests count on the names
 * from 0 to 2 of this process being free at the start, which TearDown sees to.
 */
#include "qorva_monitor/builder/core/BuilderWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "qorva_monitor/builder/core/BuilderFormRecorder.h"
#include "qorva_monitor/core/XqActionFakes.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqScripts.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/jcf/Parse.h"

namespace {

// A file that cannot be opened reads as an empty text, so tests about absence use exists instead.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat, so that a link counts as present whatever it points to.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Repeats the naming rule of builder_temp_file, so a test can occupy a name before the writer
// tries it.
std::string con_name(int n) { return "/tmp/CON" + std::to_string(getpid()) + "." + std::to_string(n) + ".cmd"; }

// A new step after the last one, made current (as Add a Step does).
BuilderProc& add_step(BuilderJob& j) {
  // Starts from First_Proc and not from the current step, so the new step goes to the end wherever
  // the job stands.
  BuilderProc* last = j.First_Proc;
  while (last->next) last = last->next;
  // The new step takes some settings from the one before: the expected texts below show job type
  // and notification carried over, but not input or output.
  last->next = create_next_proc(last);
  j.BuilderProcs = last->next;
  // The count and the step number are kept by hand here; the parser test compares Total_Num_Steps
  // with the number of steps read.
  ++j.Total_Num_Steps;
  j.Step_Num = j.Total_Num_Steps;
  return *j.BuilderProcs;
}

class BuilderWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_.attach(&form_);
    saved_sched_ = config_info.sched_type;
    // BACKFILL lets every scheduler-dependent statement through; the rows that need another type
    // set it themselves.
    config_info.sched_type = "BACKFILL";
    // The class "small" is defined because one of the rows below names it in its class statement.
    std::string admin = files_.write("admin", "small: type = class\n");
    std::string cfg = files_.write("Qorva_config", "ADMIN_FILE = " + admin + "\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    ASSERT_EQ(set_->load(cfg.c_str()), 0);
    // Installed only after the load has succeeded.
    ConfigSet::install(set_);
    path_ = files_.dir() + "/job.cmd";
    // A global count, set to 0 so that each test can compare it with a plain number.
    cmd_Pending_Submits = 0;
  }
  void TearDown() override {
    // Uninstalled before the reference taken in SetUp is given back, so the installed set is never
    // one already released.
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
    config_info.sched_type = saved_sched_;
    unlink(path_.c_str());
    // No test here goes past number 2, so these three names cover the temporary files that the
    // recorder leaves in place.
    for (int n = 0; n < 3; ++n) unlink(con_name(n).c_str());
  }

  // The job written quietly to path_, as its text ("<not written>" when the save failed).
  std::string written() {
    // Quiet 1 keeps the questions and the "was written" message out of the comparison.
    if (cmdSaveJob(job_, path_.c_str(), 1) != BUILD_SAVE_WRITTEN) return "<not written>";
    return file_text(path_);
  }

  // jcf_read_for_submit on path_ against the test configuration: 0, or -1 with *why the
  // refusals.
  int submitRead(std::unique_ptr<ParsedJob>* job, std::string* why) {
    ParsedJob* read = nullptr;
    QvError* err = nullptr;
    int rc = jcf_read_for_submit(path_.c_str(), &read, set_, files_.dir().c_str(), &err);
    // Takes ownership whatever the result, so a job returned along with an error is freed too.
    job->reset(read);
    std::unique_ptr<QvError> owned(err);
    // The errors form a chain; all their texts are joined so that a row can look for its code
    // anywhere in them. The text is copied before the owner above frees the errors.
    for (const QvError* e = err; e; e = e->next()) *why += std::string(e->text().c_str()) + "\n";
    return rc;
  }

  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
  BuilderFormRecorder form_;
  BuilderJob job_;
  BuilderMessageCapture messages_;
  std::string path_;
  string saved_sched_;
};

// A record, the exact text the writer makes of it, and whether the system refuses it.
struct WriterRow {
  const char* name;
  const char* sched_type;
  // Fills the current step of a freshly reset job; it may add steps and leave the last one
  // current.
  std::function<void(BuilderJob&)> build;
  std::string text;
  // Looked for as a part of the error texts, so the message number alone is enough.
  const char* refusal;  // null: jcf_read_for_submit takes it
};

void serial(BuilderJob& j, const char* exe) {
  cmdSetJobType(j, 0);
  cmdSetExecutable(j, exe);
}

// The node counts go straight into the record, with -1 for a side that is not given. Both are set
// each time, so a step added with add_step does not keep those of the step before.
void parallel(BuilderJob& j, int model, int min, int max) {
  cmdSetJobType(j, 1);
  cmdSetExecutable(j, "/bin/date");
  cmdSetNodeModel(j, model);
  j.BuilderProcs->min_nodes = min;
  j.BuilderProcs->max_nodes = max;
}

const char* kHead = "#!/bin/ksh\n";
// What a fresh step writes without being asked, plus its end. The text stops after the empty line
// of the step; the rows add the one more that closes the job.
const char* kTail = "# @ notification = always\n# @ checkpoint = no\n# @ queue\n\n";

// The middle goes after the executable, so it suits only statements that the writer puts between
// there and the notification.
std::string serialStep(const std::string& middle = "") {
  return "# @ job_type = serial\n# @ executable = /bin/date\n" + middle + kTail;
}

// Each row sets up one case and gives the file it must produce to the last line end. A row with a
// refusal still has its text compared; it is only the reading that must fail.
const WriterRow kRows[] = {
    {"minimal serial step", "BACKFILL", [](BuilderJob& j) { serial(j, "/bin/date"); },
     std::string(kHead) + serialStep() + "\n", nullptr},
    {"Gridframe has no checkpoint statements", "BACKFILL",
     [](BuilderJob& j) {
       cmdSetJobType(j, 2);
       cmdSetExecutable(j, "/bin/date");
       // These three would bring the whole checkpoint group in a serial step; the expected text
       // shows that none of it is written for Gridframe.
       j.BuilderProcs->checkpoint = 1;
       j.BuilderProcs->restart_from_ckpt = "yes";
       j.BuilderProcs->ckpt_file = "ck";
       cmdSetGFRequest(j, 1);
       // Without a size the step would write "gf_size = 0" and raise its dialog, as a later test
       // checks.
       j.BuilderProcs->gf_size = 32;
       cmdSetGFConnection(j, 1);
     },
     std::string(kHead) + "# @ job_type = Gridframe\n# @ executable = /bin/date\n# @ notification = always\n"
                          "# @ gf_size = 32\n# @ gf_connection = torus\n# @ queue\n\n\n",
     "2512-618"},
    {"start date alone", "BACKFILL",
     [](BuilderJob& j) {
       serial(j, "/bin/date");
       cmdSetStartDate(j, "01/05/2030");
     },
     // The library's startdate takes a time, or a date and a time, but not a date alone: the
     // submission refuses this file at its statement.
     std::string(kHead) + serialStep("# @ startdate = 01/05/2030\n") + "\n", "2512-061"},
    {"start time alone", "BACKFILL",
     [](BuilderJob& j) {
       serial(j, "/bin/date");
       cmdSetStartTime(j, "10:30");
     },
     std::string(kHead) + serialStep("# @ startdate = 10:30\n") + "\n", nullptr},
    {"start date and time", "BACKFILL",
     [](BuilderJob& j) {
       serial(j, "/bin/date");
       cmdSetStartDate(j, "01/05/2030");
       cmdSetStartTime(j, "10:30");
     },
     std::string(kHead) + serialStep("# @ startdate = 01/05/2030 10:30\n") + "\n", nullptr},
    {"priority 0 is written", "BACKFILL",
     [](BuilderJob& j) {
       serial(j, "/bin/date");
       // 0 is a real priority, so the writer's test has to be >= 0 and not a test for nonzero.
       j.BuilderProcs->user_priority = 0;
     },
     std::string(kHead) + serialStep("# @ user_priority = 0\n") + "\n", nullptr},
    {"priority -1 and number 0 are not", "BACKFILL",
     [](BuilderJob& j) {
       serial(j, "/bin/date");
       // The two fields mark unset differently: -1 for the priority, 0 for the number.
       j.BuilderProcs->user_priority = -1;
       j.BuilderProcs->number = 0;
     },
     std::string(kHead) + serialStep() + "\n", nullptr},
    {"plain statements in table order", "BACKFILL",
     [](BuilderJob& j) {
       // The calls do not follow the order of the file: the priority is set late and yet comes out
       // right after notify_user, which shows that the order belongs to the writer.
       cmdSetJobName(j, "guijob");
       serial(j, "built.sh");
       cmdSetParameters(j, "alpha");
       cmdSetStdin(j, "/dev/null");
       cmdSetStdout(j, "built.out");
       cmdSetStderr(j, "built.err");
       cmdSetNotifyUser(j, "qvtest@host");
       cmdSetClass(j, "small");
       cmdSetHold(j, "user");
       cmdSetEnvironment(j, "COPY_ALL");
       cmdSetShell(j, "/bin/sh");
       cmdSetStepName(j, "s1");
       cmdSetComment(j, "a comment");
       cmdSetAccountNo(j, "a1");
       cmdSetCopyEnv(j, "all");
       cmdSetNumber(j, "3");
       cmdSetSameNodes(j, 0);
       cmdSetNodeUsage(j, "shared");
       j.BuilderProcs->user_priority = 20;
       cmdSetImageSize(j, "100");
       // Code 3 is the fourth notification word, "never".
       cmdSetNotification(j, 3);
       cmdSetRestart(j, 0);
       cmdSetCpuLimit(j, "100");
       cmdSetCoreLimit(j, "2000");
       cmdSetDataLimit(j, "3000");
       cmdSetFileLimit(j, "4000");
       cmdSetStackLimit(j, "5000");
       cmdSetRssLimit(j, "6000");
       cmdSetJobCPULimit(j, "200");
       cmdSetWallClockLimit(j, "300");
       // Code 3 gives "N"; entry 0 of that table means no choice.
       j.BuilderProcs->large_page = 3;
       cmdSetBulkXfer(j, "no");
     },
     std::string(kHead) +
         "# @ job_name = guijob\n# @ job_type = serial\n# @ executable = built.sh\n# @ arguments = alpha\n"
         "# @ input = /dev/null\n# @ output = built.out\n# @ error = built.err\n# @ notify_user = qvtest@host\n"
         "# @ user_priority = 20\n# @ image_size = 100\n# @ class = small\n# @ hold = user\n"
         "# @ account_no = a1\n# @ environment = COPY_ALL\n# @ env_copy = all\n# @ shell = /bin/sh\n"
         "# @ step_name = s1\n# @ number = 3\n# @ comment = a comment\n"
         "# @ notification = never\n# @ checkpoint = no\n# @ restart = no\n# @ restart_on_same_nodes = no\n"
         "# @ Cpu_Limit = 100\n"
         "# @ Core_Limit = 2000\n# @ Data_Limit = 3000\n# @ File_Limit = 4000\n# @ Stack_Limit = 5000\n"
         "# @ Rss_Limit = 6000\n# @ job_cpu_limit = 200\n# @ wall_clock_limit = 300\n# @ node_usage = shared\n"
         "# @ large_page = N\n"
         "# @ bulkxfer = no\n# @ queue\n\n\n",
     nullptr},
    {"node 2,4 and tasks per node under BACKFILL", "BACKFILL",
     [](BuilderJob& j) {
       // Minimum and maximum both given: "2" starts the line and ",4" ends it.
       parallel(j, 1, 2, 4);
       cmdSetNotification(j, 3);
       j.BuilderProcs->tasks_per_node = "2";
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = never\n# @ checkpoint = no\n"
         "# @ node = 2,4\n# @ tasks_per_node = 2\n# @ queue\n\n\n",
     nullptr},
    {"each step's node line is its own", "BACKFILL",
     [](BuilderJob& j) {
       // The three steps take the three shapes of the line in turn: minimum only, maximum only,
       // and neither. The last must write no node line at all instead of repeating the one before.
       parallel(j, 1, 2, -1);
       add_step(j);
       parallel(j, 1, -1, 4);
       add_step(j);
       parallel(j, 1, -1, -1);
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ node = 2\n# @ queue\n\n"
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ node = ,4\n# @ queue\n\n"
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ queue\n\n\n",
     nullptr},
    {"total tasks writes the minimum alone", "BACKFILL",
     [](BuilderJob& j) {
       // The maximum of 4 is set on purpose: the total tasks model must leave it out.
       parallel(j, 2, 2, 4);
       j.BuilderProcs->total_tasks = "8";
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ node = 2\n# @ total_tasks = 8\n# @ queue\n\n\n",
     nullptr},
    {"blocking unlimited with total tasks", "GANG",
     [](BuilderJob& j) {
       // Node counts are given here too and must not appear, as the blocking model has no node
       // line.
       parallel(j, 3, 2, 4);
       cmdSetBlocking(j, 3);
       j.BuilderProcs->total_tasks = "8";
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ blocking = unlimited\n# @ total_tasks = 8\n# @ queue\n\n\n",
     nullptr},
    {"blocking integer without its text is left out", "BACKFILL",
     [](BuilderJob& j) {
       parallel(j, 3, -1, -1);
       // Kind 2 asks for a number, and none is set. The statement disappears while total_tasks
       // stays, and the parser still takes the file.
       cmdSetBlocking(j, 2);
       j.BuilderProcs->total_tasks = "8";
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ total_tasks = 8\n# @ queue\n\n\n",
     nullptr},
    {"geometry and network under QV_DEFAULT write neither", "QV_DEFAULT",
     [](BuilderJob& j) {
       // Everything for both statements is filled in, so only the scheduler type can be what keeps
       // them out.
       parallel(j, 4, -1, -1);
       j.BuilderProcs->task_geometry = "{(0,1)}";
       cmdSetNet(j, "MPI");
       cmdSetMPINetType(j, "css0");
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ queue\n\n\n",
     nullptr},
    {"geometry under BACKFILL", "BACKFILL",
     [](BuilderJob& j) {
       parallel(j, 4, -1, -1);
       j.BuilderProcs->task_geometry = "{(0,2)(1,3)}";
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ task_geometry = {(0,2)(1,3)}\n# @ queue\n\n\n",
     nullptr},
    {"MPI css0 IP drops the level", "BACKFILL",
     [](BuilderJob& j) {
       parallel(j, 0, -1, -1);
       cmdSetNet(j, "MPI");
       cmdSetMPINetType(j, "css0");
       // The level counts only with US. With IP the fields are empty, IP and empty, so the
       // statement ends after the mode: "css0,,IP".
       j.BuilderProcs->mpi_mode = "IP";
       j.BuilderProcs->mpi_level = "HIGH";
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ network.MPI = css0,,IP\n# @ queue\n\n\n",
     nullptr},
    {"all five option fields", "BACKFILL",
     [](BuilderJob& j) {
       parallel(j, 0, -1, -1);
       cmdSetNet(j, "MPI");
       cmdSetMPINetType(j, "sn0");
       BuilderProc& p = *j.BuilderProcs;
       p.mpi_usage = "not_shared";
       // US lets the level through, and with the other four set no position is empty.
       p.mpi_mode = "US";
       p.mpi_level = "HIGH";
       p.mpi_instances = "2";
       p.mpi_rcxtblocks = "4";
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ network.MPI = sn0,not_shared,US,HIGH,instances=2,rcxtblocks=4\n# @ queue\n\n\n",
     nullptr},
    {"instances alone", "BACKFILL",
     [](BuilderJob& j) {
       parallel(j, 0, -1, -1);
       cmdSetNet(j, "ZCOM");
       cmdSetZCOMNetType(j, "sn0");
       // Usage, mode and level are empty but keep their commas, so four commas come before
       // "instances=3".
       j.BuilderProcs->zcom_instances = "3";
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ network.ZCOM = sn0,,,,instances=3\n# @ queue\n\n\n",
     nullptr},
    {"MPI_ZCOM writes the MPI statement alone", "BACKFILL",
     [](BuilderJob& j) {
       parallel(j, 0, -1, -1);
       // Both protocols are chosen and both have an adapter; setting MPI_ZCOM must leave sn1
       // unused and put everything in one statement.
       cmdSetNet(j, "MPI");
       cmdSetNet(j, "ZCOM");
       cmdSetMPINetType(j, "sn0");
       cmdSetZCOMNetType(j, "sn1");
       j.BuilderProcs->mpi_usage = "shared";
       cmdSetNetMPI_ZCOM(j, 1);
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ network.MPI_ZCOM = sn0,shared\n# @ queue\n\n\n",
     nullptr},
    {"network without an adapter is left out", "BACKFILL",
     [](BuilderJob& j) {
       parallel(j, 0, -1, -1);
       // The protocol is chosen but no adapter is named, so the statement would have no value to
       // begin with.
       cmdSetNet(j, "MPI");
     },
     std::string(kHead) +
         "# @ job_type = parallel\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ queue\n\n\n",
     nullptr},
    {"mcm_mem_pref", "BACKFILL",
     [](BuilderJob& j) {
       serial(j, "/bin/date");
       cmdSetRset(j, "rset_mcm_affinity");
       // Code 1 lies in the memory range 0 to 2, so it gives the second memory word and nothing
       // for the other two choices.
       cmdSetMcm(j, 1);
     },
     std::string(kHead) +
         "# @ job_type = serial\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = no\n"
         "# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_pref\n# @ queue\n\n\n",
     nullptr},
    {"two steps: job-wide statements once", "BACKFILL",
     [](BuilderJob& j) {
       cmdSetJobName(j, "two");
       serial(j, "/bin/date");
       cmdSetStepName(j, "s1");
       add_step(j);
       // The job type is not set again; the expected text shows the second step still serial, and
       // the job name only once at the top.
       cmdSetExecutable(j, "/bin/echo");
       cmdSetStepName(j, "s2");
       cmdSetDependency(j, "s1 == 0");
     },
     std::string(kHead) +
         "# @ job_name = two\n# @ job_type = serial\n# @ executable = /bin/date\n# @ step_name = s1\n" + kTail +
         "# @ job_type = serial\n# @ executable = /bin/echo\n# @ step_name = s2\n# @ dependency = s1 == 0\n" + kTail +
         "\n",
     nullptr},
    {"checkpoint group", "BACKFILL",
     [](BuilderJob& j) {
       serial(j, "/bin/date");
       j.BuilderProcs->checkpoint = 1;
       cmdSetRestart(j, 1);
       j.BuilderProcs->ckpt_file = "ck.file";
       j.BuilderProcs->ckpt_dir = "/tmp/ck";
       // Three of the four checkpoint fields are set; ckpt_execute_dir stays empty and must not
       // appear.
       cmdSetCkptLimit(j, "60");
     },
     std::string(kHead) +
         "# @ job_type = serial\n# @ executable = /bin/date\n# @ notification = always\n# @ checkpoint = yes\n"
         "# @ restart = yes\n# @ ckpt_file = ck.file\n# @ ckpt_dir = /tmp/ck\n# @ ckpt_time_limit = 60\n"
         "# @ queue\n\n\n",
     nullptr},
    {"script lines after the last empty line", "BACKFILL",
     [](BuilderJob& j) {
       serial(j, "/bin/date");
       // The lines bring their own line ends, so they follow the closing empty line exactly as
       // stored.
       j.First_Proc->script_lines = {"echo one\n", "echo two\n"};
     },
     std::string(kHead) + serialStep() + "\necho one\necho two\n", nullptr},
    {"cluster list", "BACKFILL",
     [](BuilderJob& j) {
       serial(j, "/bin/date");
       // The text is right, but the test configuration has no clusters set up, so the parser
       // refuses it with the same message number as Gridframe.
       j.First_Proc->cluster_list = "west north";
     },
     std::string(kHead) + "# @ cluster_list = west north\n" + serialStep() + "\n", "2512-618"},
};

// Builder notification codes as the parser keeps them.
int parsed_notification(int builder) {
  // The two sides number the words differently: "complete" is 1 in the builder and 4 in the
  // parser, while "always" (0) and "never" (3) agree. The index must be from 0 to 4.
  static const int kCodes[] = {0, 4, 1, 3, 2};
  return kCodes[builder];
}

// What the parser made of a step equals what the record holds.
void expect_parsed_like_record(const ParsedStep& s, const BuilderProc& p) {
  // An empty record field was never written, so whatever the parser holds there is its own or
  // comes from an earlier step and is not compared.
  auto same_text = [](const string& parsed, const string& record, const char* what) {
    if (!record.empty()) {
      EXPECT_EQ(std::string(parsed.c_str()), std::string(record.c_str())) << what;
    }
  };
  same_text(s.executable, p.executable, "executable");
  same_text(s.arguments, p.arguments, "arguments");
  same_text(s.input, p.input, "input");
  same_text(s.output, p.output, "output");
  same_text(s.error, p.error, "error");
  same_text(s.requirements, p.requirements, "requirements");
  same_text(s.dependency, p.dependency, "dependency");
  same_text(s.step_name, p.step_name, "step_name");
  same_text(s.job_class, p.class_, "class");
  EXPECT_EQ(s.notification, parsed_notification(p.notification));
  // A limit written as one number is compared with the parsed hard limit only.
  auto limit = [](const ParsedLimit& l, const string& text, const char* what) {
    if (!text.empty()) {
      EXPECT_EQ(l.hard, atoll(text)) << what;
    }
  };
  limit(s.cpu, p.cpu_limit, "cpu");
  limit(s.core, p.core_limit, "core");
  limit(s.data, p.data_limit, "data");
  limit(s.file, p.file_limit, "file");
  limit(s.stack, p.stack_limit, "stack");
  limit(s.rss, p.rss_limit, "rss");
  limit(s.job_cpu, p.job_cpu_limit, "job_cpu");
  limit(s.wall_clock, p.wall_clock_limit, "wall_clock");
  // A step without a node statement of its own takes the one before it (the parser copies
  // each step from the one before), so only a written node line is compared.
  if (p.job_type_code == 1 && (p.node_model == 0 || p.node_model == 1) && (p.min_nodes >= 0 || p.max_nodes >= 0)) {
    // A side that was not given is expected as -1 on both sides: "node = ,4" must read back as -1
    // and 4.
    EXPECT_EQ(s.node_min, p.min_nodes);
    EXPECT_EQ(s.node_max, p.max_nodes);
  }
  // Compared only for the model that writes it; a value left in the record under another model is
  // not in the file.
  if (p.job_type_code == 1 && p.node_model == 1 && !p.tasks_per_node.empty()) {
    EXPECT_EQ(s.tasks_per_node, atoi(p.tasks_per_node));
  }
  if (p.job_type_code == 1 && (p.node_model == 2 || p.node_model == 3) && !p.total_tasks.empty()) {
    EXPECT_EQ(s.total_tasks, atoi(p.total_tasks));
  }
}

TEST_F(BuilderWriterTest, RecordsAreWrittenExactlyAndTheSubmitParseTakesThem) {
  for (const WriterRow& row : kRows) {
    SCOPED_TRACE(row.name);
    // The rows share one job, so steps, type, name and error flag are all reset before each one.
    fresh_procs(job_);
    cmdSetJobType(job_, 0);
    job_.First_Proc->job_name.clear();
    job_.found_errors = 0;
    config_info.sched_type = row.sched_type;
    row.build(job_);
    // Taken after build, because a row that adds steps leaves its last one current while the
    // writer walks from the first.
    BuilderProc* current = job_.BuilderProcs;
    std::string text = written();
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(job_.BuilderProcs, current) << "the current step is put back";
    std::unique_ptr<ParsedJob> parsed;
    std::string why;
    int rc = submitRead(&parsed, &why);
    if (row.refusal) {
      EXPECT_NE(rc, 0);
      EXPECT_NE(why.find(row.refusal), std::string::npos) << why;
      // A refused file has no parsed steps to compare.
      continue;
    }
    ASSERT_EQ(rc, 0) << why << text;
    // Fatal on a difference, because the loop below uses the record's step number as an index into
    // the parsed steps.
    ASSERT_EQ(static_cast<int>(parsed->steps.size()), job_.Total_Num_Steps);
    EXPECT_EQ(std::string(parsed->job_name.c_str()), std::string(job_.First_Proc->job_name.c_str()));
    int n = 0;
    for (BuilderProc* p = job_.First_Proc; p; p = p->next, ++n) {
      SCOPED_TRACE("step " + std::to_string(n + 1));
      expect_parsed_like_record(parsed->steps[n], *p);
    }
  }
}

TEST_F(BuilderWriterTest, RequirementsAreBuiltFromTheParts) {
  serial(job_, "/bin/date");
  // Only the parts are set, never the requirements text itself, so the statement found below must
  // have been put together during the save.
  job_.BuilderProcs->req_arch = "x86_64";
  job_.BuilderProcs->req_opsys = "Linux";
  std::string text = written();
  EXPECT_NE(text.find("# @ requirements = (Arch == \"x86_64\") && (OpSys == \"Linux\")\n"), std::string::npos) << text;
  std::unique_ptr<ParsedJob> parsed;
  std::string why;
  ASSERT_EQ(submitRead(&parsed, &why), 0) << why;
  // The parser must keep the expression as written, quotes and parentheses included.
  EXPECT_EQ(std::string(parsed->steps[0].requirements.c_str()), "(Arch == \"x86_64\") && (OpSys == \"Linux\")");
}

// The two steps of the Build a Job stage as the form commits them give the stage's file, and
// the submission takes it with each step's values.
TEST_F(BuilderWriterTest, TheBuildStageJobIsWrittenAsTheStageExpects) {
  cmdSetJobName(job_, "guijob");
  serial(job_, "built.sh");
  cmdSetParameters(job_, "alpha");
  cmdSetStdin(job_, "/dev/null");
  cmdSetStdout(job_, "built.out");
  cmdSetStderr(job_, "built.err");
  // The directory changes from run to run, so the expected text below is put together around
  // files_.dir().
  job_.BuilderProcs->initialdir = files_.dir().c_str();
  cmdSetNotifyUser(job_, "qvtest@host");
  cmdSetStepName(job_, "s1");
  cmdSetNotification(job_, 3);
  cmdSetCheckpoint(job_, 0);
  cmdSetRestart(job_, 0);
  job_.BuilderProcs->req_arch = "x86_64";
  job_.BuilderProcs->req_opsys = "Linux";
  cmdSetWallClockLimit(job_, "300");
  // From here on the calls fill the second step. Its notification, checkpoint and restart are not
  // set again, yet the expected text has them as in the first, while input, limits and
  // requirements are gone.
  add_step(job_);
  cmdSetExecutable(job_, "/bin/echo");
  cmdSetParameters(job_, "second");
  cmdSetStdout(job_, "second.out");
  cmdSetStepName(job_, "s2");
  cmdSetDependency(job_, "s1 == 0");
  const std::string expected =
      "#!/bin/ksh\n# @ job_name = guijob\n# @ job_type = serial\n# @ executable = built.sh\n"
      "# @ arguments = alpha\n# @ input = /dev/null\n# @ output = built.out\n"
      "# @ error = built.err\n# @ initialdir = " +
      files_.dir() +
      "\n# @ notify_user = qvtest@host\n# @ step_name = s1\n# @ notification = never\n"
      "# @ checkpoint = no\n# @ restart = no\n"
      "# @ requirements = (Arch == \"x86_64\") && (OpSys == \"Linux\")\n"
      "# @ wall_clock_limit = 300\n# @ queue\n\n"
      "# @ job_type = serial\n# @ executable = /bin/echo\n# @ arguments = second\n"
      "# @ output = second.out\n# @ step_name = s2\n# @ dependency = s1 == 0\n"
      "# @ notification = never\n# @ checkpoint = no\n# @ restart = no\n# @ queue\n\n\n";
  EXPECT_EQ(written(), expected);
  // The writer moves the current step along the list as it works, so this would show a step that
  // was not put back.
  EXPECT_EQ(job_.Step_Num, 2) << "the current step stays the second";
  std::unique_ptr<ParsedJob> parsed;
  std::string why;
  ASSERT_EQ(submitRead(&parsed, &why), 0) << why;
  ASSERT_EQ(parsed->steps.size(), 2u);
  EXPECT_EQ(std::string(parsed->job_name.c_str()), "guijob");
  expect_parsed_like_record(parsed->steps[0], *job_.First_Proc);
  // The second step is compared by itself, so a value that slipped over from the first would be
  // seen.
  expect_parsed_like_record(parsed->steps[1], *job_.First_Proc->next);
  EXPECT_EQ(parsed->steps[0].wall_clock.hard, 300);
}

TEST_F(BuilderWriterTest, CheckpointGroupMakesTheFileExecutable) {
  // Fixed so that the modes can be computed: 0666 less 022 is 0644, and 0777 less 022 is 0755. The
  // mask belongs to the process and is restored at the end.
  const mode_t mask = umask(022);
  const struct {
    const char* name;
    int checkpoint;
    const char* restart_from_ckpt;
    bool executable;
  } rows[] = {
      {"no checkpoint", 0, nullptr, false},
      {"checkpoint yes without its fields", 1, nullptr, true},
      {"checkpoint interval", 2, nullptr, true},
      {"restart from checkpoint", 0, "YES", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Opening an existing file leaves its mode alone, so a 0755 from one row would otherwise show
    // up in the next.
    unlink(path_.c_str());
    fresh_procs(job_);
    serial(job_, "/bin/date");
    job_.BuilderProcs->checkpoint = row.checkpoint;
    // The last row writes "YES" in capitals to show that case does not matter, with checkpoint 0
    // so that the restart alone brings the group.
    job_.BuilderProcs->restart_from_ckpt = row.restart_from_ckpt;
    // Set in every row so that the restart row does not run into the error about a checkpoint file
    // not given; it has no effect in the first row.
    job_.BuilderProcs->ckpt_file = "ck";
    ASSERT_EQ(cmdSaveJob(job_, path_.c_str(), 1), BUILD_SAVE_WRITTEN);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, row.executable ? 0755u : 0644u);
  }
  umask(mask);
}

TEST_F(BuilderWriterTest, UserSaveReportsTheFileAndAsksFirstWhenErrorsWereFound) {
  serial(job_, "/bin/date");
  EXPECT_EQ(cmdSaveJob(job_, path_.c_str(), 0), BUILD_SAVE_WRITTEN);
  EXPECT_TRUE(messages_.has("File " + path_ + " was written.\n")) << messages_.all();

  // With errors: the question, and nothing written until Yes.
  unlink(path_.c_str());
  messages_.clear();
  job_.found_errors = 1;
  EXPECT_EQ(cmdSaveJob(job_, path_.c_str(), 0), BUILD_SAVE_ASKED);
  // Already cleared while the question is open, so the save behind Yes goes straight through.
  EXPECT_EQ(job_.found_errors, 0);
  auto asked = form_.of("ask");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].name, "Continue Save");
  EXPECT_EQ(asked[0].text, "Errors occurred during creation of cmd file.  Do you really want to save it?");
  EXPECT_FALSE(exists(path_));
  // No has no action of its own: the path stays absent and no message is printed.
  ASSERT_TRUE(form_.answer(false));
  EXPECT_FALSE(exists(path_));
  EXPECT_FALSE(messages_.has("was written"));

  // Set again because the first question cleared it.
  job_.found_errors = 1;
  EXPECT_EQ(cmdSaveJob(job_, path_.c_str(), 0), BUILD_SAVE_ASKED);
  ASSERT_TRUE(form_.answer(true));
  EXPECT_TRUE(exists(path_));
  EXPECT_TRUE(messages_.has("File " + path_ + " was written.\n"));

  // With the Prompt setting off the save goes on at once.
  unlink(path_.c_str());
  // The question then answers itself with Yes inside the call, so the result is the inner save's
  // and not BUILD_SAVE_ASKED.
  form_.prompt = false;
  job_.found_errors = 1;
  EXPECT_EQ(cmdSaveJob(job_, path_.c_str(), 0), BUILD_SAVE_WRITTEN);
  EXPECT_TRUE(exists(path_));
  // Still the two questions from before: the third save recorded none.
  EXPECT_EQ(form_.of("ask").size(), 2u);
}

TEST_F(BuilderWriterTest, OpenWriteAndLineEndFailuresWriteNothingAndSayWhy) {
  serial(job_, "/bin/date");
  // A directory that cannot be opened as a file.
  EXPECT_EQ(cmdSaveJob(job_, files_.dir().c_str(), 0), BUILD_SAVE_FAILED);
  // A full device: the write or the flush fails.
  EXPECT_EQ(cmdSaveJob(job_, "/dev/full", 0), BUILD_SAVE_FAILED);
  // Both failures are in the order of the calls above: the directory fails at the open, the full
  // device only once bytes are sent to it.
  auto errors = form_.of("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].window, "builder");
  // 21 is EISDIR on Linux, which opening a directory for writing gives.
  EXPECT_EQ(errors[0].text, "2539-101 Open failed for file " + files_.dir() + ", errno = 21.");
  EXPECT_EQ(errors[1].text, "2539-102 Unable to write to file /dev/full.");
  EXPECT_FALSE(messages_.has("was written"));

  // A value with a line end would add statements: nothing is written, the old file stays.
  std::ofstream(path_) << "old\n";
  // Each row puts the line end where another path of the writer must catch it: a plain statement,
  // a job-wide one, the pieced-together startdate and an option field of a network.
  const struct {
    std::function<void(BuilderJob&)> set;
    const char* keyword;
  } rows[] = {
      {[](BuilderJob& j) { cmdSetParameters(j, "a\n# @ class = big"); }, "arguments"},
      {[](BuilderJob& j) { cmdSetJobName(j, "x\ny"); }, "job_name"},
      {[](BuilderJob& j) { cmdSetStartTime(j, "10:00\n"); }, "startdate"},
      {[](BuilderJob& j) {
         // Network statements are written only for parallel steps, so the serial step made before
         // each row is changed here.
         parallel(j, 0, -1, -1);
         cmdSetNet(j, "MPI");
         cmdSetMPINetType(j, "sn0");
         j.BuilderProcs->mpi_usage = "shared\n# @ hold = user";
       },
       "network.MPI"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keyword);
    fresh_procs(job_);
    job_.First_Proc->job_name.clear();
    serial(job_, "/bin/date");
    row.set(job_);
    // Cleared so that exactly one error can be expected for each row.
    form_.events.clear();
    messages_.clear();
    EXPECT_EQ(cmdSaveJob(job_, path_.c_str(), 0), BUILD_SAVE_FAILED);
    errors = form_.of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "2539-201 The " + std::string(row.keyword) +
                                  " value holds a line end, which would add statements to the job command file.  "
                                  "The file " +
                                  path_ + " is not written.");
    // The old content proves that the value was refused before the file was opened, since the open
    // would have cut it.
    EXPECT_EQ(file_text(path_), "old\n");
    EXPECT_FALSE(messages_.has("was written"));
  }
  // Script lines carry their own line ends.
  fresh_procs(job_);
  job_.First_Proc->job_name.clear();
  serial(job_, "/bin/date");
  // A line end is normal here and must not trip the check made on values.
  job_.First_Proc->script_lines = {"echo a\n"};
  EXPECT_EQ(cmdSaveJob(job_, path_.c_str(), 1), BUILD_SAVE_WRITTEN);
}

TEST_F(BuilderWriterTest, WriterChecksRaiseTheirDialogsAndLeaveFoundErrors) {
  // Restart from a checkpoint without its file.
  serial(job_, "/bin/date");
  job_.BuilderProcs->restart_from_ckpt = "yes";
  // The error does not stop the save: the file is written and the flag is left for the caller.
  EXPECT_EQ(cmdSaveJob(job_, path_.c_str(), 1), BUILD_SAVE_WRITTEN);
  EXPECT_EQ(job_.found_errors, 1);
  EXPECT_EQ(job_.saw_NO_CKPT_FILE, 1);
  ASSERT_EQ(form_.of("raise").size(), 1u);
  EXPECT_EQ(form_.of("raise")[0].window, "Ckpt");
  ASSERT_EQ(form_.of("error").size(), 1u);
  EXPECT_EQ(form_.of("error")[0].window, "Ckpt");
  EXPECT_EQ(form_.of("error")[0].text,
            "2539-182 When Restart From Ckpt is specified, Ckpt File must also be specified.");
  // The help number goes along with the error text; the recorder keeps it in help.
  EXPECT_EQ(form_.of("error")[0].help, 223);

  // A Gridframe size of 0.
  form_.events.clear();
  fresh_procs(job_);
  // Reset by hand, so the 1 expected below can come only from the Gridframe check.
  job_.found_errors = 0;
  cmdSetJobType(job_, 2);
  cmdSetGFRequest(job_, 1);
  EXPECT_EQ(cmdSaveJob(job_, path_.c_str(), 1), BUILD_SAVE_WRITTEN);
  // The wrong size is in the file as well, so the user who goes on submits what the form showed.
  EXPECT_NE(file_text(path_).find("# @ gf_size = 0\n"), std::string::npos);
  EXPECT_EQ(job_.found_errors, 1);
  ASSERT_EQ(form_.of("raise").size(), 1u);
  EXPECT_EQ(form_.of("raise")[0].window, "Gridframe");
}

TEST_F(BuilderWriterTest, SubmitWritesATemporaryFileAndRunsQvsubmitOnIt) {
  serial(job_, "/bin/date");
  std::string path = cmdBuildJob(job_);
  // The first number is free, as every test removes its names at the end.
  EXPECT_EQ(path, con_name(0));
  auto submits = form_.of("submit");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].text, "qvsubmit '" + path + "'");
  // For a submit event the recorder keeps the path in window and the temporary mark in help.
  EXPECT_EQ(submits[0].window, path);
  EXPECT_EQ(submits[0].help, 1) << "temporary";
  // The recorder only notes the command and never ends it, so the submission stays counted.
  EXPECT_EQ(cmd_Pending_Submits, 1);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  // No checkpoint group here, so the file keeps the mode it was created with.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_text(path), std::string(kHead) + serialStep() + "\n");
  EXPECT_FALSE(messages_.has("Submitting")) << "a temporary file is submitted quietly";
}

// The name is taken only when the file can be made new: an existing file or a planted link
// moves the counter on and is left as it is.
TEST_F(BuilderWriterTest, TemporaryNameGoesOnPastExistingFilesAndLinks) {
  serial(job_, "/bin/date");
  std::string target = files_.write("target", "mine\n");
  std::ofstream(con_name(0)) << "someone's\n";
  // Number 0 is a plain file and number 1 a link to a file that can be written, so following the
  // link would succeed and change the target.
  ASSERT_EQ(symlink(target.c_str(), con_name(1).c_str()), 0);
  std::string path = cmdBuildJob(job_);
  EXPECT_EQ(path, con_name(2));
  EXPECT_EQ(file_text(con_name(0)), "someone's\n");
  // Unchanged, so the link was neither followed nor written through.
  EXPECT_EQ(file_text(target), "mine\n");
  ASSERT_EQ(form_.of("submit").size(), 1u);
  EXPECT_EQ(form_.of("submit")[0].text, "qvsubmit '" + con_name(2) + "'");
}

TEST_F(BuilderWriterTest, SubmitWithErrorsAsksAndNoLeavesNothing) {
  serial(job_, "/bin/date");
  // Set before the call: the quiet save neither asks nor clears, so the flag is still there when
  // cmdBuildJob looks at it.
  job_.found_errors = 1;
  form_.prompt = false;  // the submit question is asked whatever the Prompt setting
  std::string path = cmdBuildJob(job_);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(job_.found_errors, 0);
  auto asked = form_.of("ask");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].name, "Continue Submit");
  EXPECT_EQ(asked[0].text, "Errors occurred during creation of cmd file.  Continue submit with errors?");
  EXPECT_TRUE(form_.of("submit").empty());
  // The file waits on disk while the question is open, since Yes submits this same file.
  EXPECT_TRUE(exists(path));
  ASSERT_TRUE(form_.answer(false));
  EXPECT_TRUE(form_.of("submit").empty());
  EXPECT_FALSE(exists(path)) << "No removes the temporary file";
  // cmdSubmit was never reached, so nothing was counted.
  EXPECT_EQ(cmd_Pending_Submits, 0);

  job_.found_errors = 1;
  // The flag is set again and a new file is made; the name returned is the one that Yes must
  // submit.
  path = cmdBuildJob(job_);
  ASSERT_TRUE(form_.answer(true));
  ASSERT_EQ(form_.of("submit").size(), 1u);
  EXPECT_EQ(form_.of("submit")[0].text, "qvsubmit '" + path + "'");
  // Only No removes it here; after Yes the file belongs to the submission, which the recorder does
  // not carry out.
  EXPECT_TRUE(exists(path));
}

TEST_F(BuilderWriterTest, SubmitOfAFileThatCannotBeWrittenSubmitsNothing) {
  serial(job_, "/bin/date");
  // The line end makes the save fail after the temporary file has already been created, so there
  // is something to remove.
  cmdSetParameters(job_, "a\nb");
  EXPECT_EQ(cmdBuildJob(job_), "");
  EXPECT_TRUE(form_.of("submit").empty());
  EXPECT_FALSE(exists(con_name(0)));
  // Only the save's own error is shown; cmdBuildJob adds none for the same failure.
  EXPECT_EQ(form_.of("error").size(), 1u);
}

// The rows pair a cluster or none with paths that would break without quoting. A quote inside a
// path closes the word, is escaped and opens it again, and a temporary file gets no -X even with a
// cluster chosen.
TEST_F(BuilderWriterTest, SubmitLineQuotesThePathAndNamesTheChosenCluster) {
  const struct {
    const char* cluster;
    const char* path;
    int temporary;
    const char* line;
  } rows[] = {
      {"", "/w/my job.cmd", 0, "qvsubmit '/w/my job.cmd'"},
      {"west", "/w/a'b.cmd", 0, "qvsubmit -X 'west' '/w/a'\\''b.cmd'"},
      {"west", "/tmp/CON1.0.cmd", 1, "qvsubmit '/tmp/CON1.0.cmd'"},
      {"", "x;rm -rf y", 0, "qvsubmit 'x;rm -rf y'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    job_.submit_cluster = row.cluster;
    EXPECT_EQ(builder_submit_line(job_, row.path, row.temporary), row.line);
  }
  job_.submit_cluster = "";
  // Quiet 0 with a file that is not temporary: the message is printed, and the recorded mark is 0.
  cmdSubmit(job_, "/w/j.cmd", 0, 0);
  EXPECT_TRUE(messages_.has("Submitting /w/j.cmd\n")) << messages_.all();
  ASSERT_EQ(form_.of("submit").size(), 1u);
  EXPECT_EQ(form_.of("submit")[0].help, 0);
}

TEST_F(BuilderWriterTest, WithoutAWindowATemporaryFileIsNotLeftBehind) {
  XqRecordingSink sink;
  xq_set_action_sink(&sink);
  // Not attached to the recording form, unlike job_, so the submission takes the way of a job
  // without a window.
  BuilderJob bare;
  serial(bare, "/bin/date");
  std::string path = cmdBuildJob(bare);
  ASSERT_FALSE(path.empty());
  // The name is still returned, but the file is already gone when the call ends.
  EXPECT_FALSE(exists(path));
  // Back at 0, so the count taken before the command started was also given back.
  EXPECT_EQ(cmd_Pending_Submits, 0);
  EXPECT_EQ(sink.refreshes, 1);
  // The sink is a local object, so the global pointer to it is cleared before it goes out of
  // scope.
  xq_set_action_sink(nullptr);
}

}  // namespace
