// The per-cycle context: its reasons (in order, each once), the settings a cycle begins with,
// and the mark a reckoning puts back in part or wholly.
#include "cm/core/CycleContext.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

class CycleContextTest : public ::testing::Test {
 protected:
  void SetUp() override { ResourceAmountTime::reset(); }
  void TearDown() override { ResourceAmountTime::reset(); }

  static std::vector<std::string> texts(const CycleContext& c) {
    std::vector<std::string> out;
    for (const string& r : c.reasons()) out.emplace_back(r.c_str());
    return out;
  }
  // Moves every setting the mark keeps away from what it was.
  static void moveSpaces(CycleContext& c) {
    ResourceAmountTime& rt = c.spaces();
    rt.currentVirtualSpace = 1;
    rt.lastInterferingVirtualSpace = 1;
    rt.numberVirtualSpaces = 2;
    rt.systemTimeAtVirtualSpace[1] = 5000;
  }
};

TEST_F(CycleContextTest, WorksOnTheLibrarysSettings) {
  CycleContext c;
  EXPECT_EQ(&c.spaces(), &ResourceAmountTime::get());
}

TEST_F(CycleContextTest, ReasonsKeepTheirOrderAndComeOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> added;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"distinct, in order", {"b\n", "a\n", "c\n"}, {"b\n", "a\n", "c\n"}},
      {"a repeat is dropped where it comes again", {"a\n", "b\n", "a\n", "b\n"}, {"a\n", "b\n"}},
      {"texts that differ only at the end are distinct", {"a", "a\n"}, {"a", "a\n"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CycleContext c;
    for (const std::string& t : k.added) c.addReason(string(t.c_str()));
    EXPECT_EQ(texts(c), k.kept);
    c.clearReasons();
    EXPECT_TRUE(c.reasons().empty());
  }
}

TEST_F(CycleContextTest, ACycleBeginsWithOneSpaceAndNoReasons) {
  CycleContext c;
  c.addReason("left from before\n");
  moveSpaces(c);
  c.begin(1234);
  const ResourceAmountTime& rt = c.spaces();
  EXPECT_TRUE(c.reasons().empty());
  EXPECT_EQ(rt.currentVirtualSpace, 0);
  EXPECT_EQ(rt.lastInterferingVirtualSpace, 0);
  EXPECT_EQ(rt.numberVirtualSpaces, 1);
  EXPECT_EQ(rt.systemTimeAtVirtualSpace[0], 1234);
  EXPECT_EQ(rt.systemTimeAtVirtualSpace[1], INT_MAX);
}

TEST_F(CycleContextTest, RestoringAMarkPutsBackWhatItCovers) {
  struct Case {
    bool wholly;
    int number;
    time_t future;
  };
  // In part, the number of spaces and space 1's time stay as the reckoning left them.
  for (const Case& k : {Case{false, 2, 5000}, Case{true, 1, 900}}) {
    SCOPED_TRACE(k.wholly);
    CycleContext c;
    c.begin(100);
    c.spaces().systemTimeAtVirtualSpace[1] = 900;
    c.addReason("placement\n");
    const CycleContext::Mark m = c.mark();
    moveSpaces(c);
    c.addReason("probe\n");
    c.spaces().systemTimeAtVirtualSpace[0] = 777;  // space 0's time is not the mark's
    c.restore(m, k.wholly);
    const ResourceAmountTime& rt = c.spaces();
    EXPECT_EQ(texts(c), std::vector<std::string>{"placement\n"});
    EXPECT_EQ(rt.currentVirtualSpace, 0);
    EXPECT_EQ(rt.lastInterferingVirtualSpace, 0);
    EXPECT_EQ(rt.numberVirtualSpaces, k.number);
    EXPECT_EQ(rt.systemTimeAtVirtualSpace[1], k.future);
    EXPECT_EQ(rt.systemTimeAtVirtualSpace[0], 777);
  }
}

}  // namespace
