// The gang scheduler's top dog on busy machines, in process on a ManualClock: when a machine
// short of starters, class initiators or its whole self frees up for a waiting top dog
// (update_busy_list), which of those machines the top dog takes and from when (reserving_nodes),
// and a cycle in which a step whose class initiators are all in use waits as the top dog for
// the step holding them instead of starting in a free CPU slot.
#include "cm/core/testing/CmTestCluster.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cm/core/AdapterFutureView.h"
#include "cm/core/CmAdapterWindows.h"
#include "cm/core/Allocation.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

class GangBusyList : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostD: type = machine\n  class = No_Class(3) small(1)\n  max_starters = 2\n"
           "small: type = class\n"
           "alice: type = user\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    reportIdleStartd("hostD", 2);
    hostD_ = machine("hostD");
    hostD_->set_disk(1 << 20);
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  // An idle step of job number and class cls, one machine with tasks tasks, a hard limit.
  cmStep* submit(int number, int64_t limit, const char* cls = "No_Class", int tasks = 1, int nodes = 1,
                 const std::function<void(cmStep*)>& shape = nullptr) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 1000 + number;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(limit);
    s->stepVars().wallClockLimit.setSoft(limit);
    s->stepVars().jobClass = cls;
    for (int i = 0; i < nodes; i++) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = 1;
      n->initiatorCount = tasks;
      s->nodes.append(n);
    }
    if (nodes > 1) s->type = Step::PARALLEL;
    if (shape) shape(s);
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // update_busy_list for the top dog's first node requirement on m (its lock held); text gets
  // what it logged.
  Slot* busySlot(cmStep* top, cmMachine* m, std::string& text) {
    Backfill record;
    record.top_dog = top;
    const size_t mark = log().size();
    m->lockMachine("test");
    Slot* slot = c_->scheduler()->update_busy_list(&record, top, top->nodes.at(0), m);
    m->unlockMachine("test");
    text = log().substr(mark);
    return slot;
  }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  bool waiting(cmStep* s) const { return s->state() == STATE_IDLE && s->jobKey == -1 && s->run_mach_count == 0; }
  std::string id(cmStep* s) const { return s->id().c_str(); }
  std::string lastCycle() const {
    std::string text = log();
    size_t at = text.rfind("Resource inventory completed");
    return at == std::string::npos ? std::string() : text.substr(at);
  }

  ManualClock clock_{1767000000};
  cmMachine* hostD_ = nullptr;
};

TEST_F(GangBusyList, AShortMachineFreesUpWhenEnoughOfItsRunningStepsHaveEnded) {
  struct Running {
    const char* cls;
    int end;  // seconds from now; 0: no expected end (runs on)
  };
  struct Case {
    const char* name;
    std::vector<Running> running;
    const char* cls;  // the top dog's class
    int tasks;        // its tasks on the machine
    int usage;        // its node usage
    bool exclusive;   // the machine is in exclusive use
    int slot;         // seconds from now of the slot; -1: none
  };
  const Case cases[] = {
      {"nothing runs", {}, "No_Class", 1, Step::SHARED, false, -1},
      {"a starter short: the first end frees it",
       {{"No_Class", 100}, {"No_Class", 50}},
       "No_Class",
       1,
       Step::SHARED,
       false,
       50},
      {"two starters short: the second end",
       {{"No_Class", 60}, {"No_Class", 90}},
       "No_Class",
       2,
       Step::SHARED,
       false,
       90},
      {"in exclusive use one starter is enough",
       {{"No_Class", 60}, {"No_Class", 90}},
       "No_Class",
       2,
       Step::SHARED,
       true,
       60},
      {"the class initiator frees only with its own class",
       {{"small", 200}, {"No_Class", 50}},
       "small",
       1,
       Step::SHARED,
       false,
       200},
      {"not shared waits for every step",
       {{"No_Class", 50}, {"No_Class", 300}},
       "No_Class",
       1,
       Step::NOT_SHARED,
       false,
       300},
      {"not shared on an idle machine", {}, "No_Class", 1, Step::NOT_SHARED, false, -1},
      {"steps that run on free nothing", {{"No_Class", 0}, {"No_Class", 0}}, "No_Class", 1, Step::SHARED, false, -1},
      {"a step that runs on after one that ends",
       {{"No_Class", 80}, {"No_Class", 0}},
       "No_Class",
       1,
       Step::SHARED,
       false,
       80},
  };
  Scheduler* sched = c_->scheduler();
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int now = static_cast<int>(qv_time());
    std::vector<cmStep*> running;
    for (const Running& r : k.running) running.push_back(submit(number++, 1000, r.cls));
    cycle();
    for (size_t i = 0; i < running.size(); i++) {
      ASSERT_TRUE(started(running[i])) << lastCycle();
      running[i]->expected_end_time = k.running[i].end > 0 ? now + k.running[i].end : 0;
    }
    cmStep* top = submit(number++, 1000, k.cls, k.tasks);
    top->nodeUsage = k.usage;
    hostD_->exclusive_use = k.exclusive ? 1 : 0;
    Backfill record;
    record.top_dog = top;
    hostD_->lockMachine("test");
    Slot* slot = sched->update_busy_list(&record, top, top->nodes.at(0), hostD_);
    hostD_->unlockMachine("test");
    hostD_->exclusive_use = 0;
    if (k.slot < 0) {
      EXPECT_EQ(slot, nullptr) << log();
      EXPECT_TRUE(has(log(), "update_busy_list:Machine hostD not reserved, no slot is returned")) << log();
    } else {
      ASSERT_NE(slot, nullptr) << log();
      EXPECT_EQ(slot->time, now + k.slot);
      EXPECT_EQ(slot->machine, hostD_);
      EXPECT_EQ(slot->machine_number, hostD_->machine_index);
      EXPECT_EQ(slot->next, nullptr);
      delete slot;
    }
    for (cmStep* s : running) complete(s);
    // The top dog is not placed by later rows' cycles.
    complete(top);
  }
}

// A machine with 1024 of memory and room for four steps: only the memory is short.
class GangBusyMemory : public GangBusyList {
 protected:
  std::string adminFile() const override {
    return GangBusyList::adminFile() +
           "hostG: type = machine\n  class = No_Class(4)\n  max_starters = 4\n  resources = ConsumableMemory(1024)\n";
  }
  void SetUp() override {
    GangBusyList::SetUp();
    reportIdleStartd("hostG", 4);
    hostG_ = machine("hostG");
    hostG_->set_disk(1 << 20);
  }
  // Every task of the step asks for memory.
  static void asks(cmStep* s, int64_t memory) {
    for (Node* n : s->nodes) {
      auto* t = new Task();
      t->addResourceReq("ConsumableMemory", memory);
      n->tasks.append(t);
    }
  }
  uint64_t usedMemory() { return hostG_->getResource("ConsumableMemory", 0)->usedNow(0); }
  cmMachine* hostG_ = nullptr;
};

TEST_F(GangBusyMemory, AMachineShortOfMemoryFreesUpWhenTheStepsHoldingItHaveEnded) {
  struct Running {
    int end;         // seconds from now; 0: runs on
    int64_t memory;  // what it holds (at least 1, so that only hostG can run it)
  };
  struct Case {
    const char* name;
    std::vector<Running> running;
    int64_t need;  // the top dog's memory
    int slot;      // seconds from now; -1: none
  };
  const Case cases[] = {
      {"the memory frees with the step that holds it", {{50, 1}, {100, 768}}, 512, 100},
      {"the first end frees the memory", {{50, 768}, {100, 1}}, 512, 50},
      {"two holders must both end", {{50, 512}, {90, 256}, {200, 1}}, 768, 90},
      {"enough now: the first end is taken", {{50, 1}, {100, 768}}, 255, 50},
      {"more than the machine has", {{50, 1}, {100, 768}}, 2048, -1},
      {"the holder runs on", {{50, 1}, {0, 768}}, 512, -1},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int now = static_cast<int>(qv_time());
    std::vector<cmStep*> running;
    uint64_t held = 0;
    for (const Running& r : k.running) {
      cmStep* s = submit(number++, 1000);
      asks(s, r.memory);
      held += static_cast<uint64_t>(r.memory);
      running.push_back(s);
    }
    cycle();
    for (size_t i = 0; i < running.size(); i++) {
      ASSERT_TRUE(started(running[i])) << lastCycle();
      ASSERT_EQ(running[i]->run_mach[0], hostG_);
      running[i]->expected_end_time = k.running[i].end > 0 ? now + k.running[i].end : 0;
    }
    ASSERT_EQ(usedMemory(), held);
    cmStep* top = submit(number++, 1000);
    asks(top, k.need);
    std::string text;
    Slot* slot = busySlot(top, hostG_, text);
    EXPECT_TRUE(has(text, "update_busy_list: Resources avail NOW: floating = 0, machine (hostG) = " +
                              std::string(held + static_cast<uint64_t>(k.need) <= 1024 ? "0" : "-1")))
        << text;
    if (k.slot < 0) {
      EXPECT_EQ(slot, nullptr) << text;
      EXPECT_TRUE(has(text, "update_busy_list:Machine hostG not reserved, no slot is returned")) << text;
    } else {
      ASSERT_NE(slot, nullptr) << text;
      EXPECT_EQ(slot->time, now + k.slot) << text;
      EXPECT_EQ(slot->machine, hostG_);
      delete slot;
    }
    // The look-ahead leaves the memory as it found it, now and in the future view.
    EXPECT_EQ(usedMemory(), held);
    EXPECT_EQ(hostG_->getResource("ConsumableMemory", 0)->usedVirtual(0), held);
    for (cmStep* s : running) complete(s);
    complete(top);
    ASSERT_EQ(usedMemory(), 0u);
  }
}

// Three machines, one of them kept for masters.
class GangReserving : public GangBusyList {
 protected:
  std::string adminFile() const override {
    return GangBusyList::adminFile() + "hostE: type = machine\n  class = No_Class(1)\n  max_starters = 1\n" +
           "hostF: type = machine\n  class = No_Class(1)\n  max_starters = 1\n";
  }
  void SetUp() override {
    GangBusyList::SetUp();
    reportIdleStartd("hostE", 1);
    reportIdleStartd("hostF", 1);
  }
};

TEST_F(GangReserving, TheTopDogTakesItsMachinesFromTheSlotsInTimeOrder) {
  cmMachine* a = hostD_;
  cmMachine& b = *machine("hostE");  // master-only
  cmMachine& d = *machine("hostF");
  b.flags |= cmMachine::MASTER_ONLY;
  const int i7 = b.machine_index;
  const int i9 = d.machine_index;
  ASSERT_LT(std::max({a->machine_index, i7, i9}), 16);
  struct SlotAt {
    cmMachine* m;
    int time;
  };
  struct Case {
    const char* name;
    std::vector<SlotAt> slots;
    int masters, workers;
    int blocking, factor;  // the top dog's blocking kind
    int delayBefore;
    int rc;
    int delay;
    std::vector<int> bits;  // the machines taken, by index
    int inits;              // topDog().inits_at_delay_time of each machine taken
  };
  const int i0 = a->machine_index;
  const Case cases[] = {
      {"two workers: the first two ordinary slots",
       {{a, 100}, {&d, 200}, {&d, 300}},
       0,
       2,
       0,
       0,
       0,
       0,
       200,
       {i0, i9},
       0},
      {"a master-only slot is passed over by a worker", {{&b, 50}, {a, 100}}, 0, 1, 0, 0, 0, 0, 100, {i0}, 0},
      {"nothing needed without slots", {}, 0, 0, 0, 0, 40, 0, 40, {}, 0},
      {"an empty list", {}, 0, 1, 0, 0, 0, -1, 0, {}, 0},
      {"the list runs out", {{a, 100}, {&d, 200}}, 0, 3, 0, 0, 0, -1, 200, {i0, i9}, 0},
      {"a negative need", {{a, 100}}, 0, -1, 0, 0, 0, -1, 0, {}, 0},
      {"a master only from a master-only machine", {{a, 100}, {&d, 200}}, 1, 0, 0, 0, 0, -1, 0, {}, 0},
      {"a master and a worker", {{a, 100}, {&b, 150}, {&d, 200}}, 1, 1, 0, 0, 0, 0, 150, {i0, i7}, 0},
      {"the delay never falls below an earlier node's", {{a, 100}}, 0, 1, 0, 0, 500, 0, 500, {i0}, 0},
      {"a blocking factor holds its block", {{a, 100}}, 0, 1, 4, 4, 0, 0, 100, {i0}, 4},
      {"unlimited blocking holds one", {{a, 100}}, 0, 1, StepVars::UNLIMITED, 0, 0, 0, 100, {i0}, 1},
  };
  cmStep* top = submit(1, 60);
  Scheduler* sched = c_->scheduler();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    top->stepVars().blocking = k.blocking;
    top->stepVars().blockingFactor = k.factor;
    for (cmMachine* m : {a, &b, &d}) m->topDog().inits_at_delay_time = 0;
    Slot* head = nullptr;
    for (const SlotAt& s : k.slots) {
      auto* slot = new Slot;
      slot->machine = s.m;
      slot->machine_number = s.m->machine_index;
      slot->time = s.time;
      slot->order_insert(&head);
    }
    Backfill record;
    record.top_dog = top;
    record.delay_time = k.delayBefore;
    record.vector_map.assign(2, BitVector(16));
    EXPECT_EQ(sched->reserving_nodes(&record, 1, head, k.masters, k.workers), k.rc) << log();
    EXPECT_EQ(record.delay_time, k.delay);
    std::vector<int> bits;
    for (int i = 0; i < record.vector_map[1].length(); i++)
      if (record.vector_map[1].test(i)) bits.push_back(i);
    std::sort(bits.begin(), bits.end());
    std::vector<int> want = k.bits;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(bits, want);
    // Only the node asked for is touched.
    EXPECT_EQ(record.vector_map[0].ones(), 0);
    for (cmMachine* m : {a, &b, &d}) {
      const bool taken = std::find(want.begin(), want.end(), m->machine_index) != want.end();
      EXPECT_EQ(m->topDog().inits_at_delay_time, taken ? k.inits : 0) << m->name().c_str();
    }
    if (head != nullptr) head->delete_list();
  }
  top->stepVars().blocking = StepVars::UNSPECIFIED;
  b.flags &= ~cmMachine::MASTER_ONLY;
}

TEST_F(GangBusyList, WithClassInitiatorsLeftAFullMachineIsJudgedByItsCpuSlots) {
  cmStep* a = submit(1, 100);
  cmStep* b = submit(2, 200);
  cmStep* w = submit(3, 60);
  cycle();
  const std::string text = lastCycle();
  ASSERT_TRUE(started(a)) << text;
  ASSERT_TRUE(started(b)) << text;
  EXPECT_TRUE(waiting(w)) << text;
  EXPECT_EQ(hostD_->runClass("No_Class")->used, 2);
  EXPECT_FALSE(has(text, "RunClass No_Class is busy")) << text;
  EXPECT_TRUE(has(text, "Gang::schedule_gang_slot: Step " + id(w) + " can not find a mpl to run")) << text;
  // Its slot comes from the steps in the CPU slots of the best slice: both must end.
  EXPECT_TRUE(has(text, "Step " + id(w) + " delay start time is " + std::to_string(b->expected_end_time))) << text;
}

TEST_F(GangBusyList, AStepWhoseClassInitiatorIsInUseWaitsAsTopDogForTheStepHoldingIt) {
  cmStep* r = submit(1, 100, "small");
  cycle();
  ASSERT_TRUE(started(r)) << lastCycle();
  const int rEnd = r->expected_end_time;

  // hostD still has a free CPU slot and a free starter, but its one small initiator is r's.
  cmStep* top = submit(2, 60, "small");
  cycle();
  std::string text = lastCycle();
  EXPECT_TRUE(waiting(top)) << text;
  EXPECT_TRUE(has(text, "Gang::schedule_by_nodes: RunClass small is busy")) << text;
  EXPECT_TRUE(has(text, "update_busy_list:New slot time is " + std::to_string(rEnd))) << text;
  EXPECT_TRUE(has(text, "Step " + id(top) + " delay start time is " + std::to_string(rEnd))) << text;
  EXPECT_EQ(hostD_->runClass("small")->used, 1);

  // Once r is gone the top dog starts there.
  clock_.advance(100 * 1000);
  complete(r);
  cycle();
  text = lastCycle();
  ASSERT_TRUE(started(top)) << text;
  EXPECT_EQ(top->run_mach[0], hostD_);
  complete(top);
}

// Two machines of their own class (hostD runs only small steps).
class GangTwoNodes : public GangBusyList {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostD: type = machine\n  class = small(1)\n  max_starters = 2\n"
           "hostE: type = machine\n  class = No_Class(1)\n  max_starters = 1\n"
           "hostF: type = machine\n  class = No_Class(1)\n  max_starters = 1\n"
           "small: type = class\n"
           "alice: type = user\n";
  }
  void SetUp() override {
    GangBusyList::SetUp();
    reportIdleStartd("hostE", 1);
    reportIdleStartd("hostF", 1);
  }
};

// Both node requirements of the top dog could wait for either busy machine: the first takes
// the one that frees first, and the second, with that machine gone from its list, the other,
// whose end is the top dog's start.
TEST_F(GangTwoNodes, EachNodeRequirementOfTheTopDogReservesAMachineOfItsOwn) {
  cmStep* early = submit(1, 50);
  cmStep* late = submit(2, 100);
  cycle();
  ASSERT_TRUE(started(early)) << lastCycle();
  ASSERT_TRUE(started(late)) << lastCycle();
  ASSERT_NE(early->run_mach[0], late->run_mach[0]);

  cmStep* top = submit(3, 60, "No_Class", 1, 2);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(top)) << text;
  EXPECT_TRUE(has(text, "Step " + id(top) + " min nodes is 1, busy slots # is 2")) << text;
  EXPECT_TRUE(has(text, "Going to to delete slots of subsequent nodes; current node # is 0, nodes needed is 1"))
      << text;
  EXPECT_TRUE(has(text, "Step " + id(top) + " delay start time is " + std::to_string(late->expected_end_time))) << text;
  EXPECT_FALSE(has(text, "Step " + id(top) + " delay start time is " + std::to_string(early->expected_end_time)))
      << text;

  // Both gone: it starts on the two.
  clock_.advance(100 * 1000);
  complete(early);
  complete(late);
  cycle();
  ASSERT_TRUE(started(top)) << lastCycle();
  EXPECT_EQ(top->run_mach_count, 2);
}

// A machine with room for four steps and a switch adapter of three windows: only the windows
// can be short.
class GangBusyAdapters : public GangBusyList {
 protected:
  std::string adminFile() const override {
    return GangBusyList::adminFile() + "hostG: type = machine\n  class = No_Class(4)\n  max_starters = 4\n";
  }
  void SetUp() override {
    GangBusyList::SetUp();
    reportIdleStartd("hostG", 4);
    hostG_ = machine("hostG");
    hostG_->set_disk(1 << 20);
    sn0_ = new QvSwitchAdapter("sn0", "switch");
    sn0_->windowIds().setWindows({0, 1, 2});
    hostG_->addAdapter(sn0_);  // the machine's list holds the only reference
  }
  // One user-space window per task of the switch network, shared or not.
  static std::function<void(cmStep*)> windows(int sharing = AdapterReq::SHARED) {
    return [sharing](cmStep* s) {
      auto* r = new AdapterReq();
      r->network = "switch";
      r->usage = AdapterReq::US;
      r->instances = 1;
      r->sharing = sharing;
      s->adapterReqs.append(r);
    };
  }
  // Steps holding one window each on hostG, with their ends (seconds from now, 0: none).
  std::vector<cmStep*> running(int& number, const std::vector<int>& ends) {
    const int now = static_cast<int>(qv_time());
    std::vector<cmStep*> out;
    for (size_t i = 0; i < ends.size(); i++) out.push_back(submit(number++, 1000, "No_Class", 1, 1, windows()));
    cycle();
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_TRUE(started(out[i])) << lastCycle();
      EXPECT_EQ(adapter_windows_on(out[i], hostG_), 1);
      out[i]->expected_end_time = ends[i] > 0 ? now + ends[i] : 0;
    }
    return out;
  }
  int freeNow() const { return sn0_->freeWindows(QvAdapter::NOW, 0); }
  int freeLater() const { return sn0_->freeWindows(QvAdapter::FUTURE, 0); }
  cmMachine* hostG_ = nullptr;
  QvSwitchAdapter* sn0_ = nullptr;
};

TEST_F(GangBusyAdapters, AMachineShortOfWindowsFreesUpWhenTheStepsHoldingThemHaveEnded) {
  struct Case {
    const char* name;
    std::vector<int> ends;  // the running steps, one window each
    int tasks;              // the top dog's tasks (one window each)
    int sharing;            // of its adapter requirement
    int slot;               // seconds from now; -1: none
  };
  const Case cases[] = {
      {"one window: the first end frees it", {50, 100, 200}, 1, AdapterReq::SHARED, 50},
      {"two windows wait for the second end", {200, 50, 100}, 2, AdapterReq::SHARED, 100},
      {"three windows wait for every holder", {100, 50, 200}, 3, AdapterReq::SHARED, 200},
      {"more windows than the adapter has", {50, 100}, 4, AdapterReq::SHARED, -1},
      {"the adapter alone waits for every user", {50, 100}, 1, AdapterReq::NOT_SHARED, 100},
      {"a holder that runs on keeps its window", {50, 0, 0}, 2, AdapterReq::SHARED, -1},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int now = static_cast<int>(qv_time());
    std::vector<cmStep*> held = running(number, k.ends);
    const int free = freeNow();
    ASSERT_EQ(free, 3 - static_cast<int>(k.ends.size()));
    cmStep* top = submit(number++, 1000, "No_Class", k.tasks, 1, windows(k.sharing));
    std::string text;
    Slot* slot = busySlot(top, hostG_, text);
    if (k.slot < 0) {
      EXPECT_EQ(slot, nullptr) << text;
      EXPECT_TRUE(has(text, "adapter_met 0")) << text;
    } else {
      ASSERT_NE(slot, nullptr) << text;
      EXPECT_EQ(slot->time, now + k.slot) << text;
      delete slot;
    }
    // The look-ahead leaves the windows as it found them, now and in the future view.
    EXPECT_EQ(freeNow(), free);
    EXPECT_EQ(freeLater(), free);
    for (cmStep* s : held) complete(s);
    complete(top);
    ASSERT_EQ(freeNow(), 3);
  }
}

// A later step may take a window beside a top dog kept on hostG only when the windows still
// free at its delay time (those of the steps ending by then counted free) hold the top dog's.
TEST_F(GangBusyAdapters, ALaterStepLeavesTheTopDogItsWindowsAtTheDelayTime) {
  struct Case {
    const char* name;
    std::vector<int> ends;  // two running steps, one window each
    int topTasks;           // the top dog's tasks on hostG (one window each)
    int rc;
  };
  const Case cases[] = {
      {"a holder ends before the delay: one window for the top dog", {50, 300}, 1, 0},
      {"the top dog needs two, one comes free", {50, 300}, 2, -1},
      {"no holder ends before the delay", {150, 300}, 1, -1},
      {"both end before the delay", {50, 60}, 2, 0},
  };
  Scheduler* sched = c_->scheduler();
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int now = static_cast<int>(qv_time());
    std::vector<cmStep*> held = running(number, k.ends);
    ASSERT_EQ(freeNow(), 1);
    cmStep* top = submit(number++, 1000, "No_Class", k.topTasks, 1, windows());
    cmStep* later = submit(number++, 1000, "No_Class", 1, 1, windows());
    Backfill record;
    record.top_dog = top;
    record.delay_time = now + 100;
    hostG_->topDog().backfill_class_inits = 10;
    hostG_->topDog().backfill_starters = 10;
    const size_t mark = log().size();
    hostG_->lockMachine("test");
    const int rc = sched->check_for_resource_window(later, later->nodes.at(0), hostG_, &record, top->nodes.at(0));
    hostG_->unlockMachine("test");
    const std::string text = log().substr(mark);
    EXPECT_EQ(rc, k.rc) << text;
    EXPECT_TRUE(has(text, "Checking resource consumption")) << text;
    EXPECT_EQ(freeNow(), 1);
    EXPECT_EQ(freeLater(), 1);
    for (cmStep* s : held) complete(s);
    complete(top);
    complete(later);
  }
}

// At the level that asks for any, the gang scheduler tries the machine's levels in turn; a
// real level is asked as itself.
TEST_F(GangBusyAdapters, AnyLevelTriesEachLevelOfTheMachine) {
  // Every window of level 0 taken.
  AdapterReq* fill = new AdapterReq();
  fill->get_ref("test");
  fill->network = "switch";
  fill->usage = AdapterReq::US;
  fill->instances = 1;
  QvAdapterUsage* full = sn0_->book(*fill, 3, 0, nullptr);
  ASSERT_NE(full, nullptr);
  cmStep* s = submit(1, 1000, "No_Class", 1, 1, windows());
  Scheduler* sched = c_->scheduler();
  Node* node = s->nodes.at(0);
  struct Case {
    int levels;  // the machine's max_mpl_cnt
    int mpl;
    bool served;
  };
  const Case cases[] = {
      {2, 0, false},
      {2, 1, true},
      {2, Scheduler::ANY_MPL, true},
      {1, Scheduler::ANY_MPL, false},
      {0, Scheduler::ANY_MPL, false},
  };
  const int saved = hostG_->max_mpl_cnt;
  hostG_->lockMachine("test");
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.levels) + " levels, mpl " + std::to_string(k.mpl));
    hostG_->max_mpl_cnt = k.levels;
    EXPECT_EQ(sched->check_adapter_usage(s, hostG_, node, QvAdapter::NOW, k.mpl) > 0, k.served);
  }
  hostG_->max_mpl_cnt = saved;
  hostG_->unlockMachine("test");
  EXPECT_EQ(sn0_->unbook(full), 0);
  full->rel_ref("test");
  fill->rel_ref("test");
  complete(s);
}

}  // namespace
