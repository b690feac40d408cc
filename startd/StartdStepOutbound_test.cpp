// The retry decisions of the transactions the startd sends a step's starter.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "qvapi/model/Limits.h"
#include "startd/StartdStep.h"
#include "startd/StartdStepOutbound.h"

namespace {

// JobStep (128) and JobLimit (78) are tried four times in all: after the first three failures
// they go again, after the fourth they are given up.
TEST(StartdStepOutbound, JobStepAndJobLimitAreTriedFourTimes) {
  struct Case {
    const char* name;
    std::function<StartdOutboundTransaction*(StartdStep*)> make;
  } cases[] = {
      {"JobStep", [](StartdStep* s) { return new JobStepOutboundTransaction(s); }},
      {"JobLimit", [](StartdStep* s) { return new JobLimitOutboundTransaction(s, 1, QvLimit(QvLimit::CPU)); }},
  };
  for (const Case& c : cases) {
    StartdStep* step = new StartdStep();
    step->get_ref("test");
    std::unique_ptr<StartdOutboundTransaction> tx(c.make(step));
    int again = 0;
    for (int failed = 1; failed <= 6; failed++) {
      if (tx->reInit(failed) != 1) break;
      again++;
    }
    EXPECT_EQ(again, 3) << c.name << ": attempts after the first";
    EXPECT_EQ(tx->reinitRc(), 0) << c.name;
    tx.reset();
    step->rel_ref("test");
  }
}

}  // namespace
