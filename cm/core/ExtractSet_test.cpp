// The list walker: lists of texts and numbers handed out item by item, the kinds it cannot
// print stopping the walk for good, scalars and failures holding nothing, and a second
// evaluation freeing the first list before it runs.
#include "cm/core/ExtractSet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qvapi/expr/ExprAttributes.h"
#include "qvapi/expr/ExprContext.h"
#include "qvapi/expr/Expr.h"

namespace {

// One find_next result as a std::string; "(null)" for null. Frees the text.
std::string next(ExtractSet& set) {
  char* text = set.find_next();
  if (text == nullptr) return "(null)";
  std::string out = text;
  delete[] text;
  return out;
}

// Every item until the first null, then that null and one more call (a walk never resumes).
std::vector<std::string> walk(ExtractSet& set) {
  std::vector<std::string> out;
  for (std::string s = next(set); s != "(null)"; s = next(set)) out.push_back(s);
  out.push_back("(null)");
  out.push_back(next(set));
  return out;
}

TEST(ExtractSet, NothingIsHandedOutBeforeAListIsFound) {
  ExtractSet set;
  EXPECT_EQ(set.TEST_held(), nullptr);
  EXPECT_EQ(next(set), "(null)");
  EXPECT_EQ(next(set), "(null)");
}

TEST(ExtractSet, ListsAreWalkedInOrderThenGiveNull) {
  ExprAttributes ctx;
  ctx.setStrings("Feature", {"fast", "gpu", "ssd"});
  // A value of ctx: an integer beyond 32 bits and a float too wide for any small buffer.
  ELEM* numbers[] = {make_int(7), make_int(-6000000000LL), make_float(1e300)};
  ctx.set("Numbers", make_list(numbers, 3));
  ctx.setString("Pool", "batch");
  struct Case {
    const char* expr;
    std::vector<std::string> items;
  } cases[] = {
      {"Feature", {"fast", "gpu", "ssd"}},
      {"{ \"a b\" c d }", {"a b", "c", "d"}},
      {"{ 1 -3 2.5 6000000000 }", {"1", "-3", "2.500000", "6000000000"}},
      {"{ }", {}},
      {"SET = { Pool 0.125 }", {"Pool", "0.125000"}},  // a name in a list is a word
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expr);
    ExtractSet set;
    ASSERT_EQ(set.find_set(k.expr, &ctx), 0);
    EXPECT_NE(set.TEST_held(), nullptr);
    std::vector<std::string> want = k.items;
    want.push_back("(null)");
    want.push_back("(null)");
    EXPECT_EQ(walk(set), want);
  }

  ExtractSet set;
  ASSERT_EQ(set.find_set("Numbers", &ctx), 0);
  EXPECT_EQ(next(set), "7");
  EXPECT_EQ(next(set), "-6000000000");
  const std::string wide = next(set);
  EXPECT_GT(wide.size(), 300u) << "printed whole, not cut";
  EXPECT_EQ(wide.compare(0, 16, "1000000000000000"), 0) << wide;
  EXPECT_EQ(wide.compare(wide.size() - 7, 7, ".000000"), 0) << wide;
  EXPECT_EQ(next(set), "(null)");
}

// A boolean cannot be printed: the walk stops on it and never reaches the items after it.
TEST(ExtractSet, AnItemOfAnotherKindEndsTheWalkForGood) {
  ExprAttributes ctx;
  ELEM* items[] = {make_string("first"), make_bool(true), make_string("third")};
  ctx.set("Mixed", make_list(items, 3));
  struct Case {
    const char* expr;
    std::vector<std::string> items;
  } cases[] = {
      {"Mixed", {"first"}},
      {"{ a true c }", {"a"}},
      {"{ false x }", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expr);
    ExtractSet set;
    ASSERT_EQ(set.find_set(k.expr, &ctx), 0);
    std::vector<std::string> want = k.items;
    for (int n = 0; n < 4; n++) want.push_back("(null)");
    std::vector<std::string> got = walk(set);
    got.push_back(next(set));
    got.push_back(next(set));
    EXPECT_EQ(got, want);
  }
}

// Scalars, texts without a value and failed evaluations give -1 and hold nothing, also when a
// list was held before.
TEST(ExtractSet, AnythingButAListGivesMinusOneAndHoldsNothing) {
  ExprAttributes ctx;
  ctx.setInt("Count", 4);
  ctx.setString("Pool", "batch");
  const char* const texts[] = {
      "2 * 3", "Count", "Pool", "\"word\"", "2.5", "Count > 1", "Unknown", "{ a b", "", "Pool +",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ExtractSet fresh;
    EXPECT_EQ(fresh.find_set(text, &ctx), -1);
    EXPECT_EQ(fresh.TEST_held(), nullptr);
    EXPECT_EQ(next(fresh), "(null)");

    ExtractSet used;
    ASSERT_EQ(used.find_set("{ a b }", &ctx), 0);
    EXPECT_EQ(next(used), "a");
    EXPECT_EQ(used.find_set(text, &ctx), -1);
    EXPECT_EQ(used.TEST_held(), nullptr);
    EXPECT_EQ(next(used), "(null)") << "the earlier list is not walked on";
  }
  ExtractSet set;
  EXPECT_EQ(set.find_set(nullptr, &ctx), -1);
  EXPECT_EQ(set.find_set("{ a }", nullptr), 0) << "a literal needs no context";
  EXPECT_EQ(next(set), "a");
}

// Sees, at the moment the evaluation fetches a name, whether the set still holds a list.
class Watcher : public ExprContext {
 public:
  explicit Watcher(const ExtractSet& set) : set_(set) {}
  ELEM* exprFetch(const char*) override {
    seen.push_back(set_.TEST_held());
    ELEM* items[] = {make_string("x"), make_string("y")};
    return make_list(items, 2);
  }
  std::vector<const ELEM*> seen;

 private:
  const ExtractSet& set_;
};

TEST(ExtractSet, ASecondFindFreesTheFirstListBeforeEvaluating) {
  ExtractSet set;
  Watcher ctx(set);
  ASSERT_EQ(set.find_set("Names", &ctx), 0);
  const ELEM* first = set.TEST_held();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(next(set), "x");
  ASSERT_EQ(set.find_set("Names", &ctx), 0);
  ASSERT_EQ(ctx.seen.size(), 2u);
  EXPECT_EQ(ctx.seen[0], nullptr);
  EXPECT_EQ(ctx.seen[1], nullptr) << "the first list was still held while the second was evaluated";
  EXPECT_NE(set.TEST_held(), nullptr);
  // The new list is walked from its start, not from where the first one stood.
  EXPECT_EQ(walk(set), (std::vector<std::string>{"x", "y", "(null)", "(null)"}));
}

}  // namespace
