#include "bench/simstartd/StartCounts.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

// The status line reads back as it was printed, with and without the optional step.
TEST(StartCounts, LineReadsBack) {
  const StartCounts cases[] = {
      {},
      {20, 20, 0, 0, ""},
      {26, 20, 6, 0, ""},
      {3, 2, 0, 1, "vm.example.org.12.0"},
  };
  for (const StartCounts& c : cases) {
    StartCounts back{99, 99, 99, 99, "x"};
    ASSERT_TRUE(parseStartCounts(startCountsLine(c), &back)) << startCountsLine(c);
    EXPECT_EQ(back, c) << startCountsLine(c);
  }
}

// The last line counts; other output (diagnostics share the file) is passed over.
TEST(StartCounts, LastLineOfMixedOutputCounts) {
  StartCounts first{10, 10, 0, 0, ""}, last{21, 20, 1, 0, ""};
  std::string text = "ready 20\n" + startCountsLine(first) + "\nqv_bench_startd: cannot connect\njobstart 12\n" +
                     startCountsLine(last) + "\n";
  StartCounts got;
  ASSERT_TRUE(parseStartCounts(text, &got));
  EXPECT_EQ(got, last);
}

TEST(StartCounts, NoLineIsNotFound) {
  StartCounts got{5, 5, 0, 0, ""};
  EXPECT_FALSE(parseStartCounts("ready 20\njobstart 12\n", &got));
  EXPECT_EQ(got, (StartCounts{5, 5, 0, 0, ""}));
}

// Each move line reads back, in order, from output that holds other lines too.
TEST(StartCounts, MovedStepLinesReadBackInOrder) {
  const std::vector<MovedStep> moves = {
      {"vm.12.0", "sim00012", "sim00345"},
      {"vm.example.org.7.3", "sim00001", "sim00002"},
      {"vm.12.0", "sim00345", "sim00012"},
  };
  std::string text = "ready 1000\n";
  for (const MovedStep& m : moves) text += movedStepLine(m) + "\njobstart orders=3 steps=2 repeats=0 elsewhere=1\n";
  EXPECT_EQ(parseMovedSteps(text), moves);
  EXPECT_TRUE(parseMovedSteps("ready 20\n" + startCountsLine({3, 2, 0, 1, "vm.1.0"}) + "\n").empty());
}

// A move is explained only by the negotiator's line that a machine of that very step was lost.
TEST(StartCounts, OnlyALostMachineOfTheStepExplainsItsMove) {
  const MovedStep moved{"vm.12.0", "sim00012", "sim00345"};
  struct Case {
    const char* log;
    bool explained;
  } cases[] = {
      {"", false},
      // The line pass 3 of the machine monitor writes before it tells the schedd.
      {"cm_machine sim00012 down\ncm_step vm.12.0 added to to_be_added_steps, mode 0\n", true},
      // Another step lost its machine, one whose id begins like this one's, or only the
      // machine went down (nothing was told to the schedd of this step).
      {"cm_step vm.13.0 added to to_be_added_steps, mode 0\n", false},
      {"cm_step vm.12.01 added to to_be_added_steps, mode 0\n", false},
      {"cm_machine sim00012 down\n", false},
      // The trace of the dispatch itself says nothing of a lost machine.
      {"Machine sim00345 assigned to step vm.12.0 as processor 1.\n", false},
  };
  for (const Case& c : cases) {
    std::vector<MovedStep> left = unexplainedMoves({moved}, c.log);
    EXPECT_EQ(left.empty(), c.explained) << c.log;
    if (!c.explained) {
      EXPECT_EQ(left, std::vector<MovedStep>{moved}) << c.log;
    }
  }
}

// The line counts only inside the range asked: a machine lost before a step's first placement
// or after its second does not explain that second one.
TEST(StartCounts, ALostMachineCountsOnlyInsideItsRange) {
  const std::string first = "Machine sim00012 assigned to step vm.12.0 as processor 1.\n";
  const std::string lost = "cm_step vm.12.0 added to to_be_added_steps, mode 0\n";
  const std::string log = first + lost + "Machine sim00345 assigned to step vm.12.0 as processor 1.\n";
  struct Case {
    size_t begin, end;
    bool lost;
  } cases[] = {
      {0, std::string::npos, true},
      {first.size(), first.size() + lost.size(), true},
      {first.size() + 1, log.size(), false},
      {0, first.size(), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(machineOfStepLost(log, "vm.12.0", c.begin, c.end), c.lost) << c.begin << " " << c.end;
  EXPECT_FALSE(machineOfStepLost(log, "vm.1.0", 0));
}

// Of several moves, those of steps without the line are left, in their order.
TEST(StartCounts, UnexplainedMovesKeepTheirOrder) {
  const std::vector<MovedStep> moves = {
      {"vm.1.0", "sim00001", "sim00002"}, {"vm.2.0", "sim00002", "sim00001"}, {"vm.3.0", "sim00003", "sim00004"}};
  const std::string log = "cm_step vm.2.0 added to to_be_added_steps, mode 0\n";
  EXPECT_EQ(unexplainedMoves(moves, log), (std::vector<MovedStep>{moves[0], moves[2]}));
  EXPECT_TRUE(unexplainedMoves({}, log).empty());
}

}  // namespace
}  // namespace bench
