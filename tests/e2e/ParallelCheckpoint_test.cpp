// A checkpointable parallel step of two tasks on one machine: its master task starts both tasks
// through the launcher, each task sees the parallel step's checkpoint variables, a qvckpt writes
// the first generation while the step goes on, a qvckpt -u writes the next and holds the step,
// and once released the step restarts: the master and both tasks run again from their start
// (the stand-in restores no process image), see the same variables, and the step completes.
// Under the backfill scheduler: the default one runs one task per machine.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

class OneMachineParallelCkpt : public OneMachine {
 protected:
  OneMachineParallelCkpt() {
    extraConfig_ = {
        {"KRESTLINE_ENABLEMENT", "TRUE"},
        {"KRESTLINE_LIBRARY", std::string(QV_SOURCE_DIR) + "/tests/fixtures/krestline/libkrestline.so.fixture"},
        {"CKPT_CLEANUP_INTERVAL", "3600"},
        {"SCHEDULER_TYPE", "BACKFILL"},
        {"STARTER_DEBUG", "D_FULLDEBUG D_STARTER D_CKPT"}};
    maxStarters_ = 4;
  }

  // Writes the job into a new work directory (dir_) and submits it; false when qvsubmit failed.
  // Each run of the master counts itself in "runs" and starts tasks 0 and 1 through the
  // launcher (over TCP to the startd of the step's one host), then waits for both. A task
  // writes its checkpoint variables to env.<run>.<task>, then counts in count.<run>.<task>
  // until the file "go" shows.
  bool submit(std::string* failure) {
    dir_ = workDir("parckpt");
    std::ofstream(dir_ + "/par.cmd")
        << "# @ job_name = parckpt\n# @ job_type = parallel\n# @ node = 1\n"
           "# @ tasks_per_node = 2\n# @ wall_clock_limit = 600\n# @ executable = master.sh\n"
           "# @ output = par.out\n# @ error = par.err\n"
           "# @ checkpoint = yes\n# @ ckpt_dir = "
        << dir_
        << "\n# @ ckpt_file = par.ckpt\n"
           "# @ notification = never\n# @ queue\n";
    std::ofstream(dir_ + "/master.sh") << "#!/bin/sh\nD=" << dir_
                                       << "\nn=$(cat $D/runs 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > $D/runs\n"
                                          "echo \"master run $n CHECKPOINT=$CHECKPOINT MP_CKPTFILE=$MP_CKPTFILE\"\n"
                                          "set -- $QORVA_PROCESSOR_LIST\n"
                                          "for t in 0 1; do\n  "
                                       << QV_BIN_DIR
                                       << "/fake_launcher -h $1 -s $QORVA_STEP_ID -t $t -- "
                                          "\"$D/task.sh $n $t\" > $D/launch.$n.$t.out 2>&1 &\ndone\nwait\nexit 0\n";
    std::ofstream(dir_ + "/task.sh")
        << "#!/bin/sh\nD=" << dir_
        << "\nenv | grep -E '^(CHECKPOINT|MP_CKPTFILE|MP_CKPTDIR|QORVA_CKPT_FILE|KDCR_JOBID|QORVA_CKPT_EXECUTE_DIR)=' "
           "| sort > $D/env.$1.$2.tmp\nmv $D/env.$1.$2.tmp $D/env.$1.$2\n"
           "i=0\nwhile [ ! -f $D/go ]; do i=$((i+1)); echo $i > $D/count.$1.$2; sleep 0.2; done\n"
           "echo \"task $2 of run $1 done\"\n";
    passwd* pw = getpwnam(kUser.c_str());
    for (const char* f : {"par.cmd", "master.sh", "task.sh"}) {
      chmod((dir_ + "/" + f).c_str(), 0755);
      if (pw != nullptr) lchown((dir_ + "/" + f).c_str(), pw->pw_uid, pw->pw_gid);
    }
    CommandResult sub = as(kUser, "qvsubmit", {"par.cmd"}, dir_);
    if (sub.status != 0) *failure = "qvsubmit: " + sub.out + sub.err;
    return sub.status == 0;
  }

  // Whether both tasks of run have written their variables and counted at least twice.
  bool tasksRun(int run) {
    return e2e::waitFor(
        [&] {
          for (int t = 0; t < 2; t++) {
            const std::string k = "." + std::to_string(run) + "." + std::to_string(t);
            if (access((dir_ + "/env" + k).c_str(), F_OK) != 0) return false;
            if (std::atoi(e2e::fileText(dir_ + "/count" + k).c_str()) < 2) return false;
          }
          return true;
        },
        kDeadline);
  }

  std::string dir_;
};

TEST_F(OneMachineParallelCkpt, BothTasksSeeTheCheckpointVariablesAndTheStepRestartsAfterAHoldAndCompletes) {
  START_CLUSTER();
  std::string failure;
  E2E_STAGE(*cluster_, submit(&failure), host_, failure, "SchedLog");
  const std::string step = jobId(1) + ".0";
  std::string listing;
  E2E_STAGE(*cluster_, shownAs(step, "R", listing) && tasksRun(1), host_,
            "the master starts both tasks:\n" + listing + e2e::fileText(dir_ + "/launch.1.0.out") +
                e2e::fileText(dir_ + "/launch.1.1.out"),
            "StarterLog");
  // Exactly the parallel step's variables: no serial QORVA_CKPT_FILE, and no product job or
  // staged executable without the checkpoint product.
  const std::string vars = "CHECKPOINT=yes\nMP_CKPTDIR=" + dir_ + "\nMP_CKPTFILE=par.ckpt\n";
  for (const char* t : {"0", "1"}) EXPECT_EQ(e2e::fileText(dir_ + "/env.1." + t), vars) << "task " << t;

  // A checkpoint that lets the step go on writes the first generation.
  CommandResult c = as(kUser, "qvckpt", {step});
  EXPECT_EQ(c.status, 0) << c.out << c.err << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
  EXPECT_TRUE(contains(c.out, "qvckpt: Checkpoint of job step " + step + " completed successfully.\n")) << c.out;
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/par.ckpt.0").c_str(), &st), 0) << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_TRUE(e2e::fileText(dir_ + "/par.ckpt.0").rfind("checkpoint of group ", 0) == 0)
      << e2e::fileText(dir_ + "/par.ckpt.0");
  E2E_STAGE(*cluster_, shownAs(step, "R", listing), host_, "the step runs on after its checkpoint:\n" + listing,
            "StarterLog");
  // Both tasks are still counting: the checkpoint ended neither.
  for (const char* t : {"0", "1"}) {
    const std::string count = dir_ + "/count.1." + t;
    const int before = std::atoi(e2e::fileText(count).c_str());
    EXPECT_TRUE(e2e::waitFor([&] { return std::atoi(e2e::fileText(count).c_str()) > before; }, kDeadline))
        << "task " << t;
  }

  // qvckpt -u: the next generation, then the step is held.
  CommandResult hold = as(kUser, "qvckpt", {"-u", step});
  EXPECT_EQ(hold.status, 0) << hold.out << hold.err << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
  EXPECT_TRUE(contains(hold.out, "Checkpoint of job step " + step + " completed successfully.")) << hold.out;
  EXPECT_EQ(access((dir_ + "/par.ckpt.1").c_str(), F_OK), 0);
  E2E_STAGE(*cluster_, shownAs(step, "H", listing), host_, "qvq shows the step held:\n" + listing, "SchedLog");
  EXPECT_EQ(e2e::fileText(dir_ + "/runs"), "1\n");

  CommandResult rel = as(kUser, "qvhold", {"-r", jobId(1)}, dir_);
  EXPECT_EQ(rel.status, 0) << rel.out << rel.err;
  E2E_STAGE(*cluster_, tasksRun(2), host_,
            "the released step runs the master and both tasks again:\n" + e2e::fileText(dir_ + "/launch.2.0.out") +
                e2e::fileText(dir_ + "/launch.2.1.out"),
            "StarterLog");
  for (const char* t : {"0", "1"}) EXPECT_EQ(e2e::fileText(dir_ + "/env.2." + t), vars) << "task " << t;
  // The restart ran from the start: the master's output of both runs, appended.
  const std::string out = e2e::fileText(dir_ + "/par.out");
  EXPECT_TRUE(contains(out, "master run 1 CHECKPOINT=yes MP_CKPTFILE=par.ckpt\n")) << out;
  EXPECT_TRUE(contains(out, "master run 2 CHECKPOINT=yes MP_CKPTFILE=par.ckpt\n")) << out;

  std::ofstream(dir_ + "/go").close();
  bool recorded = e2e::waitFor([&] { return contains(history(), "step " + step + " state"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the restarted step completes", "StarterLog");
  EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED completion 0 exit 0")) << history();
  for (const char* t : {"0", "1"})
    EXPECT_TRUE(
        contains(e2e::fileText(dir_ + "/launch.2." + t + ".out"), std::string("task ") + t + " of run 2 done\n"))
        << e2e::fileText(dir_ + "/launch.2." + t + ".out");
  // The restart handed the newest generation and the parallel step's restart lines to the
  // checkpoint/restart group.
  const std::string restartLine = step + " Restarting from checkpoint, ckpt_file=" + dir_ +
                                  "/par.ckpt.1, error_file=" + dir_ + "/par.ckpt.err, rst_buffer_len=";
  EXPECT_TRUE(cluster_->awaitLog(host_, "StarterLog", restartLine, kDeadline))
      << cluster_->logLines(host_, "StarterLog", "Restarting", 5);
  EXPECT_TRUE(cluster_->awaitLog(host_, "StarterLog", "rst_buffer=ENVC 0007 QORVA_STEP_ID=" + step + "\n", kDeadline))
      << cluster_->logLines(host_, "StarterLog", "rst_buffer", 5);
  EXPECT_EQ(e2e::occurrences(cluster_->log(host_, "SchedLog"), "JOB_START: Step " + step + " was dispatched at"), 2)
      << "the step was not dispatched twice";
}

}  // namespace
