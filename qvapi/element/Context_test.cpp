/*
 * Encodes small Context subclasses into a MemoryStream and checks the bytes, the decoded copies
 * and the failures, then the row filtering by route word and the reference counting. The
 * subclasses list their rows in routeRows(), hand out values by number in fetch() and take them
 * back in do_insert(), which is the path a field follows through a round trip. Decoding from
 * nothing creates records by subtype, so the fixture registers a class for each subtype used that
 * way. Lifetime tests count destructor runs instead of looking at freed memory.
 */
#include "qvapi/element/Context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qvapi/base/RouteWord.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/element/Spec.h"
#include "qvapi/stream/MemoryStream.h"

using element_test::FactoryScope;
using element_test::hex;
using element_test::LogCapture;
using element_test::unhex;

namespace {

// A step that carries its number (40051) and name (40052).
class TestStep : public Context {
 public:
  int sub_type() const override { return QV_Step; }
  // Both row lists are static because the caller gets a reference; sendName only chooses between
  // them, so it can change between two encodes.
  const std::vector<const SpecRow*>& routeRows() const override {
    static const SpecRow number{40051, "step_number", QV_Step, SPEC_PUBLIC};
    static const SpecRow name{40052, "step_name", QV_Step, SPEC_PUBLIC};
    static const std::vector<const SpecRow*> withName{&number, &name};
    static const std::vector<const SpecRow*> numberOnly{&number};
    return sendName ? withName : numberOnly;
  }
  Element* fetch(int spec) override {
    if (spec == 40051) return Element::allocate_int(number);
    if (spec == 40052) return Element::allocate_string(name);
    return nullptr;
  }
  // Returns 1 when the value was taken, -1 when the number is known but the element is of the
  // wrong kind, and 0 when the number is unknown. A non-string element for 40052 gives -1 and
  // leaves name unchanged.
  int do_insert(int spec, Element* v) override {
    if (spec == 40051) return v->to_int(number) ? 1 : -1;
    if (spec == 40052) return v->type() == QV_STRING ? (v->to_string(name), 1) : -1;
    return 0;
  }
  static Context* make() { return new TestStep; }

  int number = 0;
  string name;
  bool sendName = true;
};

// A later version of the step: it also sends a field older readers do not know (a record
// holding an array and a named attribute), between the two fields they do know.
class NewerStep : public TestStep {
 public:
  // The subtype stays QV_Step, so a plain TestStep accepts the record. With 40999 in the middle,
  // name arrives correctly only if the reader skipped exactly the bytes of the unknown field.
  const std::vector<const SpecRow*>& routeRows() const override {
    static const SpecRow number{40051, "step_number", QV_Step, SPEC_PUBLIC};
    static const SpecRow extra{40999, "newer_field", QV_Step, SPEC_PUBLIC};
    static const SpecRow name{40052, "step_name", QV_Step, SPEC_PUBLIC};
    static const std::vector<const SpecRow*> rows{&number, &extra, &name};
    return rows;
  }
  Element* fetch(int spec) override {
    // Hands out a member, not a new element. That works because deallocate() does nothing on a
    // context, so a caller that releases what it fetched leaves inner intact.
    if (spec == 40999) return &inner;
    return TestStep::fetch(spec);
  }
  TestStep inner;
};

// A record with one attribute of every element kind.
class KindsRecord : public Context {
 public:
  int sub_type() const override { return QV_StepVars; }
  const std::vector<const SpecRow*>& routeRows() const override {
    // The array and the pointers into it are both static, so they stay valid after the call
    // returns.
    static const SpecRow r[] = {{42901, "i", QV_StepVars, 0},  {42902, "i64", QV_StepVars, 0},
                                {42903, "f", QV_StepVars, 0},  {42904, "s", QV_StepVars, 0},
                                {42905, "d", QV_StepVars, 0},  {42906, "ai", QV_StepVars, 0},
                                {42907, "as", QV_StepVars, 0}, {42908, "ctx", QV_StepVars, 0}};
    static const std::vector<const SpecRow*> rows{&r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &r[6], &r[7]};
    return rows;
  }
  // The simple and array cases build a new element from the field on each call, while 42908 lends
  // the member record itself.
  Element* fetch(int spec) override {
    switch (spec) {
      case 42901: return Element::allocate_int(i);
      case 42902: return Element::allocate_int64(i64);
      case 42903: return Element::allocate_float(f);
      case 42904: return Element::allocate_string(s);
      case 42905: return Element::allocate_datum(d.data(), static_cast<int>(d.size()));
      case 42906: return Element::allocate_array(QV_INTEGER, ai);
      case 42907: return Element::allocate_array(QV_STRING, as);
      case 42908: return &inner;
      default: return nullptr;
    }
  }
  // Uses the same results as TestStep::do_insert: 1 taken, -1 wrong kind, 0 unknown number.
  int do_insert(int spec, Element* v) override {
    switch (spec) {
      case 42901: return v->to_int(i) ? 1 : -1;
      case 42902: return v->to_int64(i64) ? 1 : -1;
      case 42903: return v->to_float(f) ? 1 : -1;
      case 42904: v->to_string(s); return 1;
      case 42905: {
        // The kind must be checked before the static_cast below, which checks nothing itself.
        if (v->type() != QV_DATUM) return -1;
        const datum& dd = static_cast<DatumElement*>(v)->value();
        // Copies by length, not up to a zero byte, so binary data survives and d does not depend
        // on the element's storage.
        d.assign(dd.dptr, dd.dptr + dd.dsize);
        return 1;
      }
      // Clearing first keeps values of an earlier insert from mixing with the new ones.
      case 42906: ai.clear(); return static_cast<ArrayElement*>(v)->to_values(ai) >= 0 ? 1 : -1;
      case 42907: as.clear(); return static_cast<ArrayElement*>(v)->to_values(as) >= 0 ? 1 : -1;
      case 42908: {
        // Copies the two fields out of the decoded step and keeps no pointer to it. Named
        // attributes on the decoded step are not carried over.
        TestStep* t = dynamic_cast<TestStep*>(v);
        if (t == nullptr) return -1;
        inner.number = t->number;
        inner.name = t->name;
        return 1;
      }
      default: return 0;
    }
  }
  static Context* make() { return new KindsRecord; }

  int i = 0;
  int64_t i64 = 0;
  double f = 0;
  string s;
  std::vector<char> d;
  std::vector<int> ai;
  std::vector<string> as;
  TestStep inner;
};

// Starts from a null element, so the decode has to create the object from the type codes in the
// bytes. Returns null on failure; otherwise the caller owns the result and must free it.
Element* decodeOne(const std::vector<char>& bytes) {
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  Element* e = nullptr;
  return in.route(e) ? e : nullptr;
}

class ContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qvapi_testing::throwOnExcept(); }
  // Both classes are needed in one decode: a KindsRecord holds a TestStep, and each is created
  // from its subtype.
  FactoryScope stepFactory_{QV_Step, &TestStep::make};
  FactoryScope kindsFactory_{QV_StepVars, &KindsRecord::make};
};

TEST_F(ContextTest, StepNumberOnlyEncodesToTheFixedBytes) {
  // Type 0x11 = 17 for a context, subtype 0x32, row number 0x9C73 = 40051, the integer's type code
  // 0x1D, its value 3, and a closing zero word.
  const std::string w10 = "00000011 00000032 00009C73 0000001D 00000003 00000000";
  TestStep step;
  step.number = 3;
  // Leaves out row 40052, so the number is the only field in the bytes.
  step.sendName = false;
  MemoryStream out;
  ASSERT_TRUE(step.route(out));
  EXPECT_EQ(hex(out), w10);

  Element* e = decodeOne(unhex(w10));
  ASSERT_NE(e, nullptr);
  TestStep* back = dynamic_cast<TestStep*>(e);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->number, 3);
  // No reference was ever taken on the decoded record, so a plain delete is right here.
  delete back;
}

TEST_F(ContextTest, EveryElementKindRoundTripsInsideAContext) {
  KindsRecord rec;
  rec.i = -7;
  // Needs more than 32 bits, so a value cut down to an int would show.
  rec.i64 = 0x123456789ALL;
  // Far below the range of a single-precision float, so the comparison holds only if all eight
  // bytes of the double travel.
  rec.f = 2.5e-300;
  rec.s = "a string longer than the inline buffer of twenty-three";
  // A leading zero byte would end a C string at once, and five bytes do not fill whole words, so
  // both length and padding are put to the test.
  rec.d = {'\0', '\x01', '\xff', 'z', 'q'};
  rec.ai = {1, -2, 3};
  // The empty first string checks that an item of length zero keeps its place in the array.
  rec.as = {"", "x", "yz"};
  rec.inner.number = 12;
  rec.inner.name = "inner";
  rec.addAttribute("note", Element::allocate_string("named"));

  MemoryStream out;
  ASSERT_TRUE(rec.route(out));
  std::vector<char> bytes(out.bytes(), out.bytes() + out.size());
  Element* e = decodeOne(bytes);
  ASSERT_NE(e, nullptr);
  KindsRecord* back = dynamic_cast<KindsRecord*>(e);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->i, rec.i);
  EXPECT_EQ(back->i64, rec.i64);
  EXPECT_EQ(back->f, rec.f);
  EXPECT_EQ(back->s, rec.s);
  EXPECT_EQ(back->d, rec.d);
  EXPECT_EQ(back->ai, rec.ai);
  ASSERT_EQ(back->as.size(), rec.as.size());
  for (size_t k = 0; k < rec.as.size(); k++) EXPECT_EQ(back->as[k], rec.as[k]);
  EXPECT_EQ(back->inner.number, 12);
  EXPECT_EQ(back->inner.name, "inner");
  // The cast is needed because KindsRecord::fetch(int) hides the overload of Context that takes a
  // name. The element still belongs to the record, so it is not freed here.
  Element* note = static_cast<Context*>(back)->fetch("note");
  ASSERT_NE(note, nullptr);
  string text;
  EXPECT_EQ(note->to_string(text), "named");
  delete back;
}

TEST_F(ContextTest, UnknownSpecificationFromANewerWriterIsSkipped) {
  // D_XDR is switched on because the skip message is looked for at the end.
  LogCapture log(D_ALWAYS | D_XDR);
  NewerStep newer;
  newer.number = 8;
  newer.name = "after the unknown";
  // The skipped record uses row 40051 as well. If its contents leaked into the outer record,
  // number would read 99 and not 8.
  newer.inner.number = 99;
  newer.inner.addAttribute("deep", Element::allocate_array(QV_STRING, std::vector<string>{"a", "b"}));
  MemoryStream out;
  ASSERT_TRUE(newer.route(out));
  int trailer = 0x5A5A5A5A;  // something after the record must still be where it belongs
  ASSERT_TRUE(out.route(trailer));

  std::vector<char> bytes(out.bytes(), out.bytes() + out.size());
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  TestStep older;
  ASSERT_TRUE(older.route(in));
  EXPECT_EQ(older.number, 8);
  EXPECT_EQ(older.name, "after the unknown");
  int after = 0;
  ASSERT_TRUE(in.route(after));
  EXPECT_EQ(after, trailer);
  // One message for the whole field: the rows, array and attribute nested in it are not reported
  // one by one.
  EXPECT_EQ(log.count("skips unknown specification UNKNOWN(40999)"), 1);
}

TEST_F(ContextTest, DecodeFailsOnTruncatedOrMismatchedInput) {
  TestStep step;
  step.number = 5;
  step.name = "five";
  MemoryStream out;
  ASSERT_TRUE(step.route(out));
  std::vector<char> full(out.bytes(), out.bytes() + out.size());
  // Cuts at each word boundary from empty input up to one word short of the full record; the
  // complete length is left out because it would decode.
  for (size_t cut = 0; cut < full.size(); cut += 4) {
    std::vector<char> part(full.begin(), full.begin() + static_cast<long>(cut));
    EXPECT_EQ(decodeOne(part), nullptr) << "cut at " << cut;
  }
  // A step routed into a record of another class is refused.
  MemoryStream in(full.data(), static_cast<int>(full.size()));
  KindsRecord other;
  EXPECT_FALSE(other.route(in));
}

TEST_F(ContextTest, NullElementForARowFailsTheEncodeWithTheMessage) {
  LogCapture log;
  // Only the second row yields null, so the encode fails after the number row has been fetched
  // normally. The message names the class and the row.
  struct Broken : TestStep {
    Element* fetch(int spec) override { return spec == 40052 ? nullptr : TestStep::fetch(spec); }
  } broken;
  MemoryStream out;
  EXPECT_FALSE(broken.route(out));
  EXPECT_EQ(log.count("2539-568 Step is returning a NULL element for specification step_name(40052)"), 1);
}

TEST_F(ContextTest, RouteClassesDecideWhichRowsGo) {
  // Each case gives a route word, the class it must map to and the answer expected for five flag
  // combinations. Store-only rows pass for STORE alone, secret rows are kept from HISTORY and
  // QUERY, and rows without flags are kept from QUERY. Only the exact store word counts: with 1
  // added it becomes DISPATCH.
  struct Case {
    unsigned word;
    RouteClass rc;
    bool storeOnly, secret, publicRow, plain, queryOnly;
  } cases[] = {
      {0x26000000u, RouteClass::STORE, true, true, true, true, false},
      {0x27000000u, RouteClass::HISTORY, false, false, true, true, false},
      {routeWord(kOriginSchedd, kOriginCommand, tx::JobPrio), RouteClass::QUERY, false, false, true, false, true},
      // A query's nibbles decide whatever the number, one with no transaction too.
      {routeWord(kOriginStarter, kOriginCommand, static_cast<tx::TransactionNumber>(1)), RouteClass::QUERY, false,
       false, true, false, true},
      {routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo), RouteClass::MACHINE_DELTA, false, true, true, true,
       false},
      {routeWord(kOriginStartd, kOriginNegotiator, tx::SendAllAdapters), RouteClass::ADAPTERS, false, true, true, true,
       false},
      {routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart), RouteClass::DISPATCH, false, true, true, true, false},
      {0x26000000u + 1, RouteClass::DISPATCH, false, true, true, true, false},  // the store word with a number
      {0u, RouteClass::DISPATCH, false, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    RouteClass rc = Spec::routeClassOf(static_cast<int>(c.word));
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(Spec::flagsAllow(SPEC_STORE_ONLY, rc), c.storeOnly);
    EXPECT_EQ(Spec::flagsAllow(SPEC_SECRET | SPEC_PUBLIC, rc), c.secret);
    EXPECT_EQ(Spec::flagsAllow(SPEC_PUBLIC, rc), c.publicRow);
    EXPECT_EQ(Spec::flagsAllow(0, rc), c.plain);
    EXPECT_EQ(Spec::flagsAllow(SPEC_PUBLIC | SPEC_QUERY_ONLY, rc), c.queryOnly);
    // The flags exclude each other: query-only refuses all classes but QUERY, and secret refuses
    // QUERY, so no class in the table lets the row through.
    EXPECT_FALSE(Spec::flagsAllow(SPEC_QUERY_ONLY | SPEC_SECRET | SPEC_PUBLIC, rc));
    EXPECT_FALSE(Spec::flagsAllow(SPEC_CONTROL, rc));
  }
}

TEST_F(ContextTest, FixedSpecificationNamesAndTypeNames) {
  EXPECT_STREQ(specification_name(108001), "table_name");
  EXPECT_STREQ(specification_name(40003), "dispatch_time");
  EXPECT_STREQ(specification_name(40078), "preempt_wait_list");
  EXPECT_STREQ(specification_name(12345678), "UNKNOWN");
  EXPECT_EQ(Spec::find(22022)->flags & SPEC_STORE_ONLY, SPEC_STORE_ONLY);
  // Ownership goes by number range: 40500 falls to the step, while 3 lies in no range and gives
  // -1.
  EXPECT_EQ(Spec::rangeOwner(40500), QV_Step);
  EXPECT_EQ(Spec::rangeOwner(3), -1);
  Context plain;
  EXPECT_STREQ(plain.type_name(), "Context");
  // A plain context has no class code of its own, so its subtype equals its type, 17.
  EXPECT_EQ(plain.type(), 17);
  EXPECT_EQ(plain.sub_type(), 17);
  EXPECT_STREQ(TestStep().type_name(), "Step");
  EXPECT_STREQ(type_to_string(9999), "UNKNOWN");
}

TEST_F(ContextTest, StoreOnlyRowGoesOnlyToTheStore) {
  // The job's 22022 row is store-only: a record owned by the job's table sends it under
  // the store word and not under a dispatch word.
  struct JobLike : Context {
    int sub_type() const override { return QV_Job; }
    const std::vector<const SpecRow*>& routeRows() const override {
      // Taken from the shared table and not built here, so the test depends on the flags that real
      // job rows carry.
      static const std::vector<const SpecRow*> rows{Spec::find(22001), Spec::find(22022)};
      return rows;
    }
    Element* fetch(int spec) override {
      if (spec == 22001) return Element::allocate_int(4);
      if (spec == 22022) return Element::allocate_int64(1);
      return nullptr;
    }
  } job;
  struct Case {
    unsigned word;
    bool has22022;
  } cases[] = {{0x26000000u, true}, {0u, false}, {0x27000000u, false}};
  for (const Case& c : cases) {
    MemoryStream out;
    // A new stream for each case, with the word set for as long as scope lives; scope is declared
    // after out and so ends before it.
    RouteWordScope scope(out, c.word);
    ASSERT_TRUE(job.route(out));
    // 0x5606 is 22022, searched together with the type code after it to avoid a chance match.
    // 0x55F1 below is 22001, which must go out under all three words.
    EXPECT_EQ(hex(out).find("00005606 0000001B") != std::string::npos, c.has22022) << c.word;
    EXPECT_NE(hex(out).find("000055F1"), std::string::npos);
  }
}

TEST_F(ContextTest, ReferenceCountDeletesAtZeroAndRefusesBelowZero) {
  // Static because a member function of a local class cannot use the automatic variables around
  // it; hence also the reset below.
  static int destroyed = 0;
  struct Counted : Context {
    ~Counted() override { destroyed++; }
  };
  destroyed = 0;
  Counted* c = new Counted;
  EXPECT_EQ(c->get_ref("a"), 1);
  // A null label is accepted, and labels need not pair up: this hold is later released under "a".
  EXPECT_EQ(c->get_ref(nullptr), 2);
  EXPECT_EQ(c->rel_ref("a"), 1);
  EXPECT_EQ(destroyed, 0);
  c->deallocate();  // a context is not freed as a plain element
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(c->rel_ref("a"), 0);
  EXPECT_EQ(destroyed, 1);

  // The count starts at 0, so the release is refused with an exception before a delete could reach
  // this stack object.
  Context never;
  EXPECT_THROW(never.rel_ref("x"), QvExcept);
}

// Named attributes are kept beside the record, marked in its reference word: the count must
// read the same with them, each record must see only its own, a replaced or freed record's
// values must go, and releasing a record held as another's attribute (with attributes of its
// own) must not wait on the table.
TEST_F(ContextTest, NamedAttributesStayWithTheirRecordAndLeaveTheCountAlone) {
  static int destroyed = 0;
  struct Counted : Context {
    ~Counted() override { destroyed++; }
  };
  destroyed = 0;
  auto* a = new Counted;
  auto* b = new Counted;
  EXPECT_EQ(a->get_ref("t"), 1);
  EXPECT_EQ(b->get_ref("t"), 1);
  EXPECT_EQ(a->attributeCount(), 0);
  EXPECT_EQ(a->fetch("x"), nullptr);

  // addAttribute returns 0 on success. The checks after it show that the mark in the reference
  // word does not leak into the counts.
  ASSERT_EQ(a->addAttribute("x", Element::allocate_int(1)), 0);
  EXPECT_EQ(a->display_ref(), 1);
  EXPECT_EQ(a->get_ref("t"), 2);
  EXPECT_EQ(a->rel_ref("t"), 1);
  EXPECT_EQ(b->attributeCount(), 0);
  EXPECT_EQ(b->fetch("x"), nullptr);

  ASSERT_EQ(a->addAttribute("x", Element::allocate_int(2)), 0);  // replaces the first value
  ASSERT_EQ(a->addAttribute("y", Element::allocate_string("why")), 0);
  EXPECT_EQ(a->attributeCount(), 2);
  int v = 0;
  ASSERT_NE(a->fetch("x"), nullptr);
  EXPECT_TRUE(a->fetch("x")->to_int(v));
  EXPECT_EQ(v, 2);

  // b, held only as a's attribute, has one of its own; a's release frees both.
  ASSERT_EQ(b->addAttribute("inner", Element::allocate_int(3)), 0);
  // Holding b as an attribute takes a reference, 1 to 2. Only then may the test drop its own hold,
  // or b would be freed at zero.
  ASSERT_EQ(a->addAttribute("child", b), 0);
  EXPECT_EQ(b->display_ref(), 2);
  EXPECT_EQ(b->rel_ref("t"), 1);
  EXPECT_EQ(destroyed, 0);
  // The last release deletes a, which drops the only hold on b, so one call accounts for both
  // destructor runs.
  EXPECT_EQ(a->rel_ref("t"), 0);
  EXPECT_EQ(destroyed, 2);

  // A record made where the freed one was starts with none.
  auto* c = new Counted;
  EXPECT_EQ(c->attributeCount(), 0);
  EXPECT_EQ(c->fetch("x"), nullptr);
  EXPECT_EQ(c->get_ref("t"), 1);
  EXPECT_EQ(c->rel_ref("t"), 0);

  // With an attribute the reference word is no longer plain zero, yet the release must still see a
  // count of 0 and refuse.
  Context never;
  ASSERT_EQ(never.addAttribute("x", Element::allocate_int(1)), 0);
  EXPECT_THROW(never.rel_ref("x"), QvExcept);
}

TEST_F(ContextTest, TracedReferencesNameTheObjectEvenWhenItGoes) {
  struct TracedStep : TestStep {
    // The last argument changes what is needed for a line: with false D_REFCOUNT is enough, with
    // true D_MACHINE must be on as well, as the cases below show.
    int get_ref(const char* l) override { return tracedGetRef("STEP", name, l, false); }
    int rel_ref(const char* l) override { return tracedRelRef("STEP", name, l, false); }
  };
  struct TracedMachine : TestStep {
    int get_ref(const char* l) override { return tracedGetRef("MACHINE", name, l, true); }
    int rel_ref(const char* l) override { return tracedRelRef("MACHINE", name, l, true); }
  };
  LogCapture log(D_ALWAYS | D_REFCOUNT);
  TracedStep* s = new TracedStep;
  s->name = "h.1.0";
  s->get_ref(nullptr);
  // This release deletes s, so the name has to reach the log line although the object goes with
  // the call; s must not be used afterwards.
  s->rel_ref("caller");
  EXPECT_EQ(log.count("+REF(STEP): h.1.0: count incremented to 1, label NULL.\n"), 1);
  EXPECT_EQ(log.count("-REF(STEP): h.1.0: count decremented to 0, label caller.\n"), 1);

  struct Case {
    uint64_t flags;
    int lines;
  } cases[] = {{D_ALWAYS | D_REFCOUNT, 0}, {D_ALWAYS | D_MACHINE, 0}, {D_ALWAYS | D_REFCOUNT | D_MACHINE, 1}};
  for (const Case& c : cases) {
    log.setFlags(c.flags);
    TracedMachine m;
    m.name = "node1";
    const std::string line = "+REF(MACHINE): node1: count incremented to 1, label t.\n";
    // Comparing with the count before the call keeps lines of earlier cases out of the result.
    int before = log.count(line);
    m.get_ref("t");
    EXPECT_EQ(log.count(line) - before, c.lines) << c.flags;
  }
}

}  // namespace
