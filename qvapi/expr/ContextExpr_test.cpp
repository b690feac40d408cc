/*
 * Checks that attributes of a Context can be read as names in expressions through ContextExpr. One
 * job record holds integers, a float, strings, arrays and a datum, and each case scans a
 * dependency text and evaluates it against that record, comparing both the status and the result.
 */
#include "qvapi/expr/ContextExpr.h"

#include <gtest/gtest.h>

#include <vector>

#include "qvapi/element/Context.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Parser.h"

namespace {

TEST(ContextExpr, RecordAttributesAsValues) {
  Context job;
  job.addAttribute("step1", Element::allocate_int(0));
  job.addAttribute("Big", Element::allocate_int64(6000000000LL));
  job.addAttribute("LoadAvg", Element::allocate_float(1.5));
  job.addAttribute("machine.step2", Element::allocate_string(""));
  job.addAttribute("Feature", Element::allocate_array(QV_STRING, std::vector<string>{"fast", "gpu"}));
  job.addAttribute("Pool", Element::allocate_array(QV_INTEGER, std::vector<int>{1, 3}));
  job.addAttribute("Record", Element::allocate_datum("ab", 2));
  ContextExpr ctx(&job);

  struct Case {
    const char* text;
    int rc;
    int result;
  } cases[] = {
      {"step1 == 0", 0, 1},
      {"Big > 5000000000", 0, 1},
      {"LoadAvg * 2 == 3", 0, 1},
      {"machine.step2 == \"\"", 0, 1},
      {"Feature == \"gpu\" && Pool == 3", 0, 1},
      {"Pool == 2", 0, 0},
      {"step3 == 0", -1, 1},
      {"Record == 1", -2, 0},
  };
  for (const Case& c : cases) {
    EXPR* e = scan((std::string("DEPENDENCY = ") + c.text).c_str());
    ASSERT_NE(e, nullptr) << c.text;
    // Preset to 1 so the three outcomes differ: step3, which the record lacks, leaves the 1 in
    // place with -1, while Record == 1 ends in -2 and writes 0.
    int result = 1;
    EXPECT_EQ(evaluate_bool(e, &result, &ctx), c.rc) << c.text;
    EXPECT_EQ(result, c.result) << c.text;
    free_expr(e);
  }
}

TEST(ContextExpr, NullRecordKnowsNothing) {
  ContextExpr none(nullptr);
  EXPECT_EQ(none.exprFetch("x"), nullptr);
  EXPECT_EQ(element_to_elem(nullptr), nullptr);
}

}  // namespace
