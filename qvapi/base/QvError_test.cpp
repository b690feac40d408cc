/*
 * Tests error chains, the enum text registry and system error texts. The log sink is process-wide,
 * so the test that installs one removes it before its captured string goes out of scope.
 */
#include "qvapi/base/QvError.h"

#include <gtest/gtest.h>

#include <string>

#include "qvapi/base/LogSink.h"
#include "qvapi/base/enumtext.h"
#include "qvapi/base/errtext.h"

enum class TestColor { Red, Blue, Green };
template <>
struct EnumName<TestColor> {
  // The registry is looked up by this string, so it must match the name given to kColorTexts and
  // enum_register.
  static constexpr const char* name = "TestColor";
};

namespace {
// Green has no text here, so the registry test sees UNKNOWN first and GREEN after enum_register.
const EnumTexts kColorTexts("TestColor", {{0, "RED"}, {1, "BLUE"}});

TEST(QvError, ChainExplainsBySeverity) {
  // On the heap because outer owns it and deletes it in its destructor.
  auto* inner = new QvError(2, QvError::kInformational, nullptr, "note %d\n", 1);
  QvError outer(1, QvError::kError, inner, "RELEASEDIR not specified in config file, aborting\n");
  string all, errors;
  EXPECT_EQ(outer.explainTo(all, QvError::kInformational), 2);
  EXPECT_EQ(all, "RELEASEDIR not specified in config file, aborting\nnote 1\n");
  EXPECT_EQ(outer.explainTo(errors, QvError::kError), 1);
  EXPECT_EQ(errors, "RELEASEDIR not specified in config file, aborting\n");
  EXPECT_EQ(qv_error(nullptr, &all), 0);
}

// Logged, each error of a chain is a line of its own, whether or not its text ends one.
std::string* g_logged = nullptr;
void captureLog(uint64_t, const char* text) { *g_logged += text; }

TEST(QvError, ExplainLogsEachErrorOnItsOwnLine) {
  std::string logged;
  // Set before the sink is installed, since captureLog writes through it unchecked.
  g_logged = &logged;
  qv_set_log_sink(captureLog);
  // This text has no newline and the outer one has; the log must show exactly one after each.
  auto* inner = new QvError(2, QvError::kError, nullptr, "Adapter %s has %d free windows.", "sn0", 0);
  QvError outer(1, QvError::kError, inner, "Adapter %s cannot book %d tasks.\n", "sn0", 2);
  EXPECT_EQ(outer.explain(QvError::kInformational), 2);
  qv_set_log_sink(nullptr);
  g_logged = nullptr;
  EXPECT_EQ(logged, "Adapter sn0 cannot book 2 tasks.\nAdapter sn0 has 0 free windows.\n");
}

TEST(QvError, LongChainDeletesWithoutRecursion) {
  QvError* e = nullptr;
  // Each error takes the previous one as its next, so the last made, code 199999, heads the chain
  // and owns the rest.
  for (int i = 0; i < 200000; ++i) e = new QvError(i, 1, e, "e");
  EXPECT_EQ(e->code(), 199999);
  delete e;  // a recursive destructor would overflow the stack here
}

TEST(EnumText, RegistryAndUnknown) {
  EXPECT_STREQ(enum_to_string(TestColor::Blue), "BLUE");
  EXPECT_STREQ(enum_to_string(TestColor::Green), "UNKNOWN");
  enum_register("TestColor", 2, "GREEN");
  EXPECT_STREQ(enum_to_string(TestColor::Green), "GREEN");
  EXPECT_STREQ(enum_to_string("NoSuchEnum", 0), "UNKNOWN");
  EXPECT_STREQ(enum_to_string(nullptr, 0), "UNKNOWN");
}

TEST(ErrText, TextAndTruncation) {
  char buf[128];
  EXPECT_STREQ(qv_linux_strerror_r(ENOENT, buf, sizeof buf), "No such file or directory");
  // Eight bytes hold seven characters and the terminator.
  char small[8];
  EXPECT_STREQ(qv_linux_strerror_r(ENOENT, small, sizeof small), "No such");
  EXPECT_NE(std::string(qv_linux_strerror_r(99999, buf, sizeof buf)).find("99999"), std::string::npos);
}
}  // namespace
