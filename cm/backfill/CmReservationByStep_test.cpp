// Reservations chosen by a job step, in-process: MakeReservation (123) and ChangeReservation
// (124) by job step as tables of step -> answer and the machines reserved, and the binding
// that follows (the step alone, or every step of its job marked "MAKERES"). The reservation
// and bind orders to the schedds are caught by sinks.
#include <pwd.h>

#include <mutex>

#include "cm/core/CmReservation.h"
#include "cm/reservations/CmReservationCmds.h"
#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvChangeReservationParms.h"
#include "qvapi/model/parms/QvMakeReservationParms.h"

namespace {

uid_t uidOf(const char* name, uid_t otherwise) {
  const passwd* pw = getpwnam(name);
  return pw != nullptr ? pw->pw_uid : otherwise;
}

class CmReservationByStep : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_RESERVATION"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = BACKFILL\nRESERVATION_SETUP_TIME = 300\nRESERVATION_MIN_ADVANCE_TIME = 10\n"
           "RESERVATION_REMOVAL_DELAY = 600\n";
  }
  // hostB runs only the class "big"; hostC and hostD only No_Class.
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = big(2)\n"
           "hostC: type = machine\n  class = No_Class(2)\n"
           "hostD: type = machine\n  class = No_Class(2)\n"
           "alice: type = user\n  max_reservations = 5\n"
           "nobody: type = user\n  max_reservations = 5\n"
           "staff: type = group\n  max_reservations = 50\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    TEST_setReservationOrderSink([](int, Reservation*) {});
    TEST_setJobBindSink([this](const string& step, const string& rid) {
      std::lock_guard<std::mutex> g(mu_);
      binds_.push_back(std::string(step.c_str()) + "=" + rid.c_str());
    });
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 2);
    reportIdleStartd("hostC", 2);
    reportIdleStartd("hostD", 2);
  }
  void TearDown() override {
    TEST_setJobBindSink(nullptr);
    TEST_setReservationOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }

  struct StepSpec {
    const char* requested = "";
    const char* cls = nullptr;
    int machines = 1;
    // One requirement of one machine per entry instead of the single node of machines.
    std::vector<const char*> nodeRequirements = {};
  };
  // Job n of owner with one step per spec (all idle unless state says otherwise; STATE_HOLD:
  // idle and held by its user; STATE_RUNNING: on hostD), filed; the steps in order.
  std::vector<cmStep*> job(int n, const char* owner, std::vector<StepSpec> specs, int state = STATE_IDLE) {
    if (state == STATE_RUNNING)
      return {step(n, state, {machine("hostD")}, [=](cmJob* j, cmStep*) { j->credential()->userName = owner; })};
    auto* j = new cmJob();
    j->setScheddHost("hostA");
    j->setNumber(n);
    j->queueDate = now_ - 100;
    auto* cred = new Credential();
    cred->userName = owner;
    j->setCredential(cred);
    std::vector<cmStep*> steps;
    for (size_t i = 0; i < specs.size(); i++) {
      auto* s = new cmStep();
      s->setNumber(static_cast<int>(i));
      s->setState(state == STATE_HOLD ? STATE_IDLE : state);
      if (state == STATE_HOLD) s->flags |= Step::USER_HOLD;
      s->requestedReservationId = specs[i].requested;
      if (specs[i].cls != nullptr) s->stepVars().jobClass = specs[i].cls;
      if (specs[i].nodeRequirements.empty()) {
        auto* node = new Node();
        node->minInstances = node->maxInstances = specs[i].machines;
        node->initiatorCount = 1;
        s->nodes.append(node);
      }
      for (const char* req : specs[i].nodeRequirements) {
        auto* node = new Node();
        node->minInstances = node->maxInstances = 1;
        node->initiatorCount = 1;
        node->requirements = req;
        s->nodes.append(node);
      }
      if (specs[i].machines > 1 || specs[i].nodeRequirements.size() > 1) s->type = Step::PARALLEL;
      j->addStep(s);
      steps.push_back(s);
    }
    EXPECT_EQ(c_->enterJob(j), 1);
    c_->lockQueues("test");
    for (cmStep* s : steps) {
      s->initialize();
      c_->add_step_queue(s);
    }
    c_->unlockQueues("test");
    return steps;
  }
  // Makes reservation n by the step for owner (the schedd's administrator flag: admin), n hours
  // ahead for 10 minutes (each in a window of its own); the answer, 99 when none came.
  int makeByStep(int n, const std::string& stepId, const char* owner = "alice", int admin = 0) {
    QvMakeReservationParms p;
    p.get_ref(nullptr);
    p.number = n;
    p.scheddHost = "hostA";
    p.owner = owner;
    p.ownerGroup = "staff";
    p.isAdmin = admin;
    p.startTime = qv_time() + 3600 * n;
    p.duration = 600;
    p.dataType = QvMakeReservationParms::BY_JOBSTEP;
    p.stepId = stepId.c_str();
    return exchange<MakeReservationInboundTransaction>(0, &p);
  }
  int makeByHosts(int n, std::vector<string> hosts, const char* owner = "alice") {
    QvMakeReservationParms p;
    p.get_ref(nullptr);
    p.number = n;
    p.scheddHost = "hostA";
    p.owner = owner;
    p.ownerGroup = "staff";
    p.startTime = qv_time() + 3600 * n;
    p.duration = 600;
    p.dataType = QvMakeReservationParms::BY_HOSTLIST;
    p.hosts = hosts;
    return exchange<MakeReservationInboundTransaction>(0, &p);
  }
  int changeByStep(uid_t uid, const char* rid, const std::string& stepId) {
    QvChangeReservationParms q;
    q.get_ref(nullptr);
    q.reservationId = rid;
    q.addChange(RESERVATION_BY_JOBSTEP, 0, stepId.c_str(), "");
    return exchange<ChangeReservationInboundTransaction>(uid, &q);
  }
  template <class C>
  int exchange(uid_t uid, Element* e) {
    int answer = 99;
    inbound<C>(
        uid, machine("hostA"), [&](NetRecordStream& out) { ASSERT_TRUE(out.route(e)); },
        [&](NetRecordStream& in) {
          int v = 0;
          if (in.route(v)) answer = v;
        });
    return answer;
  }
  cmReservation* find(const std::string& id) {
    string key = id.c_str();
    cmReservation* r = c_->global_reservation_path.find(&key);
    if (r != nullptr) r->rel_ref("test");  // the path keeps it
    return r;
  }
  static std::string nodes(const cmReservation* r) {
    std::string out;
    for (const string& n : r->reservedNodes()) out += std::string(out.empty() ? "" : ",") + n.c_str();
    return out;
  }
  static std::string bound(const cmReservation* r) {
    std::string out;
    for (const string& s : r->boundSteps()) out += std::string(out.empty() ? "" : ",") + s.c_str();
    return out;
  }
  std::vector<std::string> binds() {
    std::lock_guard<std::mutex> g(mu_);
    return binds_;
  }

  const uid_t nobody_ = uidOf("nobody", 65534);
  const uid_t admin_ = uidOf("daemon", 1);
  std::mutex mu_;
  std::vector<std::string> binds_;
};

// The machines come from a placement of the step for the window: its class and its number of
// machines decide; a refusal makes nothing and binds nothing.
TEST_F(CmReservationByStep, AMakeByJobStepReservesTheMachinesThePlacementTakes) {
  struct Case {
    const char* what;
    const char* owner;  // the job's owner
    StepSpec spec;
    int state;
    const char* requester;
    int admin;
    int answer;
    const char* nodes;  // reserved when made
  } cases[] = {
      {"a No_Class step", "alice", {}, STATE_IDLE, "alice", 0, RESERVATION_OK, "hostC"},
      {"a step of class big", "alice", {"", "big"}, STATE_IDLE, "alice", 0, RESERVATION_OK, "hostB"},
      {"a step of two machines", "alice", {"", nullptr, 2}, STATE_IDLE, "alice", 0, RESERVATION_OK, "hostC,hostD"},
      {"a class no machine runs", "alice", {"", "nosuch"}, STATE_IDLE, "alice", 0, RESERVATION_NOT_ENOUGH_NODES, ""},
      {"two node requirements, each served",
       "alice",
       {"", nullptr, 1, {"Machine == \"hostD\"", "Machine == \"hostC\""}},
       STATE_IDLE,
       "alice",
       0,
       RESERVATION_OK,
       "hostD,hostC"},
      {"two node requirements, one served by no machine",
       "alice",
       {"", nullptr, 1, {"Machine == \"hostD\"", "Machine == \"hostZ\""}},
       STATE_IDLE,
       "alice",
       0,
       RESERVATION_NOT_ENOUGH_NODES,
       ""},
      {"two node requirements both served only by one machine",
       "alice",
       {"", nullptr, 1, {"Machine == \"hostC\"", "Machine == \"hostC\""}},
       STATE_IDLE,
       "alice",
       0,
       RESERVATION_NOT_ENOUGH_NODES,
       ""},
      {"more machines than run the class",
       "alice",
       {"", "big", 2},
       STATE_IDLE,
       "alice",
       0,
       RESERVATION_NOT_ENOUGH_NODES,
       ""},
      {"a held step is idle-like", "alice", {}, STATE_HOLD, "alice", 0, RESERVATION_OK, "hostC"},
      {"a running step", "alice", {}, STATE_RUNNING, "alice", 0, RESERVATION_JOBSTEP_NOT_IDLE, ""},
      {"another user's step", "nobody", {}, STATE_IDLE, "alice", 0, RESERVATION_NO_PERMISSION, ""},
      {"another user's step, by an administrator", "nobody", {}, STATE_IDLE, "alice", 1, RESERVATION_OK, "hostC"},
  };
  int n = 1;
  for (const Case& k : cases) {
    cmStep* s = job(n, k.owner, {k.spec}, k.state)[0];
    const std::string sid = s->id().c_str();
    const std::string rid = "hostA." + std::to_string(n) + ".r";
    EXPECT_EQ(makeByStep(n, sid, k.requester, k.admin), k.answer) << k.what << log();
    cmReservation* r = find(rid);
    if (k.answer == RESERVATION_OK) {
      ASSERT_NE(r, nullptr) << k.what;
      EXPECT_EQ(nodes(r), k.nodes) << k.what;
      // Out of the way of the next case: its machines free again.
      c_->lockQueues("test");
      c_->reservationSetupQueue.dequeue(r);
      r->unbind_all_steps();
      r->setReservationStatus(Reservation::CANCEL);
      r->removeAllMachines();
      c_->unlockQueues("test");
    } else {
      EXPECT_EQ(r, nullptr) << k.what;
      EXPECT_EQ(s->reservationId.length(), 0) << k.what;
    }
    n++;
  }
  EXPECT_EQ(makeByStep(n, "hostA.99.0"), RESERVATION_JOBSTEP_NOT_FOUND);
  EXPECT_EQ(find("hostA." + std::to_string(n) + ".r"), nullptr);
}

// A step without the mark is bound alone (taken from the reservation it had); one with the
// mark binds every marked step of its job, and a step of the job without the mark is left.
TEST_F(CmReservationByStep, TheStepOrItsJobsMarkedStepsAreBoundToTheNewReservation) {
  ASSERT_EQ(makeByHosts(1, {"hostD"}), RESERVATION_OK);
  std::vector<cmStep*> single = job(10, "alice", {{}, {}});
  c_->lockQueues("test");
  Step::writeLock(single[0], "test");
  c_->dequeue_step(single[0]);
  single[0]->requestedReservationId = "hostA.1.r";
  c_->add_step_queue(single[0]);
  Step::unlock(single[0], "test");
  c_->unlockQueues("test");
  ASSERT_EQ(single[0]->reservationId, "hostA.1.r");

  ASSERT_EQ(makeByStep(2, single[0]->id().c_str()), RESERVATION_OK) << log();
  EXPECT_EQ(single[0]->reservationId, "hostA.2.r");
  EXPECT_EQ(bound(find("hostA.2.r")), "hostA.10.0");
  EXPECT_EQ(bound(find("hostA.1.r")), "") << "taken from the reservation it had";
  EXPECT_EQ(single[1]->reservationId, "") << "the other step of its job is left alone";

  std::vector<cmStep*> marked = job(11, "alice", {{"MAKERES"}, {""}, {"MAKERES"}});
  for (cmStep* s : marked) ASSERT_EQ(s->requestedReservationId.length() == 0, s != marked[0] && s != marked[2]);
  EXPECT_EQ(marked[0]->state(), STATE_NOTQUEUED) << "waits until its reservation exists";
  EXPECT_EQ(c_->orphanpath.count(), 2);
  ASSERT_EQ(makeByStep(3, marked[0]->id().c_str()), RESERVATION_OK) << log();
  cmReservation* r = find("hostA.3.r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(bound(r), "hostA.11.0,hostA.11.2");
  for (cmStep* s : {marked[0], marked[2]}) {
    EXPECT_EQ(s->reservationId, "hostA.3.r");
    EXPECT_EQ(s->requestedReservationId, "");
    EXPECT_EQ(s->state(), STATE_IDLE);
  }
  EXPECT_EQ(marked[1]->reservationId, "");
  EXPECT_EQ(c_->orphanpath.count(), 0);
  const std::vector<std::string> b = binds();
  EXPECT_NE(std::find(b.begin(), b.end(), "hostA.11.0=hostA.3.r"), b.end());
  EXPECT_NE(std::find(b.begin(), b.end(), "hostA.11.2=hostA.3.r"), b.end());
  EXPECT_EQ(std::find(b.begin(), b.end(), "hostA.11.1=hostA.3.r"), b.end());
}

// A refused make leaves marked steps waiting not queued, their marks kept.
TEST_F(CmReservationByStep, ARefusedMakeLeavesTheMarkedStepsNotQueued) {
  std::vector<cmStep*> marked = job(12, "alice", {{"MAKERES", "nosuch"}, {"MAKERES"}});
  EXPECT_EQ(makeByStep(1, marked[0]->id().c_str()), RESERVATION_NOT_ENOUGH_NODES);
  for (cmStep* s : marked) {
    EXPECT_EQ(s->requestedReservationId, "MAKERES");
    EXPECT_EQ(s->state(), STATE_NOTQUEUED);
  }
}

// A change by job step replaces the reserved machines with the placement's and binds the step;
// its refusals change nothing.
TEST_F(CmReservationByStep, AChangeByJobStepReplacesTheMachinesAndBindsTheStep) {
  ASSERT_EQ(makeByHosts(1, {"hostC"}, "nobody"), RESERVATION_OK);
  cmReservation* r = find("hostA.1.r");
  ASSERT_NE(r, nullptr);
  cmStep* big = job(20, "nobody", {{"", "big"}})[0];
  cmStep* alices = job(21, "alice", {{"", "big"}})[0];
  cmStep* none = job(22, "nobody", {{"", "nosuch"}})[0];
  const int updates = r->updateCount();
  EXPECT_EQ(changeByStep(nobody_, "hostA.1.r", alices->id().c_str()), RESERVATION_NO_PERMISSION);
  EXPECT_EQ(changeByStep(nobody_, "hostA.1.r", none->id().c_str()), RESERVATION_NOT_ENOUGH_NODES);
  EXPECT_EQ(nodes(r), "hostC");
  EXPECT_EQ(r->updateCount(), updates);
  EXPECT_EQ(bound(r), "");

  EXPECT_EQ(changeByStep(nobody_, "hostA.1.r", big->id().c_str()), RESERVATION_OK) << log();
  EXPECT_EQ(nodes(r), "hostB");
  EXPECT_EQ(r->resnodespath.count(), 1);
  EXPECT_EQ(r->updateCount(), updates + 1);
  EXPECT_EQ(bound(r), "hostA.20.0");
  EXPECT_EQ(big->reservationId, "hostA.1.r");
  EXPECT_EQ(count("ChangeReservationCmd: Bind step hostA.20.0 only to reservation hostA.1.r"), 1) << log();

  // An administrator may choose by another user's step; the step's owner has no right to the
  // reservation, so it waits for one it may use.
  EXPECT_EQ(changeByStep(admin_, "hostA.1.r", alices->id().c_str()), RESERVATION_OK) << log();
  EXPECT_EQ(alices->reservationId, "");
  EXPECT_EQ(alices->requestedReservationId, "hostA.1.r");
  EXPECT_EQ(alices->state(), STATE_NOTQUEUED);
}

}  // namespace
