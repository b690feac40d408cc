#include "bench/BenchOptions.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

const SizeTable kDefaults = {{"jobs", 2000}, {"runs", 20}, {"traced", 1}, {"wide", 15}};
const SizeTable kQuick = {{"jobs", 40}, {"wide", 0}};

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

TEST(BenchOptions, SwitchesAndSizesThatLeaveALineOutTakeZero) {
  // A switch (default 0 or 1) and a size whose quick value 0 leaves its line out take 0, as
  // their documentation says; a count does not.
  Sizes s;
  std::string error;
  ASSERT_EQ(parseSizes({"traced=0", "wide=0"}, kDefaults, kQuick, &s, &error), 0) << error;
  EXPECT_EQ(s["traced"], 0);
  EXPECT_EQ(s["wide"], 0);
  EXPECT_EQ(parseSizes({"runs=0"}, kDefaults, kQuick, &s, &error), -1);
  EXPECT_NE(error.find("from 1 to"), std::string::npos) << error;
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

TEST(BenchOptions, ThePeerIsTakenOutOfTheArguments) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* peer;
    std::vector<std::string> rest;
    const char* error;
  } cases[] = {
      {{}, 0, "", {}, ""},
      {{"jobs=5", "--quick"}, 0, "", {"jobs=5", "--quick"}, ""},
      {{"--peer", "slurm"}, 0, "slurm", {}, ""},
      {{"jobs=5", "--peer", "slurm", "--quick"}, 0, "slurm", {"jobs=5", "--quick"}, ""},
      {{"--peer"}, -1, "", {}, "needs the name"},
      {{"--peer", "--quick"}, -1, "", {}, "needs the name"},
      {{"--peer", "slurm", "--peer", "slurm"}, -1, "", {}, "twice"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::string peer = "unset", error;
    ASSERT_EQ(takePeer(&args, &peer, &error), c.rc) << c.args.size() << " " << error;
    if (c.rc == 0) {
      EXPECT_EQ(peer, c.peer);
      EXPECT_EQ(args, c.rest);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(args, c.args) << "a refused set of arguments is left as it was";
    }
  }
}

}  // namespace
}  // namespace bench
