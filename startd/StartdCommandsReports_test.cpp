// The retry decisions of the startd's reports to the central manager: a machine report (20)
// is tried four times in all, the adapter list (120) until it gets through, the gang matrix
// request (108) three times; none is tried again once the startd is shutting down.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "startd/Startd.h"
#include "startd/StartdCommandsReports.h"

namespace {

TEST(StartdReports, MachineReportsAreTriedFourTimesAndNothingIsRetriedWhileShuttingDown) {
  Startd startd;
  struct Case {
    const char* name;
    std::function<OutboundTransAction*()> make;
    int againWhileRunning;  // attempts after the first of six failures
  } cases[] = {
      {"SendContext (20)", [&] { return new SendContextOutboundTransaction(startd, nullptr); }, 3},
      {"SendAllAdapters (120)", [&] { return new SendAllAdaptersOutboundTransaction(startd, nullptr, 3, 0); }, 6},
      {"RequestMatrix (108)", [&] { return new RequestMatrixOutboundTransaction(startd); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startd.TEST_setShuttingDown(false);
    std::unique_ptr<OutboundTransAction> tx(c.make());
    int again = 0;
    for (int failed = 1; failed <= 6; failed++) again += tx->reInit(failed) == 1;
    EXPECT_EQ(again, c.againWhileRunning);
    std::unique_ptr<OutboundTransAction> late(c.make());
    startd.TEST_setShuttingDown(true);
    EXPECT_EQ(late->reInit(1), 0) << "none while shutting down";
  }
  startd.TEST_setShuttingDown(false);
}

}  // namespace
