// The gang scheduler's top-dog windows and its host-list placement, in process on a
// ManualClock: what a kept top dog leaves free on its machines at its delay time, which later
// steps may start on those machines now, how a started one lowers the window, and steps placed
// on the machines their host list names (beside a top dog only within the owners' limits).
#include "cm/core/testing/CmTestCluster.h"

#include <string>
#include <vector>

#include "cm/core/Allocation.h"
#include "cm/core/Scheduler.h"
#include "cm/gang/Gang.h"
#include "qvapi/base/Clock.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

class GangWindows : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1) small(1)\n  max_starters = 1\n"
           "hostC: type = machine\n  class = No_Class(1) small(1)\n  max_starters = 1\n"
           "small: type = class\n"
           "alice: type = user\n"
           "carol: type = user\n  max_steps_running = 1\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    hostB_ = onPath("hostB");
    hostC_ = onPath("hostC");
    TEST_setNotRunSink([this](const string& step, const string& message) {
      notRun_.push_back({step.c_str(), message.c_str()});
    });
  }
  void TearDown() override {
    TEST_setNotRunSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  cmMachine* onPath(const char* name) {
    reportIdleStartd(name, 1);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    return m;
  }
  // An idle step of job number over `machines` machines with a hard limit; with hosts, the
  // machines its host list names (one node requirement per entry).
  cmStep* submit(int number, int64_t limit, int machines = 1, const char* user = "alice",
                 const std::vector<std::string>& hosts = {}, const char* cls = nullptr) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100 + number;
    auto* cred = new Credential();
    cred->userName = user;
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(limit);
    s->stepVars().wallClockLimit.setSoft(limit);
    if (cls != nullptr) s->stepVars().jobClass = cls;
    const int nodes = hosts.empty() ? 1 : static_cast<int>(hosts.size());
    for (int i = 0; i < nodes; i++) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = hosts.empty() ? machines : 1;
      n->initiatorCount = 1;
      s->nodes.append(n);
    }
    for (const std::string& h : hosts) s->host_list.push_back(h.c_str());
    if (machines > 1 || nodes > 1) s->type = Step::PARALLEL;
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  bool waiting(cmStep* s) const { return s->state() == STATE_IDLE && s->jobKey == -1 && s->run_mach_count == 0; }
  cmMachine* on(cmStep* s) const { return s->run_mach_count == 1 ? s->run_mach[0] : nullptr; }
  std::string id(cmStep* s) const { return s->id().c_str(); }
  std::string lastCycle() const {
    std::string text = log();
    size_t at = text.rfind("Resource inventory completed");
    return at == std::string::npos ? std::string() : text.substr(at);
  }
  // A top dog's record holding machine m for node 0 from delay on.
  static Backfill holding(cmStep* top, cmMachine* m, int delay) {
    Backfill b;
    b.top_dog = top;
    b.class_rec = top->class_rec;
    b.user = top->user_rec;
    b.delay_time = delay;
    b.vector_map.assign(1, BitVector(64));
    if (m != nullptr) b.vector_map[0].set(m->machine_index);
    return b;
  }

  struct NotRun {
    std::string step, message;
  };
  std::vector<NotRun> notRun_;
  ManualClock clock_{1767000000};
  cmMachine* hostB_ = nullptr;
  cmMachine* hostC_ = nullptr;
};

TEST_F(GangWindows, AStepBesideATopDogIsJudgedByWhatTheWindowLeavesAtTheDelayTime) {
  struct Case {
    const char* name;
    int64_t limit;       // the step's hard limit (the delay time is now + 100)
    const char* topCls;  // the top dog's class
    int classInits, starters;
    int topUsage;  // the top dog's node usage
    int expect;
    const char* line;  // the log line of the refusal, or of the pass
  };
  const Case cases[] = {
      {"ends at the delay time", 100, "No_Class", 0, 0, Step::SHARED, 0, nullptr},
      {"same class, class initiators short", 500, "No_Class", 1, 5, Step::SHARED, -1,
       "RunClass No_Class is busy: tasks_running will be 2 max is 1"},
      {"same class, class initiators enough", 500, "No_Class", 2, 2, Step::SHARED, 0, nullptr},
      // Spare initiators of the class do not make up for the machine's last starter.
      {"same class, class initiators enough, starters short", 500, "No_Class", 4, 1, Step::SHARED, -1,
       "Machine hostC is busy: tasks_running_virt will be 2 max_starters will be 1"},
      {"other class, starters short", 500, "small", 5, 1, Step::SHARED, -1,
       "Machine hostC is busy: tasks_running_virt will be 2 max_starters will be 1"},
      {"other class, starters enough", 500, "small", 0, 2, Step::SHARED, 0, nullptr},
      {"top dog runs not shared", 500, "small", 0, 2, Step::NOT_SHARED, -1,
       "Top job will be running not shared; it cannot be used for secondary job"},
      {"top dog slice-not-shared shares under gang", 500, "small", 0, 2, Step::SLICE_NOT_SHARED, 0, nullptr},
  };
  Scheduler* sched = c_->scheduler();
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* top = submit(number++, 60);
    top->stepVars().jobClass = k.topCls;
    top->nodeUsage = k.topUsage;
    cmStep* s = submit(number++, k.limit);
    s->flags |= Step::IMMEDIATE;
    Backfill b = holding(top, hostC_, static_cast<int>(qv_time()) + 100);
    b.class_rec = nullptr;  // judged by the top dog's class name
    hostC_->topDog().backfill_class_inits = k.classInits;
    hostC_->topDog().backfill_starters = k.starters;
    const size_t mark = log().size();
    EXPECT_EQ(sched->check_for_resource_window(s, s->nodes.at(0), hostC_, &b, top->nodes.at(0)), k.expect) << log();
    const std::string text = log().substr(mark);
    EXPECT_EQ(has(text, "Checking resource consumption"), k.limit > 100) << text;
    if (k.line != nullptr) {
      EXPECT_TRUE(has(text, k.line)) << text;
    }
    EXPECT_EQ(has(s->negotiatorMessage.c_str(), "2544-868 Step " + id(s)), k.expect != 0) << s->negotiatorMessage;
  }
}

TEST_F(GangWindows, EveryTopDogHoldingTheMachineIsAskedAndTheFirstRefusalStands) {
  cmStep* top = submit(1, 60);
  cmStep* other = submit(2, 60);
  cmStep* s = submit(3, 500);
  const int delay = static_cast<int>(qv_time()) + 100;
  hostC_->topDog().backfill_starters = hostC_->topDog().backfill_class_inits = 1;  // room for one of the two
  Scheduler* sched = c_->scheduler();
  Backfill elsewhere = holding(top, hostB_, delay);
  Backfill here = holding(top, hostC_, delay);
  Backfill passing = holding(other, hostC_, delay);
  passing.delay_time = static_cast<int>(qv_time()) + 1000;  // s ends by this one's delay
  Node* n = s->nodes.at(0);
  EXPECT_EQ(sched->check_backfill_windows(s, n, hostC_, {}), 0);
  EXPECT_EQ(sched->check_backfill_windows(s, n, hostC_, {&elsewhere}), 0) << log();
  EXPECT_EQ(sched->check_backfill_windows(s, n, hostC_, {&passing}), 0) << log();
  EXPECT_EQ(sched->check_backfill_windows(s, n, hostC_, {&here}), -1) << log();
  EXPECT_EQ(sched->check_backfill_windows(s, n, hostC_, {&here, &passing}), -1) << log();
  EXPECT_EQ(sched->check_backfill_windows(s, n, hostC_, {&passing, &here}), -1) << log();
  EXPECT_TRUE(has(log(), "Backfill-resource-window check for machine hostC and step " + id(s) + " returns -1"))
      << log();
  // The top dog's own record never keeps it off its machines.
  EXPECT_EQ(sched->check_backfill_windows(top, top->nodes.at(0), hostC_, {&here}), 0);
}

TEST_F(GangWindows, TheWindowCountsWhatEndsByTheDelayTimeAsFree) {
  cmStep* r = submit(1, 100);
  cycle();
  ASSERT_TRUE(started(r)) << log();
  ASSERT_EQ(on(r), hostB_);
  const int rEnd = r->expected_end_time;
  cmStep* top = submit(2, 60, 2);
  struct Case {
    int delay;
    int free;  // starters and class initiators free on hostB then
  };
  for (const Case& k : {Case{rEnd, 1}, Case{rEnd - 1, 0}, Case{rEnd + 1000, 1}}) {
    SCOPED_TRACE(k.delay - rEnd);
    Backfill b = holding(top, hostB_, k.delay);
    EXPECT_EQ(c_->scheduler()->resource_at_delay_time(&b, hostB_, top->nodes.at(0)), 0);
    EXPECT_EQ(hostB_->topDog().backfill_starters, k.free) << log();
    EXPECT_EQ(hostB_->topDog().backfill_class_inits, k.free) << log();
  }
  // Nothing runs on hostC: everything there is free.
  Backfill b = holding(top, hostC_, rEnd);
  c_->scheduler()->resource_at_delay_time(&b, hostC_, top->nodes.at(0));
  EXPECT_EQ(hostC_->topDog().backfill_starters, 1);
  EXPECT_EQ(hostC_->topDog().backfill_class_inits, 1);
}

TEST_F(GangWindows, ASecondaryStepThatStartsTakesItsTasksOffTheTopDogsWindow) {
  cmStep* r = submit(1, 100);
  cycle();
  ASSERT_EQ(on(r), hostB_) << log();
  cmStep* big = submit(2, 60, 2);  // both machines, from r's end on
  cycle();
  std::string text = lastCycle();
  ASSERT_TRUE(waiting(big)) << text;
  ASSERT_TRUE(has(text, "Step " + id(big) + " can't start. Reserve nodes")) << text;
  EXPECT_TRUE(has(text, "Machine hostC resource at delay start time:")) << text;
  EXPECT_EQ(hostB_->topDog().backfill_starters, 1) << text;  // r ends at the delay time
  EXPECT_EQ(hostC_->topDog().backfill_starters, 1) << text;

  cmStep* shorter = submit(3, 50);
  cycle();
  text = lastCycle();
  ASSERT_TRUE(waiting(big)) << text;
  ASSERT_TRUE(started(shorter)) << text;
  ASSERT_EQ(on(shorter), hostC_);
  EXPECT_TRUE(has(text, "Adjust resource for machine hostC, index " + std::to_string(hostC_->machine_index))) << text;
  EXPECT_EQ(hostC_->topDog().backfill_starters, 0) << text;
  EXPECT_EQ(hostC_->topDog().backfill_class_inits, 0) << text;
  EXPECT_EQ(hostB_->topDog().backfill_starters, 1) << text;
}

TEST_F(GangWindows, AStepWithoutAHardLimitNeverReachesTheWindows) {
  cmStep* r = submit(1, 100);
  cycle();
  ASSERT_EQ(on(r), hostB_) << log();
  cmStep* big = submit(2, 60, 2);  // both machines, from r's end on
  cycle();
  ASSERT_TRUE(waiting(big)) << lastCycle();
  cmStep* unlimited = submit(3, -1);
  cmStep* shorter = submit(4, 50);  // looked at after it, and judged by the window
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(unlimited)) << text;
  EXPECT_TRUE(waiting(big)) << text;
  EXPECT_TRUE(has(text, "Job step " + id(unlimited) + " is not scheduled because limit is not specified")) << text;
  for (const std::string& piece : {"Scheduling secondary job - step " + id(unlimited), "for step " + id(unlimited),
                                   "Step " + id(unlimited) + " end time"}) {
    EXPECT_FALSE(has(text, piece)) << piece << "\n" << text;
  }
  EXPECT_TRUE(started(shorter)) << text;
  EXPECT_TRUE(has(text, "Scheduling secondary job - step " + id(shorter))) << text;
}

TEST_F(GangWindows, AHostListStepRunsOnTheMachinesItNames) {
  // By nodes the path's first free machine (hostB) would serve; the host list names hostC.
  cmStep* s = submit(1, 60, 1, "alice", {"hostC"});
  cmStep* two = submit(2, 60, 1, "alice", {"hostC", "hostB"});
  cycle();
  std::string text = lastCycle();
  ASSERT_TRUE(started(s)) << text;
  EXPECT_EQ(on(s), hostC_);
  EXPECT_TRUE(has(text, "schedule_by_hostlist:host list index is 0, machine is hostC")) << text;
  // The second needs hostC too, which the first holds: it waits as the top dog on both.
  EXPECT_TRUE(waiting(two)) << text;
  EXPECT_TRUE(has(text, "schedule_by_hostlist:host list index is 1, machine is hostB")) << text;
  EXPECT_EQ(hostB_->tasks_running, 0);

  // Once hostC is free both of its machines are taken.
  c_->lockQueues("test");
  c_->dequeue_step(s);
  c_->release_machines(s);
  s->setState(STATE_COMPLETED);
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  cycle();
  text = lastCycle();
  ASSERT_TRUE(started(two)) << text;
  ASSERT_EQ(two->run_mach_count, 2);
  EXPECT_EQ(hostC_->queryGangMatrixSlot(0, 0), two);
  EXPECT_EQ(hostB_->queryGangMatrixSlot(0, 0), two);
}

TEST_F(GangWindows, AHostListNamingAMachineOutsideTheClusterGivesItsReason) {
  cmStep* s = submit(1, 60, 1, "alice", {"nohost", "hostB"});
  s->flags |= Step::IMMEDIATE;
  {
    ExclusiveHold hold(c_->immediate_lock);
    c_->immediate_steps_list = {s};
  }
  cycle();
  const std::string text = lastCycle();
  EXPECT_EQ(s->state(), STATE_NOTRUN) << text;
  // The later entry is still looked at.
  EXPECT_TRUE(has(text, "schedule_by_hostlist:Step " + id(s) + " is looking at Machine hostB")) << text;
  ASSERT_EQ(notRun_.size(), 1u);
  EXPECT_TRUE(has(notRun_[0].message, "2544-860 Machine nohost in hostlist is not in the cluster when Step " + id(s)))
      << notRun_[0].message;
  EXPECT_EQ(hostB_->tasks_running, 0);
}

// A host list naming a machine the step cannot use gives the reason the step is told when it
// is turned back: one off the server path (hostA, no startd), or a batch machine for an
// interactive step. The later entries are still looked at.
class GangHostListReasons : public GangWindows {
 protected:
  std::string adminFile() const override {
    return GangWindows::adminFile() + "hostD: type = machine\n  class = No_Class(1)\n  max_starters = 1\n" +
           "  machine_mode = batch\n";
  }
  void SetUp() override {
    GangWindows::SetUp();
    hostD_ = onPath("hostD");
  }
  cmMachine* hostD_ = nullptr;
};

TEST_F(GangHostListReasons, AnUnusableMachineInTheHostListGivesItsReason) {
  struct Case {
    const char* name;
    bool interactive;
    std::vector<std::string> hosts;
    std::string reason;    // the message the step is turned back with holds this
    bool adapter = false;  // the step asks for an adapter that no machine has
    std::string later;     // and this, for a later node that is still tested in full
  };
  const std::vector<Case> cases = {
      {"off the server path",
       false,
       {"hostA", "hostB"},
       "2544-861 Machine hostA in hostlist is unavailable when Step ",
       false,
       ""},
      {"an interactive step on a batch machine",
       true,
       {"hostD", "hostB"},
       "2544-875 Interactive step cannot run on machine hostD, machine mode is batch.\n",
       false,
       ""},
      {"no free adapter on the named machines",
       false,
       {"hostB", "hostC"},
       "2544-867 Machine hostB does not have free adapter to run the Step ",
       true,
       "2544-867 Machine hostC does not have free adapter to run the Step "},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    notRun_.clear();
    cmStep* s = submit(number++, 60, 1, "alice", k.hosts);
    if (k.interactive) s->job()->type = Job::INTERACTIVE;
    if (k.adapter) {
      auto* req = new AdapterReq();
      req->network = "sn0";
      s->adapterReqs.append(req);
    }
    s->flags |= Step::IMMEDIATE;
    {
      ExclusiveHold hold(c_->immediate_lock);
      c_->immediate_steps_list = {s};
    }
    cycle();
    const std::string text = lastCycle();
    EXPECT_EQ(s->state(), STATE_NOTRUN) << text;
    EXPECT_TRUE(has(text, "schedule_by_hostlist:Step " + id(s) + " is looking at Machine hostB")) << text;
    ASSERT_EQ(notRun_.size(), 1u) << text;
    EXPECT_EQ(notRun_[0].step, id(s));
    EXPECT_TRUE(has(notRun_[0].message, k.reason)) << notRun_[0].message;
    if (!k.later.empty()) {
      EXPECT_TRUE(has(notRun_[0].message, k.later)) << notRun_[0].message;
    }
    for (cmMachine* m : {hostB_, hostD_}) EXPECT_EQ(m->tasks_running, 0) << m->name().c_str();
  }
}

// The floating licences a host-list step's nodes ask for together are held against the
// cluster's total before any named machine is looked up: each node fitting alone is not enough.
class GangHostListFloating : public GangWindows {
 protected:
  std::string extraConfig() const override { return GangWindows::extraConfig() + "FLOATING_RESOURCES = licA(10)\n"; }
};

TEST_F(GangHostListFloating, TheNodesTogetherMustFitTheClustersFloatingTotal) {
  struct Case {
    const char* name;
    std::vector<int> each;  // licA per node (one node per named machine, hostB then hostC)
    bool placed;
  };
  const Case cases[] = {
      {"one node within the total", {10}, true},     {"two nodes below the total", {4, 5}, true},
      {"two nodes exactly the total", {5, 5}, true}, {"two nodes each within, together above", {6, 6}, false},
      {"one node above the total", {11}, false},
  };
  const char* hosts[] = {"hostB", "hostC"};
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> names(hosts, hosts + k.each.size());
    cmStep* s = submit(number++, 60, 1, "alice", names);
    for (size_t i = 0; i < k.each.size(); i++) {
      auto* t = new Task();
      t->addResourceReq("licA", k.each[i]);
      s->nodes.at(static_cast<int>(i))->tasks.append(t);
    }
    const size_t before = log().size();
    cycle();
    const std::string text = log().substr(before);
    const std::string refused =
        "Gang::schedule_by_hostlist: the floating resources of the cluster cannot hold step " + id(s);
    if (k.placed) {
      ASSERT_TRUE(started(s)) << text;
      ASSERT_EQ(s->run_mach_count, static_cast<int>(k.each.size())) << text;
      EXPECT_FALSE(has(text, refused)) << text;
      complete(s);
    } else {
      EXPECT_TRUE(waiting(s)) << text;
      EXPECT_TRUE(has(text, refused)) << text;
      // No named machine was looked up for it.
      EXPECT_FALSE(has(text, "schedule_by_hostlist:Step " + id(s) + " is looking at Machine")) << text;
      c_->lockQueues("test");
      c_->dequeue_step(s);
      s->setState(STATE_REMOVED);
      c_->add_step_queue(s);
      c_->unlockQueues("test");
    }
    EXPECT_EQ(hostB_->queryGangMatrixSlot(0, 0), nullptr);
    EXPECT_EQ(hostC_->queryGangMatrixSlot(0, 0), nullptr);
  }
}

// What a running step holds of the licences is not left for the next: a step on hostB holds
// some, and a host-list step naming hostC asks for the rest or more.
TEST_F(GangHostListFloating, TheLicencesARunningStepHoldsAreNotLeft) {
  struct Case {
    const char* name;
    int held, asked;
    bool placed;
  };
  const Case cases[] = {
      {"the rest", 5, 5, true},
      {"more than the rest", 5, 6, false},
      {"nothing held", 0, 10, true},
  };
  int number = 1;
  auto asks = [](cmStep* s, int amount) {
    auto* t = new Task();
    t->addResourceReq("licA", amount);
    s->nodes.at(0)->tasks.append(t);
  };
  auto finish = [this](cmStep* s, int state) {
    c_->lockQueues("test");
    c_->dequeue_step(s);
    if (state == STATE_COMPLETED) c_->release_machines(s);
    s->setState(state);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* holder = submit(number++, 600, 1, "alice", {"hostB"});
    asks(holder, k.held);
    cycle();
    ASSERT_TRUE(started(holder)) << log();
    cmStep* s = submit(number++, 60, 1, "alice", {"hostC"});
    asks(s, k.asked);
    const size_t before = log().size();
    cycle();
    const std::string text = log().substr(before);
    EXPECT_EQ(started(s), k.placed) << text;
    EXPECT_EQ(has(text, "Gang::schedule_by_hostlist: the floating resources of the cluster cannot hold step " + id(s)),
              !k.placed)
        << text;
    finish(holder, STATE_COMPLETED);
    finish(s, k.placed ? STATE_COMPLETED : STATE_REMOVED);
    ASSERT_EQ(hostB_->queryGangMatrixSlot(0, 0), nullptr);
    ASSERT_EQ(hostC_->queryGangMatrixSlot(0, 0), nullptr);
  }
}

// Beside a top dog, a step's floating licences must leave the top dog its share at the delay
// time: the licences a running step holds count as taken then unless it has ended by then.
TEST_F(GangHostListFloating, TheWindowLeavesTheTopDogWhatTheStepsStillRunningThenLeave) {
  cmStep* r = submit(1, 100, 1, "alice", {"hostB"});
  auto* held = new Task();
  held->addResourceReq("licA", 4);
  r->nodes.at(0)->tasks.append(held);
  cycle();
  ASSERT_TRUE(started(r)) << log();
  const int rEnd = r->expected_end_time;
  struct Case {
    const char* name;
    int delay;          // the top dog's delay time, from r's end
    int asked, topAsk;  // licA per task of the step and of the top dog
    int expect;
  };
  const Case cases[] = {
      {"r still runs, together above the total", -1, 3, 4, -1},
      {"r still runs, together exactly the total", -1, 3, 3, 0},
      {"r has ended, its licences are free", 0, 3, 4, 0},
      {"r has ended, the two alone above the total", 0, 6, 5, -1},
  };
  Scheduler* sched = c_->scheduler();
  int number = 2;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* top = submit(number++, 60);
    top->stepVars().jobClass = "small";
    auto* tt = new Task();
    tt->addResourceReq("licA", k.topAsk);
    top->nodes.at(0)->tasks.append(tt);
    cmStep* s = submit(number++, 500);
    auto* st = new Task();
    st->addResourceReq("licA", k.asked);
    s->nodes.at(0)->tasks.append(st);
    Backfill b = holding(top, hostC_, rEnd + k.delay);
    b.class_rec = nullptr;  // judged by the top dog's class name
    hostC_->topDog().backfill_class_inits = 2;
    hostC_->topDog().backfill_starters = 2;
    const size_t mark = log().size();
    EXPECT_EQ(sched->check_for_resource_window(s, s->nodes.at(0), hostC_, &b, top->nodes.at(0)), k.expect)
        << log().substr(mark);
    EXPECT_EQ(has(log().substr(mark),
                  "Step " + id(s) + " would take consumable resources reserved for top dog on machine hostC"),
              k.expect != 0)
        << log().substr(mark);
  }
  // The check booked nothing: what r holds is all that is taken.
  EXPECT_TRUE(started(r));
}

TEST_F(GangWindows, AHostListStepBesideATopDogIsHeldToItsWindowAndToTheOwnersLimits) {
  cmStep* r = submit(1, 100);
  cycle();
  ASSERT_EQ(on(r), hostB_) << log();
  cmStep* big = submit(2, 60, 2, "carol");                 // the top dog, on both machines
  cmStep* longer = submit(3, 500, 1, "alice", {"hostC"});  // would delay it
  cmStep* limited = submit(4, 50, 1, "carol", {"hostC"});  // carol: 0 running + the top dog
  cmStep* shorter = submit(5, 50, 1, "alice", {"hostC"});
  cycle();
  const std::string text = lastCycle();
  ASSERT_TRUE(waiting(big)) << text;
  EXPECT_TRUE(waiting(longer)) << text;
  EXPECT_TRUE(has(text, "Backfill-resource-window check for machine hostC and step " + id(longer) + " returns -1"))
      << text;
  EXPECT_TRUE(waiting(limited)) << text;
  EXPECT_TRUE(has(text, "step " + id(limited) + " does not pass policy contraints test")) << text;
  ASSERT_TRUE(started(shorter)) << text;
  EXPECT_EQ(on(shorter), hostC_);
}

// The blocking placement's free slots beside a top dog's window count the floating licences at
// its delay time: the later step on hostC would still hold its licences then, and what is left
// (less what the steps still running then hold) must take the top dog's. A step running on
// hostB holds some; the delay time is now + 100 and the later step runs for 500.
TEST_F(GangHostListFloating, TheFreeSlotsBesideATopDogLeaveItsLicencesAtTheDelayTime) {
  struct Case {
    const char* name;
    int held;     // licences of the step running on hostB; 0: none runs
    int heldEnd;  // its expected end, seconds from now
    int top;      // the top dog's licences
    int step;     // the later step's licences; 0: it asks none
    int slots;
  };
  const Case cases[] = {
      {"both fit the total", 0, 0, 4, 4, 1},
      {"together above the total", 0, 0, 6, 5, 0},
      {"the top dog alone takes them all", 0, 0, 10, 1, 0},
      {"a step ending by the delay time gives its licences back", 5, 100, 5, 5, 1},
      {"a step still running then keeps them", 5, 101, 5, 5, 0},
      {"a step asking none takes nothing", 5, 1000, 5, 0, 1},
  };
  auto asks = [](cmStep* s, int amount) {
    auto* t = new Task();
    t->addResourceReq("licA", amount);
    s->nodes.at(0)->tasks.append(t);
  };
  auto* gang = dynamic_cast<Gang*>(c_->scheduler());
  ASSERT_NE(gang, nullptr);
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int now = static_cast<int>(qv_time());
    cmStep* running = nullptr;
    if (k.held > 0) {
      running = submit(number++, 1000, 1, "alice", {"hostB"});
      asks(running, k.held);
      cycle();
      ASSERT_TRUE(started(running)) << lastCycle();
      ASSERT_EQ(on(running), hostB_);
      running->expected_end_time = now + k.heldEnd;
    }
    cmStep* top = submit(number++, 60);
    asks(top, k.top);
    cmStep* s = submit(number++, 500);
    if (k.step > 0) asks(s, k.step);
    Backfill b = holding(top, hostC_, now + 100);
    hostC_->topDog().backfill_class_inits = 5;
    hostC_->topDog().backfill_starters = 5;
    const size_t mark = log().size();
    c_->lockQueues("test");
    hostC_->lockMachine("test");
    const int slots = gang->get_free_machine_slots(s, s->nodes.at(0), hostC_, {&b});
    hostC_->unlockMachine("test");
    c_->unlockQueues("test");
    const std::string text = log().substr(mark);
    EXPECT_EQ(slots, k.slots) << text;
    // The window's own room: 5 starters at the delay time less the top dog's task, or none.
    const int room = k.slots > 0 ? 4 : 0;
    EXPECT_TRUE(
        has(text, "get_resource_window_tasks for machine hostC and step " + id(s) + " returns " + std::to_string(room)))
        << text;
    for (cmStep* gone : {running, top, s}) {
      if (gone == nullptr) continue;
      c_->lockQueues("test");
      c_->dequeue_step(gone);
      c_->release_machines(gone);
      gone->setState(STATE_COMPLETED);
      c_->add_step_queue(gone);
      c_->unlockQueues("test");
    }
  }
}

// The adapters at the delay time bound the free slots beside a top dog's window too: hostC has
// a switch adapter, the top dog's task takes a window there at its delay time, and the later
// step (which would still run then) gets what is left.
TEST_F(GangWindows, TheFreeSlotsBesideATopDogLeaveItsAdapterWindowsAtTheDelayTime) {
  struct Case {
    const char* name;
    int windows;             // of the adapter
    bool topAsks, stepAsks;  // a user-space window per task
    int room;                // the window's room as logged
    int slots;
  };
  const Case cases[] = {
      {"a window for each", 2, true, true, 1, 1},
      {"the top dog takes the only window", 1, true, true, 0, 0},
      {"a top dog asking none leaves the starters to decide", 1, false, true, 4, 1},
      {"a step asking none is not asked", 1, true, false, 4, 1},
  };
  auto asks = [](cmStep* s) {
    auto* r = new AdapterReq();
    r->network = "switch";
    r->usage = AdapterReq::US;
    s->adapterReqs.append(r);
  };
  auto* sn0 = new QvSwitchAdapter("sn0", "switch");
  hostC_->addAdapter(sn0);  // the machine's list holds the only reference
  auto* gang = dynamic_cast<Gang*>(c_->scheduler());
  ASSERT_NE(gang, nullptr);
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<int> ids;
    for (int i = 0; i < k.windows; i++) ids.push_back(i);
    sn0->windowIds().setWindows(ids);
    const int now = static_cast<int>(qv_time());
    cmStep* top = submit(number++, 60);
    if (k.topAsks) asks(top);
    cmStep* s = submit(number++, 500);
    if (k.stepAsks) asks(s);
    Backfill b = holding(top, hostC_, now + 100);
    hostC_->topDog().backfill_class_inits = 5;
    hostC_->topDog().backfill_starters = 5;
    const size_t mark = log().size();
    c_->lockQueues("test");
    hostC_->lockMachine("test");
    const int slots = gang->get_free_machine_slots(s, s->nodes.at(0), hostC_, {&b});
    hostC_->unlockMachine("test");
    c_->unlockQueues("test");
    const std::string text = log().substr(mark);
    EXPECT_EQ(slots, k.slots) << text;
    EXPECT_TRUE(has(
        text, "get_resource_window_tasks for machine hostC and step " + id(s) + " returns " + std::to_string(k.room)))
        << text;
    // The look-ahead leaves the windows as they were.
    EXPECT_EQ(sn0->freeWindows(QvAdapter::NOW, 0), k.windows);
    EXPECT_EQ(sn0->freeWindows(QvAdapter::FUTURE, 0), k.windows);
    for (cmStep* gone : {top, s}) {
      c_->lockQueues("test");
      c_->dequeue_step(gone);
      gone->setState(STATE_COMPLETED);
      c_->add_step_queue(gone);
      c_->unlockQueues("test");
    }
  }
}

// START_CLASS rules looked ahead to the delay time: the cluster's "allclasses" rule naming
// the later step's class, and the top dog's own class rule naming that class, each counting
// the later step's tasks on the machine then.
// hostC with 1024 of memory and room beside the top dog; hostB has no memory.
class GangWindowsPreempt : public GangWindows {
 protected:
  std::string extraConfig() const override {
    return GangWindows::extraConfig() + "PREEMPT_CLASS[No_Class] = ALL { small }\n";
  }
};

TEST_F(GangWindowsPreempt, AStepWhoseClassMayPreemptTheTopDogIsNotHeldToItsWindow) {
  struct Case {
    const char* name;
    const char* topCls;
    const char* cls;
    bool preempts;
  };
  const Case cases[] = {
      {"No_Class may preempt small", "small", "No_Class", true},
      {"small may not preempt No_Class", "No_Class", "small", false},
  };
  Scheduler* sched = c_->scheduler();
  auto* gang = dynamic_cast<Gang*>(sched);
  ASSERT_NE(gang, nullptr);
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* top = submit(number++, 60, 1, "alice", {}, k.topCls);
    cmStep* s = submit(number++, 500, 1, "alice", {}, k.cls);
    ASSERT_EQ(s->canPreemptStep(top), k.preempts);
    // The window leaves nothing on hostC at the delay time, which s would outlast.
    hostC_->topDog().backfill_starters = hostC_->topDog().backfill_class_inits = 0;
    Backfill b = holding(top, hostC_, static_cast<int>(qv_time()) + 100);
    Node* n = s->nodes.at(0);
    size_t mark = log().size();
    EXPECT_EQ(sched->check_backfill_windows(s, n, hostC_, {&b}), k.preempts ? 0 : -1) << log().substr(mark);
    std::string text = log().substr(mark);
    const std::string skip = "Since the topdog step " + id(top) + " can be preempted by step " + id(s) +
                             ", this step can run at delay time on machine hostC";
    EXPECT_EQ(has(text, skip), k.preempts) << text;
    EXPECT_EQ(has(text, "Backfill-resource-window check for machine hostC for step " + id(s)), !k.preempts) << text;
    // The blocking placement's free slots: hostC's one starter, unless the window holds it.
    mark = log().size();
    EXPECT_EQ(gang->get_free_machine_slots(s, n, hostC_, {&b}), k.preempts ? 1 : 0) << log().substr(mark);
    text = log().substr(mark);
    EXPECT_EQ(has(text, skip), k.preempts) << text;
    EXPECT_EQ(has(text, "get_resource_window_tasks for machine hostC and step " + id(s) + " returns 0"), !k.preempts)
        << text;
  }
}

class GangWindowsMemory : public GangWindows {
 protected:
  std::string adminFile() const override {
    return GangWindows::adminFile() +
           "hostM: type = machine\n  class = No_Class(4)\n  max_starters = 4\n  resources = ConsumableMemory(1024)\n";
  }
  void SetUp() override {
    GangWindows::SetUp();
    hostM_ = onPath("hostM");
  }
  static void asks(cmStep* s, int64_t memory) {
    for (Node* n : s->nodes) {
      auto* t = new Task();
      t->addResourceReq("ConsumableMemory", memory);
      n->tasks.append(t);
    }
  }
  uint64_t usedMemory() { return hostM_->getResource("ConsumableMemory", 0)->usedNow(0); }
  cmMachine* hostM_ = nullptr;
};

TEST_F(GangWindowsMemory, ALaterStepMayNotTakeTheMemoryTheTopDogNeedsAtItsDelayTime) {
  struct Case {
    const char* name;
    int64_t held;   // what a running step holds on hostM
    int heldEnd;    // its expected end, seconds from now (the delay time is now + 100)
    int64_t top;    // the top dog's memory
    int64_t step;   // the later step's memory; 0: it asks none
    int64_t limit;  // the later step's hard limit
    int expect;
  };
  const Case cases[] = {
      {"all three fit", 512, 1000, 256, 256, 500, 0},
      {"the step would leave the top dog short", 512, 1000, 256, 512, 500, -1},
      {"the step alone fits but not beside the top dog", 0, 0, 768, 512, 500, -1},
      {"what ends by the delay time is free then", 512, 100, 512, 512, 500, 0},
      {"what ends after the delay time is not", 512, 101, 512, 512, 500, -1},
      {"a step asking none takes nothing", 1024, 1000, 512, 0, 500, 0},
      {"a step that ends by the delay time", 512, 1000, 512, 512, 100, 0},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int now = static_cast<int>(qv_time());
    cmStep* running = nullptr;
    if (k.held > 0) {
      running = submit(number++, 1000);
      asks(running, k.held);
      cycle();
      ASSERT_TRUE(started(running)) << lastCycle();
      ASSERT_EQ(on(running), hostM_);
      running->expected_end_time = now + k.heldEnd;
    }
    ASSERT_EQ(usedMemory(), static_cast<uint64_t>(k.held));
    cmStep* top = submit(number++, 60);
    asks(top, k.top);
    cmStep* s = submit(number++, k.limit);
    if (k.step > 0) asks(s, k.step);
    Backfill b = holding(top, hostM_, now + 100);
    hostM_->topDog().backfill_class_inits = 5;
    hostM_->topDog().backfill_starters = 5;
    const size_t mark = log().size();
    EXPECT_EQ(c_->scheduler()->check_for_resource_window(s, s->nodes.at(0), hostM_, &b, top->nodes.at(0)), k.expect)
        << log().substr(mark);
    // The look-ahead changes nothing, now or in the future view.
    EXPECT_EQ(usedMemory(), static_cast<uint64_t>(k.held));
    EXPECT_EQ(hostM_->getResource("ConsumableMemory", 0)->usedVirtual(0), static_cast<uint64_t>(k.held));
    // Every step of the row leaves, so that the next row's cycle sees only its own.
    for (cmStep* gone : {running, top, s}) {
      if (gone == nullptr) continue;
      c_->lockQueues("test");
      c_->dequeue_step(gone);
      c_->release_machines(gone);
      gone->setState(STATE_COMPLETED);
      c_->add_step_queue(gone);
      c_->unlockQueues("test");
    }
    ASSERT_EQ(usedMemory(), 0u);
  }
}

class GangWindowsStartClass : public GangWindows {
 protected:
  std::string extraConfig() const override {
    return GangWindows::extraConfig() + "START_CLASS[allclasses] = (small < 1)\nSTART_CLASS[small] = (small < 2)\n";
  }
};

TEST_F(GangWindowsStartClass, ALaterStepIsHeldToTheStartClassRulesAtTheDelayTime) {
  struct Case {
    const char* name;
    const char* cls;     // the later step's class
    const char* topCls;  // the top dog's class
    int smallUsed;       // small steps hostC runs
    int expect;
    const char* line;  // a line the check logs
  };
  const Case cases[] = {
      {"the allclasses rule names the step's class", "small", "No_Class", 0, -1,
       "Machine hostC is busy: tasks_running will be 1, Start_class constraint for class small is 1"},
      {"the allclasses rule names another class", "No_Class", "No_Class", 0, 0, nullptr},
      {"the top dog's own rule has room", "No_Class", "small", 0, 0, "Match - constraint and top dog class..."},
      {"the top dog's own rule is reached", "No_Class", "small", 1, -1,
       "Machine hostC is busy: tasks_running will be 2, Start_class constraint for class small is 2"},
  };
  c_->lockQueues("test");
  ClassRec* small = c_->do_get_class("small");
  c_->unlockQueues("test");
  ASSERT_NE(small, nullptr);
  ASSERT_NE(small->start_rules, nullptr);
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* top = submit(number++, 60);
    top->stepVars().jobClass = k.topCls;
    if (std::string(k.topCls) == "small") top->class_rec = small;
    cmStep* s = submit(number++, 500);
    s->stepVars().jobClass = k.cls;
    Backfill b = holding(top, hostC_, static_cast<int>(qv_time()) + 100);
    b.class_rec = nullptr;  // judged by the top dog's class name
    hostC_->topDog().backfill_class_inits = 5;
    hostC_->topDog().backfill_starters = 5;
    RunClassRec* rc = hostC_->runClass("small");
    ASSERT_NE(rc, nullptr);
    const int used = rc->used;
    rc->used = k.smallUsed;
    const size_t mark = log().size();
    EXPECT_EQ(c_->scheduler()->check_for_resource_window(s, s->nodes.at(0), hostC_, &b, top->nodes.at(0)), k.expect)
        << log().substr(mark);
    rc->used = used;
    if (k.line != nullptr) {
      EXPECT_TRUE(has(log().substr(mark), k.line)) << log().substr(mark);
    }
  }
}

}  // namespace
