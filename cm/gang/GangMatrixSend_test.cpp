// The gang matrices going out after each gang cycle, in process on a ManualClock: the first
// pass sends every set's matrix whole to the startd of each node, a quiet cluster sends
// nothing until a broadcast is due, a change reaches only the changed node, a send given up
// cancels and resends the matrix until it is discarded and the next pass broadcasts, and the
// delivery delay follows the nodes' level delays.
#include "cm/core/testing/CmTestCluster.h"

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cm/core/CmAdapterWindows.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangMatrixSend.h"
#include "cm/gang/GangMatrixTx.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/security/Filters.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

class GangMatrixSend : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\nGANG_MATRIX_BROADCAST_CYCLE = 100\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1)\n  max_starters = 1\n"
           "hostC: type = machine\n  class = No_Class(1)\n  max_starters = 1\n"
           "hostD: type = machine\n"
           "hostE: type = machine\n  class = No_Class(4)\n  max_starters = 4\n"
           "bob: type = user\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    for (const char* n : {"hostB", "hostC"}) {
      reportIdleStartd(n, 1);
      machine(n)->set_disk(1 << 20);
    }
    TEST_setGangStartdSink([this](const string& m, OutboundTransAction* tx) {
      tx->get_ref("test");
      sent_.push_back({m.c_str(), tx});
    });
  }
  void TearDown() override {
    TEST_setGangStartdSink(nullptr);
    clearSent();
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  void clearSent() {
    for (Sent& s : sent_) s.tx->rel_ref("test");
    sent_.clear();
  }
  Gang* gang() { return dynamic_cast<Gang*>(c_->scheduler()); }
  // After a first pass, a step left in slice 1 of hostB above an idle slice 0 (as when the
  // step below it ended), with no broadcast due; null when hostB refused the cell.
  cmStep* stepAboveAnIdleSlice() {
    cycle();
    clearSent();
    cmStep* s = submit(1);
    cmMachine* b = machine("hostB");
    b->setCurrentMPL(2);
    if (b->consumeGangMatrixSlot(0, 1, s) != 0) return nullptr;
    s->mpl_id = 1;
    b->running_steps_mpl.assign(2, 0);
    b->running_steps_mpl[1] = 1;
    clock_.advance(5000);
    return s;
  }
  cmStep* submit(int number) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100 + number;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(60);
    s->stepVars().wallClockLimit.setSoft(60);
    auto* n = new Node();
    n->minInstances = n->maxInstances = 1;
    n->initiatorCount = 1;
    s->nodes.append(n);
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // The startds (in order) that got a transaction of this number since the last clearSent.
  std::vector<std::string> to(int number) const {
    std::vector<std::string> out;
    for (const Sent& s : sent_)
      if (s.tx->transactionNumber() == number) out.push_back(s.machine);
    return out;
  }
  SendGangSchedulingMatrixOut* matrixSendTo(const std::string& m) const {
    for (const Sent& s : sent_)
      if (s.machine == m)
        if (auto* tx = dynamic_cast<SendGangSchedulingMatrixOut*>(s.tx)) return tx;
    return nullptr;
  }
  // The nodes of the newest managed matrix.
  std::vector<std::string> newestNodes() {
    std::vector<std::string> out;
    std::vector<int64_t> ids = gang()->matrixManager().ids();
    if (ids.empty()) return out;
    GangSchedulingMatrix* m = gang()->matrixManager().locate(ids[0]);
    std::vector<string> nodes;
    m->getNodeList(nodes);
    for (const string& n : nodes) out.push_back(n.c_str());
    m->rel_ref("test");
    return out;
  }
  // Gives the 105 to m up, as the startd queue does after its retries ran out.
  void giveUp(const std::string& m) {
    SendGangSchedulingMatrixOut* tx = matrixSendTo(m);
    ASSERT_NE(tx, nullptr) << m;
    for (int i = 0; i < SendGangSchedulingMatrixOut::kRetries; i++) ASSERT_EQ(tx->reInit(i + 1), 1) << i;
    EXPECT_EQ(tx->reInit(SendGangSchedulingMatrixOut::kRetries + 1), 0);
  }
  using Names = std::vector<std::string>;

  struct Sent {
    std::string machine;
    OutboundTransAction* tx;
  };
  std::vector<Sent> sent_;
  ManualClock clock_{1767000000};
};

TEST_F(GangMatrixSend, TheFirstPassSendsTheWholeMatrixToEveryStartdAndMarksItFirstSent) {
  ASSERT_NE(gang(), nullptr);
  cycle();
  EXPECT_EQ(to(tx::DeliverGangSchedulingMatrixList), (Names{"hostB", "hostC"})) << log();
  for (const char* n : {"hostB", "hostC"}) {
    SCOPED_TRACE(n);
    ASSERT_NE(matrixSendTo(n), nullptr);
    EXPECT_EQ(matrixSendTo(n)->count(), 1);
    EXPECT_EQ(machine(n)->last_matrix_time, qv_time());
    EXPECT_FALSE(machine(n)->hasFlag(cmMachine::GANG_CHANGED));
    EXPECT_TRUE(has(log(), std::string("This is the first matrix to be sent to node ") + n)) << log();
  }
  // The manager keeps the sent copy, naming only machines with a startd up.
  EXPECT_EQ(newestNodes(), (Names{"hostB", "hostC"}));
  GangSchedulingMatrix* m = gang()->matrixManager().locate(gang()->matrixManager().ids().at(0));
  EXPECT_EQ(m->getNodeSchedule("hostB")->firstSent, 1);
  EXPECT_EQ(m->sendAttempts, 1);
  // No level delays are known: the schedule is the library's 1 second, given up after 3.
  EXPECT_EQ(m->commitTime(), qv_time() + 3);
  m->rel_ref("test");
}

TEST_F(GangMatrixSend, AQuietClusterSendsNothingUntilABroadcastIsDue) {
  cycle();
  clearSent();
  clock_.advance(10000);
  cycle();
  EXPECT_TRUE(to(tx::DeliverGangSchedulingMatrixList).empty()) << log();
  EXPECT_TRUE(has(log(), "No machine with update bit set was found and no machine needs a matrix broadcast")) << log();
  clock_.advance(100000);
  for (const char* n : {"hostB", "hostC"}) reportIdleStartd(n, 1);  // still up, nothing changed
  cycle();
  EXPECT_EQ(to(tx::DeliverGangSchedulingMatrixList), (Names{"hostB", "hostC"})) << log();
  EXPECT_TRUE(has(log(), "Matrix must be broadcast -- entire matrix will be sent")) << log();
}

TEST_F(GangMatrixSend, AChangeReachesOnlyTheChangedNode) {
  cycle();
  clearSent();
  cmStep* s = submit(1);
  clock_.advance(5000);
  cycle();
  ASSERT_EQ(s->run_mach_count, 1) << log();
  const std::string on = s->run_mach[0]->name().c_str();
  const std::string other = on == "hostB" ? "hostC" : "hostB";
  EXPECT_EQ(to(tx::DeliverGangSchedulingMatrixList), (Names{on})) << log();
  EXPECT_EQ(newestNodes(), (Names{on}));
  EXPECT_TRUE(has(log(), "Node " + other + " has not changed so it soes not need the matrix")) << log();
  GangSchedulingMatrix* m = gang()->matrixManager().locate(gang()->matrixManager().ids().at(0));
  EXPECT_EQ(*m->getNodeSchedule(on.c_str())->slice(0, 0), s->id());
  m->rel_ref("test");
  // Both sent matrices are still managed (neither is committed yet), newest first.
  EXPECT_EQ(gang()->matrixManager().ids().size(), 2u);
}

// A step left in slice 1 above an idle slice 0 (as when the step below it ended): compressing
// the matrix moves it down, so the whole matrix goes out, to the unchanged node as well, and the
// step's cells, its level and the machine's per-level count follow it.
TEST_F(GangMatrixSend, AStepAboveAnIdleSliceIsMovedDownAndTheWholeMatrixGoesOut) {
  cmStep* s = stepAboveAnIdleSlice();
  ASSERT_NE(s, nullptr);
  cmMachine* b = machine("hostB");
  gang()->matrix_send();
  EXPECT_TRUE(has(log(), "Matrix was compressed -- entire matrix will be sent")) << log();
  EXPECT_EQ(to(tx::DeliverGangSchedulingMatrixList), (Names{"hostB", "hostC"})) << log();
  EXPECT_FALSE(has(log(), "has not changed so it soes not need the matrix")) << log();
  EXPECT_EQ(b->queryGangMatrixSlot(0, 0), s);
  EXPECT_EQ(b->queryGangMatrixSlot(0, 1), nullptr);
  EXPECT_EQ(s->mpl_id, 0);
  EXPECT_EQ(b->running_steps_mpl, (std::vector<int>{1, 0}));
  GangSchedulingMatrix* m = gang()->matrixManager().locate(gang()->matrixManager().ids().at(0));
  ASSERT_NE(m, nullptr);
  const string* cell = m->getNodeSchedule("hostB")->slice(0, 0);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(*cell, s->id());
  m->rel_ref("test");
}

// The pass changes the steps it moves, which completions and startd reports change under the
// queues' lock: it takes that lock before it looks at a matrix, so while another thread holds
// it no step moves.
class GangMatrixSendLocking : public GangMatrixSend {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_LOCKING"; }
};

TEST_F(GangMatrixSendLocking, AStepIsMovedOnlyUnderTheQueuesLock) {
  cmStep* s = stepAboveAnIdleSlice();
  ASSERT_NE(s, nullptr);
  cmMachine* b = machine("hostB");
  const char* kAsked = "Update Queues lock requested for Gang::matrix_send\n";
  const char* kReleased = "Queues lock was released for Gang::matrix_send\n";
  const int before = count(kAsked);
  const int releasedBefore = count(kReleased);
  c_->lockQueues("test");
  std::thread pass([this] { gang()->matrix_send(); });
  const bool asked = logsMoreThan(kAsked, before);
  // The pass waits for the lock: the step is still where it was.
  const int waitingMpl = s->mpl_id;
  const cmStep* waitingCell = b->queryGangMatrixSlot(0, 1);
  c_->unlockQueues("test");
  pass.join();
  ASSERT_TRUE(asked) << log();
  EXPECT_EQ(waitingMpl, 1);
  EXPECT_EQ(waitingCell, s);
  EXPECT_EQ(s->mpl_id, 0) << log();
  EXPECT_EQ(b->queryGangMatrixSlot(0, 0), s);
  EXPECT_EQ(count(kReleased), releasedBefore + 1) << log();
}

// The moved step's preemptable consumables follow it to its new slice on each machine; what it
// holds of another resource, and what another step holds, stay where they are.
TEST_F(GangMatrixSend, AMovedStepsPreemptableConsumablesFollowItToItsNewSlice) {
  cycle();
  clearSent();
  cmStep* s = submit(1);
  cmMachine* b = machine("hostB");
  auto* licence = new QvResource("Licence", 4, 2);
  licence->setKind(QvResource::PREEMPTABLE);
  auto* memory = new QvResource("ConsumableMemory", 100, 2);
  b->resources().add(licence);
  b->resources().add(memory);
  const string other = "hostA.99.0";
  licence->set_mpl_id(0);
  licence->consume(1, other);
  licence->set_mpl_id(1);
  licence->consume(2, s->id());
  memory->set_mpl_id(1);
  memory->consume(10, s->id());
  licence->set_mpl_id(0);
  memory->set_mpl_id(0);
  b->setCurrentMPL(2);
  ASSERT_EQ(b->consumeGangMatrixSlot(0, 1, s), 0);
  s->mpl_id = 1;
  b->running_steps_mpl.assign(2, 0);
  b->running_steps_mpl[1] = 1;
  clock_.advance(5000);
  gang()->matrix_send();
  ASSERT_EQ(s->mpl_id, 0) << log();
  struct Row {
    const char* what;
    QvResource* r;
    string step;
    uint64_t at0, at1;
  } rows[] = {
      {"the moved step's licence", licence, s->id(), 2, 0},
      {"the other step's licence", licence, other, 1, 0},
      {"the moved step's memory (not preemptable)", memory, s->id(), 0, 10},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.r->stepUsage(r.step, 0), r.at0) << r.what;
    EXPECT_EQ(r.r->stepUsage(r.step, 1), r.at1) << r.what;
  }
  EXPECT_EQ(licence->usedNow(0), 3u);
  EXPECT_EQ(licence->usedNow(1), 0u);
  EXPECT_EQ(memory->usedNow(1), 10u);
  EXPECT_EQ(licence->mplId(), 0) << "the resource's current level is left as it was";
}

// The adapter windows a step holds follow it when compression moves it: on each of its
// machines its bookings count at the new slice and none stay at the old one, while the window
// ids (what the startds' switch tables were built from) stay the same.
class GangMatrixSendWindows : public GangMatrixSend {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_RESOURCE"; }
  void SetUp() override {
    GangMatrixSend::SetUp();
    reportIdleStartd("hostE", 4);
    machine("hostE")->set_disk(1 << 20);
    for (const char* n : {"hostB", "hostC", "hostE"}) {
      auto* a = new QvSwitchAdapter("sn0", "switch");
      a->windowIds().setWindows({0, 1, 2, 3});
      machine(n)->addAdapter(a);  // the machine's list holds the only reference
      adapters_[n] = a;
    }
    cycle();
    clearSent();
  }
  // The bookings name their machines, which go before the steps when the cluster is torn
  // down: they are given back first.
  void TearDown() override {
    for (cmStep* s : placed_) release_adapter_windows(s, nullptr);
    GangMatrixSend::TearDown();
  }
  // A step asking one user-space window per task, its cells at slice level on each machine
  // named (tasks cells each, CPU 0 upwards) with its windows booked there at that level.
  cmStep* placed(int number, int level, const std::vector<std::pair<const char*, int>>& on) {
    cmStep* s = submit(number);
    auto* r = new AdapterReq();
    r->network = "switch";
    r->usage = AdapterReq::US;
    s->adapterReqs.append(r);
    s->mpl_id = level;
    for (const auto& [name, tasks] : on) {
      cmMachine* m = machine(name);
      if (m->getCurrentMPL() < level + 1) m->setCurrentMPL(level + 1);
      for (int cpu = 0; cpu < tasks; cpu++) EXPECT_EQ(m->consumeGangMatrixSlot(cpu, level, s), 0) << name;
      if (static_cast<int>(m->running_steps_mpl.size()) <= level) m->running_steps_mpl.resize(level + 1, 0);
      m->running_steps_mpl[level]++;
      EXPECT_EQ(book_adapter_windows(s, m, nullptr, tasks), 1) << name;
    }
    placed_.push_back(s);
    return s;
  }
  // The step's bookings on machine: at which level each counts, and their window ids.
  std::vector<int> levelsOf(const cmStep* s, const char* name) {
    std::vector<int> out;
    for (const cmStep::WindowBooking& b : s->windows)
      if (b.machine == machine(name)) out.push_back(b.usage->mpl);
    return out;
  }
  std::vector<int> idsOf(const cmStep* s, const char* name) {
    std::vector<int> out;
    for (const cmStep::WindowBooking& b : s->windows)
      if (b.machine == machine(name)) out.insert(out.end(), b.usage->windowIds.begin(), b.usage->windowIds.end());
    return out;
  }
  std::map<std::string, QvSwitchAdapter*> adapters_;
  std::vector<cmStep*> placed_;
};

TEST_F(GangMatrixSendWindows, AStepMovedDownTakesItsWindowsAndConsumablesOnEachMachineOnce) {
  // On hostB one cell, on hostE two (so the walk meets it twice there).
  cmStep* s = placed(1, 2, {{"hostB", 1}, {"hostE", 2}});
  std::map<std::string, QvResource*> licences;
  for (const char* n : {"hostB", "hostE"}) {
    auto* licence = new QvResource("Licence", 8, 3);
    licence->setKind(QvResource::PREEMPTABLE);
    machine(n)->resources().add(licence);
    licence->set_mpl_id(2);
    licence->consume(2, s->id());
    licence->set_mpl_id(0);
    licences[n] = licence;
  }
  const std::vector<int> idsB = idsOf(s, "hostB"), idsE = idsOf(s, "hostE");
  ASSERT_EQ(idsB.size(), 1u);
  ASSERT_EQ(idsE.size(), 2u);
  clock_.advance(5000);
  gang()->matrix_send();
  ASSERT_TRUE(has(log(), "Matrix was compressed -- entire matrix will be sent")) << log();
  ASSERT_EQ(s->mpl_id, 0) << log();
  struct Row {
    const char* machine;
    int cells;
    std::vector<int> ids;
  } rows[] = {{"hostB", 1, idsB}, {"hostE", 2, idsE}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.machine);
    QvSwitchAdapter* a = adapters_[r.machine];
    EXPECT_EQ(levelsOf(s, r.machine), (std::vector<int>{0}));
    EXPECT_EQ(idsOf(s, r.machine), r.ids) << "the step keeps its windows";
    EXPECT_EQ(a->useCount(0), 1);
    EXPECT_EQ(a->useCount(2), 0);
    EXPECT_EQ(a->usedWindows(QvAdapter::NOW, 0), r.cells);
    EXPECT_EQ(a->usedWindows(QvAdapter::NOW, 2), 0);
    EXPECT_EQ(a->freeWindows(QvAdapter::NOW, 0), 4 - r.cells);
    EXPECT_EQ(licences[r.machine]->stepUsage(s->id(), 0), 2u);
    EXPECT_EQ(licences[r.machine]->stepUsage(s->id(), 2), 0u);
    EXPECT_EQ(machine(r.machine)->running_steps_mpl, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(count("adapter window booking(s) of step " + std::string(s->id().c_str()) + " on machine " + r.machine +
                    " moved to mpl 0 (was 2)"),
              1)
        << log();
    for (int cpu = 0; cpu < r.cells; cpu++) EXPECT_EQ(machine(r.machine)->queryGangMatrixSlot(cpu, 0), s);
  }
}

TEST_F(GangMatrixSendWindows, AStepThatStaysKeepsItsWindowsWhileTheOneAboveMovesDown) {
  // hostB: the staying step at slice 0, the other at slice 2 on hostB and hostC; slice 1 is
  // idle everywhere, so only the upper step moves (to slice 1).
  cmStep* stays = placed(1, 0, {{"hostB", 1}});
  cmStep* moves = placed(2, 2, {{"hostB", 1}, {"hostC", 1}});
  const std::vector<int> staysIds = idsOf(stays, "hostB");
  clock_.advance(5000);
  gang()->matrix_send();
  ASSERT_TRUE(has(log(), "Matrix was compressed -- entire matrix will be sent")) << log();
  ASSERT_EQ(stays->mpl_id, 0) << log();
  ASSERT_EQ(moves->mpl_id, 1) << log();
  EXPECT_EQ(levelsOf(stays, "hostB"), (std::vector<int>{0}));
  EXPECT_EQ(idsOf(stays, "hostB"), staysIds);
  EXPECT_EQ(levelsOf(moves, "hostB"), (std::vector<int>{1}));
  EXPECT_EQ(levelsOf(moves, "hostC"), (std::vector<int>{1}));
  struct Row {
    const char* machine;
    int uses0, uses1, uses2;
  } rows[] = {{"hostB", 1, 1, 0}, {"hostC", 0, 1, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.machine);
    QvSwitchAdapter* a = adapters_[r.machine];
    EXPECT_EQ(a->useCount(0), r.uses0);
    EXPECT_EQ(a->useCount(1), r.uses1);
    EXPECT_EQ(a->useCount(2), r.uses2);
    EXPECT_EQ(a->usedWindows(QvAdapter::NOW, 2), 0);
  }
  EXPECT_EQ(count("adapter window booking(s) of step " + std::string(stays->id().c_str())), 0) << log();
  EXPECT_EQ(machine("hostB")->queryGangMatrixSlot(0, 0), stays);
  EXPECT_EQ(machine("hostB")->queryGangMatrixSlot(0, 1), moves);
}

TEST_F(GangMatrixSend, AGivenUpSendCancelsAndResendsUntilTheMatrixIsDiscarded) {
  cycle();
  const int64_t id = gang()->matrixManager().ids().at(0);
  giveUp("hostB");
  // Cancelled on both nodes, sent again to both as the second attempt, doubled delay.
  EXPECT_EQ(to(tx::CancelGangSchedulingMatrix), (Names{"hostB", "hostC"})) << log();
  EXPECT_EQ(to(tx::DeliverGangSchedulingMatrixList), (Names{"hostB", "hostC", "hostB", "hostC"})) << log();
  EXPECT_TRUE(has(log(), "1 retries left to send matrix")) << log();
  GangSchedulingMatrix* copy = gang()->matrixManager().locate(id);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->sendAttempts, 2);
  EXPECT_EQ(copy->commitTime(), qv_time() + 12);  // 1 s base x 2^2, given up after 3 times that
  copy->rel_ref("test");
  // hostC's send of the first attempt giving up later changes nothing: a copy replaced it.
  const size_t before = sent_.size();
  giveUp("hostC");
  EXPECT_EQ(sent_.size(), before);
  EXPECT_TRUE(has(log(), "is no longer the one managed")) << log();

  // The copy fails as well: discarded, nothing resent, the next pass broadcasts.
  SendGangSchedulingMatrixOut* second = nullptr;
  for (size_t i = before - 2; i < before; i++)
    if (sent_[i].machine == "hostB") second = dynamic_cast<SendGangSchedulingMatrixOut*>(sent_[i].tx);
  ASSERT_NE(second, nullptr);
  for (int i = 0; i < SendGangSchedulingMatrixOut::kRetries; i++) second->reInit(i + 1);
  EXPECT_EQ(second->reInit(SendGangSchedulingMatrixOut::kRetries + 1), 0);
  EXPECT_TRUE(has(log(), "could not be delivered after repeated attempts.  It is being discarded")) << log();
  EXPECT_EQ(sent_.size(), before + 2);  // only the two cancellations
  EXPECT_TRUE(gang()->matrixManager().ids().empty());
  EXPECT_TRUE(gang()->forceBroadcast());
  clearSent();
  clock_.advance(5000);
  cycle();
  EXPECT_EQ(to(tx::DeliverGangSchedulingMatrixList), (Names{"hostB", "hostC"})) << log();
  EXPECT_FALSE(gang()->forceBroadcast());
}

TEST_F(GangMatrixSend, AFailureReportForAMatrixNoLongerManagedIsOnlyLogged) {
  c_->failedToSendGangSchedulingMatrix(1234);
  EXPECT_TRUE(has(log(), "no cancellation will be done")) << log();
  EXPECT_TRUE(sent_.empty());
}

TEST_F(GangMatrixSend, TheDeliveryDelayIsTwiceTheMeanOfMoreThanHalfTheNodesDelays) {
  struct Case {
    std::vector<double> delays;  // hostB, hostC, hostD; the fourth node is unknown
    double expected;
  };
  const std::vector<Case> cases = {
      {{0.2, 0.4, 0.0}, -1.0},  // 2 of 4 is not more than half
      {{0.2, 0.4, 0.6}, 0.8},
      {{0.0, 0.0, 0.0}, -1.0},
  };
  const Names names = {"hostB", "hostC", "hostD"};
  for (const Case& k : cases) {
    for (size_t i = 0; i < names.size(); i++) machine(names[i].c_str())->set_hierarchical_level_delay(k.delays[i]);
    EXPECT_NEAR(gang()->transmissionDelay({"hostB", "hostC", "hostD", "nowhere"}), k.expected, 1e-9);
  }
}

TEST_F(GangMatrixSend, ARefreshSendsEveryManagedMatrixNamingTheStartd) {
  cycle();
  cmStep* s = submit(1);
  clock_.advance(5000);
  cycle();
  ASSERT_EQ(s->run_mach_count, 1) << log();
  const std::string on = s->run_mach[0]->name().c_str();
  const std::string other = on == "hostB" ? "hostC" : "hostB";
  clearSent();
  ASSERT_EQ(gang()->refreshMatrix(machine(on.c_str())), 0);
  ASSERT_EQ(gang()->refreshMatrix(machine(other.c_str())), 0);
  ASSERT_NE(matrixSendTo(on), nullptr);
  EXPECT_EQ(matrixSendTo(on)->count(), 2);
  EXPECT_EQ(matrixSendTo(other)->count(), 1);
}

TEST_F(GangMatrixSend, AMachineJoinsTheGangOnlyAsItsStartdReportsAndTakesItsSlotCount) {
  cmMachine* e = machine("hostE");
  EXPECT_EQ(e->gangCpuCount(), 4);  // this negotiator's reading of its configuration
  cycle();
  // Neither hostE (configured, no startd yet) nor hostA (no startd) gets a matrix, and
  // hostA, which was never in a set, is not put into one.
  EXPECT_EQ(to(tx::DeliverGangSchedulingMatrixList), (Names{"hostB", "hostC"})) << log();
  EXPECT_TRUE(has(log(), "hostE  is down so it will not be included in the matrix")) << log();
  Gdisjset* set = c_->Gdisjsetpath.at(0, "test");
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(set->members().test(machine("hostA")->machine_index));
  set->rel_ref("test");

  // Its startd reports a maximum of 1 starter: one gang CPU slot; its first matrix makes the
  // set's go out whole.
  reportIdleStartd("hostE", 1);
  EXPECT_EQ(e->gangCpuCount(), 1);
  EXPECT_EQ(e->max_smp_tasks, 1);
  clearSent();
  clock_.advance(5000);
  cycle();
  EXPECT_EQ(to(tx::DeliverGangSchedulingMatrixList), (Names{"hostB", "hostC", "hostE"})) << log();
  GangSchedulingMatrix* m = gang()->matrixManager().locate(gang()->matrixManager().ids().at(0));
  EXPECT_EQ(m->cpuCount("hostE"), 1);
  m->rel_ref("test");
}

TEST_F(GangMatrixSend, AMatrixRequestIsAnsweredOneAndRefreshesTheStartdDaemonsOnly) {
  cycle();
  clearSent();
  int answer = 0;
  inbound<RequestMatrixInboundTransaction>(0, machine("hostB"), nullptr,
                                           [&](NetRecordStream& in) { ASSERT_TRUE(in.route(answer)); });
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(has(log(), "Request for Matrix Refresh received from hostB")) << log();
  EXPECT_EQ(to(tx::DeliverGangSchedulingMatrixList), (Names{"hostB"}));
  EXPECT_EQ(matrixSendTo("hostB")->count(), 1);
}

// The same cluster under the default scheduler.
class GangMatrixSendOtherScheduler : public GangMatrixSend {
 protected:
  std::string extraConfig() const override { return ""; }
};

TEST_F(GangMatrixSendOtherScheduler, AMatrixRequestIsAnsweredOneAndLoggedButSendsNothing) {
  ASSERT_EQ(gang(), nullptr);
  int answer = 0;
  inbound<RequestMatrixInboundTransaction>(0, machine("hostB"), nullptr,
                                           [&](NetRecordStream& in) { ASSERT_TRUE(in.route(answer)); });
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(has(log(),
                  "Received a request to refresh the gang scheduling matricies from hostB but Gang Scheduling is not "
                  "active\n"))
      << log();
  EXPECT_FALSE(has(log(), "Request for Matrix Refresh received from")) << log();
  EXPECT_TRUE(sent_.empty());
}

TEST(GangMatrixRequest, OnlyADaemonMayAsk) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
  NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
  RequestMatrixInboundTransaction unauthenticated(server, nullptr);
  EXPECT_NE(unauthenticated.commandFilter(), 0);
  auto policy = std::make_shared<SecurityPolicy>();
  PeerMachine pm;
  pm.name = "hostB";
  server.setIdentity(std::make_shared<Identity>(65534, 65534, pm, "127.0.0.1", Transport::Tcp, policy));
  RequestMatrixInboundTransaction user(server, nullptr);
  EXPECT_EQ(user.commandFilter(), kFilterNotDaemon);
}

}  // namespace
