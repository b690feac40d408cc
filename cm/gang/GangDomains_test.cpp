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

#include "cm/core/CmAccounting.h"
#include "cm/core/testing/CmTestCluster.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::countOf;
using qv_test::has;

class GangDomains : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\nMAX_NEGOTIATOR_LOG = 100000000\n";
  }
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
  // An idle step of job number and class cls with a hard limit: one task on each of machines.
  cmStep* submit(int number, int64_t limit, const char* cls, int machines = 1) {
    return step(number, STATE_IDLE, {}, [&](cmJob* job, cmStep* s) {
      job->queueDate = now_ - 1000 + number;
      s->stepVars().wallClockLimit.setHard(limit);
      s->stepVars().wallClockLimit.setSoft(limit);
      s->stepVars().jobClass = cls;
      if (machines > 1) s->type = Step::PARALLEL;
      auto* n = new Node();
      n->minInstances = n->maxInstances = machines;
      n->initiatorCount = 1;
      s->nodes.append(n);
    });
  }
  std::string cycle() {
    const size_t mark = log().size();
    c_->scheduler()->do_dispatching();
    return log().substr(mark);
  }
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

TEST_F(GangDomains, ACandidateThatStartsLeavesItsRecordSpareAndTheNextIsATopDogToo) {
  reportIdleStartd("hostF", 1);
  machine("hostF")->set_disk(1 << 20);
  const int dx = classDomain("x");
  ASSERT_EQ(classDomain("w"), dx);
  ASSERT_EQ(classDomain("y"), dx);
  // x runs on hostD only, w on hostF only; y could run on either but both are taken by then.
  cmStep* a = submit(1, 100, "x");
  cmStep* b = submit(2, 100, "w");
  cmStep* c = submit(3, 60, "y");
  const std::string text = cycle();
  ASSERT_TRUE(started(a)) << text;
  ASSERT_TRUE(started(b)) << text;
  EXPECT_TRUE(waiting(c)) << text;
  // The two that started did not use up the domain's top dog: each was tried as one, with one
  // record made for the cycle, and the third, which cannot start, keeps that record.
  for (cmStep* s : {a, b, c}) {
    EXPECT_TRUE(has(text, topDog(s, dx))) << id(s) << text;
    EXPECT_FALSE(has(text, secondary(s, dx))) << id(s) << text;
  }
  const std::string made = "Gang::do_dispatching: new backfill_pointer = ";
  const size_t first = text.find(made);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(made, first + 1), std::string::npos) << text;
  EXPECT_TRUE(has(text, "Step " + id(c) + " delay start time is ")) << text;
  complete(a);
  complete(b);
}

// A PREEMPT_CLASS name that names no class record is looked up again at every cycle until the
// class exists; "allclasses" needs no record and a resolved rule is left as it is.
TEST_F(GangDomains, AnUnresolvedPreemptClassNameIsRetriedEachCycleUntilTheClassExists) {
  ClassRec* x = c_->do_find_class("x");
  ASSERT_NE(x, nullptr);
  ClassRec* z = c_->do_find_class("z");
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(c_->do_find_class("ghost"), nullptr);
  c_->lockQueues("test");
  auto* rule = new PreemptClassRec();
  rule->names = {"ghost", "allclasses", "z"};
  rule->classes = {nullptr, nullptr, nullptr};
  rule->types = {0, 1, 0};
  rule->methods = {0, 0, 0};
  rule->preemption_priority = {0, 1, 2};
  delete x->preempt_rules;
  x->preempt_rules = rule;
  x->preempt_class_unresolved = 1;
  // z's rule names only allclasses: resolved once, never marked again.
  auto* zrule = new PreemptClassRec();
  zrule->names = {"allclasses"};
  zrule->classes = {nullptr};
  zrule->types = {1};
  zrule->methods = {0};
  zrule->preemption_priority = {0};
  delete z->preempt_rules;
  z->preempt_rules = zrule;
  z->preempt_class_unresolved = 1;
  c_->unlockQueues("test");

  for (int turn = 1; turn <= 2; turn++) {
    SCOPED_TRACE(turn);
    const std::string text = cycle();
    EXPECT_TRUE(has(text, "Gang::do_dispatch: set up class name = x\n")) << text;
    EXPECT_TRUE(has(text, "Class name x has preempt_class ghost with preemption_type 0 and preemption_priority 0\n"))
        << text;
    EXPECT_TRUE(
        has(text, "Class name x has preempt_class allclasses with preemption_type 1 and preemption_priority 1\n"))
        << text;
    EXPECT_EQ(x->preempt_class_unresolved, 1);
    ASSERT_EQ(rule->classes.size(), 3u);
    EXPECT_EQ(rule->classes[0], nullptr);
    EXPECT_EQ(rule->classes[1], nullptr);
    // The names that are known resolve in the same pass.
    EXPECT_EQ(rule->classes[2], z);
    EXPECT_EQ(z->preempt_class_unresolved, 0);
    ASSERT_EQ(zrule->classes.size(), 1u);
    EXPECT_EQ(zrule->classes[0], nullptr);
  }

  c_->lockQueues("test");
  ClassRec* ghost = c_->do_get_class("ghost");
  c_->unlockQueues("test");
  const std::string text = cycle();
  EXPECT_EQ(x->preempt_class_unresolved, 0) << text;
  ASSERT_EQ(rule->classes.size(), 3u);
  EXPECT_EQ(rule->classes[0], ghost);
  EXPECT_EQ(rule->classes[1], nullptr);
  EXPECT_EQ(rule->classes[2], z);
  // Once resolved the rule is not looked at again: an entry cleared by hand stays cleared.
  rule->classes[2] = nullptr;
  cycle();
  EXPECT_EQ(rule->classes[2], nullptr);
  EXPECT_EQ(x->preempt_class_unresolved, 0);
}

// A top dog that cannot start reserves the machines it waits for and keeps its domain's record
// whether it found too few usable machines (-2) or no set with free cells for it (-9); one that
// finds too few eligible machines at all (-4) reserves nothing, and the next step of its domain
// is tried as the top dog in its place.
TEST_F(GangDomains, ATopDogShortOfUsableMachinesReservesButOneShortOfEligibleMachinesDoesNot) {
  reportIdleStartd("hostF", 1);
  machine("hostF")->set_disk(1 << 20);
  const int dy = classDomain("y");
  struct Case {
    const char* name;
    std::vector<const char*> blockers;  // the classes of the steps that hold hostD and hostF
    int machines;                       // y runs on hostD and hostF only
    const char* host;                   // the one machine its host list names, if any
    int rc;
    const char* refusal;  // logged for a -4
  };
  const Case cases[] = {
      {"both held by steps of its class: -2", {"y", "y"}, 2, nullptr, -2, ""},
      {"both held by other classes' steps: -9", {"x", "w"}, 2, nullptr, -9, ""},
      {"three machines, two eligible: -4",
       {"x", "w"},
       3,
       nullptr,
       -4,
       "Gang::schedule_by_nodes: not enough eligible machines for step "},
      // The named machine frees up later, but a host list it cannot use now is -4 all the same.
      {"its named machine held by a step of its class: -4",
       {"y", "w"},
       1,
       "hostD",
       -4,
       "Gang::schedule_by_hostlist: failed with return code=-4, number of possible nodes=0"},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<cmStep*> blockers;
    int64_t limit = 100;
    for (const char* cls : k.blockers) {
      blockers.push_back(submit(number++, limit, cls));
      limit += 100;
    }
    std::string text = cycle();
    int latestEnd = 0;
    for (cmStep* b : blockers) {
      ASSERT_TRUE(started(b)) << text;
      latestEnd = std::max(latestEnd, static_cast<int>(b->expected_end_time));
    }
    ASSERT_EQ(blockers[0]->run_mach[0], machine("hostD"));
    cmStep* big = submit(number++, 60, "y", k.machines);
    if (k.host != nullptr) big->host_list.push_back(k.host);
    cmStep* next = submit(number++, 60, "y");
    text = cycle();
    const bool kept = k.rc != -4;
    EXPECT_TRUE(waiting(big) && waiting(next)) << text;
    EXPECT_TRUE(has(text, topDog(big, dy))) << text;
    EXPECT_EQ(countOf(text, "Gang::schedule_top_dog: attempt to reserve machines for step " + id(big) +
                                " with scheduling rc=" + std::to_string(k.rc) + "\n"),
              kept ? 1 : 0)
        << text;
    EXPECT_EQ(has(text, "Step " + id(big) + " can't start. Reserve nodes\n"), kept) << text;
    if (!kept) {
      EXPECT_TRUE(has(text, k.refusal)) << text;
    }
    // Short of usable machines it waits for the later of the two ends.
    if (k.rc == -2) {
      EXPECT_TRUE(has(text, "Step " + id(big) + " delay start time is " + std::to_string(latestEnd) + ";")) << text;
    }
    EXPECT_EQ(has(text, secondary(next, dy)), kept) << text;
    EXPECT_EQ(has(text, topDog(next, dy)), !kept) << text;
    for (cmStep* s : blockers) complete(s);
    complete(big);
    complete(next);
  }
}

// The search over the disjoint sets, called as the cycle calls it (its locks held), for one
// step's candidates: placed (0), no slice fits (-1), no set of the step's domain holds a
// candidate (-2), and no set with enough machines (-9).
TEST_F(GangDomains, TheSearchOverTheSetsGivesEachResult) {
  reportIdleStartd("hostF", 1);
  machine("hostF")->set_disk(1 << 20);
  cmStep* rx = submit(1, 100, "x");
  std::string text = cycle();
  ASSERT_TRUE(started(rx)) << text;
  ASSERT_EQ(rx->run_mach[0], machine("hostD"));
  struct Case {
    const char* name;
    int machines;
    std::vector<const char*> candidates;
    int rc;
  };
  const Case cases[] = {
      {"a free candidate", 1, {"hostF"}, 0},
      {"the only candidate's cells are taken", 1, {"hostD"}, -1},
      {"a candidate of another domain only", 1, {"hostE"}, -2},
      {"no candidate", 1, {}, -2},
      {"more machines than the set holds", 3, {"hostD", "hostF"}, -9},
  };
  int number = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* s = submit(number++, 60, "y", k.machines);
    GangAccumulator acc(1);
    for (const char* m : k.candidates) acc.node[0].run_list.push_back(machine(m));
    const size_t mark = log().size();
    c_->lockQueues("test");
    gang()->lockSetPath("test");
    Step::writeLock(s, "test");
    const int rc = gang()->schedule_by_disjset(s, &acc, nullptr);
    Step::unlock(s, "test");
    gang()->unlockSetPath("test");
    c_->unlockQueues("test");
    text = log().substr(mark);
    EXPECT_EQ(rc, k.rc) << text;
    if (rc == 0) {
      EXPECT_EQ(acc.mpl_id, 0);
      EXPECT_EQ(acc.node[0].run_list, std::vector<cmMachine*>{machine("hostF")});
    }
    EXPECT_EQ(has(text, "Gang::schedule_by_disjset: failed to find scheduling machine set\n"), k.rc == -2) << text;
    // Nothing is booked by the search alone.
    EXPECT_TRUE(waiting(s));
    EXPECT_EQ(machine("hostF")->tasks_running, 0);
    complete(s);
  }
  complete(rx);
}

}  // namespace
