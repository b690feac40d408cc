/*
 * Runs a table of environments through startdEnvironment and compares the whole result, order
 * included.
 */
#include "startd/StartdEnviron.h"

#include <gtest/gtest.h>

namespace {

TEST(StartdEnviron, PathIsExtendedOrDefaulted) {
  struct Case {
    std::vector<const char*> in;
    std::vector<std::string> want;
  } cases[] = {
      {{"HOME=/root", "PATH=/usr/bin"}, {"HOME=/root", "PATH=/usr/bin:/etc:/usr/etc"}},
      {{"HOME=/root"}, {"HOME=/root", "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}},
      {{}, {"PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}},
      // Only the first four characters are looked at, as the starters expect.
      {{"PATHEXT=x"}, {"PATHEXT=x:/etc:/usr/etc"}},
  };
  for (auto& c : cases) {
    std::vector<char*> env;
    for (const char* e : c.in) env.push_back(const_cast<char*>(e));
    // The loop under test stops at this null; in the empty case it is the sole element, so data()
    // still points at a valid array.
    env.push_back(nullptr);
    EXPECT_EQ(startdEnvironment(env.data()), c.want);
  }
}

}  // namespace
