/*
 * Checks the run policy from text to live state: splitting a CLASS value, choosing the source of
 * each keyword, counting starters per class, and carrying state across a re-read. The building
 * tests share a fixture that writes an admin file and a configuration file, loads them into a
 * ConfigSet and hands the machine's stanza to QvRunpolicy::build. The other tests make their
 * policies and classes by hand and need no configuration. References are taken and released
 * explicitly, because the counts are themselves part of what is tested.
 */
#include "qvapi/config/Runpolicy.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/Keyword.h"

namespace {

TEST(RunpolicyClassList, Parses) {
  struct Case {
    const char* text;
    int rc;
    std::vector<std::pair<const char*, int>> want;
  } cases[] = {
      {"", 0, {}},
      {"small(2) big(4) medium", 3, {{"small", 2}, {"big", 4}, {"medium", 1}}},
      {"  a(0)\tb ", 2, {{"a", 0}, {"b", 1}}},
      {"a(-1)", -1, {}},
      {"a(x)", -1, {}},
      {"a(2", -1, {}},
      {"(2)", -1, {}},
      {"a b a", -1, {}},  // a class given twice
      {"a/b(1)", -1, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<string, int>> out;
    string why;
    // For a row with rc -1 only the return value and a non-empty reason are checked, so the
    // contents of out after a failure are left open.
    ASSERT_EQ(QvRunpolicy::parseClassList(c.text, out, why), c.rc) << c.text;
    if (c.rc < 0) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    // Fatal on purpose: the loop below indexes both vectors by out's size and would read past the
    // end of want if out were longer.
    ASSERT_EQ(out.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].first, c.want[i].first) << c.text;
      EXPECT_EQ(out[i].second, c.want[i].second) << c.text;
    }
  }
}

// Holds at most one ConfigSet at a time, under the reference label "test". The policy that build()
// returns is the test's to release.
class RunpolicyBuild : public ::testing::Test {
 protected:
  // Loads cfg (with an admin file) and builds the run policy of machine (null = no stanza).
  QvRunpolicy* build(const std::string& cfg, const std::string& admin, const char* machine) {
    std::string a = files_.write("admin", admin);
    std::string c = files_.write("Qorva_config", "ADMIN_FILE = " + a + "\n" + cfg);
    // A test may build twice; giving back the earlier set here leaves TearDown just the last one
    // to release.
    if (set_) set_->rel_ref("test");
    set_ = new ConfigSet();
    set_->get_ref("test");
    EXPECT_EQ(set_->load(c.c_str()), 0);
    QvConfigRef m(machine ? set_->getStanza(machine, STANZA_MACHINE) : nullptr);
    // Starts the list afresh, so that a count of errors covers this build alone.
    errors_.clear();
    return QvRunpolicy::build(set_->file(), m.get(), errors_);
  }
  void TearDown() override {
    if (set_) set_->rel_ref("test");
  }
  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
  ConfigDiags errors_;
};

// One build shows the whole order of precedence: START and CLASS stand in both n1 and the file,
// MAX_STARTERS in the default stanza (5) and the file (9), KILL in the file alone, and SUSPEND
// nowhere.
TEST_F(RunpolicyBuild, MachineStanzaThenDefaultStanzaThenFileThenBuiltIn) {
  QvRunpolicy* p = build("START = LoadAvg < 2\nCLASS = small(1)\nMAX_STARTERS = 9\nKILL = TRUE\n",
                         "default: type = machine\n    MAX_STARTERS = 5\n"
                         "n1: type = machine\n    CLASS = small(2) big(4)\n    START = Cpus > 1\n",
                         "n1");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->start_expr(), "START = Cpus > 1");  // the machine's own
  EXPECT_EQ(p->max_starters(), 5);                 // the default machine stanza beats the file
  EXPECT_EQ(p->kill_expr(), "KILL = TRUE");        // the file
  EXPECT_EQ(p->suspend_expr(), string("SUSPEND = ") + Keyword::defaultOf("SUSPEND"));  // built-in
  ASSERT_EQ(p->runclassCount(), 2);
  EXPECT_EQ(p->runclass(0)->name(), "small");
  EXPECT_EQ(p->runclass(1)->count(), 4);
  EXPECT_EQ(p->get_runclass("big")->owner(), p);
  EXPECT_EQ(p->effective_max_starters(), 5);  // 2 + 4 capped at 5
  p->rel_ref("test");

  // A machine without a stanza of its own takes the file's values.
  p = build("CLASS = a(3) b(5)\nMAX_STARTERS = -1\n", "", "elsewhere");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->effective_max_starters(), 8);  // no cap
  p->rel_ref("test");
}

TEST_F(RunpolicyBuild, BadValuesAreErrorsNamingWhereTheyCameFrom) {
  EXPECT_EQ(build("", "n1: type = machine\n    CLASS = small(-2)\n", "n1"), nullptr);
  ASSERT_EQ(errors_.size(), 1u);
  // find() gives -1 for text that is absent, so the error's place must mention n1 and its text
  // must mention CLASS.
  EXPECT_NE(errors_[0].file.find("n1"), -1);
  EXPECT_NE(errors_[0].text.find("CLASS"), -1);
}

// The startd's bookkeeping of starters per class.
TEST(Runclass, DecrStarterInuseRemovesTheFirstOccurrenceOnly) {
  QvRunclass rc(string("small"), 4);
  rc.incr_starter_inuse(2, "h.1.0");
  rc.incr_starter_inuse(1, "h.2.0");
  rc.incr_starter_inuse(1, "h.1.0");
  // Before this call the list is h.1.0, h.2.0, h.1.0 and the count 2 + 1 + 1 = 4. Each incr call
  // listed its step once whatever its n, so list length and count are independent.
  rc.decr_starter_inuse(1, "h.1.0");
  ASSERT_EQ(rc.step_ids().size(), 2u);
  EXPECT_EQ(rc.step_ids()[0], "h.2.0");
  EXPECT_EQ(rc.step_ids()[1], "h.1.0");
  EXPECT_EQ(rc.starter_inuse(), 3);
  rc.decr_starter_inuse(2, "h.9.9");  // not listed: the list stays, the count still drops
  EXPECT_EQ(rc.step_ids().size(), 2u);
  EXPECT_EQ(rc.starter_inuse(), 1);
}

TEST(Runpolicy, RunclassListAndReferences) {
  auto* p = new QvRunpolicy();
  p->get_ref("test");
  auto* a = new QvRunclass(string("a"), 1);
  a->get_ref("test");  // ours, to watch the policy's reference
  EXPECT_EQ(p->append_runclass_list(a), 0);
  // One reference is the test's, the other the policy's.
  EXPECT_EQ(a->display_ref(), 2);
  auto* dup = new QvRunclass(string("a"), 7);
  dup->get_ref("test");
  EXPECT_EQ(p->append_runclass_list(dup), -1);  // the name is taken; dup untouched
  EXPECT_EQ(dup->display_ref(), 1);
  dup->rel_ref("test");
  EXPECT_EQ(p->get_runclass("a")->count(), 1);
  EXPECT_EQ(p->remove_runclass("a"), 0);
  EXPECT_EQ(p->remove_runclass("a"), -1);
  EXPECT_EQ(p->get_runclass("a"), nullptr);
  // The test's own reference keeps the object alive after its removal, so its count and owner can
  // still be read.
  EXPECT_EQ(a->display_ref(), 1);
  EXPECT_EQ(a->owner(), nullptr);
  a->rel_ref("test");
  p->rel_ref("test");
}

TEST(Runpolicy, MergeCarriesStateOverAndKeepsBusyUnconfiguredClasses) {
  auto* prev = new QvRunpolicy();
  prev->get_ref("test");
  prev->set_starter_inuse(3);
  // The test takes no reference on these classes; the policy's is the only one, and they live as
  // long as it keeps them.
  prev->append_runclass_list(new QvRunclass(string("small"), 2));
  prev->append_runclass_list(new QvRunclass(string("gone_busy"), 2));
  prev->append_runclass_list(new QvRunclass(string("gone_idle"), 2));
  prev->get_runclass("small")->setFlags(RUNCLASS_DRAINED);
  prev->get_runclass("small")->incr_starter_inuse(2, "h.1.0");
  prev->get_runclass("gone_busy")->incr_starter_inuse(1, "h.2.0");

  auto* next = new QvRunpolicy();
  next->get_ref("test");
  next->append_runclass_list(new QvRunclass(string("small"), 5));
  next->append_runclass_list(new QvRunclass(string("fresh"), 1));
  // Both policies must still be referenced here, since the merge takes state out of prev and puts
  // it into next.
  next->mergeFrom(*prev);

  EXPECT_EQ(next->starter_inuse(), 3);
  QvRunclass* small = next->get_runclass("small");
  EXPECT_EQ(small->count(), 5);  // the new configuration's count
  EXPECT_TRUE(small->drained());
  EXPECT_EQ(small->starter_inuse(), 2);
  ASSERT_EQ(small->step_ids().size(), 1u);
  EXPECT_EQ(small->step_ids()[0], "h.1.0");
  // gone_busy stays because one starter still uses it; gone_idle has none in use and is dropped.
  QvRunclass* busy = next->get_runclass("gone_busy");
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->flags() & RUNCLASS_MADE_BY_STARTD, RUNCLASS_MADE_BY_STARTD);
  EXPECT_EQ(busy->count(), 0);
  // The owner has to move along: prev is released below, and a pointer to it would dangle.
  EXPECT_EQ(busy->owner(), next);
  EXPECT_EQ(next->get_runclass("gone_idle"), nullptr);
  EXPECT_FALSE(next->get_runclass("fresh")->drained());
  EXPECT_EQ(prev->runclassCount(), 0);
  prev->rel_ref("test");
  next->rel_ref("test");
}

// A new object starts with count 0, so a release without an earlier get_ref is already one too
// many. The fatal error is turned into an exception first, which lets the test catch it and go on.
TEST(Runpolicy, ReleasingTooOftenIsFatal) {
  qvapi_testing::throwOnExcept();
  auto* rc = new QvRunclass(string("y"), 1);
  EXPECT_THROW(rc->rel_ref("test"), QvExcept);  // from 0 to -1: never deleted by the count
  delete rc;
}

}  // namespace
