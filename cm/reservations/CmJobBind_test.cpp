// Binding steps to reservations in-process: what filing does with a step that names a
// reservation (bound, parked on orphanpath, bound later when the reservation is filed, its
// id dropped under another scheduler), unbinding every step of a reservation, and JobBind
// (126) from a command as a table of request -> answer and what became of the steps. The
// JobBind orders to the schedds are caught by a sink.
#include "cm/core/testing/CmTestCluster.h"

#include <pwd.h>

#include <mutex>

#include "cm/core/CmReservation.h"
#include "cm/reservations/CmReservationCmds.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvBindParms.h"
#include "qvapi/model/parms/QvRemoveReservationParms.h"

namespace {

// Looks the account up in the host's password database; when the host has no such account the
// given number stands in, so nobody becomes 65534 there.
uid_t uidOf(const char* name, uid_t otherwise) {
  const passwd* pw = getpwnam(name);
  return pw != nullptr ? pw->pw_uid : otherwise;
}

// Fixture for the binding tests. Its sink turns each JobBind order into one text of the form
// step=reservation in binds_, and a test compares that list with what it expects. An unbound step
// gives an empty right side, as in "hostA.1.0=".
class CmJobBind : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_RESERVATION"; }
  // Only BACKFILL gets a command past the scheduler check that opens do_command.
  // CmJobBindDefaultScheduler empties this text to reach the other branch.
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\nRESERVATION_REMOVAL_DELAY = 600\n"; }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    // The sink may be called while a transaction is running, so the append is guarded by mu_, the
    // same lock under which binds() and clearBinds() work.
    TEST_setJobBindSink([this](const string& step, const string& rid) {
      std::lock_guard<std::mutex> g(mu_);
      binds_.push_back(std::string(step.c_str()) + "=" + rid.c_str());
    });
    // Swallows the orders about reservations themselves, so that filing or cancelling one leaves
    // binds_ with step orders only.
    TEST_setReservationOrderSink([](int, Reservation*) {});
  }
  // The JobBind sink captures this fixture, so both sinks are taken out before the cluster is torn
  // down; one left in place would outlive the object it writes to.
  void TearDown() override {
    TEST_setJobBindSink(nullptr);
    TEST_setReservationOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }
  // Reservation n of hostA's schedd owned by owner (users may use it too), an hour ahead,
  // filed in the negotiator's paths under "Update Queues" as the make request files it.
  cmReservation* reservation(int n, const char* owner, std::vector<string> users = {}) {
    auto* r = new cmReservation();
    // The test's own reference covers the time until the paths hold the reservation; it is given
    // back at the end of this method.
    r->get_ref("test");
    // Host and number make the id: hostA and 1 give hostA.1.r, the name the steps ask for.
    r->setId("hostA", n);
    r->setOwner(owner);
    r->setGroup("staff");
    // Setup begins 100 seconds before the start, and 600 seconds of duration put the end at now_ +
    // 4200, so the window lies wholly ahead of the test.
    r->setReservationStartTime(now_ + 3600);
    r->setReservationSetupTime(now_ + 3500);
    r->setReservationDuration(600);
    r->changeUsers(users);
    r->initializeCM(nullptr, nullptr);
    c_->lockQueues("test");
    // Filing also looks at the steps already waiting on orphanpath, so steps made before this call
    // can become bound by it.
    enqueue_reservation(r, false);
    c_->unlockQueues("test");
    r->rel_ref("test");  // the paths keep it
    return r;
  }
  // A one-step job of owner, number n, in state; requested/bound: its reservation ids.
  cmStep* stepOf(int n, const char* owner, int state = STATE_IDLE, const char* requested = "", const char* bound = "") {
    // The ids are put on the step inside the callback because filing reads them; set after step()
    // returns they would come too late to be judged.
    return step(n, state, {}, [=](cmJob* job, cmStep* s) {
      job->credential()->userName = owner;
      s->requestedReservationId = requested;
      s->reservationId = bound;
    });
  }
  // Hands out a copy made under the lock, so a test can compare it while the sink stays free to
  // append.
  std::vector<std::string> binds() {
    std::lock_guard<std::mutex> g(mu_);
    return binds_;
  }
  // Filing a step with a usable reservation already records an order, so tests call this after
  // their preparation to count only what the action under test sends.
  void clearBinds() {
    std::lock_guard<std::mutex> g(mu_);
    binds_.clear();
  }
  // Turns the reservation's own strings into std::string, which lets whole lists be compared and
  // printed by EXPECT_EQ.
  static std::vector<std::string> bound(const cmReservation* r) {
    std::vector<std::string> out;
    for (const string& s : r->boundSteps()) out.push_back(s.c_str());
    return out;
  }
  // Sends a bind (rid) or unbind (rid empty, unbind 1) of words as uid; the answer, 99 when
  // none came.
  int bind(uid_t uid, const std::vector<string>& words, const char* rid, int unbind = 0) {
    QvBindParms p;
    // The parms live on the stack, so they hold a reference of their own: a count that fell to
    // zero during routing could try to free an object that was not allocated.
    p.get_ref(nullptr);
    p.stepList = words;
    p.reservationId = rid;
    p.unbind = unbind;
    int answer = 99;
    // Runs the whole transaction: the first function writes the request as the command would, the
    // second reads the reply. An answer that can't be read leaves 99 in place, so a missing reply
    // differs from the expected codes.
    inbound<JobBindInboundTransaction>(
        uid, machine("hostA"),
        [&](NetRecordStream& out) {
          Element* e = &p;
          ASSERT_TRUE(out.route(e));
        },
        [&](NetRecordStream& in) {
          int v = 0;
          if (in.route(v)) answer = v;
        });
    return answer;
  }

  // An ordinary requester: the tests use this name as owner of steps and reservations, so the uid
  // sent and the owner compared must belong to the same account.
  const uid_t nobody_ = uidOf("nobody", 65534);
  // The tests count on daemon being an administrator to the negotiator, which lets it bind a step
  // to a reservation that belongs to alice.
  const uid_t admin_ = uidOf("daemon", 1);
  std::mutex mu_;
  std::vector<std::string> binds_;
};

// ---- filing ---------------------------------------------------------------------------------

TEST_F(CmJobBind, FilingBindsParksOrDropsTheStepByItsReservation) {
  // Each step in the table that ends up bound is bound to this one, so the checks on its
  // reswaitpath and its list can simply use !k.orphan.
  cmReservation* open = reservation(1, "nobody");
  reservation(2, "alice");  // nobody may not use it
  struct Case {
    const char* what;
    const char* requested;
    const char* bound;
    bool listed;  // the reservation lists the step as bound already
    bool orphan;
    int state;
    const char* requestedAfter;
    const char* boundAfter;
    bool told;  // its schedd gets a JobBind order naming hostA.1.r
  } cases[] = {
      {"requested, usable", "hostA.1.r", "", false, false, STATE_IDLE, "", "hostA.1.r", true},
      {"requested, not made yet", "hostA.9.r", "", false, true, STATE_NOTQUEUED, "hostA.9.r", "", false},
      {"requested, forbidden", "hostA.2.r", "", false, true, STATE_NOTQUEUED, "hostA.2.r", "", false},
      {"bound and listed", "", "hostA.1.r", true, false, STATE_IDLE, "", "hostA.1.r", false},
      // The negotiator gives bindings: one it never listed is a request and is judged.
      {"bound, not listed, forbidden", "", "hostA.2.r", false, true, STATE_NOTQUEUED, "hostA.2.r", "", false},
      {"bound, not listed, usable", "", "hostA.1.r", false, false, STATE_IDLE, "", "hostA.1.r", true},
      {"bound to a reservation gone", "", "hostA.9.r", false, true, STATE_NOTQUEUED, "", "hostA.9.r", false},
  };
  // A fresh job number for each case keeps the steps apart: the fourth case files hostA.4.0,
  // whatever happened to the three before it.
  int n = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string sid = "hostA." + std::to_string(n) + ".0";
    if (k.listed) {
      open->writeLock("test");
      // Lists the id before the step exists, which makes the later filing look like that of a step
      // bound earlier. Naming the base class picks its version of bind_step, which is handed just
      // the id.
      open->Reservation::bind_step(string(sid.c_str()));
      open->unlock("test");
    }
    // Cleared after the preparation and before the filing, so the orders compared below are those
    // of this case alone.
    clearBinds();
    cmStep* s = stepOf(n, "nobody", STATE_IDLE, k.requested, k.bound);
    EXPECT_EQ(s->state(), k.state) << log();
    EXPECT_EQ(holds(c_->orphanpath, s), k.orphan);
    // A step is in one place or the other: parked on orphanpath as not queued, or in idle_steps
    // ready for scheduling.
    EXPECT_EQ(holds(c_->idle_steps, s), !k.orphan);
    EXPECT_STREQ(s->requestedReservationId.c_str(), k.requestedAfter);
    EXPECT_STREQ(s->reservationId.c_str(), k.boundAfter);
    EXPECT_EQ(holds(open->reswaitpath, s), !k.orphan);
    std::vector<std::string> told;
    if (k.told) told.push_back(sid + "=hostA.1.r");
    EXPECT_EQ(binds(), told);
    EXPECT_EQ(open->isBound(string(sid.c_str())), !k.orphan);
    n++;
  }
  // Two cases name hostA.2.r, one as a request and one as a binding that was not listed; both are
  // judged by the owner's permission and both log the refusal.
  EXPECT_EQ(count("The step owner nobody has no permission to use reservation hostA.2.r"), 2) << log();
  // One for each parked step: the second, third, fifth and seventh cases.
  EXPECT_EQ(count("step state has been changed to STATE_NOTQUEUED"), 4);
}

// Here the steps come first and the reservation after, so the binding has to happen while the
// reservation is filed.
TEST_F(CmJobBind, MakingTheReservationBindsTheOrphansThatMayUseIt) {
  cmStep* mine = stepOf(1, "nobody", STATE_IDLE, "hostA.1.r");
  cmStep* theirs = stepOf(2, "alice", STATE_IDLE, "hostA.1.r");
  cmStep* other = stepOf(3, "nobody", STATE_IDLE, "hostA.5.r");
  // Guards the rest of the test: with no reservation made yet, all three must be parked, or the
  // later checks would prove nothing about orphans.
  ASSERT_EQ(c_->orphanpath.count(), 3);
  cmReservation* r = reservation(1, "nobody");
  EXPECT_EQ(bound(r), (std::vector<std::string>{"hostA.1.0"})) << log();
  EXPECT_EQ(mine->state(), STATE_IDLE);
  EXPECT_STREQ(mine->reservationId.c_str(), "hostA.1.r");
  // A request that has been met is cleared; the id then stands only in reservationId.
  EXPECT_STREQ(mine->requestedReservationId.c_str(), "");
  EXPECT_TRUE(holds(r->reswaitpath, mine));
  EXPECT_TRUE(holds(c_->idle_steps, mine));
  EXPECT_EQ(binds(), (std::vector<std::string>{"hostA.1.0=hostA.1.r"}));
  // alice may not use it, and the third names another reservation: both still wait.
  EXPECT_TRUE(holds(c_->orphanpath, theirs));
  EXPECT_EQ(theirs->state(), STATE_NOTQUEUED);
  EXPECT_TRUE(holds(c_->orphanpath, other));
  EXPECT_EQ(c_->orphanpath.count(), 2);
}

TEST_F(CmJobBind, ABoundStepFollowsItsStateAndLeavesWhenItTerminates) {
  cmReservation* r = reservation(1, "nobody");
  cmStep* s = stepOf(1, "nobody", STATE_IDLE, "hostA.1.r");
  ASSERT_TRUE(holds(r->reswaitpath, s));
  c_->lockQueues("test");
  // The step leaves its queues under the old state and is filed again under the new one. Changing
  // the state while it is still filed would leave it on the path of waiting steps.
  c_->dequeue_step(s);
  s->setState(STATE_RUNNING);
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  EXPECT_FALSE(holds(r->reswaitpath, s));
  EXPECT_TRUE(holds(r->resrunningstepspath, s));
  // Terminating may drop the references of the paths, and the pointer is still used in the checks
  // below, so the test keeps one of its own until the end.
  s->get_ref("test");
  c_->lockQueues("test");
  c_->terminate_step(s);
  c_->unlockQueues("test");
  EXPECT_FALSE(holds(r->resrunningstepspath, s));
  EXPECT_TRUE(bound(r).empty()) << log();
  EXPECT_EQ(count("hostA.1.0 has been removed from bound_steps of reservation hostA.1.r"), 1);
  s->rel_ref("test");
}

TEST_F(CmJobBind, UnbindingAllStepsRequeuesTheWaitingAndLeavesTheRunningRunning) {
  cmReservation* r = reservation(1, "nobody");
  cmStep* waiting = stepOf(1, "nobody", STATE_IDLE, "hostA.1.r");
  cmStep* running = stepOf(2, "nobody", STATE_IDLE, "hostA.1.r");
  // The second step is bound while idle and only then made running, since a bind request for a
  // running step is ignored.
  c_->lockQueues("test");
  c_->dequeue_step(running);
  running->setState(STATE_RUNNING);
  c_->add_step_queue(running);
  c_->unlockQueues("test");
  ASSERT_EQ(bound(r).size(), 2u);
  // Both filings above sent a bind order; they are dropped so that the last check sees the unbind
  // orders only.
  clearBinds();

  c_->lockQueues("test");
  // Called with the queues held, because the waiting step is taken off its paths and filed again
  // as ordinary work.
  r->unbind_all_steps();
  c_->unlockQueues("test");
  EXPECT_TRUE(bound(r).empty());
  EXPECT_EQ(r->reswaitpath.count(), 0);
  EXPECT_EQ(r->resrunningstepspath.count(), 0);
  EXPECT_STREQ(waiting->reservationId.c_str(), "");
  EXPECT_EQ(waiting->state(), STATE_IDLE);
  EXPECT_TRUE(holds(c_->idle_steps, waiting));
  EXPECT_EQ(running->state(), STATE_RUNNING);
  EXPECT_STREQ(running->reservationId.c_str(), "");
  // The schedd is told about the running step too, although that step keeps its state and only
  // loses its id.
  EXPECT_EQ(binds(), (std::vector<std::string>{"hostA.1.0=", "hostA.2.0="}));
}

// A reservation cancelled by its owner (RemoveReservation 125) gives its steps back at once:
// the waiting one is filed as ordinary work and its schedd told, before the removal delay.
TEST_F(CmJobBind, ACancelledReservationGivesItsWaitingStepsBackAsOrdinaryWork) {
  cmReservation* r = reservation(1, "nobody");
  cmStep* s = stepOf(1, "nobody", STATE_IDLE, "hostA.1.r");
  ASSERT_TRUE(holds(r->reswaitpath, s));
  clearBinds();
  QvRemoveReservationParms q;
  q.get_ref(nullptr);
  q.ids = {"hostA.1.r"};
  int answer = 99;
  inbound<RemoveReservationInboundTransaction>(
      nobody_, machine("hostA"),
      [&](NetRecordStream& out) {
        Element* e = &q;
        ASSERT_TRUE(out.route(e));
      },
      [&](NetRecordStream& in) {
        int v = 0;
        if (in.route(v)) answer = v;
      });
  // RemoveReservation answers before it cancels anything, so an OK alone says little; the checks
  // that follow look at what became of the reservation and the step.
  EXPECT_EQ(answer, RESERVATION_OK);
  EXPECT_EQ(r->state(), Reservation::CANCEL);
  EXPECT_STREQ(s->reservationId.c_str(), "");
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_TRUE(holds(c_->idle_steps, s));
  EXPECT_EQ(r->reswaitpath.count(), 0);
  EXPECT_TRUE(bound(r).empty());
  EXPECT_EQ(binds(), (std::vector<std::string>{"hostA.1.0="}));
  // A bind to it now is refused.
  EXPECT_EQ(bind(nobody_, {"hostA.1.0"}, "hostA.1.r"), RESERVATION_WRONG_STATE);
  // The cancel put the reservation on this queue to wait for its removal; the queue is stopped
  // before teardown begins.
  c_->reservationRemoveQueue.stop();
}

// With no scheduler type configured the cluster runs the QV_DEFAULT scheduler, which has no
// reservations.
class CmJobBindDefaultScheduler : public CmJobBind {
 protected:
  std::string extraConfig() const override { return ""; }
};

TEST_F(CmJobBindDefaultScheduler, AStepLosesBothIdsAndIsScheduledNormally) {
  struct Case {
    const char* requested;
    // A requested id, a bound id, and both together: each way a step can arrive with a tie to a
    // reservation.
    const char* bound;
  } cases[] = {{"hostA.1.r", ""}, {"", "hostA.1.r"}, {"MAKERES", "hostA.2.r"}};
  int n = 1;
  for (const Case& k : cases) {
    cmStep* s = stepOf(n++, "nobody", STATE_IDLE, k.requested, k.bound);
    EXPECT_STREQ(s->requestedReservationId.c_str(), "") << k.requested << k.bound;
    EXPECT_STREQ(s->reservationId.c_str(), "");
    EXPECT_EQ(s->state(), STATE_IDLE);
    EXPECT_TRUE(holds(c_->idle_steps, s));
    EXPECT_FALSE(holds(c_->orphanpath, s));
  }
  // One message for each step, also for the third, which loses two ids at once.
  EXPECT_EQ(count("Advance Reservation does not support the QV_DEFAULT scheduler."), 3) << log();
  EXPECT_TRUE(binds().empty());
}

// ---- JobBind (126) --------------------------------------------------------------------------

TEST_F(CmJobBind, ARequestRefusedAsAWholeIsAnsweredByItsCodeAndChangesNothing) {
  reservation(1, "nobody");
  cmReservation* ended = reservation(2, "nobody");
  // The state is set directly instead of through a remove request, so the reservation can still be
  // found by id and the refusal comes from its state.
  ended->setReservationStatus(Reservation::CANCEL);
  reservation(3, "alice");
  cmStep* s = stepOf(1, "nobody");
  struct Case {
    const char* what;
    uid_t uid;
    std::vector<string> words;
    const char* rid;
    int answer;
  } cases[] = {
      {"no reservation id", nobody_, {"hostA.1.0"}, "", RESERVATION_NOT_EXIST},
      {"unknown reservation", nobody_, {"hostA.1.0"}, "hostA.9.r", RESERVATION_NOT_EXIST},
      {"cancelled reservation", nobody_, {"hostA.1.0"}, "hostA.2.r", RESERVATION_WRONG_STATE},
      {"another's reservation", nobody_, {"hostA.1.0"}, "hostA.3.r", RESERVATION_NO_PERMISSION},
      {"no known step", nobody_, {"hostA.77.0", "hostB.1"}, "hostA.1.r", RESERVATION_REQUEST_DATA_NOT_VALID},
  };
  // After each refusal the step must be as it was: a request refused as a whole stops before any
  // step is touched.
  for (const Case& k : cases) {
    EXPECT_EQ(bind(k.uid, k.words, k.rid), k.answer) << k.what;
    EXPECT_STREQ(s->reservationId.c_str(), "") << k.what;
    EXPECT_TRUE(holds(c_->idle_steps, s)) << k.what;
  }
  // The case with no id at all is answered by the same code but logs nothing of this kind, hence
  // one message for two cases.
  EXPECT_EQ(count("Reservation hostA.9.r does not exist."), 1) << log();
  EXPECT_EQ(count("reservation hostA.2.r is in the CANCEL state."), 1);
  EXPECT_EQ(count("nobody has no permission to bind steps to reservation hostA.3.r."), 1);
  EXPECT_EQ(count("step_list is empty."), 1);
  // An administrator may bind to any reservation.
  EXPECT_EQ(bind(admin_, {"hostA.1.0"}, "hostA.3.r"), RESERVATION_OK);
  // Permission is judged twice: the administrator passes the check on the request, then filing
  // judges the step's owner, nobody, who may not use alice's reservation.
  EXPECT_TRUE(binds().empty()) << "the step's owner may not use it: it waits instead";
  EXPECT_TRUE(holds(c_->orphanpath, s));

  // An unusable record: -5 and nothing read further.
  int answer = 99;
  inbound<JobBindInboundTransaction>(
      nobody_, machine("hostA"),
      [](NetRecordStream& out) {
        // An integer is a well-formed element of the wrong type, so it is the check for bind parms
        // that fails and not the transport.
        Element* e = Element::allocate_int(7);
        ASSERT_TRUE(out.route(e));
        e->deallocate();
      },
      [&](NetRecordStream& in) {
        int v = 0;
        if (in.route(v)) answer = v;
      });
  EXPECT_EQ(answer, RESERVATION_COMM_FAILED);
}

// The cases build on each other and must keep their order: hostA.1.0 goes from no reservation to
// hostA.1.r, stays there, moves to hostA.2.r and is unbound at the end.
TEST_F(CmJobBind, EachStepIsBoundMovedUnboundOrLeftAsItsStateAndOwnerAllow) {
  cmReservation* one = reservation(1, "nobody");
  cmReservation* two = reservation(2, "nobody");
  cmStep* idle = stepOf(1, "nobody");
  cmStep* run = stepOf(2, "nobody");
  c_->lockQueues("test");
  c_->dequeue_step(run);
  run->setState(STATE_RUNNING);
  c_->add_step_queue(run);
  c_->unlockQueues("test");
  cmStep* foreign = stepOf(3, "alice");
  cmStep* orphan = stepOf(4, "nobody", STATE_IDLE, "hostA.9.r");
  ASSERT_EQ(orphan->state(), STATE_NOTQUEUED);
  struct Case {
    const char* what;
    uid_t uid;
    // The words mix both forms: hostA.2.0 names a step, while hostA.3 and hostA.1 name whole jobs
    // and so take the job list's way to their only step.
    std::vector<string> words;
    const char* rid;
    int unbind;
    cmStep* step;
    const char* boundAfter;
    std::vector<std::string> told;
    const char* logged;
  } cases[] = {
      {"bind an idle step",
       nobody_,
       {"hostA.1.0"},
       "hostA.1.r",
       0,
       idle,
       "hostA.1.r",
       {"hostA.1.0=hostA.1.r"},
       "cmReservation::bind_step: Bind step hostA.1.0 to reservation hostA.1.r."},
      {"again: already bound",
       nobody_,
       {"hostA.1.0"},
       "hostA.1.r",
       0,
       idle,
       "hostA.1.r",
       {},
       "step hostA.1.0 is already bound to reservation hostA.1.r. Bind request is ignored."},
      {"moved to another",
       nobody_,
       {"hostA.1.0"},
       "hostA.2.r",
       0,
       idle,
       "hostA.2.r",
       {"hostA.1.0=hostA.2.r"},
       "unbind_step: Unbind step hostA.1.0 from reservation hostA.1.r."},
      {"a running step",
       nobody_,
       {"hostA.2.0"},
       "hostA.1.r",
       0,
       run,
       "",
       {},
       "step hostA.2.0(STATE:Running) is not in an idle-like state. Bind request is ignored."},
      {"another user's step",
       nobody_,
       {"hostA.3"},
       "hostA.1.r",
       0,
       foreign,
       "",
       {},
       "nobody has no permission to bind or unbind step hostA.3.0."},
      {"unbind an orphan",
       nobody_,
       {"hostA.4.0"},
       "",
       1,
       orphan,
       "",
       {"hostA.4.0="},
       "RES: JobBindCmd: Unbind Request"},
      {"unbind it again",
       nobody_,
       {"hostA.4.0"},
       "",
       1,
       orphan,
       "",
       {},
       "step hostA.4.0 is not bound to any reservation. Unbind request is ignored."},
      {"unbind the moved one",
       nobody_,
       {"hostA.1"},
       "",
       1,
       idle,
       "",
       {"hostA.1.0="},
       "unbind_step: Unbind step hostA.1.0 from reservation hostA.2.r."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    clearBinds();
    // The log grows through the whole test, so each case compares the count before and after
    // rather than a total.
    const int before = count(k.logged);
    // OK even where the step is ignored or belongs to someone else: the answer is sent before the
    // steps are worked on, and only the log tells what happened to each.
    EXPECT_EQ(bind(k.uid, k.words, k.rid, k.unbind), RESERVATION_OK);
    EXPECT_STREQ(k.step->reservationId.c_str(), k.boundAfter);
    EXPECT_EQ(binds(), k.told);
    EXPECT_EQ(count(k.logged), before + 1) << log();
  }
  // Where the steps are now: the unbound ones wait as ordinary work.
  EXPECT_TRUE(bound(one).empty());
  EXPECT_TRUE(bound(two).empty());
  EXPECT_EQ(two->reswaitpath.count(), 0);
  EXPECT_EQ(idle->state(), STATE_IDLE);
  EXPECT_TRUE(holds(c_->idle_steps, idle));
  EXPECT_EQ(orphan->state(), STATE_IDLE);
  EXPECT_STREQ(orphan->requestedReservationId.c_str(), "");
  EXPECT_FALSE(holds(c_->orphanpath, orphan));
  EXPECT_TRUE(holds(c_->idle_steps, orphan));
  EXPECT_EQ(run->state(), STATE_RUNNING);
  EXPECT_EQ(foreign->state(), STATE_IDLE);
}

TEST_F(CmJobBind, AWholeJobBindsEveryStepItHas) {
  reservation(1, "nobody");
  cmStep* first = stepOf(1, "nobody");
  // A second step of the same job.
  auto* second = new cmStep();
  // Number 1 beside the first step's 0 gives the id hostA.1.1 that is expected in the orders.
  second->setNumber(1);
  second->setState(STATE_IDLE);
  first->job()->addStep(second);
  c_->lockQueues("test");
  // The step joins its job before this call, and is filed only afterwards.
  second->initialize();
  c_->add_step_queue(second);
  c_->unlockQueues("test");
  EXPECT_EQ(bind(nobody_, {"hostA.1"}, "hostA.1.r"), RESERVATION_OK);
  EXPECT_STREQ(first->reservationId.c_str(), "hostA.1.r");
  EXPECT_STREQ(second->reservationId.c_str(), "hostA.1.r");
  // One order for each step, in the order of the job's steps.
  EXPECT_EQ(binds(), (std::vector<std::string>{"hostA.1.0=hostA.1.r", "hostA.1.1=hostA.1.r"}));
}

TEST_F(CmJobBindDefaultScheduler, ABindIsAnsweredWrongSchedulerBeforeItIsRead) {
  int answer = 99;
  // No request is written at all: the answer must come without the transaction trying to read one.
  inbound<JobBindInboundTransaction>(nobody_, machine("hostA"), nullptr, [&](NetRecordStream& in) {
    int v = 0;
    if (in.route(v)) answer = v;
  });
  EXPECT_EQ(answer, RESERVATION_WRONG_SCHEDULER);
  EXPECT_EQ(count("RES: JobBindCmd: " + std::string(reservation_rc(RESERVATION_WRONG_SCHEDULER)) +
                  ": Advance Reservation does not support the QV_DEFAULT scheduler."),
            1)
      << log();
}

}  // namespace
