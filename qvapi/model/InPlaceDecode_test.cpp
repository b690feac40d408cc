// A record made for a decode reads its embedded records (limits, usages) straight into its
// members. What comes out must be the record the generic store builds (a record of its own
// per embedded pair, copied in), for every class, empty and full; a decode into an existing
// record still replaces an embedded record whole; a truncated answer fails at every length.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/element/Factory.h"
#include "qvapi/element/FreshDecode.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Limits.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Usage.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

constexpr unsigned kStore = 0x26000000u;
constexpr unsigned kDispatch = 0x22000000u;
constexpr unsigned kQuery = 0x21000000u;

// Turns the in-place decode off for the scope, so the generic store's record can be made.
class GenericStore {
 public:
  GenericStore() { FreshDecode::TEST_setEnabled(false); }
  ~GenericStore() { FreshDecode::TEST_setEnabled(true); }
};

std::string encoded(Context& c, unsigned word) {
  MemoryStream out;
  RouteWordScope scope(out, word);
  Element* e = &c;
  EXPECT_TRUE(out.route(e));
  return std::string(out.bytes(), static_cast<size_t>(out.size()));
}

// The decoded record, one reference for the caller; null when the decode failed.
Context* decoded(const std::string& bytes, bool inPlace) {
  std::unique_ptr<GenericStore> off;
  if (!inPlace) off = std::make_unique<GenericStore>();
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  ElementPtr e = Element::route_decode(in);
  Context* c = element_cast<Context>(e).release();
  if (c == nullptr) return nullptr;
  c->get_ref("test");
  return c;
}

// How many embedded records a class visits.
class EmbeddedCount : public FieldVisitor {
 public:
  int n = 0;
  void field(int, int&) override {}
  void field(int, int64_t&) override {}
  void field(int, double&) override {}
  void field(int, string&) override {}
  void field(int, std::vector<string>&) override {}
  void field(int, std::vector<int>&) override {}
  void field(int, std::vector<int64_t>&) override {}
  void embedded(int, ModelContext&) override { n++; }
  void ref(int, RefSlot&) override {}
  void list(int, RecordListBase&) override {}
};

TEST(InPlaceDecode, EveryClassDecodesToTheRecordTheGenericStoreBuildsEmptyAndFull) {
  int classes = 0, withEmbedded = 0;
  for (int sub = 0; sub < Factory::kMaxSubType; sub++) {
    Context* made = Context::allocate_context(sub);
    if (made == nullptr) continue;
    made->get_ref("test");
    auto* rec = dynamic_cast<ModelContext*>(made);
    if (rec == nullptr) {
      made->rel_ref("test");
      continue;
    }
    SCOPED_TRACE(rec->type_name());
    classes++;
    EmbeddedCount count;
    rec->visitFields(count);
    if (count.n > 0) withEmbedded++;
    for (const bool full : {false, true}) {
      if (full) {
        model_test::Filler fill;
        rec->visitFields(fill);
        model_test::makeValid(*rec);
      }
      for (const unsigned word : {kStore, kDispatch, kQuery}) {
        SCOPED_TRACE(testing::Message() << (full ? "full" : "empty") << " under " << std::hex << word);
        const std::string bytes = encoded(*rec, word);
        Context* fresh = decoded(bytes, true);
        Context* generic = decoded(bytes, false);
        ASSERT_EQ(fresh == nullptr, generic == nullptr);
        if (fresh == nullptr) continue;
        EXPECT_EQ(encoded(*fresh, kStore), encoded(*generic, kStore));
        EXPECT_EQ(encoded(*fresh, word), bytes);
        fresh->rel_ref("test");
        generic->rel_ref("test");
      }
    }
    rec->rel_ref("test");
  }
  // The model's classes with embedded records: step variables, step, status, the two usage
  // records and checkpoint parameters at least.
  EXPECT_GE(classes, 20);
  EXPECT_GE(withEmbedded, 6);
}

TEST(InPlaceDecode, AFullJobDecodesToTheGenericStoresRecordUnderEveryRouteClass) {
  Job* job = model_test::fullJob();
  for (const unsigned word : {kStore, kDispatch, kQuery}) {
    SCOPED_TRACE(testing::Message() << std::hex << word);
    const std::string bytes = encoded(*job, word);
    Context* fresh = decoded(bytes, true);
    Context* generic = decoded(bytes, false);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(encoded(*fresh, kStore), encoded(*generic, kStore));
    EXPECT_EQ(encoded(*fresh, word), bytes);
    auto* back = dynamic_cast<Job*>(fresh);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->stepList().size(), 2);
    Step* s1 = back->stepList().step(1);
    ASSERT_NE(s1, nullptr);
    // The store's route sends every attribute, so the decoded members are the sent ones.
    if (word == kStore) {
      EXPECT_EQ(encoded(s1->stepRusage, kStore), encoded(job->stepList().step(1)->stepRusage, kStore));
      EXPECT_EQ(encoded(s1->stepVars(), kStore), encoded(job->stepList().step(1)->stepVars(), kStore));
    }
    fresh->rel_ref("test");
    generic->rel_ref("test");
  }
  job->rel_ref("test");
}

// Counts the records a decode makes of one class.
int g_made = 0;
Context* countedLimit() {
  g_made++;
  return new QvLimit;
}

TEST(InPlaceDecode, AFreshRecordMakesNoRecordOfItsOwnForItsEmbeddedOnes) {
  auto* vars = new StepVars;
  vars->get_ref("test");
  vars->cpuLimit.setHard(60);
  vars->wallClockLimit.setSoft(3600);
  const std::string bytes = encoded(*vars, kStore);
  element_test::FactoryScope counting(QV_QvLimit, &countedLimit);
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "generic store");
    g_made = 0;
    Context* back = decoded(bytes, inPlace);
    ASSERT_NE(back, nullptr);
    auto* v = dynamic_cast<StepVars*>(back);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->cpuLimit.hard(), 60);
    EXPECT_EQ(v->wallClockLimit.soft(), 3600);
    EXPECT_EQ(v->wallClockLimit.hard(), QvLimit::NOT_SET);
    // Seventeen limits travel; the generic store makes a record for each.
    EXPECT_EQ(g_made, inPlace ? 0 : 17);
    back->rel_ref("test");
  }
  vars->rel_ref("test");
}

// A usage holds its block of counters only once something other than zeros was stored: a
// queued step's two usages travel as zeros and decode without one, and read back the same
// either way.
TEST(InPlaceDecode, AUsageOfZerosDecodesWithoutABlockAndAnyOtherReadsBackWhole) {
  rusage64 some{};
  some.utime_usec = 1500000;
  some.maxrss = 2048;
  some.nivcsw = 7;
  struct Case {
    const char* what;
    rusage64 stored;
    int ckptCpu;
    bool block;
  } cases[] = {
      {"zeros", rusage64{}, 0, false},
      {"zeros with checkpoint CPU", rusage64{}, 9, false},
      {"counters", some, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* u = new Rusage;
    u->get_ref("test");
    u->setCkptCpuSeconds(c.ckptCpu);
    if (c.block) u->setUsage(c.stored);
    for (const bool inPlace : {true, false}) {
      Context* back = decoded(encoded(*u, kStore), inPlace);
      auto* r = dynamic_cast<Rusage*>(back);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->holdsBlock(), c.block);
      EXPECT_EQ(std::memcmp(&r->usage(), &c.stored, sizeof(rusage64)), 0);
      EXPECT_EQ(r->ckptCpuSeconds(), c.ckptCpu);
      EXPECT_EQ(encoded(*r, kStore), encoded(*u, kStore));
      back->rel_ref("test");
    }
    u->rel_ref("test");
  }
  // A step's usage summed from machines that used nothing stays without a block; one
  // machine's counters make it, and a reference taken before a later store stays good.
  Rusage total, none, one;
  total.accumulate(none);
  EXPECT_FALSE(total.holdsBlock());
  one.setUsage(some);
  total.accumulate(one);
  ASSERT_TRUE(total.holdsBlock());
  const rusage64& seen = total.usage();
  total.accumulate(one);
  EXPECT_EQ(seen.utime_usec, 3000000);
  EXPECT_EQ(seen.maxrss, 2048);  // a maximum, not a sum
  total.clear();
  EXPECT_EQ(seen.utime_usec, 0);
  EXPECT_EQ(total.usage().nivcsw, 0);
}

// The step variables hold the settings almost no step has out of line: a decoded step
// whose rare settings are the defaults holds none, and any one of them set reads back whole,
// through the in-place decode and the generic store alike, to the same bytes.
TEST(InPlaceDecode, RareStepSettingsAreHeldOnlyWhenOneIsSet) {
  struct Case {
    const char* what;
    std::function<void(StepVars&)> set;
  } cases[] = {
      {"none", [](StepVars&) {}},
      {"a common one only", [](StepVars& v) { v.initialDir = "/home/u/run"; }},
      {"made but left at the defaults", [](StepVars& v) { v.setRare(); }},
      {"checkpoint execute directory", [](StepVars& v) { v.setRare().ckptExecuteDir = "/ckpt/exec"; }},
      {"text 14", [](StepVars& v) { v.setRare().text14 = "t14"; }},
      {"text 15", [](StepVars& v) { v.setRare().text15 = "t15"; }},
      {"text 31", [](StepVars& v) { v.setRare().text31 = "t31"; }},
      {"partition", [](StepVars& v) { v.setRareText(&StepVars::Rare::gfPartition, "R0"); }},
      {"tracker argument", [](StepVars& v) { v.setRare().trackerArg = "arg"; }},
      {"affinity options", [](StepVars& v) { v.setRare().mcmOptions = "mcm_mem_req"; }},
      {"grid settings", [](StepVars& v) { v.setRare().globusSettings = {string("GLOBUS_LOG=/g.log")}; }},
      {"second core limit", [](StepVars& v) { v.setRare().coreLimit2.setHard(10); }},
      {"second cpu limit", [](StepVars& v) { v.setRare().cpuLimit2.setSoft(11); }},
      {"second data limit", [](StepVars& v) { v.setRare().dataLimit2.setHard(12); }},
      {"second file limit", [](StepVars& v) { v.setRare().fileLimit2.setSoft(13); }},
      {"second rss limit", [](StepVars& v) { v.setRare().rssLimit2.setHard(14); }},
      {"second stack limit", [](StepVars& v) { v.setRare().stackLimit2.setSoft(15); }},
      {"third wall clock limit", [](StepVars& v) { v.setRare().wallClockLimit3.setHard(16); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* vars = new StepVars;
    vars->get_ref("test");
    c.set(*vars);
    const bool rare = !vars->rare().isDefault();
    for (const unsigned word : {kStore, kDispatch, kQuery}) {
      const std::string bytes = encoded(*vars, word);
      for (const bool inPlace : {true, false}) {
        Context* back = decoded(bytes, inPlace);
        auto* v = dynamic_cast<StepVars*>(back);
        ASSERT_NE(v, nullptr);
        // The store carries every setting; the other route classes may leave some out, and
        // what came as the defaults is never held.
        EXPECT_EQ(v->holdsRare(), word == kStore ? rare : !v->rare().isDefault());
        EXPECT_EQ(encoded(*v, word), bytes);
        if (word == kStore) {
          EXPECT_EQ(encoded(*v, kStore), encoded(*vars, kStore));
        }
        back->rel_ref("test");
      }
    }
    // Reading never makes them.
    auto* fresh = new StepVars;
    fresh->get_ref("test");
    (void)encoded(*fresh, kStore);
    Element* e = fresh->fetch(QV_SPEC_SV_CORE_LIMIT2);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(fresh->holdsRare());
    EXPECT_EQ(fresh->rare().coreLimit2.hard(), QvLimit::NOT_SET);
    fresh->rel_ref("test");
    vars->rel_ref("test");
  }
}

// The bytes of a step-variables record whose core limit comes twice: first whole, then
// with only the attributes listed.
std::string twiceSentCoreLimit(std::set<int> second) {
  MemoryStream out;
  RouteWordScope scope(out, kStore);
  int t = QV_CONTEXT, sub = QV_StepVars, end = 0;
  EXPECT_TRUE(out.route(t) && out.route(sub));
  auto* first = new ProcessLimit(QvLimit::CORE);
  auto* again = new ProcessLimit(QvLimit::CORE);
  first->setHard(10);
  first->setSoft(20);
  again->setHard(30);
  again->setSoft(40);
  first->get_ref("test");
  again->get_ref("test");
  int spec = QV_SPEC_SV_CORE_LIMIT;
  Element* e = first;
  EXPECT_TRUE(out.route(spec) && out.route(e));
  {
    model_test::SpecFilter keep(std::move(second));
    model_test::FilterScope only(&keep);
    spec = QV_SPEC_SV_CORE_LIMIT;
    e = again;
    EXPECT_TRUE(out.route(spec) && out.route(e));
  }
  EXPECT_TRUE(out.route(end));
  first->rel_ref("test");
  again->rel_ref("test");
  return std::string(out.bytes(), static_cast<size_t>(out.size()));
}

TEST(InPlaceDecode, AnEmbeddedRecordSentTwiceIsReplacedWholeByTheLastOne) {
  // The second pair carries the kind and the hard value: its soft value is the fresh
  // record's, not the first pair's.
  const std::string bytes = twiceSentCoreLimit({QV_SPEC_LIMIT_KIND, QV_SPEC_LIMIT_HARD});
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "generic store");
    Context* back = decoded(bytes, inPlace);
    ASSERT_NE(back, nullptr);
    auto* v = dynamic_cast<StepVars*>(back);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->coreLimit.hard(), 30);
    EXPECT_EQ(v->coreLimit.soft(), QvLimit::NOT_SET);
    EXPECT_EQ(v->coreLimit.kind(), QvLimit::CORE);
    back->rel_ref("test");
  }
}

TEST(InPlaceDecode, ADecodeIntoAnExistingRecordReplacesItsEmbeddedRecordsWhole) {
  auto* sent = new StepVars;
  sent->get_ref("test");
  sent->coreLimit.setHard(30);
  sent->coreLimit.setSoft(40);
  std::string bytes;
  {
    // The core limit travels without its soft value.
    model_test::SpecFilter keep({QV_SPEC_SV_CORE_LIMIT, QV_SPEC_LIMIT_KIND, QV_SPEC_LIMIT_HARD});
    model_test::FilterScope only(&keep);
    bytes = encoded(*sent, kStore);
  }
  auto* held = new StepVars;
  held->get_ref("test");
  held->coreLimit.setHard(5);
  held->coreLimit.setSoft(6);
  held->cpuLimit.setHard(7);
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  Element* into = held;
  EXPECT_TRUE(Element::route_decode(in, into));
  EXPECT_EQ(held->coreLimit.hard(), 30);
  EXPECT_EQ(held->coreLimit.soft(), QvLimit::NOT_SET);
  EXPECT_EQ(held->cpuLimit.hard(), 7);  // not sent: kept
  held->rel_ref("test");
  sent->rel_ref("test");
}

TEST(InPlaceDecode, AFreshLimitKeepsItsOwnKindWhenThePairLeavesTheKindOut) {
  auto* sent = new StepVars;
  sent->get_ref("test");
  sent->rssLimit.setHard(1 << 20);
  std::string bytes;
  {
    model_test::SpecFilter keep({QV_SPEC_SV_RSS_LIMIT, QV_SPEC_LIMIT_HARD});
    model_test::FilterScope only(&keep);
    bytes = encoded(*sent, kStore);
  }
  sent->rel_ref("test");
  Context* back = decoded(bytes, true);
  ASSERT_NE(back, nullptr);
  auto* v = dynamic_cast<StepVars*>(back);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->rssLimit.hard(), 1 << 20);
  EXPECT_EQ(v->rssLimit.kind(), QvLimit::RSS);
  EXPECT_STREQ(v->rssLimit.name(), "rss_limit");
  back->rel_ref("test");
}

TEST(InPlaceDecode, ATruncatedJobFailsAtEveryLengthAndLeavesNothingBehind) {
  Job* job = model_test::fullJob();
  const std::string bytes = encoded(*job, kQuery);
  for (size_t len = 0; len < bytes.size(); len += 4) {
    SCOPED_TRACE(len);
    MemoryStream in(bytes.data(), static_cast<int>(len));
    Element* e = nullptr;
    EXPECT_FALSE(Element::route_decode(in, e));
    EXPECT_EQ(e, nullptr);
  }
  job->rel_ref("test");
}

}  // namespace
