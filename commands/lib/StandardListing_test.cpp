// The text services of the job listings: status names, the identifier column and the clamps.
#include "commands/lib/StandardListing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Uses raw state numbers, so it also pins the values behind the state constants. States 0, 15 and
// 17 go through the hold rule; 23 is the first code past the last known state.
TEST(StepStatusTest, StatesAndHoldBitsGiveTheirCodesAndNames) {
  struct Case {
    int state, flags;
    const char* shortCode;
    const char* longName;
    int active, inactive;
  } cases[] = {
      {0, 0, "I", "Idle", 0, 1},
      {0, QVQ_USER_HOLD, "H", "User Hold", 0, 1},
      {0, QVQ_SYSTEM_HOLD, "S", "System Hold", 0, 1},
      {0, QVQ_SYSTEM_HOLD | QVQ_MOVE_HOLD, "S", "System Hold (MoveJob)", 0, 1},
      {15, QVQ_USER_HOLD | QVQ_SYSTEM_HOLD, "HS", "User & System Hold", 0, 1},
      {17, QVQ_USER_HOLD | QVQ_MOVE_HOLD, "HS", "User & System Hold (Move Job)", 0, 1},
      {17, 0, "H", "User Hold", 0, 1},
      {1, 0, "P", "Pending", 1, 0},
      {2, 0, "ST", "Starting", 1, 0},
      {3, 0, "R", "Running", 1, 0},
      {3, QVQ_CKPT_IN_PROGRESS, "CK", "Checkpointing", 1, 0},
      {4, 0, "CP", "Complete Pending", 0, 0},
      {5, 0, "XP", "Reject Pending", 0, 0},
      {6, 0, "RP", "Remove Pending", 0, 0},
      {7, 0, "VP", "Vacate Pending", 0, 0},
      {8, 0, "C", "Completed", 0, 0},
      {9, 0, "X", "Rejected", 0, 0},
      {10, 0, "RM", "Removed", 0, 0},
      {11, 0, "V", "Vacated", 0, 0},
      {12, 0, "CA", "Canceled", 0, 0},
      {13, 0, "NR", "Not Run", 0, 0},
      {14, 0, "TX", "Terminated", 0, 0},
      {16, 0, "SX", "Submission Error", 0, 0},
      {18, 0, "D", "Deferred", 0, 0},
      {19, 0, "NQ", "Not Queued", 0, 0},
      {20, 0, "E", "Preempted (user-initiated)", 0, 0},
      {21, 0, "EP", "Preempt Pending (user-initiated)", 0, 0},
      {22, 0, "MP", "Resume Pending", 0, 0},
      {23, 0, "?", "Unknown", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " flags " + std::to_string(c.flags));
    // Starting from -1, a value the function never writes, shows that both outputs are set even
    // when the result is 0.
    int active = -1, inactive = -1;
    EXPECT_STREQ(c.shortCode, GetStepStatus(c.state, c.flags, 2, &active, &inactive, "").c_str());
    EXPECT_EQ(c.active, active);
    EXPECT_EQ(c.inactive, inactive);
    // Only the name is compared here, since the form does not affect the two flags.
    EXPECT_STREQ(c.longName, GetStepStatus(c.state, c.flags, 1, &active, &inactive, "").c_str());
  }
}

// The preemption text appears in the name for state 20 only; for state 21 it merely selects the
// system-initiated wording. The null pointers also exercise the optional outputs.
TEST(StepStatusTest, SystemPreemptionNamesItsTextWhateverItsLength) {
  EXPECT_STREQ("Preempted (system-initiated-by class rule)",
               GetStepStatus(20, 0, 1, nullptr, nullptr, "by class rule").c_str());
  EXPECT_STREQ("Preempt Pending (system-initiated)", GetStepStatus(21, 0, 1, nullptr, nullptr, "x").c_str());
  // Far longer than any fixed buffer the names once lived in.
  std::string text(300, 'p');
  // The 300 characters must come back whole, with the closing parenthesis after them.
  std::string expected = "Preempted (system-initiated-" + text + ")";
  EXPECT_EQ(expected, std::string(GetStepStatus(20, 0, 1, nullptr, nullptr, text.c_str()).c_str()));
}

// Covers each branch of the cut. In the third row the host takes 5 of 24 places and the dot one,
// so the number gets 18: 17 characters and the dash. In the fourth, "12.0" takes 4, which leaves
// the host 19, one more than its maximum of 18.
TEST(IdStringTest, IdentifiersAreCutToExactlyTheWidth) {
  struct Case {
    const char* host;
    int job, step, width, hostMax, numberMax;
    const char* expected;
  } cases[] = {
      // Nothing to cut.
      {"node1", 1234, 0, 24, 18, 5, "node1.1234.0"},
      // Host and number both over their maxima: both cut, each ending in "-".
      {"abcdefghijklmnopqrstuvwxyz1234", 1234567, 0, 24, 18, 5, "abcdefghijklmnopq-.1234-"},
      // A short host and a long number: only the number is cut, to fill the width.
      {"hostx", 123456789, 123456789, 24, 18, 5, "hostx.123456789.1234567-"},
      // A long host and a short number: only the host is cut.
      {"abcdefghijklmnopqrstuvwxyz", 12, 0, 24, 18, 5, "abcdefghijklmnopqr-.12.0"},
      // The extended listing's narrower column.
      {"abcdefghijklmnopqrstuvwxyz", 12345, 1, 17, 12, 4, "abcdefghijk-.123-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Value initialization clears every field, so only the three set below play a part.
    QVQ_STEP s{};
    s.schedd_host = const_cast<char*>(c.host);
    s.job_number = c.job;
    s.step_number = c.step;
    string id = CreateIdString(&s, c.width, c.hostMax, c.numberMax);
    EXPECT_STREQ(c.expected, id.c_str());
    // Rebuilds the uncut length, host, dot, job, dot and step, and checks the width only when a
    // cut was due. The hosts contain no dot, so there is no domain to allow for.
    if (strlen(c.host) + 1 + std::to_string(c.job).size() + 1 + std::to_string(c.step).size() >
        static_cast<size_t>(c.width)) {
      EXPECT_EQ(c.width, id.length());
    }
  }
}

// The zeroed record has a null host; the separating dot stays, so the identifier starts with it.
TEST(IdStringTest, AMissingHostGivesAnEmptyHostPart) {
  QVQ_STEP s{};
  s.job_number = 3;
  s.step_number = 1;
  EXPECT_STREQ(".3.1", CreateIdString(&s, 24, 18, 5).c_str());
}

TEST(ClampTest, ClampsKeepNumbersInTheirColumns) {
  // The same input, -1, gives -1 here and 0 in p_imax below, which is the whole difference between
  // the two.
  EXPECT_EQ(-1, z_imax(-1, 5));
  EXPECT_EQ(0, p_imax(-1, 5));
  EXPECT_EQ(5, p_imax(7, 5));
  EXPECT_EQ(3, z_imax(3, 5));
  EXPECT_DOUBLE_EQ(0.0, p_dmax(-0.5, 99.99));
  EXPECT_DOUBLE_EQ(99.99, p_dmax(250.5, 99.99));
}

TEST(ClampTest, TruncStringCutsOnlyAtOrBeyondTheLength) {
  EXPECT_STREQ("abc", trunc_string("abc", 4).c_str());
  // Length 4 against limit 3 takes the cutting branch, while "abc" against 4 above returns whole.
  EXPECT_STREQ("abc", trunc_string("abcd", 3).c_str());
  std::string big(5000, 'z');
  // The limit of 4500 is below the text's 5000, so a cut is made, and the 4095 cap then wins over
  // the requested length.
  EXPECT_EQ(4095, trunc_string(big.c_str(), 4500).length());
}

// The last two rows, states 4 and 20, have no case of their own and check the default class 6.
TEST(SortClassTest, StatesSortByTheirClass) {
  struct Case {
    int state, cls;
  } cases[] = {{0, 12}, {1, 13},  {2, 14},  {3, 15}, {6, 3}, {8, 1},
               {10, 2}, {15, 11}, {17, 10}, {19, 9}, {4, 6}, {20, 6}};
  for (const Case& c : cases) EXPECT_EQ(c.cls, sortClassOf(c.state)) << c.state;
}

}  // namespace
