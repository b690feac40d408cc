// A Gridframe step's placement fields (allocated shape, connection, error text) and node mode:
// which transfers carry them, that a step without them is written as before, and that a job
// queue record written before they existed still loads.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qvapi/base/RouteWord.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

constexpr unsigned kStore = 0x26000000u;

// Every transfer a placed step takes: the queue file and history, the start order from the
// negotiator through the schedd and startd to the starter, the schedd's jobs sent to a
// restarted negotiator, and the job query answers.
struct Route {
  const char* what;
  unsigned word;
};
const Route kRoutes[] = {
    {"job queue store", kStore},
    {"history", 0x27000000u},
    {"dispatch", 0x22000000u},
    {"start order to the schedd", routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart)},
    {"start order to the startd", routeWord(kOriginSchedd, kOriginStartd, tx::JobStart)},
    {"job to the starter", routeWord(kOriginStartd, kOriginStarter, tx::SendJobStepCmd)},
    {"job from the schedd to the starter", routeWord(kOriginSchedd, kOriginStarter, tx::SendJobStepCmd)},
    {"every job to a restarted negotiator", routeWord(kOriginSchedd, kOriginNegotiator, tx::SendAllJobs)},
    {"negotiator's job query answer", routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs)},
};

void place(Step& s) {
  s.type = Step::GRIDFRAME;
  s.gfPartitionId = "GFP3";
  s.gfAllocatedSize = 1024;
  s.gfAllocatedShape = Size3D{2, 1, 1};
  s.gfAllocatedConnection = 1;
  s.gfErrorText = "Error booting partition GFP2. Step returned to idle.";
  s.stepVars().gfNodeMode = 1;
}

TEST(StepGridframe, PlacementAndNodeModeTravelWithEveryTransfer) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.what);
    Step s;
    s.setNumber(2);
    place(s);
    Step* back = model_test::roundTrip(s, r.word);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->gfPartitionId.c_str(), "GFP3");
    EXPECT_EQ(back->gfAllocatedSize, 1024);
    EXPECT_EQ(back->gfAllocatedShape, (Size3D{2, 1, 1}));
    EXPECT_EQ(back->gfAllocatedConnection, 1);
    EXPECT_STREQ(back->gfErrorText.c_str(), "Error booting partition GFP2. Step returned to idle.");
    // The node mode is the submitted request: it reaches every daemon, not the listings.
    const bool query = r.word == routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs);
    EXPECT_EQ(back->stepVars().gfNodeMode, query ? 0 : 1);
    back->rel_ref("roundTrip");
  }
}

// Another step type is written as before: each placement field only when set (mesh, 0, is a
// connection like any other; -1 is none). A Gridframe step always carries all three.
TEST(StepGridframe, PlacementFieldsAreWrittenForGridframeStepsAndWhenSet) {
  // The attribute numbers 40137, 40138 and 40139 as a pair's first word.
  const char* const words[] = {"00009CC9 ", "00009CCA ", "00009CCB "};
  struct Case {
    const char* what;
    int type;
    Size3D shape;
    int connection;
    const char* error;
    bool sent[3];
  } cases[] = {
      {"serial step", Step::SERIAL, {0, 0, 0}, -1, "", {false, false, false}},
      {"serial step, mesh", Step::SERIAL, {0, 0, 0}, 0, "", {false, true, false}},
      {"serial step, shape", Step::SERIAL, {1, 2, 2}, -1, "", {true, false, false}},
      {"serial step, error", Step::SERIAL, {0, 0, 0}, -1, "e", {false, false, true}},
      {"Gridframe step not placed", Step::GRIDFRAME, {0, 0, 0}, -1, "", {true, true, true}},
      {"Gridframe step, small partition", Step::GRIDFRAME, {0, 0, 0}, 0, "", {true, true, true}},
      {"Gridframe step, large partition", Step::GRIDFRAME, {1, 2, 2}, 1, "", {true, true, true}},
      {"Gridframe step, failed boot",
       Step::GRIDFRAME,
       {0, 0, 0},
       -1,
       "Error booting partition GFP1. Step returned to idle.",
       {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Step s;
    s.setNumber(1);
    s.type = c.type;
    s.gfAllocatedShape = c.shape;
    s.gfAllocatedConnection = c.connection;
    s.gfErrorText = c.error;
    MemoryStream out;
    {
      RouteWordScope scope(out, kStore);
      Element* e = &s;
      ASSERT_TRUE(out.route(e));
    }
    const std::string hex = element_test::hex(out);
    for (int i = 0; i < 3; i++) EXPECT_EQ(hex.find(words[i]) != std::string::npos, c.sent[i]) << words[i] << hex;
    Step* back = model_test::roundTrip(s, kStore);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->gfAllocatedShape, c.shape);
    EXPECT_EQ(back->gfAllocatedConnection, c.connection);
    EXPECT_STREQ(back->gfErrorText.c_str(), c.error);
    back->rel_ref("roundTrip");
  }
}

// The schedd decodes the negotiator's start order into the step it holds: a placement the
// negotiator cleared (the step went back to Idle and now runs on a small partition, without a
// failure) is cleared in the schedd's copy too, not kept from the run before.
TEST(StepGridframe, AStartOrderDecodedIntoTheScheddsStepReplacesTheLastPlacement) {
  auto* held = new Step;
  held->get_ref("test");
  held->setNumber(0);
  place(*held);
  Step order;
  order.setNumber(0);
  order.type = Step::GRIDFRAME;
  order.gfPartitionId = "GFP4";
  order.gfAllocatedSize = 32;
  order.gfAllocatedConnection = 0;
  MemoryStream out;
  {
    RouteWordScope scope(out, routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart));
    Element* e = &order;
    ASSERT_TRUE(out.route(e));
  }
  MemoryStream in(out.bytes(), out.size());
  Element* e = held;
  ASSERT_EQ(Element::route_decode(in, e), 1);
  EXPECT_STREQ(held->gfPartitionId.c_str(), "GFP4");
  EXPECT_EQ(held->gfAllocatedSize, 32);
  EXPECT_EQ(held->gfAllocatedShape, (Size3D{0, 0, 0}));
  EXPECT_EQ(held->gfAllocatedConnection, 0);
  EXPECT_TRUE(held->gfErrorText.empty()) << held->gfErrorText.c_str();
  held->rel_ref("test");
}

std::vector<char> legacyRecord() {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/qvapi/model/testdata/gridframe_job_before_allocation.hex");
  std::string line, hex;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') hex += line;
  std::vector<char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A queue file written before steps carried their placement still loads: the step keeps what
// it had and reads as not placed by shape or connection, with no error text and node mode CO.
TEST(StepGridframe, AJobQueueRecordFromBeforeThePlacementFieldsLoads) {
  const std::vector<char> bytes = legacyRecord();
  ASSERT_GT(bytes.size(), 100u);
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  ElementPtr e = Element::route_decode(in);
  Job* job = element_cast<Job>(e).release();
  ASSERT_NE(job, nullptr);
  job->get_ref("test");
  ASSERT_EQ(job->stepList().size(), 1);
  Step* s = job->stepList().step(0);
  EXPECT_EQ(s->type, Step::GRIDFRAME);
  EXPECT_EQ(s->state(), STATE_RUNNING);
  EXPECT_STREQ(s->gfPartitionId.c_str(), "GFP1");
  EXPECT_EQ(s->gfAllocatedSize, 1024);
  EXPECT_EQ(s->gfPartitionState, 2);
  EXPECT_EQ(s->gfBridgeJob, 7);
  EXPECT_EQ(s->stepVars().gfShape, (Size3D{2, 1, 1}));
  EXPECT_EQ(s->stepVars().flags & StepVars::GF_ROTATE, 0);
  EXPECT_EQ(s->gfAllocatedShape, (Size3D{0, 0, 0}));
  EXPECT_EQ(s->gfAllocatedConnection, -1);
  EXPECT_TRUE(s->gfErrorText.empty());
  EXPECT_EQ(s->stepVars().gfNodeMode, 0);

  // Placed again, it keeps the new fields through the store.
  s->gfAllocatedShape = Size3D{2, 1, 1};
  s->gfAllocatedConnection = 0;
  Job* again = model_test::roundTrip(*job, kStore);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->stepList().step(0)->gfAllocatedShape, (Size3D{2, 1, 1}));
  EXPECT_EQ(again->stepList().step(0)->gfAllocatedConnection, 0);
  again->rel_ref("roundTrip");
  job->rel_ref("test");
}

}  // namespace
