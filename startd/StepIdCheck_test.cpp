/*
 * Feeds tables of good and bad ids to the check and to the host split, printing the id when a case
 * fails.
 */
#include "startd/StepIdCheck.h"

#include <gtest/gtest.h>

namespace {

// "host.1" fails for want of a second dot, and 12345678901 because it is longer than nine digits.
TEST(StepIdCheck, AcceptsOnlyHostJobStep) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {
      {"node1.12.0", true},
      {"node-1.example.com.3.14", true},
      {"localhost.1.0", true},
      {"../x.1.0", false},
      {"a/b.1.0", false},
      {"host..x.1.0", false},
      {".host.1.0", false},
      {"host.1", false},
      {"host.x.0", false},
      {"host.1.-2", false},
      {"host.1. 2", false},
      {"host.1.0/", false},
      {"host..1.0", false},
      {"", false},
      {"host.12345678901.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidStepId(c.id), c.ok) << c.id;
  EXPECT_FALSE(isValidStepId(nullptr));
}

// A refused id gives no partial host: "host.1" yields "", not "host".
TEST(StepIdCheck, HostPartOfAValidIdOnly) {
  struct Case {
    const char* id;
    const char* host;
  } cases[] = {
      {"node1.12.0", "node1"},
      {"node-1.example.com.3.14", "node-1.example.com"},
      {"../x.1.0", ""},
      {"host.1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stepIdHost(c.id), c.host) << c.id;
  EXPECT_EQ(stepIdHost(nullptr), "");
}

}  // namespace
