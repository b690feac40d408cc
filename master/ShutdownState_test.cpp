/*
 * Plays short request sequences against a fresh ShutdownState and compares the returned actions,
 * the final flag and the exit code. Each letter of a row stands for one call.
 */
#include "master/ShutdownState.h"

#include <gtest/gtest.h>

namespace {

using A = ShutdownState;

TEST(ShutdownStateTest, OnlyTheFirstRequestStartsAnything) {
  struct Row {
    const char* what;
    std::vector<char> requests;  // s shutdown, r recycle, e exit(2), f recycle failed
    std::vector<A::Action> expect;
    int exitCode;
  } rows[] = {
      {"second SIGTERM", {'s', 's'}, {A::kStartShutdown, A::kNothing}, 0},
      {"exit during a shutdown", {'s', 'e'}, {A::kStartShutdown, A::kExitAtOnce}, 0},
      {"recycle after a shutdown began", {'s', 'r'}, {A::kStartShutdown, A::kNothing}, 0},
      {"SIGTERM after a recycle began", {'r', 's'}, {A::kStartRecycle, A::kNothing}, 0},
      {"exit before anything", {'e'}, {A::kShutdownNow}, 2},
      {"failed recycle, then the shutdown", {'r', 'f', 's'}, {A::kStartRecycle, A::kNothing, A::kStartShutdown}, 0},
      {"giving up on a daemon", {'g'}, {A::kStartShutdown}, 1},
      {"giving up, then a signal's shutdown", {'g', 's'}, {A::kStartShutdown, A::kNothing}, 1},
  };
  for (const Row& r : rows) {
    ShutdownState st;
    std::vector<A::Action> got;
    for (char c : r.requests) {
      switch (c) {
        case 's': got.push_back(st.requestShutdown()); break;
        // The letter g is the shutdown after giving up on a daemon, with status 1; a plain
        // shutdown that follows must not put the status back to 0.
        case 'g': got.push_back(st.requestShutdown(1)); break;
        case 'r': got.push_back(st.requestRecycle()); break;
        case 'e': got.push_back(st.requestExit(2)); break;
        case 'f':
          st.recycleFailed();
          // recycleFailed returns nothing, so kNothing fills its place and keeps got in step with
          // the requests.
          got.push_back(A::kNothing);
          break;
      }
    }
    EXPECT_EQ(got, r.expect) << r.what;
    EXPECT_TRUE(st.shuttingDown()) << r.what;
    EXPECT_EQ(st.exitCode(), r.exitCode) << r.what;
  }
}

}  // namespace
