// Parallel steps across namespace hosts: the master task on the first machine, a task and a task
// manager on each.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/MultiHostFixture.h"

namespace {

using namespace multi_host_test;

// A parallel step over ex1 and ex2: the master task starts on the first machine only, and the
// launcher it runs starts one task on each machine through that machine's startd.
TEST_F(MultiHost, AParallelStepRunsItsMasterOnTheFirstMachineAndATaskOnEach) {
  START_ALL();
  AWAIT_MACHINES("cm");
  std::string dir = workDir("cm", "parallel");
  std::ofstream(dir + "/parallel.cmd") << "# @ job_name = par\n# @ job_type = parallel\n# @ node = 2\n"
                                          "# @ tasks_per_node = 1\n# @ executable = master.sh\n"
                                          "# @ output = par.out\n# @ error = par.err\n"
                                          "# @ notification = start\n# @ queue\n";
  std::ofstream(dir + "/master.sh") << "#!/bin/sh\necho \"hosts=$QORVA_PROCESSOR_LIST\"\nk=0\n"
                                       "for h in $QORVA_PROCESSOR_LIST; do\n  "
                                    << QV_BIN_DIR
                                    << "/fake_launcher -h $h -s $QORVA_STEP_ID -t $k -- "
                                       "\"echo task $k on \\$(hostname) as \\$(id -un)\" > task.$k.out 2>&1 &\n"
                                       "  k=$((k+1))\ndone\nwait\ncat task.*.out\n";
  chmod((dir + "/master.sh").c_str(), 0755);
  passwd* pw = getpwnam(kUser.c_str());
  for (const char* f : {"parallel.cmd", "master.sh"}) lchown((dir + "/" + f).c_str(), pw->pw_uid, pw->pw_gid);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"parallel.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool recorded = e2e::waitFor([&] { return contains(history("cm"), "job cm.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "cm", "the parallel step runs and its end reaches cm's history", "SchedLog");
  const std::string out = e2e::fileText(dir + "/par.out");
  const bool ex1First = contains(out, "hosts=ex1 ex2 \n");
  E2E_STAGE(*cluster_, ex1First || contains(out, "hosts=ex2 ex1 \n"), "ex1",
            "the master task sees both hosts: " + out + e2e::fileText(dir + "/par.err"), "StarterLog");
  const std::string h0 = ex1First ? "ex1" : "ex2", h1 = ex1First ? "ex2" : "ex1";
  E2E_STAGE(*cluster_, contains(out, "task 0 on " + h0 + " as " + kUser + "\n"), h0,
            "task 0 runs on " + h0 + " as the user: " + out, "StarterLog");
  E2E_STAGE(*cluster_, contains(out, "task 1 on " + h1 + " as " + kUser + "\n"), h1,
            "task 1 runs on " + h1 + " as the user: " + out, "StarterLog");
  const std::string s0 = cluster_->log(h0, "StarterLog"), s1 = cluster_->log(h1, "StarterLog");
  EXPECT_TRUE(contains(s0, "Main task program started")) << s0;
  EXPECT_TRUE(contains(s0, "Parallel task started, task id = 0")) << s0;
  EXPECT_TRUE(contains(s1, "Parallel task started, task id = 1")) << s1;
  EXPECT_FALSE(contains(s1, "Main task program started")) << s1;
  // The master task's starter has the whole job from the schedd; the other machine's asks for none.
  EXPECT_TRUE(contains(s0, "cm.1.0 Received the whole job from the schedd on cm.")) << s0;
  EXPECT_FALSE(contains(s1, "Received the whole job")) << s1;
  EXPECT_TRUE(
      contains(cluster_->log("cm", "SchedLog"), "handleCompletion: Send CompleteJobCmd for step cm.1.0 to 1 machines."))
      << cluster_->logLines("cm", "SchedLog", "CompleteJob");
  // The start order goes to the first machine only.
  const std::string sched = cluster_->log("cm", "SchedLog");
  EXPECT_TRUE(contains(sched, "START_EXEC: Step cm.1.0 InitiateExecOutbound sent to Startd on " + h0))
      << cluster_->logLines("cm", "SchedLog", "START_EXEC");
  EXPECT_FALSE(contains(sched, "InitiateExecOutbound sent to Startd on " + h1))
      << cluster_->logLines("cm", "SchedLog", "START_EXEC");
  // One start-up mail, from the master task's machine, naming both machines.
  const std::string mail = cluster_->mailText(h0);
  EXPECT_EQ(e2e::occurrences(mail, "Your job step, \"cm.1.0\" has started."), 1) << mail;
  EXPECT_EQ(e2e::occurrences(cluster_->mailText(h1), "has started."), 0) << cluster_->mailText(h1);
  // It goes to the user who submitted the job, on the submitting machine.
  EXPECT_EQ(mail.rfind("to " + kUser + "@cm\n----\nTo: " + kUser + "@cm\n", 0), 0u) << mail;
  EXPECT_TRUE(contains(mail, "Job Step Type: Parallel")) << mail;
  EXPECT_TRUE(contains(mail, "Number of Tasks: 2")) << mail;
  for (const std::string& h : {h0, h1}) EXPECT_TRUE(contains(mail, "\n" + h + " ")) << h << ": " << mail;
  EXPECT_TRUE(contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0")) << history("cm");
  // The history keeps one usage of the dispatch for each machine.
  const std::string usages = e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print", "-u",
                                              e2e::hostDir(cluster_->spec(), "cm") + "/spool/history"},
                                             {})
                                 .out;
  EXPECT_EQ(e2e::occurrences(usages, "\nusage "), 2) << usages;
  for (const std::string& h : {h0, h1})
    EXPECT_EQ(e2e::occurrences(usages, "\nusage " + h + " dispatch 1 step "), 1) << h << ": " << usages;
  // Nothing of the step is left in either execute directory once both machines let it go.
  for (const std::string& h : {h0, h1}) {
    const std::string exec = e2e::hostDir(cluster_->spec(), h) + "/execute";
    ASSERT_TRUE(std::filesystem::is_directory(exec)) << exec;
    auto left = [&] {
      std::string names;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(exec, ec))
        if (contains(e.path().filename().string(), "cm.1.0")) names += e.path().filename().string() + " ";
      return names;
    };
    EXPECT_TRUE(e2e::waitFor([&] { return left().empty(); }, kDeadline)) << h << ": " << left();
    // Nor does any process of the user run on either machine.
    const uid_t user = getpwnam(kUser.c_str())->pw_uid;
    const pid_t startd = cluster_->daemonPid(h, "Qorva_startd");
    ASSERT_GT(startd, 0) << h;
    std::string procs;
    EXPECT_TRUE(e2e::waitFor(
        [&] {
          procs = e2e::processesOfUserBeside(startd, user);
          return procs.empty();
        },
        kDeadline))
        << h << ":\n"
        << procs;
  }
}

// The same step with the launcher asking each machine for its task manager (130): fake_zrxd
// runs as the one process of the machine's ready tasks and reports its task's pid (122).
TEST_F(MultiHost, AParallelStepsTaskManagersStartOnEachMachineAndReportTheirPids) {
  START_ALL();
  AWAIT_MACHINES("cm");
  std::string dir = workDir("cm", "zrx");
  std::ofstream(dir + "/zrx.cmd") << "# @ job_name = zrx\n# @ job_type = parallel\n# @ node = 2\n"
                                     "# @ tasks_per_node = 1\n# @ executable = master.sh\n"
                                     "# @ output = zrx.out\n# @ error = zrx.err\n"
                                     "# @ notification = never\n# @ queue\n";
  std::ofstream(dir + "/master.sh") << "#!/bin/sh\nk=0\nfor h in $QORVA_PROCESSOR_LIST; do\n  " << QV_BIN_DIR
                                    << "/fake_launcher -m 130 -h $h -s $QORVA_STEP_ID -- \"" << QV_BIN_DIR
                                    << "/fake_zrxd -x 'echo zrx on \\$(hostname)'\" > zrx.$k.out 2>&1 &\n"
                                       "  k=$((k+1))\ndone\nwait\ncat zrx.*.out\n";
  chmod((dir + "/master.sh").c_str(), 0755);
  passwd* pw = getpwnam(kUser.c_str());
  for (const char* f : {"zrx.cmd", "master.sh"}) lchown((dir + "/" + f).c_str(), pw->pw_uid, pw->pw_gid);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"zrx.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool recorded = e2e::waitFor([&] { return contains(history("cm"), "job cm.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "cm", "the parallel step runs and its end reaches cm's history", "SchedLog");
  const std::string out = e2e::fileText(dir + "/zrx.out");
  for (const char* h : {"ex1", "ex2"}) {
    E2E_STAGE(*cluster_, contains(out, std::string("zrx on ") + h + "\n"), h,
              std::string("the task manager runs on ") + h + ": " + out + e2e::fileText(dir + "/zrx.err"),
              "StarterLog");
    const std::string log = cluster_->log(h, "StarterLog");
    EXPECT_TRUE(contains(log, "All parallel task started")) << h << "\n" << log;
    EXPECT_TRUE(contains(log, "Received task instance pids  Task[0]=")) << h << "\n" << log;
  }
  EXPECT_TRUE(contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0")) << history("cm");
}

}  // namespace
