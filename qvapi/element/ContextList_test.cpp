/*
 * Encodes ContextLists of a small Item class into memory streams, decodes the bytes again and
 * checks contents, exact words, object lifetimes and log messages. Item supplies what the list
 * asks of an element: numbered rows for the ordinary form, one routine for the fast path, and a
 * key for merging. A shared helper runs a transfer in either form, so both can be held to the same
 * rules. A global count of Item destructor runs shows what was freed.
 */
#include "qvapi/element/ContextList.h"

#include <gtest/gtest.h>

#include "qvapi/base/qvexcept.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/stream/MemoryStream.h"

using element_test::FactoryScope;
using element_test::hex;
using element_test::LogCapture;

namespace {

// SetUp resets this once per test, so a test that counts per case must reset it in its own loop
// too.
int g_destroyed = 0;

// A list element named by its key, carrying one value.
class Item : public Context {
 public:
  Item() = default;
  Item(const char* n, int v) : name(n), value(v) {}
  ~Item() override { g_destroyed++; }
  int sub_type() const override { return QV_GfBP; }
  const std::vector<const SpecRow*>& routeRows() const override {
    static const SpecRow r[] = {{129001, "name", QV_GfBP, 0}, {129002, "value", QV_GfBP, 0}};
    static const std::vector<const SpecRow*> rows{&r[0], &r[1]};
    return rows;
  }
  Element* fetch(int spec) override {
    if (spec == 129001) return Element::allocate_string(name);
    if (spec == 129002) return Element::allocate_int(value);
    return nullptr;
  }
  int do_insert(int spec, Element* v) override {
    if (spec == 129001) v->to_string(name);
    if (spec == 129002) v->to_int(value);
    return 1;
  }
  // The fast path carries only the two values and no row numbers, so name must stay ahead of value
  // for writer and reader alike.
  int routeFastPath(QvStream& s) override { return s.route(name) && s.route(value); }
  Element* key() { return Element::allocate_string(name); }
  // Compares by name alone, so an item with a different value is still the same element to a
  // merge.
  int matches(Element* k) {
    string t;
    return k->to_string(t) == name;
  }
  int enableRoute() { return enabled; }
  static Context* make() { return new Item; }

  string name;
  int value = 0;
  int enabled = 1;
};

using List = ContextList<Item>;

// Copies the bytes, so the result does not depend on the stream staying alive.
std::vector<char> bytesOf(const MemoryStream& s) { return {s.bytes(), s.bytes() + s.size()}; }

class ContextListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qvapi_testing::throwOnExcept(); }
  void SetUp() override { g_destroyed = 0; }

  // Encodes src (ordinary form or fast path) for a peer of the given version and decodes
  // into dst with the same peer.
  static bool transfer(List& src, List& dst, int peerVersion, bool fast, int merge = 0) {
    MemoryStream out;
    out.setPeerVersion(peerVersion);
    out.setMergeMode(merge);
    out.setOwnerFlagSetting(2);
    out.setSecondFlagSetting(2);
    if (!(fast ? src.routeFastPath(out) : src.route(out))) return false;
    std::vector<char> b = bytesOf(out);
    MemoryStream in(b.data(), static_cast<int>(b.size()));
    // The reader needs the writer's version: at 99 the second flag is absent from the bytes, at
    // 100 it is present, and the fast form has no row number there to tell the two apart.
    in.setPeerVersion(peerVersion);
    return fast ? dst.routeFastPath(in) : dst.route(in);
  }

  // Decoding creates Items through the class registered for QV_GfBP, so the registration must last
  // for the whole test.
  FactoryScope factory_{QV_GfBP, &Item::make};
};

TEST_F(ContextListTest, EndMarkerAndEmptyListHaveTheFixedBytes) {
  MemoryStream marker;
  StringElement end{string(QV_END_OF_CONTEXT_LIST)};
  ASSERT_TRUE(end.route(marker));
  // Type code 0x37, length 0x15 = 21, then 21 bytes of text filled up with three zeros to a whole
  // word.
  const std::string w7 = "00000037 00000015 2E656E64 206F6620 636F6E74 65787420 6C697374 2E000000";
  EXPECT_EQ(hex(marker), w7);

  List empty;
  MemoryStream out;  // no peer machine, settings and merge 0
  ASSERT_TRUE(empty.encode(out));
  // Three rows of number, type code and value (0x138C = 5004, 5003, 5002), then 5001 for the
  // elements, which an empty list follows directly with the end marker.
  EXPECT_EQ(hex(out),
            "0000138C 0000001D 00000000 0000138B 0000001D 00000000 0000138A 0000001D 00000000 "
            "00001389 " +
                w7);
}

TEST_F(ContextListTest, SecondFlagOnlyForPeersOfVersion100AndUp) {
  struct Case {
    int version;
    bool fast;
    bool sent;
  } cases[] = {{99, false, false}, {100, false, true}, {131, false, true}, {99, true, false}, {100, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << (c.fast ? " fast" : " ordinary"));
    List src;
    src.setSecondFlag(1);
    src.setOwnerFlag(1);
    MemoryStream out;
    out.setPeerVersion(c.version);
    out.setSecondFlagSetting(2);
    ASSERT_TRUE(c.fast ? src.routeFastPath(out) : src.encode(out));
    // Only the ordinary form writes row numbers, so only there can 5004 (0x138C) be searched for.
    if (!c.fast) {
      EXPECT_EQ(hex(out).find("0000138C") != std::string::npos, c.sent);
    }
    // The setting is back as it was after the encode.
    EXPECT_EQ(out.secondFlagSetting(), 2);

    List dst;
    dst.setOwnerFlag(1);
    ASSERT_TRUE(transfer(src, dst, c.version, c.fast));
    // When the flag is not sent, dst keeps its initial 0.
    EXPECT_EQ(dst.secondFlag(), c.sent ? 1 : 0);
    EXPECT_EQ(dst.ownerFlag(), 1);
  }
}

TEST_F(ContextListTest, MergeUpdatesInPlaceAndZeroClearsFirst) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "ordinary");
    List src;
    src.setOwnerFlag(1);
    List::cursor_t c = nullptr;
    src.insert_last(new Item("a", 10), c);
    src.insert_last(new Item("new", 20), c);

    List dst;
    dst.setOwnerFlag(1);
    List::cursor_t d = nullptr;
    // The pointer is kept to prove that a merge writes into this very object and does not replace
    // it.
    Item* a = new Item("a", 1);
    dst.insert_last(a, d);
    dst.insert_last(new Item("old", 2), d);

    ASSERT_TRUE(transfer(src, dst, 131, fast, 1));
    EXPECT_EQ(dst.count(), 3);  // "a" merged in place, "new" appended
    EXPECT_EQ(dst.list().first(), a);
    EXPECT_EQ(a->value, 10);

    // With merge 0 the owning dst frees its old items before reading, so the pointer a must not be
    // used from here on.
    ASSERT_TRUE(transfer(src, dst, 131, fast, 0));
    ASSERT_EQ(dst.count(), 2);
    List::cursor_t w = nullptr;
    EXPECT_EQ(dst.list().next(w)->name, "a");
    EXPECT_EQ(dst.list().next(w)->name, "new");
  }
}

TEST_F(ContextListTest, DisabledElementsAreNotSentAndTheFastCountCoversTheRest) {
  List src;
  src.setOwnerFlag(1);
  List::cursor_t c = nullptr;
  for (int i = 0; i < 4; i++) {
    Item* it = new Item(i % 2 ? "on" : "off", i);
    // Only i = 1 and i = 3 are enabled, so two of the four items go out.
    it->enabled = i % 2;
    src.insert_last(it, c);
  }
  MemoryStream out;
  // Each word prints as eight digits and a space, so offset 3 * 9 = 27 in the check below is the
  // fourth word, the count.
  ASSERT_TRUE(src.routeFastPath(out));
  // 5004 flag, owner flag, merge mode, then the count.
  EXPECT_EQ(hex(out).substr(27, 8), "00000002");

  for (bool fast : {false, true}) {
    List dst;
    dst.setOwnerFlag(1);
    ASSERT_TRUE(transfer(src, dst, 131, fast));
    // Both items sent are named "on"; without merging, equal names stay two elements.
    EXPECT_EQ(dst.count(), 2) << fast;
  }
}

TEST_F(ContextListTest, ClearingAndDestroyingFollowTheFlags) {
  struct Case {
    int owner;
    bool reference;
    int destroyedByClear;
  } cases[] = {{1, true, 2}, {1, false, 2}, {0, true, 2}, {0, false, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.owner << k.reference);
    g_destroyed = 0;
    Item* keep = new Item("keep", 0);
    keep->get_ref("test");  // the test's own hold, so reference releases never free it
    Item* other = new Item("other", 0);
    {
      // The list is destroyed at the end of this block, so the count checked after it covers
      // clearing and destruction together.
      List l;
      l.setOwnerFlag(k.owner);
      l.setReferenceFlag(k.reference);
      List::cursor_t c = nullptr;
      l.insert_last(keep, c);
      l.insert_last(other, c);
      // Two holds: the test's own and the one the list took on insertion.
      if (k.reference) {
        EXPECT_EQ(keep->display_ref(), 2);
      }
      l.clearList();
      EXPECT_EQ(l.count(), 0);
    }
    // With the owner flag both go (whatever the reference flag); by reference only the one
    // nobody else holds; with neither flag the list frees nothing.
    EXPECT_EQ(g_destroyed, k.owner ? 2 : (k.reference ? 1 : 0));
    // An owning list has already deleted keep despite the test's hold, so keep may be touched only
    // without the owner flag. Its last release then frees it, while other, never referenced, needs
    // a plain delete.
    if (!k.owner) {
      EXPECT_EQ(keep->display_ref(), 1);
      keep->rel_ref("test");
      if (!k.reference) delete other;
    }
  }

  g_destroyed = 0;
  Item* a = new Item("a", 0);
  {
    List l;
    l.setOwnerFlag(1);
    List::cursor_t c = nullptr;
    l.insert_last(a, c);
    l.destroy(c);
    EXPECT_EQ(l.count(), 0);
  }
  EXPECT_EQ(g_destroyed, 0);  // destroy never deletes, whatever the owner flag
  delete a;
}

TEST_F(ContextListTest, UnknownNumbersAreReportedAndElementsNeverComeByInsert) {
  LogCapture log;
  List l;
  EXPECT_EQ(l.fetch(4242), nullptr);
  EXPECT_EQ(log.count("2539-591 UNKNOWN (4242) not recognized by fetch()"), 1);
  Element* five = l.fetch(QV_SPEC_LIST_OWNER);
  ASSERT_NE(five, nullptr);
  five->deallocate();

  // An unknown number on insert is reported twice, on stderr and in the log, yet insert still
  // returns 1.
  testing::internal::CaptureStderr();
  EXPECT_EQ(l.insert(4242, Element::allocate_int(1)), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("UNKNOWN(4242) not recognized by "), std::string::npos);
  EXPECT_EQ(log.count("2539-592 UNKNOWN (4242) not recognized by insert()"), 1);

  EXPECT_EQ(l.insert(QV_SPEC_LIST_OWNER, Element::allocate_int(7)), 1);
  EXPECT_EQ(l.ownerFlag(), 7);
  EXPECT_THROW(l.insert(QV_SPEC_LIST_ELEMENTS, Element::allocate_int(1)), QvExcept);
}

TEST_F(ContextListTest, AListInsideARecordKeepsTheParentsMergeMode) {
  List src;
  src.setOwnerFlag(1);
  List::cursor_t c = nullptr;
  src.insert_last(new Item("x", 5), c);
  MemoryStream out;
  out.setOwnerFlagSetting(2);
  ASSERT_TRUE(src.route(out));
  std::vector<char> b = bytesOf(out);
  MemoryStream in(b.data(), static_cast<int>(b.size()));
  // The writer's merge mode was 0, so finding 1 after the decode shows that the list put the
  // reader's mode back.
  in.setMergeMode(1);
  List dst;
  ASSERT_TRUE(dst.route(in));
  EXPECT_EQ(in.mergeMode(), 1);
  EXPECT_EQ(dst.ownerFlag(), 1);
  EXPECT_EQ(dst.count(), 1);
}

}  // namespace
