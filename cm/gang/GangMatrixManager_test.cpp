// The manager of sent gang matrices: the newest matrix naming a node gives its schedule,
// committed matrices covered by newer committed ones are dropped while uncommitted ones stay,
// and matrices are found and taken off by identifier.
#include "cm/gang/GangMatrixManager.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "cm/core/CmMachine.h"
#include "cm/core/Scheduler.h"
#include "cm/gang/Gang.h"
#include "qvapi/base/Clock.h"

namespace {

// A matrix naming nodes, one CPU each holding step; committed (commit time in the past) or not.
GangSchedulingMatrix* matrix(int64_t id, std::initializer_list<const char*> nodes, bool committed,
                             const char* step = "s.1.0") {
  auto* m = new GangSchedulingMatrix(0, id);
  m->get_ref("test");
  for (const char* n : nodes) {
    auto* ns = new NodeSchedule(n);
    ns->addCpu({step});
    m->addNode(ns);
  }
  const int64_t now = static_cast<int64_t>(qv_time());
  m->setCommitTime(committed ? now - 100 : now + 3600);
  return m;
}

class MatrixManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* names[] = {"n0", "n1", "n2", "n3"};
    for (int i = 0; i < 4; i++) mm.registerMachine(i, names[i]);
  }
  // Adds m and drops the test's own reference.
  void add(GangSchedulingMatrix* m) {
    mm.addMatrix(m);
    m->rel_ref("test");
  }
  MatrixManager mm;
};

TEST_F(MatrixManagerTest, CommittedMatricesCoveredByNewerOnesAreDropped) {
  struct Case {
    const char* what;
    std::vector<GangSchedulingMatrix*> added;  // oldest first
    std::vector<int64_t> kept;                 // newest first
  };
  std::vector<Case> cases;
  cases.push_back({"a newer committed matrix over the same nodes replaces the older",
                   {matrix(1, {"n0", "n1"}, true), matrix(2, {"n0", "n1"}, true)},
                   {2}});
  cases.push_back({"an older one still naming a node the newer does not stays",
                   {matrix(1, {"n0", "n1"}, true), matrix(2, {"n0"}, true)},
                   {2, 1}});
  cases.push_back({"a newer matrix not yet committed covers nothing",
                   {matrix(1, {"n0", "n1"}, true), matrix(2, {"n0", "n1"}, false)},
                   {2, 1}});
  cases.push_back({"an uncommitted matrix stays under newer committed ones",
                   {matrix(1, {"n0"}, false), matrix(2, {"n0"}, true)},
                   {2, 1}});
  cases.push_back({"two newer ones together cover an older",
                   {matrix(1, {"n0", "n1"}, true), matrix(2, {"n0"}, true), matrix(3, {"n1"}, true)},
                   {3, 2}});
  cases.push_back(
      {"a matrix naming only unknown nodes adds no cover and goes once committed", {matrix(1, {"x9"}, true)}, {}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    MatrixManager fresh;
    const char* names[] = {"n0", "n1", "n2", "n3"};
    for (int i = 0; i < 4; i++) fresh.registerMachine(i, names[i]);
    for (GangSchedulingMatrix* m : c.added) {
      fresh.addMatrix(m);
      m->rel_ref("test");
    }
    EXPECT_EQ(fresh.ids(), c.kept);
  }
}

TEST_F(MatrixManagerTest, TheNewestMatrixNamingANodeGivesItsSchedule) {
  add(matrix(1, {"n0", "n1"}, false, "old.1.0"));
  add(matrix(2, {"n1"}, false, "new.1.0"));
  NodeSchedule* n1 = mm.getExpandedNodeSchedule("n1");
  ASSERT_NE(n1, nullptr);
  ASSERT_NE(n1->slice(0, 0), nullptr);
  EXPECT_EQ(std::string(n1->slice(0, 0)->c_str()), "new.1.0");
  NodeSchedule* n0 = mm.getExpandedNodeSchedule("n0");
  ASSERT_NE(n0, nullptr);
  EXPECT_EQ(std::string(n0->slice(0, 0)->c_str()), "old.1.0");
  EXPECT_EQ(mm.getExpandedNodeSchedule("n3"), nullptr);
  mm.addMatrix(nullptr);
  EXPECT_EQ(mm.ids(), (std::vector<int64_t>{2, 1}));
}

TEST_F(MatrixManagerTest, MatricesAreFoundAndTakenOffByIdentifier) {
  add(matrix(1, {"n0"}, false));
  add(matrix(2, {"n1"}, false));
  GangSchedulingMatrix* found = mm.locate(1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id(), 1);
  EXPECT_EQ(mm.ids(), (std::vector<int64_t>{2, 1})) << "locate leaves it managed";
  const int refs = found->display_ref();
  GangSchedulingMatrix* taken = mm.remove(1);
  ASSERT_EQ(taken, found);
  EXPECT_EQ(taken->display_ref(), refs) << "the manager's reference passes to the caller";
  EXPECT_EQ(mm.ids(), std::vector<int64_t>{2});
  EXPECT_EQ(mm.remove(1), nullptr);
  EXPECT_EQ(mm.locate(7), nullptr);
  EXPECT_EQ(mm.getExpandedNodeSchedule("n0"), nullptr);
  taken->rel_ref("manager");
  found->rel_ref("test");
}

}  // namespace

namespace {

// The gang scheduler files each machine the negotiator numbers in its matrix manager, so a
// matrix naming the machine marks it and its schedule is found by name.
TEST(GangMatrices, TheSchedulerRegistersEachNumberedMachine) {
  Gang g;
  cmMachine* m = new cmMachine();
  m->get_ref("test");
  m->setName("g1");
  g.addMachine(0, *m);
  GangSchedulingMatrix* a = matrix(1, {"g1"}, true);
  GangSchedulingMatrix* b = matrix(2, {"g1"}, true);
  g.matrixManager().addMatrix(a);
  g.matrixManager().addMatrix(b);
  a->rel_ref("test");
  b->rel_ref("test");
  // The newer committed matrix covers g1 and the older goes; were g1 not registered, neither
  // would cover anything and both would go.
  EXPECT_EQ(g.matrixManager().ids(), std::vector<int64_t>{2});
  EXPECT_NE(g.getExpandedNodeSchedule("g1"), nullptr);
  EXPECT_EQ(g.getExpandedNodeSchedule("g2"), nullptr);
  m->rel_ref("test");
}

}  // namespace
