// The step walks (scan_steps), the status walks over the machines (send_status,
// send_cluster_status), and the pending and running trees of a step's first machine.
#include "cm/core/testing/CmTestCluster.h"

#include <string>
#include <vector>

#include "cm/core/CmScanSteps.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

// Keeps every step, or only those whose id is not in refused.
class Collector : public ScanSteps {
 public:
  std::vector<std::string> refused;
  int asked = 0;
  int check_step(Step* s) override {
    asked++;
    for (const std::string& id : refused)
      if (id == s->id().c_str()) return 0;
    return 1;
  }
};

// The fixture adds to the cluster test base a set of named steps, a view of the machine trees, and
// scan results whose references it gives back.
class CmStepScans : public cm_test::CmClusterTest {
 protected:
  // With max_steps_queued 0 carol is at her limit before her first step, so an idle step of hers
  // is filed Not Queued. hostX is left out on purpose: two tests look it up as a machine that
  // exists but is not current.
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\nhostC: type = machine\n"
           "carol: type = user\n  max_steps_queued = 0\n";
  }
  // A failed ASSERT leaves a test early with references still in found_. They are given back here,
  // before the base class takes the cluster down.
  void TearDown() override {
    release(found_);
    cm_test::CmClusterTest::TearDown();
  }
  // Gives back the reference a scan took on every step it returned. Clearing the vector keeps
  // TearDown from releasing the same steps twice.
  static void release(std::vector<cmStep*>& steps) {
    for (cmStep* s : steps) s->rel_ref("test");
    steps.clear();
  }
  // Keeps the order of the scan, so a comparison with a list of ids checks the walking order as
  // well as the membership.
  static std::vector<std::string> ids(const std::vector<cmStep*>& steps) {
    std::vector<std::string> out;
    for (cmStep* s : steps) out.push_back(s->id().c_str());
    return out;
  }
  // A step owned by user, named name (its job attribute names follow the step name).
  cmStep* owned(int number, int state, const char* user, std::vector<cmMachine*> on = {}, const char* name = "") {
    return step(number, state, on, [user, name](cmJob* job, cmStep* s) {
      job->credential()->userName = user;
      s->setName(name);
    });
  }
  // Whether tree holds s.
  static bool in(BTreeManager<cmStep, cmStep>& tree, cmStep* s) { return holds(tree, s); }
  // The trees of hostA, hostB, hostC that hold s, as "B:pending" ...
  std::vector<std::string> treesHolding(cmStep* s) {
    // Looks at both trees of all three machines, so a step filed twice or under the wrong machine
    // shows up as an extra entry.
    std::vector<std::string> out;
    for (const char* name : {"hostA", "hostB", "hostC"}) {
      cmMachine* m = machine(name);
      if (in(m->pending_tree, s)) out.push_back(std::string(name) + ":pending");
      if (in(m->running_tree, s)) out.push_back(std::string(name) + ":running");
    }
    return out;
  }
  std::vector<cmStep*> found_;
};

// ---- the first machine's trees ----------------------------------------------------------------

TEST_F(CmStepScans, AStepHoldingMachinesIsFiledInItsFirstMachinesTreeByState) {
  struct Case {
    int state;
    const char* tree;
    bool attribute;
  } cases[] = {
      {STATE_PENDING, "hostB:pending", false},        {STATE_STARTING, "hostB:pending", false},
      {STATE_RESUME_PENDING, "hostB:pending", false}, {STATE_RUNNING, "hostB:running", true},
      {STATE_VACATE_PENDING, "hostB:running", true},
  };
  // Every step needs a number of its own: add_step_queue refuses a second record with an id the
  // index already holds.
  int n = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(step_state::name(k.state));
    // Two machines are booked so that filing under hostC, the second one, would be noticed.
    cmStep* s = owned(n++, k.state, "alice", {machine("hostB"), machine("hostC")}, "work");
    // Only the first machine's tree, only the state's tree.
    EXPECT_EQ(treesHolding(s), std::vector<std::string>{k.tree}) << log();
    EXPECT_EQ(s->tree_machine, machine("hostB"));
    // fileOnMachines writes "machine.<step name>" to the job for a named step that is Running or
    // Vacate Pending, so the three earlier states must leave it absent.
    Element* where = s->job()->fetch("machine.work");
    EXPECT_EQ(where != nullptr, k.attribute);
    if (where != nullptr) {
      string text;
      where->to_string(text);
      EXPECT_EQ(std::string(text.c_str()), "hostB");
    }
  }
}

TEST_F(CmStepScans, LeavingAStateMovesTheStepBetweenTreesOrOutOfThem) {
  struct Case {
    const char* what;
    int from;
    int to;
    std::vector<std::string> trees;
  } cases[] = {
      {"pending to running", STATE_PENDING, STATE_RUNNING, {"hostB:running"}},
      {"running to vacate pending", STATE_RUNNING, STATE_VACATE_PENDING, {"hostB:running"}},
      {"running to completed", STATE_RUNNING, STATE_COMPLETED, {}},
      {"pending to idle", STATE_PENDING, STATE_IDLE, {}},
      {"starting to terminated", STATE_STARTING, STATE_TERMINATED, {}},
  };
  int n = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmStep* s = owned(n++, k.from, "alice", {machine("hostB")});
    // Leaving the queues can drop the references that keep the step alive, above all when it
    // terminates. This one lets the test still look at it afterwards.
    s->get_ref("test");
    // Without this check, a step that was never filed would pass the cases that expect no tree.
    ASSERT_EQ(treesHolding(s).size(), 1u);
    // dequeue_step and add_step_queue, which a state change goes through, expect their caller to
    // hold the queues lock.
    c_->lockQueues("test");
    if (k.to == STATE_TERMINATED)
      c_->terminate_step(s);
    else
      c_->change_state(s, k.to);
    c_->unlockQueues("test");
    EXPECT_EQ(treesHolding(s), k.trees) << log();
    // tree_machine must follow the trees: still hostB after a move from pending to running, null
    // once the step is in neither tree.
    EXPECT_EQ(s->tree_machine, k.trees.empty() ? nullptr : machine("hostB"));
    s->rel_ref("test");
  }
}

TEST_F(CmStepScans, TheTreesKeepNoReferenceOnceTheNegotiatorEnds) {
  cmStep* running = owned(1, STATE_RUNNING, "alice", {machine("hostB")});
  cmStep* pending = owned(2, STATE_PENDING, "alice", {machine("hostC")});
  // A step that never held a machine: what is left of it once the negotiator ends is the
  // measure for the others.
  cmStep* idle = owned(3, STATE_IDLE, "alice");
  // Taken before the negotiator goes, so that the reference counts can still be read after it.
  for (cmStep* s : {running, pending, idle}) s->get_ref("test");
  c_.reset();
  // Compared with the idle step and not with a fixed number, so the check does not depend on how
  // many references a step's job and the test itself hold.
  for (cmStep* s : {running, pending}) EXPECT_EQ(s->display_ref(), idle->display_ref()) << s->id().c_str();
  for (cmStep* s : {running, pending, idle}) s->rel_ref("test");
  EXPECT_EQ(machine("hostB")->running_tree.count(), 0);
  EXPECT_EQ(machine("hostC")->pending_tree.count(), 0);
}

// ---- scan_steps ---------------------------------------------------------------------------------

TEST_F(CmStepScans, TheUserScanWalksQueuedAndNotQueuedSteps) {
  cmStep* idle = owned(1, STATE_IDLE, "alice");
  // Queued while idle, then started: still one of the user's queued steps.
  cmStep* running = owned(2, STATE_IDLE, "alice");
  c_->lockQueues("test");
  // The machine is booked by hand before the state change, because filing a Pending step picks the
  // tree from the first entry of run_mach.
  running->run_mach = {machine("hostB")};
  running->run_mach_count = 1;
  // Leaving Idle takes the step out of the idle queue but not out of its user x class queue, which
  // it leaves when it finishes. That is why alice's scan must still return it.
  c_->change_state(running, STATE_PENDING);
  c_->unlockQueues("test");
  ASSERT_TRUE(in(machine("hostB")->pending_tree, running)) << log();
  cmStep* held = owned(3, STATE_IDLE, "carol");  // held back by carol's max_steps_queued 0
  // holdAtOwnerLimit diverts the step before countQueued runs, so it never joins the user x class
  // queue and the scan has to find it among the not queued steps.
  ASSERT_EQ(held->state(), STATE_NOTQUEUED) << log();
  struct Case {
    const char* user;
    std::vector<std::string> steps;
  } cases[] = {
      {"bob", {}},  // a user without steps
      {"carol", {held->id().c_str()}},
      {"alice", {idle->id().c_str(), running->id().c_str()}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user);
    Collector scanner;
    // The user scan is called with the queues lock held, which also covers the user lookup. The
    // schedd, job and whole scans are called without it.
    c_->lockQueues("test");
    UserRec* u = c_->do_get_user(k.user);
    c_->scan_steps(&found_, u, &scanner);
    c_->unlockQueues("test");
    EXPECT_EQ(ids(found_), k.steps);
    release(found_);
  }
}

TEST_F(CmStepScans, TheScheddScanYieldsOnlyThatScheddsSteps) {
  cmStep* a1 = owned(1, STATE_IDLE, "alice");
  cmStep* b1 = step(2, STATE_IDLE, {}, [](cmJob* job, cmStep*) { job->setScheddHost("hostB"); });
  // Runs on hostC but is expected in hostA's scan: the schedd decides, not the machine the step
  // runs on.
  cmStep* a2 = owned(3, STATE_RUNNING, "alice", {machine("hostC")});
  Collector scanner;
  c_->scan_steps(&found_, machine("hostA"), &scanner);
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(ids(found_), (std::vector<std::string>{a1->id().c_str(), a2->id().c_str()}));
  release(found_);
  c_->scan_steps(&found_, machine("hostB"), &scanner);
  EXPECT_EQ(ids(found_), std::vector<std::string>{b1->id().c_str()});
}

TEST_F(CmStepScans, TheJobScanYieldsTheStepsTheIndexStillHolds) {
  // A job of three steps, filed idle.
  auto* job = new cmJob();
  job->setScheddHost("hostA");
  // Schedd host and number make up the id: the job is hostA.7 and its steps are hostA.7.0 to
  // hostA.7.2.
  job->setNumber(7);
  job->queueDate = now_ - 100;
  auto* cred = new Credential();
  cred->userName = "alice";
  job->setCredential(cred);
  std::vector<cmStep*> steps;
  for (int i = 0; i < 3; i++) {
    auto* s = new cmStep();
    s->setNumber(i);
    s->setState(STATE_IDLE);
    job->addStep(s);
    steps.push_back(s);
  }
  ASSERT_EQ(c_->enterJob(job), 1);
  c_->lockQueues("test");
  for (cmStep* s : steps) {
    s->initialize();
    c_->add_step_queue(s);
  }
  c_->unlockQueues("test");
  // The middle step leaves the index while its job still lists it.
  {
    // The inner block ends the hold before the loop below, where scan_steps is called without the
    // lock.
    cm::QueuesHold h(*c_, "test");
    ASSERT_EQ(c_->leaveStep(steps[1]), 1);
  }

  struct Case {
    const char* what;
    const char* job;
    std::vector<std::string> refused;
    std::vector<std::string> steps;
  } cases[] = {
      {"unknown job", "hostA.99", {}, {}},
      {"a step left the index", "hostA.7", {}, {"hostA.7.0", "hostA.7.2"}},
      {"a step refused", "hostA.7", {"hostA.7.0"}, {"hostA.7.2"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The first step is kept in one case, refused in another and not reached for the unknown job.
    // Its count must come back to this value each time.
    const int before = steps[0]->display_ref();
    Collector scanner;
    scanner.refused = k.refused;
    string id(k.job);
    c_->scan_steps(&found_, &id, &scanner);
    EXPECT_EQ(ids(found_), k.steps);
    release(found_);
    // A refused step's lookup reference is given back.
    EXPECT_EQ(steps[0]->display_ref(), before);
  }
  cm::QueuesHold h(*c_, "test");
  ASSERT_EQ(c_->enterStep(steps[1]), 1);  // back in, so the negotiator ends as usual
}

TEST_F(CmStepScans, TheWholeScanWalksCurrentMachinesThenClassesDeferredHeldAndFinished) {
  // A machine the configuration does not name: its steps are not walked.
  Machine* x = Machine::get_machine("hostX");
  auto* hostX = dynamic_cast<cmMachine*>(x);
  ASSERT_NE(hostX, nullptr);
  x->rel_ref("test");
  cmStep* offX = owned(1, STATE_RUNNING, "alice", {hostX});
  // Shows that the step really is in a tree, so its absence from the result below comes from its
  // machine being passed over.
  ASSERT_TRUE(in(hostX->running_tree, offX));
  // Created in the reverse of the expected order: steps 2, 3 and 4 must come back as 4, 3, 2, so a
  // walk in order of creation would fail.
  cmStep* pendC = owned(2, STATE_PENDING, "alice", {machine("hostC")});
  cmStep* runC = owned(3, STATE_RUNNING, "alice", {machine("hostC")});
  cmStep* pendB = owned(4, STATE_STARTING, "alice", {machine("hostB")});
  cmStep* idle = owned(5, STATE_IDLE, "alice");
  cmStep* notQueued = owned(6, STATE_IDLE, "carol");
  // A start date an hour ahead makes divertIdle file the step as Deferred.
  cmStep* deferred = step(7, STATE_IDLE, {}, [this](cmJob*, cmStep* s) { s->stepVars().startdate = now_ + 3600; });
  // divertIdle checks the hold flags first and merely sets the state to Hold, without entering the
  // step in a queue for that state.
  cmStep* held = step(8, STATE_IDLE, {}, [](cmJob*, cmStep* s) { s->flags |= Step::USER_HOLD; });
  cmStep* done = owned(9, STATE_COMPLETED, "alice");
  // The three diversions are confirmed first, since the expected order below rests on these
  // states.
  ASSERT_EQ(deferred->state(), STATE_DEFERRED) << log();
  ASSERT_EQ(held->state(), STATE_HOLD) << log();
  ASSERT_EQ(notQueued->state(), STATE_NOTQUEUED) << log();

  Collector scanner;
  c_->scan_steps(&found_, &scanner);
  // hostB before hostC; on each, running before pending.
  std::vector<std::string> want;
  for (cmStep* s : {pendB, runC, pendC, idle, notQueued, deferred, held, done}) want.push_back(s->id().c_str());
  EXPECT_EQ(ids(found_), want);
  release(found_);

  // What the scanner refuses is not kept, and the lock is free again afterwards.
  scanner.refused = {idle->id().c_str(), done->id().c_str()};
  c_->scan_steps(&found_, &scanner);
  // Eight steps were wanted and two are refused, so six remain.
  EXPECT_EQ(found_.size(), want.size() - 2);
  // A value of 1 means that nobody holds the lock.
  EXPECT_EQ(c_->update_queues_lock.value(), 1);
}

// ---- send_status ---------------------------------------------------------------------------------

struct Calls {
  std::vector<std::string> machines;
  int stopAfter = -1;  // answer 0 on this call (0-based); -1 never
  // A static function with an untyped argument, as the status walks take a plain callback; arg
  // carries the Calls object back in.
  static int record(cmMachine* m, void* arg) {
    auto* c = static_cast<Calls*>(arg);
    c->machines.push_back(m != nullptr ? m->name().c_str() : "(cluster)");
    // The size after the push, less one, is the index of this call. With stopAfter 1 the second
    // call gives 2 - 1 = 1 and answers 0; with -1 no call matches.
    return static_cast<int>(c->machines.size()) - 1 == c->stopAfter ? 0 : 1;
  }
};

TEST_F(CmStepScans, SendStatusCallsReportedCurrentMachinesUntilAZero) {
  Machine* x = Machine::get_machine("hostX");
  auto* hostX = dynamic_cast<cmMachine*>(x);
  ASSERT_NE(hostX, nullptr);
  x->rel_ref("test");
  struct Case {
    const char* what;
    std::vector<const char*> reported;
    int stopAfter;
    int result;
    std::vector<std::string> called;
  } cases[] = {
      {"none reported", {}, -1, 1, {}},
      {"only a machine not current reported", {"hostX"}, -1, 1, {}},
      {"all reported, name order", {"hostC", "hostA", "hostB", "hostX"}, -1, 1, {"hostA", "hostB", "hostC"}},
      {"the first answers 0", {"hostA", "hostB", "hostC"}, 0, 0, {"hostA"}},
      {"the second answers 0", {"hostA", "hostB", "hostC"}, 1, 0, {"hostA", "hostB"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The machines outlive a case, so flags set by the previous one are cleared before this case
    // sets its own.
    for (const char* name : {"hostA", "hostB", "hostC"}) machine(name)->clearFlag(cmMachine::SCHEDD_SEEN);
    hostX->clearFlag(cmMachine::SCHEDD_SEEN);
    for (const char* name : k.reported)
      (std::string(name) == "hostX" ? hostX : machine(name))->setFlag(cmMachine::SCHEDD_SEEN);
    Calls calls;
    calls.stopAfter = k.stopAfter;
    // The result is 0 when a callback stopped the walk and 1 otherwise, even if no machine was
    // called.
    EXPECT_EQ(c_->send_status(&Calls::record, &calls), k.result);
    EXPECT_EQ(calls.machines, k.called);
  }
}

TEST_F(CmStepScans, SendClusterStatusCallsOnceWithNoMachine) {
  // Both answers are tried: the callback's 0 or 1 must come back as the result, and neither may
  // lead to a second call.
  for (int stopAfter : {-1, 0}) {
    Calls calls;
    calls.stopAfter = stopAfter;
    EXPECT_EQ(c_->send_cluster_status(&Calls::record, &calls), stopAfter == 0 ? 0 : 1);
    EXPECT_EQ(calls.machines, std::vector<std::string>{"(cluster)"});
  }
}

}  // namespace
