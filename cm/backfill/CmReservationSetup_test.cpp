// A reservation's setup in-process: the work on its machines that gives way under each
// preemption setting, the work that never does, the setup error mail, and the mode reset mail
// of a reservation re-learned after a restart. The orders to the schedds and the mails are
// caught by sinks.
#include "cm/backfill/Hard.h"
#include "cm/core/testing/CmTestCluster.h"

#include <algorithm>
#include <map>

#include "cm/core/CmJobTerminate.h"
#include "cm/core/CmReservation.h"
#include "cm/backfill/CmReservationSetup.h"
#include "cm/core/CmStepOrders.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/backfill/testing/HardPreemptFixture.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/model/StepState.h"
#include "qvapi/thread/Thread.h"

namespace {

struct Mail {
  std::vector<std::string> to;
  std::string subject, body;
};

// The preemption settings of one run: RESERVATION_SETUP_PREEMPTION and DEFAULT_PREEMPT_METHOD.
struct Setting {
  const char* name;
  const char* on;
  const char* method;
  int methodCode;
};

class ReservationSetupBase : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_RESERVATION D_NEGOTIATE"; }
  virtual Setting setting() const { return {"on_vc", "true", "vc", PREEMPT_VACATE}; }
  std::string extraConfig() const override {
    const Setting s = setting();
    return std::string("SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = FULL\nQORVA_ADMIN = root\n") +
           "RESERVATION_SETUP_PREEMPTION = " + s.on + "\nDEFAULT_PREEMPT_METHOD = " + s.method + "\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    for (const char* n : {"hostB", "hostC"}) upMachine(n, 0)->set_startd_state("Busy");
    TEST_setPreemptOrderSink([this](Machine*, PreemptJobCommand* o) {
      orders_.push_back(std::string("preempt ") + o->stepId().c_str() + " [" + o->preemptorId().c_str() + "]");
      o->rel_ref("test");
    });
    TEST_setTerminateOrderSink([this](Machine*, JobTerminateCommand* o) {
      orders_.push_back(std::string("terminate ") + o->stepId().c_str() + " " + std::to_string(o->kind()));
      o->rel_ref("test");
    });
    TEST_setReservationOrderSink([](int, Reservation*) {});
    TEST_setReservationMailSink([this](const std::vector<string>& to, const string& subject, const string& body) {
      Mail m;
      for (const string& t : to) m.to.push_back(t.c_str());
      m.subject = subject.c_str();
      m.body = body.c_str();
      mails_.push_back(m);
    });
  }
  void TearDown() override {
    TEST_setPreemptOrderSink(nullptr);
    TEST_setTerminateOrderSink(nullptr);
    TEST_setReservationOrderSink(nullptr);
    TEST_setReservationMailSink(nullptr);
    if (JobStartPreemptCollection* coll = JobStartPreemptCollection::me) {
      coll->clear();
      coll->scheduler = nullptr;  // the scheduler goes with this case's negotiator
    }
    for (cmReservation* r : made_) {
      c_->reservationSetupQueue.dequeue(r);
      c_->reservationStartQueue.dequeue(r);
      c_->reservationEndQueue.dequeue(r);
      c_->active_reservation_path.dequeue(r);
      r->rel_ref("test");
    }
    made_.clear();
    cm_test::CmClusterTest::TearDown();
  }
  // Reservation n of hostA's schedd, owned by owner, an hour ahead, on the given names, filed.
  cmReservation* reserve(int n, const std::vector<string>& names, const char* owner = "bob") {
    auto* r = new cmReservation();
    r->get_ref("test");
    r->setId("hostA", n);
    r->setOwner(owner);
    r->setGroup("staff");
    r->setReservationStartTime(now_ + 3600);
    r->setReservationSetupTime(now_ + 3300);
    r->setReservationDuration(600);
    r->addMachines(names);
    r->initializeCM(nullptr, nullptr);
    enqueue_reservation(r, false);
    made_.push_back(r);
    return r;
  }
  // The setup begin reached, as the setup queue's thread would process it.
  void setUp(cmReservation* r) {
    c_->reservationSetupQueue.process(r);
    ASSERT_EQ(r->state(), Reservation::SETUP);
  }

  std::vector<std::string> orders_;
  std::vector<Mail> mails_;
  std::vector<cmReservation*> made_;
};

// ---- which steps give way ----------------------------------------------------------------------

// One step of the table: where it runs, in what state and with what marks, and whether each
// setting preempts it.
struct Row {
  const char* what;
  int number;
  int state;
  const char* on;  // its machine ("" none)
  bool preemptable, suspendable;
  const char* boundTo;  // reservation id it is bound to ("" none)
  bool listedToBePreempted;
  // Preempted with the switch on, under suspend and under the other methods.
  bool underSuspend, underOthers;
};

class ReservationSetupPreempts : public ReservationSetupBase, public ::testing::WithParamInterface<Setting> {
 protected:
  Setting setting() const override { return GetParam(); }
};

TEST_P(ReservationSetupPreempts, OnlyPreemptableUnboundStepsOnReservedMachinesGiveWay) {
  const Setting set = GetParam();
  const bool on = std::string(set.on) == "true";
  // The reservation a step is bound to (the steps' owner may use it).
  cmReservation* other = reserve(2, {"hostA"}, "alice");
  const std::string otherId = other->id().c_str();
  const Row rows[] = {
      {"running, suspendable", 1, STATE_RUNNING, "hostB", true, true, "", false, true, true},
      {"running, not suspendable", 2, STATE_RUNNING, "hostB", true, false, "", false, false, true},
      {"pending, suspendable", 3, STATE_PENDING, "hostC", true, true, "", false, true, true},
      {"starting: waits for its start", 4, STATE_STARTING, "hostB", true, true, "", false, true, true},
      {"starting, already to be preempted", 5, STATE_STARTING, "hostB", true, true, "", true, false, false},
      {"not preemptable", 6, STATE_RUNNING, "hostC", false, true, "", false, false, false},
      {"bound to another reservation", 7, STATE_RUNNING, "hostB", true, true, "other", false, false, false},
      {"on a machine not reserved", 8, STATE_RUNNING, "hostA", true, true, "", false, false, false},
      {"idle", 9, STATE_IDLE, "", true, true, "", false, false, false},
      {"preempted already", 10, STATE_PREEMPTED, "hostB", true, true, "", false, false, false},
  };
  std::map<int, cmStep*> steps;
  for (const Row& k : rows) {
    std::vector<cmMachine*> where;
    if (*k.on != '\0') where.push_back(machine(k.on));
    cmStep* s = step(k.number, k.state, where, [&](cmJob*, cmStep* st) {
      st->preemptable = k.preemptable ? 1 : 0;
      if (std::string(k.boundTo) == "other") st->reservationId = otherId.c_str();
    });
    s->setSuspendable(k.suspendable);
    // Filing takes a pending step for one being started; the schedd's report makes it pending.
    if (k.state == STATE_PENDING) s->setState(STATE_PENDING);
    ASSERT_EQ(s->state(), k.state) << k.what;
    if (*k.boundTo != '\0') {
      ASSERT_EQ(std::string(s->reservationId.c_str()), otherId) << log();
    }
    steps[k.number] = s;
  }
  JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  if (coll == nullptr) coll = JobStartPreemptCollection::me = new JobStartPreemptCollection();
  {
    cm::QueuesHold g(*c_, "test");
    coll->preemptStep(steps[5], nullptr, set.methodCode, BF_SUSPEND);
  }
  ASSERT_TRUE(coll->findToBePreemptedStep(steps[5]));

  cmReservation* r = reserve(1, {"hostB", "hostC"});
  setUp(r);
  const SetupPreemption& done = r->lastSetupPreemption();
  EXPECT_EQ(done.enabled, on);
  EXPECT_EQ(done.method, set.methodCode);

  for (const Row& k : rows) {
    cmStep* s = steps[k.number];
    const std::string sid = s->id().c_str();
    const bool expected = on && (set.methodCode == PREEMPT_SUSPEND ? k.underSuspend : k.underOthers);
    const bool listed = std::find(done.preempted.begin(), done.preempted.end(), s->id()) != done.preempted.end();
    EXPECT_EQ(listed, expected) << k.what;
    EXPECT_EQ(count("RES: Step " + sid + " in state "), expected ? 1 : 0) << k.what;
    if (k.state == STATE_STARTING) {
      // Its preemption waits for its start to be reported.
      EXPECT_EQ(s->state(), STATE_STARTING) << k.what;
      EXPECT_EQ(coll->findToBePreemptedStep(s), expected || k.listedToBePreempted) << k.what;
      if (expected) {
        // Once the start is reported it is preempted with the reservation as its preemptor, so
        // that a suspended step resumes by itself after the reservation.
        s->setState(STATE_RUNNING);
        {
          cm::QueuesHold g(*c_, "test");
          coll->startSuccessEventHandler(s);
        }
        EXPECT_FALSE(coll->findToBePreemptedStep(s)) << k.what;
        EXPECT_EQ(std::string(s->preemptingStepId.c_str()), "hostA.1.r") << k.what;
      }
      continue;
    }
    if (!expected) {
      EXPECT_EQ(s->state(), k.state) << k.what;
      continue;
    }
    // Its preemptor is the reservation, so a suspended step resumes by itself later.
    EXPECT_EQ(std::string(s->preemptingStepId.c_str()), "hostA.1.r") << k.what;
    switch (set.methodCode) {
      case PREEMPT_SUSPEND:
        EXPECT_EQ(s->state(), STATE_PREEMPT_PENDING) << k.what;
        EXPECT_EQ(std::count(orders_.begin(), orders_.end(), "preempt " + sid + " [hostA.1.r]"), 1) << k.what;
        break;
      case PREEMPT_REMOVE: EXPECT_EQ(s->state(), STATE_REMOVE_PENDING) << k.what; break;
      default: EXPECT_EQ(s->state(), STATE_VACATE_PENDING) << k.what; break;
    }
    if (set.methodCode != PREEMPT_SUSPEND) {
      // The schedd is told the method: vacate 1, remove 0, system hold 3.
      const int kind = set.methodCode == PREEMPT_VACATE ? 1 : set.methodCode == PREEMPT_REMOVE ? 0 : 3;
      EXPECT_EQ(std::count(orders_.begin(), orders_.end(), "terminate " + sid + " " + std::to_string(kind)), 1)
          << k.what;
    }
  }
  // The step bound to the other reservation is never touched, and no order names it.
  for (const std::string& o : orders_) EXPECT_EQ(o.find(steps[7]->id().c_str()), std::string::npos) << o;
  if (!on) {
    EXPECT_TRUE(orders_.empty());
    EXPECT_TRUE(done.preempted.empty());
  }
  // The machine check and its mail come whatever the setting: hostC runs a step that cannot be
  // preempted.
  EXPECT_EQ(r->lastSetupCheck(), (std::vector<int>{0, cmMachine::RES_NONPREEMPTABLE}));
  ASSERT_EQ(mails_.size(), 1u);
  EXPECT_NE(mails_[0].body.find("   hostC:\t2544-804 One or more nonpreemptable steps are running.\n"),
            std::string::npos)
      << mails_[0].body;
  EXPECT_EQ(mails_[0].body.find("hostB:"), std::string::npos) << mails_[0].body;
  EXPECT_EQ(mails_[0].to, (std::vector<std::string>{"root", "bob"}));
}

INSTANTIATE_TEST_SUITE_P(Settings, ReservationSetupPreempts,
                         ::testing::Values(Setting{"off_vc", "false", "vc", PREEMPT_VACATE},
                                           Setting{"on_vc", "true", "vc", PREEMPT_VACATE},
                                           Setting{"on_su", "true", "su", PREEMPT_SUSPEND},
                                           Setting{"on_rm", "true", "rm", PREEMPT_REMOVE},
                                           Setting{"on_sh", "true", "sh", PREEMPT_SYSTEM_HOLD}),
                         [](const ::testing::TestParamInfo<Setting>& i) { return std::string(i.param.name); });

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

// A reservation whose setup begins at its start goes through SETUP (and its check) before ACTIVE,
// on the queues' own threads.
TEST_F(ReservationSetupBase, ASetupBeginAtTheStartStillPassesThroughSetup) {
  auto* r = new cmReservation();
  r->get_ref("test");
  made_.push_back(r);
  r->setId("hostA", 30);
  r->setOwner("bob");
  r->setReservationStartTime(qv_time() + 1);
  r->setReservationSetupTime(r->startTime());
  r->setReservationDuration(600);
  r->addMachines(std::vector<string>{"hostB"});
  r->initializeCM(nullptr, nullptr);
  enqueue_reservation(r, false);
  const std::string setupLine = "Reservation hostA.30.r has been changed to SETUP.";
  const std::string activeLine = "Reservation hostA.30.r has been changed to ACTIVE";
  ASSERT_TRUE(logsMoreThan(activeLine, 0)) << log();
  const std::string text = log();
  const size_t setupAt = text.find(setupLine), activeAt = text.find(activeLine);
  ASSERT_NE(setupAt, std::string::npos) << text;
  EXPECT_LT(setupAt, activeAt);
  // The queue's thread wrote the outcome under thread control: it is read under it too.
  const bool hadControl = Thread::hasControl();
  Thread::gainControl();
  EXPECT_EQ(r->lastSetupCheck(), (std::vector<int>{0}));
  EXPECT_EQ(r->state(), Reservation::ACTIVE);
  if (!hadControl) Thread::loseControl();
}

// ---- the mails ---------------------------------------------------------------------------------

// The setup error mail: none when every reserved machine is usable; one line per machine that is
// not, with its availability text, to the administrators and the owner.
TEST_F(ReservationSetupBase, TheSetupErrorMailListsOnlyTheMachinesThatCannotBeUsed) {
  struct Case {
    const char* what;
    std::vector<string> names;
    std::vector<int> codes;
    std::vector<std::string> lines;  // empty: no mail
  } cases[] = {
      {"every machine usable", {"hostB"}, {0}, {}},
      {"one unknown to the negotiator",
       {"hostB", "nosuch"},
       {0, cmMachine::RES_NOT_IN_CM},
       {"   nosuch:\t2544-802 This machine is not in the Central Manager's machine list.\n"}},
  };
  int n = 10;
  for (const Case& k : cases) {
    mails_.clear();
    cmReservation* r = reserve(n, k.names);
    setUp(r);
    EXPECT_EQ(r->lastSetupCheck(), k.codes) << k.what;
    if (k.lines.empty()) {
      EXPECT_TRUE(mails_.empty()) << k.what;
    } else {
      ASSERT_EQ(mails_.size(), 1u) << k.what;
      const std::string id = r->id().c_str();
      EXPECT_NE(mails_[0].subject.find("2544-800 Action Required for Reservation " + id), std::string::npos)
          << mails_[0].subject;
      EXPECT_NE(mails_[0].body.find("Reservation \"" + id + "\" (owner=bob)\nis scheduled to start at "),
                std::string::npos)
          << mails_[0].body;
      const std::string head = "The following machines are not available:\n\n";
      const size_t at = mails_[0].body.find(head);
      ASSERT_NE(at, std::string::npos) << mails_[0].body;
      std::string expected;
      for (const std::string& l : k.lines) expected += l;
      EXPECT_EQ(mails_[0].body.substr(at + head.size()), expected) << k.what;
      EXPECT_EQ(mails_[0].to, (std::vector<std::string>{"root", "bob"}));
    }
    n++;
  }
}

// The mode reset mail of a reservation re-learned after a restart names the mode it had and the
// one it has now; a reservation whose mode stands sends none.
TEST_F(ReservationSetupBase, TheModeResetMailNamesTheOldModeAndTheNewOne) {
  struct Case {
    int state;
    int64_t start;  // seconds from now
    int mode;
    const char* was;  // "" no mail
    const char* now;
  } cases[] = {
      {Reservation::ACTIVE, -30, Reservation::SHARED | Reservation::REMOVE_ON_IDLE, "SHARED REMOVE_ON_IDLE", "DEFAULT"},
      {Reservation::ACTIVE, -30, Reservation::SHARED, "SHARED", "DEFAULT"},
      {Reservation::ACTIVE_SHARED, -30, Reservation::SHARED | Reservation::REMOVE_ON_IDLE, "SHARED REMOVE_ON_IDLE",
       "SHARED"},
      {Reservation::ACTIVE_SHARED, -30, Reservation::SHARED, "", ""},
      {Reservation::SETUP, 30, Reservation::REMOVE_ON_IDLE, "REMOVE_ON_IDLE", "DEFAULT"},
      {Reservation::WAITING, 3600, Reservation::SHARED, "", ""},
  };
  c_->reservationEndQueue.stop();
  int n = 20;
  for (const Case& k : cases) {
    mails_.clear();
    auto* r = new cmReservation();
    r->get_ref("test");
    made_.push_back(r);
    r->setId("hostA", n++);
    r->setOwner("bob");
    r->setReservationStartTime(now_ + k.start);
    r->setReservationSetupTime(now_ + k.start - 60);
    r->setReservationDuration(3600);
    r->setMode(k.mode);
    r->Reservation::setReservationStatus(k.state);
    enqueue_reservation(r, true);
    const std::string id = r->id().c_str();
    c_->reservationEndQueue.dequeue(r);
    c_->active_reservation_path.dequeue(r);
    if (*k.was == '\0') {
      EXPECT_TRUE(mails_.empty()) << id;
      continue;
    }
    ASSERT_EQ(mails_.size(), 1u) << id;
    EXPECT_NE(mails_[0].subject.find("2544-808 Mode Reset For Reservation " + id), std::string::npos)
        << mails_[0].subject;
    EXPECT_NE(mails_[0].body.find("Schedd on hostA in state " + std::string(Reservation::stateName(k.state)) +
                                  "\nwith mode " + k.was + " after a Central Manager restart.\n" +
                                  "The reservation's mode has been set to " + k.now + ".\n"),
              std::string::npos)
        << mails_[0].body;
    EXPECT_EQ(mails_[0].to, (std::vector<std::string>{"root", "bob"}));
  }
}

// A step the backfill scheduler parked to start on a reserved machine loses its place and its
// booking there; one parked elsewhere keeps both.
class ReservationSetupParked : public hard_preempt_test::HardPreempt {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_RESERVATION"; }
  std::string moreConfig() const override {
    return "RESERVATION_SETUP_PREEMPTION = true\nDEFAULT_PREEMPT_METHOD = vc\n";
  }
};

TEST_F(ReservationSetupParked, AStepParkedOnAReservedMachineLosesItsPlace) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 2);
  cmStep* victimB = running(1, b, "low");
  cmStep* victimC = running(2, cc, "low");
  cmStep* parkedB = idle(3, "high");
  cmStep* parkedC = idle(4, "high");
  if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
  {
    PreemptCandidate onB(victimB, PREEMPT_ALL, PREEMPT_VACATE, BF_TERMINATE);
    coll()->addStartingCMStep(parkedB, {&onB}, {b});
    PreemptCandidate onC(victimC, PREEMPT_ALL, PREEMPT_VACATE, BF_TERMINATE);
    coll()->addStartingCMStep(parkedC, {&onC}, {cc});
  }
  ASSERT_TRUE(coll()->isStarting(parkedB)) << log();
  ASSERT_TRUE(coll()->isStarting(parkedC)) << log();
  ASSERT_GT(coll()->bookedOn(parkedB, b).steps + coll()->bookedOn(parkedB, b).classUse, 0) << log();

  TEST_setReservationOrderSink([](int, Reservation*) {});
  auto* r = new cmReservation();
  r->get_ref("test");
  r->setId("hostA", 1);
  r->setOwner("alice");
  r->setReservationStartTime(qv_time() + 3600);
  r->setReservationSetupTime(qv_time() + 3300);
  r->setReservationDuration(600);
  r->addMachine(b);
  r->initializeCM(nullptr, nullptr);
  enqueue_reservation(r, false);
  c_->reservationSetupQueue.process(r);
  EXPECT_EQ(r->state(), Reservation::SETUP);
  const SetupPreemption& done = r->lastSetupPreemption();
  EXPECT_EQ(done.parkedDropped, (std::vector<string>{parkedB->id()}));
  EXPECT_TRUE(done.preempted.empty()) << "the victims were ordered preempted already";
  EXPECT_EQ(count("RES: Step " + std::string(parkedB->id().c_str()) +
                  " on JobStartPreemptCollection will be "
                  "preempted."),
            1)
      << log();
  EXPECT_FALSE(coll()->isStarting(parkedB));
  EXPECT_EQ(parkedB->state(), STATE_IDLE);
  EXPECT_TRUE(coll()->bookedOn(parkedB, b) == JobStartPreemptCollection::Booked{});
  // Parked elsewhere: untouched.
  EXPECT_TRUE(coll()->isStarting(parkedC));
  c_->reservationStartQueue.dequeue(r);
  TEST_setReservationOrderSink(nullptr);
  r->rel_ref("test");
}

// A step the setup suspended resumes on its own machine only once the reservation no longer
// holds it: while the reservation is in setup there it stays preempted.
TEST_F(ReservationSetupParked, ASuspendedStepDoesNotResumeOnAReservedMachine) {
  cmMachine* b = onPath("hostB", 2);
  cmStep* s = running(1, b, "low");
  s->preemptingStepId = "hostA.1.r";
  refileAs(s, STATE_PREEMPTED);
  ASSERT_TRUE(hard()->resumable_on_own_machines(s)) << log();

  TEST_setReservationOrderSink([](int, Reservation*) {});
  // The setup queue's timer takes thread control before it acts on a reservation that is due;
  // this test holds control while it acts on the same one itself.
  struct ControlHeld {
    ControlHeld() { Thread::gainControl(); }
    ~ControlHeld() { Thread::loseControl(); }
  } held;
  auto* r = new cmReservation();
  r->get_ref("test");
  r->setId("hostA", 1);
  r->setOwner("alice");
  r->setReservationStartTime(qv_time() + 300);
  r->setReservationSetupTime(qv_time());
  r->setReservationDuration(600);
  r->addMachine(b);
  r->initializeCM(nullptr, nullptr);
  enqueue_reservation(r, false);
  c_->reservationSetupQueue.process(r);
  ASSERT_EQ(r->state(), Reservation::SETUP);
  EXPECT_FALSE(hard()->resumable_on_own_machines(s)) << log();
  EXPECT_EQ(count("BF PR: step " + std::string(s->id().c_str()) + " cannot resume yet: machine hostB is reserved"), 1)
      << log();
  Hard::Placement out;
  EXPECT_FALSE(hard()->schedule_step(s, 0, out)) << log();
  c_->reservationStartQueue.dequeue(r);
  TEST_setReservationOrderSink(nullptr);
  r->rel_ref("test");
}

}  // namespace
