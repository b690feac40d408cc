#include "lib/ResourceAmount.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct ResourceAmountTest : ::testing::Test {
  void SetUp() override { ResourceAmountTime::reset(); }
  void TearDown() override { ResourceAmountTime::reset(); }
  ResourceAmountTime& t = ResourceAmountTime::get();
};

TEST_F(ResourceAmountTest, DecreaseRealAndGetVirtualForBothConnotations) {
  t.numberVirtualSpaces = 4;
  for (int connotation : {AMOUNT_AVAILABLE, AMOUNT_USED}) {
    ResourceAmount<int> a(connotation);
    a.setReal(10);
    a.decreaseReal(4, 2);
    EXPECT_EQ(a.real(), 6);
    EXPECT_EQ(a.change(3), 4);
    EXPECT_EQ(a.getVirtual(0, 5), connotation ? 10 : 6);
    EXPECT_EQ(a.getVirtual(3, 5), 10);
    EXPECT_EQ(a.getVirtual(0, 2), 6);
    EXPECT_EQ(a.getVirtual(4, 1), 10) << "from > to: the amount at from";
  }
}

TEST_F(ResourceAmountTest, SpacesBeyondTheChangesAddNothing) {
  // A change at space 0 must count once, not again for every space the vector misses.
  t.numberVirtualSpaces = 2;
  ResourceAmount<int> a(AMOUNT_USED);
  a.setReal(5);
  a.setChange(0, 2);
  EXPECT_EQ(a.changes().capacity(), 2);
  struct Case {
    int from, to, want;
  } cases[] = {{0, 0, 7}, {0, 9, 7}, {5, 5, 7}, {100, 200, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(a.getVirtual(c.from, c.to), c.want) << c.from << ".." << c.to;
  }
  ResourceAmount<int> b(AMOUNT_AVAILABLE);
  b.setReal(5);
  b.setChange(1, -3);
  EXPECT_EQ(b.getVirtual(0, 50), 2);
}

TEST_F(ResourceAmountTest, DecreaseRealAtTheLastSpaceChangesOnlyTheReal) {
  t.numberVirtualSpaces = 2;
  ResourceAmount<int> a;
  a.setReal(3);
  a.decreaseReal(1, 1);
  EXPECT_EQ(a.real(), 2);
  EXPECT_EQ(a.change(0), 0);
  EXPECT_EQ(a.change(1), 0);
  EXPECT_EQ(a.change(2), 0);
  EXPECT_EQ(a.changes().size(), 2);
}

TEST_F(ResourceAmountTest, UnsignedNeverGoesBelowZero) {
  t.numberVirtualSpaces = 2;
  ResourceAmountUnsigned<unsigned long long, long long> a;
  a.setReal(3);
  a.decreaseReal(5, 0);
  EXPECT_EQ(a.real(), 0u);
  EXPECT_EQ(a.change(1), 3u);
  EXPECT_EQ(a.getVirtual(1, 1), 3u);
}

TEST_F(ResourceAmountTest, ApplyingAnAmountOverTheWindow) {
  t.numberVirtualSpaces = 3;
  t.currentVirtualSpace = 0;
  t.lastInterferingVirtualSpace = 0;
  struct Case {
    int connotation;
    void (ResourceAmount<int>::*apply)(const int&);
    int real, space0, space1;  // resulting values
  } cases[] = {
      {AMOUNT_USED, &ResourceAmount<int>::releaseVirtual, 10, 6, 10},
      {AMOUNT_AVAILABLE, &ResourceAmount<int>::releaseVirtual, 10, 14, 10},
      {AMOUNT_USED, &ResourceAmount<int>::claimVirtual, 10, 14, 10},
      {AMOUNT_AVAILABLE, &ResourceAmount<int>::claimVirtual, 10, 6, 10},
      {AMOUNT_USED, &ResourceAmount<int>::claimReal, 14, 14, 10},
      {AMOUNT_AVAILABLE, &ResourceAmount<int>::claimReal, 6, 6, 10},
  };
  for (const Case& c : cases) {
    ResourceAmount<int> a(c.connotation);
    a.setReal(10);
    (a.*c.apply)(4);
    EXPECT_EQ(a.real(), c.real);
    EXPECT_EQ(a.getVirtual(0, 0), c.space0);
    EXPECT_EQ(a.getVirtual(1, 1), c.space1);
    // A negative int amount counts as nothing.
    ResourceAmount<int> n(c.connotation);
    (n.*c.apply)(-4);
    EXPECT_EQ(n.getVirtual(0, 2), 0);
  }
}

// The tracker's numbers on a use counter of real amount 2: what a release in virtual or a real
// claim of 1 leaves in each change and in each space, by how many spaces there are and how far
// the change reaches. A change that stops short of the last space is taken back in the space
// after it; with one space, or one reaching the last, nothing is taken back.
TEST_F(ResourceAmountTest, AUseCounterAfterOneReleaseOrRealClaimByTheSpacesItReaches) {
  enum Op { RELEASE, CLAIM_VIRTUAL, CLAIM_REAL };
  struct Row {
    const char* what;
    Op op;
    int spaces, last;
    int real, change0, change1, space0, space1;
  } rows[] = {
      {"release, two spaces, reaching space 0", RELEASE, 2, 0, 2, -1, 1, 1, 2},
      {"release, two spaces, reaching space 1", RELEASE, 2, 1, 2, -1, 0, 1, 1},
      {"release, one space", RELEASE, 1, 0, 2, -1, 0, 1, 1},
      {"virtual claim, two spaces, reaching space 0", CLAIM_VIRTUAL, 2, 0, 2, 1, -1, 3, 2},
      {"virtual claim, one space", CLAIM_VIRTUAL, 1, 0, 2, 1, 0, 3, 3},
      {"real claim, two spaces, reaching space 0", CLAIM_REAL, 2, 0, 3, 0, -1, 3, 2},
      {"real claim, two spaces, reaching space 1", CLAIM_REAL, 2, 1, 3, 0, 0, 3, 3},
      {"real claim, one space", CLAIM_REAL, 1, 0, 3, 0, 0, 3, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    t.numberVirtualSpaces = r.spaces;
    t.currentVirtualSpace = 0;
    t.lastInterferingVirtualSpace = r.last;
    ResourceAmount<int> a(AMOUNT_USED);
    a.setReal(2);
    switch (r.op) {
      case RELEASE: a.releaseVirtual(1); break;
      case CLAIM_VIRTUAL: a.claimVirtual(1); break;
      case CLAIM_REAL: a.claimReal(1); break;
    }
    EXPECT_EQ(a.real(), r.real);
    EXPECT_EQ(a.change(0), r.change0);
    EXPECT_EQ(a.change(1), r.change1);
    EXPECT_EQ(a.valueAt(0), r.space0);
    EXPECT_EQ(a.valueAt(1), r.space1);
    // The worst over both spaces of a use counter is the greater.
    EXPECT_EQ(a.getVirtual(0, 1), std::max(r.space0, r.space1));
  }
}

// A release and the claim of the same amount in the same spaces are neutral: every change and
// the real amount are back where they were, for both connotations.
TEST_F(ResourceAmountTest, AReleaseThenAClaimOfTheSameAmountLeavesNothingBehind) {
  for (int spaces : {1, 2}) {
    for (int last = 0; last < spaces; last++) {
      for (int connotation : {AMOUNT_AVAILABLE, AMOUNT_USED}) {
        SCOPED_TRACE(testing::Message() << spaces << " space(s), last " << last << ", connotation " << connotation);
        t.numberVirtualSpaces = spaces;
        t.lastInterferingVirtualSpace = last;
        ResourceAmount<int> a(connotation);
        a.setReal(5);
        a.releaseVirtual(3);
        EXPECT_NE(a.valueAt(0), 5) << "the release changed nothing";
        a.claimVirtual(3);
        EXPECT_EQ(a.real(), 5);
        EXPECT_EQ(a.change(0), 0);
        EXPECT_EQ(a.change(1), 0);
      }
    }
  }
}

TEST_F(ResourceAmountTest, TextForm) {
  t.currentVirtualSpace = 2;
  ResourceAmount<int> a;
  a.setReal(7);
  EXPECT_EQ(string(a), "Current virtualSpace : 2\nAmount Real : 7\nVirtual Space : 0 0 \namountRequirement0\n");
  ResourceAmountUnsigned<unsigned long long, long long> u;
  u.setReal(18446744073709551615ULL);
  u.setRequirement(5);
  EXPECT_EQ(string(u),
            "Current virtualSpace : 2\nAmount Real : 18446744073709551615\n"
            "Virtual Space : 0 0 \namountRequirement5\n");
}

BitArray cpus(std::initializer_list<int> bits) {
  BitArray a(32);
  for (int b : bits) a += b;
  return a;
}

TEST_F(ResourceAmountTest, BitArraySetsPerSpace) {
  t.numberVirtualSpaces = 3;
  for (int connotation : {AMOUNT_AVAILABLE, AMOUNT_USED}) {
    ResourceAmountEnh<BitArray> used(connotation);
    used.setReal(cpus({0, 1}));
    used.resetVirtual(0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(string(used.space(k)), "0-1") << k;
    used.space(1) += 5;
    EXPECT_EQ(string(used.getVirtual(0, 2)), connotation ? "0-1,5" : "0-1");
    EXPECT_EQ(string(used.getVirtual(1, 1)), "0-1,5");
    used.resetVirtual(2);
    EXPECT_EQ(string(used.space(2)), "0-1,5");
  }
  ResourceAmountEnh<BitArray> a(AMOUNT_USED);
  t.currentVirtualSpace = 0;
  a.setReal(cpus({3}));
  a.resetVirtual(0);
  EXPECT_EQ(string(a),
            "Current virtualSpace : 0\nAmount Real : 3\nVirtual Space : 3 3 3 "
            "\namountRequirement\n");
}

}  // namespace
