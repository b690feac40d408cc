// The upkeep of the gang node sets: where a machine in no set goes (the only set, its
// domain's set, or the sets its running steps connect it to, merged), merging every set, and
// the reorganisation by connectivity groups with small groups combined to the subset size.
#include "cm/gang/GangUpkeep.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"

namespace {

class GangUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    room_.machineCount = [this] { return static_cast<int>(machines_.size()); };
    room_.machineAt = [this](int i) -> cmMachine* {
      return i >= 0 && i < static_cast<int>(machines_.size()) ? machines_[i] : nullptr;
    };
    room_.node_subset_size = 4;
    keeper_.runningSteps = [this](cmMachine* m) {
      std::vector<cmStep*> out = running_[m];
      for (cmStep* s : out) s->get_ref("test");
      return out;
    };
    keeper_.machineDomain = [this](cmMachine* m) { return domains_.count(m) ? domains_[m] : 0; };
  }
  void TearDown() override {
    path_.clear();
    for (cmStep* s : steps_) s->rel_ref("test");
    for (cmMachine* m : machines_) m->rel_ref("test");
  }
  std::vector<cmMachine*> addMachines(int n) {
    std::vector<cmMachine*> out;
    for (int i = 0; i < n; i++) {
      auto* m = new cmMachine();
      m->get_ref("test");
      m->setName(("n" + std::to_string(machines_.size())).c_str());
      m->machine_index = static_cast<int>(machines_.size());
      m->max_starters = m->max_smp_tasks = 1;
      m->max_mpl_cnt = 1;
      m->resetGangSlots();
      machines_.push_back(m);
      out.push_back(m);
    }
    room_.bitmap_length = static_cast<int>(machines_.size());
    return out;
  }
  // A step running on the machines (each machine lists it).
  cmStep* runOn(const std::vector<cmMachine*>& on) {
    auto* s = new cmStep();
    s->get_ref("test");
    s->setNumber(static_cast<int>(steps_.size()));
    s->run_mach = on;
    s->run_mach_count = static_cast<int>(on.size());
    for (cmMachine* m : on) running_[m].push_back(s);
    steps_.push_back(s);
    return s;
  }
  // A set of the domain holding the machines, on the path.
  Gdisjset* makeSet(const std::vector<cmMachine*>& members, int domain = 0) {
    auto* s = new Gdisjset(room_.bitmap_length, &room_);
    s->get_ref("test");
    s->domain = domain;
    s->lockSet("test");
    s->set_node_add(members);
    s->unlockSet("test");
    path_.enqueue(s, nullptr);
    s->rel_ref("test");
    return s;
  }
  void addNode(cmMachine* m) {
    m->lockMachine("test");
    keeper_.do_disjoint_add_node(m);
    m->unlockMachine("test");
  }
  // The member lists of the sets on the path, in path order.
  std::vector<std::string> layout() {
    std::vector<std::string> out;
    for (int i = 0;; i++) {
      Gdisjset* s = path_.at(i, "test");
      if (s == nullptr) break;
      out.push_back(s->members().output_vector().c_str());
      EXPECT_EQ(s->set_nodes, s->members().ones());
      s->rel_ref("test");
    }
    return out;
  }
  // The set holding machine m (null: none), and how many sets hold it.
  int holders(cmMachine* m) {
    int n = 0;
    for (int i = 0;; i++) {
      Gdisjset* s = path_.at(i, "test");
      if (s == nullptr) break;
      n += s->members().test(m->machine_index);
      s->rel_ref("test");
    }
    return n;
  }

  GangSetRoom room_;
  BTreeManager<Gdisjset, Gdisjset> path_{&set_mpl_compare};
  GangSetKeeper keeper_{path_, room_};
  std::vector<cmMachine*> machines_;
  std::vector<cmStep*> steps_;
  std::map<cmMachine*, std::vector<cmStep*>> running_;
  std::map<cmMachine*, int> domains_;
};

TEST_F(GangUpkeepTest, TheOnlySetTakesEveryMachine) {
  std::vector<cmMachine*> m = addMachines(3);
  makeSet({}, 7);
  domains_[m[0]] = 1;
  domains_[m[1]] = -1;
  runOn({m[2]});
  for (cmMachine* x : m) addNode(x);
  EXPECT_EQ(layout(), std::vector<std::string>{"0-2"});
}

TEST_F(GangUpkeepTest, AnIdleMachineGoesToItsDomainsSetElseTheFirstSet) {
  struct Case {
    const char* name;
    int domain;
    int wantSetDomain;
  };
  const std::vector<Case> cases = {
      {"its domain's set", 2, 2},
      {"no set of its domain: the first set on the path", 5, 1},
      {"no run classes: matches no set by domain", -1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    path_.clear();
    std::vector<cmMachine*> m = addMachines(3);
    Gdisjset* one = makeSet({m[0]}, 1);
    Gdisjset* two = makeSet({m[1]}, 2);
    domains_[m[2]] = k.domain;
    addNode(m[2]);
    Gdisjset* want = k.wantSetDomain == 1 ? one : two;
    EXPECT_TRUE(want->members().test(m[2]->machine_index));
    EXPECT_EQ(want->set_nodes, 2);
    EXPECT_EQ(holders(m[2]), 1);
    EXPECT_EQ(path_.count(), 2);
  }
}

TEST_F(GangUpkeepTest, RunningStepsMergeTheSetsTheyConnect) {
  std::vector<cmMachine*> m = addMachines(6);
  makeSet({m[0], m[1]}, 0);
  makeSet({m[2], m[3]}, 0);
  makeSet({m[4]}, 3);
  // m5 runs a step with m1 and m3 (two sets); another step on m2 and m3 (one set) must not
  // make that set a candidate twice.
  runOn({m[5], m[1], m[3]});
  runOn({m[2], m[3]});
  addNode(m[5]);
  std::vector<std::string> sets = layout();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], "4");
  EXPECT_EQ(sets[1], "0-3,5");
  for (cmMachine* x : m) EXPECT_EQ(holders(x), 1) << x->name().c_str();
}

TEST_F(GangUpkeepTest, AMachineWithStepsButNoConnectedSetFallsBack) {
  std::vector<cmMachine*> m = addMachines(3);
  makeSet({m[0]}, 1);
  makeSet({m[1]}, 2);
  domains_[m[2]] = 2;
  runOn({m[2]});  // connects to no other machine
  addNode(m[2]);
  EXPECT_EQ(layout(), (std::vector<std::string>{"0", "1-2"}));
}

TEST_F(GangUpkeepTest, MergeAllLeavesOneSetPerDomain) {
  struct Case {
    const char* name;
    std::vector<int> domains;  // of the sets {0, 1}, {2}, {3, 4}
    std::vector<std::string> want;
    std::vector<int> wantDomains;
    std::vector<int> wantCpus;
  };
  const std::vector<Case> cases = {
      {"one domain: one set", {4, 4, 4}, {"0-4"}, {4}, {5}},
      // The first set on the path (fewest machines first) leads its domain's merge.
      {"two domains: one set each", {4, 5, 4}, {"2", "0-1,3-4"}, {5, 4}, {1, 4}},
      {"three domains: nothing merges", {4, 5, 6}, {"2", "0-1", "3-4"}, {5, 4, 6}, {1, 2, 2}},
  };
  std::vector<cmMachine*> m = addMachines(5);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    path_.clear();
    makeSet({m[0], m[1]}, k.domains[0]);
    makeSet({m[2]}, k.domains[1]);
    makeSet({m[3], m[4]}, k.domains[2]);
    keeper_.merge_all_disjoint_sets();
    EXPECT_EQ(layout(), k.want);
    std::vector<int> domains, cpus;
    for (int i = 0;; i++) {
      Gdisjset* s = path_.at(i, "test");
      if (s == nullptr) break;
      domains.push_back(s->domain);
      cpus.push_back(s->set_cpus);
      s->rel_ref("test");
    }
    EXPECT_EQ(domains, k.wantDomains);
    EXPECT_EQ(cpus, k.wantCpus);
  }
}

TEST_F(GangUpkeepTest, ReorganiseRegroupsEachDomainAmongItself) {
  // Domain 1: nine idle machines 0-8; domain 2: five, 9-13. Regrouped together, 8-11 would
  // make a set of both domains.
  std::vector<cmMachine*> m = addMachines(14);
  makeSet({m.begin(), m.begin() + 9}, 1);
  makeSet({m.begin() + 9, m.end()}, 2);
  keeper_.reorganize_disjoint_sets();
  // Domain 1: {0-3} is split off (9 - 4 >= 4), {4-7} not (5 - 4 < 4); domain 2 keeps its five.
  EXPECT_EQ(layout(), (std::vector<std::string>{"0-3", "4-8", "9-13"}));
  for (int i = 0;; i++) {
    Gdisjset* s = path_.at(i, "test");
    if (s == nullptr) break;
    for (int b = 0; b < s->members().length(); b++) {
      if (s->members().test(b)) {
        EXPECT_EQ(s->domain, b < 9 ? 1 : 2) << b;
      }
    }
    s->rel_ref("test");
  }
}

TEST_F(GangUpkeepTest, ReorganiseCombinesSmallGroupsAndSplitsThemOff) {
  // Groups by connectivity, in index order: {0,1,2}, {3,4}, {5,6}, {7}, {8}; one machine set
  // of exactly the subset size (9-12) is never touched.
  std::vector<cmMachine*> m = addMachines(13);
  runOn({m[0], m[1]});
  runOn({m[1], m[2]});
  runOn({m[3], m[4]});
  runOn({m[5], m[6]});
  makeSet({m[9], m[10], m[11], m[12]});
  makeSet({m[0], m[1], m[2], m[3], m[4]});
  makeSet({m[5], m[6], m[7], m[8]});  // also 4: left alone as well
  ASSERT_EQ(path_.count(), 3);
  keeper_.reorganize_disjoint_sets();
  // Pool: only the 5-machine set. Its groups {0-2} and {3,4} combine to 5 machines, but the
  // pool would keep 0 < 4: nothing is split off. (Equal sets stand in the order they were made.)
  EXPECT_EQ(layout(), (std::vector<std::string>{"9-12", "5-8", "0-4"}));

  // Now pool all nine: {3+1} and {2+2}; the first is split off (9 - 4 >= 4), the second not
  // (5 - 4 < 4); the last 1 cannot reach 4 and stays in the pooled set.
  path_.clear();
  makeSet({m[9], m[10], m[11], m[12]});
  makeSet({m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]});
  keeper_.reorganize_disjoint_sets();
  EXPECT_EQ(layout(), (std::vector<std::string>{"9-12", "0-2,7", "3-6,8"}));
}

TEST_F(GangUpkeepTest, NothingToReorganise) {
  std::vector<cmMachine*> m = addMachines(4);
  Gdisjset* s = makeSet(m);
  const int id = s->set_id;
  keeper_.reorganize_disjoint_sets();
  Gdisjset* after = path_.at(0, "test");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->set_id, id);
  EXPECT_EQ(path_.count(), 1);
  after->rel_ref("test");
}

TEST_F(GangUpkeepTest, TheSetOfAStepsFirstMachine) {
  std::vector<cmMachine*> m = addMachines(4);
  Gdisjset* a = makeSet({m[0], m[1]});
  Gdisjset* b = makeSet({m[2]});
  struct Case {
    std::vector<cmMachine*> on;
    Gdisjset* want;
  };
  for (const Case& k : {Case{{m[1], m[2]}, a}, Case{{m[2], m[0]}, b}, Case{{m[3]}, nullptr}, Case{{}, nullptr}}) {
    cmStep* s = runOn(k.on);
    std::vector<Gdisjset*> found;
    EXPECT_EQ(keeper_.InitGangDisjSet(s, found), k.want != nullptr ? 0 : 1);
    ASSERT_EQ(found.size(), k.want != nullptr ? 1u : 0u);
    if (k.want != nullptr) {
      EXPECT_EQ(found[0], k.want);
    }
    for (Gdisjset* f : found) f->rel_ref("test");
  }
}

TEST_F(GangUpkeepTest, CombiningSmallGroups) {
  auto group = [](std::vector<int> bits) {
    BitVector b(16);
    for (int i : bits) b.set(i);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<int>> groups;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"largest first, fitting groups fill the room", {{0, 1, 2}, {3, 4}, {5, 6}, {7}, {8}}, {"0-2,7", "3-6"}},
      {"nothing fits: the last free group is taken", {{0, 1, 2}, {3, 4}}, {"0-4"}},
      {"one group alone cannot reach the size", {{0}}, {}},
      {"none", {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<BitVector> small, out;
    std::vector<int> counts, outCounts;
    for (const auto& g : k.groups) {
      small.push_back(group(g));
      counts.push_back(static_cast<int>(g.size()));
    }
    const int rc = GangSetKeeper::merge_subset_by_size(4, small, counts, out, outCounts);
    EXPECT_EQ(rc, k.want.empty() ? 0 : 1);
    std::vector<std::string> got;
    for (const BitVector& b : out) got.push_back(b.output_vector().c_str());
    EXPECT_EQ(got, k.want);
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(outCounts[i], out[i].ones());
  }
}

}  // namespace
