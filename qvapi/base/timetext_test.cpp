/*
 * Checks the time texts and parsers in a fixed setting: UTC, the C locale and a manual clock. Most
 * tests walk a table of inputs and expected results and print the input when a row fails. The
 * clock matters only to texts that leave out the date or the year, which are filled in from the
 * current day.
 */
#include "qvapi/base/timetext.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdint>
#include <string>

#include "qvapi/base/Clock.h"

namespace {
class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    // tzset makes the C library take up the new TZ value; localtime_r is not required to read it
    // again by itself.
    tzset();
    // "%c" follows the locale, so the NLS_Time_r text can be compared literally only under a fixed
    // one.
    setlocale(LC_ALL, "C");
    Clock::install(&clock_);  // today is 11/14/2023, 22:13:20 UTC
  }
  // The installed pointer refers to a fixture member, so it must be withdrawn before the fixture
  // is destroyed.
  void TearDown() override { Clock::install(nullptr); }
  ManualClock clock_;
};

// Midnight lies 80000 seconds before 1700000000, as 22:13:20 is 79200 + 780 + 20 seconds.
constexpr time_t kNov14 = 1699920000;  // 11/14/2023 00:00:00 UTC

TEST_F(TimeTextTest, NlsTime) {
  char buf[QV_TIME_TEXT_MAX];
  EXPECT_STREQ(NLS_Time_r(buf, 1700000000), "Tue Nov 14 22:13:20 2023");
  EXPECT_STREQ(NLS_Time_r(buf, 0), "UNKNOWN");
}

TEST_F(TimeTextTest, DateTimeText) {
  struct Case {
    int64_t t;
    const char* text;
  } cases[] = {
      {1700000000, "Tue Nov 14 22:13:20 2023"},
      {1696302245, "Tue Oct 03 03:04:05 2023"},  // the day of the month in two digits
      {-1, "Wed Dec 31 23:59:59 1969"},
      {0, "UNKNOWN"},
      {INT64_MAX, "9223372036854775807"},  // past any year the C library can name
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(dateTimeText(c.t).c_str()), c.text) << c.t;
}

TEST_F(TimeTextTest, Durations) {
  struct Case {
    long long seconds;
    const char* plain;
    const char* abbreviated;
  } cases[] = {
      {0, "00:00:00", "00:00:00"},     {59, "00:00:59", "00:00:59"},      {3661, "01:01:01", "01:01:01"},
      {86399, "23:59:59", "23:59:59"}, {90061, "25:01:01", "1+01:01:01"}, {-5, "00:00:00", "00:00:00"},
  };
  for (const Case& c : cases) {
    // Both formatters get the same seconds; they part only from one day up, where 90061 gives
    // 25:01:01 in one and 1+01:01:01 in the other.
    EXPECT_EQ(format_time(static_cast<double>(c.seconds)), c.plain) << c.seconds;
    EXPECT_EQ(AbbreviatedTimeFormat(c.seconds), c.abbreviated) << c.seconds;
  }
  EXPECT_EQ(format_time(61.9), "00:01:01");  // whole seconds: callers print the fraction
}

// Rows without a full date rely on the fixture's clock: "22:13" is taken on 11/14/2023, and "11/15
// 00:00" in 2023, one day after kNov14.
TEST_F(TimeTextTest, DateTimeToUtc) {
  struct Case {
    const char* text;
    time_t want;
  } cases[] = {
      {"22:13", kNov14 + 22 * 3600 + 13 * 60},
      {" 08:05 ", kNov14 + 8 * 3600 + 5 * 60},
      {"11/15 00:00", kNov14 + 86400},
      {"1/2/24 3:04", 1704164640},  // 01/02/2024 03:04
      {"01/02/2024 03:04", 1704164640},
      {"12/31/99 23:59", 946684740},
      {"02/30 10:00", -1},  // no such day
      {"13/01 10:00", -1},
      {"10:60", -1},
      {"24:00", -1},
      {"10:5", -1},
      {"11/14/123 10:00", -1},
      {"11/14", -1},
      {"tomorrow", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(cvt_dateTime_to_utc(c.text, "qvtest"), c.want) << c.text;
  EXPECT_EQ(cvt_dateTime_to_utc(nullptr, "qvtest"), -1);
}

// The time of day counts only for dates: 23:59:59 adds 86399 seconds to kNov14, while a plain
// number of seconds is returned as it is.
TEST_F(TimeTextTest, TimeCvt) {
  struct Case {
    const char* text;
    int hh, mm, ss;
    time_t want;
  } cases[] = {
      {"11/14/2023", 0, 0, 0, kNov14},
      {"11/14/23", 23, 59, 59, kNov14 + 86399},
      {"12345", 0, 0, 0, 12345},
      {"11/31/2023", 0, 0, 0, -1},
      {"11/14", 0, 0, 0, -1},
      {"12x", 0, 0, 0, -1},
      {"-4", 0, 0, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(time_cvt(c.text, c.hh, c.mm, c.ss), c.want) << c.text;
}
// The range words: the forms time_cvt reads pass (real dates or not), blanks around them
// dropped; everything else is refused.
TEST_F(TimeTextTest, GetStartDate) {
  struct Case {
    const char* text;
    int rc;
    const char* date;
  } cases[] = {
      {"11/14/2023", 0, "11/14/2023"},
      {" 1/2/06 ", 0, "1/2/06"},
      {"12345", 0, "12345"},
      {"11/31/2023", 0, "11/31/2023"},
      {"11/14", -1, ""},
      {"11//2023", -1, ""},
      {"/11/14", -1, ""},
      {"11/14/2023/", -1, ""},
      {"to", -1, ""},
      {"11-14-2023", -1, ""},
      {"", -1, ""},
      {"  ", -1, ""},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each row starts empty; an expected "" on a refused word
    // then shows that date was not written.
    string date;
    EXPECT_EQ(get_start_date(c.text, &date), c.rc) << c.text;
    EXPECT_STREQ(date.c_str(), c.date) << c.text;
  }
  // A null text is refused before the date pointer matters, so both can be null here.
  EXPECT_EQ(get_start_date(nullptr, nullptr), -1);
}
}  // namespace
