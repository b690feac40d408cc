#include "bench/BenchLine.h"

#include <regex.h>

#include <gtest/gtest.h>

#include <cmath>

namespace bench {
namespace {

bool matchesLineForm(const std::string& line) {
  regex_t re;
  EXPECT_EQ(regcomp(&re, kLineRegex, REG_EXTENDED | REG_NOSUB), 0);
  bool ok = regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

TEST(BenchLine, KeysKeepTheirOrderAndNumbersTheirDecimals) {
  BenchLine l("submit_throughput");
  l.word("variant", "inproc").integer("jobs", 2000).decimal("seconds", 1.23456, 3).decimal("jobs_per_s", 1620.4, 1);
  ASSERT_TRUE(l.valid()) << l.error();
  EXPECT_EQ(l.text(), "BENCH submit_throughput variant=inproc jobs=2000 seconds=1.235 jobs_per_s=1620.4");
  EXPECT_TRUE(matchesLineForm(l.text()));
}

TEST(BenchLine, TheEnvironmentLineMatchesTheForm) {
  BenchLine l("env");
  l.word("commit", "4512256").word("build", "Release").integer("cpus", 8).word("kernel", "6.1.0-27-amd64");
  EXPECT_TRUE(matchesLineForm(l.text())) << l.text();
}

// Everything that would make a line a reader could misparse is refused, and the line is then
// empty rather than printed half-made.
TEST(BenchLine, RefusesWhatWouldBreakTheLineForm) {
  struct Case {
    const char* what;
    BenchLine line;
  } cases[] = {
      {"blank in a word", BenchLine("x").word("variant", "two words")},
      {"equals in a word", BenchLine("x").word("variant", "a=b")},
      {"empty word", BenchLine("x").word("variant", "")},
      {"upper-case key", BenchLine("x").integer("Jobs", 1)},
      {"key with a dash", BenchLine("x").integer("max-starters", 1)},
      {"bad name", BenchLine("Sub mit").integer("jobs", 1)},
      {"not a number", BenchLine("x").decimal("seconds", std::nan(""), 3)},
      {"infinite", BenchLine("x").decimal("jobs_per_s", 1.0 / 0.0, 1)},
      {"no key at all", BenchLine("x")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line.text(), "") << c.what;
    if (std::string(c.what) != "no key at all") {
      EXPECT_FALSE(c.line.valid()) << c.what;
    }
  }
}

TEST(BenchLine, LinesThatDoNotMatchTheForm) {
  for (const char* bad : {"BENCH x", "BENCH x jobs=", "BENCH x jobs=1 ", "bench x jobs=1", "BENCH x jobs=1 2",
                          "FAILED x: no schedd", "BENCH x jobs=1\n"})
    EXPECT_FALSE(matchesLineForm(bad)) << bad;
}

TEST(Percentile, NearestRankOfTheSample) {
  struct Case {
    std::vector<double> sample;
    double fraction, want;
  } cases[] = {
      {{}, 0.5, 0},
      {{7}, 0.9, 7},
      {{5, 1, 4, 2, 3}, 0.5, 3},
      {{5, 1, 4, 2, 3}, 0.0, 1},
      {{5, 1, 4, 2, 3}, 1.0, 5},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.9, 9},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.5, 5},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0.9, 10},
  };
  for (const Case& c : cases)
    EXPECT_EQ(percentile(c.sample, c.fraction), c.want) << c.sample.size() << " " << c.fraction;
}

}  // namespace
}  // namespace bench
