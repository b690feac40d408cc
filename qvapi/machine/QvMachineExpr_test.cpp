// The machine's expression names, evaluated as MACHPRIO, START and REQUIREMENTS read them.
#include "qvapi/machine/QvMachineExpr.h"

#include <gtest/gtest.h>

#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/machine/QvMachine.h"

namespace {

TEST(QvMachineExpr, ExpressionsReadTheMachineByItsNames) {
  QvMachine m("hostA");
  m.set_load_average(2.5);
  m.set_cpus(8);
  m.set_architecture("x86_64");
  m.set_disk(4096);
  QvMachineExpr ctx(&m);
  struct Case {
    const char* text;
    int rc;      // of evaluate_bool
    int result;  // preset 7; kept when the value cannot be determined
  } cases[] = {
      {"(LoadAvg > 2) && (Cpus == 8)", 0, 1},
      {"arch == \"X86_64\"", 0, 1},  // strings compare without regard to case
      {"Disk < 1000", 0, 0},
      {"Machine == \"hostA\"", 0, 1},
      {"NoSuchName > 1", -1, 7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPR* e = scan_expression(k.text);
    ASSERT_NE(e, nullptr);
    int v = 7;
    EXPECT_EQ(evaluate_bool(e, &v, &ctx), k.rc);
    EXPECT_EQ(v, k.result);
    free_expr(e);
  }
  float prio = 0;
  EXPR* machprio = scan("MACHPRIO = 0 - (LoadAvg)");
  ASSERT_NE(machprio, nullptr);
  EXPECT_EQ(evaluate_float(machprio, &prio, &ctx), 0);
  EXPECT_FLOAT_EQ(prio, -2.5f);
  free_expr(machprio);
  QvMachineExpr none(nullptr);
  EXPECT_EQ(none.exprFetch("LoadAvg"), nullptr);
}

}  // namespace
