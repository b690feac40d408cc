// Resource sets: the set a serial step's task runs on by the machine's and the step's settings,
// a parallel step's set per instance, and the sets a recovery starter frees.
#include "starter/testing/SerialStepFixture.h"
#include "tests/support/TextChecks.h"

namespace {

using namespace serial_step_test;

// Resource sets made at set-up: which settings make one, the CPUs the master task runs on
// (those the central manager chose for it when it chose them and they can be had), records
// 25 and 106, and what is left in the set directory once the step has ended (the step's own
// sets freed, the administrator's kept).
TEST_F(SerialStepTest, TheMachinesAndTheStepsResourceSetSettingsDecideTheSetTheTaskRunsOn) {
  const std::vector<int> allowed = allowedCpus();
  if (allowed.size() < 4) GTEST_SKIP() << "the test needs four CPUs to choose from";
  const std::string all = cpuListText(allowed).c_str();
  const std::string c0 = std::to_string(allowed[0]), c1 = std::to_string(allowed[1]), c2 = std::to_string(allowed[2]),
                    c3 = std::to_string(allowed[3]);
  auto cpus = [](std::vector<int> l) { return std::string(cpuListText(l).c_str()); };
  const std::string c01 = cpus({allowed[0], allowed[1]}), c12 = cpus({allowed[1], allowed[2]});
  struct Case {
    const char* what;
    const char* machine;           // RSET_SUPPORT ("" none)
    const char* rset;              // the step's request
    int consumable;                // ConsumableCpus of the task (0 none)
    std::string runsOn;            // the task's Cpus_allowed_list
    bool recorded;                 // record 25 is there (as 1)
    bool ownSet;                   // record 106 names the step's set, which is gone afterwards
    std::string logged;            // a piece of the starter's log
    std::vector<int> chosen = {};  // the central manager's CPUs for the task (none: empty)
  } cases[] = {
      {"consumable CPUs asked for", "RSET_CONSUMABLE_CPUS", "rset_consumable_cpus", 2, c01, true, true,
       "Resource set "},
      {"a consumable-CPU machine binds every step", "RSET_CONSUMABLE_CPUS", "", 1, c0, true, true, "Resource set "},
      {"no consumable CPUs asked for", "RSET_CONSUMABLE_CPUS", "", 0, all, true, false,
       "Task 0 asks for no consumable CPUs; it runs without a resource set."},
      {"MCM affinity: one NUMA node with room", "RSET_MCM_AFFINITY", "rset_mcm_affinity", 2, c12, true, true,
       "Resource set "},
      {"MCM affinity: one CPU without ConsumableCpus", "RSET_MCM_AFFINITY", "rset_mcm_affinity", 0, c0, true, true,
       "Resource set "},
      {"MCM affinity: no node has room", "RSET_MCM_AFFINITY", "rset_mcm_affinity", 3, all, true, false,
       "runs without a resource set: no group of CPUs has 3 CPUs free"},
      {"an MCM machine and a consumable-CPU step", "RSET_MCM_AFFINITY", "rset_consumable_cpus", 1, all, false, false,
       ""},
      {"the administrator's set", "RSET_USER_DEFINED", "adminset", 0, c3, false, false, "Resource set adminset"},
      {"an administrator's set that is not there", "RSET_USER_DEFINED", "noset", 0, all, false, false,
       "runs without a resource set: there is no resource set noset"},
      {"no resource-set support", "", "rset_consumable_cpus", 1, all, false, false, ""},
      // The central manager's choice, where the starter would have picked other CPUs.
      {"consumable CPUs the central manager chose",
       "RSET_CONSUMABLE_CPUS",
       "rset_consumable_cpus",
       2,
       c12,
       true,
       true,
       "CPUs " + c12 + ", as the central manager chose them",
       {allowed[2], allowed[1]}},
      {"MCM affinity on the central manager's CPU",
       "RSET_MCM_AFFINITY",
       "rset_mcm_affinity",
       1,
       c2,
       true,
       true,
       "as the central manager chose them",
       {allowed[2]}},
      {"the chosen CPU is held by another set",
       "RSET_CONSUMABLE_CPUS",
       "rset_consumable_cpus",
       1,
       c0,
       true,
       true,
       "cannot be bound: CPU " + c3 + " is held by another resource set; the starter picks them",
       {allowed[3]}},
      {"a chosen CPU the starter may not use",
       "RSET_CONSUMABLE_CPUS",
       "rset_consumable_cpus",
       1,
       c0,
       true,
       true,
       "is not one the starter may use; the starter picks them",
       {allowed.back() + 4096}},
      {"the administrator's set whatever was chosen",
       "RSET_USER_DEFINED",
       "adminset",
       0,
       c3,
       false,
       false,
       "Resource set adminset",
       {allowed[1]}},
  };
  const std::string sets = dir_ + "/rsets", nodes = dir_ + "/nodes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    ASSERT_EQ(
        system(("rm -rf " + sets + " " + nodes + " && mkdir -p " + sets + " " + nodes + "/node0 " + nodes + "/node1")
                   .c_str()),
        0);
    // Two NUMA nodes: the first with one CPU, the second with two.
    std::ofstream(nodes + "/node0/cpulist") << c0 << "\n";
    std::ofstream(nodes + "/node1/cpulist") << c12 << "\n";
    // The administrator's set, on a CPU of no node, so it takes none from the step's sets.
    std::ofstream(sets + "/adminset") << "admin\n" << c3 << "\n";
    extraConfig_ = "RSET_STANDIN_DIR = " + sets + "\nNUMA_NODE_DIR = " + nodes + "\n";
    if (*c.machine) extraConfig_ += std::string("RSET_SUPPORT = ") + c.machine + "\n";
    const std::string home = dir_ + "/home";
    unlink((home + "/cpus.out").c_str());
    writeExec("job.sh", "#!/bin/sh\ngrep Cpus_allowed_list /proc/self/status > cpus.out\n");
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    const std::string id = step->id().c_str();
    step->stepVars().rset = c.rset;
    if (c.consumable > 0) step->masterTask()->addResourceReq("ConsumableCpus", c.consumable);
    if (!c.chosen.empty()) step->nodes.at(0)->addMachine("localhost")->setInstanceCpus({c.chosen});
    ASSERT_EQ(system(("rm -f " + dir_ + "/log/*").c_str()), 0);
    start(job);
    ASSERT_EQ(awaitExit(), 0) << logs();
    const std::string log = logs();
    EXPECT_EQ(readFile(home + "/cpus.out"), "Cpus_allowed_list:\t" + c.runsOn + "\n") << log;
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
    int allocated = -1;
    EXPECT_EQ(store.file().restore(25, &allocated) == 0, c.recorded) << log;
    string list = "unread";
    if (c.recorded) {
      EXPECT_EQ(allocated, 1);
      EXPECT_EQ(store.file().restore(106, &list), 0);
      EXPECT_EQ(std::string(list.c_str()), c.ownSet ? id + ".0" : "") << log;
    }
    if (c.ownSet) {
      EXPECT_NE(log.find(" Resource set " + id + ".0 freed, rc = 0.\n"), std::string::npos) << log;
    }
    // Only the administrator's set is left.
    RSetStandIn left(string(sets.c_str()));
    ASSERT_EQ(left.names().size(), 1u) << log;
    EXPECT_EQ(std::string(left.names()[0].c_str()), "adminset");
  }
}

// Resource sets across a starter's death: the recovery starter frees each set the earlier one
// recorded (record 25 set, the names in 106), and frees none when 25 is absent or 0 (106 is
// not read then). A 25 of 1 without its list is logged and frees nothing.
TEST_F(SerialStepTest, ARecoveryStarterFreesTheResourceSetsTheEarlierStarterRecorded) {
  struct Case {
    const char* what;
    int allocated;     // record 25; -1 absent
    const char* list;  // record 106; nullptr absent
    std::vector<std::string> freed;
    bool unreadable;
  } cases[] = {
      {"no record 25", -1, "rs9", {}, false},
      {"25 is 0", 0, "rs1 rs2", {}, false},
      {"25 is 1 with two sets", 1, "rs1 rs2", {"rs1", "rs2"}, false},
      {"25 is 1 with one set", 1, "rs7", {"rs7"}, false},
      {"25 is 1 without its list", 1, nullptr, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    const std::string home = dir_ + "/home";
    unlink((home + "/job.pid").c_str());
    writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    const std::string id = job->stepList().getFirstJobStep(cursor)->id().c_str();
    start(job);
    ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    ASSERT_EQ(awaitExit(), 128 + SIGKILL);
    {
      StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
      if (c.allocated >= 0) {
        ASSERT_EQ(store.file().save(25, &c.allocated), 0);
      }
      if (c.list != nullptr) {
        const string list = c.list;
        ASSERT_EQ(store.file().save(106, &list), 0);
      }
      ASSERT_EQ(store.file().flush(), 0);
    }
    // Only the recovery starter's lines count.
    ASSERT_EQ(system(("rm -f " + dir_ + "/log/*").c_str()), 0);
    ASSERT_EQ(truncate((dir_ + "/stderr").c_str(), 0), 0);
    start(job, Launch::RECOVERY);
    ASSERT_EQ(awaitExit(), 0) << logs();
    const std::string log = logs();
    auto occurrences = [](const std::string& text, const std::string& piece) { return qv_test::countOf(text, piece); };
    auto contains = [](const std::string& text, const std::string& piece) {
      return text.find(piece) != std::string::npos;
    };
    EXPECT_EQ(occurrences(log, "Resource set "), static_cast<int>(c.freed.size())) << log;
    for (const std::string& name : c.freed)
      EXPECT_EQ(occurrences(log, " Resource set " + name + " freed, rc = 0.\n"), 1) << log;
    EXPECT_EQ(contains(log, "The resource set list of the step cannot be read"), c.unreadable) << log;
    EXPECT_EQ(reportsOf(63).back().state, 15) << log;
    // The record stays as it was: nothing clears it before the step ends.
    StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
    int allocated = -1;
    EXPECT_EQ(store.file().restore(25, &allocated) == 0, c.allocated >= 0);
    if (c.allocated >= 0) {
      EXPECT_EQ(allocated, c.allocated);
    }
  }
}

// A starter killed while its task runs on the step's set: the recovery starter frees the set.
TEST_F(SerialStepTest, ARecoveryStarterFreesTheSetTheKilledStarterMade) {
  const std::string sets = dir_ + "/rsets", home = dir_ + "/home";
  ASSERT_EQ(system(("rm -rf " + sets + " && mkdir -p " + sets).c_str()), 0);
  extraConfig_ = "RSET_STANDIN_DIR = " + sets + "\nRSET_SUPPORT = RSET_CONSUMABLE_CPUS\n";
  unlink((home + "/job.pid").c_str());
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* step = job->stepList().getFirstJobStep(cursor);
  const std::string id = step->id().c_str();
  step->stepVars().rset = "rset_consumable_cpus";
  step->masterTask()->addResourceReq("ConsumableCpus", 1);
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  RSetStandIn standIn(string(sets.c_str()));
  ASSERT_EQ(standIn.names().size(), 1u) << logs();
  EXPECT_EQ(std::string(standIn.names()[0].c_str()), id + ".0");
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_EQ(awaitExit(), 128 + SIGKILL);
  ASSERT_EQ(system(("rm -f " + dir_ + "/log/*").c_str()), 0);
  start(job, Launch::RECOVERY);
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_NE(logs().find(" Resource set " + id + ".0 freed, rc = 0.\n"), std::string::npos) << logs();
  EXPECT_TRUE(standIn.names().empty()) << logs();
}

// Resource sets of a parallel step: each instance of this machine gets a set of its own, a
// launcher's task runs on its instance's set, the master task (which only starts the tasks)
// on none, and the closing stages free both sets.
TEST_F(ParallelStepTest, EachTaskOfTheLauncherRunsOnItsInstancesSet) {
  const std::vector<int> allowed = allowedCpus();
  if (allowed.size() < 2) GTEST_SKIP() << "the test needs two CPUs to choose from";
  const std::string sets = dir_ + "/rsets";
  ASSERT_EQ(system(("rm -rf " + sets + " && mkdir -p " + sets).c_str()), 0);
  extraConfig_ = "RSET_STANDIN_DIR = " + sets + "\nRSET_SUPPORT = RSET_CONSUMABLE_CPUS\n";
  Job* job = makeParallelJob();
  writeExec("job.sh", "#!/bin/sh\ngrep Cpus_allowed_list /proc/self/status > master.cpus\ni=0\nwhile [ ! -f " + dir_ +
                          "/go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nexit 0\n");
  void* cursor = nullptr;
  Step* step = job->stepList().getFirstJobStep(cursor);
  const std::string id = step->id().c_str();
  step->nodes.at(0)->initiatorCount = 2;
  step->stepVars().rset = "rset_consumable_cpus";
  step->masterTask()->addResourceReq("ConsumableCpus", 1);
  start(job);
  ASSERT_TRUE(waitUntil([&] {
    for (const Report& r : reportsOf(63))
      if (r.state == 2) return true;
    return false;
  })) << logs();
  RSetStandIn standIn(string(sets.c_str()));
  std::vector<std::string> names;
  for (const string& n : standIn.names()) names.push_back(n.c_str());
  EXPECT_EQ(names, (std::vector<std::string>{id + ".0", id + ".1"})) << logs();
  sendToStarter(64, [](QvStream& st) -> int {
    st.encode();
    return st.endofrecord(1);
  });
  const std::string home = dir_ + "/home";
  ASSERT_TRUE(waitUntil([&] { return !readFile(home + "/master.cpus").empty(); })) << logs();
  EXPECT_EQ(readFile(home + "/master.cpus"), std::string("Cpus_allowed_list:\t") + cpuListText(allowed).c_str() + "\n");
  for (int task : {0, 1}) {
    int fd = passToStarter(76);
    ASSERT_GE(fd, 0) << logs();
    std::string out;
    EXPECT_EQ(request(fd, task, "grep Cpus_allowed_list /proc/self/status", &out), 0) << logs();
    EXPECT_EQ(out, "Cpus_allowed_list:\t" + std::to_string(allowed[static_cast<size_t>(task)]) + "\n") << logs();
  }
  // A task manager's pids (122), processes of the user: each is bound to its instance's set.
  std::vector<pid_t> users;
  for (int k = 0; k < 2; k++) {
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      if (setgid(65534) != 0 || setuid(kNobody) != 0) _exit(1);
      for (;;) pause();
    }
    users.push_back(p);
  }
  ASSERT_TRUE(waitUntil([&] {
    struct stat st;
    for (pid_t p : users)
      if (stat(("/proc/" + std::to_string(p)).c_str(), &st) != 0 || st.st_uid != kNobody) return false;
    return true;
  }));
  int ack = -1;
  sendToStarter(122, [&](QvStream& st) -> int {
    st.encode();
    int n = 2;
    int ok = st.route(n);
    for (pid_t p : users) {
      int v = p;
      ok = ok && st.route(v);
    }
    return ok && st.endofrecord(1) && recv_ack(st, ack);
  });
  EXPECT_EQ(ack, 1) << logs();
  auto boundTo = [](pid_t p) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> got;
    if (sched_getaffinity(p, sizeof mask, &mask) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mask)) got.push_back(c);
    return got;
  };
  for (size_t k = 0; k < users.size(); k++)
    EXPECT_TRUE(waitUntil([&] { return boundTo(users[k]) == std::vector<int>{allowed[k]}; })) << logs();
  for (pid_t p : users) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  std::ofstream(dir_ + "/go").close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  for (const char* task : {".0", ".1"})
    EXPECT_NE(logs().find(" Resource set " + id + task + " freed, rc = 0.\n"), std::string::npos) << logs();
  EXPECT_TRUE(standIn.names().empty()) << logs();
}

}  // namespace
