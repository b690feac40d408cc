// The trial placement of qvq -s over fixture pictures: node matching and the greedy assignment
// of a step without blocking, the blocking records, the dealing of blocks, and the fail reports
// that print what the placement wrote.
#include "commands/lib/PseudoAssign.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/lib/AnalysisReports.h"
#include "commands/lib/testing/AnalysisTestFixtures.h"
#include "commands/lib/SwitchAnalysis.h"
#include "lib/BitVector.h"
#include "qvapi/model/StepVars.h"

namespace {

using analysis_test::AnalysisFixture;
using analysis_test::NodeShape;

// Copies one fabric's messages out of a buffer field so that a test can compare them as a whole. A
// field without a buffer and a fabric past the end both give an empty list, so an expectation of
// Lines{} does not tell "no buffer" from "nothing written".
std::vector<std::string> lines(void* field, int fabric = 0) {
  std::vector<std::string> out;
  const QvqMsgBuffer* b = MsgBuffer(field);
  if (b == nullptr || fabric >= static_cast<int>(b->size())) return out;
  for (const string& s : (*b)[static_cast<size_t>(fabric)]) out.emplace_back(s.c_str());
  return out;
}

using Lines = std::vector<std::string>;

// Builds small pictures for the placement calls. The machines and the host list are shared state
// that the placement reads, so a test sets up its machines first and makes its steps afterwards. A
// test that runs several cases calls ResetAnalysisPicture between them, directly or through
// capacities(), so that machines do not pile up.
class PseudoAssignTest : public AnalysisFixture {
 protected:
  // n machines named m0, m1 ... that take the class "small" with `slots` initiators.
  void machines(int n, const char* slots = "CLASS = small(4)\n") {
    // The number in the name is also the machine's position in the cluster list, which lets a test
    // read a name such as m2 as candidate bit 2.
    for (int i = 0; i < n; i++) machine(("m" + std::to_string(i)).c_str(), "Idle", policy(slots));
    // The initiator counts are worked out from the policies of the machines present, so this has
    // to follow the loop. The host list is then set from the finished cluster.
    ComputeConfigAvailableInitiators();
    hostListIsCluster();
  }
  // A parallel step of the given nodes, its buffers made.
  QVQ_STEP* parallel(std::vector<NodeShape> nodes) {
    QVQ_STEP* s = step(Step::PARALLEL, "small", "staff", "alice", std::move(nodes));
    // The placement writes its reasons into these buffers, and the tests read them back from the
    // step and its nodes, so they are made before any placement call.
    Set_QVQDS_MessageBuffers(s);
    return s;
  }
  // A blocked step: factor 0 means unlimited blocking.
  QVQ_STEP* blocked(int factor, int total) {
    // Makes a step whose tasks are dealt out by blocking rather than by node shape; the total of
    // tasks comes from the blocking figures, not from the single node given here. For example,
    // blocked(4, 10) asks for two blocks of 4 and a remainder of 2.
    QVQ_STEP* s = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{1, 1, 1}});
    StepVars& v = s->step->stepVars();
    v.blocking = factor == 0 ? StepVars::UNLIMITED : 2;
    v.blockingFactor = factor;
    v.blockingTasks = total;
    // The blocking is held twice, as figures in the step variables and as this text, and both must
    // agree. strdup is needed because the string made by std::to_string is destroyed at the end of
    // the statement.
    s->blocking = strdup(factor == 0 ? "UNLIMITED" : std::to_string(factor).c_str());
    Set_QVQDS_MessageBuffers(s);
    return s;
  }
  // Gives every machine a usable blocking record with these capacities.
  void capacities(const std::vector<int>& caps) {
    // Starting from an empty picture lets a test call this once per case, or twice in one test,
    // with different capacities.
    ResetAnalysisPicture();
    for (size_t i = 0; i < caps.size(); i++)
      machine(("m" + std::to_string(i)).c_str(), "Idle", policy("CLASS = small(9)\n"));
    ComputeConfigAvailableInitiators();
    hostListIsCluster();
    // The records are filled in by hand instead of through CreateBlockingRecords, so the capacity
    // is exactly caps[i] whatever the policy's small(9) would give. A capacity of 0 still leaves
    // the record usable, which is how the tests reach a machine that passed the checks but has no
    // initiator free.
    for (size_t i = 0; i < caps.size(); i++) {
      auto* r = new QVQ_MACH_BLOCKING();
      r->class_name = "small";
      r->usable = 1;
      r->initiators = caps[i];
      // The record is attached after the host list was set and is still found through
      // hostlist_machines, because here the host list refers to the same machine objects and not
      // to copies.
      cluster_all_machines[i]->blocking_record = r;
    }
  }
};

// Follows the greedy assignment: nodes are served in order, and a machine given to one node is no
// longer a candidate for the next. It also covers a first node that no machine can serve, a step
// that fits, a null step and an empty list.
TEST_F(PseudoAssignTest, NodesTakeTheLowestCandidatesInTurn) {
  machines(3);
  QVQ_STEP* s = parallel({NodeShape{2, 2, 1}, NodeShape{2, 2, 1}});
  // Three machines face two nodes that need two each. Node 0 takes m0 and m1, which leaves m2
  // alone for node 1, so the result is 0 even though each node could be served on its own.
  EXPECT_EQ(0, PseudoAssignNonBlockingStep(s, 0, nullptr, nullptr, &hostlist_machines));
  EXPECT_EQ(Lines({"m0\n", "m1\n"}), lines(s->nodes[0]->node_msg_buf_1));
  EXPECT_EQ(Lines{}, lines(s->nodes[1]->node_msg_buf_1));
  // The count is taken after node 0's machines were cleared from node 1's set: 3 candidates less 2
  // leaves 1, the same figure the message gives.
  EXPECT_EQ(1, count_available_machine(s->nodes[1]));
  EXPECT_EQ(Lines({"The unassigned machine(s) can not meet the requirements of Node Type 1.\n",
                   "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 1.\n"}),
            lines(s->msg_buf_2));

  // Node 0 needs more initiators than any machine has: no machine is given, 523.
  QVQ_STEP* wide = parallel({NodeShape{2, 2, 5}, NodeShape{1, 1, 1}});
  // The wording differs from the case above: there, machines had already gone to an earlier node
  // and the text speaks of the unassigned ones, while here node 0 is the first to be served.
  EXPECT_EQ(0, PseudoAssignNonBlockingStep(wide, 0, nullptr, nullptr, &hostlist_machines));
  EXPECT_EQ(Lines({"The machine(s) available for assignment can not meet the requirements of Node Type 0.\n",
                   "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 0.\n"}),
            lines(wide->msg_buf_2));
  // Reasons that depend on a node go to that node's own buffer, one line per machine. All three
  // machines have 4 initiators against the 5 needed, hence three lines.
  const Lines why = lines(wide->nodes[0]->node_msg_buf_0);
  ASSERT_EQ(3u, why.size());
  EXPECT_EQ(
      "m0 : Machine has 4 configured initiator(s) of class \"small\". Node Type 0 needs 5 initiator(s) of this "
      "class.\n",
      why[0]);

  // Enough machines for both nodes.
  QVQ_STEP* fits = parallel({NodeShape{2, 2, 1}, NodeShape{1, 1, 1}});
  // Node 0 takes m0 and m1 and needs no more, so m2 is left for node 1 and both minimums are met.
  EXPECT_EQ(1, PseudoAssignNonBlockingStep(fits, 0, nullptr, nullptr, &hostlist_machines));
  EXPECT_EQ(Lines({"m2\n"}), lines(fits->nodes[1]->node_msg_buf_1));
  EXPECT_EQ(-1, PseudoAssignNonBlockingStep(nullptr, 0, nullptr, nullptr, &hostlist_machines));
  QvqMachList none;
  // An empty list is an ordinary failure to place and gives 0; -1 is kept for the null step.
  EXPECT_EQ(0, PseudoAssignNonBlockingStep(fits, 0, nullptr, nullptr, &none));
}

// In these cases a busy machine is refused only with gang off and a preemption value of 1; either
// gang scheduling or a preemption value of 0 lets it through. Down and Drain are refused even with
// a preemption value of 0.
TEST_F(PseudoAssignTest, BasicRequirementsByMachineState) {
  struct Case {
    const char* name;
    const char* state;
    int gang;
    int preemption;
    bool fails;
  } cases[] = {
      {"idle", "Idle", 0, 1, false},
      {"busy, preemption 1", "Busy", 0, 1, true},
      {"busy under gang", "Busy", 1, 1, false},
      {"busy, preemption 0", "Busy", 0, 0, false},
      {"down", "Down", 0, 0, true},
      {"drain", "Drain", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisPicture();
    machine("m0", c.state, policy("CLASS = small(2)\n"));
    ComputeConfigAvailableInitiators();
    hostListIsCluster();
    // Both switches live outside the step and the machine, so each case sets them again before
    // placing; otherwise it would run with the values of the case before.
    scheduler_is_gang = c.gang;
    qvq_preemption_value = c.preemption;
    QVQ_STEP* s = parallel({NodeShape{1, 1, 1}});
    EXPECT_EQ(c.fails ? 0 : 1, PseudoAssignNonBlockingStep(s, 0, nullptr, nullptr, &hostlist_machines));
    // A machine that fails here is refused for the step as a whole, so its line is in the step's
    // buffer and not in a node's.
    const Lines basic = lines(s->msg_buf_3);
    if (c.fails) {
      EXPECT_EQ(
          Lines{std::string("m0 : The state of the Qorva_startd daemon on this machine is \"") + c.state + "\".\n"},
          basic);
    } else {
      EXPECT_EQ(Lines{}, basic);
    }
    // The placement also marks the machine record itself, so the flag has to be 0 again for a
    // machine that passes.
    EXPECT_EQ(c.fails ? 1 : 0, cluster_all_machines[0]->fails_basic_requirements);
  }
}

// A machine where a not-shared step runs and that keeps its steps after preemption fails both
// not-shared tests; a step that wants machines to itself is told of the first (604/605), and
// only a shared step gets the second (515/516). The blocking records give the running step's
// code first.
TEST_F(PseudoAssignTest, TheWantsNotSharedTestComesBeforeTheRunsNotSharedTest) {
  const std::string wants = "m0 : This job step has the specification \"node_usage = not_shared\". However, there is ";
  const std::string runs = "m0 : A ";
  struct Case {
    const char* name;
    int nodeUsage;
    int gang;
    std::string basic;
  } cases[] = {
      {"not shared", 3, 0, wants + "another job step running on this machine.\n"},
      {"not shared under gang", 3, 1, wants + "a non-preemptable job step running on this machine.\n"},
      {"slice not shared", 2, 0, wants + "another job step running on this machine.\n"},
      {"shared", 1, 0,
       runs + "job step with the specification \"node_usage = not_shared\" is running on this machine.\n"},
      {"shared under gang", 1, 1,
       runs + "non-preemptable job step with the specification \"node_usage = not_shared\" is running on this "
              "machine.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisPicture();
    QVQ_MACH_INFO* m = machine("m0", "Idle", policy("CLASS = small(4)\n"));
    ComputeConfigAvailableInitiators();
    hostListIsCluster();
    QVQ_STEP* running = step(Step::SERIAL, "small");
    // This flag marks the running step as not shared, and the next call enters it as active on m0.
    // Both are needed: the step must count as running there, and as one that shares with nobody.
    running->flags = QVQ_NOT_SHARED;
    UpdateActiveJobStepVector(m->active_jobsteps.get(), "h.1.0", running);
    scheduler_is_gang = c.gang;
    QVQ_STEP* s = parallel({NodeShape{1, 1, 1}});
    s->node_usage = c.nodeUsage;
    EXPECT_EQ(0, PseudoAssignNonBlockingStep(s, 0, nullptr, nullptr, &hostlist_machines));
    // The comparison is with a list of exactly one line, so it also shows that the second
    // not-shared test adds no message once the first has failed.
    EXPECT_EQ(Lines{c.basic}, lines(s->msg_buf_3));
    // The same machine and node usage now go through the blocking records. Their code is the
    // running step's in all five cases, even for node usages 3 and 2, where the node matching
    // above reports the step's own wish.
    QVQ_STEP* b = blocked(2, 4);
    b->node_usage = c.nodeUsage;
    ASSERT_EQ(0, CreateBlockingRecords(b));
    EXPECT_EQ(kReasonNotSharedRunning, m->blocking_record->reason);
    EXPECT_EQ(0, m->blocking_record->usable);
  }
  // The last case leaves this at 1, so it is put back to keep gang scheduling from carrying over
  // into a later test.
  scheduler_is_gang = 0;
}

TEST_F(PseudoAssignTest, AMachineWithoutConfigurationTakesNoPartInNodeMatching) {
  machine("m0", "Idle", nullptr);
  machine("m1", "Idle", policy("CLASS = small(2)\n"));
  ComputeConfigAvailableInitiators();
  hostListIsCluster();
  QVQ_STEP* s = parallel({NodeShape{1, 1, 1}});
  // m0 has no class at all, so it fails the basic requirements; m1 is the only candidate.
  EXPECT_EQ(1, PseudoAssignNonBlockingStep(s, 0, nullptr, nullptr, &hostlist_machines));
  // m0 stays in the list at position 0 but is no candidate, so the node's single machine is the
  // one at position 1.
  EXPECT_EQ(Lines({"m1\n"}), lines(s->nodes[0]->node_msg_buf_1));
  EXPECT_EQ(Lines({"m0 : class = small is not supported by this machine.\n"}), lines(s->msg_buf_3));
}

// The expected length is (n / 32 + 1) * 32 with whole division: 31 machines give 32 bits, while 32
// machines already give 64. An exact multiple of 32 therefore gets one word more than its
// positions need.
TEST_F(PseudoAssignTest, CandidateSetsGrowInWordsOfThirtyTwo) {
  struct Case {
    int machines;
    int bits;
  } cases[] = {{1, 32}, {31, 32}, {32, 64}, {63, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machines);
    ResetAnalysisPicture();
    machines(c.machines);
    // Asking for as many machines as exist makes the placement succeed only if every position,
    // including the last one in the set, is a candidate.
    QVQ_STEP* s = parallel({NodeShape{c.machines, c.machines, 1}});
    EXPECT_EQ(1, PseudoAssignNonBlockingStep(s, 0, nullptr, nullptr, &hostlist_machines));
    auto* set = static_cast<BitVector*>(s->nodes[0]->candidate_machines);
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(c.bits, set->length());
    // The node's own set still holds the machines assigned to it; assignment clears them from the
    // sets of later nodes, not from this one.
    EXPECT_EQ(c.machines, set->ones());
    EXPECT_EQ("m" + std::to_string(c.machines - 1) + "\n", lines(s->nodes[0]->node_msg_buf_1).back());
  }
}

TEST_F(PseudoAssignTest, RemovingAssignedMachinesClearsTheFirstSharedPositions) {
  machines(4);
  QVQ_STEP* s = parallel({NodeShape{1, 1, 1}, NodeShape{1, 1, 1}});
  // This call is made for its side effect: it creates the candidate sets of both nodes, which the
  // test then overwrites with patterns of its own.
  EXPECT_EQ(1, PseudoAssignNonBlockingStep(s, 0, nullptr, nullptr, &hostlist_machines));
  auto* a = static_cast<BitVector*>(s->nodes[0]->candidate_machines);
  auto* b = static_cast<BitVector*>(s->nodes[1]->candidate_machines);
  a->reset(0);
  a->set(1);
  a->set(3);
  b->reset(0);
  for (int i = 0; i < 4; i++) b->set(i);
  // Node 0 has {1,3} and node 1 has {0,1,2,3}. With n = 1 just position 1 is cleared, leaving 0, 2
  // and 3, and node 0's set is not changed by it.
  remove_assigned_machines(s->nodes[0], s->nodes[1], 1);
  EXPECT_EQ("0,2-3", std::string(b->output_vector().c_str()));
  // n may be larger than the number of set positions. Node 0 has two, 1 and 3; the first is
  // already clear in node 1's set, the second is cleared now, and the walk ends there with 0 and 2
  // left.
  remove_assigned_machines(s->nodes[0], s->nodes[1], 5);
  EXPECT_EQ("0,2", std::string(b->output_vector().c_str()));
}

// A machine with capacity c holds c / factor whole blocks and c % factor single tasks. With a
// factor of 4 and 10 tasks, two whole blocks are needed first and then room for 2 more tasks.
// Capacities {5, 3, 2} add up to 10 but hold just one whole block, so the step fails although
// there are enough initiators in total.
TEST_F(PseudoAssignTest, BlocksAreDealtOverTheCapacities) {
  // These two lines belong to the case where the blocks fit and the remainder does not: {8, 1}
  // takes both blocks on m0 and leaves room for 1 task of the 2. When the whole blocks already
  // fail, neither line is expected.
  const std::string e389 = "This job step has (10 = 4*2 + 2) task(s).\n";
  const std::string e529 = "The 2 \"remainder\" task(s) can not be assigned to the machines in the Qorvane cluster.\n";
  struct Case {
    const char* name;
    int factor, total;
    std::vector<int> caps;
    int result;
    // The buffers sort the machines by what they can hold: buf5 those with at least one whole
    // block, buf6 those with some tasks but no block, buf7 those that can take none, with the
    // reason. Unlimited blocking has no block size, so its machines are listed in buf6 with a
    // plain task count.
    Lines buf2, buf5, buf6, buf7;
  } cases[] = {
      {"whole blocks do not fit",
       4,
       10,
       {5, 3, 2},
       0,
       {},
       {"m0 : Number of tasks = 4*1 + 1\n"},
       {"m1 : Number of tasks = 4*0 + 3\n", "m2 : Number of tasks = 4*0 + 2\n"},
       {}},
      {"the remainder does not fit",
       4,
       10,
       {8, 1},
       0,
       {e389, e529},
       {"m0 : Number of tasks = 4*2 + 0\n"},
       {"m1 : Number of tasks = 4*0 + 1\n"},
       {}},
      {"the remainder fits",
       4,
       10,
       {8, 2},
       1,
       {},
       {"m0 : Number of tasks = 4*2 + 0\n"},
       {"m1 : Number of tasks = 4*0 + 2\n"},
       {}},
      {"no whole block", 4, 3, {8}, -1, {}, {}, {}, {}},
      {"unlimited", 0, 10, {6, 4}, 1, {}, {}, {"m0 : Number of task(s) = 6\n", "m1 : Number of task(s) = 4\n"}, {}},
      {"unlimited, short",
       0,
       11,
       {6, 4},
       0,
       {},
       {},
       {"m0 : Number of task(s) = 6\n", "m1 : Number of task(s) = 4\n"},
       {}},
      {"no free initiator",
       4,
       8,
       {8, 0},
       1,
       {},
       {"m0 : Number of tasks = 4*2 + 0\n"},
       {},
       {"m1 : No initiator of job class \"small\" is available.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Steps and machines are made afresh for each case, because the messages are written into the
    // step and would otherwise mix with those of the case before.
    capacities(c.caps);
    QVQ_STEP* s = blocked(c.factor, c.total);
    // Unlimited blocking compares just the sum: 6 + 4 covers 10 tasks and gives 1, but not 11,
    // which gives 0. Three tasks with a factor of 4 do not fill one block, which counts as an
    // error and gives -1 with no messages.
    EXPECT_EQ(c.result, PseudoAssignBlockingStep(s, 0, nullptr, nullptr, &hostlist_machines));
    EXPECT_EQ(c.buf2, lines(s->msg_buf_2));
    EXPECT_EQ(c.buf5, lines(s->msg_buf_5));
    EXPECT_EQ(c.buf6, lines(s->msg_buf_6));
    EXPECT_EQ(c.buf7, lines(s->msg_buf_7));
  }
}

// Goes through inputs that are errors rather than failed placements: a null step, a blocked step
// with no tasks, a step without blocking, and a machine without a record.
TEST_F(PseudoAssignTest, BlockingNeedsARecordPerMachineAndTasks) {
  capacities({4});
  EXPECT_EQ(-1, PseudoAssignBlockingStep(nullptr, 0, nullptr, nullptr, &hostlist_machines));
  EXPECT_EQ(-1, PseudoAssignBlockingStep(blocked(4, 0), 0, nullptr, nullptr, &hostlist_machines));
  QVQ_STEP* plain = parallel({NodeShape{1, 1, 1}});
  EXPECT_EQ(-1, PseudoAssignBlockingStep(plain, 0, nullptr, nullptr, &hostlist_machines));
  delete cluster_all_machines[0]->blocking_record;
  // The pointer is cleared along with the delete, so that the placement sees a missing record and
  // nothing later uses or frees the old one.
  cluster_all_machines[0]->blocking_record = nullptr;
  EXPECT_EQ(-1, PseudoAssignBlockingStep(blocked(4, 8), 0, nullptr, nullptr, &hostlist_machines));
}

// A switch predicate that cannot answer (here: no such fabric) ends the whole placement with
// -1, and nothing is listed for any machine.
TEST_F(PseudoAssignTest, ASwitchPredicateThatCannotAnswerEndsTheBlockingPlacement) {
  struct Case {
    const char* name;
    int windows;
    int nonUs;
  } cases[] = {{"windows asked", 1, 0}, {"a non-user-space need", 0, 1}};
  // Each case sets one kind of need and leaves the other at zero, so the two switch predicates are
  // reached separately.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capacities({4, 4});
    REQ_SW_ADAPTER adapter{};
    adapter.shared_windows_low = c.windows;
    adapter.windows_per_task = c.windows;
    adapter.non_us_req = c.nonUs;
    QVQ_STEP* s = blocked(4, 8);
    // Fabric -1 exists nowhere, so the predicate has no answer to give. That differs from a
    // machine that lacks windows, which would be an ordinary reason against that machine; here the
    // result is -1 for the whole call.
    EXPECT_EQ(-1, PseudoAssignBlockingStep(s, -1, nullptr, nullptr, &hostlist_machines, &adapter));
    EXPECT_EQ(Lines{}, lines(s->msg_buf_5));
    EXPECT_EQ(Lines{}, lines(s->msg_buf_6));
    EXPECT_EQ(Lines{}, lines(s->msg_buf_7));
    // The same machines take the blocks when no switch need is asked.
    EXPECT_EQ(1, PseudoAssignBlockingStep(blocked(4, 8), 0, nullptr, nullptr, &hostlist_machines, nullptr));
  }
}

// Covers a usable machine, one that is down and one without the step's class, with a host list of
// separate copies so that the sharing of records can be seen.
TEST_F(PseudoAssignTest, BlockingRecordsGiveTheFirstReasonAndHostListCopiesShareThem) {
  machine("up", "Idle", policy("CLASS = small(3)\nMAX_STARTERS = 2\n"));
  machine("down", "Down", policy("CLASS = small(3)\n"));
  machine("other", "Idle", policy("CLASS = big(3)\n"));
  ComputeConfigAvailableInitiators();
  qvq_host_list = {"up", "other"};
  // Set because the entries added next are objects of their own, unlike in the other tests. Such
  // copies do not see a record stored in the cluster's machine until CreateBlockingRecords hands
  // it to them.
  hostlist_machines_are_copies = 1;
  hostlist_machines.push_back(CopyMachInfo(*cluster_all_machines[0], 0));
  // The second argument is the position in the host list, not in the cluster: machine 2 of the
  // cluster becomes entry 1 here. The placement relies on index and position being equal.
  hostlist_machines.push_back(CopyMachInfo(*cluster_all_machines[2], 1));
  QVQ_STEP* s = blocked(2, 4);
  ASSERT_EQ(0, CreateBlockingRecords(s));
  const QVQ_MACH_BLOCKING* up = cluster_all_machines[0]->blocking_record;
  // The class offers 3 initiators but MAX_STARTERS allows 2, and the smaller figure is the one
  // recorded.
  EXPECT_TRUE(up->usable == 1 && up->reason == 0 && up->initiators == 2);
  EXPECT_EQ(kReasonDown, cluster_all_machines[1]->blocking_record->reason);
  // A machine that does not offer the class at all gets the same code as one with no initiator
  // left, since both have none to give.
  EXPECT_EQ(kReasonNoInitiator, cluster_all_machines[2]->blocking_record->reason);
  EXPECT_EQ(up, hostlist_machines[0]->blocking_record);
  EXPECT_EQ("down : The state of Qorva_startd daemon is \"Down\".\n",
            std::string(BlockingReasonText(cluster_all_machines[1], s).c_str()));
  // A second step's records replace the first's.
  ASSERT_EQ(0, CreateBlockingRecords(s));
  EXPECT_NE(nullptr, hostlist_machines[1]->blocking_record);
  EXPECT_EQ(-1, CreateBlockingRecords(nullptr));
  // The host list names a machine the cluster no longer has.
  auto* ghost = new QvMachine(string("ghost"));
  ghost->get_ref("test");
  machines_.push_back(ghost);
  QVQ_MACH_INFO* copy = CopyMachInfo(*cluster_all_machines[2], 2);
  // Apart from its index, the copy still carries the data of a machine the cluster has; changing
  // this one pointer is enough to make the lookup in the cluster fail.
  copy->machine = ghost;
  hostlist_machines.push_back(copy);
  EXPECT_EQ(-1, CreateBlockingRecords(s));
  // The list is process-wide and also decides whether the reports speak of the host list or of the
  // cluster, so it is emptied before other tests run.
  qvq_host_list.clear();
}

TEST_F(PseudoAssignTest, TheNonBlockingFailReportListsEachMachineWithItsReason) {
  machine("m0", "Down", policy("CLASS = small(2)\n"));
  machine("m1", "Idle", policy("CLASS = small(2)\n"));
  ComputeConfigAvailableInitiators();
  hostListIsCluster();
  // The node needs two machines and m1 alone qualifies, so the report must show both parts: m0
  // under the basic requirements, and the shortage of 1 against 2 for Node Type 0.
  QVQ_STEP* s = parallel({NodeShape{2, 2, 1}});
  ASSERT_EQ(0, PseudoAssignNonBlockingStep(s, 0, nullptr, nullptr, &hostlist_machines));
  // Discards what was printed so far, so that the next take() returns the report alone.
  take();
  Print_QVQDS_NonBlockingFailReport(s);
  EXPECT_EQ("\n" + bannerOf(s) +
                "SUMMARY\n\n"
                "This Qorvane cluster does not have sufficient resources at the present time to run this job step.\n\n"
                "ANALYSIS\n\nBasic Requirements :\n\n   Class : small\n   Machine : \n   Consumable Resource :  \n"
                "\nRequirements of Node Type 0 :\n\n   Minimum Instance(s) : 2\n"
                "   Number of Initiator(s)/Task(s) : 1\n"
                "\nStatus of machines in the Qorvane cluster:\n"
                "\nThe following machine is unable to meet the Basic Requirements.\n\n"
                "   m0 : The state of the Qorva_startd daemon on this machine is \"Down\".\n"
                "\nThe machine(s) available for assignment can not meet the requirements of Node Type 0.\n\n"
                "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 1.\n\n",
            take());
}

// Lists of more than one machine take the plural headers; the node types keep their numbers.
TEST_F(PseudoAssignTest, TheNonBlockingFailReportHasPluralHeadersForSeveralMachines) {
  machine("m0", "Down", policy("CLASS = small(1)\n"));
  machine("m1", "Drain", policy("CLASS = small(1)\n"));
  machine("m2", "Idle", policy("CLASS = small(1)\n"));
  machine("m3", "Idle", policy("CLASS = small(1)\n"));
  ComputeConfigAvailableInitiators();
  hostListIsCluster();
  // Two initiators are needed per machine and each has one. m0 and m1 fall out by their state, m2
  // and m3 by the node's requirement, which puts two machines in each list.
  QVQ_STEP* s = parallel({NodeShape{1, 1, 2}});
  ASSERT_EQ(0, PseudoAssignNonBlockingStep(s, 0, nullptr, nullptr, &hostlist_machines));
  take();
  Print_QVQDS_NonBlockingFailReport(s);
  const std::string out = take();
  const std::string tail =
      "\nStatus of machines in the Qorvane cluster:\n"
      "\nThe following machines are unable to meet the Basic Requirements.\n\n"
      "   m0 : The state of the Qorva_startd daemon on this machine is \"Down\".\n"
      "   m1 : The state of the Qorva_startd daemon on this machine is \"Drain\".\n"
      "\nThe following machines are unable to meet the requirements of Node Type 0.\n\n"
      "   m2 : Machine has 1 configured initiator(s) of class \"small\". Node Type 0 needs 2 initiator(s) of this "
      "class.\n"
      "   m3 : Machine has 1 configured initiator(s) of class \"small\". Node Type 0 needs 2 initiator(s) of this "
      "class.\n"
      "\nThe machine(s) available for assignment can not meet the requirements of Node Type 0.\n\n"
      "Minimum machine instance(s) required: 1; Number of machine(s) meeting requirements: 0.\n\n";
  // Without this check a shorter output would make the unsigned subtraction below wrap round, and
  // substr would throw instead of the test showing what was printed.
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(tail, out.substr(out.size() - tail.size())) << out;
}

TEST_F(PseudoAssignTest, TheBlockingFailReportListsBlocksTasksAndTheRemainder) {
  capacities({8, 1});
  // The placement is given its machines directly; this list is set for the report, which then
  // speaks of the specified host list in the summary, the status heading and the remainder line.
  qvq_host_list = {"m0", "m1"};
  QVQ_STEP* s = blocked(4, 10);
  ASSERT_EQ(0, PseudoAssignBlockingStep(s, 0, nullptr, nullptr, &hostlist_machines));
  take();
  Print_QVQDS_BlockingFailReport(s);
  EXPECT_EQ("\n" + bannerOf(s) +
                "SUMMARY\n\n"
                "The machines in the specified host list do not have sufficient resources to run this job step.\n\n"
                "ANALYSIS\n\nBasic Requirements :\n\n   Class : small\n   Machine : \n   Consumable Resource :  \n"
                "   Blocking : 4\n   Total Tasks : 10\n"
                "\nStatus of machines in specified host list:\n\n"
                "The following machine(s) can run some blocks of 4 task(s) of this job step:\n\n"
                "   m0 : Number of tasks = 4*2 + 0\n"
                "\nThe following machine(s) can run some tasks of this job step:\n\n"
                "   m1 : Number of tasks = 4*0 + 1\n"
                "\nThis job step has (10 = 4*2 + 2) task(s).\n"
                "The 2 \"remainder\" task(s) can not be assigned to the machines in the specified host list.\n",
            take());

  // Unlimited blocking prints only the two machine lists; no machine takes a block here.
  capacities({0, 3});
  // With the list empty again, the report names the cluster instead.
  qvq_host_list.clear();
  QVQ_STEP* u = blocked(0, 5);
  // Capacities of 0 and 3 cannot hold 5 tasks. m0 has no initiator and goes to the list of
  // machines that can run nothing, m1 to the list of those that can run some tasks, and no
  // remainder is shown because there is no factor to divide by.
  ASSERT_EQ(0, PseudoAssignBlockingStep(u, 0, nullptr, nullptr, &hostlist_machines));
  take();
  Print_QVQDS_BlockingFailReport(u);
  const std::string out = take();
  const std::string tail =
      "   Blocking : UNLIMITED\n   Total Tasks : 5\n"
      "\nStatus of machines in the Qorvane cluster:\n"
      "\nThe following machine(s) can run some tasks of this job step:\n\n   m1 : Number of task(s) = 3\n"
      "\nThe following machine(s) can not run any task of this job step:\n\n"
      "   m0 : No initiator of job class \"small\" is available.\n";
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(tail, out.substr(out.size() - tail.size())) << out;
}

}  // namespace
