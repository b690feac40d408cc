#include "qvapi/base/funclabel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

class string {};
class QvStream {};
struct Step {
  enum state_code { Idle };
};

// Each member records the labels taken inside it.
struct Labels {
  std::string func;
  std::string name;
};

struct Sample {
  Labels made;
  Labels* gone = nullptr;

  Sample(int, Step*) : made{QV_FUNC, QV_FUNC_NAME} {}
  virtual ~Sample() {
    if (gone != nullptr) *gone = {QV_FUNC, QV_FUNC_NAME};
  }
  virtual Labels command() { return {QV_FUNC, QV_FUNC_NAME}; }
  static Labels find(char*) { return {QV_FUNC, QV_FUNC_NAME}; }
  // Overloads, one with a defaulted parameter added later: each label shows its own list.
  Labels arrived(QvStream&, bool* answered = nullptr) const {
    (void)answered;
    return {QV_FUNC, QV_FUNC_NAME};
  }
  Labels arrived(string&, long, unsigned long, int64_t, Step::state_code) { return {QV_FUNC, QV_FUNC_NAME}; }
  template <class T>
  static Labels run(QvStream&, T*) {
    return {QV_FUNC, QV_FUNC_NAME};
  }
  Labels scan(int (*)(Sample*, void*), void*) {
    struct Visitor {
      Labels visit(const char* const*) { return {QV_FUNC, QV_FUNC_NAME}; }
    };
    return Visitor().visit(nullptr);
  }
  Labels operator()(int) { return {QV_FUNC, QV_FUNC_NAME}; }
  Labels operator<(const Sample&) const { return {QV_FUNC, QV_FUNC_NAME}; }
};

Labels freeFunction(const char*, unsigned short) { return {QV_FUNC, QV_FUNC_NAME}; }

}  // namespace

namespace qvfl_ns {
Labels namedFree(long long, const string&) { return {QV_FUNC, QV_FUNC_NAME}; }
}  // namespace qvfl_ns

TEST(FuncLabel, NamesTheFunctionItIsWrittenIn) {
  Sample s(1, nullptr);
  QvStream q;
  string t;
  Step st;
  const Labels made = s.made;
  Labels gone;
  {
    Sample d(2, nullptr);
    d.gone = &gone;
  }
  struct Case {
    const char* what;
    Labels got;
    const char* func;
    const char* name;
  } cases[] = {
      // These types are in an anonymous namespace, which the labels leave out.
      {"constructor", made, "Sample::Sample(int, Step*)", "Sample::Sample"},
      {"destructor", gone, "virtual Sample::~Sample()", "Sample::~Sample"},
      {"virtual member", s.command(), "virtual Labels Sample::command()", "Sample::command"},
      {"static member", Sample::find(nullptr), "static Labels Sample::find(char*)", "Sample::find"},
      {"overload with a default", s.arrived(q), "Labels Sample::arrived(QvStream&, bool*) const", "Sample::arrived"},
      {"overload, integer spellings", s.arrived(t, 1, 2, 3, Step::Idle),
       "Labels Sample::arrived(string&, long, unsigned long, int64_t, Step::state_code)", "Sample::arrived"},
      {"template", Sample::run(q, &st), "static Labels Sample::run(QvStream&, T*)", "Sample::run"},
      {"local class", s.scan(nullptr, nullptr),
       "Labels Sample::scan(int (*)(Sample*, void*), void*)::Visitor::visit(const char* const*)",
       "Sample::scan(int (*)(Sample*, void*), void*)::Visitor::visit"},
      {"call operator", s(1), "Labels Sample::operator()(int)", "Sample::operator()"},
      {"comparison operator", s < s, "Labels Sample::operator<(const Sample&) const", "Sample::operator<"},
      {"free function", freeFunction("", 1), "Labels freeFunction(const char*, unsigned short)", "freeFunction"},
      {"namespaced free function", qvfl_ns::namedFree(1, t), "Labels qvfl_ns::namedFree(long long, const string&)",
       "qvfl_ns::namedFree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.func, c.func);
    EXPECT_EQ(c.got.name, c.name);
  }
}

// The reduction itself, on the texts each compiler gives: one spelling comes out.
TEST(FuncLabel, BringsBothCompilersToOneSpelling) {
  struct Case {
    std::string (*reduce)();
    const char* want;
  };
#define QVFL_SIG(text) []() { return std::string(::qv_funclabel::signature(text).c); }
#define QVFL_NAME(text) []() { return std::string(::qv_funclabel::name(::qv_funclabel::signature(text)).c); }
  const Case cases[] = {
      // The marks against their type, clang's "T *f" and "T &" included.
      {QVFL_SIG("static Machine *Machine::find_machine(char *)"), "static Machine* Machine::find_machine(char*)"},
      {QVFL_SIG("const string &Job::id()"), "const string& Job::id()"},
      {QVFL_SIG("int cm::send_status(int (*)(cmMachine *, void *), void *)"),
       "int cm::send_status(int (*)(cmMachine*, void*), void*)"},
      {QVFL_SIG("void f(const char *const *, X &&)"), "void f(const char* const*, X&&)"},
      // GCC's integer spellings, whole words only.
      {QVFL_SIG("int QmDaemon::completeJobCommand(string&, long int)"),
       "int QmDaemon::completeJobCommand(string&, long)"},
      {QVFL_SIG("void f(long unsigned int, long long unsigned int, short unsigned int, long long int, short int)"),
       "void f(unsigned long, unsigned long long, unsigned short, long long, short)"},
      {QVFL_SIG("void f(along int, long intx)"), "void f(along int, long intx)"},
      // Template arguments from either compiler, and an array parameter that stays.
      {QVFL_SIG("static int X::run(QvStream&) [with CMD = Y; T = int [4]]"), "static int X::run(QvStream&)"},
      {QVFL_SIG("static int X::run(QvStream &) [CMD = Y, T = int]"), "static int X::run(QvStream&)"},
      {QVFL_SIG("void f(int (&)[4])"), "void f(int (&)[4])"},
      // Anonymous namespaces in either spelling.
      {QVFL_SIG("void {anonymous}::Hold::release()"), "void Hold::release()"},
      {QVFL_SIG("void (anonymous namespace)::Hold::release()"), "void Hold::release()"},
      // The name form.
      {QVFL_NAME("virtual void CleanMachCommand::do_command()"), "CleanMachCommand::do_command"},
      {QVFL_NAME("OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)"),
       "OutboundStepTransAction::OutboundStepTransAction"},
      {QVFL_NAME("void Map<int, Pair<a, b> >::put(int) const"), "Map<int, Pair<a, b> >::put"},
      {QVFL_NAME("bool X::operator==(const X &) const"), "X::operator=="},
      {QVFL_NAME("top level"), "top level"},
  };
#undef QVFL_SIG
#undef QVFL_NAME
  for (const Case& c : cases) EXPECT_EQ(c.reduce(), c.want);
}

// The labels are constants: the same text at every use, usable where a literal was.
TEST(FuncLabel, IsOneConstantPerFunction) {
  struct Twice {
    static const char* label() { return QV_FUNC; }
  };
  EXPECT_EQ(Twice::label(), Twice::label());
  constexpr auto made = ::qv_funclabel::signature("virtual void X::f()");
  static_assert(made.c[0] == 'v');
  EXPECT_STREQ(made.c, "virtual void X::f()");
}

// A lambda has no label of its own (it would name the lambda, not the function): the check
// that refuses one knows both compilers' lambda texts, and an init-capture carries the
// enclosing function's label into the lambda.
TEST(FuncLabel, ALambdaCarriesItsFunctionsLabel) {
  struct Case {
    bool (*test)();
    bool lambda;
  };
#define QVFL_LAMBDA(text) []() { return ::qv_funclabel::inLambda(::qv_funclabel::signature(text)); }
  const Case cases[] = {
      {QVFL_LAMBDA("QmDaemon::sendAllJobs(QvStream&)::<lambda(ScheddJob*)>"), true},
      {QVFL_LAMBDA("auto QmDaemon::sendAllJobs(QvStream &)::(anonymous class)::operator()(ScheddJob *) const"), true},
      {QVFL_LAMBDA("int QmDaemon::sendAllJobs(QvStream&)"), false},
      {QVFL_LAMBDA("void X::p(int)::Visitor::visit()"), false},
      {QVFL_LAMBDA("void run(T) [with T = main()::<lambda()>]"), false},
      {QVFL_LAMBDA("bool X::operator()(int) const"), false},
  };
#undef QVFL_LAMBDA
  for (const Case& c : cases) EXPECT_EQ(c.test(), c.lambda);

  struct Carrier {
    // The label the lambda was given, and the function's own.
    static std::pair<std::string, std::string> labels() {
      auto inner = [fn = QV_FUNC]() { return std::string(fn); };
      return {inner(), QV_FUNC};
    }
  };
  const auto [carried, own] = Carrier::labels();
  EXPECT_EQ(carried, own);
  EXPECT_NE(own.find("Carrier::labels()"), std::string::npos) << own;
}
