/*
 * Runs each report's exchange into memory and decodes the bytes to check what a receiver would
 * get. A table gives each factory's expected number, retry limit and content check. Each case
 * makes two transactions, one to count the tries and one to send.
 */
#include "qvapi/transaction/OutboundTransAction.h"
#include "starter/StepReports.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/stream/datum.h"

namespace {

// A step of job 15 in state RUNNING on this machine.
class StepReportsTest : public ::testing::Test {
 protected:
  // The fixture holds one reference on the job, which TearDown gives back; step_ is a plain
  // pointer used while that reference is held.
  void SetUp() override {
    job_ = new Job();
    job_->get_ref("test");
    job_->setScheddHost("localhost");
    job_->setNumber(15);
    step_ = new Step();
    step_->setName("0");
    job_->addStep(step_);
    step_->addMachineStatus("localhost")->state(Status::RUNNING);
  }
  void TearDown() override { job_->rel_ref("test"); }

  // What tx writes on a stream: the exchange runs over memory, so it ends at the
  // acknowledgement nobody sends; the bytes before it are the report.
  MemoryStream* sent(StepReportOutboundTransaction* tx) {
    tx->get_ref("test");
    // The stream is a member because the transaction gets only a raw pointer to it and the result
    // is built from its bytes after the transaction is released.
    out_ = std::make_unique<MemoryStream>();
    tx->setStream(out_.get());
    tx->do_command();
    tx->rel_ref("test");
    // The caller owns the new stream and must finish with it before the next call, which replaces
    // out_.
    return new MemoryStream(out_->bytes(), out_->size());
  }

  Job* job_ = nullptr;
  Step* step_ = nullptr;
  std::unique_ptr<MemoryStream> out_;
};

TEST_F(StepReportsTest, EachReportIsItsNumberTheStepIdAndItsContent) {
  const std::string id = step_->id().c_str();
  struct Case {
    const char* name;
    std::function<StepReportOutboundTransaction*()> make;
    int number;
    int retries;
    std::function<void(MemoryStream&)> content;
  } cases[] = {
      {"status (63)", [&] { return StepReportOutboundTransaction::stepStatus(step_); }, 63, 3,
       [](MemoryStream& in) {
         datum buffer;
         // A failed ASSERT leaves only this lambda; the loop still goes on to the remaining cases.
         ASSERT_TRUE(in.route(buffer));
         Step* back = new Step();
         back->get_ref("test");
         MemoryStream inner(&buffer, QvStream::DECODE);
         inner.setRouteWord(routeWord(kOriginStarter, kOriginStartd, tx::JobStatus));
         ASSERT_TRUE(inner.route(back));
         ASSERT_GT(back->machineStatusList.count(), 0);
         EXPECT_EQ(back->machineStatusList.at(0)->state(), Status::RUNNING);
         back->rel_ref("test");
       }},
      {"master task started (116)", [&] { return StepReportOutboundTransaction::masterTaskStarted(id.c_str(), 4242); },
       116, 3,
       [](MemoryStream& in) {
         int pid = -1;
         ASSERT_TRUE(in.route(pid));
         EXPECT_EQ(pid, 4242);
       }},
      {"user tasks terminated (117)", [&] { return StepReportOutboundTransaction::userTasksTerminated(id.c_str()); },
       117, 10, [](MemoryStream& in) { EXPECT_EQ(in.remaining(), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepReportOutboundTransaction* tx = c.make();
    EXPECT_EQ(tx->number(), c.number);
    // Tries again while the report's retry limit allows, then gives up.
    tx->get_ref("test");
    // With a limit of 3, reInit answers 1 for tries 1, 2 and 3 and refuses the fourth, so tries
    // ends at 3. The cap of 100 turns a limit that never ends into a failed check instead of a
    // hang.
    int tries = 0;
    while (tx->reInit(tries + 1) == 1 && tries < 100) tries++;
    EXPECT_EQ(tries, c.retries);
    tx->rel_ref("test");

    // A second, fresh transaction, since the first has used up its retries and been released.
    std::unique_ptr<MemoryStream> in(sent(c.make()));
    in->decode();
    string got;
    ASSERT_TRUE(in->route(got));
    EXPECT_EQ(std::string(got.c_str()), id);
    c.content(*in);
  }
}

}  // namespace
