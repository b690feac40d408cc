// The usage updates of a step's machines: each update replaces its machine's usage; the
// step's totals are summed only once as many updates as the step has machines have arrived.
#include "schedd/ScheddAcctUpdate.h"

#include <gtest/gtest.h>

#include "qvapi/machine/Machine.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Usage.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"

namespace {

class ScheddAcctUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::_allocFcn = &QmDaemon::allocateMachine;
    Machine::TEST_clearRegistry();
  }
  void TearDown() override { Machine::TEST_clearRegistry(); }
};

Status* usage(int64_t userSeconds) {
  auto* s = new Status;
  s->get_ref("test");
  rusage64 u{};
  u.utime_usec = userSeconds * 1000000;
  s->taskRusage().setUsage(u);
  return s;
}

struct Update {
  const char* host;
  int64_t seconds;
  int64_t totalAfter;  // the step's user time after the update, in seconds
};

TEST_F(ScheddAcctUpdateTest, TotalsAreSummedOnceEveryMachineHasReportedAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> machines;
    std::vector<Update> updates;
  } cases[] = {
      {"one machine sums on every update", {"m1"}, {{"m1", 5, 5}, {"m1", 7, 7}}},
      {"two machines: the second update sums", {"m1", "m2"}, {{"m1", 5, 0}, {"m2", 3, 8}, {"m1", 6, 8}, {"m2", 4, 10}}},
      {"two from the same machine also sum", {"m1", "m2"}, {{"m1", 5, 0}, {"m1", 6, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* st = new Step;
    st->get_ref("test");
    st->setNumber(0);
    for (const std::string& m : c.machines) st->addMachineStatus(m.c_str())->state(Status::RUNNING);
    auto* rec = new ScheddStep(st);
    rec->get_stepRef("test");
    for (const Update& u : c.updates) {
      Status* got = usage(u.seconds);
      EXPECT_EQ(applyUsageUpdate(rec, u.host, *got), 1);
      EXPECT_EQ(st->machineStatus(u.host)->taskRusage().usage().utime_usec, u.seconds * 1000000);
      EXPECT_EQ(st->stepRusage.usage().utime_usec, u.totalAfter * 1000000) << u.host << " " << u.seconds;
      got->rel_ref("test");
    }
    Status* stranger = usage(9);
    EXPECT_EQ(applyUsageUpdate(rec, "elsewhere", *stranger), 0);
    stranger->rel_ref("test");
    for (Status* m : st->machineStatusList) m->state(Status::COMPLETED);
    for (size_t i = 0; i < c.machines.size(); i++) rec->dequeueStep(static_cast<int>(i));
    rec->rel_stepRef("test");
    st->rel_ref("test");
  }
}

// An update's dispatch usage, with the accounting events the startd recorded (a capture), stays
// with the machine's status; an update without one keeps what the status held.
TEST_F(ScheddAcctUpdateTest, TheDispatchUsageWithItsEventsIsKeptWithTheMachinesStatus) {
  auto* st = new Step;
  st->get_ref("test");
  st->setNumber(0);
  st->addMachineStatus("m1")->state(Status::RUNNING);
  auto* rec = new ScheddStep(st);
  rec->get_stepRef("test");
  Status* got = usage(4);
  auto* d = new DispatchUsage();
  auto* ev = new EventUsage();
  ev->name = "ev1";
  ev->time = 1700000000;
  rusage64 u{};
  u.utime_usec = 3000000;
  ev->stepUsage.setUsage(u);
  d->events.append(ev);
  got->setDispatchUsage(d);
  EXPECT_EQ(applyUsageUpdate(rec, "m1", *got), 1);
  got->rel_ref("test");  // the machine's status holds the record on its own
  DispatchUsage* kept = st->machineStatus("m1")->dispatchUsage();
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->events.count(), 1);
  EXPECT_EQ(kept->events.at(0)->name, "ev1");
  EXPECT_EQ(kept->events.at(0)->stepUsage.usage().utime_usec, 3000000);
  Status* plain = usage(5);
  EXPECT_EQ(applyUsageUpdate(rec, "m1", *plain), 1);
  plain->rel_ref("test");
  EXPECT_EQ(st->machineStatus("m1")->dispatchUsage(), kept);
  st->machineStatus("m1")->state(Status::COMPLETED);
  rec->dequeueStep(0);
  rec->rel_stepRef("test");
  st->rel_ref("test");
}

// Each machine's update lands in that machine's usage record only; a startd's record, which
// carries no dispatch number, takes the step's dispatch count; an update without a record
// refreshes the usage of the one kept.
TEST_F(ScheddAcctUpdateTest, EachMachineOfADispatchKeepsItsOwnUsage) {
  auto* st = new Step;
  st->get_ref("test");
  st->setNumber(0);
  st->dispatchCount = 2;
  for (const char* m : {"m1", "m2"}) st->addMachineStatus(m)->state(Status::RUNNING);
  auto* rec = new ScheddStep(st);
  rec->get_stepRef("test");
  for (const char* m : {"m1", "m2"}) {
    Status* first = usage(1);
    first->setDispatchUsage(new DispatchUsage());
    EXPECT_EQ(applyUsageUpdate(rec, m, *first), 1);
    first->rel_ref("test");
  }
  DispatchUsage* d1 = st->machineStatus("m1")->dispatchUsage();
  DispatchUsage* d2 = st->machineStatus("m2")->dispatchUsage();
  ASSERT_NE(d1, nullptr);
  ASSERT_NE(d2, nullptr);
  EXPECT_NE(d1, d2);
  EXPECT_EQ(d1->dispatchNumber, 2);
  EXPECT_EQ(d2->dispatchNumber, 2);
  Status* got = usage(4);
  rusage64 starter{};
  starter.stime_usec = 250;
  got->starterRusage().setUsage(starter);
  EXPECT_EQ(applyUsageUpdate(rec, "m2", *got), 1);
  got->rel_ref("test");
  EXPECT_EQ(st->machineStatus("m2")->dispatchUsage(), d2);
  EXPECT_EQ(d2->stepUsage.usage().utime_usec, 4000000);
  EXPECT_EQ(d2->starterUsage.usage().stime_usec, 250);
  EXPECT_EQ(d1->stepUsage.usage().utime_usec, 0) << "machine 1's usage is untouched";
  Status* numbered = usage(6);
  auto* own = new DispatchUsage();
  own->dispatchNumber = 7;
  numbered->setDispatchUsage(own);
  EXPECT_EQ(applyUsageUpdate(rec, "m1", *numbered), 1);
  numbered->rel_ref("test");
  EXPECT_EQ(st->machineStatus("m1")->dispatchUsage()->dispatchNumber, 7) << "a number sent is kept";
  for (Status* m : st->machineStatusList) m->state(Status::COMPLETED);
  for (int i = 0; i < 2; i++) rec->dequeueStep(i);
  rec->rel_stepRef("test");
  st->rel_ref("test");
}

}  // namespace
