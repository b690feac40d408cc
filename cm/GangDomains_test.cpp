// Class domains under the gang scheduler, in process on a ManualClock: which classes the set-up
// joins into one domain (classes sharing a machine, also through a chain of machines), the
// node sets made per domain, and one top dog per domain and cycle: a step that cannot start
// keeps its domain's reservation, later steps of any class of that domain are scheduled beside
// it, and a step of another domain may still become that domain's top dog.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cm/CmAccounting.h"
#include "cm/CmTestCluster.h"
#include "cm/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

class GangDomains : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\n"; }
  // hostD runs x and y, hostF y and w: x, y and w are one domain. hostE runs z alone. hostP
  // runs a1 and b1, hostQ c1, hostR c1 and a1: a1, b1 and c1 are one domain, though c1 met
  // a1 only after a1 and b1 had been joined.
  std::string adminFile() const override {
    std::string text = "hostA: type = machine\n";
    for (const char* m : {"hostD: class = x(1) y(1)", "hostE: class = z(1)", "hostF: class = y(1) w(1)",
                          "hostP: class = a1(1) b1(1)", "hostQ: class = c1(1)", "hostR: class = c1(1) a1(1)"}) {
      std::string line = m;
      text += line.substr(0, 5) + ": type = machine\n " + line.substr(6) + "\n  max_starters = 1\n";
    }
    for (const char* c : {"a1", "b1", "c1", "w", "x", "y", "z"}) text += std::string(c) + ": type = class\n";
    return text + "alice: type = user\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    for (const char* m : {"hostD", "hostE"}) {
      reportIdleStartd(m, 1);
      machine(m)->set_disk(1 << 20);
    }
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  Gang* gang() { return static_cast<Gang*>(c_->scheduler()); }
  int classDomain(const char* name) {
    ClassRec* r = c_->do_find_class(name);
    EXPECT_NE(r, nullptr) << name;
    return r != nullptr ? r->domain : -100;
  }
  // An idle one-task step of job number and class cls with a hard limit.
  cmStep* submit(int number, int64_t limit, const char* cls) {
    return step(number, STATE_IDLE, {}, [&](cmJob* job, cmStep* s) {
      job->queueDate = now_ - 1000 + number;
      s->stepVars().wallClockLimit.setHard(limit);
      s->stepVars().wallClockLimit.setSoft(limit);
      s->stepVars().jobClass = cls;
      auto* n = new Node();
      n->minInstances = n->maxInstances = 1;
      n->initiatorCount = 1;
      s->nodes.append(n);
    });
  }
  std::string cycle() {
    const size_t mark = log().size();
    c_->scheduler()->do_dispatching();
    return log().substr(mark);
  }
  static bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  bool waiting(cmStep* s) const { return s->state() == STATE_IDLE && s->run_mach_count == 0; }
  static std::string id(cmStep* s) { return s->id().c_str(); }
  static std::string topDog(cmStep* s, int domain) {
    return "Scheduling top dog - step " + id(s) + " in domain " + std::to_string(domain) + " \n";
  }
  static std::string secondary(cmStep* s, int domain) {
    return "Scheduling secondary job - step " + id(s) + " in domain " + std::to_string(domain) + ";";
  }

  ManualClock clock_{1767000000};
};

TEST_F(GangDomains, ClassesThatShareAMachineShareADomainAndEachDomainHasItsOwnSets) {
  // Joined through machines: {x, y, w} by hostD and hostF; {a1, b1, c1} by hostP and hostR.
  struct Row {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"x", "y", true},   {"y", "w", true},  {"x", "w", true},   {"a1", "b1", true}, {"c1", "a1", true},
      {"b1", "c1", true}, {"x", "z", false}, {"z", "a1", false}, {"x", "a1", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " " + r.b);
    EXPECT_EQ(classDomain(r.a) == classDomain(r.b), r.same) << log();
  }
  // Gang numbering starts at 0 (the other schedulers' at 1).
  int lowest = Scheduler::kNoDomain;
  for (ClassRec* r : c_->classRecords()) lowest = std::min(lowest, r->domain);
  EXPECT_EQ(lowest, 0);
  // hostA's classes, {x y w}, {z}, {a1 b1 c1}.
  EXPECT_EQ(gang()->numDomains(), 4) << log();
  EXPECT_EQ(count("Number of domains is 4\n"), 1) << log();

  // Every set holds the machines of one domain only and carries that domain.
  std::map<int, std::set<std::string>> byDomain;
  for (int i = 0;; i++) {
    Gdisjset* s = c_->Gdisjsetpath.at(i, "test");
    if (s == nullptr) break;
    for (const char* name : {"hostA", "hostD", "hostE", "hostF", "hostP", "hostQ", "hostR"}) {
      cmMachine* m = machine(name);
      if (s->members().test(m->machine_index) == 0) continue;
      c_->lockQueues("test");
      const int d = Gang::machineDomain(m);
      c_->unlockQueues("test");
      EXPECT_EQ(s->domain, d) << name;
      byDomain[s->domain].insert(name);
    }
    s->rel_ref("test");
  }
  EXPECT_EQ(byDomain[classDomain("x")], (std::set<std::string>{"hostD", "hostF"}));
  EXPECT_EQ(byDomain[classDomain("z")], (std::set<std::string>{"hostE"}));
  EXPECT_EQ(byDomain[classDomain("a1")], (std::set<std::string>{"hostP", "hostQ", "hostR"}));
}

TEST_F(GangDomains, OneTopDogPerDomainAndCycleAcrossTheClassesOfADomain) {
  const int dx = classDomain("x");
  const int dz = classDomain("z");
  ASSERT_EQ(classDomain("y"), dx);
  ASSERT_NE(dz, dx);
  // hostD and hostE, one CPU slot each, are taken.
  cmStep* rx = submit(1, 100, "x");
  cmStep* rz = submit(2, 100, "z");
  std::string text = cycle();
  ASSERT_TRUE(started(rx)) << text;
  ASSERT_TRUE(started(rz)) << text;
  ASSERT_EQ(rx->run_mach[0], machine("hostD"));
  ASSERT_EQ(rz->run_mach[0], machine("hostE"));

  cmStep* wx = submit(3, 60, "x");
  cmStep* wy = submit(4, 60, "y");
  cmStep* wz = submit(5, 60, "z");
  for (int turn = 1; turn <= 2; turn++) {
    SCOPED_TRACE(turn);
    // Every cycle allows each domain a top dog again: x's step keeps its domain's reservation,
    // y's (another class of the domain) is scheduled beside it, z's is its own domain's top dog.
    text = cycle();
    EXPECT_TRUE(has(text, topDog(wx, dx))) << text;
    EXPECT_TRUE(has(text, "Step " + id(wx) + " delay start time is " + std::to_string(rx->expected_end_time))) << text;
    EXPECT_TRUE(has(text, secondary(wy, dx))) << text;
    EXPECT_FALSE(has(text, topDog(wy, dx))) << text;
    EXPECT_TRUE(has(text, topDog(wz, dz))) << text;
    EXPECT_FALSE(has(text, secondary(wz, dz))) << text;
    EXPECT_TRUE(has(text, "Step " + id(wz) + " delay start time is " + std::to_string(rz->expected_end_time))) << text;
    EXPECT_TRUE(has(text, "num_domains is 4, backfill_list size is 0\n")) << text;
    for (cmStep* w : {wx, wy, wz}) EXPECT_TRUE(waiting(w)) << id(w);
  }

  // Once z's machine is free its top dog starts there; x's domain is untouched.
  clock_.advance(100 * 1000);
  complete(rz);
  text = cycle();
  EXPECT_TRUE(started(wz)) << text;
  EXPECT_EQ(wz->run_mach[0], machine("hostE"));
  EXPECT_TRUE(waiting(wx) && waiting(wy)) << text;
  complete(wz);
  complete(rx);
}

TEST_F(GangDomains, ASetWhoseDomainItsMachinesNoLongerHaveStillServesTheirSteps) {
  // hostE's set carries another domain than hostE's class now has (as a set made before its
  // machines' classes were known does): z's step still finds it. A set of another domain
  // whose machines are not of the step's domain is never used.
  const int dz = classDomain("z");
  Gdisjset* hostESet = nullptr;
  for (int i = 0;; i++) {
    Gdisjset* s = c_->Gdisjsetpath.at(i, "test");
    if (s == nullptr) break;
    if (s->members().test(machine("hostE")->machine_index) != 0) hostESet = s;
    s->rel_ref("test");
  }
  ASSERT_NE(hostESet, nullptr);
  ASSERT_EQ(hostESet->domain, dz);
  hostESet->get_ref("test");  // the path's own reference goes with the dequeue
  ASSERT_EQ(c_->Gdisjsetpath.dequeue(hostESet), 1);
  hostESet->domain = dz + 1000;
  c_->Gdisjsetpath.enqueue(hostESet, nullptr);
  hostESet->rel_ref("test");
  cmStep* z = submit(1, 100, "z");
  std::string text = cycle();
  EXPECT_TRUE(started(z)) << text;
  ASSERT_EQ(z->run_mach_count, 1);
  EXPECT_EQ(z->run_mach[0], machine("hostE"));
  complete(z);
}

}  // namespace
