// The startd under the gang scheduler, against the real daemon: it runs its gang execution
// engine with the configured slice length, hands it the steps it starts and the matrices it
// is sent, so two steps sharing one CPU in two slices are stopped and resumed in turn; a
// reconfiguration to another scheduler lets the engine go, and matrices take the "no GEE"
// path again.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qvapi/base/Clock.h"
#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/transaction/lib/GangMatrix.h"
#include "startd/testing/StartdHarness.h"

namespace {

using namespace startd_harness;

const char* const kNoGee = "Gang Scheduling Matrix received by Startd but no GEE is present";
const char* const kGangConfig =
    "SCHEDULER_TYPE = GANG\nGANG_MAX_MPL = 2\nGANG_TIME_SLICE = 3\nMAX_STARTERS = 2\nSTARTD_DEBUG = D_FULLDEBUG\n";

class StartdGeeTest : public StartdHarness {
 protected:
  // 104 with one matrix for localhost whose one CPU has these slices, committed now.
  std::vector<int> deliver(int64_t id, const std::vector<string>& slices) {
    auto* m = new GangSchedulingMatrix(0, id);
    m->get_ref("test");
    m->setCommitTime(static_cast<int64_t>(qv_time()));
    auto* ns = new NodeSchedule("localhost");
    ns->addCpu(slices);
    m->addNode(ns);
    Answers a;
    std::vector<int> got = send({order(
                                    tx::DeliverGangSchedulingMatrix,
                                    [m](QvStream& st) {
                                      Element* e = m;
                                      return st.route(e);
                                    },
                                    a, 1)},
                                a);
    m->rel_ref("test");
    return got;
  }
  static std::string stopped(const std::string& step) { return "with id " + step + "\n"; }
  static std::string resumed(const std::string& step) { return " " + step + "\n"; }
  // Lines of the log that begin with prefix and end with tail.
  int lines(const std::string& prefix, const std::string& tail) {
    std::string l = log();
    int n = 0;
    for (size_t at = l.find(prefix); at != std::string::npos; at = l.find(prefix, at + 1)) {
      size_t end = l.find('\n', at);
      if (end != std::string::npos && l.compare(end + 1 - tail.size(), tail.size(), tail) == 0) n++;
    }
    return n;
  }
};

TEST_F(StartdGeeTest, TheEngineTakesTheStartedStepsAndTheirMatrixAndSwitchesThemInTurn) {
  writeConfig(kGangConfig);
  startReady();
  ASSERT_TRUE(logHas("Gang execution engine started, time slices of 3 seconds")) << log();

  Answers js;
  EXPECT_EQ(send({jobStart(1, "", js), jobStart(2, "", js)}, js), (std::vector<int>{1, 1}));
  for (const char* id : {"localhost.1.0", "localhost.2.0"})
    ASSERT_TRUE(logHas(std::string("Step ") + id + " recorded by Gee, added to started list.")) << log();

  EXPECT_EQ(deliver(41, {"localhost.1.0", "localhost.2.0"}), std::vector<int>{1});
  ASSERT_TRUE(logHas("Gang Scheduling Matrix received by Startd\n")) << log();
  EXPECT_EQ(logCount(kNoGee), 0) << log();
  // Slice 0 names step 1: step 2 is stopped, resumed at the next boundary, when step 1 is
  // stopped; then step 1 comes back.
  const std::string stop = "stop: Suspended Starter ", resume = "resume: Resumed Starter ";
  struct Seen {
    const std::string& prefix;
    std::string tail;
  };
  for (const Seen& s : {Seen{stop, stopped("localhost.2.0")}, Seen{resume, resumed("localhost.2.0")},
                        Seen{stop, stopped("localhost.1.0")}, Seen{resume, resumed("localhost.1.0")}}) {
    SCOPED_TRACE(s.prefix + s.tail);
    EXPECT_TRUE(waitFor([&] { return lines(s.prefix, s.tail) >= 1; })) << log();
  }

  // Another scheduler: the engine goes, and a matrix is only logged.
  writeConfig("MAX_STARTERS = 2\nSTARTD_DEBUG = D_FULLDEBUG\n");
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(logHas("Gang execution engine stopped: the scheduler is not the gang scheduler")) << log();
  EXPECT_EQ(deliver(42, {"localhost.1.0"}), std::vector<int>{1});
  EXPECT_TRUE(logHas(kNoGee)) << log();
}

TEST_F(StartdGeeTest, WithOneTimeSliceTheStartdRunsNoEngineAndKeepsItsMatrices) {
  // GANG_MAX_MPL left at 1: every step runs in the one slice, so there is no engine.
  const std::string oneSlice = "SCHEDULER_TYPE = GANG\nMAX_STARTERS = 2\nSTARTD_DEBUG = D_FULLDEBUG\n";
  writeConfig(oneSlice);
  startReady();
  EXPECT_EQ(deliver(51, {"localhost.1.0"}), std::vector<int>{1});
  ASSERT_TRUE(logHas(kNoGee)) << log();
  EXPECT_EQ(logCount("Gang execution engine started"), 0) << log();

  // Two slices at a reconfiguration make the engine; back to one lets it go.
  writeConfig(kGangConfig);
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(logHas("Gang execution engine started, time slices of 3 seconds")) << log();
  EXPECT_EQ(deliver(52, {"localhost.1.0"}), std::vector<int>{1});
  ASSERT_TRUE(logHas("Gang Scheduling Matrix received by Startd\n")) << log();
  EXPECT_EQ(logCount(kNoGee), 1) << log();
  writeConfig(oneSlice);
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(logHas("Gang execution engine stopped: machines offer one time slice")) << log();
  EXPECT_EQ(deliver(53, {"localhost.1.0"}), std::vector<int>{1});
  EXPECT_TRUE(waitFor([&] { return logCount(kNoGee) == 2; })) << log();
}

}  // namespace
