// Steps filed on their machines, in-process: the first machine's pending or running tree, the
// machine-steps tree and step list of every machine the step uses, and the list a machine
// query routes.
#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/machine/QvAdapter.h"

namespace {

// Compares what filing leaves in the trees with the step list, read both directly and through the
// query's fetch.
class CmMachineFilingTest : public cm_test::CmClusterTest {
 protected:
  // Turns the project's strings into std::string so that the lists compare directly with the
  // expected literals.
  static std::vector<std::string> plain(const std::vector<string>& v) {
    std::vector<std::string> out;
    for (const string& s : v) out.push_back(s.c_str());
    return out;
  }
  static std::vector<std::string> listOf(cmMachine* m) { return plain(m->step_list()); }
  // The step list as the machine query routes it (the record's fetch).
  static std::vector<std::string> routedList(cmMachine* m) {
    Element* e = m->fetch(QVM_STEP_LIST);
    std::vector<string> names;
    auto* a = dynamic_cast<ArrayElement*>(e);
    // A fetch that returns no array element reads as an empty list here.
    if (a != nullptr) a->to_values(names);
    if (e != nullptr) e->deallocate();
    return plain(names);
  }
  static bool inTree(cmMachine* m, cmStep* s) { return m->machine_steps_tree.position(s) >= 0; }
};

// The result of enqueue_pending speaks only for hostB's pending tree, while the step lists of both
// machines are filled by the same call. Filing again must not add a second list entry, because a
// machine that already holds the step is skipped.
TEST_F(CmMachineFilingTest, FilingTwiceGivesOneThenZeroAndOneEntryEach) {
  cmMachine* b = upMachine("hostB", 0);
  cmMachine* c = upMachine("hostC", 0);
  cmStep* s = step(1, STATE_IDLE);  // in no tree: filed by hand below
  s->run_mach = {b, c};
  s->run_mach_count = 2;
  c_->lockQueues("test");
  EXPECT_EQ(b->enqueue_pending(s), 1);
  EXPECT_EQ(b->enqueue_pending(s), 0);
  c_->unlockQueues("test");
  EXPECT_EQ(b->pending_tree.count(), 1);
  for (cmMachine* m : {b, c}) {
    SCOPED_TRACE(m->name().c_str());
    EXPECT_EQ(m->machine_steps_tree.count(), 1);
    EXPECT_EQ(listOf(m), std::vector<std::string>{"hostA.1.0"});
  }
  EXPECT_EQ(c->pending_tree.count(), 0) << "only the first machine's pending tree holds the step";
  c_->lockQueues("test");
  EXPECT_EQ(b->dequeue_pending(s), 1);
  EXPECT_EQ(b->dequeue_pending(s), 0);
  // Leaving the pending tree did not touch the machine-steps trees, so each machine still has the
  // step to give up, once.
  EXPECT_EQ(b->leave_machine_steps(s), 1);
  EXPECT_EQ(c->leave_machine_steps(s), 1);
  EXPECT_EQ(c->leave_machine_steps(s), 0);
  c_->unlockQueues("test");
  EXPECT_TRUE(listOf(b).empty());
  EXPECT_TRUE(listOf(c).empty());
  // Each leave also takes its machine off the step's own list, so after both the list is empty.
  EXPECT_TRUE(s->steps_tree_machines.empty());
}

TEST_F(CmMachineFilingTest, ATwoMachineStepIsOnBothMachinesAndLeavesBoth) {
  cmMachine* b = upMachine("hostB", 0);
  cmMachine* c = upMachine("hostC", 0);
  // Filed on hostC before the step under test, so hostC's list shows the filing order: hostA.2.0
  // first, then hostA.1.0.
  cmStep* other = step(2, STATE_RUNNING, {c});
  // Each filing state, then the step's end.
  struct Case {
    int state;
    bool running;
  } cases[] = {{STATE_PENDING, false}, {STATE_STARTING, false}, {STATE_RUNNING, true}, {STATE_VACATE_PENDING, true}};
  cmStep* s = step(1, STATE_IDLE);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state);
    c_->lockQueues("test");
    // The step leaves its former queues before each new state. It is therefore appended again
    // every round, and the order on hostC stays the same for all four cases.
    c_->dequeue_step(s);
    s->setState(k.state);
    s->run_mach = {b, c};
    s->run_mach_count = 2;
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    EXPECT_TRUE(inTree(b, s));
    EXPECT_TRUE(inTree(c, s));
    // The pending and starting states belong in the pending tree, the running and vacate-pending
    // states in the running tree.
    EXPECT_EQ((k.running ? b->running_tree : b->pending_tree).position(s) >= 0, true);
    EXPECT_EQ(c->running_tree.position(s), -1) << "the second machine's own trees do not take it";
    EXPECT_EQ(routedList(b), std::vector<std::string>{"hostA.1.0"});
    EXPECT_EQ(routedList(c), (std::vector<std::string>{"hostA.2.0", "hostA.1.0"}));
  }
  c_->lockQueues("test");
  c_->dequeue_step(s);
  // A completed step is filed on no machine, so passing it to add_step_queue must not bring it
  // back onto either list.
  s->setState(STATE_COMPLETED);
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  EXPECT_FALSE(inTree(b, s));
  EXPECT_FALSE(inTree(c, s));
  EXPECT_EQ(b->running_tree.count(), 0);
  EXPECT_TRUE(routedList(b).empty());
  EXPECT_EQ(routedList(c), std::vector<std::string>{"hostA.2.0"}) << "the other step stays listed";
  EXPECT_TRUE(inTree(c, other));
}

TEST_F(CmMachineFilingTest, GivingTheMachinesBackTakesTheStepOffTheirLists) {
  cmMachine* b = upMachine("hostB", 0);
  cmMachine* c = upMachine("hostC", 0);
  cmStep* s = step(1, STATE_RUNNING, {b, c});
  ASSERT_EQ(listOf(c), std::vector<std::string>{"hostA.1.0"});
  c_->lockQueues("test");
  // The step is still in the running state here: giving the machines back is enough to clear their
  // lists, without a change of state.
  c_->release_machines(s);
  c_->unlockQueues("test");
  EXPECT_FALSE(inTree(b, s));
  EXPECT_FALSE(inTree(c, s));
  EXPECT_TRUE(listOf(b).empty());
  EXPECT_TRUE(listOf(c).empty());
  // Leaving its queues afterwards finds nothing more to take out.
  c_->lockQueues("test");
  c_->dequeue_step(s);
  s->setState(STATE_COMPLETED);
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  EXPECT_EQ(b->running_tree.count(), 0);
}

// The command names only hostC, the step's second machine, whose own running tree does not hold
// the step. It can be found there only through the filing on every machine used.
TEST_F(CmMachineFilingTest, CleanMachineFindsAStepWhoseFirstMachineIsNotNamed) {
  upMachine("hostA", 0);
  cmMachine* b = upMachine("hostB", 0);
  cmMachine* c = upMachine("hostC", 0);
  step(1, STATE_RUNNING, {b, c});
  inbound<CleanMachCommand>(1, b, [](NetRecordStream& s) { sendNames(s, {"hostC"}); });
  ASSERT_EQ(orders_.size(), 1u);
  EXPECT_EQ(orders_[0].step, "hostA.1.0");
  EXPECT_EQ(orders_[0].names, std::vector<std::string>{"hostC"});
  // The command comes from hostB but does not name it, so only hostC loses its startd flag.
  EXPECT_TRUE(b->hasFlag(cmMachine::STARTD_UP));
  EXPECT_FALSE(c->hasFlag(cmMachine::STARTD_UP));
}

// A match needs the same kind, name and network, not the same object.
TEST_F(CmMachineFilingTest, HasAdapterByKindNameAndNetwork) {
  cmMachine* b = machine("hostB");
  auto* own = new QvAdapter("en0", "ethernet");
  b->addAdapter(own);
  struct Case {
    const char* name;
    const char* network;
    // The two misses differ from the machine's adapter in one property each: en1 in the name,
    // infiniband in the network.
    int want;
  } cases[] = {{"en0", "ethernet", 1}, {"en1", "ethernet", 0}, {"en0", "infiniband", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A separate object, so a hit must come from comparing values. The check with own further down
    // takes the pointer comparison instead.
    QvAdapter probe(k.name, k.network);
    EXPECT_EQ(b->hasAdapter(&probe), k.want);
  }
  EXPECT_EQ(b->hasAdapter(own), 1);
  EXPECT_EQ(b->hasAdapter(nullptr), 0);
  EXPECT_EQ(machine("hostC")->hasAdapter(own), 0);
}

}  // namespace
