#include "qvapi/base/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

// The service level date is year, month and day joined by slashes, and is the build's date.
TEST(VersionTest, BuildDateIsYearMonthDayJoinedBySlashes) {
  const std::string date = qv_build_date();
  ASSERT_TRUE(std::regex_match(date, std::regex("[0-9]{4}/(0[1-9]|1[0-2])/(0[1-9]|[12][0-9]|3[01])"))) << date;
  const std::string compiled = __DATE__;  // "Mmm dd yyyy"
  EXPECT_EQ(date.substr(0, 4), compiled.substr(7, 4));
  EXPECT_EQ(std::atoi(date.substr(8, 2).c_str()), std::atoi(compiled.substr(4, 2).c_str()));
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  EXPECT_EQ(std::atoi(date.substr(5, 2).c_str()), static_cast<int>(months.find(compiled.substr(0, 3)) / 3 + 1));
}
