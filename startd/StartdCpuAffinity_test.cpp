// The startd's CPU table on a fake topology: how the table is built in each mode, which steps
// it admits, and that every way a CPU is given back (rejection, a failed bind, removal, the
// reaper) gives it back once, so the free count never rises above the CPU count. Then the
// starter table's admission: a step finding no free CPU is rejected with reason 25.
#include "startd/StartdCpuAffinity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/model/Status.h"
#include "qvapi/transaction/MachineQueue.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/StatusFileFixture.h"

namespace {

constexpr unsigned kIntel = 0x756e6547;

// A machine of cpus logical CPUs; CPU i has APIC id apic[i]; CPUID leaf 1 reports nlogical
// logical processors per package. Binding the caller to one CPU moves it there.
class FakeTopology : public CpuProbe {
 public:
  FakeTopology(int cpus, std::vector<int> apic, int nlogical) : cpus_(cpus), apic_(std::move(apic)), n_(nlogical) {
    CPU_ZERO(&own_);
    for (int i = 0; i < cpus; i++) CPU_SET(i, &own_);
  }
  int onlineCpus() override { return cpus_; }
  int getAffinity(pid_t pid, cpu_set_t* mask) override {
    if (pid == 0) {
      if (failOwnRead) return errno = EPERM, -1;
      *mask = own_;
      return 0;
    }
    auto it = bound.find(pid);
    if (it == bound.end()) return errno = ESRCH, -1;
    *mask = it->second;
    return 0;
  }
  int setAffinity(pid_t pid, const cpu_set_t& mask) override {
    if (pid != 0) {
      if (failBind.count(pid)) return errno = ESRCH, -1;
      if (CPU_COUNT(&mask) == 0) return errno = EINVAL, -1;
      bound[pid] = mask;
      return 0;
    }
    if (CPU_COUNT(&mask) == 1) {
      for (int i = 0; i < cpus_; i++)
        if (CPU_ISSET(i, &mask)) {
          if (i == failProbeCpu) return errno = EINVAL, -1;
          current_ = i;
        }
      return 0;
    }
    own_ = mask;
    restored++;
    return 0;
  }
  void cpuid(unsigned leaf, unsigned* eax, unsigned* ebx) override {
    *eax = 0;
    *ebx = leaf == 0 ? vendor : (static_cast<unsigned>(apic_[current_]) << 24) | (static_cast<unsigned>(n_) << 16);
  }

  unsigned vendor = kIntel;
  bool failOwnRead = false;
  int failProbeCpu = -1;
  int restored = 0;
  std::set<pid_t> failBind;
  std::map<pid_t, cpu_set_t> bound;

 private:
  int cpus_;
  std::vector<int> apic_;
  int n_;
  int current_ = 0;
  cpu_set_t own_;
};

// Two packages of two hyper-threads.
FakeTopology twoByTwo() { return FakeTopology(4, {0, 1, 2, 3}, 2); }

cpu_set_t maskOf(std::initializer_list<int> cpus) {
  cpu_set_t m;
  CPU_ZERO(&m);
  for (int c : cpus) CPU_SET(c, &m);
  return m;
}

std::vector<int> cpusOf(const cpu_set_t& m) {
  std::vector<int> v;
  for (int i = 0; i < 16; i++)
    if (CPU_ISSET(i, &m)) v.push_back(i);
  return v;
}

TEST(StartdCpuAffinity, TheModeChoosesOneEntryPerPackageOrPerLogicalCpu) {
  const struct {
    const char* mode;
    std::vector<int> lcpus;
    std::vector<std::vector<int>> masks;
  } cases[] = {
      {"PHYSICAL", {0, 2}, {{0, 1}, {2, 3}}},
      {"LOGICAL", {0, 1, 2, 3}, {{0}, {1}, {2}, {3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeTopology topo = twoByTwo();
    StartdLinuxCpuAffinity table(&topo);
    table.setMode(c.mode);
    EXPECT_EQ(table.cpuCount(), -1) << "built on the first reservation, not before";
    ASSERT_EQ(table.reserveCpu("h.1.0"), static_cast<int>(c.lcpus.size()) - 1);
    EXPECT_EQ(table.cpuCount(), static_cast<int>(c.lcpus.size()));
    std::vector<StartdLinuxCpuAffinity::Entry> e = table.entries();
    ASSERT_EQ(e.size(), c.lcpus.size());
    for (size_t i = 0; i < e.size(); i++) {
      EXPECT_EQ(e[i].lcpu, c.lcpus[i]);
      EXPECT_EQ(cpusOf(e[i].mask), c.masks[i]);
      EXPECT_EQ(e[i].pid, 0);
    }
    EXPECT_EQ(topo.restored, 1) << "the probe gives the startd its own mask back";
  }
}

TEST(StartdCpuAffinity, LogicalAdmitsOneStepPerCpuAndRefusesTheNext) {
  FakeTopology topo = twoByTwo();
  StartdLinuxCpuAffinity table(&topo);
  table.setMode("LOGICAL");
  for (int i = 0; i < 4; i++) EXPECT_EQ(table.reserveCpu(("h." + std::to_string(i) + ".0").c_str()), 3 - i);
  EXPECT_EQ(table.reserveCpu("h.4.0"), -1);
  EXPECT_EQ(table.available(), 0);
  EXPECT_EQ(table.reserveCpu("h.0.0"), 0) << "a step holding a reservation keeps it, not a second one";
  EXPECT_EQ(table.releaseCpu("h.2.0"), 1);
  EXPECT_EQ(table.reserveCpu("h.4.0"), 0);
}

TEST(StartdCpuAffinity, EachStartBindsItsStarterToADifferentFreeEntry) {
  FakeTopology topo = twoByTwo();
  StartdLinuxCpuAffinity table(&topo);
  table.setMode("PHYSICAL");
  ASSERT_EQ(table.reserveCpu("h.1.0"), 1);
  ASSERT_EQ(table.reserveCpu("h.2.0"), 0);
  EXPECT_EQ(table.setAffinity("h.1.0", 101), 0);
  EXPECT_EQ(table.setAffinity("h.2.0", 102), 0);
  EXPECT_EQ(cpusOf(topo.bound[101]), (std::vector<int>{0, 1}));
  EXPECT_EQ(cpusOf(topo.bound[102]), (std::vector<int>{2, 3}));
  EXPECT_EQ(table.entries()[1].pid, 102);
  // The removal frees the entry; the reaper's call afterwards finds nothing.
  EXPECT_EQ(table.clearAffinity("h.1.0", 101), 1);
  EXPECT_EQ(table.clearAffinity("UNSPEC", 101), -1);
  EXPECT_EQ(table.available(), 1);
  // A reaped starter whose step was never removed gives its CPU back through the reaper.
  EXPECT_EQ(table.clearAffinity("UNSPEC", 102), 2);
  EXPECT_EQ(table.entries()[1].pid, 0);
}

// Every way a CPU is given back, in the orders the startd can run them: the count ends at the
// CPU count and never goes above it.
TEST(StartdCpuAffinity, EveryReleaseGivesTheCpuBackOnce) {
  enum Op { RESERVE, BIND, FAIL_BIND, REJECT, REMOVE, REAP };
  const struct {
    const char* name;
    std::vector<Op> ops;
  } cases[] = {
      {"rejected before its start", {RESERVE, REJECT, REMOVE, REAP}},
      {"rejected after a start whose status could not be written", {RESERVE, BIND, REJECT, REMOVE, REAP}},
      {"a failed bind, then the rejection and removal", {RESERVE, FAIL_BIND, REJECT, REMOVE, REAP}},
      {"removed without a start", {RESERVE, REMOVE, REAP}},
      {"reaped, then removed", {RESERVE, BIND, REAP, REMOVE}},
      {"removed, then reaped", {RESERVE, BIND, REMOVE, REAP}},
      {"rejected twice", {RESERVE, REJECT, REJECT, REMOVE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTopology topo = twoByTwo();
    topo.failBind = {66};
    StartdLinuxCpuAffinity table(&topo);
    table.setMode("LOGICAL");
    ASSERT_EQ(table.reserveCpu("h.9.0"), 3) << "another step holds a CPU throughout";
    ASSERT_EQ(table.setAffinity("h.9.0", 99), 0);
    pid_t pid = 0;
    for (Op op : c.ops) {
      switch (op) {
        case RESERVE: ASSERT_EQ(table.reserveCpu("h.1.0"), 2); break;
        case BIND:
          pid = 55;
          EXPECT_EQ(table.setAffinity("h.1.0", pid), 0);
          break;
        case FAIL_BIND:
          pid = 66;
          EXPECT_EQ(table.setAffinity("h.1.0", pid), -1);
          break;
        case REJECT: table.releaseCpu("h.1.0"); break;
        case REMOVE: table.clearAffinity("h.1.0", pid); break;
        case REAP: table.clearAffinity("UNSPEC", pid); break;
      }
      EXPECT_LE(table.available(), 3) << "after op " << op;
    }
    EXPECT_EQ(table.available(), 3);
    EXPECT_EQ(table.entries()[0].pid, 99) << "the other step keeps its entry";
  }
}

TEST(StartdCpuAffinity, ARecoveredStarterTakesTheEntryOfItsMask) {
  FakeTopology topo = twoByTwo();
  topo.bound[4242] = maskOf({2});
  StartdLinuxCpuAffinity table(&topo);
  table.setMode("LOGICAL");
  ASSERT_EQ(table.reserveCpu("h.3.0"), 3);
  EXPECT_EQ(table.recoverCpu("h.3.0", 4242), 3);
  std::vector<StartdLinuxCpuAffinity::Entry> e = table.entries();
  EXPECT_EQ(e[2].pid, 4242);
  EXPECT_EQ(e[0].pid + e[1].pid + e[3].pid, 0);
  // The next start is bound elsewhere, and the recovered step's end frees entry 2.
  ASSERT_EQ(table.reserveCpu("h.4.0"), 2);
  ASSERT_EQ(table.setAffinity("h.4.0", 5000), 0);
  EXPECT_EQ(cpusOf(topo.bound[5000]), std::vector<int>{0});
  EXPECT_EQ(table.clearAffinity("h.3.0", 4242), 3);
  EXPECT_EQ(table.entries()[2].pid, 0);
}

TEST(StartdCpuAffinity, ATableThatCannotBeBuiltRefusesEveryStepAndIsRetried) {
  const struct {
    const char* name;
    const char* mode;
    unsigned vendor;
    int failProbeCpu;
    bool failOwnRead;
  } cases[] = {
      {"a CPU that cannot be bound during the probe", "LOGICAL", kIntel, 2, false},
      {"the startd's own mask unreadable", "LOGICAL", kIntel, -1, true},
      {"an unknown vendor folded by package", "PHYSICAL", 0x12345678, -1, false},
      {"the setting off", "NONE", kIntel, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTopology topo = twoByTwo();
    topo.vendor = c.vendor;
    topo.failProbeCpu = c.failProbeCpu;
    topo.failOwnRead = c.failOwnRead;
    StartdLinuxCpuAffinity table(&topo);
    table.setMode(c.mode);
    EXPECT_EQ(table.reserveCpu("h.1.0"), -1);
    EXPECT_EQ(table.available(), -1);
    EXPECT_EQ(table.setAffinity("h.1.0", 77), -2);
    EXPECT_TRUE(topo.bound.empty());
    // Mended, the next reservation builds it.
    topo.vendor = kIntel;
    topo.failProbeCpu = -1;
    topo.failOwnRead = false;
    table.setMode("LOGICAL");
    EXPECT_EQ(table.reserveCpu("h.1.0"), 3);
  }
}

TEST(StartdCpuAffinity, AnUnknownVendorStillWorksLogicallyWithoutPackages) {
  FakeTopology topo = twoByTwo();
  topo.vendor = 0;
  StartdLinuxCpuAffinity table(&topo);
  table.setMode("LOGICAL");
  EXPECT_EQ(table.reserveCpu("h.1.0"), 3);
  for (const StartdLinuxCpuAffinity::Entry& e : table.entries()) EXPECT_EQ(e.pcpu, -1);
}

TEST(StartdCpuAffinity, PackageNumbersFollowTheLogicalCountOfCpuid) {
  const struct {
    int nlogical, apic, physical;
  } cases[] = {{0, 5, 5}, {1, 5, 5}, {2, 5, 2}, {3, 5, 1}, {4, 9, 2}, {200, 0x83, 0}, {200, 0xff, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nlogical);
    FakeTopology topo(1, {c.apic}, c.nlogical);
    StartdLinuxCpuAffinity table(&topo);
    EXPECT_EQ(table.TEST_discoverPhysicalCpu(), c.physical);
  }
}

TEST(StartdCpuAffinity, MasksPrintAsDigitsFromTheCpuCountDown) {
  FakeTopology topo(2, {0, 1}, 1);
  StartdLinuxCpuAffinity table(&topo);
  table.setMode("LOGICAL");
  ASSERT_EQ(table.reserveCpu("h.1.0"), 1);
  EXPECT_STREQ(table.printCpuMask(maskOf({0})).c_str(), "001");
  EXPECT_STREQ(table.printCpuMask(maskOf({1})).c_str(), "010");
  EXPECT_STREQ(table.printCpuMask(maskOf({})).c_str(), "000");
  EXPECT_STREQ(table.printCpuMask(maskOf({4})).c_str(), "10000") << "a higher CPU widens the text";
}

// The starter table with CPU affinity on a one-CPU machine: the second step admitted while the
// first holds the CPU is rejected with reason 25 (its status ends and removes it, giving back
// nothing); the first step's removal frees the CPU for the next.
TEST(StartdCpuAffinity, TheStarterTableRejectsAStepFindingNoFreeCpu) {
  char tmpl[] = "/tmp/qvaffinity_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ConfigTestFiles config;
  Startd startd;
  startd.TEST_setMachineName("localhost");
  startd.TEST_setExecuteDirectory((dir + "/execute").c_str());
  startd.TEST_setTerminatedDir((dir + "/execute/terminated").c_str());
  std::filesystem::create_directories(dir + "/execute/terminated");
  auto* set = new ConfigSet();
  ASSERT_EQ(set->load(config.write("Qorva_config", "").c_str()), 0);
  ConfigSet::install(set);
  auto* policy = new QvRunpolicy();
  policy->get_ref("test");
  policy->set_max_starters(4);
  FakeTopology topo(1, {0}, 1);
  StarterTable& table = startd.starterTable();
  table.setRunpolicy(policy);
  table.TEST_setCpuAffinity(std::make_unique<StartdLinuxCpuAffinity>(&topo));
  table.cpuAffinity().setMode("LOGICAL");

  std::vector<StartdStep*> steps;
  for (int i = 1; i <= 3; i++) {
    const std::string file = dir + "/execute/job_status.localhost." + std::to_string(i) + ".0";
    ASSERT_EQ(TEST_writeStepStatusFile(file, "localhost", 1000 + i, Status::PENDING), 0);
    auto* step = new StartdStep(0);
    ASSERT_EQ(step->reconstruct(file.c_str(), (dir + "/execute").c_str()), 1);
    steps.push_back(step);
  }
  ASSERT_EQ(table.addEntry(steps[0]), 1);
  EXPECT_EQ(table.cpuAffinity().available(), 0);
  EXPECT_EQ(table.addEntry(steps[1]), -2);
  EXPECT_EQ(steps[1]->machineStatusEntry()->state(), Status::REJECTED);
  EXPECT_EQ(table.size(), 1) << "the rejection's status ends the step, which leaves through removal";
  EXPECT_EQ(table.cpuAffinity().available(), 0) << "reason 25 gave nothing back";
  table.removeEntry(steps[0]);
  EXPECT_EQ(table.cpuAffinity().available(), 1);
  EXPECT_EQ(table.addEntry(steps[2]), 1);
  table.removeEntry(steps[2]);
  EXPECT_EQ(table.cpuAffinity().available(), 1);

  // The rejection's report to the schedd (which does not exist here) is still being retried
  // on its sending thread, which asks the startd whether it is ending: the queues stop before
  // the startd goes.
  EXPECT_EQ(MachineQueue::stopEveryQueue(10000), 0);
  for (StartdStep* s : steps) s->rel_ref("test");
  table.setRunpolicy(nullptr);
  policy->rel_ref("test");
  ConfigSet::TEST_uninstall();
  std::filesystem::remove_all(dir);
}

}  // namespace
