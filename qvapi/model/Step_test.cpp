/*
 * Checks Step through its lock messages, its state tables, its machine and usage bookkeeping, and
 * the values that survive encoding. The lock tests compare collected log lines with exact text.
 * The routing tests encode a step under a given route word, look for attribute numbers in a hex
 * dump or compare whole byte strings, then decode a copy and compare its fields. A decoded copy is
 * held under the tag "roundTrip" and must be released with it, while a step added to a job goes
 * with that job's last reference.
 */
#include "qvapi/model/Step.h"

#include <gtest/gtest.h>

#include "qvapi/base/RouteWord.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/FairShareHashtable.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/stream/MemoryStream.h"

using model_test::LockLines;

namespace {

TEST(StepLocks, WriteReadAndReleaseTracesAreExact) {
  auto* s = new Step;
  s->setNumber(4);
  s->get_ref("test");
  // Made after the step is numbered and referenced, so that only the four lock calls below are
  // collected.
  LockLines lines;
  s->contextLock();
  s->contextUnLock();
  s->contextReadLock();
  s->contextUnLock();
  // The printed value is 1 while the lock is free and 0 while it is held, by a writer or by one
  // reader. A release prints its line before letting go, hence 0 there. The step belongs to no
  // job, so nothing stands before the dot in ".4".
  const std::vector<std::string> expected = {
      "virtual void Step::contextLock(): Attempting to lock Step .4 for write, value = 1\n",
      "virtual void Step::contextLock(): Got Step write lock, value = 0\n",
      "virtual void Step::contextUnLock(): Releasing lock on Step .4 , value = 0\n",
      "virtual void Step::contextReadLock(): Attempting to lock Step .4 for read, value = 1\n",
      "virtual void Step::contextReadLock(): Got Step read lock, value = 0\n",
      "virtual void Step::contextUnLock(): Releasing lock on Step .4 , value = 0\n",
  };
  EXPECT_EQ(LockLines::lines(), expected);
  s->rel_ref("test");
}

TEST(StepLocks, NullStepIsLoggedAndNothingIsTaken) {
  // Plain function pointers work here because these forms are static, which is what lets them be
  // handed a null step and report it instead of calling through it.
  struct Case {
    void (*op)(Step*, const char*);
    const char* line;
  } cases[] = {
      {&Step::writeLock, "f(): Attempt to lock null Step exclusive at line 1276\n"},
      {&Step::readLock, "f(): Attempt to lock null Step shared at line 1279\n"},
      {&Step::unlock, "f(): Attempt to release lock on null Step at line 1282\n"},
  };
  for (const Case& c : cases) {
    // A new collector for each case starts with no lines, so each comparison sees the one line of
    // its own call.
    LockLines lines;
    c.op(nullptr, "f()");
    EXPECT_EQ(LockLines::lines(), std::vector<std::string>{c.line});
  }
}

TEST(StepLocks, StaticFormsLockARealStep) {
  Step s;
  s.setNumber(2);
  LockLines lines;
  Step::writeLock(&s, "f()");
  Step::unlock(&s, "f()");
  Step::readLock(&s, "f()");
  Step::unlock(&s, "f()");
  // Each lock writes two lines and each unlock one: 2 + 1 + 2 + 1 = 6. Index 3 is therefore the
  // first line of the read lock, and value = 1 in it shows the lock was free again.
  ASSERT_EQ(LockLines::lines().size(), 6u);
  EXPECT_NE(LockLines::lines()[0].find("Attempting to lock Step .2 for write"), std::string::npos);
  EXPECT_NE(LockLines::lines()[3].find("Attempting to lock Step .2 for read, value = 1"), std::string::npos)
      << "the write lock was released";
}

TEST(StepState, NamesWordsAndClasses) {
  // The classes are independent of each other. Completed is both terminating and terminal, Not Run
  // is terminal only, Terminated is terminating only, and Rejected and Vacated are in none. State
  // 15 shares the display name Idle with state 0 and differs in its word. 23 and -1 stand for
  // codes beyond either end of the table.
  struct Row {
    int state;
    const char* name;
    const char* word;
    const char* classes;  // i idle-like, r running-like, t terminating, T terminal
  } rows[] = {
      {0, "Idle", "IDLE", "i"},
      {1, "Pending", "PENDING", "r"},
      {2, "Starting", "STARTING", "r"},
      {3, "Running", "RUNNING", "r"},
      {4, "Complete Pending", "COMPLETE_PENDING", "t"},
      {5, "Reject Pending", "REJECT_PENDING", ""},
      {6, "Remove Pending", "REMOVE_PENDING", "t"},
      {7, "Vacate Pending", "VACATE_PENDING", ""},
      {8, "Completed", "COMPLETED", "tT"},
      {9, "Rejected", "REJECTED", ""},
      {10, "Removed", "REMOVED", "tT"},
      {11, "Vacated", "VACATED", ""},
      {12, "Canceled", "CANCELED", "t"},
      {13, "Not Run", "NOTRUN", "T"},
      {14, "Terminated", "TERMINATED", "t"},
      {15, "Idle", "UNEXPANDED", "i"},
      {16, "Submission Error", "SUBMISSION_ERR", ""},
      {17, "Hold", "HOLD", "i"},
      {18, "Deferred", "DEFERRED", "i"},
      {19, "Not Queued", "NOTQUEUED", "i"},
      {20, "Preempted", "PREEMPTED", "r"},
      {21, "Preempt Pending", "PREEMPT_PENDING", "r"},
      {22, "Resume Pending", "RESUME_PENDING", "r"},
      {23, "Unknown", "UNKNOWN", ""},
      {-1, "Unknown", "UNKNOWN", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    // The search is case-sensitive, so 't' and 'T' stay separate classes.
    const std::string c = r.classes;
    EXPECT_STREQ(step_state::name(r.state), r.name);
    EXPECT_STREQ(step_state::word(r.state), r.word);
    EXPECT_EQ(step_state::isIdleLike(r.state), c.find('i') != std::string::npos);
    EXPECT_EQ(step_state::isRunningLike(r.state), c.find('r') != std::string::npos);
    EXPECT_EQ(step_state::isTerminating(r.state), c.find('t') != std::string::npos);
    EXPECT_EQ(step_state::isTerminal(r.state), c.find('T') != std::string::npos);
  }
}

// These are bits in the step's own flags word and may be combined, unlike StepVars::Hold, where
// holding both ways is a value of its own. A held step with neither bit set reads simply as
// "Hold".
TEST(StepState, HoldNameFollowsTheHoldKind) {
  struct Row {
    int flags;
    const char* name;
  } rows[] = {{Step::USER_HOLD, "User Hold"},
              {Step::SYSTEM_HOLD, "System Hold"},
              {Step::USER_HOLD | Step::SYSTEM_HOLD, "User & System Hold"},
              {0, "Hold"}};
  for (const Row& r : rows) {
    Step s;
    s.setState(STATE_HOLD);
    s.flags = r.flags;
    EXPECT_STREQ(s.stateName(), r.name);
  }
}

// Removed, Remove Pending and Canceled share 1001, so the state cannot be told back from the code.
// COMPLETED answers -1, so the result needs a check before it is used as a completion code.
TEST(StepState, CompletionCodeMeaning) {
  EXPECT_EQ(step_state::completionCodeFor(STATE_REMOVED), 1001);
  EXPECT_EQ(step_state::completionCodeFor(STATE_REMOVE_PENDING), 1001);
  EXPECT_EQ(step_state::completionCodeFor(STATE_CANCELED), 1001);
  EXPECT_EQ(step_state::completionCodeFor(STATE_NOTRUN), 1002);
  EXPECT_EQ(step_state::completionCodeFor(STATE_COMPLETED), -1);
}

TEST(StepMachines, RestoreToIdleForgetsTheDispatch) {
  Step s;
  s.setState(STATE_RUNNING);
  s.dispatchTime = 99;
  s.addMachineStatus("m1");
  // addMachineStatus returns the entry, so the state can be set in the same statement. COMPLETED
  // makes m2 the one that refreshMachineList removes below, taking the count from 2 to 1.
  s.addMachineStatus("m2")->state(Status::COMPLETED);
  EXPECT_EQ(s.addMachineStatus("m1"), s.machineStatus("m1")) << "one entry per machine";
  EXPECT_EQ(s.getFirstMachine(), "m1");
  s.refreshMachineList();
  EXPECT_EQ(s.machineStatusList.count(), 1) << "the completed machine is dropped";

  // Going back to idle must clear the machines and the dispatch time, while the state just left
  // stays readable as the previous one. A time of 0 is printed as UNKNOWN, not as a date.
  s.restoreStepToIdle();
  EXPECT_EQ(s.state(), STATE_IDLE);
  EXPECT_EQ(s.previousState(), STATE_RUNNING);
  EXPECT_EQ(s.getFirstMachine(), "");
  EXPECT_EQ(s.dispatchTime, 0);
  // This string's find answers -1 when nothing is found, unlike std::string::npos used elsewhere
  // in these tests.
  EXPECT_NE(s.printMe().find("dispatch_time UNKNOWN"), -1);
}

// The usage total is the sum of the machines' latest usages, recomputed from them each time;
// a step without machines keeps what it has. The fair-share data is that CPU in seconds, once
// for the owner and once for the step's group, stamped with the completion.
TEST(StepUsage, TotalsAndFairShareDataFollowTheMachines) {
  // Credential and step are both handed to the job, so the single rel_ref at the end is the only
  // release in this test.
  auto* job = new Job;
  job->get_ref("test");
  auto* cred = new Credential;
  cred->userName = "ann";
  job->setCredential(cred);
  auto* st = new Step;
  job->addStep(st);
  // User time adds up to 1500000 + 250000 = 1750000 us and system time to 500000 us. Together that
  // is 2250000 us, the 2.25 CPU seconds expected in the fair-share data below.
  rusage64 a{}, b{};
  a.utime_usec = 1500000;
  a.stime_usec = 500000;
  b.utime_usec = 250000;
  st->addMachineStatus("m1")->taskRusage().setUsage(a);
  st->addMachineStatus("m2")->taskRusage().setUsage(b);
  // The starter's own usage goes to a separate total. It must not reach stepRusage or the
  // fair-share CPU, which would otherwise come to 4.25.
  st->machineStatus("m2")->starterRusage().setUsage(a);
  st->recalcUsageTotal();
  st->recalcUsageTotal();  // a second pass sums again rather than adding to the last total
  EXPECT_EQ(st->stepRusage.usage().utime_usec, 1750000);
  EXPECT_EQ(st->stepRusage.usage().stime_usec, 500000);
  EXPECT_EQ(st->starterRusage.usage().utime_usec, 1500000);

  st->completionTime = 1700000000;
  // A null name gives the table the name "NewTable". The caller owns the returned table and
  // deletes it, both here and after the second call.
  FairShareHashtable* t = st->getFairShareData(nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name(), "NewTable");
  EXPECT_EQ(t->size(), 2);
  FairShareData* user = t->do_find("USER_ann");
  FairShareData* group = t->do_find("GROUP_No_Group");
  ASSERT_NE(user, nullptr);
  ASSERT_NE(group, nullptr) << "a step without a group counts for the group the negotiator names";
  EXPECT_DOUBLE_EQ(user->cpu(), 2.25);
  EXPECT_DOUBLE_EQ(group->cpu(), 2.25);
  EXPECT_EQ(user->timeStamp(), 1700000000);
  EXPECT_EQ(group->shareType(), FairShare::GROUP);
  delete t;
  // With a group set, the entry's key is built from that group instead of No_Group.
  st->stepVars().group = "phys";
  t = st->getFairShareData("mine");
  EXPECT_EQ(t->name(), "mine");
  EXPECT_NE(t->do_find("GROUP_phys"), nullptr);
  delete t;

  // Removing the dispatch data takes the machines away. The recalculation then has nothing to sum
  // and must leave the total alone rather than set it to 0.
  st->removeDispatchData();
  st->recalcUsageTotal();
  EXPECT_EQ(st->stepRusage.usage().utime_usec, 1750000) << "no machines: the totals stay";
  job->rel_ref("test");
}

// Two ways to have no owner: a step outside any job, and a step whose job has no credential. Both
// give nullptr, so callers must check before using the table.
TEST(StepUsage, NoOwnerGivesNoFairShareData) {
  Step s;
  EXPECT_EQ(s.getFairShareData(nullptr), nullptr);
  auto* job = new Job;
  job->get_ref("test");
  auto* st = new Step;
  job->addStep(st);
  EXPECT_EQ(st->getFairShareData(nullptr), nullptr) << "a job without a credential";
  job->rel_ref("test");
}

// Removing a successor answers 0, and -1 once it is no longer in the list; the other successor is
// untouched by either call.
TEST(StepSuccessors, AddAndRemove) {
  Step a, b, c;
  a.addSucc(&b);
  a.addSucc(&c);
  EXPECT_EQ(a.removeSucc(&b), 0);
  EXPECT_EQ(a.removeSucc(&b), -1);
  EXPECT_EQ(a.successors(), std::vector<Step*>{&c});
  // A step can be walked like a set of job steps that contains only itself: the first call gives
  // the step, the next one ends the walk, and size() is 1. The cursor carries the position between
  // the calls.
  void* cursor = nullptr;
  EXPECT_EQ(a.getFirstJobStep(cursor), &a);
  EXPECT_EQ(a.getNextJobStep(cursor), nullptr);
  EXPECT_EQ(a.size(), 1);
}

TEST(StepDecode, RefusesAWrongKindOfValue) {
  Step s;
  s.setNumber(3);
  // do_insert answers a negative value for a refusal and 1 for success. In either case the element
  // stays with the caller, who deallocates it.
  Element* text = Element::allocate_string("three");
  EXPECT_LT(s.do_insert(QV_SPEC_STEP_NUMBER, text), 0);
  EXPECT_EQ(s.number(), 3) << "a refused value changes nothing";
  text->deallocate();
  Element* n = Element::allocate_int(5);
  EXPECT_EQ(s.do_insert(QV_SPEC_STEP_NUMBER, n), 1);
  EXPECT_EQ(s.number(), 5);
  n->deallocate();
}

// The negotiator's earlier queue priority reaches the job listings and nothing else: the
// submit, dispatch, store and history forms stay as other programs read them.
TEST(StepRouting, ThePreviousQueuePriorityTravelsInQueryAnswersOnly) {
  // The carried column says whether the earlier priority may appear under that route word. A new
  // use of the attribute in another transaction needs a row here, because other readers of the
  // submit, store and history forms do not expect it.
  struct Case {
    const char* what;
    unsigned word;
    bool carried;
  } cases[] = {
      {"negotiator's job query answer", routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs), true},
      {"schedd's job query answer", routeWord(kOriginSchedd, kOriginCommand, tx::QueryJobs), true},
      {"job location answer to a schedd", routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobSchedd), true},
      {"submit", routeWord(kOriginCommand, kOriginSchedd, tx::JobArrived), false},
      {"dispatch", 0x22000000u, false},
      {"job start to the negotiator", routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart), false},
      {"every job to the negotiator", routeWord(kOriginSchedd, kOriginNegotiator, tx::SendAllJobs), false},
      {"job queue store", 0x26000000u, false},
      {"history", 0x27000000u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Step s;
    s.setNumber(1);
    // Two different priorities, so that a decode storing one in place of the other is noticed. The
    // current one must arrive under every word in the table.
    s.qSysprio = 40;
    s.prev_q_sysprio = 25;
    MemoryStream out;
    {
      RouteWordScope scope(out, c.word);
      Element* e = &s;
      ASSERT_TRUE(out.route(e));
    }
    // The attribute number 40100, as the pair's first word.
    const std::string hex = element_test::hex(out);
    // Looks at the encoded bytes themselves; the decoded copy alone could not tell an attribute
    // that was not sent from one that was sent as 0.
    EXPECT_EQ(hex.find("00009CA4 ") != std::string::npos, c.carried) << hex;
    Step* back = model_test::roundTrip(s, c.word);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->qSysprio, 40);
    // Where the attribute is not carried, the copy keeps the 0 a fresh step starts from, not the
    // 25 of the original.
    EXPECT_EQ(back->prev_q_sysprio, c.carried ? 25 : 0);
    back->rel_ref("roundTrip");
  }
}

// Who preempted a step, when, and its time spent preempted are written only when set: a step
// that was never preempted is stored and sent exactly as before; a set one comes back whole
// from the job queue store and from a dispatch.
TEST(StepRouting, PreemptionFieldsTravelOnlyWhenSet) {
  // The three fields are set independently of each other. In the second row the time is set and
  // the time spent is 0, so 00009CC7 must be in the dump and 00009CC8 must not.
  struct Case {
    const char* what;
    const char* preemptor;
    int64_t preemptTime, spent;
  } cases[] = {
      {"never preempted", "", 0, 0},
      {"preempted by a step", "h.9.0", 1700000010, 0},
      {"resumed: preemptor cleared, time kept", "", 1700000010, 0},
      {"resumed after time spent preempted", "", 1700000010, 45},
  };
  // The attribute numbers 40134, 40135 and 40136, as a pair's first word.
  const char* const words[] = {"00009CC6 ", "00009CC7 ", "00009CC8 "};
  for (const Case& c : cases) {
    for (unsigned word : {0x26000000u, 0x22000000u}) {
      SCOPED_TRACE(std::string(c.what) + (word == 0x26000000u ? " (store)" : " (dispatch)"));
      Step s;
      s.setNumber(1);
      s.preemptingStepId = c.preemptor;
      s.preempt_time = c.preemptTime;
      s.preemptAccumTime = c.spent;
      MemoryStream out;
      {
        RouteWordScope scope(out, word);
        Element* e = &s;
        ASSERT_TRUE(out.route(e));
      }
      const std::string hex = element_test::hex(out);
      // Same order as words: preemptor, preemption time, time spent preempted. Reordering one of
      // the arrays means reordering the other.
      const bool set[] = {*c.preemptor != '\0', c.preemptTime != 0, c.spent != 0};
      for (int i = 0; i < 3; i++) EXPECT_EQ(hex.find(words[i]) != std::string::npos, set[i]) << words[i] << hex;
      Step* back = model_test::roundTrip(s, word);
      ASSERT_NE(back, nullptr);
      // An attribute left out must decode to the value a fresh step has, so these comparisons hold
      // for fields that were sent and for those that were not.
      EXPECT_STREQ(back->preemptingStepId.c_str(), c.preemptor);
      EXPECT_EQ(back->preempt_time, c.preemptTime);
      EXPECT_EQ(back->preemptAccumTime, c.spent);
      back->rel_ref("roundTrip");
    }
  }
}

// The step's shared texts in each state a step may leave them: an empty or emptied text travels
// as a fresh step's (the inline texts they replaced sent the same), a set one comes back set,
// and the decoded step encodes to the same bytes again.
TEST(StepRouting, SharedTextsTravelAsInlineOnesInEveryState) {
  enum State { UNSET, SET, SET_EMPTY, RESET };
  struct Member {
    const char* name;
    SharedText Step::*text;
  } members[] = {
      {"message", &Step::message},
      {"preemptText", &Step::preemptText},
      {"preemptingStepId", &Step::preemptingStepId},
      {"reservationId", &Step::reservationId},
      {"requestedReservationId", &Step::requestedReservationId},
      {"dependency", &Step::dependency},
      {"taskGeometry", &Step::taskGeometry},
      {"negotiatorMessage", &Step::negotiatorMessage},
      {"gfPartitionId", &Step::gfPartitionId},
      {"ckptRequesterHost", &Step::ckptRequesterHost},
  };
  const char* const value = "a step text longer than twenty characters";
  // Taken before any step of this test exists, so the check at the end can show that no text was
  // left behind by the steps and their decoded copies.
  const size_t textsBefore = SharedText::distinctTexts();
  for (unsigned word : {0x26000000u, 0x22000000u}) {
    // Gets the same number as the steps compared with it; otherwise the step number alone would
    // make the bytes differ.
    Step fresh;
    fresh.setNumber(1);
    const std::string freshBytes = model_test::encodedBytes(fresh, word);
    ASSERT_FALSE(freshBytes.empty());
    for (const Member& m : members) {
      for (State state : {UNSET, SET, SET_EMPTY, RESET}) {
        SCOPED_TRACE(std::string(m.name) + " state " + std::to_string(state) + " word " + std::to_string(word));
        Step s;
        s.setNumber(1);
        if (state == SET || state == RESET) s.*m.text = value;
        if (state == SET_EMPTY || state == RESET) s.*m.text = "";
        EXPECT_EQ((s.*m.text).empty(), state != SET);
        const std::string bytes = model_test::encodedBytes(s, word);
        ASSERT_FALSE(bytes.empty());
        // SET has no opposite check here, because a route word may leave out some of these texts.
        if (state != SET) {
          EXPECT_EQ(bytes, freshBytes);
        }
        Step* back = model_test::roundTrip(s, word);
        ASSERT_NE(back, nullptr);
        // A text this route word does not carry comes back empty.
        const bool sent = bytes != freshBytes;
        EXPECT_EQ(back->*m.text == value, state == SET && sent);
        // Equal texts are stored once, so a decoded text must share the storage of the original
        // that is still alive, not merely compare equal to it.
        EXPECT_EQ((back->*m.text).sharesWith(s.*m.text), state == SET && sent);
        EXPECT_EQ(model_test::encodedBytes(*back, word), bytes);
        // Has to happen in every pass, since a copy still held would keep its text alive and raise
        // the final count.
        back->rel_ref("roundTrip");
      }
    }
  }
  EXPECT_EQ(SharedText::distinctTexts(), textsBefore) << "every copy went with its last step";
}

}  // namespace
