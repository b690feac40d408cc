/*
 * Checks the host name functions against a fixed official name, so the results do not depend on
 * the machine or its resolver. The fixture sets that name before each test and clears it
 * afterwards, because the name is process-wide state.
 */
#include "qvapi/base/hostname.h"

#include <gtest/gtest.h>

namespace {
class HostnameTest : public ::testing::Test {
 protected:
  // Mixed case on purpose: the expected lower-case names show that the setter folds them.
  void SetUp() override { setOfficialHostname("Node1.Example.COM"); }
  void TearDown() override { setOfficialHostname(nullptr); }
};

TEST_F(HostnameTest, OfficialNameAndDomain) {
  EXPECT_EQ(OfficialHostname(), "node1.example.com");
  EXPECT_EQ(getDomain(), "example.com");
  // Replaces the name within the test, showing that the domain is worked out again at each call
  // and not kept from the first one.
  setOfficialHostname("loner");
  EXPECT_EQ(getDomain(), "");
  EXPECT_EQ(formFullHostname("other"), "other");  // no domain to add
}

TEST_F(HostnameTest, NameCompareTable) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"node2", "node2", true},
      {"NODE2.example.com", "node2.EXAMPLE.com", true},
      {"node2", "node2.example.com", true},  // short form in the local domain
      {"node2.example.com", "node2", true},
      {"node2", "node2.other.org", false},  // short form of a host elsewhere
      {"node2", "node3.example.com", false},
      {"node2.a.example.com", "node2.example.com", false},
      {"node2.other.org", "node2.example.com", false},
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "127.0.0.3", false},
      {"", "", false},
      {nullptr, "node2", false},
  };
  for (const Case& c : cases) {
    // Only a is guarded for printing, so a new row may have a null a but needs a non-null b.
    EXPECT_EQ(nameCompare(c.a, c.b) == 0, c.same) << (c.a ? c.a : "null") << " vs " << c.b;
  }
}

TEST_F(HostnameTest, QualifyTrimAndAdjust) {
  struct Case {
    const char* in;
    const char* full;
    const char* trimLocal;
    const char* trimAny;
  } cases[] = {
      {"node2", "node2.example.com", "node2", "node2"},
      {"node2.example.com", "node2.example.com", "node2", "node2"},
      {"node2.other.org", "node2.other.org", "node2.other.org", "node2"},
      {"10.1.2.3", "10.1.2.3", "10.1.2.3", "10.1.2.3"},
      {"::1", "::1", "::1", "::1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formFullHostname(c.in), c.full) << c.in;
    // trim_domain edits its argument, so each mode gets a fresh copy.
    string local(c.in), any(c.in);
    trim_domain(local);
    trim_domain(any, 1);
    EXPECT_EQ(local, c.trimLocal) << c.in;
    EXPECT_EQ(any, c.trimAny) << c.in;
  }
  string name("  Node7 ");
  adjustHostName(name);
  EXPECT_EQ(name, "node7.example.com");
}
}  // namespace
