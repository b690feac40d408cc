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

}  // namespace
}  // namespace bench
