/*
 * Checks that a result line is either printed in the exact agreed form or not at all, and that the
 * figures placed in it are computed as expected. Lines are built through the chained adders and
 * compared as text, then matched against kLineRegex, so the builder and the published pattern are
 * tested against each other. The ratio and percentile helpers are tested with small tables of
 * worked numbers.
 */
#include "bench/BenchLine.h"

#include <regex.h>

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace bench {
namespace {

// Uses the POSIX matcher with REG_EXTENDED, the dialect the pattern is declared in. REG_NEWLINE is
// not set, so $ matches only at the very end of the string and a trailing newline is refused.
bool matchesLineForm(const std::string& line) {
  regex_t re;
  EXPECT_EQ(regcomp(&re, kLineRegex, REG_EXTENDED | REG_NOSUB), 0);
  bool ok = regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

TEST(BenchLine, KeysKeepTheirOrderAndNumbersTheirDecimals) {
  BenchLine l("submit_throughput");
  // 1.23456 with three decimals is rounded to 1.235, not cut to 1.234.
  l.word("variant", "inproc").integer("jobs", 2000).decimal("seconds", 1.23456, 3).decimal("jobs_per_s", 1620.4, 1);
  ASSERT_TRUE(l.valid()) << l.error();
  EXPECT_EQ(l.text(), "BENCH submit_throughput variant=inproc jobs=2000 seconds=1.235 jobs_per_s=1620.4");
  EXPECT_TRUE(matchesLineForm(l.text()));
}

TEST(BenchLine, TheEnvironmentLineMatchesTheForm) {
  BenchLine l("env");
  // The commit is added as a word although it is all digits here, since an id may contain letters.
  // The kernel release shows why dots and dashes belong to the alphabet of values.
  l.word("commit", "4512256").word("build", "Release").integer("cpus", 8).word("kernel", "6.1.0-27-amd64");
  EXPECT_TRUE(matchesLineForm(l.text())) << l.text();
}

// Everything that would make a line a reader could misparse is refused, and the line is then
// empty rather than printed half-made.
TEST(BenchLine, RefusesWhatWouldBreakTheLineForm) {
  // The adders return a reference to the temporary line, and each case copies it before that
  // temporary is destroyed.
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
    // A line without keys has recorded no error, so valid() stays true; text() is empty only
    // because the line contains no equals sign.
    if (std::string(c.what) != "no key at all") {
      EXPECT_FALSE(c.line.valid()) << c.what;
    }
  }
}

TEST(BenchLine, LinesThatDoNotMatchTheForm) {
  // Each string breaks one part of the form: no key, no value, a trailing blank, the wrong prefix,
  // a bare number in place of a pair, a failure message, and a newline at the end.
  for (const char* bad : {"BENCH x", "BENCH x jobs=", "BENCH x jobs=1 ", "bench x jobs=1", "BENCH x jobs=1 2",
                          "FAILED x: no schedd", "BENCH x jobs=1\n"})
    EXPECT_FALSE(matchesLineForm(bad)) << bad;
}

// A line compared with a peer: ours first, then the peer's name, its figures and the ratio,
// all in the line form.
TEST(BenchLine, PeerKeysFollowOursAndKeepTheLineForm) {
  // The expected ratios can be checked by hand: the rate gives 60 / 8 = 7.500, and the latency
  // turns the division round, 959 / 40 = 23.975.
  struct Case {
    const char* what;
    BenchLine line;
    const char* want;
  } cases[] = {
      {"rate",
       BenchLine("e2e_throughput")
           .integer("jobs", 300)
           .integer("max_starters", 8)
           .decimal("jobs_per_s", 60.0, 2)
           .word("peer", "slurm")
           .decimal("peer_jobs_per_s", 8.0, 2)
           .decimal("ratio", peerRatio(60.0, 8.0, Better::kHigher), 3),
       "BENCH e2e_throughput jobs=300 max_starters=8 jobs_per_s=60.00 peer=slurm peer_jobs_per_s=8.00 ratio=7.500"},
      {"latency",
       BenchLine("submit_to_running")
           .decimal("median_ms", 40.0, 1)
           .word("peer", "slurm")
           .decimal("peer_median_ms", 959.0, 1)
           .decimal("ratio", peerRatio(40.0, 959.0, Better::kLower), 3),
       "BENCH submit_to_running median_ms=40.0 peer=slurm peer_median_ms=959.0 ratio=23.975"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.line.valid()) << c.what << ": " << c.line.error();
    EXPECT_EQ(c.line.text(), c.want) << c.what;
    EXPECT_TRUE(matchesLineForm(c.line.text())) << c.what;
  }
  // A ratio over a zero figure is refused, not printed as inf.
  BenchLine zero("e2e_throughput");
  // The zero divisor makes peerRatio() return NaN, and decimal() records the error. The good
  // jobs_per_s key added before it does not save the line.
  zero.decimal("jobs_per_s", 5.0, 2).decimal("ratio", peerRatio(5.0, 0.0, Better::kHigher), 3);
  EXPECT_FALSE(zero.valid());
  EXPECT_EQ(zero.text(), "");
}

// The same pair of figures in both orders shows the direction: latencies of 40 against 960 give
// 24, and 960 against 40 give 1/24.
TEST(PeerRatio, AboveOneMeansOursIsBetter) {
  struct Case {
    double ours, peers;
    Better better;
    double want;
  } cases[] = {
      {60, 8, Better::kHigher, 7.5},    // our rate is higher
      {4, 8, Better::kHigher, 0.5},     // our rate is lower
      {40, 960, Better::kLower, 24.0},  // our latency is lower
      {960, 40, Better::kLower, 1.0 / 24}, {10, 10, Better::kHigher, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(peerRatio(c.ours, c.peers, c.better), c.want) << c.ours << " " << c.peers;
  // The divisor depends on the direction, so for kLower it is our own figure of 0 that is refused.
  // A negative divisor is refused as well, although the quotient would be finite.
  for (const auto& [ours, peers, better] : {std::tuple{1.0, 0.0, Better::kHigher}, std::tuple{0.0, 5.0, Better::kLower},
                                            std::tuple{1.0, -2.0, Better::kHigher}})
    EXPECT_FALSE(std::isfinite(peerRatio(ours, peers, better))) << ours << " " << peers;
}

// Exact comparison works because the result is one of the sample's own values. The last rows show
// the rounding up: 0.9 of 10 values is rank 9, while 0.9 of 11 is 9.9 and becomes rank 10.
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
