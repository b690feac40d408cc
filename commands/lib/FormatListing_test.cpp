// The formatted (-f) and raw (-r) listings of the job query command: the category table, the
// reading of the category words and the items of each column.
#include "commands/lib/FormatListing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"

namespace {

// Keeps everything printed.
class CapturePrinter : public PrinterObj {
 public:
  // Only the pointer is kept, so the string has to outlive the printer.
  explicit CapturePrinter(std::string* out) : out_(out) {}
  const char* getName() const override { return "capture"; }
  FILE* get_fp() override { return nullptr; }

 protected:
  int write(const char* text, int len) override {
    // Appends by the given length, so the text need not end in a null character.
    out_->append(text, static_cast<size_t>(len));
    return len;
  }

 private:
  std::string* out_;
};

// Words of an option, as the option reader hands them over.
class Words {
 public:
  // The words are copied first and the pointers taken from the copies, so store_ must not change
  // afterwards. The closing null is the end mark at which GetUserFormatList stops, as in argv.
  explicit Words(const std::vector<std::string>& w) : store_(w) {
    for (std::string& s : store_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char** cursor() { return ptrs_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

// Holds one step with its job, the code array the reading fills and the text printed. The helpers
// keep their results in members so a test can look at codes, count and output after one call.
class FormatListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone makes the expected dates the same on every machine; tzset has to follow for the
    // change to take effect.
    setenv("TZ", "UTC0", 1);
    tzset();
    MyName = "qvq";
    printer_ = std::make_shared<QvPrinter>(new CapturePrinter(&out_), D_ALWAYS);
    // From here on, what the listing functions print ends up in out_, the error messages for bad
    // words included.
    Printer::setDefPrinter(Printer(printer_));
    // The record's fields are plain char pointers, so the literals need a cast; the listing code
    // only reads them.
    job_.owner = const_cast<char*>("alice");
    job_.job_name = const_cast<char*>("nightly");
    job_.unix_group = const_cast<char*>("staff");
    job_.queue_date = 1772600760;  // 03/04/2026 05:06 UTC
    step_.job = &job_;
    step_.schedd_host = const_cast<char*>("sched.example.org");
    step_.job_number = 12;
    step_.step_number = 0;
    step_.class_name = const_cast<char*>("small");
  }
  // Puts another default printer in place before the fixture goes away, because the capturing one
  // points into out_.
  void TearDown() override { Printer::setDefPrinter(Printer()); }
  // Reads words as the -f option does; returns the result, codes and count through members.
  int read(const std::vector<std::string>& words) {
    // The words live only for this call. A test that needs the cursor's final position has to
    // build its own Words.
    Words w(words);
    char** cur = w.cursor();
    out_.clear();
    return GetUserFormatList(&cur, codes_, kQvqCategoryCount, &count_);
  }
  std::string raw(const std::vector<std::string>& words) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a string. The output is cleared next, so only the listing itself is returned.
    EXPECT_EQ(0, read(words));
    out_.clear();
    Display_R_Format(&step_, codes_, count_);
    return out_;
  }

  std::string out_;
  std::shared_ptr<QvPrinter> printer_;
  // The empty braces set every field to zero or null, so a category the fixture does not fill
  // shows as empty.
  QVQ_JOB job_{};
  QVQ_STEP step_{};
  int codes_[kQvqCategoryCount] = {};
  int count_ = 0;
};

// Spells the whole table out again with literal codes instead of sharing it, so an accidental
// change of a word, code, heading or width is noticed.
TEST_F(FormatListingTest, EveryCategoryHasItsCodeHeadingAndWidth) {
  struct Case {
    const char* word;
    int code;
    const char* heading;
    int width;
  } cases[] = {
      {"jn", 0x1, "Job Name", 20},
      {"sn", 0x2, "Step Name", 20},
      {"id", 0x4, "Step Id", 24},
      {"o", 0x8, "Owner", 11},
      {"st", 0x10, "ST", 2},
      {"dq", 0x20, "Queue Date", 11},
      {"dd", 0x40, "Disp. Date", 11},
      {"dc", 0x100, "Comp. Date", 11},
      {"dh", 0x200, "Hold Until", 11},
      {"cc", 0x400, "CC", 3},
      {"p", 0x800, "PRI", 3},
      {"is", 0x1000, "Im.Size", 11},
      {"jt", 0x2000, "Type", 4},
      {"nh", 0x4000, "NM", 4},
      {"nw", 0x8000, "NW", 4},
      {"c", 0x10000, "Class", 10},
      {"gl", 0x20000, "QV Group", 10},
      {"gu", 0x40000, "Unix Group", 10},
      {"a", 0x80000, "Account", 8},
      {"h", 0x100000, "Running On", 24},
      {"R", 0x200000, "Reservation ID", 24},
      {"X", 0x400000, "Scheduling Cluster", 18},
      {"Xs", 0x800000, "Submitting Cluster", 18},
      {"Xk", 0x1000000, "User Requested Cluster", 24},
      {"Xu", 0x2000000, "Submitting User", 18},
      {"Xf", 0x4000000, "Sending Cluster", 18},
  };
  // Fails to compile when a category is added without a case here.
  static_assert(sizeof cases / sizeof cases[0] == kQvqCategoryCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    int code = 0;
    // With a count of 0 the code list is not read, so null is accepted for it.
    EXPECT_EQ(0, CheckUserFormat(c.word, nullptr, 0, &code));
    EXPECT_EQ(c.code, code);
    // Headings and underlines need no step, hence the null. The heading is filled with blanks to
    // the column's width, and the underline has to cover that width completely.
    std::string heading = FormatItem(code, 1, nullptr).c_str();
    EXPECT_EQ(static_cast<size_t>(c.width), heading.size());
    EXPECT_EQ(std::string(c.heading) + std::string(c.width - strlen(c.heading), ' '), heading);
    EXPECT_EQ(std::string(c.width, '-'), std::string(FormatItem(code, 2, nullptr).c_str()));
  }
}

TEST_F(FormatListingTest, CategoryWordsAreReadUpToTheFirstWordWithoutPercent) {
  struct Case {
    std::vector<std::string> words;
    int rc, count;
    std::vector<int> codes;
    std::string printed;
  } cases[] = {
      {{"%id", "%o", "%st"}, 0, 3, {0x4, 0x8, 0x10}, ""},
      {{"%id", "%id"},
       -1,
       2,
       {0x4, 0x4},
       "qvq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n"},
      {{"%ID"}, -1, 1, {-1}, "qvq: 2512-296 An invalid category associated with -f or -r option has been specified.\n"},
      {{"%o", "%nope", "%o"},
       -1,
       3,
       {0x8, -1, 0x8},
       "qvq: 2512-296 An invalid category associated with -f or -r option has been specified.\n"
       "qvq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n"},
      // A first word without "%" reads nothing: the caller refuses an empty list.
      {{"id", "%o"}, 0, 0, {}, ""},
      {{"%c", "a.1", "%o"}, 0, 1, {0x10000}, ""},
      {{}, -1, 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? std::string("no word") : c.words[0] + " (" + std::to_string(c.words.size()) + ")");
    EXPECT_EQ(c.rc, read(c.words));
    // Stops the test on a wrong count, since the loop below would otherwise index past the end of
    // the expected codes.
    ASSERT_EQ(c.count, count_);
    for (int i = 0; i < count_; i++) EXPECT_EQ(c.codes[i], codes_[i]);
    EXPECT_EQ(c.printed, out_);
  }
}

// Gives far more words than the array has room for, to show that reading stops without writing
// past it.
TEST_F(FormatListingTest, ReadingStopsAtTheCapacity) {
  std::vector<std::string> words;
  for (int i = 0; i < kQvqCategoryCount + 5; i++) words.push_back("%id");
  Words w(words);
  char** cur = w.cursor();
  int codes[3] = {};
  int count = 0;
  // The -1 comes from the second and third "%id" being repeats; reaching the capacity is no error
  // in itself.
  EXPECT_EQ(-1, GetUserFormatList(&cur, codes, 3, &count));
  EXPECT_EQ(3, count);
  // The cursor rests on the fourth word, not on the null at the end, so a caller can tell that
  // words were left over.
  EXPECT_STREQ("%id", *cur);
}

TEST_F(FormatListingTest, FormattedListingPrintsHeadingUnderlineAndPaddedRows) {
  ASSERT_EQ(0, read({"%id", "%o", "%st", "%c"}));
  out_.clear();
  // State 3 shows as "R", which the 2-wide status column fills up to "R ".
  step_.state = 3;
  // Heading and underline are printed with a null step, while the row kind with a null step adds
  // no line at all.
  Display_F_Format(1, nullptr, codes_, count_);
  Display_F_Format(2, nullptr, codes_, count_);
  Display_F_Format(4, &step_, codes_, count_);
  Display_F_Format(4, nullptr, codes_, count_);  // no step: nothing
  EXPECT_EQ(
      "Step Id                  Owner       ST Class     \n"
      "------------------------ ----------- -- ----------\n"
      "sched.12.0               alice       R  small     \n",
      out_);
}

TEST_F(FormatListingTest, RawLinesKeepOnlyTheirInnerSeparators) {
  step_.state = 3;
  // The completion date of a running step is empty: its "!" stays.
  EXPECT_EQ("sched.example.org.12.0!alice!R!\n", raw({"%id", "%o", "%st", "%dc"}));
  // A single empty value gives "!" and, once the last separator is removed, an empty line. That
  // differs from a null step, which prints nothing, not even the line break.
  EXPECT_EQ("\n", raw({"%dc"}));
  EXPECT_EQ("small\n", raw({"%c"}));
  out_.clear();
  Display_R_Format(nullptr, codes_, count_);
  EXPECT_EQ("", out_);
}

// Each row changes one record and gives the same item in both forms. The rows sit at the edges:
// the largest image size that fits and the next one, values beyond a column's digits, negative
// counts, and empty or overlong texts.
TEST_F(FormatListingTest, ItemValuesByCase) {
  struct Case {
    const char* word;
    void (*set)(QVQ_STEP&);
    const char* row;  // -f, padded to the width
    const char* rawValue;
  } cases[] = {
      {"is", [](QVQ_STEP& s) { s.image_size = 99999999999LL; }, "99999999999", "99999999999"},
      {"is", [](QVQ_STEP& s) { s.image_size = 100000000000LL; }, "1.000e+11  ", "100000000000"},
      {"p", [](QVQ_STEP& s) { s.user_priority = 1000; }, "999", "1000"},
      {"p", [](QVQ_STEP& s) { s.user_priority = -5; }, "-1 ", "-5"},
      {"p", [](QVQ_STEP& s) { s.user_priority = 50; }, "50 ", "50"},
      // Completion date and code by state: completed and canceled both, rejected and not run
      // the date only, running neither.
      {"dc",
       [](QVQ_STEP& s) {
         s.state = 8;
         // This is 3600 seconds after the fixture's queue date of 05:06, so the expected time is
         // 06:06.
         s.completion_date = 1772604360;
       },
       "03/04 06:06", "03/04/2026 06:06"},
      {"cc",
       [](QVQ_STEP& s) {
         s.state = 8;
         s.completion_code = 3;
       },
       "3  ", "3"},
      {"dc",
       [](QVQ_STEP& s) {
         s.state = 12;
         s.completion_date = 1772604360;
       },
       "03/04 06:06", "03/04/2026 06:06"},
      {"cc",
       [](QVQ_STEP& s) {
         s.state = 12;
         // Wider than the column: the row is held to 999 while the raw line keeps all four digits.
         s.completion_code = 1234;
       },
       "999", "1234"},
      {"dc",
       [](QVQ_STEP& s) {
         s.state = 9;
         s.completion_date = 1772604360;
       },
       "03/04 06:06", "03/04/2026 06:06"},
      {"cc",
       [](QVQ_STEP& s) {
         s.state = 9;
         // Filled in on purpose, so the blank column is due to the state and not to a missing
         // code.
         s.completion_code = 3;
       },
       "   ", ""},
      {"dc",
       [](QVQ_STEP& s) {
         s.state = 13;
         s.completion_date = 1772604360;
       },
       "03/04 06:06", "03/04/2026 06:06"},
      {"cc",
       [](QVQ_STEP& s) {
         s.state = 13;
         s.completion_code = 3;
       },
       "   ", ""},
      {"dc",
       [](QVQ_STEP& s) {
         s.state = 3;
         // A date is present here too; the running state alone has to hide it.
         s.completion_date = 1772604360;
       },
       "           ", ""},
      {"cc",
       [](QVQ_STEP& s) {
         s.state = 3;
         s.completion_code = 3;
       },
       "   ", ""},
      {"dc",
       [](QVQ_STEP& s) {
         s.state = 8;
         // The reverse case: the state allows a date but none is set, and the text stays empty
         // instead of showing the start of 1970.
         s.completion_date = 0;
       },
       "           ", ""},
      {"dq", [](QVQ_STEP&) {}, "03/04 05:06", "03/04/2026 05:06"},
      {"dd", [](QVQ_STEP& s) { s.dispatch_time = -1; }, "           ", ""},
      {"dh", [](QVQ_STEP& s) { s.hold_until = 1772600760 + 60; }, "03/04 05:07", "03/04/2026 05:07"},
      {"jt", [](QVQ_STEP& s) { s.step_type = 0; }, "SER ", "Serial"},
      {"jt", [](QVQ_STEP& s) { s.step_type = 1; }, "PAR ", "General Parallel"},
      {"jt", [](QVQ_STEP& s) { s.step_type = 2; }, "PVM3", "PVM3"},
      {"jt", [](QVQ_STEP& s) { s.step_type = 3; }, "NQS ", "Serial"},
      {"jt", [](QVQ_STEP& s) { s.step_type = 4; }, "    ", ""},
      {"nh", [](QVQ_STEP& s) { s.host_count = 12345; }, "9999", "12345"},
      {"nh", [](QVQ_STEP& s) { s.host_count = -1; }, "-1  ", "0"},
      {"nw", [](QVQ_STEP& s) { s.user_space_windows = 2; }, "2   ", "2"},
      {"id", [](QVQ_STEP& s) { s.schedd_host = const_cast<char*>("averyveryverylonghostname.example.org"); },
       "averyveryverylongh-.12.0", "averyveryverylonghostname.example.org.12.0"},
      {"R", [](QVQ_STEP& s) { s.reservation_id = const_cast<char*>(""); }, "                        ", ""},
      {"R", [](QVQ_STEP& s) { s.reservation_id = const_cast<char*>("sched.example.org.7.r"); },
       "sched.example.org.7.r   ", "sched.example.org.7.r"},
      {"a", [](QVQ_STEP& s) { s.account = const_cast<char*>("projectnumber9"); }, "projectn", "projectnumber9"},
      {"jn", [](QVQ_STEP&) {}, "nightly             ", "nightly"},
      {"gu", [](QVQ_STEP&) {}, "staff     ", "staff"},
      {"X", [](QVQ_STEP&) {}, "                  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " -> " + c.rawValue);
    // A fresh record for every row, so no setting carries over from the row before. The job is the
    // fixture's and is shared, so set functions must not change it.
    QVQ_STEP s{};
    s.job = &job_;
    s.schedd_host = const_cast<char*>("sched.example.org");
    s.job_number = 12;
    c.set(s);
    int code = 0;
    ASSERT_EQ(0, CheckUserFormat(c.word, nullptr, 0, &code));
    // The row text includes its padding, so this compares the width along with the value.
    EXPECT_EQ(std::string(c.row), std::string(FormatItem(code, 4, &s).c_str()));
    EXPECT_EQ(std::string(c.rawValue), std::string(FormatItem(code, 8, &s).c_str()));
  }
}

TEST_F(FormatListingTest, RunningOnKeepsTheDomainOnlyInTheRawLine) {
  _qvq_mach m{};
  m.name = const_cast<char*>("exec1.example.org");
  // The host list ends with a null pointer, and host_count is set to match it.
  _qvq_mach* hosts[] = {&m, nullptr};
  step_.hosts = hosts;
  step_.host_count = 1;
  struct Case {
    int state;
    const char* row;
    const char* rawValue;
  } cases[] = {{3, "exec1", "exec1.example.org"}, {0, "(alloc)", "(alloc)"}, {8, "", ""}};
  int code = 0;
  ASSERT_EQ(0, CheckUserFormat("h", nullptr, 0, &code));
  for (const Case& c : cases) {
    // The host stays in the record throughout and only the state changes: running shows its name,
    // state 0 shows "(alloc)" in both forms, and completed shows nothing.
    step_.state = c.state;
    std::string row = FormatItem(code, 4, &step_).c_str();
    // The row drops the domain and is filled to the 24 characters of the "h" column; the raw value
    // below has no padding.
    EXPECT_EQ(std::string(c.row) + std::string(24 - strlen(c.row), ' '), row) << c.state;
    EXPECT_EQ(std::string(c.rawValue), std::string(FormatItem(code, 8, &step_).c_str())) << c.state;
  }
}

TEST_F(FormatListingTest, TimeStringsInTheirTwoForms) {
  int64_t t = 1772600760;
  // Each result is compared before the next call, because both calls return the same static
  // buffer.
  EXPECT_STREQ("03/04/2026 05:06", CreateTimeString(&t, 1));
  EXPECT_STREQ("03/04 05:06", CreateTimeString(&t, 2));
}

}  // namespace
