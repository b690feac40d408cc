// The machine picture of qvq -s: activity counts, initiators, step helpers, the requirements
// rewrite, the banners and the per-fabric message buffers, over fixture pictures.
#include "commands/lib/AnalysisPicture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands/lib/testing/AnalysisTestFixtures.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/machine/QvMachineExpr.h"
#include "qvapi/model/ScheduleResult.h"

namespace {

using analysis_test::AnalysisFixture;
using analysis_test::NodeShape;

class AnalysisPictureTest : public AnalysisFixture {};

// Four task instances over two machines: "a" is named three times, so every tally there must hold
// one record with count 3 instead of three records with count 1, and "b" gets its own count of 1.
TEST_F(AnalysisPictureTest, ThreeInstancesOnOneMachineCountThreeAndOneStepRecord) {
  QVQ_MACH_INFO* a = machine("a");
  QVQ_MACH_INFO* b = machine("b");
  QVQ_STEP* s = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{1, 1, 1, nullptr, {"a", "a", "a", "b"}}});
  activate(s);
  ASSERT_EQ(AddActiveJobStepsInfoToMachines(), 0);

  ASSERT_EQ(a->active_jobsteps->size(), 1u);
  EXPECT_EQ((*a->active_jobsteps)[0].count, 3);
  EXPECT_EQ((*a->active_jobsteps)[0].step_id, "sched.example.org.1.0");
  // The activity record borrows the step, so the same pointer is expected here and not an equal
  // copy.
  EXPECT_EQ((*a->active_jobsteps)[0].step, s);
  for (auto* list : {a->active_classes.get(), a->active_users.get(), a->active_groups.get()}) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].count, 3);
  }
  EXPECT_EQ((*a->active_classes)[0].name, "small");
  EXPECT_EQ((*a->active_users)[0].name, "alice");
  EXPECT_EQ((*a->active_groups)[0].name, "staff");
  ASSERT_EQ(b->active_classes->size(), 1u);
  EXPECT_EQ((*b->active_classes)[0].count, 1);
}

// Three things must be passed over without stopping the count: the master task's instance, a host
// name outside the picture and a null host name. Only the ordinary instance on "a" is left, hence
// 1.
TEST_F(AnalysisPictureTest, MasterTaskOfAParallelStepAndUnknownMachinesAreNotCounted) {
  QVQ_MACH_INFO* a = machine("a");
  NodeShape node{1, 1, 1, nullptr, {"a", "elsewhere", nullptr}};
  node.masterTask = true;  // one master instance on "a"
  activate(step(Step::PARALLEL, "small", "staff", "alice", {node}));
  AddActiveJobStepsInfoToMachines();
  ASSERT_EQ(a->active_classes->size(), 1u);
  EXPECT_EQ((*a->active_classes)[0].count, 1);  // the master task's instance is passed over

  // A serial step's task of type 1 counts: only a parallel step has a master task.
  QVQ_MACH_INFO* c = machine("c");
  NodeShape serial{1, 1, 1, nullptr, {"c"}};
  serial.masterTask = true;
  activate(step(Step::SERIAL, "small", "staff", "bob", {serial}));
  // This call goes over alice's step again as well and adds to the counts already on "a". Only
  // "c", which her step never names, still shows the figures of a single pass.
  AddActiveJobStepsInfoToMachines();
  ASSERT_EQ(c->active_classes->size(), 1u);
  // Both instances on "c" count here, the ordinary one and the one of the type 1 task: 1 + 1 = 2.
  EXPECT_EQ((*c->active_classes)[0].count, 2);
}

// A schedd's record of a running step may list its machines without task instances: the step
// then counts once on each of them (else a busy initiator would look free).
TEST_F(AnalysisPictureTest, AStepWithoutTaskInstancesCountsOnItsMachines) {
  QVQ_MACH_INFO* a = machine("a");
  QVQ_MACH_INFO* b = machine("b");
  QVQ_STEP* s = step(Step::SERIAL, "small", "staff", "alice", {NodeShape{1, 1, 1}});
  s->host_count = 1;
  // The trailing () nulls both slots, so the list stays null-terminated after its one host.
  s->hosts = new _qvq_mach*[2]();
  s->hosts[0] = new _qvq_mach();
  s->hosts[0]->name = strdup("a");
  activate(s);
  AddActiveJobStepsInfoToMachines();
  ASSERT_EQ(a->active_classes->size(), 1u);
  EXPECT_EQ((*a->active_classes)[0].count, 1);
  EXPECT_EQ(a->active_jobsteps->size(), 1u);
  EXPECT_TRUE(b->active_classes->empty());

  // With task instances, the machine list is not counted again.
  QVQ_STEP* t = step(Step::SERIAL, "small", "staff", "alice", {NodeShape{1, 1, 1, nullptr, {"b"}}});
  t->host_count = 1;
  t->hosts = new _qvq_mach*[2]();
  t->hosts[0] = new _qvq_mach();
  t->hosts[0]->name = strdup("b");
  activate(t);
  // Counting adds to what the lists already hold, and the first step is still active, so the lists
  // are emptied before the second pass. clear() keeps the vectors themselves, which copies of a
  // machine record may share.
  for (QVQ_MACH_INFO* m : {a, b}) {
    m->active_classes->clear();
    m->active_jobsteps->clear();
    m->active_users->clear();
    m->active_groups->clear();
  }
  AddActiveJobStepsInfoToMachines();
  ASSERT_EQ(b->active_classes->size(), 1u);
  // The step names "b" both as a task instance and in its host list; a result of 2 would mean that
  // the two sources had been added together.
  EXPECT_EQ((*b->active_classes)[0].count, 1);
}

TEST_F(AnalysisPictureTest, ScheddMachinesListEachStepOnce) {
  EXPECT_EQ(AddStepTo_QVQ_ScheddMachines(nullptr, "h"), -1);
  EXPECT_EQ(AddStepTo_QVQ_ScheddMachines("h.1.0", ""), -1);
  EXPECT_EQ(AddStepTo_QVQ_ScheddMachines("h.1.0", "h"), 0);
  // A repeated identifier also returns 0: the value says that the step is in the list, not that
  // this call put it there.
  EXPECT_EQ(AddStepTo_QVQ_ScheddMachines("h.1.0", "h"), 0);
  EXPECT_EQ(AddStepTo_QVQ_ScheddMachines("h.2.0", "h"), 0);
  EXPECT_EQ(AddStepTo_QVQ_ScheddMachines("g.1.0", "g"), 0);
  // Four accepted calls leave two hosts: "h" with two steps, because its repeat was dropped, and
  // "g" with one.
  ASSERT_EQ(qvq_schedd_machines.size(), 2u);
  EXPECT_EQ(qvq_schedd_machines[0].step_ids, (std::vector<string>{"h.1.0", "h.2.0"}));
  // The finder returns the address of the element inside the global vector. Such a pointer is
  // valid only until the vector grows, so it must not be kept across a later
  // AddStepTo_QVQ_ScheddMachines.
  EXPECT_EQ(find_qvq_schedd_machine("g"), &qvq_schedd_machines[1]);
  EXPECT_EQ(find_qvq_schedd_machine("G"), nullptr);  // exact match
}

TEST_F(AnalysisPictureTest, FindersMatchExactlyAndAnswerNullForNoList) {
  machine("node1");
  EXPECT_NE(find_qvq_mach_info("node1", &cluster_all_machines), nullptr);
  EXPECT_EQ(find_qvq_mach_info("Node1", &cluster_all_machines), nullptr);
  // A missing list is an ordinary "not found", so callers need no check of their own before
  // searching.
  EXPECT_EQ(find_qvq_mach_info("node1", nullptr), nullptr);
  EXPECT_EQ(find_qvq_mach_info(nullptr, &cluster_all_machines), nullptr);
  QvqActiveRecords records;
  UpdateActiveRecordVector(&records, "x");
  UpdateActiveRecordVector(&records, "x");
  // A null name neither adds a record nor raises a count, which is why the totals below stay at
  // one record and 2.
  UpdateActiveRecordVector(&records, nullptr);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count, 2);
  QvqActiveJobsteps steps;
  UpdateActiveJobStepVector(&steps, "h.1.0", nullptr);  // a null step records nothing
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(find_qvq_mach_class("small", nullptr), nullptr);
}

TEST_F(AnalysisPictureTest, CopiesShareListsButKeepTheirOwnIndexAndBlockingState) {
  QVQ_MACH_INFO* a = machine("a");
  machine("b");
  // The copy is in no machine list, so the test has to own it. Deleting it leaves the original's
  // lists alive, since both records hold them through shared pointers.
  std::unique_ptr<QVQ_MACH_INFO> copy(CopyMachInfo(*a, 7));
  EXPECT_EQ(copy->index, 7);
  EXPECT_EQ(a->index, 0);
  // The write goes in through the copy on purpose: code that changes a list of a copied record
  // changes the cluster's record too.
  UpdateActiveRecordVector(copy->active_classes.get(), "small");
  ASSERT_EQ(a->active_classes->size(), 1u);  // seen through the original
  copy->fails_basic_requirements = 1;
  EXPECT_EQ(a->fails_basic_requirements, 0);
  EXPECT_EQ(copy->machine, a->machine);
}

// Available initiators of one run class under the machine's state and starters.
struct InitiatorCase {
  // Also becomes the case's test name once other characters are replaced, so two rows must still
  // differ after that.
  const char* name;
  const char* policy;  // the machine's configuration
  const char* state;   // startd state
  int runsStartd;
  int activeSmall;  // active task instances of class small
  // Instances of the other class take none of small's own initiators, but they do use up the
  // machine's starters.
  int activeBig;    // of class big
  int gang;
  int preemption;
  int configured;  // expected for small
  int available;
  int drained;
};

// The expected figure is the smaller of the class's unused initiators and the machine's unused
// starters, with 0 as the floor. With small(4), MAX_STARTERS = 3 and two active big instances, the
// class has 4 - 0 = 4 left but the machine only 3 - 2 = 1, so 1. With small(2) and three active, 2
// - 3 = -1 becomes 0. An unusable machine gives 0 available while the configured number stays, and
// its state alone doesn't mark the class as drained.
const InitiatorCase kInitiators[] = {
    {"free machine", "CLASS = small(4) big(2)\n", "Idle", 1, 0, 0, 0, 0, 4, 4, 0},
    {"class partly used", "CLASS = small(4) big(2)\n", "Running", 1, 1, 0, 0, 0, 4, 3, 0},
    {"class over-used shows 0, never negative", "CLASS = small(2)\n", "Running", 1, 3, 0, 0, 0, 2, 0, 0},
    {"starters cap the class", "CLASS = small(4) big(2)\nMAX_STARTERS = 3\n", "Running", 1, 0, 2, 0, 0, 4, 1, 0},
    {"negative starters count as unlimited", "CLASS = small(4) big(2)\nMAX_STARTERS = -1\n", "Running", 1, 0, 2, 0, 0,
     4, 4, 0},
    {"Drain makes the machine unusable", "CLASS = small(4)\n", "Drain", 1, 0, 0, 0, 0, 4, 0, 0},
    {"Down", "CLASS = small(4)\n", "Down", 1, 0, 0, 0, 0, 4, 0, 0},
    {"Suspend", "CLASS = small(4)\n", "Suspend", 1, 0, 0, 0, 0, 4, 0, 0},
    {"Flush", "CLASS = small(4)\n", "Flush", 1, 0, 0, 0, 0, 4, 0, 0},
    {"no execution machine", "CLASS = small(4)\n", "Idle", 0, 0, 0, 0, 0, 4, 0, 0},
    {"Busy under preemption 1", "CLASS = small(4)\n", "Busy", 1, 0, 0, 0, 1, 4, 0, 0},
    {"Busy under preemption 1 and gang", "CLASS = small(4)\n", "Busy", 1, 0, 0, 1, 1, 4, 4, 0},
    {"Busy without preemption", "CLASS = small(4)\n", "Busy", 1, 0, 0, 0, 0, 4, 4, 0},
};

class ConfigAvailableInitiators : public AnalysisFixture, public ::testing::WithParamInterface<InitiatorCase> {};

TEST_P(ConfigAvailableInitiators, FollowStateStartersAndUse) {
  const InitiatorCase& c = GetParam();
  QVQ_MACH_INFO* m = machine("a", c.state, policy(c.policy));
  // The startd flag, the scheduler type, the preemption value and the activity counts are all
  // inputs of the computation, so they have to be in place before ComputeConfigAvailableInitiators
  // runs; it stores a result that later changes don't update.
  m->runs_startd = c.runsStartd;
  scheduler_is_gang = c.gang;
  qvq_preemption_value = c.preemption;
  // The counts are entered directly in the class tally, one call for each instance, so the case
  // needs no step records.
  for (int i = 0; i < c.activeSmall; i++) UpdateActiveRecordVector(m->active_classes.get(), "small");
  for (int i = 0; i < c.activeBig; i++) UpdateActiveRecordVector(m->active_classes.get(), "big");
  ASSERT_EQ(ComputeConfigAvailableInitiators(), 0);
  const QVQ_MACH_CLASS* small = find_qvq_mach_class("small", m->classes.get());
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->configured_initiators, c.configured);
  EXPECT_EQ(small->available_initiators, c.available);
  EXPECT_EQ(small->class_drained, c.drained);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigAvailableInitiators, ::testing::ValuesIn(kInitiators), [](const auto& info) {
  std::string n;
  // The test framework takes only letters, digits and underscores in a case name, so "class partly
  // used" becomes "class_partly_used".
  for (const char* p = info.param.name; *p; p++) n += isalnum(*p) ? *p : '_';
  return n;
});

TEST_F(AnalysisPictureTest, DrainedClassHasNoAvailableInitiatorsAndNoConfigNoClasses) {
  QvRunpolicy* p = policy("CLASS = small(4) big(2)\n");
  // The flag belongs to one run class, not to the machine: big keeps its 2 initiators below while
  // small drops to 0.
  p->get_runclass("small")->setFlags(RUNCLASS_DRAINED);
  QVQ_MACH_INFO* m = machine("a", "Idle", p);
  QVQ_MACH_INFO* bare = machine("b", "Idle", nullptr);
  ComputeConfigAvailableInitiators();
  const QVQ_MACH_CLASS* small = find_qvq_mach_class("small", m->classes.get());
  ASSERT_NE(small, nullptr);
  EXPECT_NE(small->class_drained, 0);
  EXPECT_EQ(small->available_initiators, 0);
  EXPECT_EQ(find_qvq_mach_class("big", m->classes.get())->available_initiators, 2);
  // Without a configuration record the list is empty but still there, so it can be searched
  // without a null check.
  EXPECT_TRUE(bare->classes->empty());
}

TEST_F(AnalysisPictureTest, LeastInitiatorsBySteptype) {
  // A serial step needs one initiator whatever its node asks for; the 4 given here must not show
  // up in the result.
  EXPECT_EQ(MinRequiredInitiators(step(Step::SERIAL, "small", "g", "u", {NodeShape{1, 1, 4}})), 1);
  // Parallel: initiators times minimum instances, summed over the nodes.
  EXPECT_EQ(MinRequiredInitiators(step(Step::PARALLEL, "small", "g", "u", {NodeShape{3, 5, 2}, NodeShape{1, 1, 4}})),
            10);
  // Two instances with one initiator each give 2.
  EXPECT_EQ(MinRequiredInitiators(step(Step::PVM, "small", "g", "u", {NodeShape{2, 2, 1}})), 2);
  // A blocked step: the first node's maximum holds its total task count.
  QVQ_STEP* blocked = step(Step::PARALLEL, "small", "g", "u", {NodeShape{1, 10, 1}});
  blocked->blocking = strdup("4");
  // The unblocked rule would give 1 instance times 1 initiator = 1, so 10 shows that the maximum
  // was used.
  EXPECT_EQ(MinRequiredInitiators(blocked), 10);
  QVQ_STEP* unspecified = step(Step::PARALLEL, "small", "g", "u", {NodeShape{2, 10, 3}});
  unspecified->blocking = strdup("UNSPECIFIED");
  // "UNSPECIFIED" doesn't make a step blocked, so the minimum applies: 2 instances times 3
  // initiators = 6, and the maximum of 10 plays no part.
  EXPECT_EQ(MinRequiredInitiators(unspecified), 6);
}

TEST_F(AnalysisPictureTest, NodesSortByInitiatorsLargestFirst) {
  QVQ_STEP* s = step(Step::PARALLEL, "small", "g", "u",
                     {NodeShape{1, 1, 2}, NodeShape{1, 1, 8}, NodeShape{1, 1, 2}, NodeShape{1, 1, 5}});
  // The array holds node pointers, so the comparison receives pointers to those pointers and the
  // element size is that of a pointer.
  qsort(s->nodes, static_cast<size_t>(s->node_count), sizeof(_qvq_node*), Comp_QVQ_NODE);
  std::vector<int> order;
  for (int i = 0; i < s->node_count; i++) order.push_back(s->nodes[i]->node->initiatorCount);
  // Only the initiator counts are compared. qsort doesn't keep equal elements in order, so nothing
  // may depend on which of the two nodes needing 2 comes first.
  EXPECT_EQ(order, (std::vector<int>{8, 5, 2, 2}));
}

struct RewriteCase {
  const char* name;
  const char* text;
  const char* result;  // null: no rewrite
};

// A rewrite keeps the length of the text and any tabs in it. "Machine == machine.h1" has 21
// characters and becomes "(T)" plus 18 blanks, with the rest of the requirements in its old place.
// The term must be the word Machine, then "==", then either the machine. prefix or the end of the
// text; a "machine." elsewhere, as in the Feature value, doesn't count.
const RewriteCase kRewrites[] = {
    {"machine term joined to memory", "Machine == machine.h1 && Memory > 100", "(T)                   && Memory > 100"},
    {"tabs around ==", "Machine\t==\tmachine.h1.example.org && Memory > 64",
     "(T)    \t  \t                       && Memory > 64"},
    {"term in parentheses keeps its closing one", "(Machine == machine.h1) && (Memory > 64)",
     "((T)                  ) && (Memory > 64)"},
    {"nothing after ==", "Feature == \"machine.x\" || Machine ==", "Feature == \"machine.x\" || (T)       "},
    {"quoted host is left alone", "(Machine == \"h1\") && (Memory > 64)", nullptr},
    {"no machine. prefix after ==", "Machine == h1 && Feature == \"machine.x\"", nullptr},
    {"= = is no comparison", "Machine = = machine.h1", nullptr},
    {"no Machine word", "Memory == 64 && Arch == machine.x", nullptr},
    {"text ends inside the prefix", "Machine == machine", nullptr},
};

class MachineRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(MachineRewrite, ReplacesOnlyAHostComparison) {
  const RewriteCase& c = GetParam();
  // A recognisable start value shows that a refused rewrite leaves the caller's string as it was.
  string out("untouched");
  const bool done = ModifyMachineRequirement(c.text, out);
  if (c.result == nullptr) {
    EXPECT_FALSE(done);
    EXPECT_EQ(out, "untouched");
  } else {
    ASSERT_TRUE(done);
    // The whole text is compared, so the padding counts too, including the blanks at the end of a
    // rewritten last term.
    EXPECT_EQ(std::string(out.c_str()), c.result);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineRewrite, ::testing::ValuesIn(kRewrites), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; p++) n += isalnum(*p) ? *p : '_';
  return n;
});

TEST_F(AnalysisPictureTest, RequirementExpressionParsesDefaultsAndRewrites) {
  EXPECT_EQ(CreateStepRequirementExpr(nullptr), nullptr);
  QVQ_MACH_INFO* m = machine("a");
  // 128 lies between the two limits used in the table, so "Memory > 100" is true on this machine
  // and "Memory > 200" is false.
  m->machine->set_real_memory(128);
  QvMachineExpr ctx(m->machine);
  struct {
    const char* requirements;
    bool parses;
    bool trueOnA;
  } const cases[] = {
      {nullptr, true, true},  // "( 1 == 1 )"
      {"(Memory > 100)", true, true},
      {"(Memory > 200)", true, false},
      {"(Machine == machine.a) && (Memory > 200)", true, false},  // the memory term stays
      {"(Memory > ", false, false},
  };
  for (const auto& c : cases) {
    QVQ_STEP* s = step(Step::SERIAL, "small", "g", "u", {NodeShape{1, 1, 1, c.requirements}});
    EXPR* e = CreateStepRequirementExpr(s);
    ASSERT_EQ(e != nullptr, c.parses) << (c.requirements ? c.requirements : "(none)");
    // Requirements that don't parse leave nothing to evaluate or free.
    if (e == nullptr) continue;
    int result = -1;
    // The return value tells whether the evaluation worked and the answer comes back through
    // result, so it is checked before result is read.
    ASSERT_EQ(evaluate_bool(e, &result, &ctx), 0) << c.requirements;
    EXPECT_EQ(result != 0, c.trueOnA) << (c.requirements ? c.requirements : "(none)");
    free_expr(e);
  }
  EXPECT_EQ(take(), "");  // the parser's complaints go to the null printer
}

TEST_F(AnalysisPictureTest, AFailedEvaluationCountsAsTrue) {
  // The scanner takes a whole statement, so even a bare condition needs a name and "=" in front.
  // This one parses, but its unknown name can't be evaluated.
  EXPR* unknown = ScanUnderNullPrinter("X = (NoSuchName > 3)");
  // Parses as well, and fails only at evaluation because it adds a number to a text.
  EXPR* broken = ScanUnderNullPrinter("X = (\"text\" + 1 > 0)");
  EXPR* falseOne = ScanUnderNullPrinter("X = (1 > 3)");
  ASSERT_NE(unknown, nullptr);
  ASSERT_NE(broken, nullptr);
  ASSERT_NE(falseOne, nullptr);
  EXPECT_TRUE(EvaluatesTrueOrFails(unknown, nullptr));
  EXPECT_TRUE(EvaluatesTrueOrFails(broken, nullptr));
  // A condition that evaluates cleanly to false stays false; only a failure is turned into true.
  EXPECT_FALSE(EvaluatesTrueOrFails(falseOne, nullptr));
  free_expr(unknown);
  free_expr(broken);
  free_expr(falseOne);
  EXPECT_EQ(take(), "");
}

TEST_F(AnalysisPictureTest, NoReservationsLeaveTheListNullAndFindNothing) {
  EXPECT_EQ(global_vec_qvqds_reservation, nullptr);
  EXPECT_EQ(Find_QVQDS_RESERVATION("r.1"), nullptr);
  // The search looks at identifiers only, so these entries can do without a reservation object.
  global_vec_qvqds_reservation = new std::vector<QVQDS_RESERVATION>{{"r.1", nullptr}, {"r.2", nullptr}};
  EXPECT_EQ(Find_QVQDS_RESERVATION("r.2"), &(*global_vec_qvqds_reservation)[1]);
  EXPECT_EQ(Find_QVQDS_RESERVATION(nullptr), nullptr);
}

// ---- banners ------------------------------------------------------------------------------

TEST_F(AnalysisPictureTest, SimpleBannerNamesTheStep) {
  QVQ_STEP* s = step();
  Print_QVQDS_SimpleBanner(s);
  EXPECT_EQ(take(), "\n==================== EVALUATIONS FOR JOB STEP sched.example.org.1.0 ====================\n\n");
}

TEST_F(AnalysisPictureTest, BannerVerdictFollowsTheHostList) {
  struct {
    std::vector<string> hosts;
    const char* verdict;
  } const cases[] = {
      {{}, "This Qorvane cluster does not have sufficient resources at the present time to run this job step.\n"},
      {{"a"}, "The machine in the specified host list does not have sufficient resources to run this job step.\n"},
      {{"a", "b"}, "The machines in the specified host list do not have sufficient resources to run this job step.\n"},
  };
  QVQ_STEP* s = step(Step::SERIAL, "small", "g", "u", {NodeShape{1, 1, 1, "(Memory > 64)"}});
  for (const auto& c : cases) {
    // The number of hosts picks the sentence: none speaks of the cluster, one uses the singular
    // and two use the plural.
    qvq_host_list = c.hosts;
    Print_QVQDS_Banner(s, 0);
    // The whole output is compared, so each round relies on take() handing over only what was
    // printed since the last call.
    EXPECT_EQ(take(), std::string("\n==================== EVALUATIONS FOR JOB STEP sched.example.org.1.0 "
                                  "====================\n\nSUMMARY\n\n") +
                          c.verdict +
                          "\nANALYSIS\n\nBasic Requirements :\n\n   Class : small\n   Machine : (Memory > 64)\n"
                          "   Consumable Resource :  \n");
  }
}

TEST_F(AnalysisPictureTest, BannerShowsTheScheduleReportBeforeTheVerdict) {
  QVQ_STEP* s = step();
  StepScheduleResult result;
  result.messages = {"Not enough windows.\n"};
  // The step only points at this local object, which ends with the test body; the pointer is
  // nulled at the end so that the step isn't left with a dangling one.
  s->schedule_result = &result;
  Print_QVQDS_Banner(s, 0);
  const std::string out = take();
  // The message brings its own line end, so the second one is the empty line that sets the report
  // apart from what follows.
  const size_t report = out.find("Not enough windows.\n\n");
  const size_t verdict = out.find("This Qorvane cluster does not have sufficient resources");
  ASSERT_NE(report, std::string::npos) << out;
  // Needed before the comparison: npos is the largest size_t, so a missing verdict would pass as
  // standing after the report.
  ASSERT_NE(verdict, std::string::npos) << out;
  EXPECT_LT(report, verdict);
  s->schedule_result = nullptr;
}

// ---- message buffers ----------------------------------------------------------------------

TEST_F(AnalysisPictureTest, BuffersHaveOneListPerFabricAndTheBlockedOrPlainSet) {
  struct {
    int fabrics;
    const char* blocking;
    // Lists expected in each buffer: one for every fabric, but 1 when there are 0 fabrics, so that
    // messages always have a list to go to.
    size_t lists;
    bool blockedSet;
  } const cases[] = {
      {0, nullptr, 1, false},
      {3, nullptr, 3, false},
      {2, "4", 2, true},
      {1, "UNSPECIFIED", 1, false},
  };
  for (const auto& c : cases) {
    // The number of lists is read from this global when the buffers are made, so it has to be set
    // first.
    cluster_swf_count = c.fabrics;
    QVQ_STEP* s = step(Step::PARALLEL, "small", "g", "u", {NodeShape{}, NodeShape{}});
    if (c.blocking != nullptr) s->blocking = strdup(c.blocking);
    ASSERT_EQ(Set_QVQDS_MessageBuffers(s), s);
    for (void* f : {s->msg_buf_0, s->msg_buf_1, s->msg_buf_2}) {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(MsgBuffer(f)->size(), c.lists);
    }
    // The two sets exclude each other: a blocked step has buffers 5 to 7 and null in 3 and 4, any
    // other step the reverse. Code that fills a buffer must therefore know which kind of step it
    // has.
    EXPECT_EQ(s->msg_buf_5 != nullptr, c.blockedSet);
    EXPECT_EQ(s->msg_buf_7 != nullptr, c.blockedSet);
    EXPECT_EQ(s->msg_buf_3 != nullptr, !c.blockedSet);
    EXPECT_EQ(s->msg_buf_4 != nullptr, !c.blockedSet);
    for (int n = 0; n < s->node_count; n++) {
      ASSERT_NE(s->nodes[n]->node_msg_buf_0, nullptr);
      EXPECT_EQ(MsgBuffer(s->nodes[n]->node_msg_buf_1)->size(), c.lists);
    }
  }
  EXPECT_EQ(Set_QVQDS_MessageBuffers(nullptr), nullptr);
  // Asking for no lists gives null and not an empty buffer, so a count of 0 fabrics can't be
  // passed on as it is.
  EXPECT_EQ(CreateVecVecCharPtrs(0), nullptr);
}

TEST_F(AnalysisPictureTest, SettingBuffersAgainEmptiesThem) {
  cluster_swf_count = 2;
  QVQ_STEP* s = step();
  Set_QVQDS_MessageBuffers(s);
  (*MsgBuffer(s->msg_buf_2))[1].push_back("a line\n");
  (*MsgBuffer(s->nodes[0]->node_msg_buf_0))[0].push_back("a node line\n");
  // The second call replaces the buffers, so a pointer taken from a field before it is no longer
  // valid; the checks below read the fields again.
  Set_QVQDS_MessageBuffers(s);
  EXPECT_TRUE((*MsgBuffer(s->msg_buf_2))[1].empty());
  EXPECT_TRUE((*MsgBuffer(s->nodes[0]->node_msg_buf_0))[0].empty());
}

}  // namespace
