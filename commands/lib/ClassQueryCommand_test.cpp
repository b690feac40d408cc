// qvclass: its line helpers, and the program against a scripted central manager.
#include "commands/lib/ClassQueryCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "commands/lib/ClusterRelayPeer.h"
#include "commands/lib/QueryTestPeers.h"

namespace {

using command_test::ClusterRelayPeer;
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

// The options that end the command before any query, each with its text and status.
TEST_F(ClassQueryTest, FrameOfTheCommand) {
  const std::string usage =
      "qvclass: Usage: qvclass [-?] [-H] [-v] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n";
  ScriptedQueryDaemon cm;
  cm.answerClasses({{"a", 1, 1, 0}});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-?"}, 0, usage},
      {{"-Z"}, 1, usage},
      {{"a", "-l", "b"}, 1, usage},
      {{"cl\xc3\xa9"},
       1,
       "qvclass: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
       "Exiting.\n"},
      {{"-X", "any"}, 1, "qvclass: The reserved word \"any\" is not a valid value for -X for this command.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = run(cm.port(), c.args);
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    EXPECT_EQ(0u, (r.out + r.err).find(c.out)) << r.out << r.err;
  }
  RunResult help = run(cm.port(), {"-H"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(usage +
                "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
                " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
                "operating system used to build the command.\n\n -l  Specifies that a long listing be generated for "
                "each class for\n     which status is requested. If -l is not specified, then the standard\n     "
                "listing is generated.\n\n -X  {cluster_list | all}\n\n     List of clusters (or all) where qvclass "
                "is to be executed.\n\n -c  classlist | classlist\n\n     Is a blank-delimited list of classes for "
                "which you are requesting\n     status. If no classlist is specified, all classes are queried.\n\n"
                "     The -c classlist flag is used to distinguish a classlist when\n     specified in combination "
                "with the -X flag.\n\n",
            help.out);
  RunResult version = run(cm.port(), {"-v"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(0u, version.out.find("qvclass")) << version.out;
  EXPECT_EQ(" 131\n", version.out.substr(version.out.size() - 5)) << version.out;
  EXPECT_TRUE(cm.requests().empty()) << "no option above asks the central manager";
}

// An answer whose vectors differ in length is no answer: 2512-041 and status 1.
TEST_F(ClassQueryTest, AnAnswerWithVectorsOfDifferentSizesIsAFailure) {
  ScriptedQueryDaemon cm;
  cm.answerClasses({{"a", 2, 1, 0}, {"b", 2, 2, 0}}, true);
  RunResult r = run(cm.port(), {});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_EQ("qvclass: 2512-041 Failed to connect to Qorvane.\n", r.out);
}

// The long listing of a and b, where only b's free slots are held down by its running steps,
// ends with the separator and the singular note naming b.
TEST_F(ClassQueryTest, LongListingEndsWithTheSingularNoteOfTheOneConstrainedClass) {
  ScriptedQueryDaemon cm;
  cm.answerClasses({{"a", 2, 1, 0}, {"b", 2, 0, 0x4}});
  RunResult r = run(cm.port(), {"-l", "a", "b"});
  EXPECT_EQ(0, r.status) << r.err;
  const std::string tail =
      std::string(80, '-') + "\n\"Free Slots\" value of the class \"b\" is constrained by the MAXJOBS limit.\n";
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size())) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("=============== Class a ===============\n")) << r.out;
}

// The class's default resources: ConsumableMemory in the abbreviated byte form, other amounts
// in decimal; each user substanza gives its limits line.
TEST_F(ClassQueryTest, LongListingShowsResourcesAndUserLimits) {
  ScriptedQueryDaemon cm;
  cm.answerClasses({{"small", 2, 1, 0}});
  RunResult r = run(cm.port(), {"-l", "small"},
                    "small: type = class\n    default_resources = ConsumableCpus(3) ConsumableMemory(2gb)\n"
                    "    alice = {\n        max_steps_queued = 4\n    }\n");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Resource_requirement: ConsumableCpus(3) ConsumableMemory(2 gb) \n"))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("User           alice: maxidle(-1) maxqueued(4) maxjobs(-1) max_total_tasks(-1)\n"))
      << r.out;
}

// -X: each cluster under its banner; another cluster's classes come through this cluster's
// schedd from that cluster's central manager (the slot counts), and a cluster the schedd
// cannot reach says so and the next one is still listed.
TEST_F(ClassQueryTest, OtherClustersAreAskedThroughThisClustersSchedd) {
  ScriptedQueryDaemon home, c1;
  home.answerClasses({{"small", 2, 1, 0}});
  c1.answerClasses({{"big", 8, 3, 0}});
  ClusterRelayPeer relay({{"c1", c1.port()}});
  scratch_.writeConfig(home.port(), relay.port(), currentUser(), "MULTICLUSTER = true\n");
  scratch_.write(
      "admin",
      "127.0.0.1: type = machine\n    schedd_host = true\n"
      "home: type = cluster\n    local = true\n    inbound_hosts = 127.0.0.1\n    outbound_hosts = 127.0.0.1\n"
      "c1: type = cluster\n    inbound_hosts = c1.invalid\n    outbound_hosts = c1.invalid\n"
      "lost: type = cluster\n    inbound_hosts = l1.invalid\n");
  RunResult r = scratch_.run("qvclass", {"-X", "c1", "lost", "home"});
  auto banner = [](const std::string& c) {
    return "=================== Cluster " + c + " ====================================\n\n";
  };
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(banner("c1") + kHeading + "big                  undefined      undefined     3     8  \n\n\n" +
                banner("lost") +
                "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster lost.\n"
                "qvclass: Failed to connect to Qorvane in lost.\n\n\n" +
                banner("home") + kHeading + "small                undefined      undefined     1     2  \n",
            r.out);
  EXPECT_EQ(2u, relay.requests());
  EXPECT_EQ(1u, c1.requests().size());
  EXPECT_EQ(1u, home.requests().size());
}

}  // namespace
