// A step's keys at dispatch, the oldest daemon version among its machines, whether it runs
// into a reservation, and what JOB_START carries of them, in-process.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmJobStart.h"
#include "cm/core/CmModifyCmd.h"
#include "cm/core/CmReservation.h"
#include "qvapi/api/JobCalls.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

class CmStepKeysTest : public cm_test::CmClusterTest {
 protected:
  // One US adapter requirement is what cmStep::createJobKey looks for once a step has an
  // accounting key; without it such a step is left with no job key.
  static void askUserSpace(cmStep* s) {
    auto* r = new AdapterReq();
    r->usage = AdapterReq::US;
    s->adapterReqs.append(r);
  }
};

TEST_F(CmStepKeysTest, AnUndoneDispatchGivesTheKeyBackAndTakesNone) {
  cmStep* s = step(1, STATE_IDLE);
  s->jobKey = 17;
  // The number is marked as in use in the negotiator first, or finding it free afterwards would
  // prove nothing.
  c_->recordJobKey(s);
  ASSERT_TRUE(c_->jobKeyInUse(17));
  // dispatched calls getJobKey while the field still holds 17, which is what frees the number, and
  // only then sets the field to -1. A time of 0 also skips createJobKey, so the accounting key is
  // left at 0.
  s->dispatched(0);
  EXPECT_EQ(s->jobKey, -1);
  EXPECT_FALSE(c_->jobKeyInUse(17));
  EXPECT_EQ(s->accountingKey, 0);
  EXPECT_EQ(s->dispatchTime, 0);
}

TEST_F(CmStepKeysTest, ADispatchGivesAJobKeyAndTheAccountingKeyOfTheQueueDate) {
  cmStep* s = step(1, STATE_IDLE);
  s->dispatched(now_);
  ASSERT_GT(s->jobKey, 0);
  EXPECT_TRUE(c_->jobKeyInUse(s->jobKey));
  const int64_t qdate = s->job()->queueDate;
  // A valid job key adds no sign bits to the high word, so the date fills the upper 32 bits and
  // the key the lower. A queue date of 1000 with key 5 would give 1000 * 4294967296 + 5 =
  // 4294967296005.
  EXPECT_EQ(static_cast<uint64_t>(s->accountingKey), (static_cast<uint64_t>(qdate) << 32) | s->jobKey);
  // Both fields take the same time here, but an undo with 0 resets only dispatchTime.
  EXPECT_EQ(s->dispatch_time, now_);
  EXPECT_EQ(s->dispatchTime, now_);
  EXPECT_EQ(count("Job Key " + std::to_string(s->jobKey) + " assigned to step hostA.1.0."), 1);
  EXPECT_EQ(count("Accounting Key " + std::to_string(s->accountingKey) + " assigned to step hostA.1.0."), 1);
}

TEST_F(CmStepKeysTest, AStepWithAnAccountingKeyGetsAJobKeyOnlyForUserSpace) {
  // keyed tells whether the reserved key ends up in the step and stays in use; otherwise it must
  // be free again and the step's field back at -1.
  struct Case {
    bool userSpace;
    bool keyed;
  } cases[] = {{false, false}, {true, true}};
  int n = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.userSpace);
    // A new step for each case keeps the adapter requirement and the keys of one case out of the
    // next.
    cmStep* s = step(n++, STATE_IDLE);
    if (k.userSpace) askUserSpace(s);
    // Being nonzero is what matters: it makes createJobKey check the adapter requirements, and it
    // keeps createAcctKey from being called.
    s->accountingKey = 0x1234500000007ll;
    // The key the dispatch path took for the step is used, or given back.
    const int reserved = c_->createJobKey();
    ASSERT_GT(reserved, 0);
    s->dispatched(now_, reserved);
    EXPECT_EQ(s->jobKey, k.keyed ? reserved : -1);
    EXPECT_EQ(c_->jobKeyInUse(reserved), k.keyed);
    EXPECT_EQ(s->accountingKey, 0x1234500000007ll) << "an accounting key is kept";
  }
}

TEST_F(CmStepKeysTest, TheOldestVersionIsTheLeastAmongTheStepsMachines) {
  cmMachine* a = machine("hostA");
  cmMachine* b = machine("hostB");
  cmMachine* c = machine("hostC");
  a->setLastKnownVersion(131);
  b->setLastKnownVersion(90);
  c->setLastKnownVersion(120);
  cmStep* s = step(1, STATE_RUNNING, {a, b, c});
  // The value is lowered only by a machine whose version is below it, so 90 on hostB wins over 131
  // and 120 whatever the order of the machines.
  s->updateOldestQVVersion();
  EXPECT_EQ(s->oldestQVVersion(), 90);
  // The least version is now 120 on hostC, yet the result stays 90 because the method never raises
  // it.
  b->setLastKnownVersion(131);
  s->updateOldestQVVersion();
  EXPECT_EQ(s->oldestQVVersion(), 90) << "the oldest version seen stays";
}

TEST_F(CmStepKeysTest, TheJobStartRecordCarriesTheAccountingKey) {
  machine("hostA")->setFlag(cmMachine::SCHEDD_UP);
  cmStep* s = step(1, STATE_IDLE);
  s->dispatched(now_);
  ASSERT_NE(s->accountingKey, 0);
  auto* tx = new JobStartCommand(s);
  tx->get_ref("test");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  NetRecordStream schedd(new FileDesc(fds[1]), true, QvStream::ENCODE);
  // The ack is written before the command runs. Everything happens on one thread, so the command
  // must find its answer already waiting in the socket or it would block.
  ASSERT_TRUE(send_ack(schedd, 1));
  {
    NetRecordStream mine(new FileDesc(fds[0]), true, QvStream::ENCODE);
    tx->executeCommand(&mine);
  }
  schedd.decode();
  string id;
  ASSERT_TRUE(schedd.route(id));
  EXPECT_EQ(std::string(id.c_str()), "hostA.1.0");
  ElementPtr e;
  {
    RouteWordScope scope(schedd, JobStartCommand::kRouteWord);
    e = Element::route_decode(schedd);
  }
  ASSERT_NE(e, nullptr);
  // release takes the object out of the smart pointer; from here the counted reference taken below
  // keeps it, and the matching rel_ref gives it up.
  Step* got = element_cast<Step>(e).release();
  ASSERT_NE(got, nullptr);
  got->get_ref("test");
  EXPECT_EQ(got->accountingKey, s->accountingKey);
  EXPECT_EQ(got->jobKey, s->jobKey);
  got->rel_ref("test");
  tx->rel_ref("test");
}

TEST_F(CmStepKeysTest, ARunningStepLongerThanTheGapMeetsTheReservationOnItsSecondMachine) {
  cmMachine* b = machine("hostB");
  cmMachine* c = machine("hostC");
  auto* r = new cmReservation();
  r->get_ref("test");
  r->setId("hostA", 7);
  r->setReservationSetupTime(now_ + 1000);
  r->setReservationStartTime(now_ + 1000);
  r->setReservationDuration(600);
  // Only the second machine has the reservation, so the check has to go on past hostB to find it.
  r->addMachine(c);
  cmStep* idle = step(2, STATE_IDLE, {b, c});
  EXPECT_FALSE(idle->overlapWithReservation(5000)) << "a step that does not run meets nothing";
  cmStep* s = step(1, STATE_RUNNING, {b, c});
  // A nonzero expected end is used in place of the wall-clock limit. The step ends at +500 and the
  // reservation begins at +1000, so adding 400 gives +900, adding 500 gives exactly +1000, and
  // adding 501 gives +1001, the first overlap.
  s->expected_end_time = static_cast<int>(now_ + 500);
  EXPECT_FALSE(s->overlapWithReservation(0));
  EXPECT_FALSE(s->overlapWithReservation(400));
  EXPECT_FALSE(s->overlapWithReservation(500)) << "ending at the setup begin only touches it";
  EXPECT_TRUE(s->overlapWithReservation(501));
  // Its own reservation is no obstacle.
  s->reservationId = r->id();
  // The step names its reservation by id only, so r must be in the reservation path to be found
  // and passed over as the step's own. The path is changed under the queues lock.
  c_->lockQueues("test");
  bool enqueued = c_->global_reservation_path.enqueue(r, nullptr) != 0;
  c_->unlockQueues("test");
  ASSERT_TRUE(enqueued);
  EXPECT_FALSE(s->overlapWithReservation(501));
  c_->global_reservation_path.dequeue(r);
  // With the id cleared, the next check can no longer pass because the reservation is the step's
  // own.
  s->reservationId = "";
  // After a shared reservation the search resumes at its end, +1600. That is past the step's end
  // at +1001, so nothing more is looked up and the result is false.
  r->setReservationStatus(Reservation::ACTIVE_SHARED);
  EXPECT_FALSE(s->overlapWithReservation(501)) << "a shared reservation lets the step run on";
  r->removeAllMachines();
  r->rel_ref("test");
}

TEST_F(CmStepKeysTest, RemoveMachinesEmptiesEveryNode) {
  cmStep* s = step(1, STATE_IDLE);
  auto* n = new Node();
  s->nodes.append(n);
  n->addMachine("hostB");
  n->addMachine("hostB");
  n->addMachine("hostC");
  // Adding hostB twice makes one entry, so the node has two machines, not three. removeMachines
  // then takes the first entry by name until none is left.
  ASSERT_EQ(n->machines.count(), 2);
  s->removeMachines();
  EXPECT_EQ(n->machines.count(), 0);
}

// The modify command (35) asks the step's machines for reservations: ten more minutes would
// carry the running step into another reservation (-19), and giving up preemptability while a
// reservation begins before the step's end is refused (-21); the same requests clear of it are
// made.
TEST_F(CmStepKeysTest, TheModifyCommandRefusesWhatWouldMeetAReservation) {
  constexpr uid_t kAdminUid = 1;  // "daemon", in the fixture's administrator list
  constexpr unsigned kModifyWord = routeWord(kOriginCommand, kOriginNegotiator, tx::ModifyJob);
  cmMachine* b = machine("hostB");
  cmMachine* c = machine("hostC");
  auto* r = new cmReservation();
  r->get_ref("test");
  r->setId("hostA", 7);
  r->setReservationSetupTime(now_ + 1000);
  r->setReservationStartTime(now_ + 1000);
  r->setReservationDuration(600);
  r->addMachine(c);
  // The reservation begins at +1000. Ten minutes on an end of +500 give +1100, which reaches it,
  // while five give +800, which does not. For preemptability the end is not moved, so +1500 is
  // refused and +500 is accepted.
  struct Case {
    const char* name;
    int kind;
    int value;
    int endsIn;  // seconds from now
    int code;    // 0: made
  } cases[] = {
      {"ten more minutes reach the reservation", WCLIMIT_ADD_MIN, 10, 500, -19},
      {"five more minutes end before it", WCLIMIT_ADD_MIN, 5, 500, 0},
      {"not preemptable while the reservation begins before its end", PREEMPTABLE, 0, 1500, -21},
      {"not preemptable, ending before it", PREEMPTABLE, 0, 500, 0},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* s = step(number++, STATE_RUNNING, {b, c});
    s->expected_end_time = static_cast<int>(now_ + k.endsIn);
    s->stepVars().wallClockLimit.setHard(3600);
    s->preemptable = 1;
    // Starting at 1, neither 0 nor -1, keeps a missing answer from passing as success.
    int first = 1;
    std::vector<int> codes;
    inbound<ModifyJobInboundTransaction>(
        kAdminUid, machine("hostA"),
        [&](NetRecordStream& out) {
          auto* p = new QvModifyParms;
          p->get_ref("test");
          p->setUserName("daemon");
          p->kind = k.kind;
          p->intValue = k.value;
          p->stepList = {s->id()};
          RouteWordScope scope(out, kModifyWord);
          Element* e = p;
          EXPECT_TRUE(out.route(e));
          p->rel_ref("test");
        },
        [&](NetRecordStream& in) {
          ASSERT_TRUE(in.route(first));
          // After -1 another record follows with the array of codes; for any other value there is
          // nothing more to read.
          if (first != -1) return;
          in.skiprecord();
          const ElementPtr e = Element::route_decode(in);
          ASSERT_NE(e, nullptr);
          if (auto* a = dynamic_cast<ArrayElement*>(e.get())) a->to_values(codes);
        },
        kModifyWord);
    if (k.code == 0) {
      EXPECT_EQ(first, 0) << log();
    } else {
      EXPECT_EQ(codes, std::vector<int>{k.code}) << log();
    }
    if (k.kind == PREEMPTABLE) {
      EXPECT_EQ(s->preemptable, k.code == 0 ? 0 : 1);
    } else {
      // An accepted change is added to the limit in seconds, so five minutes turn 3600 into 3900;
      // a refused one must leave 3600.
      EXPECT_EQ(s->stepVars().wallClockLimit.hard(), k.code == 0 ? 3600 + 60 * k.value : 3600);
    }
  }
  r->removeAllMachines();
  r->rel_ref("test");
}

}  // namespace
