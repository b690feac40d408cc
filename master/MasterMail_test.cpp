/*
 * Builds the mails in memory and compares their body text; nothing is sent. The fixture writes a
 * small log into a temporary directory before each test and removes both afterwards, and
 * KeptMailer stands in for a real mailer so that the body can be read once it is built.
 */
#include "master/MasterMail.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qvapi/process/Mailer.h"

namespace {

class KeptMailer : public Mailer {
 public:
  int send() override { return 0; }
};

class MasterMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be an array and not a pointer
    // to a literal.
    char t[] = "/tmp/mastermail.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    log_ = dir_ + "/ScheddLog";
    std::ofstream f(log_);
    for (int i = 1; i <= 30; i++) f << "entry " << i << "\n";
  }
  void TearDown() override {
    unlink(log_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, log_;
};

TEST_F(MasterMailTest, ObituaryCarriesTheDeathAndExactlyTheLastLines) {
  KeptMailer m;
  // 3 << 8 is the wait status of a normal exit with 3, and the last 4 of the 30 entries are 27 to
  // 30.
  buildObituary(m, 3 << 8, "Qorva_schedd", "node1", log_.c_str(), 4);
  std::string expect =
      "\"Qorva_schedd\" on \"node1\" exited with status 3\n\n"
      "***** The last 4 lines of the \"Qorva_schedd\" logfile follow: *****\n\n"
      "entry 27\nentry 28\nentry 29\nentry 30\n"
      "\n ***** End of the last 4 lines of the \"Qorva_schedd\" logfile *****\n\n";
  EXPECT_EQ(std::string(m.body().c_str()), expect);
}

TEST_F(MasterMailTest, ASignalDeathAndAMissingLogAreStillReported) {
  KeptMailer m;
  std::string missing = dir_ + "/nothing";
  // A bare signal number is the wait status of a death by that signal without a core dump; SIGSEGV
  // is 11.
  buildObituary(m, SIGSEGV, "Qorva_startd", "node1", missing.c_str(), 10);
  std::string body = m.body().c_str();
  // rfind with position 0 matches only at the start of the body, so the death line must come
  // first.
  EXPECT_EQ(body.rfind("\"Qorva_startd\" on \"node1\" died due to signal 11\n\n", 0), 0u) << body;
  EXPECT_NE(body.find("Can't open " + missing + "\n"), std::string::npos) << body;
  EXPECT_NE(body.find("End of the last 10 lines"), std::string::npos) << body;
}

TEST_F(MasterMailTest, HelpMailSaysTheMasterStopsUnlessItIsTheMonitor) {
  KeptMailer a, b;
  buildExceededRestarts(a, "node1", 3, "Qorva_schedd", true);
  buildExceededRestarts(b, "node1", 3, "Qorva_gsmonitor", false);
  EXPECT_EQ(std::string(a.body().c_str()),
            "HELP!\n\nThe Qorva_master Daemon on [node1] has exceeded 3 restarts/hour for [Qorva_schedd]\n"
            "Qorvane will be terminated.\n");
  EXPECT_EQ(std::string(b.body().c_str()).find("terminated"), std::string::npos);
}

}  // namespace
