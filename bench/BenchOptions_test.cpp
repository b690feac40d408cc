#include "bench/BenchOptions.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

const SizeTable kDefaults = {{"jobs", 2000}, {"runs", 20}};
const SizeTable kQuick = {{"jobs", 40}};

TEST(BenchOptions, QuickAndOverridesCombine) {
  struct Case {
    std::vector<std::string> args;
    long long jobs, runs;
    bool quick;
  } cases[] = {
      {{}, 2000, 20, false},
      {{"--quick"}, 40, 20, true},
      {{"jobs=7"}, 7, 20, false},
      // An override wins over the quick size, whatever the order.
      {{"jobs=7", "--quick"}, 7, 20, true},
      {{"--quick", "runs=3"}, 40, 3, true},
  };
  for (const Case& c : cases) {
    Sizes s;
    std::string error;
    ASSERT_EQ(parseSizes(c.args, kDefaults, kQuick, &s, &error), 0) << error;
    EXPECT_EQ(s["jobs"], c.jobs);
    EXPECT_EQ(s["runs"], c.runs);
    EXPECT_EQ(s.quick, c.quick);
  }
}

TEST(BenchOptions, BadArgumentsAreRefusedByName) {
  struct Case {
    const char* arg;
    const char* named;
  } cases[] = {
      {"job=5", "unknown size \"job\""}, {"jobs=", "bad value"},   {"jobs=five", "bad value"},
      {"jobs=0", "bad value"},           {"jobs=-3", "bad value"}, {"jobs=12x", "bad value"},
      {"jobs", "bad argument"},          {"=5", "bad argument"},   {"jobs=999999999999", "bad value"},
  };
  for (const Case& c : cases) {
    Sizes s;
    s.values = {{"untouched", 1}};
    std::string error;
    EXPECT_EQ(parseSizes({c.arg}, kDefaults, kQuick, &s, &error), -1) << c.arg;
    EXPECT_NE(error.find(c.named), std::string::npos) << c.arg << ": " << error;
    EXPECT_EQ(s["untouched"], 1) << c.arg << ": a refused set of options leaves the old sizes";
  }
}

}  // namespace
}  // namespace bench
