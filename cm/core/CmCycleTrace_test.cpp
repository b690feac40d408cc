// The negotiation trace of the hold-and-defer cycle over like machines: a run of machines that
// only look (every run class free and scanned, nothing new) logs the first machine's lines and
// one line for the rest; a walk logs each requirements text it parses once; and the trace on
// or off, the cycles place, stamp and defer alike.
#include "cm/core/testing/CmTestCluster.h"

#include <sstream>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"

namespace {

constexpr const char* kMachines[] = {"hostB", "hostC", "hostD", "hostE", "hostF"};
constexpr const char* kNoMatch = "(Arch == \"sparc\")";

class CmCycleTrace : public cm_test::CmClusterTest {
 protected:
  std::string extraConfig() const override { return "NEGOTIATOR_RESCAN_QUEUE_INTERVAL = 30\n"; }
  std::string debugFlags() const override { return flags_; }
  std::string adminFile() const override {
    std::string admin = "hostA: type = machine\n";
    for (const char* name : kMachines) admin += std::string(name) + ": type = machine\n  class = No_Class(2)\n";
    return admin;
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  // Puts every machine on the path, alike in all a walk reads.
  void machinesUp() {
    for (const char* name : kMachines) {
      reportIdleStartd(name, 4);
      cmMachine* m = machine(name);
      m->set_disk(1 << 20);
      m->set_architecture("x86_64");
      m->set_opsys("Linux");
      m->set_real_memory(1024);
      m->set_cpus(4);
    }
  }
  cmStep* idle(int number, const char* requirements) {
    clock_.advance(1);
    return step(number, STATE_IDLE, {}, [&](cmJob*, cmStep* s) {
      auto* n = new Node();
      n->requirements = requirements;
      n->minInstances = 1;
      n->maxInstances = 1;
      n->initiatorCount = 1;
      s->nodes.append(n);
    });
  }
  void cycle() {
    clock_.advance(1);
    c_->do_negotiations();
  }
  // Makes the next cycle walk name's class queue again (as a rescan request does).
  void rescan(const char* name) { machine(name)->runClass("No_Class")->scan_flags |= RunClassRec::kRescan; }
  // The log from its first line holding from (the lines of the cycles after a mark), without
  // the time headers.
  std::vector<std::string> linesFrom(size_t offset) const {
    std::vector<std::string> lines;
    std::istringstream in(log().substr(offset));
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 15 ? line.substr(15) : line);
    return lines;
  }
  // The lines of the first pass (pass=1) logged after offset that tell what each machine does.
  std::vector<std::string> firstPassMachineLines(size_t offset) const {
    std::vector<std::string> out;
    for (const std::string& line : linesFrom(offset)) {
      if (line.find("pass=0") != std::string::npos) break;
      if (line.find("Looking for step") != std::string::npos || line.find("Checking class") != std::string::npos ||
          line.find(" look as machine ") != std::string::npos)
        out.push_back(line);
    }
    return out;
  }

  ManualClock clock_;
  std::string flags_ = "D_FULLDEBUG D_NEGOTIATE";
};

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Once every machine has scanned its class, a cycle's pass logs the first machine's lines and
// one line for the four that look as it did; a machine with something new in the middle of
// the path logs its own lines and splits the run in two.
TEST_F(CmCycleTrace, MachinesThatOnlyLookShareOneLinePerRun) {
  struct Case {
    const char* name;
    const char* rescanned;  // a machine whose class is to be walked again, or null
    std::vector<std::string> lines;
  } cases[] = {
      {"all alike",
       nullptr,
       {"Looking for step to run on machine hostB, pass=1", "\tChecking class No_Class max=2 count=0 steps=2",
        "Machines hostC to hostF (4) look as machine hostB did, pass=1: every run class scanned, nothing new"}},
      {"hostD rescanned",
       "hostD",
       {"Looking for step to run on machine hostB, pass=1", "\tChecking class No_Class max=2 count=0 steps=2",
        "Machines hostC to hostC (1) look as machine hostB did, pass=1: every run class scanned, nothing new",
        "Looking for step to run on machine hostD, pass=1", "\tChecking class No_Class max=2 count=0 steps=2",
        "Looking for step to run on machine hostE, pass=1", "\tChecking class No_Class max=2 count=0 steps=2",
        "Machines hostF to hostF (1) look as machine hostE did, pass=1: every run class scanned, nothing new"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    machinesUp();
    cmStep* a = idle(1, kNoMatch);
    cmStep* b = idle(2, kNoMatch);
    cycle();
    // The first cycle scans every class: no machine only looks, so each logs its own lines.
    for (const char* name : kMachines)
      EXPECT_EQ(count(std::string("Looking for step to run on machine ") + name + ", pass="), 2) << log();
    EXPECT_EQ(count(" look as machine "), 0) << log();
    if (k.rescanned != nullptr) rescan(k.rescanned);
    const size_t mark = log().size();
    cycle();
    EXPECT_EQ(joinLines(firstPassMachineLines(mark)), joinLines(k.lines)) << log().substr(mark);
    // Pass 0 runs the same way.
    EXPECT_EQ(count(k.rescanned == nullptr ? "Machines hostC to hostF (4) look as machine hostB did, pass=0"
                                           : "Machines hostF to hostF (1) look as machine hostE did, pass=0"),
              1)
        << log().substr(mark);
    EXPECT_EQ(a->state(), STATE_IDLE);
    EXPECT_EQ(b->state(), STATE_IDLE);
  }
}

// A walk logs each requirements text it parses once, whatever the number of steps sharing it;
// the step trace (D_PROC) still names every step judged.
TEST_F(CmCycleTrace, AWalkLogsEachRequirementsTextOnce) {
  TearDown();
  flags_ = "D_FULLDEBUG D_NEGOTIATE D_PROC";
  SetUp();
  machinesUp();
  for (int i = 1; i <= 3; i++) idle(i, kNoMatch);
  idle(4, "(Arch == \"ppc64\")");
  cycle();
  // One walk a pass (the other machines take hostB's), two texts a walk.
  EXPECT_EQ(count("requirement str REQUIREMENTS = ((Arch == \"sparc\")) \n"), 2) << log();
  EXPECT_EQ(count("requirement str REQUIREMENTS = ((Arch == \"ppc64\")) \n"), 2) << log();
  EXPECT_EQ(count("\tRequirements FALSE; step skipped\n"), 8) << log();
  EXPECT_EQ(count("Machine hostB looking at step "), 8) << log();
}

// The trace on or off, the same cycles place the same steps on the same machines and leave
// the same run and defer stamps: steps no machine takes, one only hostE takes, and a rescan of
// a machine in the middle of a run of machines that only look.
TEST_F(CmCycleTrace, TheTraceChangesNoPlacement) {
  auto run = [&](const char* flags) {
    TearDown();
    flags_ = flags;
    SetUp();
    machinesUp();
    machine("hostE")->set_architecture("ppc64");
    std::vector<cmStep*> steps = {idle(1, kNoMatch), idle(2, kNoMatch), idle(3, "(Arch == \"ppc64\")"),
                                  idle(4, "(Arch == \"ppc64\")"), idle(5, "(Arch == \"ppc64\")")};
    std::ostringstream out;
    for (int n = 0; n < 4; n++) {
      if (n == 2) rescan("hostD");
      cycle();
      out << "cycle " << n << ":";
      for (cmStep* s : steps) {
        out << " [" << s->state();
        for (int i = 0; i < s->run_mach_count && i < static_cast<int>(s->run_mach.size()); i++)
          out << " " << s->run_mach[i]->name().c_str();
        out << "]";
      }
      for (const char* name : kMachines) {
        const RunClassRec* rc = machine(name)->runClass("No_Class");
        out << " " << name << (rc->run_stamp != 0.0 ? "s" : "-") << (rc->defer_stamp != 0 ? "d" : "-");
      }
      out << "\n";
    }
    return out.str();
  };
  const std::string quiet = run("D_FULLDEBUG");
  EXPECT_EQ(count("Looking for step"), 0);
  const std::string traced = run("D_FULLDEBUG D_NEGOTIATE D_PROC D_RESOURCE");
  EXPECT_GT(count(" look as machine "), 0) << "no run of machines that only look was traced:\n" << log();
  EXPECT_EQ(traced, quiet) << "trace off:\n" << quiet << "trace on:\n" << traced;
  // Two of the ppc64 steps run on hostE (two initiators), the rest wait.
  EXPECT_NE(quiet.find("cycle 0: [0] [0] [1 hostE] [1 hostE] [0]"), std::string::npos) << quiet;
}

}  // namespace
