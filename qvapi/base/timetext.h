// Texts of times and durations, in local time by the TZ of the process.
//
// Thread safety: thread-safe (reentrant calls only).
#ifndef QV_BASE_TIMETEXT_H
#define QV_BASE_TIMETEXT_H

#include <cstdint>
#include <ctime>

#include "lib/string.h"

constexpr int QV_TIME_TEXT_MAX = 256;

// The latest time a 32-bit time field holds, 01/19/2038 03:14:07 UTC. A step's start date
// and a reservation's start travel and are stored in such fields, so a later time is refused
// where it is read, never wrapped into the past.
constexpr int64_t QV_LATEST_TIME32 = 2147483647;

// The locale's date and time, by "%c", of t into buf (QV_TIME_TEXT_MAX bytes); 0 gives
// "UNKNOWN". Returns buf.
char* NLS_Time_r(char* buf, time_t t);
// t as local "Tue Nov 14 22:13:20 2023" (the same in every locale), "UNKNOWN" for 0, and the
// number itself for a time that has no local date.
string dateTimeText(int64_t t);
// t as local "mm/dd/yyyy HH:MM:SS", the form a start date is written in; the number itself for
// a time that has no local date.
string writtenDateTime(int64_t t);
// A duration in whole seconds as "hh:mm:ss" (hours not limited to 24); negative gives
// "00:00:00".
string format_time(double seconds);
// A duration as "d+hh:mm:ss", the days left out when there are none.
string AbbreviatedTimeFormat(long long seconds);

// Converts "[mm/dd[/[cc]yy] ]HH:MM" (local time; today and this year when left out; a
// two-digit year 69-99 is 19yy, else 20yy) to seconds since the epoch. -1 for a text that is
// not of that form or names no real date and time. program is for the caller's messages.
time_t cvt_dateTime_to_utc(const char* text, const char* program);
// Converts "MM/DD/YYYY", "MM/DD/YY" or a plain number of seconds to seconds since the epoch,
// the dates taken at hh:mm:ss local time. -1 when the text is none of these.
time_t time_cvt(const char* text, int hh = 0, int mm = 0, int ss = 0);
// The date word of a range option, blanks around it dropped, into *date: 0 when it has the
// form time_cvt reads (digits only, or digits with exactly two '/' between non-empty digit
// groups), whether or not it names a real date; -1 for any other word.
int get_start_date(const char* text, string* date);

#endif
