/*
 * Exercises the evaluator from parsed text to final value, mostly against one fixture machine
 * whose attributes cover strings, numbers and lists. The tables pin status, value and kind for
 * operators, unknown names and errors, and later tests cover conversion to int and float, the
 * order of contexts, dependencies that become decidable, and very large expressions. Result
 * variables are often preset to a telling value, so that a result left alone can be told from one
 * that was written. Hand-built expressions and a context with an unusable value reach the
 * malformed paths.
 */
#include "qvapi/expr/Eval.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "qvapi/expr/Display.h"
#include "qvapi/expr/ExprAttributes.h"
#include "qvapi/expr/Parser.h"

namespace {

// A machine as the negotiator would present it.
class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.setString("Arch", "x86");
    machine.setString("OpSys", "Linux");
    machine.setString("Machine", "node1");
    machine.setInt("Memory", 512);
    machine.setFloat("LoadAvg", 0.5);
    machine.setStrings("Feature", {"fast", "gpu"});
    // The elements are handed over twice, to the list and then to the machine, so SetUp frees
    // nothing itself.
    ELEM* pools[] = {make_int(1), make_int(3)};
    machine.set("Pool", make_list(pools, 2));
  }

  // Evaluates "X = <text>" against the machine; returns the status and, on 0, the display text
  // and kind of the value.
  int eval(const char* text, std::string* shown, int* kind, ExprContext* first = nullptr) {
    std::string stmt = std::string("X = ") + text;
    EXPR* e = scan(stmt.c_str());
    EXPECT_NE(e, nullptr) << text << ": " << scan_last_error().message;
    // ASSERT_NE cannot be used in a function that returns a value, so the helper returns 99, which
    // matches none of the three statuses.
    if (e == nullptr) return 99;
    ELEM* v = nullptr;
    // The optional context goes ahead of the machine, so its attributes hide machine attributes of
    // the same name.
    const int rc = first ? evaluate_expr(e, &v, first, &machine) : evaluate_expr(e, &v, &machine);
    if (rc == 0) {
      *shown = parse_display_elem(v).c_str();
      *kind = v->type;
    }
    // v is still null here unless the evaluation returned 0.
    free_elem(v);
    free_expr(e);
    return rc;
  }

  ExprAttributes machine;
};

// The kind is checked beside the text because it shows promotion: 7 / 2 stays an integer 3, while
// 7 / 2.0 becomes the float 3.5.
TEST_F(EvalTest, ValueTable) {
  struct Case {
    const char* text;
    int rc;
    const char* shown;  // display text of the value when rc is 0
    int kind;
  } cases[] = {
      // precedence and integer arithmetic
      {"1 + 2 * 3", 0, "7", ELEM_INT},
      {"(1 + 2) * 3", 0, "9", ELEM_INT},
      {"10 - 4 - 3", 0, "3", ELEM_INT},
      {"7 / 2", 0, "3", ELEM_INT},
      {"-7 / 2", 0, "-3", ELEM_INT},
      {"7 % 3", 0, "1", ELEM_INT},
      {"- -4", 0, "4", ELEM_INT},
      {"3000000000 * 2", 0, "6000000000", ELEM_INT64},
      {"TRUE || FALSE && FALSE", 0, "TRUE", ELEM_BOOL},
      {"!1 == 2", 0, "TRUE", ELEM_BOOL},  // "!" binds looser than "=="
      // promotion
      {"7 / 2.0", 0, "3.5", ELEM_FLOAT},
      {"1 + 0.5", 0, "1.5", ELEM_FLOAT},
      {"7.5 % 2", 0, "1.5", ELEM_FLOAT},
      {"TRUE + 1", 0, "2", ELEM_INT},
      {"2 == 2.0", 0, "TRUE", ELEM_BOOL},
      {"0 - (LoadAvg)", 0, "-0.5", ELEM_FLOAT},
      // comparisons, strings and names in any case
      {"Memory >= 256", 0, "TRUE", ELEM_BOOL},
      {"memory > 512", 0, "FALSE", ELEM_BOOL},
      {"Memory =< 512", 0, "TRUE", ELEM_BOOL},
      {"Memory => 513", 0, "FALSE", ELEM_BOOL},
      {"Arch == \"X86\"", 0, "TRUE", ELEM_BOOL},
      {"ARCH != \"x86\"", 0, "FALSE", ELEM_BOOL},
      {"\"B\" < \"a\"", 0, "TRUE", ELEM_BOOL},  // ordered by bytes, not by case
      {"Arch == \"x86\" && Memory >= 256", 0, "TRUE", ELEM_BOOL},
      {"OpSys", 0, "Linux", ELEM_STRING},
      // lists
      {"Feature == \"fast\"", 0, "TRUE", ELEM_BOOL},
      {"Feature == \"GPU\"", 0, "TRUE", ELEM_BOOL},
      {"Feature == \"slow\"", 0, "FALSE", ELEM_BOOL},
      {"Pool == 3", 0, "TRUE", ELEM_BOOL},
      {"Pool == 2", 0, "FALSE", ELEM_BOOL},
      {"Machine == { \"a\" \"node1\" }", 0, "TRUE", ELEM_BOOL},
      {"Machine == { a b }", 0, "FALSE", ELEM_BOOL},
      {"Memory < { 100 1000 }", 0, "TRUE", ELEM_BOOL},
      {"Feature == { \"x\" \"gpu\" }", 0, "TRUE", ELEM_BOOL},
      {"Pool == { 1 \"x\" }", 0, "TRUE", ELEM_BOOL},
      {"Feature", 0, "{ \"fast\" \"gpu\" }", ELEM_LIST},
      // names nobody knows
      {"Nosuch == 1", -1, "", 0},
      {"Nosuch", -1, "", 0},
      {"!Nosuch", -1, "", 0},
      {"Nosuch + 1 > 2", -1, "", 0},
      {"Nosuch && TRUE", -1, "", 0},
      {"Nosuch && Memory < 1", 0, "FALSE", ELEM_BOOL},
      {"Memory > 1 || Nosuch", 0, "TRUE", ELEM_BOOL},
      {"Nosuch || FALSE", -1, "", 0},
      // errors
      {"Arch + 1", -2, "", 0},
      {"Arch == 3", -2, "", 0},
      {"Arch < 3", -2, "", 0},
      {"-Arch", -2, "", 0},
      {"!Arch", -2, "", 0},
      {"Arch && TRUE", -2, "", 0},
      {"Feature + 1", -2, "", 0},
      {"Pool == \"x\"", -2, "", 0},
      {"1 / 0", -2, "", 0},
      {"1.0 / 0", -2, "", 0},
      {"5 % 0", -2, "", 0},
      {"9223372036854775807 + 1", -2, "", 0},
      {"-9223372036854775807 - 2", -2, "", 0},
      {"3037000500 * 3037000500", -2, "", 0},
      {"Nosuch || Arch", -2, "", 0},  // an error outweighs a side that is not known yet
      {"Nosuch + \"a\"", -2, "", 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    int kind = 0;
    const int rc = eval(c.text, &shown, &kind);
    EXPECT_EQ(rc, c.rc) << c.text << " (" << eval_last_error() << ")";
    // Value and kind are compared only when both statuses are 0, since otherwise shown and kind
    // were never filled in and would add misleading failures.
    if (rc == 0 && c.rc == 0) {
      EXPECT_EQ(shown, c.shown) << c.text;
      EXPECT_EQ(kind, c.kind) << c.text;
    }
    if (rc == -2) {
      EXPECT_FALSE(eval_last_error().empty()) << c.text;
    }
  }
}

TEST_F(EvalTest, DivisionByZeroIsExplained) {
  std::string shown;
  int kind;
  // Memory is 512, so the divisor is computed as 0 at evaluation time rather than written as a
  // literal.
  ASSERT_EQ(eval("Memory / (Memory - 512)", &shown, &kind), -2);
  EXPECT_EQ(eval_last_error(), "division by zero");
}

TEST_F(EvalTest, FirstContextThatKnowsTheNameWins) {
  ExprAttributes step;
  step.setInt("Memory", 1);
  step.setString("Class", "small");
  std::string shown;
  int kind;
  ASSERT_EQ(eval("Memory", &shown, &kind, &step), 0);
  EXPECT_EQ(shown, "1");
  // Class is found in the step and Arch only in the machine, so one expression draws on both
  // contexts.
  ASSERT_EQ(eval("Class == \"small\" && Arch == \"x86\"", &shown, &kind, &step), 0);
  EXPECT_EQ(shown, "TRUE");

  // Null contexts are skipped wherever they stand.
  EXPR* e = scan("X = Memory");
  ASSERT_NE(e, nullptr);
  int v = 0;
  EXPECT_EQ(evaluate_int(e, &v, nullptr, nullptr, &machine), 0);
  EXPECT_EQ(v, 512);
  v = 7;
  // With no context at all Memory is unknown, and the 7 set just before must survive.
  EXPECT_EQ(evaluate_int(e, &v), -1);
  EXPECT_EQ(v, 7);
  free_expr(e);
}

// Follows the dependency convention: starting from 1, an undecided expression keeps the 1, while a
// false or failing one ends at 0. A string or a list cannot serve as a boolean, so Arch and
// Feature alone are errors.
TEST_F(EvalTest, ThreeOutcomesOfABooleanPresetToOne) {
  struct Case {
    const char* text;
    int rc;
    int result;
  } cases[] = {
      {"Memory > 1", 0, 1},   {"Memory < 1", 0, 0},     {"Memory", 0, 1}, {"0.0", 0, 0},
      {"Nosuch == 1", -1, 1}, {"Arch + 1 == 2", -2, 0}, {"Arch", -2, 0},  {"Feature", -2, 0},
  };
  for (const Case& c : cases) {
    EXPR* e = scan((std::string("START = ") + c.text).c_str());
    ASSERT_NE(e, nullptr) << c.text;
    int result = 1;
    EXPECT_EQ(evaluate_bool(e, &result, &machine), c.rc) << c.text;
    EXPECT_EQ(result, c.result) << c.text;
    free_expr(e);
  }
}

TEST_F(EvalTest, IntegerAndFloatResults) {
  struct IntCase {
    const char* text;
    int rc;
    int result;
  } ints[] = {
      {"3.9", 0, 3},
      {"-3.9", 0, -3},
      {"TRUE", 0, 1},
      {"5000000000", 0, INT_MAX},
      {"-5000000000", 0, INT_MIN},
      {"1e300", 0, INT_MAX},
      {"Arch", -2, 0},
      {"Nosuch", -1, 42},
  };
  for (const IntCase& c : ints) {
    EXPR* e = scan((std::string("SYSPRIO = ") + c.text).c_str());
    ASSERT_NE(e, nullptr) << c.text;
    // 42 is the expected result only for Nosuch, so a missing write in another case shows up as a
    // wrong value.
    int result = 42;
    EXPECT_EQ(evaluate_int(e, &result, &machine), c.rc) << c.text;
    EXPECT_EQ(result, c.result) << c.text;
    free_expr(e);
  }
  // An integer minus a float is computed in double: 0 - 0.5 gives -0.5.
  EXPR* e = scan("MACHPRIO = 0 - (LoadAvg)");
  ASSERT_NE(e, nullptr);
  float f = 9.0f;
  EXPECT_EQ(evaluate_float(e, &f, &machine), 0);
  EXPECT_FLOAT_EQ(f, -0.5f);
  f = 9.0f;
  // Without the machine LoadAvg is unknown, so f must keep its 9.0.
  EXPECT_EQ(evaluate_float(e, &f), -1);
  EXPECT_FLOAT_EQ(f, 9.0f);
  free_expr(e);
  e = scan("MACHPRIO = OpSys");
  ASSERT_NE(e, nullptr);
  // f still holds 9.0 from above, so the 0.0 expected next proves that the error path wrote it.
  EXPECT_EQ(evaluate_float(e, &f, &machine), -2);
  EXPECT_FLOAT_EQ(f, 0.0f);
  free_expr(e);
}

// A step that depends on a named step of its job: undecided while that step runs, then decided
// by the exit value the job gets as an attribute when it ends.
TEST(Dependency, UndecidedUntilTheExitValueIsKnown) {
  // Both contexts start empty, so step1 is at first unknown to either of them.
  ExprAttributes job;
  ExprAttributes step;
  EXPR* dep = scan("DEPENDENCY = (step1 == 0)");
  ASSERT_NE(dep, nullptr);

  int result = 1;
  EXPECT_EQ(evaluate_bool(dep, &result, &job, &step), -1);
  EXPECT_EQ(result, 1);

  job.setInt("step1", 0);
  // Reset before each evaluation, because a result left by the previous one could hide a missing
  // write.
  result = 1;
  EXPECT_EQ(evaluate_bool(dep, &result, &job, &step), 0);
  EXPECT_EQ(result, 1);

  // Setting the name again replaces the earlier 0, so the comparison turns false.
  job.setInt("step1", 3);
  result = 1;
  EXPECT_EQ(evaluate_bool(dep, &result, &job, &step), 0);
  EXPECT_EQ(result, 0);
  free_expr(dep);

  // Two named steps: one known false decides at once, one known true still waits on the other.
  EXPR* two = scan("DEPENDENCY = (step1 == 0) && (Step2 >= 0)");
  ASSERT_NE(two, nullptr);
  result = 1;
  // step1 is still 3 from above: the left side is false and settles "&&" although Step2 is
  // unknown.
  EXPECT_EQ(evaluate_bool(two, &result, &job), 0);
  EXPECT_EQ(result, 0);
  job.setInt("step1", 0);
  result = 1;
  // Now the left side is true, which does not settle "&&", so the outcome depends on the unknown
  // Step2 and the preset stays.
  EXPECT_EQ(evaluate_bool(two, &result, &job), -1);
  EXPECT_EQ(result, 1);
  // Stored as STEP2 but written Step2 in the expression: names match without regard to case.
  job.setInt("STEP2", 0);
  EXPECT_EQ(evaluate_bool(two, &result, &job), 0);
  EXPECT_EQ(result, 1);
  free_expr(two);
}

TEST(Dependency, InjectedStatementIsRefused) {
  // The negotiator wraps the user's text as "DEPENDENCY = (%s)".
  const char* user = "step1 == 0) START = (TRUE";
  // The joined text is DEPENDENCY = (step1 == 0) START = (TRUE). Its parentheses balance, so the
  // refusal has to come from the second statement.
  std::string text = std::string("DEPENDENCY = (") + user + ")";
  EXPECT_EQ(scan(text.c_str()), nullptr);
}

// Runs a requirement of over 100 KB through scanning, evaluation and display, with a long "||"
// chain as the right side of "&&". Arch matches the fixture, so the chain alone decides the
// result.
TEST_F(EvalTest, HundredKilobyteRequirements) {
  std::string text = "REQUIREMENTS = (Arch == \"x86\") && (";
  int n = 0;
  while (text.size() < 100 * 1024) {
    if (n > 0) text += " || ";
    text += "(Machine == \"host" + std::to_string(n++) + "\")";
  }
  text += ")";
  ASSERT_GT(text.size(), 100u * 1024u);
  EXPR* e = scan(text.c_str());
  ASSERT_NE(e, nullptr) << scan_last_error().message;

  // -5 is neither 0 nor 1, so the check below also proves that the result was written.
  int result = -5;
  EXPECT_EQ(evaluate_bool(e, &result, &machine), 0);
  EXPECT_EQ(result, 0);
  // n was raised after each term, so the last host is n - 1. Matching that one needs the whole
  // chain to count, and the upper case HOST matches because "==" ignores case.
  machine.setString("Machine", ("HOST" + std::to_string(n - 1)).c_str());
  EXPECT_EQ(evaluate_bool(e, &result, &machine), 0);
  EXPECT_EQ(result, 1);

  // The text form survives the same size.
  std::string again = "REQUIREMENTS = " + std::string(FormatExpression2(e).c_str());
  EXPR* e2 = scan(again.c_str());
  ASSERT_NE(e2, nullptr);
  // Parentheses leave no elements in postfix, so an equal count means that no term or operator was
  // lost in the display.
  EXPECT_EQ(e2->count, e->count);
  free_expr(e2);
  free_expr(e);
}

TEST(EvalC, ListResultsCarryTheirItems) {
  ExprAttributes ctx;
  ctx.setStrings("Feature", {"a", "b"});
  int err = 99;
  ELEM* v = eval_c("{ \"x\" y 3 2.5 6000000000 }", &ctx, &err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(v->type, ELEM_LIST);
  ASSERT_EQ(v->count, 5);
  // Quoted "x" and bare y both come out as ELEM_STRING, and 6000000000 is ELEM_INT64 because it
  // does not fit in an int.
  const int want[] = {ELEM_STRING, ELEM_STRING, ELEM_INT, ELEM_FLOAT, ELEM_INT64};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(v->items[k]->type, want[k]) << k;
  EXPECT_EQ(v->items[1]->s, "y");
  free_elem(v);

  v = eval_c("Feature", &ctx, &err);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->type, ELEM_LIST);
  EXPECT_EQ(v->items[0]->s, "a");
  free_elem(v);

  // A null context is enough here, as the statement uses no names on its right side; its own name
  // SET is not part of the value.
  v = eval_c("SET = 2 * 3", nullptr, &err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, ELEM_INT);
  EXPECT_EQ(v->i, 6);
  free_elem(v);
}

TEST(EvalC, FailuresGiveNull) {
  struct Case {
    const char* text;
    // Status expected in the error word: -1 for a name that nobody knows, -2 for text that does
    // not parse, including null text, and for a failing evaluation.
    int err;
  } cases[] = {{"Nosuch", -1}, {"1 +", -2}, {"A = 1 B = 2", -2}, {"\"a\" + 1", -2}, {nullptr, -2}};
  for (const Case& c : cases) {
    // 99 is not a status eval_c reports, so the comparison shows that the word was written.
    int err = 99;
    EXPECT_EQ(eval_c(c.text, nullptr, &err), nullptr) << (c.text ? c.text : "null");
    EXPECT_EQ(err, c.err) << (c.text ? c.text : "null");
  }
  EXPECT_EQ(eval_c("1 +", nullptr), nullptr);  // the error word is optional
}

TEST(EvalC, ParseErrorNamesTheReadingThatGotFurthest) {
  int err;
  // The statement reading gets as far as the second assignment, so its complaint is the one to
  // report.
  EXPECT_EQ(eval_c("A = 1 B = 2", nullptr, &err), nullptr);
  EXPECT_NE(std::string(eval_last_error().c_str()).find("one statement"), std::string::npos) << eval_last_error();
  // This text is no statement; the bare reading runs up to the missing parenthesis, and its
  // message must win.
  EXPECT_EQ(eval_c("a == (1", nullptr, &err), nullptr);
  EXPECT_NE(std::string(eval_last_error().c_str()).find("')'"), std::string::npos) << eval_last_error();
}

// A context whose value is not something an expression can use.
class BadContext : public ExprContext {
 public:
  // A new element for each call, as the evaluator takes ownership of what it fetches and frees it.
  // An operator kind is not a value, so normalise refuses it.
  ELEM* exprFetch(const char*) override { return new ELEM(ELEM_AND); }
};

TEST(Eval, MalformedInputIsAnErrorNotACrash) {
  BadContext bad;
  EXPR* e = scan("X = a");
  ASSERT_NE(e, nullptr);
  int r = 1;
  // Differs from an unknown name, which would give -1 and keep the 1 in r.
  EXPECT_EQ(evaluate_bool(e, &r, &bad), -2);
  EXPECT_EQ(r, 0);
  free_expr(e);

  // Hand-built postfix: an operator with nothing to work on, and an empty expression.
  EXPR op;
  op.count = 2;
  op.elem = new ELEM* [2] { new ELEM(ELEM_PLUS), new ELEM(ELEM_END) };
  // "+" finds the stack empty when it pops its operands.
  EXPECT_EQ(evaluate_bool(&op, &r), -2);
  EXPR empty;
  // Nothing is pushed, so the final check for exactly one value fails.
  EXPECT_EQ(evaluate_bool(&empty, &r), -2);
  EXPECT_EQ(evaluate_bool(nullptr, &r), -2);
}

}  // namespace
