/*
 * Checks that resource fits are judged by arithmetic on small totals: 4 CPUs, 1024 of memory and 4
 * floating licenses. Most tests run a resolution pass: a node's requirements are marked
 * unresolved, the target's tentative bookings are cleared, the node is resolved, and the booking
 * is then inspected or undone. Real use goes through useResources and releaseResources instead and
 * is read back with usedNow. The fixture's machine and floating list are shared by all steps of a
 * test, so a booking left behind would change the next result. The last test leaves the resolver
 * out and builds machines from an installed configuration.
 */
#include "qvapi/machine/ResourceResolver.h"

#include <gtest/gtest.h>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"

namespace {

// A node of `tasks` tasks per machine whose tasks each ask for `amount` of `name`.
struct TestNode {
  TestNode(const char* name, int64_t amount, int tasks) {
    node.initiatorCount = tasks;
    Task* t = new Task();
    t->addResourceReq(name, amount);
    node.tasks.append(t);
  }
  Node node;
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A static call, so what it resets is not held by the fixture; it runs before and after each
    // test to keep one test's state out of the next.
    ResourceAmountTime::reset();
    string error;
    ASSERT_EQ(machine_.setResourceStatement("ConsumableCpus(4) ConsumableMemory(1024)", error), 2);
    ASSERT_EQ(ResourceResolver::configureFloating({"ConsumableLicenses(4)"}, floating_, error), 1);
  }
  void TearDown() override { ResourceAmountTime::reset(); }

  QvMachine machine_{"m1"};
  QvResourceList floating_;
  // Declared last because it is built from the addresses of the two members above, which it does
  // not own and which must outlive it.
  ResourceResolver resolver_{{&machine_}, &floating_};
};

// 2 per task on 4: two tasks fit, three do not, at every moment; a running step that holds
// everything blocks NOW but not IDEAL, nor FUTURE once it is released there; its release
// gives the amount back for NOW.
struct MomentCase {
  const char* resource;
  bool onMachine;
  int when;
  int tasks;
  bool runningStepHeld;  // "run.1" holds all 4 (released in the future view)
  int expect;            // resolveResources
  int howMany;           // resolveHowManyResources
};

// howMany does not depend on the row's task count: at 2 per task, a free 4 gives 4 / 2 = 2 even
// where 3 tasks are asked and refused. With run.1 holding all 4, NOW leaves 0 / 2 = 0.
const MomentCase kMoments[] = {
    {"ConsumableCpus", true, ResourceResolver::NOW, 2, false, 0, 2},
    {"ConsumableCpus", true, ResourceResolver::NOW, 3, false, -1, 2},
    {"ConsumableCpus", true, ResourceResolver::NOW, 1, true, -1, 0},
    {"ConsumableCpus", true, ResourceResolver::IDEAL, 2, true, 0, 2},
    {"ConsumableCpus", true, ResourceResolver::IDEAL, 3, true, -1, 2},
    {"ConsumableCpus", true, ResourceResolver::FUTURE, 2, true, 0, 2},
    {"ConsumableCpus", true, ResourceResolver::FUTURE, 3, true, -1, 2},
    {"ConsumableLicenses", false, ResourceResolver::NOW, 2, false, 0, 2},
    {"ConsumableLicenses", false, ResourceResolver::NOW, 3, false, -1, 2},
    {"ConsumableLicenses", false, ResourceResolver::NOW, 1, true, -1, 0},
    {"ConsumableLicenses", false, ResourceResolver::IDEAL, 2, true, 0, 2},
    {"ConsumableLicenses", false, ResourceResolver::IDEAL, 3, true, -1, 2},
    {"ConsumableLicenses", false, ResourceResolver::FUTURE, 2, true, 0, 2},
    {"ConsumableLicenses", false, ResourceResolver::FUTURE, 3, true, -1, 2},
};

TEST_F(ResolverTest, TwoPerTaskFitsTwoTasksOfFourAtEachMoment) {
  for (const MomentCase& c : kMoments) {
    SCOPED_TRACE(std::string(c.resource) + " when " + std::to_string(c.when) + " tasks " + std::to_string(c.tasks));
    // A null machine selects the floating resources in every resolver call below.
    QvMachine* where = c.onMachine ? &machine_ : nullptr;
    QvResourceList& list = c.onMachine ? machine_.resources() : floating_;
    if (c.runningStepHeld) {
      // Two tasks of 2 take the whole 4, so NOW has nothing left while the step runs.
      TestNode running(c.resource, 2, 2);
      ASSERT_EQ(resolver_.useResources(running.node, "run.1", where, 0), 0);
      // Must follow useResources and precede releaseFuture: the future view is copied from present
      // use, so it starts with run.1's 4, and the release then takes them off that view only.
      resolver_.initFuture();
      list.find(c.resource)->releaseFuture("run.1");
    }
    TestNode n(c.resource, 2, c.tasks);
    resolver_.initializeResourceReqState(n.node);
    resolver_.initResolveResources(where);
    // Asked before resolving, because the count is taken after tentative bookings: a node that had
    // already booked its 4 would lower it to 0.
    EXPECT_EQ(resolver_.resolveHowManyResources(n.node, c.when, where, 0), c.howMany);
    EXPECT_EQ(resolver_.resolveResources(n.node, c.when, where, 0), c.expect);
    // Needed after a refusal too, since requirements that fit stay booked; the next row uses the
    // same resources.
    resolver_.undoResolveResources(n.node, where, 0);

    if (c.runningStepHeld) {
      // The release gives the amount back: two tasks fit now again, three still do not.
      EXPECT_EQ(resolver_.releaseResources("run.1", where), 1);
      EXPECT_EQ(list.find(c.resource)->usedNow(0), 0u);
      TestNode two(c.resource, 2, 2), three(c.resource, 2, 3);
      resolver_.initializeResourceReqState(two.node);
      resolver_.initializeResourceReqState(three.node);
      EXPECT_EQ(resolver_.resolveResources(two.node, ResourceResolver::NOW, where, 0), 0);
      // Undone first, so that three is refused because it needs 6 of 4 and not because two still
      // has its 4 booked.
      resolver_.undoResolveResources(two.node, where, 0);
      EXPECT_EQ(resolver_.resolveResources(three.node, ResourceResolver::NOW, where, 0), -1);
    }
    EXPECT_EQ(list.find(c.resource)->resolved(0), 0u) << "undo leaves no tentative booking";
  }
}

TEST_F(ResolverTest, OnePassAddsUpNodesAndUndoGivesBack) {
  TestNode first("ConsumableCpus", 2, 2), second("ConsumableCpus", 1, 1);
  resolver_.initializeResourceReqState(first.node);
  resolver_.initializeResourceReqState(second.node);
  resolver_.initResolveResources(&machine_);
  // Books 2 x 2 = 4, the whole total, so the second node's single CPU finds 0 left although
  // nothing is really in use.
  ASSERT_EQ(resolver_.resolveResources(first.node, ResourceResolver::NOW, &machine_, 0), 0);
  EXPECT_EQ(resolver_.machineResourceReqSatisfied(first.node, 0), 0);
  EXPECT_EQ(resolver_.resolveResources(second.node, ResourceResolver::NOW, &machine_, 0), -1);
  // The answer comes from the node's own requirement state at that level, which the refusal left
  // unresolved.
  EXPECT_EQ(resolver_.machineResourceReqSatisfied(second.node, 0), -1);
  resolver_.undoResolveResources(first.node, &machine_, 0);
  EXPECT_EQ(resolver_.resolveResources(second.node, ResourceResolver::NOW, &machine_, 0), 0);
  // Nothing real was taken by the pass.
  EXPECT_EQ(machine_.getResource("ConsumableCpus", 0)->usedNow(0), 0u);
}

TEST_F(ResolverTest, TargetsAndFilters) {
  // A machine requirement the machine does not define cannot be met there; a floating one
  // is not the machine's business; a name outside the schedule-by list takes no part.
  TestNode gpu("ConsumableGpus", 1, 1);
  resolver_.initializeResourceReqState(gpu.node);
  EXPECT_EQ(resolver_.resolveResources(gpu.node, ResourceResolver::NOW, &machine_, 0), -1);
  EXPECT_EQ(resolver_.resolveHowManyResources(gpu.node, ResourceResolver::NOW, &machine_, 0), 0);
  EXPECT_EQ(resolver_.useResources(gpu.node, "s.1", &machine_, 0), -1);

  TestNode lic("ConsumableLicenses", 3, 1);
  resolver_.initializeResourceReqState(lic.node);
  // A floating name sets no limit on a machine target, hence INT_MAX and not 0, which would mean
  // the requirement cannot be met.
  EXPECT_EQ(resolver_.resolveHowManyResources(lic.node, ResourceResolver::NOW, &machine_, 0), INT_MAX);
  EXPECT_EQ(resolver_.floatingResourceReqSatisfied(lic.node), -1);
  EXPECT_EQ(resolver_.resolveResources(lic.node, ResourceResolver::NOW, nullptr, 0), 0);
  EXPECT_EQ(resolver_.floatingResourceReqSatisfied(lic.node), 0);

  std::vector<string> only = {"ConsumableMemory"};
  ResourceResolver filtered({&machine_}, &floating_, &only);
  // The same node that was refused above now resolves: with its only requirement filtered out,
  // nothing is left to fail.
  EXPECT_EQ(filtered.resolveResources(gpu.node, ResourceResolver::NOW, &machine_, 0), 0);
  EXPECT_EQ(filtered.resolveHowManyResources(gpu.node, ResourceResolver::NOW, &machine_, 0), INT_MAX);
}

TEST_F(ResolverTest, UseIsAllOrNothingAndOverflowFitsNothing) {
  Node node;
  node.initiatorCount = 2;
  Task* t = new Task();
  t->addResourceReq("ConsumableCpus", 1);
  t->addResourceReq("ConsumableMemory", 600);  // 1200 of 1024: refused
  node.tasks.append(t);
  // CPUs, listed first, would fit (2 of 4), so taking requirements one by one would leave 2 in use
  // after memory is refused. No resolution pass is needed before useResources.
  EXPECT_EQ(resolver_.useResources(node, "s.1", &machine_, 0), -1);
  EXPECT_EQ(machine_.getResource("ConsumableCpus", 0)->usedNow(0), 0u);

  // Four times INT64_MAX does not fit in 64 bits; wrapped to a signed value it would read as -4
  // and seem to fit in 1024. IDEAL compares with the total alone, so present use plays no part in
  // the refusal.
  TestNode huge("ConsumableMemory", INT64_MAX, 4);
  resolver_.initializeResourceReqState(huge.node);
  EXPECT_EQ(resolver_.resolveResources(huge.node, ResourceResolver::IDEAL, &machine_, 0), -1);
}

TEST_F(ResolverTest, AllMplsTakesTheFirstLevelThatFits) {
  QvResource* cpus = machine_.getResource("ConsumableCpus", 0);
  cpus->ensureLevel(1);
  cpus->consume(4, "busy.0");  // level 0 full, level 1 empty
  TestNode n("ConsumableCpus", 2, 2);
  resolver_.initializeResourceReqState(n.node);
  // Level 0 has 0 of the 4 needed and level 1 has all 4, so the search returns 1. The failed level
  // keeps no booking, while the level returned stays booked until it is undone.
  EXPECT_EQ(resolver_.resolveResourcesAllMpls(n.node, ResourceResolver::NOW, &machine_), 1);
  EXPECT_EQ(cpus->resolved(0), 0u);
  EXPECT_EQ(cpus->resolved(1), 4u);
  EXPECT_EQ(cpus->get_max_used(), 4u);
}

TEST_F(ResolverTest, FloatingAllIsRefused) {
  QvResourceList list;
  string error;
  // ALL stands for a machine's CPU count, and a floating resource belongs to no machine. The
  // refusal leaves the list empty and fills in the error text.
  EXPECT_EQ(ResourceResolver::configureFloating({"ConsumableCpus(ALL)"}, list, error), -1);
  EXPECT_EQ(list.size(), 0);
  EXPECT_GT(error.length(), 0);
}

// "ALL" in a machine stanza is the machine's CPU count, and follows it.
TEST(MachineStanzaResources, AllTakesTheCpuCount) {
  ConfigTestFiles files;
  std::string admin = files.write("admin",
                                  "m1: type = machine\n"
                                  "    resources = ConsumableCpus(ALL) ConsumableMemory(1024)\n"
                                  "m2: type = machine\n");
  std::string cfg = files.write("Qorva_config", "ADMIN_FILE = " + admin + "\n");
  ConfigSet* set = new ConfigSet();
  set->get_ref("test");
  ASSERT_EQ(set->load(cfg.c_str()), 0);
  // Has to come before the init calls below, which find their stanzas by machine name in the
  // installed set.
  ConfigSet::install(set);

  QvMachine m;
  // Set before init so that ALL has a count to resolve to, 6 here.
  m.set_cpus(6);
  m.init("m1");
  ASSERT_NE(m.getResource("ConsumableCpus", 0), nullptr);
  EXPECT_EQ(m.getResource("ConsumableCpus", 0)->total(), 6u);
  EXPECT_EQ(m.getResource("ConsumableMemory", 0)->total(), 1024u);
  EXPECT_TRUE(m.isConsumableCpusEnabled());
  // No second init follows: changing the count alone moves the ALL resource from 6 to 8, while the
  // fixed 1024 stays.
  m.set_cpus(8);
  EXPECT_EQ(m.getResource("ConsumableCpus", 0)->total(), 8u);
  EXPECT_EQ(m.getResource("ConsumableMemory", 0)->total(), 1024u);

  QvMachine plain;
  plain.init("m2");
  EXPECT_FALSE(plain.isConsumableCpusEnabled());
  EXPECT_EQ(plain.getFirstResource(), nullptr);

  // The test's own reference is held until after this, so the set stays referenced for as long as
  // it is installed.
  ConfigSet::TEST_uninstall();
  set->rel_ref("test");
}

}  // namespace
