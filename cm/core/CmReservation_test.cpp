// The negotiator's reservations in-process: the record's machine operations and counts, the
// machine's side (its reservation path, values, window overlap, availability texts), the
// orders of the timed queues and a reservation carried through its states by the queues'
// process functions, with the orders to its schedd caught by a sink.
#include "cm/core/testing/CmTestCluster.h"

#include <climits>
#include <chrono>
#include <mutex>
#include <thread>

#include "cm/core/CmReservation.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/transaction/Destinations.h"

namespace {

struct SentOrder {
  int number;
  std::string id;
  int updateCount;
  int state;
};

class CmReservationTest : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_RESERVATION D_LOCKING"; }
  // The cases read the whole log they wrote, lock traces included: it must not roll over.
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = BACKFILL\nRESERVATION_REMOVAL_DELAY = 30\nMAX_NEGOTIATOR_LOG = 4000000\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(2)\nhostC: type = machine\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    totalAtStart_ = cmReservation::cur_total_reservations.load();
    TEST_setReservationOrderSink([this](int number, Reservation* r) {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back(SentOrder{number, r->id().c_str(), r->updateCount(), r->state()});
    });
  }
  void TearDown() override {
    TEST_setReservationOrderSink(nullptr);
    for (cmReservation* r : made_) r->rel_ref("test");
    made_.clear();
    cm_test::CmClusterTest::TearDown();
  }
  std::vector<SentOrder> sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  // A reservation of hostA's schedd, number n, owned by alice/staff, starting `start` seconds
  // from now for `duration` seconds, its setup `setup` seconds before the start.
  cmReservation* make(int n, int64_t start, int64_t duration = 600, int64_t setup = 60) {
    auto* r = new cmReservation();
    r->get_ref("test");
    r->setId("hostA", n);
    r->setOwner("alice");
    r->setGroup("staff");
    r->setReservationStartTime(now_ + start);
    r->setReservationSetupTime(now_ + start - setup);
    r->setReservationDuration(duration);
    made_.push_back(r);
    return r;
  }
  bool inGlobalPath(cmReservation* r) {
    string id = r->id();
    cmReservation* found = c_->global_reservation_path.find(&id);
    if (found != nullptr) found->rel_ref("test");
    return found == r;
  }
  template <class Q>
  static bool queued(Q& q, cmReservation* r) {
    bool there = false;
    q.scan([&](cmReservation* e) { there = there || e == r; });
    return there;
  }
  static std::vector<std::string> names(const cmReservation* r) {
    std::vector<std::string> out;
    for (const string& n : r->reservedNodes()) out.push_back(n.c_str());
    return out;
  }
  static std::vector<std::string> list(cmMachine* m) {
    std::vector<std::string> out;
    for (const string& n : m->build_reservation_list()) out.push_back(n.c_str());
    return out;
  }

  std::mutex mu_;
  std::vector<SentOrder> sent_;
  std::vector<cmReservation*> made_;
  int totalAtStart_ = 0;
};

TEST_F(CmReservationTest, MachinesJoinOnceAndLeaveTheirNamesOrNotAsAsked) {
  cmReservation* r = make(1, 3600);
  cmMachine* a = machine("hostA");
  cmMachine* b = machine("hostB");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  // The same machine twice: one name, one path entry, one bit; the machine lists it once.
  r->addMachine(b);
  r->addMachine(b);
  EXPECT_EQ(names(r), (std::vector<std::string>{"hostB"}));
  EXPECT_EQ(r->resnodespath.count(), 1);
  EXPECT_EQ(r->reservationBitmap().count(), 1);
  EXPECT_TRUE(r->reservationBitmap() == b->machine_index);
  EXPECT_EQ(list(b), (std::vector<std::string>{"hostA.1.r"}));
  EXPECT_EQ(count("was already enqueued to resnodespath of reservation hostA.1.r"), 1) << log();

  // A name the negotiator does not know stays a bare name.
  EXPECT_EQ(r->addMachines(std::vector<string>{"hostA", "nosuch"}), 2);
  EXPECT_EQ(names(r), (std::vector<std::string>{"hostB", "hostA", "nosuch"}));
  EXPECT_EQ(r->resnodespath.count(), 2);
  EXPECT_EQ(r->reservationBitmap().count(), 2);

  // Every machine given back, every name kept.
  r->removeAllMachines();
  EXPECT_EQ(names(r), (std::vector<std::string>{"hostB", "hostA", "nosuch"}));
  EXPECT_EQ(r->resnodespath.count(), 0);
  EXPECT_EQ(r->reservationBitmap().count(), 0);
  EXPECT_TRUE(list(a).empty());
  EXPECT_TRUE(list(b).empty());

  // Exactly the given machines afterwards.
  r->replaceMachines({a});
  EXPECT_EQ(names(r), (std::vector<std::string>{"hostA"}));
  EXPECT_EQ(r->resnodespath.count(), 1);
  EXPECT_EQ(list(a), (std::vector<std::string>{"hostA.1.r"}));

  // A machine whose name is not reserved changes nothing.
  r->removeMachine(b, 0);
  EXPECT_EQ(names(r), (std::vector<std::string>{"hostA"}));
  EXPECT_EQ(r->resnodespath.count(), 1);
  EXPECT_EQ(count("hostB is not found in reserved_nodes of reservation hostA.1.r"), 1) << log();

  // Keep-name 1 keeps the name, 0 drops it; both give the machine back.
  r->removeMachine(a, 1);
  EXPECT_EQ(names(r), (std::vector<std::string>{"hostA"}));
  EXPECT_EQ(r->resnodespath.count(), 0);
  r->addMachine(a);
  r->removeMachine(a, 0);
  EXPECT_TRUE(names(r).empty());
  EXPECT_TRUE(list(a).empty());

  // Null machines are logged and ignored.
  r->addMachine(nullptr);
  r->removeMachine(nullptr, 0);
  EXPECT_EQ(count("reservation hostA.1.r: cm_machine==NULL"), 2) << log();
}

TEST_F(CmReservationTest, CountsRiseAtInitializeAndFallOnceAtTheFirstEnd) {
  cmReservation* r = make(1, 3600);
  r->initializeCM(nullptr, nullptr);
  ASSERT_NE(r->owner_user_rec, nullptr);
  ASSERT_NE(r->owner_group_rec, nullptr);
  EXPECT_EQ(r->owner_user_rec->cur_reservations, 1);
  EXPECT_EQ(r->owner_group_rec->cur_reservations, 1);
  EXPECT_EQ(cmReservation::cur_total_reservations.load(), totalAtStart_ + 1);
  EXPECT_NE(r->schedd_machine, nullptr);

  // An owner change moves the count; empty names change nothing.
  UserRec* bob = c_->do_get_user("bob");
  r->changeReservationOwnerGroup(string(), nullptr, string(), nullptr);
  EXPECT_EQ(r->owner(), string("alice"));
  r->changeReservationOwnerGroup(string("bob"), bob, string(), nullptr);
  EXPECT_EQ(r->owner(), string("bob"));
  EXPECT_EQ(c_->do_get_user("alice")->cur_reservations, 0);
  EXPECT_EQ(bob->cur_reservations, 1);

  // CANCEL counts out; a later COMPLETE (or a second CANCEL) must not count out again.
  ASSERT_EQ(r->setReservationStatus(Reservation::CANCEL), 0);
  EXPECT_EQ(bob->cur_reservations, 0);
  EXPECT_EQ(r->owner_group_rec->cur_reservations, 0);
  EXPECT_EQ(cmReservation::cur_total_reservations.load(), totalAtStart_);
  r->setReservationStatus(Reservation::COMPLETE);
  r->setReservationStatus(Reservation::CANCEL);
  EXPECT_EQ(bob->cur_reservations, 0);
  EXPECT_EQ(r->owner_group_rec->cur_reservations, 0);
  EXPECT_EQ(cmReservation::cur_total_reservations.load(), totalAtStart_);

  // An unknown code is refused and logged.
  EXPECT_EQ(r->setReservationStatus(9), -1);
  EXPECT_EQ(count("void cmReservation::setReservationStatus(reservation_state_code): unknown state (9)."), 1) << log();
}

TEST_F(CmReservationTest, QueuesOrderByTimeThenById) {
  cmReservation* early = make(2, 100, 1000);
  cmReservation* late = make(1, 200, 10);
  cmReservation* sameStart = make(3, 100, 10);
  EXPECT_LT(reservation_start_time_compare(early, late), 0);
  EXPECT_GT(reservation_start_time_compare(late, early), 0);
  // Equal starts: by id.
  EXPECT_LT(reservation_start_time_compare(early, sameStart), 0);
  EXPECT_EQ(reservation_start_time_compare(early, early), 0);
  // By end: late ends at 210, sameStart at 110, early at 1100.
  EXPECT_LT(reservation_end_time_compare(sameStart, late), 0);
  EXPECT_LT(reservation_end_time_compare(late, early), 0);
  EXPECT_LT(reservation_start_time_compare(static_cast<void*>(early), static_cast<void*>(late)), 0);
  EXPECT_GT(reservation_start_time_compare(static_cast<void*>(sameStart), static_cast<void*>(early)), 0);
}

TEST_F(CmReservationTest, TheMachineKnowsItsActiveAndNextReservation) {
  cmMachine* b = machine("hostB");
  b->lockMachine("test");
  b->resetReservationValues();
  b->unlockMachine("test");
  EXPECT_EQ(b->_active_reservation, string(""));
  EXPECT_EQ(b->_next_reservation_setup_begin_time, INT_MAX);

  cmReservation* first = make(1, 1000, 100, 50);
  cmReservation* second = make(2, 5000, 100, 50);
  first->addMachine(b);
  second->addMachine(b);
  EXPECT_EQ(list(b), (std::vector<std::string>{"hostA.1.r", "hostA.2.r"}));
  EXPECT_EQ(b->_active_reservation, string(""));
  EXPECT_EQ(b->_next_reservation_setup_begin_time, now_ + 950);

  first->setReservationStatus(Reservation::ACTIVE);
  EXPECT_EQ(b->_active_reservation, string("hostA.1.r"));
  EXPECT_EQ(b->_next_reservation_setup_begin_time, now_ + 4950);

  first->removeAllMachines();
  second->removeAllMachines();
  EXPECT_EQ(b->_next_reservation_setup_begin_time, INT_MAX);
}

TEST_F(CmReservationTest, WindowsThatOnlyTouchDoNotOverlap) {
  cmMachine* b = machine("hostB");
  cmReservation* r = new cmReservation();
  r->get_ref("test");
  r->setId("hostA", 7);
  r->setReservationSetupTime(100);
  r->setReservationStartTime(100);
  r->setReservationDuration(100);
  r->addMachine(b);
  struct Case {
    int64_t begin, end;
    bool overlaps;
  } cases[] = {{200, 300, false}, {199, 300, true}, {0, 100, false}, {0, 101, true}, {150, 160, true}};
  for (const Case& k : cases) {
    cmReservation* found = b->overlapWithReservation(k.begin, k.end, nullptr);
    EXPECT_EQ(found == r, k.overlaps) << "[" << k.begin << ", " << k.end << ")";
    if (found != nullptr) found->rel_ref("test");
  }
  // The reservation passed as skip is never found.
  EXPECT_EQ(b->overlapWithReservation(150, 160, r), nullptr);
  r->removeAllMachines();
  r->rel_ref("test");
}

// A reservation made while a machine was unknown holds its bare name; the machine's first
// startd report makes it join.
TEST_F(CmReservationTest, AMachineJoinsTheReservationsNamingItAtItsFirstReport) {
  cmReservation* r = make(1, 3600);
  cmReservation* other = make(2, 3600);
  r->writeLock("test");
  r->Reservation::addMachine(string("hostB"));
  r->unlock("test");
  r->initializeCM(nullptr, nullptr);
  other->initializeCM(nullptr, nullptr);
  c_->reservationSetupQueue.stop();
  enqueue_reservation(r, false);
  enqueue_reservation(other, false);
  ASSERT_EQ(r->resnodespath.count(), 0);
  upMachine("hostA", 0);
  reportIdleStartd("hostB", 2);
  EXPECT_EQ(r->resnodespath.count(), 1) << log();
  EXPECT_EQ(other->resnodespath.count(), 0);
  EXPECT_EQ(list(machine("hostB")), (std::vector<std::string>{"hostA.1.r"}));
  r->removeAllMachines();
}

// Under BACKFILL a step naming a reservation that does not exist keeps the name and waits as an
// orphan, not queued, until it is taken off the queues.
TEST_F(CmReservationTest, UnderBackfillAStepNamingAnUnknownReservationWaitsAsAnOrphan) {
  cmStep* s = step(2, STATE_IDLE);
  c_->lockQueues("test");
  c_->dequeue_step(s);
  s->reservationId = "hostA.7.r";
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  EXPECT_EQ(s->reservationId, string("hostA.7.r"));
  EXPECT_TRUE(holds(c_->orphanpath, s));
  EXPECT_EQ(s->state(), STATE_NOTQUEUED);
  s->get_ref("test");
  c_->lockQueues("test");
  c_->terminate_step(s);
  c_->unlockQueues("test");
  EXPECT_FALSE(holds(c_->orphanpath, s));
  s->rel_ref("test");
}

TEST_F(CmReservationTest, AvailabilityTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "Available for use by a reservation."},
      {1, "2544-802 This machine is not in the Central Manager's machine list."},
      {2, "2544-803 Startd is not running."},
      {3, "2544-804 One or more nonpreemptable steps are running."},
      {4, "2544-805 Startd is in flush state."},
      {5, "2544-806 Startd is in draining or drained state."},
      {6, "2544-807 Startd is in suspend state."},
      {7, "UNKNOWN"},
      {-1, "UNKNOWN"},
  };
  for (const Case& k : cases) EXPECT_EQ(cmMachine::RESAvailabilityString(k.code), string(k.text)) << k.code;
}

// WAITING -> SETUP -> ACTIVE -> COMPLETE -> removal order, each step by the queue's process as
// its timer thread would call it when due.
TEST_F(CmReservationTest, TheQueuesCarryAReservationThroughItsStates) {
  cmMachine* b = upMachine("hostB", 0);
  b->set_startd_state("Idle");
  cmReservation* r = make(1, 3600, 600, 300);
  r->addMachine(b);
  r->addMachine(machine("hostC"));  // never reported: not usable at setup
  r->initializeCM(nullptr, nullptr);
  EXPECT_FALSE(enqueue_reservation(r, false));
  EXPECT_TRUE(inGlobalPath(r));
  ASSERT_TRUE(queued(c_->reservationSetupQueue, r));
  EXPECT_EQ(c_->reservationSetupQueue.get_timestamp(r), now_ + 3300);
  const int count0 = r->updateCount();

  c_->reservationSetupQueue.process(r);
  EXPECT_EQ(r->state(), Reservation::SETUP);
  EXPECT_FALSE(queued(c_->reservationSetupQueue, r));
  ASSERT_TRUE(queued(c_->reservationStartQueue, r));
  EXPECT_EQ(c_->reservationStartQueue.get_timestamp(r), now_ + 3600);
  EXPECT_EQ(r->updateCount(), count0) << "SETUP is not the schedd's to learn";
  EXPECT_EQ(r->lastSetupCheck(), (std::vector<int>{0, 2}));
  EXPECT_EQ(count("   hostC:\t2544-803 Startd is not running."), 1) << log();

  c_->reservationStartQueue.process(r);
  EXPECT_EQ(r->state(), Reservation::ACTIVE);
  EXPECT_EQ(r->updateCount(), count0 + 1);
  EXPECT_GE(r->actualStartTime(), now_);
  EXPECT_TRUE(queued(c_->reservationEndQueue, r));
  EXPECT_EQ(c_->reservationEndQueue.get_timestamp(r), now_ + 4200);
  EXPECT_EQ(c_->active_reservation_path.count(), 1);
  EXPECT_EQ(b->_active_reservation, string("hostA.1.r"));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].number, tx::ChangeReservation);
  EXPECT_EQ(sent()[0].id, "hostA.1.r");
  EXPECT_EQ(sent()[0].state, Reservation::ACTIVE);
  EXPECT_EQ(sent()[0].updateCount, count0 + 1);

  c_->reservationEndQueue.process(r);
  EXPECT_EQ(r->state(), Reservation::COMPLETE);
  EXPECT_EQ(r->updateCount(), count0 + 2);
  EXPECT_EQ(c_->active_reservation_path.count(), 0);
  ASSERT_TRUE(queued(c_->reservationRemoveQueue, r));
  // Its use ends at once: machines given back now, not at the removal.
  EXPECT_EQ(r->resnodespath.count(), 0);
  EXPECT_TRUE(list(b).empty());
  EXPECT_EQ(names(r), (std::vector<std::string>{"hostB", "hostC"}));
  EXPECT_GE(r->actualEndTime(), now_);
  EXPECT_EQ(c_->reservationRemoveQueue.get_timestamp(r), r->actualEndTime() + 30);
  EXPECT_EQ(cmReservation::cur_total_reservations.load(), totalAtStart_);
  EXPECT_EQ(sent().size(), 1u) << "completion alone sends nothing";

  c_->reservationRemoveQueue.process(r);
  EXPECT_FALSE(queued(c_->reservationRemoveQueue, r));
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].number, tx::RemoveReservation);
  // Still listed until the schedd answers 0.
  EXPECT_TRUE(inGlobalPath(r));
  reservationRemoveAnswered(r, 1);
  EXPECT_TRUE(inGlobalPath(r));
  reservationRemoveAnswered(r, 0);
  EXPECT_FALSE(inGlobalPath(r));
}

TEST_F(CmReservationTest, ANeverAnsweredRemovalOrderIsFiledAgain) {
  cmReservation* r = make(1, 3600);
  r->initializeCM(nullptr, nullptr);
  enqueue_reservation(r, false);
  c_->reservationSetupQueue.dequeue(r);
  r->setReservationStatus(Reservation::CANCEL);
  c_->reservationRemoveQueue.enqueue(r);
  const int64_t end = r->actualEndTime();
  c_->reservationRemoveQueue.process(r);
  ASSERT_FALSE(queued(c_->reservationRemoveQueue, r));
  reservationRemoveUnanswered(r);
  EXPECT_TRUE(queued(c_->reservationRemoveQueue, r));
  EXPECT_TRUE(inGlobalPath(r));
  EXPECT_EQ(r->actualEndTime(), end) << "the actual end stays the first one";
  EXPECT_GE(c_->reservationRemoveQueue.get_timestamp(r), end + 30);
  c_->reservationRemoveQueue.dequeue(r);
}

TEST_F(CmReservationTest, AReservationFiledAfterItsSetupBeginIsDueAtOnce) {
  cmReservation* r = make(1, 10, 600, 300);  // setup began 290 s ago
  r->initializeCM(nullptr, nullptr);
  enqueue_reservation(r, false);
  EXPECT_LE(c_->reservationSetupQueue.get_timestamp(r), qv_time());
  // The queue's own thread takes it to SETUP, under the queues lock: read under it too.
  auto stateNow = [&] {
    c_->lockQueues("test");
    const int s = r->state();
    c_->unlockQueues("test");
    return s;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stateNow() != Reservation::SETUP && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stateNow(), Reservation::SETUP) << log();
  EXPECT_TRUE(queued(c_->reservationStartQueue, r));
  c_->reservationStartQueue.dequeue(r);
}

TEST_F(CmReservationTest, FilingAfterARestartResetsTheModesThatCanNoLongerBeHonoured) {
  struct Case {
    int state;
    int64_t start;  // seconds from now (setup 60 s before)
    int mode;
    bool reset;
    int modeAfter;
    bool onActivePath;
  } cases[] = {
      {Reservation::WAITING, 3600, Reservation::SHARED, false, Reservation::SHARED, false},
      {Reservation::WAITING, 30, Reservation::SHARED | Reservation::REMOVE_ON_IDLE, true, 0, false},
      {Reservation::WAITING, 30, Reservation::DEFAULT, false, 0, false},
      {Reservation::SETUP, 30, Reservation::REMOVE_ON_IDLE, true, 0, false},
      {Reservation::ACTIVE, -30, Reservation::SHARED, true, 0, true},
      {Reservation::ACTIVE, -30, Reservation::SHARED | Reservation::REMOVE_ON_IDLE, true, 0, true},
      {Reservation::ACTIVE_SHARED, -30, Reservation::SHARED, false, Reservation::SHARED, true},
      {Reservation::ACTIVE_SHARED, -30, Reservation::SHARED | Reservation::REMOVE_ON_IDLE, true, Reservation::SHARED,
       true},
      {Reservation::CANCEL, -30, Reservation::SHARED, false, Reservation::SHARED, false},
      {Reservation::COMPLETE, -30, Reservation::DEFAULT, false, 0, false},
  };
  // Some cases are due at once: the queues' threads must not take them while a case looks.
  c_->reservationSetupQueue.stop();
  c_->reservationStartQueue.stop();
  c_->reservationEndQueue.stop();
  int n = 10;
  for (const Case& k : cases) {
    cmReservation* r = make(n++, k.start, 3600);
    r->setMode(k.mode);
    r->setReservationStatus(k.state);
    EXPECT_EQ(enqueue_reservation(r, true), k.reset) << r->id().c_str();
    EXPECT_EQ(r->mode(), k.modeAfter) << r->id().c_str();
    EXPECT_TRUE(inGlobalPath(r));
    bool there = false;
    c_->active_reservation_path.scan(
        [](cmReservation* e, void* want, void* out) {
          if (e == want) *static_cast<bool*>(out) = true;
        },
        r, &there);
    EXPECT_EQ(there, k.onActivePath) << r->id().c_str();
    const bool onAQueue = queued(c_->reservationSetupQueue, r) || queued(c_->reservationStartQueue, r) ||
                          queued(c_->reservationEndQueue, r) || queued(c_->reservationRemoveQueue, r);
    EXPECT_EQ(onAQueue, k.state != Reservation::CANCEL && k.state != Reservation::COMPLETE) << r->id().c_str();
    // Off the queues again before the timer threads can reach them.
    c_->reservationSetupQueue.dequeue(r);
    c_->reservationStartQueue.dequeue(r);
    c_->reservationEndQueue.dequeue(r);
    c_->active_reservation_path.dequeue(r);
  }
  // Filing the same reservation twice leaves it once.
  cmReservation* again = make(99, 3600);
  enqueue_reservation(again, false);
  enqueue_reservation(again, false);
  EXPECT_EQ(count("Reservation hostA.99.r is already on global_reservation_path."), 1) << log();
  EXPECT_EQ(count("Reservation hostA.99.r is already on reservationsetupqueue."), 1) << log();
  c_->reservationSetupQueue.dequeue(again);
}

// A bound step placed to start at `at` (seconds from now) with its wall-clock limit, against a
// reservation of [now, now + 600); under both settings of RESERVATION_CAN_BE_EXCEEDED.
class CmReservationAdmits : public CmReservationTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Without the lock traces: the log must not roll over before the case reads it.
  std::string debugFlags() const override { return "D_FULLDEBUG D_RESERVATION"; }
  std::string extraConfig() const override {
    return CmReservationTest::extraConfig() + "RESERVATION_CAN_BE_EXCEEDED = " + (GetParam() ? "true" : "false") + "\n";
  }
};

TEST_P(CmReservationAdmits, ABoundStepMustStartInItsReservationAndEndByItsEndUnlessExceedable) {
  const bool exceedable = GetParam();
  c_->reservationSetupQueue.stop();
  c_->reservationStartQueue.stop();
  c_->reservationEndQueue.stop();
  cmReservation* r = make(1, 0, 600);
  r->initializeCM(nullptr, nullptr);
  enqueue_reservation(r, false);
  struct Case {
    const char* rid;
    int64_t at;
    int64_t limit;  // -1: none
    bool admitted;
    bool admittedIfExceedable;
  } cases[] = {
      {"hostA.1.r", 0, 600, true, true},                                          // ends exactly at the end
      {"hostA.1.r", 0, 601, false, true},                                         // one second beyond
      {"hostA.1.r", 100, 600, false, true},   {"hostA.1.r", 0, -1, false, true},  // no limit: may run for ever
      {"hostA.1.r", 600, 0, true, true},                                          // starts at the last second
      {"hostA.1.r", 601, 0, false, false},                                        // starts after the end: never
      {"", 5000, 99999, true, true},                                              // bound to nothing
      {"hostA.9.r", 5000, 99999, true, true},                                     // a reservation not held
  };
  int n = 10;
  for (const Case& k : cases) {
    cmStep* s = step(n++, STATE_IDLE, {}, [&](cmJob*, cmStep* st) {
      st->reservationId = k.rid;
      st->stepVars().wallClockLimit.setHard(k.limit);
    });
    EXPECT_EQ(reservationAdmitsStep(s, now_ + k.at), exceedable ? k.admittedIfExceedable : k.admitted)
        << k.rid << " at " << k.at << " limit " << k.limit;
    // The latest admitted start is the bound the top dog's reckoning keeps to: every start up
    // to it is admitted, none after it.
    const int64_t latest = latestReservationStart(s);
    EXPECT_EQ(now_ + k.at <= latest, exceedable ? k.admittedIfExceedable : k.admitted)
        << k.rid << " at " << k.at << " limit " << k.limit << " latest " << latest;
    if (latest != INT64_MIN && latest != INT64_MAX) {
      EXPECT_TRUE(reservationAdmitsStep(s, latest)) << k.rid << " limit " << k.limit;
      EXPECT_FALSE(reservationAdmitsStep(s, latest + 1)) << k.rid << " limit " << k.limit;
    }
  }
  EXPECT_GT(count("RES: Step hostA.15.0 cannot be scheduled to start beyond its reservation's end time"), 0) << log();
  EXPECT_EQ(count("end time is beyond its reservation's end time") > 0, !exceedable);
  c_->reservationSetupQueue.dequeue(r);
}

INSTANTIATE_TEST_SUITE_P(Exceedable, CmReservationAdmits, ::testing::Bool());

}  // namespace
