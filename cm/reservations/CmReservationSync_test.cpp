// ReservationSync (132) in-process: what the negotiator takes up from a schedd's list after a
// restart (states, modes, ended and foreign reservations), what it answers for reservations it
// knows, how a received reservation and an existing one settle a conflict, and the mails a
// mode reset and a failed setup check send to the administrators and the owner.
#include "cm/core/testing/CmTestCluster.h"

#include <mutex>

#include "cm/core/CmReservation.h"
#include "cm/reservations/CmReservationSync.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/transaction/Destinations.h"

namespace {

// One mail caught by the mail sink, copied into standard strings so that cases can compare
// recipients and search the text after the exchange is over.
struct Mail {
  std::vector<std::string> to;
  std::string subject;
  std::string body;
};

// A reservation as a schedd stores it.
struct Sent {
  // The rows of the tables fill these fields by position and leave trailing ones to their
  // defaults, so a new field belongs at the end; one put in the middle would shift the values of
  // existing rows.
  int number;
  int state;
  // Negative for a reservation that has already begun: start -900 with duration 600 ended 300
  // seconds ago, which is how the "ended" row is made.
  int64_t start;  // seconds from now
  int64_t duration;
  int mode = Reservation::DEFAULT;
  std::vector<std::string> nodes = {"hostB"};
  // Raised this many times before the state is set, so the count that goes out can be higher than
  // this number.
  int updates = 0;
  int64_t created = 0;  // seconds from now
  std::string schedd = "hostA";
};

// What came back from the negotiator: id, update count, mode.
struct Back {
  std::string id;
  int updates;
  int mode;
  // Lets whole answers be compared as vectors, which also checks their number and order.
  bool operator==(const Back& o) const { return id == o.id && updates == o.updates && mode == o.mode; }
};

// Plays the schedd on hostA against an in-process negotiator. SetUp diverts removal orders and
// mails into orders_ and mails_ and stops the timer queues; existing() files what the negotiator
// already holds, sync() runs one exchange, and held() and queued() show where a reservation ended
// up. Cases that run several rows in one cluster have to clear away what a row leaves behind.
class CmReservationSyncTest : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_RESERVATION"; }
  std::string extraConfig() const override {
    // The two QORVA_ADMIN names are the recipients that the mail cases expect ahead of the owner.
    return "SCHEDULER_TYPE = BACKFILL\nRESERVATION_REMOVAL_DELAY = 600\nQORVA_ADMIN = root ops\n";
  }
  std::string adminFile() const override {
    // The name "nosuch", used by the setup check cases, must stay out of this list: those cases
    // need a machine the negotiator does not know.
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(2)\nhostC: type = machine\n"
           "alice: type = user\n";
  }
  // The base class comes first, since the steps after it work on the cluster it sets up.
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    // An order is kept as its number and the reservation id, for example "125 hostA.6.r", so a
    // case can compare it as one string.
    TEST_setReservationOrderSink([this](int number, Reservation* r) {
      std::lock_guard<std::mutex> g(mu_);
      orders_.push_back(std::to_string(number) + " " + r->id().c_str());
    });
    TEST_setReservationMailSink([this](const std::vector<string>& to, const string& subject, const string& body) {
      std::lock_guard<std::mutex> g(mu_);
      Mail m{{}, subject.c_str(), body.c_str()};
      for (const string& t : to) m.to.push_back(t.c_str());
      mails_.push_back(m);
    });
    // The timer threads must not move what a case looks at.
    c_->reservationSetupQueue.stop();
    // A stopped queue still keeps its entries, so queued() can tell which one a reservation was
    // filed in.
    c_->reservationStartQueue.stop();
    c_->reservationEndQueue.stop();
    c_->reservationRemoveQueue.stop();
  }
  // The sinks hold a pointer to this fixture and write to its vectors, so they are taken out
  // before anything is torn down.
  void TearDown() override {
    TEST_setReservationOrderSink(nullptr);
    TEST_setReservationMailSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }
  // Returns the reservation with one reference under the name "test"; the caller has to give it
  // back with rel_ref("test").
  Reservation* build(const Sent& k) {
    auto* r = new Reservation();
    r->get_ref("test");
    r->setId(k.schedd.c_str(), k.number);
    r->setOwner("alice");
    r->setGroup("staff");
    r->setReservationStartTime(now_ + k.start);
    // Setup begins 60 seconds before the start. With start 30 it lies 30 seconds in the past while
    // the start is still ahead, which is what the "waiting past its setup" row needs.
    r->setReservationSetupTime(now_ + k.start - 60);
    r->setReservationDuration(k.duration);
    r->setMode(k.mode);
    for (const std::string& n : k.nodes) r->addMachine(n.c_str());
    r->setCreationTime(now_ + k.created);
    for (int i = 0; i < k.updates; i++) r->incrementReservationUpdateCount();
    r->setReservationStatus(k.state);  // the library raises the count for the active and end states
    return r;
  }
  // Runs one exchange from hostA (as uid) with the reservations given; what came back.
  std::vector<Back> sync(const std::vector<Sent>& list, uid_t uid = 0) {
    std::vector<Reservation*> rs;
    for (const Sent& k : list) rs.push_back(build(k));
    std::vector<Back> back;
    // The first function writes the schedd's side of the exchange, the second reads the
    // negotiator's answer.
    inbound<ReservationSyncInboundTransaction>(
        uid, machine("hostA"),
        [&](NetRecordStream& out) {
          for (Reservation* r : rs) {
            Element* e = r;
            // A failed ASSERT leaves only this lambda, not sync() or the test case, so the
            // exchange would carry on with a shorter list.
            ASSERT_TRUE(out.route(e));
          }
          Element* end = Element::allocate_int(-1);
          ASSERT_TRUE(out.route(end));
          end->deallocate();
          ASSERT_TRUE(out.endofrecord(1));
          int zero = 0;
          // The schedd's acknowledgement is written right behind the list, before the answer has
          // been read; its value plays no part.
          ASSERT_TRUE(out.route(zero));
        },
        [&](NetRecordStream& in) {
          for (;;) {
            const ElementPtr e = Element::route_decode(in);
            // Nothing more can be decoded. A refused exchange ends here too, and the result is
            // then an empty vector.
            if (e == nullptr) break;
            if (auto* r = dynamic_cast<Reservation*>(e.get())) {
              // The values are copied because r points into the element that e owns, which does
              // not outlast this turn of the loop.
              back.push_back(Back{r->id().c_str(), r->updateCount(), r->mode()});
              continue;
            }
            // An integer of any value is taken as the end marker; elements of other types are
            // passed over.
            if (e->type() == QV_INTEGER) break;
          }
        });
    // Gives back the references taken in build(), one for each reservation.
    for (Reservation* r : rs) r->rel_ref("test");
    return back;
  }
  // Looks a reservation up by id and returns null if the negotiator does not hold it. The pointer
  // is borrowed: the reference that came with the lookup is already given back, so the caller must
  // not release it again.
  cmReservation* held(const char* id) {
    string key = id;
    cmReservation* r = c_->global_reservation_path.find(&key);
    if (r != nullptr) r->rel_ref("test");  // the path keeps it
    return r;
  }
  // Compares pointers, not ids, so a second object with the same id would not count as found.
  template <class Q>
  static bool queued(Q& q, cmReservation* r) {
    bool there = false;
    q.scan([&](cmReservation* e) { there = there || e == r; });
    return there;
  }
  // A reservation the negotiator made itself (before the exchange), filed like a made one.
  cmReservation* existing(int number, int state, int64_t start, int64_t duration, std::vector<const char*> nodes,
                          int64_t created, const char* schedd = "hostA") {
    auto* r = new cmReservation();
    r->get_ref("test");
    r->setId(schedd, number);
    r->setOwner("alice");
    r->setGroup("staff");
    r->setReservationStartTime(now_ + start);
    r->setReservationSetupTime(now_ + start - 60);
    r->setReservationDuration(duration);
    r->setCreationTime(now_ + created);
    // The qualified call runs the base class version and bypasses cmReservation's own. The state
    // is merely set, without effects such as the setup check and its mail, which the last two
    // cases trigger on purpose through the plain call.
    r->Reservation::setReservationStatus(state);
    std::vector<string> names;
    for (const char* n : nodes) names.push_back(n);
    r->addMachines(names);
    r->initializeCM(nullptr, nullptr);
    enqueue_reservation(r, false);
    // From here on the reservation lives by the references of the places it was filed in, and the
    // pointer returned is borrowed from them.
    r->rel_ref("test");
    return r;
  }
  // Returns a copy made under the lock, so a case compares a fixed list even if a sink is called
  // meanwhile.
  std::vector<std::string> orders() {
    std::lock_guard<std::mutex> g(mu_);
    return orders_;
  }
  std::vector<Mail> mails() {
    std::lock_guard<std::mutex> g(mu_);
    return mails_;
  }

  // Guards orders_ and mails_, since the sinks may be called on another thread than the one
  // running the case.
  std::mutex mu_;
  std::vector<std::string> orders_;
  std::vector<Mail> mails_;
};

// After a restart nothing is held: each row is one reservation the schedd sends alone.
TEST_F(CmReservationSyncTest, AfterARestartTheScheddsListIsTakenUpOrRefusedByStateAndTime) {
  struct Case {
    const char* what;
    Sent sent;
    bool adopted;
    // Looked at only in rows that are taken up; the refused rows carry a 0 that is not compared.
    int modeAfter;
    bool sentBack;     // with the update count one higher
    bool removeOrder;  // 125 to the schedd
    bool onActivePath;
  } cases[] = {
      {"waiting",
       {1, Reservation::WAITING, 3600, 600, Reservation::SHARED},
       true,
       Reservation::SHARED,
       false,
       false,
       false},
      {"waiting past its setup", {2, Reservation::WAITING, 30, 600, Reservation::SHARED}, true, 0, true, false, false},
      {"setup", {3, Reservation::SETUP, 30, 600, Reservation::REMOVE_ON_IDLE}, true, 0, true, false, false},
      {"active shared", {4, Reservation::ACTIVE, -30, 600, Reservation::SHARED}, true, 0, true, false, true},
      {"active_shared keeps SHARED",
       {5, Reservation::ACTIVE_SHARED, -30, 600, Reservation::SHARED, {"hostC"}},
       true,
       Reservation::SHARED,
       false,
       false,
       true},
      {"cancelled", {6, Reservation::CANCEL, 3600, 600}, false, 0, false, true, false},
      {"complete", {7, Reservation::COMPLETE, -30, 600}, false, 0, false, true, false},
      {"ended", {8, Reservation::ACTIVE, -900, 600}, false, 0, false, true, false},
      {"another schedd's",
       {9, Reservation::WAITING, 3600, 600, 0, {"hostB"}, 0, 0, "hostB"},
       false,
       0,
       false,
       false,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The expected orders are those of one row, so the previous row's must be gone.
    orders_.clear();
    const std::string id = std::string(k.sent.schedd) + "." + std::to_string(k.sent.number) + ".r";
    // Built just like the one sync() will send, only to learn its update count. An ACTIVE
    // reservation given 0 updates already has count 1, so the "active shared" row is expected back
    // with 2.
    Reservation* probe = build(k.sent);
    const int countSent = probe->updateCount();
    probe->rel_ref("test");
    // The total is shared by the whole process, so the check is on its change across the exchange,
    // not on its value.
    const int totalBefore = cmReservation::cur_total_reservations.load();
    std::vector<Back> back = sync({k.sent});
    cmReservation* r = held(id.c_str());
    ASSERT_EQ(r != nullptr, k.adopted) << log();
    if (k.sentBack) {
      EXPECT_EQ(back, (std::vector<Back>{{id, countSent + 1, k.modeAfter}}));
    } else {
      EXPECT_TRUE(back.empty());
    }
    EXPECT_EQ(orders(), k.removeOrder ? std::vector<std::string>{"125 " + id} : std::vector<std::string>{});
    EXPECT_EQ(cmReservation::cur_total_reservations.load(), totalBefore + (k.adopted ? 1 : 0));
    // A refused reservation left no object behind: r is null here, and the checks below would go
    // through it.
    if (!k.adopted) continue;
    EXPECT_EQ(r->state(), k.sent.state);
    EXPECT_EQ(r->mode(), k.modeAfter);
    EXPECT_EQ(r->updateCount(), countSent + (k.sentBack ? 1 : 0));
    EXPECT_EQ(r->creationTime(), now_ + k.sent.created);
    EXPECT_EQ(r->resnodespath.count(), 1);  // the machine record, not only its name
    EXPECT_TRUE(r->countedIn());
    bool active = false;
    // This scan takes a plain function and two untyped pointers, so the lambda can capture
    // nothing: r arrives as want and the address of active as out.
    c_->active_reservation_path.scan(
        [](cmReservation* e, void* want, void* out) {
          if (e == want) *static_cast<bool*>(out) = true;
        },
        r, &active);
    EXPECT_EQ(active, k.onActivePath);
    // The queue depends on the state and times of the row; the check asks only that one of the
    // three will wake the reservation.
    const bool timed = queued(c_->reservationSetupQueue, r) || queued(c_->reservationStartQueue, r) ||
                       queued(c_->reservationEndQueue, r);
    EXPECT_TRUE(timed);
    // Out of the way of the next row's machine.
    c_->reservationSetupQueue.dequeue(r);
    c_->reservationStartQueue.dequeue(r);
    c_->reservationEndQueue.dequeue(r);
    c_->active_reservation_path.dequeue(r);
    // A reservation left in place would spoil the next row. The "setup" row has the same window on
    // hostB as the row before it, 30 to 630 seconds from now, and would conflict; the leftover
    // would also be sent back as one the schedd did not send.
    r->setReservationStatus(Reservation::CANCEL);
    // As the remove queue does before the order goes out: the machines let go of it (each
    // holds it, and it holds each), then it is gone, as after its schedd's answer.
    // The test holds it meanwhile, as the removal order does.
    r->get_ref("test");
    r->removeAllMachines();
    reservationRemoveAnswered(r, 0);
    r->rel_ref("test");
  }
  // The foreign reservation is logged once and ignored, which is why its row expects no removal
  // order although it is not taken up.
  EXPECT_EQ(count("RES_SYNC: Reservation hostB.9.r belongs to the schedd on hostB, not to hostA"), 1) << log();
}

TEST_F(CmReservationSyncTest, AStepThatCameBackBeforeItsReservationIsBoundWhenItIsTakenUp) {
  // The schedd's steps come back first: the one bound to hostA.1.r waits as an orphan.
  cmStep* s = step(2, STATE_IDLE);
  // The step is taken out and put back under one hold of the lock. The reservation id has to be
  // set in between, because add_step_queue files the step by it and finds no such reservation yet.
  c_->lockQueues("test");
  c_->dequeue_step(s);
  s->reservationId = "hostA.1.r";
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  // Without this the checks after the exchange would prove nothing: the step must start out as an
  // orphan.
  ASSERT_TRUE(holds(c_->orphanpath, s)) << log();
  sync({{1, Reservation::WAITING, 3600, 600}});
  cmReservation* r = held("hostA.1.r");
  ASSERT_NE(r, nullptr) << log();
  EXPECT_FALSE(holds(c_->orphanpath, s));
  EXPECT_TRUE(r->isBound(s->id()));
  EXPECT_EQ(r->reswaitpath.count(), 1);
  EXPECT_EQ(s->reservationId, string("hostA.1.r"));
}

TEST_F(CmReservationSyncTest, AModeResetMailsTheAdministratorsAndTheOwner) {
  // The setup time passed 30 seconds ago, which forces the mode reset. Two flags are set so that
  // the mail has to name both.
  sync({{2, Reservation::WAITING, 30, 600, Reservation::SHARED | Reservation::REMOVE_ON_IDLE}});
  std::vector<Mail> m = mails();
  ASSERT_EQ(m.size(), 1u) << log();
  // The order counts: the administrators as configured, then the owner.
  EXPECT_EQ(m[0].to, (std::vector<std::string>{"root", "ops", "alice"}));
  EXPECT_NE(m[0].subject.find("2544-808 Mode Reset For Reservation hostA.2.r"), std::string::npos) << m[0].subject;
  EXPECT_NE(m[0].body.find("2544-809 Reservation hostA.2.r was received from the\nSchedd on hostA in state WAITING\n"
                           "with mode SHARED REMOVE_ON_IDLE after a Central Manager restart.\n"
                           "The reservation's mode has been set to DEFAULT.\n"),
            std::string::npos)
      << m[0].body;
  // A reservation taken up unchanged sends none.
  sync({{3, Reservation::WAITING, 3600, 600, Reservation::SHARED, {"hostC"}}});
  // The count is cumulative, so 1 is still the mail of the first exchange.
  EXPECT_EQ(mails().size(), 1u);
}

TEST_F(CmReservationSyncTest, AKnownReservationIsAnsweredWithTheNewerCopyOnly) {
  cmReservation* mine = existing(1, Reservation::WAITING, 3600, 600, {"hostB"}, -100);
  // The count is raised to 2 under the write lock, as the reservation is already filed and visible
  // to the negotiator.
  mine->writeLock("test");
  mine->incrementReservationUpdateCount();
  mine->incrementReservationUpdateCount();
  mine->unlock("test");
  struct Case {
    // Held against the negotiator's count of 2: 1 is lower and brings the copy back, while 2 and 3
    // bring nothing.
    int updates;  // the schedd's count
    std::vector<Back> back;
  } cases[] = {
      {1, {{"hostA.1.r", 2, 0}}},
      {2, {}},
      {3, {}},
  };
  for (const Case& k : cases) {
    // Start, duration and machine differ from the negotiator's copy on purpose, so that an
    // overwrite would show: the start would move from 3600 to 7200.
    Sent s{1, Reservation::WAITING, 7200, 60, 0, {"hostC"}, k.updates};
    EXPECT_EQ(sync({s}), k.back) << k.updates;
    // The same object must still be filed, not a new one under the same id.
    EXPECT_EQ(held("hostA.1.r"), mine);
    EXPECT_EQ(mine->startTime(), now_ + 3600) << "the negotiator's copy stays as it is";
  }
  EXPECT_TRUE(orders().empty());
}

TEST_F(CmReservationSyncTest, AReservationTheScheddDidNotSendIsSentToIt) {
  // Becoming ACTIVE raises the update count from 0 to 1, the count expected in the answer.
  existing(1, Reservation::ACTIVE, -30, 600, {"hostB"}, -100);
  existing(2, Reservation::WAITING, 3600, 600, {"hostC"}, -100, "hostC");  // another schedd's
  // The list holds nothing but the end marker. The reservation of hostC's schedd must not appear
  // in the answer.
  EXPECT_EQ(sync({}), (std::vector<Back>{{"hostA.1.r", 1, 0}})) << log();
  EXPECT_EQ(count("RES_SYNC: Updating Schedd on hostA with reservation hostA.1.r, which was not received"), 1);
}

// Each row: an existing reservation on hostB and a received one of the same schedd.
TEST_F(CmReservationSyncTest, AConflictIsSettledByStateAndAge) {
  // Names who is left after the exchange; kBoth means that there was no conflict.
  enum Winner { kReceived, kExisting, kBoth };
  struct Case {
    const char* what;
    int existingState;
    // The existing window is always 600 seconds long. In "received older" it runs from 3600 to
    // 4200 and the received one from 3000 to 4200, so they overlap. In "windows that touch" the
    // received one ends at 3600, the second the other starts, and that already conflicts.
    int64_t existingStart;
    // The lower value is the older reservation: a received one at -100 beats -50 and loses to
    // -500. Being active outweighs age, so "received active" wins against -500.
    int64_t existingCreated;
    // With "hostC" the received reservation loses although it is the older one, because the
    // exchange may not cancel what belongs to another schedd.
    const char* existingSchedd;
    Sent received;
    Winner winner;
  } cases[] = {
      {"existing active",
       Reservation::ACTIVE,
       -30,
       -50,
       "hostA",
       {2, Reservation::WAITING, 300, 600, 0, {"hostB"}, 0, -100},
       kExisting},
      {"received older",
       Reservation::WAITING,
       3600,
       -50,
       "hostA",
       {2, Reservation::WAITING, 3000, 1200, 0, {"hostB"}, 0, -100},
       kReceived},
      {"received younger",
       Reservation::WAITING,
       3600,
       -500,
       "hostA",
       {2, Reservation::WAITING, 3000, 1200, 0, {"hostB"}, 0, -100},
       kExisting},
      {"received active",
       Reservation::WAITING,
       300,
       -500,
       "hostA",
       {2, Reservation::ACTIVE, -30, 600, 0, {"hostB"}, 0, -100},
       kReceived},
      {"windows that touch",
       Reservation::WAITING,
       3600,
       -50,
       "hostA",
       {2, Reservation::WAITING, 3000, 600, 0, {"hostB"}, 0, -100},
       kReceived},
      {"disjoint machines",
       Reservation::WAITING,
       3600,
       -50,
       "hostA",
       {2, Reservation::WAITING, 3000, 1200, 0, {"hostC"}, 0, -100},
       kBoth},
      {"apart in time",
       Reservation::WAITING,
       3600,
       -50,
       "hostA",
       {2, Reservation::WAITING, 300, 600, 0, {"hostB"}, 0, -100},
       kBoth},
      {"another schedd's, younger",
       Reservation::WAITING,
       3600,
       -50,
       "hostC",
       {2, Reservation::WAITING, 3000, 1200, 0, {"hostB"}, 0, -100},
       kExisting},
  };
  // Each row uses two numbers, 10 and 11 for the first, 12 and 13 for the second, so an id never
  // meets a leftover of an earlier row. The number 2 written in the rows is replaced.
  int n = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    orders_.clear();
    mails_.clear();
    const int mine = n++;
    cmReservation* x =
        existing(mine, k.existingState, k.existingStart, 600, {"hostB"}, k.existingCreated, k.existingSchedd);
    Sent s = k.received;
    s.number = n++;
    const std::string rid = "hostA." + std::to_string(s.number) + ".r";
    sync({s});
    cmReservation* r = held(rid.c_str());
    const bool receivedKept = k.winner != kExisting;
    const bool existingKept = k.winner != kReceived;
    EXPECT_EQ(r != nullptr, receivedKept) << log();
    EXPECT_EQ(x->state() != Reservation::CANCEL, existingKept);
    // A cancelled existing reservation waits in the remove queue, which is stopped, so x is still
    // valid here and no order goes out for it during the exchange.
    EXPECT_EQ(queued(c_->reservationRemoveQueue, x), !existingKept);
    EXPECT_EQ(orders(), receivedKept ? std::vector<std::string>{} : std::vector<std::string>{"125 " + rid});
    // The loser's owner and the administrators are mailed once; no mail when both stay.
    const std::string loser = !receivedKept ? rid : !existingKept ? x->id().c_str() : "";
    // Other mails may arrive in the same exchange; only those about a removal are counted.
    std::vector<Mail> removed;
    for (const Mail& m : mails())
      if (m.subject.find(" Removed") != std::string::npos) removed.push_back(m);
    if (loser.empty()) {
      EXPECT_TRUE(removed.empty());
    } else {
      ASSERT_EQ(removed.size(), 1u);
      EXPECT_NE(removed[0].subject.find("Reservation " + loser + " Removed"), std::string::npos) << removed[0].subject;
      EXPECT_NE(std::find(removed[0].to.begin(), removed[0].to.end(), "alice"), removed[0].to.end());
      EXPECT_NE(removed[0].body.find("has been removed"), std::string::npos) << removed[0].body;
    }
    // Both out of the way of the next row.
    for (cmReservation* e : {x, r}) {
      // r is null in the rows where the received reservation was refused.
      if (e == nullptr) continue;
      c_->reservationSetupQueue.dequeue(e);
      c_->reservationStartQueue.dequeue(e);
      c_->reservationEndQueue.dequeue(e);
      c_->reservationRemoveQueue.dequeue(e);
      c_->active_reservation_path.dequeue(e);
      e->setReservationStatus(Reservation::CANCEL);
    }
  }
}

TEST_F(CmReservationSyncTest, OnlyAScheddOfTheClusterIsHeard) {
  const uid_t nobody = 65534;
  // The machine is hostA as in the other cases and only the uid differs, so the refusal rests on
  // who is calling.
  EXPECT_TRUE(sync({{1, Reservation::WAITING, 3600, 600}}, nobody).empty());
  EXPECT_EQ(held("hostA.1.r"), nullptr);
  EXPECT_EQ(count("RES_SYNC: refused: the exchange did not come from a schedd of the cluster"), 1) << log();
}

// A list that cannot be read to its end marker takes nothing up and answers nothing: the
// stream ends after a reservation, or a stray element comes where the marker belongs. The
// next good exchange is served.
TEST_F(CmReservationSyncTest, AListCutOffOrWithAStrayElementTakesNothingUp) {
  struct Case {
    const char* what;
    bool stray;  // else the stream ends after the reservation
  } cases[] = {{"cut off after a reservation", false}, {"a string where the marker belongs", true}};
  for (const Case& k : cases) {
    Reservation* r = build({1, Reservation::WAITING, 3600, 600});
    bool answered = false;
    // Calls inbound directly, because sync() always finishes the list with its end marker.
    inbound<ReservationSyncInboundTransaction>(
        0, machine("hostA"),
        [&](NetRecordStream& out) {
          Element* e = r;
          ASSERT_TRUE(out.route(e));
          if (k.stray) {
            Element* stray = Element::allocate_string("stray");
            ASSERT_TRUE(out.route(stray));
            stray->deallocate();
            ASSERT_TRUE(out.endofrecord(1));
          }
        },
        [&](NetRecordStream& in) { answered = Element::route_decode(in) != nullptr; });
    r->rel_ref("test");
    EXPECT_FALSE(answered) << k.what;
    EXPECT_EQ(held("hostA.1.r"), nullptr) << k.what << log();
  }
  // At least one line for each of the two rows.
  EXPECT_GE(count("RES_SYNC: Error receiving reservations from schedd on hostA."), 2) << log();
  // The same id as in the broken lists is now taken up as new. Nothing comes back, since its setup
  // time is still ahead and no mode needed a reset.
  std::vector<Back> back = sync({{1, Reservation::WAITING, 3600, 600}});
  EXPECT_TRUE(back.empty());
  EXPECT_NE(held("hostA.1.r"), nullptr) << log();
}

TEST_F(CmReservationSyncTest, ASetupCheckMailsOneLinePerUnusableMachine) {
  // Makes hostB usable, so that the mail has a machine it must leave out.
  reportIdleStartd("hostB", 2);
  // hostC is known but its startd never reported; nosuch is unknown to the negotiator.
  cmReservation* r = existing(1, Reservation::WAITING, 3600, 600, {"hostB", "hostC", "nosuch"}, -100);
  // No exchange is involved: the change to SETUP on the negotiator's own reservation runs the
  // check and sends the mail.
  r->setReservationStatus(Reservation::SETUP);
  std::vector<Mail> m = mails();
  ASSERT_EQ(m.size(), 1u) << log();
  EXPECT_EQ(m[0].to, (std::vector<std::string>{"root", "ops", "alice"}));
  EXPECT_NE(m[0].subject.find("2544-800 Action Required for Reservation hostA.1.r"), std::string::npos);
  EXPECT_NE(m[0].body.find("2544-801\nReservation \"hostA.1.r\" (owner=alice)\nis scheduled to start at "),
            std::string::npos)
      << m[0].body;
  auto line = [](const char* name, int code) {
    return "   " + std::string(name) + ":\t" + cmMachine::RESAvailabilityString(code).c_str() + "\n";
  };
  // Searched for as one block, which also checks that the machines keep the order in which they
  // were added and that nothing stands between the heading and hostC.
  const std::string tail = "The following machines are not available:\n\n" + line("hostC", cmMachine::RES_STARTD_DOWN) +
                           line("nosuch", cmMachine::RES_NOT_IN_CM);
  EXPECT_NE(m[0].body.find(tail), std::string::npos) << m[0].body;
  EXPECT_EQ(m[0].body.find("hostB:"), std::string::npos) << m[0].body;
  // All usable: no mail.
  cmReservation* fine = existing(2, Reservation::WAITING, 3600, 600, {"hostB"}, -100);
  fine->setReservationStatus(Reservation::SETUP);
  EXPECT_EQ(mails().size(), 1u);
}

TEST_F(CmReservationSyncTest, AnOwnerNameThatIsNoMailNameIsLeftOut) {
  // The unknown machine makes the setup check fail, as there would be no mail to look at
  // otherwise.
  cmReservation* r = existing(1, Reservation::WAITING, 3600, 600, {"nosuch"}, -100);
  r->writeLock("test");
  // Set after filing because existing() always uses alice. A name with a leading dash, slashes and
  // a semicolon is dropped from the recipients, while the administrators still get the mail.
  r->setOwner("-oQ/tmp/x;rm");
  r->unlock("test");
  r->setReservationStatus(Reservation::SETUP);
  std::vector<Mail> m = mails();
  ASSERT_EQ(m.size(), 1u) << log();
  EXPECT_EQ(m[0].to, (std::vector<std::string>{"root", "ops"}));
}

}  // namespace
