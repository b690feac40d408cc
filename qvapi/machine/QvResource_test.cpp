/*
 * Checks the resource statement parser, the accounting of a single resource and the
 * reconfiguration of a list. The parser runs from a table of good and bad statements; the other
 * tests follow small amounts through claims, releases and changed totals. The virtual-space
 * settings are global, so the test that changes them resets them before and after.
 */
#include "qvapi/machine/QvResource.h"

#include <gtest/gtest.h>

namespace {

struct ParseCase {
  const char* text;
  int expect;  // count, or -1
  const char* firstName;
  uint64_t firstAmount;
  bool firstAll;
};

// For the bad statements, and for the empty one, only the count matters and the remaining columns
// are fillers.
const ParseCase kParse[] = {
    {"ConsumableCpus(4) ConsumableMemory(1024)", 2, "ConsumableCpus", 4, false},
    {"  ConsumableCpus( ALL ),ConsumableMemory(8)", 2, "ConsumableCpus", 0, true},
    {"consumablecpus(all)", 1, "consumablecpus", 0, true},
    {"Licenses (3)", 1, "Licenses", 3, false},
    {"", 0, nullptr, 0, false},
    {"ConsumableMemory(ALL)", -1, nullptr, 0, false},
    {"Licenses(abc)", -1, nullptr, 0, false},
    {"Licenses(-1)", -1, nullptr, 0, false},
    {"Licenses()", -1, nullptr, 0, false},
    {"Licenses(3", -1, nullptr, 0, false},
    {"Licenses", -1, nullptr, 0, false},
    {"Licenses(1) Licenses(2)", -1, nullptr, 0, false},
    {"Licenses(99999999999999999999999)", -1, nullptr, 0, false},
};

TEST(ResourceSpecs, ParseTable) {
  for (const ParseCase& c : kParse) {
    SCOPED_TRACE(c.text);
    // Filled beforehand, so a refusal can be seen to keep the old entry and a success to replace
    // it.
    std::vector<ResourceSpec> out = {ResourceSpec{"kept", 1, false}};
    string error;
    EXPECT_EQ(parseResourceSpecs(c.text, out, error), c.expect);
    if (c.expect < 0) {
      EXPECT_GT(error.length(), 0);
      ASSERT_EQ(out.size(), 1u);  // a refusal keeps what was there
      EXPECT_EQ(out[0].name, "kept");
    } else if (c.expect > 0) {
      EXPECT_EQ(out[0].name, c.firstName);
      EXPECT_EQ(out[0].amount, c.firstAmount);
      EXPECT_EQ(out[0].all, c.firstAll);
    }
  }
}

TEST(QvResource, ConsumeAndRemoveFollowTheVirtualSpaces) {
  ResourceAmountTime::reset();
  ResourceAmountTime& t = ResourceAmountTime::get();
  t.numberVirtualSpaces = 2;
  // Two spaces, of which only space 0 lies within the interfering window, so the claim must show
  // in space 0 and be gone in space 1.
  t.lastInterferingVirtualSpace = 0;
  QvResource r("ConsumableCpus", 4);
  r.consume(3, "a.1");
  // A claim for real up to the last interfering space: now and space 0 hold 3, space 1 not.
  EXPECT_EQ(r.usedNow(0), 3u);
  EXPECT_EQ(r.used().valueAt(0), 3u);
  EXPECT_EQ(r.used().valueAt(1), 0u);
  EXPECT_EQ(r.availableNow(0), 1u);
  EXPECT_EQ(r.stepUsage("a.1", 0), 3u);
  EXPECT_EQ(r.usageString(), "a.1=3");
  EXPECT_EQ(r.consume(0, "b.1"), 0);
  EXPECT_EQ(r.usageString(), "a.1=3");

  EXPECT_EQ(r.removeStepUsage("a.1"), 3u);
  EXPECT_EQ(r.usedNow(0), 0u);
  EXPECT_EQ(r.used().valueAt(1), 0u);
  EXPECT_EQ(r.removeStepUsage("a.1"), 0u) << "a second release gives nothing back";
  EXPECT_EQ(r.usageString(), "");
  ResourceAmountTime::reset();
}

// 1000 of 1024 are held when the total falls to 512. Both available amounts must read 0 instead of
// wrapping.
TEST(QvResource, LoweredTotalUnderUseLeavesNothingAvailable) {
  QvResource r("ConsumableMemory", 1024);
  r.consume(1000, "a.1");
  r.initial(512);
  EXPECT_TRUE(r.flags() & QvResource::CHANGED);
  EXPECT_EQ(r.availableNow(0), 0u);
  EXPECT_EQ(r.availableVirtual(0), 0u);
}

TEST(QvResource, RequirementNeverGoesBelowZero) {
  QvResource r("Licenses", 10);
  r.addRequirement(3);
  // 3 - 5 stops at 0, so the 4 added next gives exactly 4.
  r.subtractRequirement(5);
  EXPECT_EQ(r.used().requirement(), 0u);
  r.addRequirement(4);
  r.claimRequirementVirtual();  // one space: space 0 reads 4 more in use
  EXPECT_EQ(r.usedVirtual(0), 4u);
  // Claiming leaves the requirement at 4, so the release takes back the same amount.
  r.releaseRequirementVirtual();
  EXPECT_EQ(r.usedVirtual(0), 0u);
}

// With 1 of 4 in use, total, available and used are 4, 3 and 1, so each value can be told apart in
// the text.
TEST(QvResource, DisplayFlags) {
  QvResource r("ConsumableCpus", 4);
  r.consume(1, "a.1");
  struct {
    int flags;
    const char* text;
  } cases[] = {
      {0, "ConsumableCpus"},
      {QvResource::SHOW_TOTAL, "ConsumableCpus(4)"},
      {QvResource::SHOW_TOTAL | QvResource::SHOW_AVAILABLE, "ConsumableCpus(4,3)"},
      {QvResource::SHOW_TOTAL | QvResource::SHOW_AVAILABLE | QvResource::SHOW_USED, "ConsumableCpus(4,3,1)"},
      {QvResource::SHOW_USED, "ConsumableCpus(1)"},
  };
  for (const auto& c : cases) {
    string text;
    r.display(text, c.flags);
    EXPECT_EQ(text, c.text);
  }
}

TEST(QvResourceList, ReconfigureKeepsUseAndScrubsOnlyUnused) {
  QvResourceList list;
  std::vector<ResourceSpec> specs;
  string error;
  ASSERT_EQ(parseResourceSpecs("A(2) B(3) C(1)", specs, error), 3);
  list.configure(specs, 0);
  list.getResource("B", 0)->consume(1, "s.1");
  // The new statement names A alone: A takes its new total, while B and C lose their configured
  // mark but stay in the list.
  ASSERT_EQ(parseResourceSpecs("A(5)", specs, error), 1);
  list.configure(specs, 0);
  EXPECT_EQ(list.find("A")->total(), 5u);
  EXPECT_EQ(list.scrubResourceList(), 1);  // C goes; B stays while s.1 holds it
  EXPECT_NE(list.find("B"), nullptr);
  EXPECT_EQ(list.find("C"), nullptr);
  // With its last holder gone, B meets the condition for removal and the next scrub drops it.
  list.find("B")->removeStepUsage("s.1");
  EXPECT_EQ(list.scrubResourceList(), 1);
  std::vector<string> names;
  for (QvResource* r = list.getFirstResource(); r != nullptr; r = list.getNextResource()) names.push_back(r->name());
  EXPECT_EQ(names, std::vector<string>{"A"});
  EXPECT_EQ(list.display(QvResource::SHOW_TOTAL), "A(5)");
}

}  // namespace
