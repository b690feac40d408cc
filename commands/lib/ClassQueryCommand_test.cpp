// qvclass: its line helpers, and the program against a scripted central manager.
#include "commands/lib/ClassQueryCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/CommandTestUtil.h"
#include "commands/lib/QueryTestPeers.h"

namespace {

using command_test::currentUser;
using command_test::RunResult;
using command_test::Scratch;
using command_test::ScriptedQueryDaemon;

TEST(ClassLineTest, NamesLimitsSlotsAndDescriptions) {
  struct Case {
    const char* name;
    int64_t jobCpu, procCpu;
    int freeSlots, maxSlots;
    const char* comment;
    const char* line;
  } cases[] = {
      {"small", -1, 2147483647LL, 1, 2, "quick jobs",
       "small                undefined      unlimited     1     2  quick jobs"},
      {"exactly15chars_", 0, 90061, 9999, 10000, "", "exactly15chars_       00:00:00     1+01:01:01  9999 9999+  "},
      {"sixteen_chars_ab", 2147483646LL, 60, -5, 0, "", "sixteen_chars_- 24855+03:14:06       00:01:00     0     0  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        std::string(c.line),
        std::string(FormatClassShortRecord(c.name, c.jobCpu, c.procCpu, c.freeSlots, c.maxSlots, c.comment).c_str()));
  }
  std::string longComment(300, 'x');
  std::string got = FormatClassShortRecord("a", 0, 0, 0, 0, longComment.c_str()).c_str();
  EXPECT_EQ(std::string(255, 'x') + "-", got.substr(got.size() - 256));
}

TEST(ClassLineTest, QuotesAndUserNames) {
  EXPECT_STREQ("", RemoveQuotes(nullptr).c_str());
  EXPECT_STREQ("plain", RemoveQuotes("plain").c_str());
  EXPECT_STREQ("quoted text", RemoveQuotes("\"quoted text\"").c_str());
  EXPECT_STREQ("only leading", RemoveQuotes("\"only leading").c_str());
  EXPECT_STREQ("User           alice", pad_class_user_name("alice", 20).c_str());
  EXPECT_STREQ("User averyveryverylo", pad_class_user_name("averyveryverylongname", 20).c_str());
}

class ClassQueryTest : public ::testing::Test {
 protected:
  RunResult run(int cmPort, const std::vector<std::string>& args, const std::string& admin = "") {
    scratch_.writeConfig(cmPort, command_test::unusedPort(), currentUser());
    scratch_.write("admin", "127.0.0.1: type = machine\n    schedd_host = true\n" + admin);
    return scratch_.run("qvclass", args);
  }
  Scratch scratch_;
};

const char* const kHeading =
    "Name                 MaxJobCPU     MaxProcCPU  Free   Max  Description\n"
    "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots\n"
    "--------------- -------------- -------------- ----- -----  ---------------------\n";

TEST_F(ClassQueryTest, StandardListingWithTheConstraintNotes) {
  ScriptedQueryDaemon cm;
  cm.answerClasses({{"small", 2, 1, 0x3}, {"big", 4, 0, 0x4}, {"other", 1, 1, 0x1}});
  RunResult r =
      run(cm.port(), {}, "small: type = class\n    class_comment = \"quick jobs\"\n    job_cpu_limit = 01:00:00\n");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string(kHeading) +
                "small                 01:00:00      undefined     1     2  quick jobs\n"
                "big                  undefined      undefined     0     4  \n"
                "other                undefined      undefined     1     1  \n" +
                std::string(80, '-') +
                "\n"
                "\"Maximum Slots\" value of the class \"small\" is constrained by the MAX_STARTERS limit(s).\n"
                "\"Free Slots\" values of the classes \"small\", \"other\" are constrained by the MAX_STARTERS "
                "limit(s).\n"
                "\"Free Slots\" value of the class \"big\" is constrained by the MAXJOBS limit.\n",
            r.out);
  EXPECT_EQ(std::vector<std::string>{"request 119 flags 1 by " + currentUser()}, cm.requests());
}

TEST_F(ClassQueryTest, SelectedClassesNameTheirNotesInTheirOrder) {
  ScriptedQueryDaemon cm;
  cm.answerClasses({{"a", 2, 1, 0x2}});
  RunResult r = run(cm.port(), {"-c", "a", "a"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("\"Maximum Slots\" values of the classes \"a\", \"a\" are constrained by the MAX_STARTERS "
                       "limit(s).\n"))
      << r.out;
  EXPECT_EQ(std::vector<std::string>{"request 119 flags 32 classes [a a] by " + currentUser()}, cm.requests());
}

TEST_F(ClassQueryTest, LongListingFromTheClassStanza) {
  ScriptedQueryDaemon cm;
  cm.answerClasses({{"small", 2, 1, 0}});
  RunResult r = run(cm.port(), {"-l", "small"}, "small: type = class\n    priority = 7\n    include_users = u1 u2\n");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find("=============== Class small ===============\n"
                           "                Name: small\n"
                           "            Priority: 7\n"
                           "       Exclude_Users: \n"
                           "       Include_Users: u1 u2 \n"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("          Free_slots: 1\n       Maximum_slots: 2\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("MaxJobCPU"));
}

TEST_F(ClassQueryTest, NoCentralManagerAndNoClass) {
  RunResult r = run(command_test::unusedPort(), {});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("qvclass: 2512-041 Failed to connect to Qorvane.\n", r.out);
  ScriptedQueryDaemon empty;
  empty.answerClasses({});
  r = run(empty.port(), {});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
}

}  // namespace
