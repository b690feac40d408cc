#include "qvapi/base/QvError.h"

#include <gtest/gtest.h>

#include "qvapi/base/enumtext.h"
#include "qvapi/base/errtext.h"

enum class TestColor { Red, Blue, Green };
template <>
struct EnumName<TestColor> {
  static constexpr const char* name = "TestColor";
};

namespace {
const EnumTexts kColorTexts("TestColor", {{0, "RED"}, {1, "BLUE"}});

TEST(QvError, ChainExplainsBySeverity) {
  auto* inner = new QvError(2, QvError::kInformational, nullptr, "note %d\n", 1);
  QvError outer(1, QvError::kError, inner, "RELEASEDIR not specified in config file, aborting\n");
  string all, errors;
  EXPECT_EQ(outer.explainTo(all, QvError::kInformational), 2);
  EXPECT_EQ(all, "RELEASEDIR not specified in config file, aborting\nnote 1\n");
  EXPECT_EQ(outer.explainTo(errors, QvError::kError), 1);
  EXPECT_EQ(errors, "RELEASEDIR not specified in config file, aborting\n");
  EXPECT_EQ(qv_error(nullptr, &all), 0);
}

TEST(QvError, LongChainDeletesWithoutRecursion) {
  QvError* e = nullptr;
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
  char small[8];
  EXPECT_STREQ(qv_linux_strerror_r(ENOENT, small, sizeof small), "No such");
  EXPECT_NE(std::string(qv_linux_strerror_r(99999, buf, sizeof buf)).find("99999"), std::string::npos);
}
}  // namespace
