// Machines going down, in-process: the machine and schedd down transitions, the monitoring
// pass on an explicit "now", and the MachineDown order's record. Orders to schedds go to a
// test sink so each case sees exactly what would be queued.
#include "cm/core/testing/CmTestCluster.h"

namespace {

using cm_test::Order;
class CmMonitorTest : public cm_test::CmClusterTest {};

TEST_F(CmMonitorTest, MachineDownTakesBothDaemonsDown) {
  cmMachine* m = upMachine("hostB", 0);
  // The same lock order as in MachineMonitor::pass(): queues first, then the machine.
  c_->lockQueues("test");
  m->lockMachine("test");
  cm_machine_down(m);
  m->unlockMachine("test");
  c_->unlockQueues("test");
  EXPECT_FALSE(m->hasFlag(cmMachine::SCHEDD_CONNECTED));
  EXPECT_FALSE(m->hasFlag(cmMachine::SCHEDD_UP));
  EXPECT_FALSE(m->hasFlag(cmMachine::STARTD_UP));
  EXPECT_FALSE(m->hasFlag(cmMachine::ON_SERVERPATH));
  EXPECT_EQ(m->scheddState(), cmMachine::kScheddDown);
  EXPECT_EQ(std::string(m->startdState().c_str()), "Down");
  EXPECT_EQ(count("Schedd on hostB no longer available."), 1);
  EXPECT_EQ(count("Startd on machine hostB is down"), 1);
  EXPECT_EQ(count("Schedd on machine hostB is down"), 1);
}

TEST_F(CmMonitorTest, ScheddDownRequeuesOnlyQueuedIdleSteps) {
  cmMachine* a = upMachine("hostA", 0);
  cmMachine* b = upMachine("hostB", 0);
  cmStep* idle = step(1, STATE_IDLE);
  // This step runs on hostB but belongs to hostA's schedd, as its id hostA.2.0 shows, so hostA
  // going down concerns it too.
  cmStep* running = step(2, STATE_RUNNING, {b});
  ASSERT_EQ(idle->state(), STATE_IDLE);
  c_->lockQueues("test");
  a->lockMachine("test");
  cm_schedd_down(a);
  a->unlockMachine("test");
  c_->unlockQueues("test");
  // Both steps are flagged; only the idle one also changes state and leaves the idle queue.
  EXPECT_NE(idle->flags & kStepScheddDown, 0);
  EXPECT_NE(running->flags & kStepScheddDown, 0);
  EXPECT_EQ(idle->state(), STATE_NOTQUEUED) << "a waiting step of a down schedd is not dispatched";
  EXPECT_EQ(c_->idle_steps.find(idle), nullptr);
  EXPECT_EQ(running->state(), STATE_RUNNING);
  EXPECT_EQ(count("Moving step hostA.1.0 because schedd is down."), 1);
  EXPECT_EQ(count("Schedd is down for step hostA.2.0, but no need to requeue step."), 1);
  EXPECT_FALSE(a->hasFlag(cmMachine::SCHEDD_UP));
}

TEST_F(CmMonitorTest, StaleMeansOlderThanTheInterval) {
  struct Case {
    int age;
    bool down;
  } cases[] = {{60, false}, {61, true}};
  // The fresh case runs first: an age of 60 must leave no "down" line, and 61, one second over the
  // interval, must leave exactly one.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.age);
    cmMachine* m = upMachine("hostB", k.age);
    pass(60);
    EXPECT_EQ(m->hasFlag(cmMachine::STARTD_UP), !k.down);
    EXPECT_EQ(count("cm_machine hostB down"), k.down ? 1 : 0);
  }
  // Checked after both rounds, so one line each means that the round with age 60 took nothing
  // down.
  EXPECT_EQ(count("Schedd on hostB no longer available."), 1);
  EXPECT_EQ(count("Startd on machine hostB is down"), 1);
  // pass() makes a stale machine a candidate only if its startd was up and it has steps; here
  // there are none.
  EXPECT_TRUE(monitor_->downList().empty()) << "a stale machine without steps is not suspected";
}

TEST_F(CmMonitorTest, StepScheddHearsOnePassLater) {
  upMachine("hostA", 0);
  cmMachine* b = upMachine("hostB", 61);
  cmStep* s = step(1, STATE_RUNNING, {b});
  pass();
  // The first pass takes hostB down and lists it only after the old list was walked, so no order
  // can exist yet.
  EXPECT_TRUE(orders_.empty());
  ASSERT_EQ(monitor_->downList().size(), 1u);
  EXPECT_EQ(count("cm_machine hostB added to machine-down-candidate list"), 1);
  // hostB is no longer stale now, as its flags were cleared. The non-empty down list alone makes
  // pass() go on to the reporting part.
  pass();
  ASSERT_EQ(orders_.size(), 1u);
  EXPECT_EQ(orders_[0].schedd, "hostA");
  EXPECT_EQ(orders_[0].step, std::string(s->id().c_str()));
  EXPECT_EQ(orders_[0].names, std::vector<std::string>{"hostB"});
  EXPECT_TRUE(monitor_->downList().empty());
  // Set because the step's schedd, hostA, was up when hostB was reported lost.
  EXPECT_TRUE(b->hasFlag(cmMachine::VERIFY_ON_RETURN));
}

TEST_F(CmMonitorTest, StartdBackBeforeNextPassIsNotReported) {
  upMachine("hostA", 0);
  cmMachine* b = upMachine("hostB", 61);
  step(1, STATE_RUNNING, {b});
  pass();
  ASSERT_EQ(monitor_->downList().size(), 1u);
  b->setFlag(cmMachine::STARTD_UP);
  // The stamp must be renewed along with the flag. With the flag alone, hostB would still be too
  // old, and pass() would take it down again before looking at the suspects.
  b->time_stamp = now_;
  pass();
  EXPECT_TRUE(orders_.empty());
  EXPECT_TRUE(monitor_->downList().empty());
}

TEST_F(CmMonitorTest, TwoMachinesOfOneStepGiveOneOrder) {
  upMachine("hostA", 0);
  cmMachine* b = upMachine("hostB", 61);
  cmMachine* c = upMachine("hostC", 61);
  step(1, STATE_RUNNING, {b, c});
  pass();
  pass();
  ASSERT_EQ(orders_.size(), 1u);
  // The names follow the order of the down list, and both machines are collected before the single
  // order is queued.
  EXPECT_EQ(orders_[0].names, (std::vector<std::string>{"hostB", "hostC"}));
}

TEST_F(CmMonitorTest, StepOfADownScheddGetsNoOrder) {
  cmMachine* a = upMachine("hostA", 0);
  cmMachine* b = upMachine("hostB", 61);
  step(1, STATE_RUNNING, {b});
  pass();
  // Cleared between the passes, so hostB is already suspected when its step's schedd goes away.
  a->clearFlag(cmMachine::SCHEDD_UP);
  pass();
  EXPECT_TRUE(orders_.empty());
  // hostB leaves the list although nobody was told, so the lost step is not reported later either.
  EXPECT_TRUE(monitor_->downList().empty());
  EXPECT_FALSE(b->hasFlag(cmMachine::VERIFY_ON_RETURN));
}

TEST_F(CmMonitorTest, MissingInitiatorsDrawVerifyJobsOnePassLater) {
  cmMachine* b = upMachine("hostB", 0);
  b->setFlag(cmMachine::INITIATORS_MISSING);
  pass();
  EXPECT_EQ(verifies_, 0);
  EXPECT_TRUE(b->hasFlag(cmMachine::QUEUE_VERIFY));
  // Removing the cause shows that the QUEUE_VERIFY mark left by the first pass is enough to send
  // the order.
  b->clearFlag(cmMachine::INITIATORS_MISSING);
  pass();
  EXPECT_EQ(verifies_, 1);
  EXPECT_FALSE(b->hasFlag(cmMachine::QUEUE_VERIFY));
  // With both flags clear a further pass adds nothing, so the count stays at 1.
  pass();
  EXPECT_EQ(verifies_, 1);
}

TEST_F(CmMonitorTest, CleanMachineByTheAdministratorSendsOneOrderPerStep) {
  upMachine("hostA", 0);
  cmMachine* b = upMachine("hostB", 0);
  cmMachine* c = upMachine("hostC", 0);
  step(1, STATE_RUNNING, {b, c});
  // No pass() runs here: the command itself takes the machines down and queues the order. hostZ
  // has no record, so it is logged and left out of the names.
  inbound<CleanMachCommand>(1, b, [](NetRecordStream& s) { sendNames(s, {"hostB", "hostC", "hostZ"}); });
  ASSERT_EQ(orders_.size(), 1u);
  EXPECT_EQ(orders_[0].names, (std::vector<std::string>{"hostB", "hostC"}));
  EXPECT_FALSE(b->hasFlag(cmMachine::STARTD_UP));
  EXPECT_FALSE(c->hasFlag(cmMachine::STARTD_UP));
  EXPECT_EQ(count("Machine hostZ not found"), 1);
}

TEST_F(CmMonitorTest, CleanMachineByAnOrdinaryUserChangesNothing) {
  upMachine("hostA", 0);
  cmMachine* b = upMachine("hostB", 0);
  step(1, STATE_RUNNING, {b});
  inbound<CleanMachCommand>(65534, b, [](NetRecordStream& s) { sendNames(s, {"hostB"}); });
  EXPECT_TRUE(orders_.empty());
  // The refusal has to come before any machine is touched, so the startd flag must survive as
  // well.
  EXPECT_TRUE(b->hasFlag(cmMachine::STARTD_UP));
  EXPECT_EQ(count("CleanMachCommand from nobody refused"), 1);
}

TEST_F(CmMonitorTest, ShutdownReportsTakeTheirDaemonDown) {
  cmMachine* a = upMachine("hostA", 0);
  cmStep* idle = step(1, STATE_IDLE);
  // hostB only has to hold the running step, so it is not brought up.
  cmStep* running = step(2, STATE_RUNNING, {machine("hostB")});
  inbound<ScheddShutdownCommand>(geteuid(), a);
  EXPECT_EQ(count("SCHEDD shutdown for \"hostA\""), 1);
  EXPECT_FALSE(a->hasFlag(cmMachine::SCHEDD_UP));
  EXPECT_FALSE(a->hasFlag(cmMachine::SCHEDD_CONNECTED));
  EXPECT_EQ(idle->state(), STATE_NOTQUEUED);
  EXPECT_EQ(running->state(), STATE_RUNNING);
  EXPECT_NE(running->flags & kStepScheddDown, 0);
  EXPECT_TRUE(a->hasFlag(cmMachine::STARTD_UP)) << "the schedd's shutdown leaves the startd";

  // Sent after the schedd's shutdown so that the checks above can show the startd still up in
  // between.
  inbound<StartdShutdownCommand>(geteuid(), a);
  EXPECT_EQ(count("STARTD shutdown for \"hostA\""), 1);
  EXPECT_FALSE(a->hasFlag(cmMachine::STARTD_UP));
  EXPECT_FALSE(a->hasFlag(cmMachine::ON_SERVERPATH));
  EXPECT_EQ(std::string(a->startdState().c_str()), "Down");
}

TEST_F(CmMonitorTest, ShutdownFromANonDaemonIsRefused) {
  cmMachine* a = upMachine("hostA", 0);
  // The same command is accepted from geteuid() in the case before; only the sending user differs
  // here.
  inbound<StartdShutdownCommand>(65534, a);
  EXPECT_TRUE(a->hasFlag(cmMachine::STARTD_UP));
  EXPECT_EQ(count("StartdShutdown from hostA refused"), 1);
}

// The record a schedd reads: the step id as a string element, then the names as an array of
// strings (the answer cannot be read from a memory stream, so the exchange counts as failed).
TEST_F(CmMonitorTest, MachineDownRecordCarriesIdAndNames) {
  cmStep* s = step(1, STATE_RUNNING, {machine("hostB")});
  auto* tx = new MachineDownCommand(s, {"hostB", "hostC"});
  // The test's own reference keeps tx alive through executeCommand, until it is given back below.
  tx->get_ref("test");
  tx->RetryLimit(0);
  datum out;
  {
    // The inner scope ends the encoding stream before out is read back.
    MemoryStream w(&out, QvStream::ENCODE);
    tx->executeCommand(&w);
  }
  tx->rel_ref("test");
  MemoryStream r(&out, QvStream::DECODE);
  // Elements must be decoded in the order they were written: the id first, then the names.
  const ElementPtr id = Element::route_decode(r);
  ASSERT_NE(id, nullptr);
  string text;
  id->to_string(text);
  EXPECT_EQ(std::string(text.c_str()), "hostA.1.0");
  const ElementPtr list = Element::route_decode(r);
  ASSERT_NE(list, nullptr);
  std::vector<string> names;
  // Points into the element that list owns, so list has to outlive it.
  auto* array = dynamic_cast<ArrayElement*>(list.get());
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->itemType(), MachineDownCommand::kStringArrayType);
  // An ASSERT rather than an EXPECT, because names[1] is read next.
  ASSERT_EQ(array->to_values(names), 2);
  EXPECT_EQ(std::string(names[1].c_str()), "hostC");
}

}  // namespace
