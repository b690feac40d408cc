#include "qvapi/api/ScaledNumber.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ScaledNumberTest, FormatsByUnitType) {
  struct Case {
    double value;
    const char* units;
    int type;
    const char* text;
  } cases[] = {
      {0, "B", ScaledNumber::kBinary, "0 B"},
      {512, "B", ScaledNumber::kBinary, "512 B"},
      {1023, "B", ScaledNumber::kBinary, "1023 B"},
      {1023.7, "B", ScaledNumber::kBinary, "1 KB"},  // rounds into the next unit
      {1024, "B", ScaledNumber::kBinary, "1 KB"},
      {1536, "B", ScaledNumber::kBinary, "1.5 KB"},
      {1024.0 * 1024 * 1024 * 2, "B", ScaledNumber::kBinary, "2 GB"},
      {1024.0 * 1024 * 1.254, "", ScaledNumber::kBinary, "1.25 M"},
      {1024.0 * 1024 * 1023.999, "B", ScaledNumber::kBinary, "1 GB"},
      {-2048, "B", ScaledNumber::kBinary, "-2 KB"},
      {999, "", ScaledNumber::kBinary, "999"},
      {1500, "", ScaledNumber::kDecimal, "1.5 K"},
      {1e21, "B", ScaledNumber::kDecimal, "1000 EB"},  // no unit past E
      {12345, "B", 7, "12.06 KB"},                     // an unknown type is binary
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(ScaledNumber(c.value, c.units).format(c.type).c_str()), c.text)
        << c.value << " type " << c.type;
  }
  EXPECT_EQ(std::string(ScaledNumber(std::nan(""), "B").format(0).c_str()), "nan");
}

TEST(ScaledNumberTest, ReadsBackAsAWholeNumber) {
  EXPECT_EQ(static_cast<long long>(ScaledNumber(1536.6, "B")), 1537);
  EXPECT_EQ(static_cast<long long>(ScaledNumber(-2.5)), -3);
  EXPECT_EQ(static_cast<long long>(ScaledNumber(1e300)), LLONG_MAX);
  EXPECT_EQ(static_cast<long long>(ScaledNumber(-1e300)), LLONG_MIN);
  EXPECT_EQ(static_cast<long long>(ScaledNumber(std::nan(""))), 0);
}

}  // namespace
