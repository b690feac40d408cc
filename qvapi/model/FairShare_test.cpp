/*
 * Checks the decay arithmetic, the reference counting of the table and the stream layout,
 * including damaged input. The fixture sets a half-life of one hour, so expected values can be
 * worked out as powers of two. Stream tests write with one MemoryStream and read through another
 * built over the same bytes, which also lets a test cut the message short. Records are counted by
 * hand: a test that looks at one after the table may have released it holds a reference itself.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "qvapi/base/Clock.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/FairShareHashtable.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

class FairShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interval is process-wide, so the old value is kept and put back for tests that run later
    // in the same process.
    saved_ = FairShare::fair_share_interval.load();
    FairShare::fair_share_interval = 1;  // one hour half-life
  }
  void TearDown() override { FairShare::fair_share_interval = saved_; }
  int saved_ = 0;
};

TEST_F(FairShareTest, DecayHalvesPerInterval) {
  struct Case {
    int64_t elapsed;
    double expected;
  };
  // From 800, one half-life gives 400 and ten give 800 / 1024 = 0.78125; 1800 seconds is half a
  // half-life, a division by the square root of 2.
  const Case cases[] = {
      {0, 800.0},    {1800, 800.0 / std::sqrt(2.0)}, {3600, 400.0},
      {7200, 200.0}, {36000, 800.0 / 1024.0},        {-600, 800.0},  // a clock that went back never grows the usage
  };
  for (const Case& c : cases) {
    FairShareData d(string("ann"), 800.0, 1000000, FairShare::USER);
    d.update(1000000 + c.elapsed);
    EXPECT_NEAR(d.cpu(), c.expected, 1e-9) << c.elapsed;
    // For an elapsed time of 0 or less the stamp must stay as well; moving it back would decay the
    // same span twice later.
    EXPECT_EQ(d.timeStamp(), c.elapsed > 0 ? 1000000 + c.elapsed : 1000000) << c.elapsed;
  }
}

TEST_F(FairShareTest, NoIntervalMeansNoDecayRatherThanADivisionByZero) {
  // Overrides the fixture's one hour; TearDown still restores the value saved before it.
  FairShare::fair_share_interval = 0;
  FairShareData d(string("ann"), 50.0, 100, FairShare::USER);
  d.update(100000);
  EXPECT_DOUBLE_EQ(d.cpu(), 50.0);
  EXPECT_EQ(d.timeStamp(), 100000);
}

TEST_F(FairShareTest, NowZeroDecaysToTheClock) {
  ManualClock clock(2000000);
  Clock::install(&clock);
  // The stamp lies three half-lives before the manual clock, so 64 goes to 32, 16 and then 8.
  FairShareData d(string("g"), 64.0, 2000000 - 3 * 3600, FairShare::GROUP);
  d.update(0);
  // Uninstalled before the local clock goes out of scope, so that no pointer to it stays behind.
  Clock::install(nullptr);
  EXPECT_NEAR(d.cpu(), 8.0, 1e-9);
  EXPECT_EQ(d.timeStamp(), 2000000);
}

TEST_F(FairShareTest, KeysAndArithmetic) {
  EXPECT_STREQ(FairShare::formKey(string("ann"), FairShare::USER).c_str(), "USER_ann");
  EXPECT_STREQ(FairShare::formKey(string("phys"), FairShare::GROUP).c_str(), "GROUP_phys");
  FairShareData a(string("ann"), 10.0, 5, FairShare::USER);
  FairShareData b(string("ann"), 4.0, 9, FairShare::USER);
  a.plus(&b);
  EXPECT_DOUBLE_EQ(a.cpu(), 14.0);
  // The sum keeps a's stamp of 5 although b carries 9.
  EXPECT_EQ(a.timeStamp(), 5);
  FairShareData big(string("ann"), 100.0, 9, FairShare::USER);
  // 14 - 100 would be -86; the result is held at 0.
  a.minus(&big);
  EXPECT_DOUBLE_EQ(a.cpu(), 0.0);
}

TEST_F(FairShareTest, TableKeepsOneReferencePerRecord) {
  FairShareHashtable t(nullptr);
  EXPECT_STREQ(t.name().c_str(), "NewTable");
  auto* a = new FairShareData(string("ann"), 1.0, 5, FairShare::USER);
  auto* a2 = new FairShareData(string("ann"), 2.0, 6, FairShare::USER);
  // The test's own reference keeps a2 alive past the clear below. The first record has none, so
  // the table's is its last and it must not be used once replaced.
  a2->get_ref("test");
  t.do_insert(a->key(), a, "test");
  t.do_insert(a2->key(), a2, "test");  // replaces and releases a
  EXPECT_EQ(t.size(), 1);
  EXPECT_EQ(t.do_find(string("USER_ann")), a2);
  // One reference is the test's and one the table's.
  EXPECT_EQ(a2->display_ref(), 2);
  auto* more = new FairShareData(string("ann"), 3.0, 7, FairShare::USER);
  more->get_ref("test");
  t.do_add(more, "test");
  EXPECT_EQ(more->display_ref(), 1);  // merged, not kept
  more->rel_ref("test");
  // The merge added 3 to the stored 2, in the same object that a2 points to.
  EXPECT_DOUBLE_EQ(a2->cpu(), 5.0);
  t.clear(nullptr);
  EXPECT_EQ(t.size(), 0);
  EXPECT_EQ(a2->display_ref(), 1);
  a2->rel_ref("test");
}

TEST_F(FairShareTest, FastPathRoundTrip) {
  FairShareHashtable out("sent");
  // The test keeps no reference on these records, so they go with the table when it is destroyed.
  out.do_insert(string("USER_ann"), new FairShareData(string("ann"), 12.5, 77, 0), "test");
  out.do_insert(string("GROUP_phys"), new FairShareData(string("phys"), 3.0, 78, 1), "test");
  MemoryStream s;
  ASSERT_EQ(out.routeFastPath(s, "test"), 1);
  MemoryStream in(s.bytes(), s.size());
  FairShareHashtable back("received");
  ASSERT_EQ(back.routeFastPath(in, "test"), 1);
  ASSERT_EQ(back.size(), 2);
  FairShareData* ann = back.do_find(string("USER_ann"));
  ASSERT_NE(ann, nullptr);
  EXPECT_DOUBLE_EQ(ann->cpu(), 12.5);
  EXPECT_EQ(ann->timeStamp(), 77);
  FairShareData* phys = back.do_find(string("GROUP_phys"));
  ASSERT_NE(phys, nullptr);
  EXPECT_EQ(phys->shareType(), FairShare::GROUP);
}

// A share of either kind is a record to whatever holds or decodes elements: one that another
// record holds is given back with its holder (it once answered its kind for the element's
// and was never freed), and a decode into an existing one is taken.
TEST_F(FairShareTest, AShareOfEitherKindIsHeldAndDecodedAsARecord) {
  // Both kinds are run because USER is 0 and GROUP is 1, and a mix-up with the element kind could
  // show for one value and not the other.
  for (const int kind : {FairShare::USER, FairShare::GROUP}) {
    SCOPED_TRACE(kind);
    auto* share = new FairShareData(string("phys"), 5.5, 100, kind);
    share->get_ref("test");
    EXPECT_EQ(share->type(), QV_CONTEXT);
    EXPECT_EQ(share->shareType(), kind);

    auto* holder = new FairShareData(string("ann"), 1.0, 100, FairShare::USER);
    holder->get_ref("test");
    ASSERT_EQ(holder->addAttribute("share", share), 0);
    EXPECT_EQ(share->display_ref(), 2);
    // This is the holder's last reference, so it is destroyed and must give back the one it took
    // on the share, from 2 to 1.
    holder->rel_ref("test");
    EXPECT_EQ(share->display_ref(), 1);

    MemoryStream out;
    {
      // The route word is in force for this block only, which covers the encoding.
      RouteWordScope scope(out, 0x26000000u);
      Element* e = share;
      ASSERT_TRUE(out.route(e));
    }
    auto* into = new FairShareData;
    into->get_ref("test");
    MemoryStream in(out.bytes(), out.size());
    // The decode is handed an existing element, and the checks read through into, so they pass
    // only if that very object was filled.
    Element* e = into;
    EXPECT_EQ(Element::route_decode(in, e), 1);
    EXPECT_EQ(into->name(), "phys");
    EXPECT_EQ(into->shareType(), kind);
    EXPECT_DOUBLE_EQ(into->cpu(), 5.5);
    into->rel_ref("test");
    share->rel_ref("test");
  }
}

TEST_F(FairShareTest, DamagedFastPathChangesNothing) {
  FairShareHashtable out("sent");
  out.do_insert(string("USER_ann"), new FairShareData(string("ann"), 1.0, 1, 0), "test");
  out.do_insert(string("USER_bob"), new FairShareData(string("bob"), 2.0, 2, 0), "test");
  MemoryStream s;
  ASSERT_EQ(out.routeFastPath(s, "test"), 1);
  // The two short cuts end before any record is complete. The last one leaves the first record
  // whole and breaks the second, so a size of 0 shows that a record already read is dropped too.
  for (int cut : {4, 8, s.size() - 4}) {
    MemoryStream in(s.bytes(), cut);
    FairShareHashtable back("received");
    EXPECT_EQ(back.routeFastPath(in, "test"), 0) << cut;
    EXPECT_EQ(back.size(), 0) << cut;
  }
  // A layout version this build does not know is refused.
  MemoryStream bad;
  // A count of 0 is valid by itself, so the refusal can come only from the version.
  int version = 2, count = 0;
  bad.route(version);
  bad.route(count);
  MemoryStream in(bad.bytes(), bad.size());
  FairShareHashtable back("received");
  EXPECT_EQ(back.routeFastPath(in, "test"), 0);
}

TEST_F(FairShareTest, KeepingReadAddsTheRecordsBeforeTheDamage) {
  // ann's record whole, then bob's with a type no table knows.
  MemoryStream s;
  int version = FairShareHashtable::kFastPathVersion, count = 2;
  string ann = "ann", bob = "bob";
  // 2 is the first value above the known types. Both records are written in full, so the failure
  // comes from the type check and not from a short stream.
  int user = FairShare::USER, bad = 2;
  double cpu = 1.0;
  int64_t stamp = 5;
  ASSERT_TRUE(s.route(version) && s.route(count));
  ASSERT_TRUE(s.route(ann) && s.route(user) && s.route(cpu) && s.route(stamp));
  ASSERT_TRUE(s.route(bob) && s.route(bad) && s.route(cpu) && s.route(stamp));
  {
    MemoryStream in(s.bytes(), s.size());
    FairShareHashtable back("received");
    EXPECT_EQ(back.routeFastPath(in, "test"), 0);
    EXPECT_EQ(back.size(), 0) << "the plain decoding keeps nothing";
  }
  // The first stream has been read from, so the second decoding starts on a new one over the same
  // bytes.
  MemoryStream in(s.bytes(), s.size());
  FairShareHashtable back("received");
  // The result is still 0 although a record was added: a caller cannot take a failure to mean an
  // unchanged table.
  EXPECT_EQ(back.decodeFastPathKeepingRead(in, "test"), 0);
  ASSERT_EQ(back.size(), 1);
  FairShareData* kept = back.do_find(string("USER_ann"));
  ASSERT_NE(kept, nullptr);
  EXPECT_DOUBLE_EQ(kept->cpu(), 1.0);
  // USER_bob is the key bob would have if the type 2 had reached the constructor.
  EXPECT_EQ(back.do_find(string("USER_bob")), nullptr);
}

}  // namespace
