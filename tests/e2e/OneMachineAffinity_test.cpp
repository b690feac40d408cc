// CPU and memory affinity on one machine: each job on a CPU of its own, and the MCM modules
// under the negotiator's and the external scheduler's starts.
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// CPU_AFFINITY = LOGICAL with two starters: two jobs running at once are each bound to one CPU
// of their own (the job's Cpus_allowed_list), and both CPUs are given back when they end. Each
// job's QORVA_PROCESSOR_LIST names its host.
class OneMachineAffinity : public OneMachine {
 protected:
  OneMachineAffinity() {
    maxStarters_ = 2;
    extraConfig_ = {{"CPU_AFFINITY", "LOGICAL"}, {"STARTD_DEBUG", "D_FULLDEBUG D_AFFINITY"}};
  }
};

TEST_F(OneMachineAffinity, TwoConcurrentJobsRunEachOnACpuOfItsOwn) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "the machine has a single CPU";
  START_CLUSTER();
  std::string dir = workDir("affinity");
  passwd* pw = getpwnam(kUser.c_str());
  // Writes the CPUs it may run on, then waits for the marker, so both jobs run at once.
  std::ofstream(dir + "/cpus.sh")
      << "#!/bin/sh\n"
         "printf '%s|\\n' \"$QORVA_PROCESSOR_LIST\" > hosts.$QORVA_STEP_ID\n"
         "grep Cpus_allowed_list /proc/$$/status > cpus.$QORVA_STEP_ID.tmp\n"
         "mv cpus.$QORVA_STEP_ID.tmp cpus.$QORVA_STEP_ID\n"
         "n=0\nwhile [ ! -e marker ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
  chmod((dir + "/cpus.sh").c_str(), 0755);
  lchown((dir + "/cpus.sh").c_str(), pw->pw_uid, pw->pw_gid);
  std::ofstream(dir + "/cpus.cmd") << "# @ executable = cpus.sh\n# @ output = cpus.out\n# @ error = cpus.err\n"
                                      "# @ notification = never\n# @ queue\n";
  for (int i = 1; i <= 2; i++) {
    CommandResult sub = as(kUser, "qvsubmit", {"cpus.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  }
  const std::string step1 = jobId(1) + ".0", step2 = jobId(2) + ".0";
  bool both = e2e::waitFor(
      [&] {
        return std::filesystem::exists(dir + "/cpus." + step1) && std::filesystem::exists(dir + "/cpus." + step2);
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, host_, "both jobs run at once and write their CPUs", "StartLog");
  auto cpuOf = [&](const std::string& step) {
    std::string t = e2e::fileText(dir + "/cpus." + step);
    const std::string key = "Cpus_allowed_list:";
    EXPECT_EQ(t.rfind(key, 0), 0u) << t;
    std::string v = t.size() > key.size() ? t.substr(key.size()) : std::string();
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t\n") + 1);
    return v;
  };
  const std::string cpu1 = cpuOf(step1), cpu2 = cpuOf(step2);
  // One CPU each: a single number, no range or list.
  EXPECT_EQ(cpu1.find_first_not_of("0123456789"), std::string::npos) << cpu1;
  EXPECT_EQ(cpu2.find_first_not_of("0123456789"), std::string::npos) << cpu2;
  EXPECT_FALSE(cpu1.empty());
  EXPECT_NE(cpu1, cpu2);
  // The job's environment names its one host, followed by a blank.
  EXPECT_EQ(e2e::fileText(dir + "/hosts." + step1), host_ + " |\n");
  std::ofstream(dir + "/marker") << "go\n";
  bool ended = e2e::waitFor(
      [&] { return contains(history(), "job " + jobId(1) + " ") && contains(history(), "job " + jobId(2) + " "); },
      kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "both jobs end and reach the history", "SchedLog");
  EXPECT_TRUE(contains(history(), "step " + step1 + " state COMPLETED completion 0 exit 0\n")) << history();
  EXPECT_TRUE(contains(history(), "step " + step2 + " state COMPLETED completion 0 exit 0\n")) << history();
  // Both CPUs are free again: the table's count is back to the CPU count.
  const std::string total = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  bool freed = e2e::waitFor(
      [&] {
        std::string l = cluster_->log(host_, "StartLog");
        return contains(l, "CPU affinity cleared for " + step1) && contains(l, "CPU affinity cleared for " + step2);
      },
      kDeadline);
  EXPECT_TRUE(freed) << cluster_->logLines(host_, "StartLog", "CPU");
  const std::string lines = cluster_->logLines(host_, "StartLog", "CPU affinity cleared for ", 2);
  std::string l = cluster_->log(host_, "StartLog");
  size_t at = l.rfind("Current Linux Cpu Affinity Table:");
  std::string lastTable = at == std::string::npos ? std::string() : l.substr(at);
  // Every entry of the last table shown is free (pid column 0).
  std::istringstream rows(lastTable);
  int entries = 0, busy = 0;
  bool inRows = false;
  for (std::string row; std::getline(rows, row);) {
    if (row.rfind("======", 0) == 0) {
      inRows = true;
      continue;
    }
    if (!inRows) continue;
    std::istringstream w(row);
    long lcpu, pcpu, pid;
    std::string mask;
    if (!(w >> lcpu >> pcpu >> pid >> mask)) break;
    entries++;
    busy += pid != 0 ? 1 : 0;
  }
  EXPECT_EQ(std::to_string(entries), total) << lastTable;
  EXPECT_EQ(busy, 0) << lastTable << lines;
}

// RSET_SUPPORT = RSET_MCM_AFFINITY on a machine whose NUMA nodes come from a scratch node
// directory of two nodes: qvstatus -M lists the machine with both modules and their CPUs, as
// the startd reported them through the negotiator. A job asking rset_mcm_affinity with
// mcm_mem_req runs with MEMORY_AFFINITY=MCM and its host in QORVA_PROCESSOR_LIST.
class OneMachineMcm : public OneMachine {
 protected:
  OneMachineMcm() {
    char t[] = "/tmp/qv_numa.XXXXXX";
    if (mkdtemp(t) != nullptr) nodeDir_ = t;
    chmod(nodeDir_.c_str(), 0755);
    for (int n = 0; n < 2; n++) {
      std::filesystem::create_directories(nodeDir_ + "/node" + std::to_string(n));
      std::ofstream(nodeDir_ + "/node" + std::to_string(n) + "/cpulist") << n << "\n";
    }
    extraConfig_ = {{"RSET_SUPPORT", "RSET_MCM_AFFINITY"}, {"NUMA_NODE_DIR", nodeDir_}};
  }
  ~OneMachineMcm() override {
    if (!nodeDir_.empty()) std::filesystem::remove_all(nodeDir_);
  }
  std::string nodeDir_;
};

TEST_F(OneMachineMcm, StatusListsTheModulesAndAnAffinityJobGetsMemoryAffinity) {
  START_CLUSTER();
  CommandResult mcm;
  const std::string pad(13, ' ');
  const std::string modules = "MCM0:\n" + pad + "\tAvailable Cpus: 0\n" + pad + "\tTasks Running: 0\n" + pad +
                              "MCM1:\n" + pad + "\tAvailable Cpus: 1\n" + pad + "\tTasks Running: 0\n";
  bool listed = e2e::waitFor(
      [&] {
        mcm = as(kUser, "qvstatus", {"-M"});
        return contains(mcm.out, modules);
      },
      kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "qvstatus -M lists both modules: " + mcm.out + mcm.err, "NegotiatorLog");
  EXPECT_EQ(0, mcm.status) << mcm.err;
  EXPECT_EQ(0u, mcm.out.find("Machine               MCM details \n"
                             "--------------------- -------------------------------------------------\n"))
      << mcm.out;
  CommandResult l = as(kUser, "qvstatus", {"-l"});
  EXPECT_TRUE(contains(l.out, "\nRSetSupportType     = RSET_MCM_AFFINITY\n")) << l.out;

  std::string dir = workDir("mcm");
  std::ofstream(dir + "/env.cmd") << "# @ executable = /usr/bin/env\n# @ output = env.out\n# @ error = env.err\n"
                                     "# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req\n"
                                     "# @ notification = never\n# @ queue\n";
  CommandResult sub = as(kUser, "qvsubmit", {"env.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  bool ended = e2e::waitFor([&] { return contains(history(), "job " + jobId(1) + " "); }, kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "the affinity job ends and reaches the history", "StartLog");
  EXPECT_TRUE(contains(history(), "step " + jobId(1) + ".0 state COMPLETED completion 0 exit 0\n")) << history();
  const std::string env = e2e::fileText(dir + "/env.out");
  EXPECT_TRUE(contains(env, "\nMEMORY_AFFINITY=MCM\n")) << env;
  EXPECT_TRUE(contains(env, "\nQORVA_PROCESSOR_LIST=" + host_ + " \n")) << env;
}

// The negotiator books a module's CPUs for each job asking rset_mcm_affinity with one
// ConsumableCpus: on a machine of two one-CPU modules (that counts four ConsumableCpus, so
// only the CPUs run short) two such jobs run at once, a third stays Idle through cycles with
// the shortfall in the negotiator's log, and runs once the others have given their CPUs back.
class OneMachineMcmCpus : public OneMachineMcm {
 protected:
  OneMachineMcmCpus() {
    maxStarters_ = 4;
    extraConfig_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
    extraConfig_["NEGOTIATOR_RESCAN_QUEUE_INTERVAL"] = "2";
  }
};

TEST_F(OneMachineMcmCpus, TwoAffinityJobsTakeAModuleEachAndAThirdWaitsForOne) {
  const std::string admin = cluster_->spec().root + "/" + host_ + "/admin";
  std::string text = e2e::fileText(admin);
  const std::string machine = host_ + ": type = machine\n";
  ASSERT_NE(text.find(machine), std::string::npos) << text;
  text.replace(text.find(machine), machine.size(), machine + "    resources = ConsumableCpus(4)\n");
  std::ofstream(admin, std::ios::trunc) << text;
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "SCHEDULE_BY_RESOURCES = ConsumableCpus\n";
  START_CLUSTER();
  bool listed = e2e::waitFor([&] { return contains(as(kUser, "qvstatus", {"-M"}).out, "MCM1:\n"); }, kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "qvstatus -M lists the modules", "NegotiatorLog");

  std::string dir = workDir("mcmcpus");
  for (int i = 1; i <= 3; i++)
    std::ofstream(dir + "/j" + std::to_string(i) + ".cmd")
        << "# @ executable = sample_job.sh\n# @ arguments = marker\n# @ output = j" << i << ".out\n# @ error = j" << i
        << ".err\n# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req\n"
           "# @ resources = ConsumableCpus(1)\n# @ notification = never\n# @ queue\n";
  for (int i = 1; i <= 2; i++) {
    CommandResult sub = as(kUser, "qvsubmit", {"j" + std::to_string(i) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  }
  auto started = [&](int i) { return contains(e2e::fileText(dir + "/j" + std::to_string(i) + ".out"), "started"); };
  bool both = e2e::waitFor([&] { return started(1) && started(2); }, kDeadline);
  E2E_STAGE(*cluster_, both, host_, "two affinity jobs run at once", "NegotiatorLog");
  CommandResult sub = as(kUser, "qvsubmit", {"j3.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string shortfall = "cannot give 1 task(s) of 1 CPU(s) the module affinity they ask";
  bool refused =
      e2e::waitFor([&] { return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), shortfall) >= 2; }, kDeadline);
  E2E_STAGE(*cluster_, refused, host_, "the third job is refused for want of a module twice", "NegotiatorLog");
  EXPECT_TRUE(contains(as(kUser, "qvq", {"-l", jobId(3) + ".0"}).out, "Status: Idle\n"));
  EXPECT_FALSE(started(3)) << "the third job ran without a module's CPU";

  std::ofstream(dir + "/marker") << "go\n";
  bool third = e2e::waitFor([&] { return started(3); }, kDeadline);
  E2E_STAGE(*cluster_, third, host_, "the third job runs once a module is given back", "NegotiatorLog");
  bool ended = e2e::waitFor([&] { return contains(history(), "job " + jobId(3) + " "); }, kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "the third job ends", "StartLog");
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(contains(history(), "step " + jobId(i) + ".0 state COMPLETED completion 0 exit 0\n")) << history();
}

// Under the external scheduler the start request books the module of each affinity step on
// the machine it names: two start, a third is refused (-12) while both modules are held and
// starts once one is given back.
class OneMachineMcmExternal : public OneMachineMcm {
 protected:
  OneMachineMcmExternal() {
    extraConfig_["SCHEDULER_TYPE"] = "API";
    extraConfig_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
  }
};

TEST_F(OneMachineMcmExternal, AStartBooksTheStepsModuleAndOneFindingNoneFreeIsRefused) {
  // Each job asks one CPU of a module (a module's CPUs limit its tasks only when they are asked).
  const std::string adminFile = cluster_->spec().root + "/" + host_ + "/admin";
  std::string text = e2e::fileText(adminFile);
  const std::string machine = host_ + ": type = machine\n";
  ASSERT_NE(text.find(machine), std::string::npos) << text;
  text.replace(text.find(machine), machine.size(), machine + "    resources = ConsumableCpus(4)\n");
  std::ofstream(adminFile, std::ios::trunc) << text;
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "SCHEDULE_BY_RESOURCES = ConsumableCpus\n";
  START_CLUSTER();
  bool listed = e2e::waitFor([&] { return contains(as(kUser, "qvstatus", {"-M"}).out, "MCM1:\n"); }, kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "qvstatus -M lists the modules", "NegotiatorLog");
  std::string dir = workDir("mcmext");
  for (int i = 1; i <= 3; i++) {
    std::ofstream(dir + "/j" + std::to_string(i) + ".cmd")
        << "# @ executable = sample_job.sh\n# @ arguments = marker\n# @ output = j" << i << ".out\n# @ error = j" << i
        << ".err\n# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req\n"
           "# @ resources = ConsumableCpus(1)\n# @ notification = never\n# @ queue\n";
    CommandResult sub = as(kUser, "qvsubmit", {"j" + std::to_string(i) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  }
  auto step = [&](int i) { return jobId(i) + ".0"; };
  auto idle = [&](int i) { return contains(as(kUser, "qvq", {"-l", step(i)}).out, "Status: Idle\n"); };
  bool known = e2e::waitFor([&] { return idle(1) && idle(2) && idle(3); }, kDeadline);
  E2E_STAGE(*cluster_, known, host_, "the negotiator lists the three steps Idle", "NegotiatorLog");
  const std::string admin = cluster_->spec().adminUser;
  for (int i = 1; i <= 2; i++) {
    CommandResult r = as(admin, "qv_ext_start", {step(i), host_});
    E2E_STAGE(*cluster_, r.status == 0 && r.out == "start: 0\n", host_,
              "the start of affinity step " + std::to_string(i) + ": " + r.out + r.err, "NegotiatorLog");
  }
  auto started = [&](int i) { return contains(e2e::fileText(dir + "/j" + std::to_string(i) + ".out"), "started"); };
  bool both = e2e::waitFor([&] { return started(1) && started(2); }, kDeadline);
  E2E_STAGE(*cluster_, both, host_, "the two started affinity jobs run at once", "StartLog");

  CommandResult refused = as(admin, "qv_ext_start", {step(3), host_});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "start: -12\n") << refused.err;
  EXPECT_TRUE(contains(cluster_->log(host_, "NegotiatorLog"),
                       "CPUs of step " + step(3) + " cannot be assigned: machine " + host_ +
                           " cannot give 1 task(s) of 1 CPU(s) the module affinity they ask"))
      << cluster_->logLines(host_, "NegotiatorLog", "CPUs of step");
  EXPECT_TRUE(idle(3));

  std::ofstream(dir + "/marker") << "go\n";
  bool ended = e2e::waitFor(
      [&] { return contains(history(), "job " + jobId(2) + " ") && contains(history(), "job " + jobId(1) + " "); },
      kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "the two jobs end and give their modules back", "StartLog");
  // The negotiator learns of the ends on its own time: a start refused meanwhile changes
  // nothing, so it is asked again until it is taken.
  CommandResult third;
  bool taken = e2e::waitFor(
      [&] {
        third = as(admin, "qv_ext_start", {step(3), host_});
        return third.status == 0 && third.out == "start: 0\n";
      },
      kDeadline);
  E2E_STAGE(*cluster_, taken, host_, "the third start once the modules are free: " + third.out + third.err,
            "NegotiatorLog");
  bool done = e2e::waitFor([&] { return contains(history(), "job " + jobId(3) + " "); }, kDeadline);
  E2E_STAGE(*cluster_, done, host_, "the third job runs and ends", "StartLog");
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(contains(history(), "step " + step(i) + " state COMPLETED completion 0 exit 0\n")) << history();
}

}  // namespace
