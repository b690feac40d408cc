// Machines alike in all a class walk reads share one walk within a pass: the placements, run
// stamps and deferrals of a few cycles must be the same whether every machine walks its own
// queue or like machines take the walk of the first. Each case makes the last machine (hostE)
// differ from the others in one thing the walk reads (hostE alone also has more consumable
// memory), or makes a step judged by something of one machine alone. The traces change none
// of it: the same cycles with the negotiation, step and resource traces on place alike, take
// the same walks, and a machine that takes a walk says so in one line.
#include "cm/core/testing/CmTestCluster.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"

namespace {

struct LikeCase {
  const char* name;
  const char* requirements;
  // Makes the odd machine differ (others: hostB, hostC, hostD) or shapes the steps.
  std::function<void(cmMachine* odd, const std::vector<cmMachine*>& others, const std::vector<cmStep*>& steps)> shape;
  const char* firstOn;  // where the first step runs after the first cycle ("" nowhere)
  bool walksShared;     // whether the grouped run must take a walk from a like machine
};

class CmLikeMachines : public cm_test::CmClusterTest, public ::testing::WithParamInterface<LikeCase> {
 protected:
  std::string extraConfig() const override { return "NEGOTIATOR_RESCAN_QUEUE_INTERVAL = 30\n"; }
  std::string debugFlags() const override { return flags_; }
  std::string adminFile() const override {
    std::string admin = "hostA: type = machine\n";
    for (const char* name : {"hostB", "hostC", "hostD", "hostE"})
      admin += std::string(name) + ": type = machine\n  class = No_Class(2)\n  resources = ConsumableMemory(" +
               (name[4] == 'E' ? "4096" : "256") + ")\n";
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
    cm::TEST_groupLikeMachines(true);
  }
  cmMachine* onPath(const char* name) {
    reportIdleStartd(name, 4);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    m->set_architecture("x86_64");
    m->set_opsys("Linux");
    m->set_real_memory(1024);
    m->set_cpus(4);
    return m;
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
  // Where each step is after each of three cycles, and which run classes are stamped and
  // deferred after them.
  std::string run(const LikeCase& k, bool group, int* shared) {
    cm::TEST_groupLikeMachines(group);
    std::vector<cmMachine*> others;
    for (const char* name : {"hostB", "hostC", "hostD"}) others.push_back(onPath(name));
    cmMachine* odd = onPath("hostE");
    std::vector<cmStep*> steps = {idle(1, k.requirements), idle(2, k.requirements)};
    k.shape(odd, others, steps);
    const int before = cm::TEST_likeWalksTaken();
    std::ostringstream out;
    for (int cycle = 0; cycle < 3; cycle++) {
      clock_.advance(1);
      c_->do_negotiations();
      out << "cycle " << cycle << ":";
      for (cmStep* s : steps) {
        out << " [" << s->state();
        for (int i = 0; i < s->run_mach_count && i < static_cast<int>(s->run_mach.size()); i++)
          out << " " << s->run_mach[i]->name().c_str();
        out << "]";
      }
      for (const char* name : {"hostB", "hostC", "hostD", "hostE"}) {
        const RunClassRec* rc = machine(name)->runClass("No_Class");
        out << " " << name << (rc->run_stamp != 0.0 ? "s" : "-") << (rc->defer_stamp != 0 ? "d" : "-");
      }
      out << "\n";
    }
    *shared = cm::TEST_likeWalksTaken() - before;
    return out.str();
  }
  // Runs the case again with debugFlags() flags, in a negotiator of its own.
  std::string rerun(const LikeCase& k, bool group, const char* flags, int* shared) {
    TearDown();
    flags_ = flags;
    SetUp();
    return run(k, group, shared);
  }
  ManualClock clock_;
  std::string flags_ = "D_FULLDEBUG";
};

TEST_P(CmLikeMachines, GroupedAndUngroupedWalksPlaceAlike) {
  const LikeCase& k = GetParam();
  int sharedAlone = 0, sharedGrouped = 0;
  const std::string alone = run(k, false, &sharedAlone);
  EXPECT_EQ(sharedAlone, 0);
  TearDown();
  SetUp();
  const std::string grouped = run(k, true, &sharedGrouped);
  EXPECT_EQ(grouped, alone) << "each machine on its own:\n" << alone << "grouped:\n" << grouped;
  // The first cycle's placement of the first step, as the case says.
  const std::string first = alone.substr(0, alone.find(']'));
  if (*k.firstOn == '\0')
    EXPECT_EQ(first.find(" host"), std::string::npos) << alone;
  else
    EXPECT_NE(first.find(std::string(" ") + k.firstOn), std::string::npos) << alone;
  if (k.walksShared) {
    EXPECT_GT(sharedGrouped, 0) << "like machines walked each on its own";
  }
}

TEST_P(CmLikeMachines, TracesChangeNoPlacement) {
  const LikeCase& k = GetParam();
  int sharedQuiet = 0, sharedTraced = 0;
  const std::string quiet = run(k, true, &sharedQuiet);
  const std::string traced = rerun(k, true, "D_FULLDEBUG D_NEGOTIATE D_PROC D_RESOURCE", &sharedTraced);
  EXPECT_EQ(traced, quiet) << "trace off:\n" << quiet << "trace on:\n" << traced;
  EXPECT_EQ(sharedTraced, sharedQuiet) << "the trace changed which walks were taken";
  // One line for each walk taken, none for a walk not taken.
  EXPECT_EQ(count("takes the walk of like machine"), sharedTraced) << log();
  if (k.walksShared) {
    EXPECT_GT(sharedTraced, 0);
  }
}

void PrintTo(const LikeCase& k, std::ostream* os) { *os << k.name; }

auto none = [](cmMachine*, const std::vector<cmMachine*>&, const std::vector<cmStep*>&) {};

INSTANTIATE_TEST_SUITE_P(
    ByAttribute, CmLikeMachines,
    ::testing::Values(LikeCase{"NoneFit", "(Arch == \"sparc\")", none, "", true},
                      LikeCase{"AllFit", "", none, "hostB", true},
                      LikeCase{"Arch", "(Arch == \"ppc64\")",
                               [](cmMachine* odd, const std::vector<cmMachine*>&, const std::vector<cmStep*>&) {
                                 odd->set_architecture("ppc64");
                               },
                               "hostE", true},
                      LikeCase{"OpSys", "(OpSys == \"AIX\")",
                               [](cmMachine* odd, const std::vector<cmMachine*>&, const std::vector<cmStep*>&) {
                                 odd->set_opsys("AIX");
                               },
                               "hostE", true},
                      LikeCase{"Memory", "(Memory >= 4096)",
                               [](cmMachine* odd, const std::vector<cmMachine*>&, const std::vector<cmStep*>&) {
                                 odd->set_real_memory(8192);
                               },
                               "hostE", true},
                      LikeCase{"Cpus", "(Cpus >= 8)",
                               [](cmMachine* odd, const std::vector<cmMachine*>&, const std::vector<cmStep*>&) {
                                 odd->set_cpus(16);
                               },
                               "hostE", true},
                      // Two kinds of machine, two alike of each: the walks are taken within each kind.
                      LikeCase{"TwoKinds", "(Arch == \"ppc64\")",
                               [](cmMachine* odd, const std::vector<cmMachine*>& others, const std::vector<cmStep*>&) {
                                 others[2]->set_architecture("ppc64");
                                 odd->set_architecture("ppc64");
                               },
                               "hostD", true},
                      LikeCase{"MachineName", "(Machine == \"hostE\")", none, "hostE", false},
                      LikeCase{"StartText", "",
                               [](cmMachine* odd, const std::vector<cmMachine*>& others, const std::vector<cmStep*>&) {
                                 for (cmMachine* m : others) m->start_expr = "START = (1 == 0)";
                                 odd->start_expr = "START = (1 == 1)";
                               },
                               "hostE", true},
                      LikeCase{
                          "Swap", "",
                          [](cmMachine*, const std::vector<cmMachine*>& others, const std::vector<cmStep*>& steps) {
                            for (cmMachine* m : others) m->set_swap_space(10);
                            for (cmStep* s : steps) s->stepVars().imageSize = 1000;
                          },
                          "hostE", true},
                      LikeCase{
                          "Disk", "",
                          [](cmMachine*, const std::vector<cmMachine*>& others, const std::vector<cmStep*>& steps) {
                            for (cmMachine* m : others) m->set_disk(10);
                            for (cmStep* s : steps) s->disk_needed = 1000;
                          },
                          "hostE", true},
                      // Steps rejected by one machine are judged by that machine's name: its walk is no
                      // other machine's.
                      LikeCase{"RejectedByOne", "",
                               [](cmMachine*, const std::vector<cmMachine*>&, const std::vector<cmStep*>& steps) {
                                 for (cmStep* s : steps)
                                   s->rejected_machs.push_back(cmStep::Rejection{"hostB", qv_time()});
                               },
                               "hostC", false},
                      // Consumables are judged on each machine (hostE alone has the memory asked).
                      LikeCase{"Consumables", "",
                               [](cmMachine*, const std::vector<cmMachine*>&, const std::vector<cmStep*>& steps) {
                                 for (cmStep* s : steps) {
                                   auto* t = new Task();
                                   t->addResourceReq("ConsumableMemory", 1024);
                                   s->nodes.at(0)->tasks.append(t);
                                 }
                               },
                               "hostE", false}),
    [](const ::testing::TestParamInfo<LikeCase>& info) { return std::string(info.param.name); });

}  // namespace
