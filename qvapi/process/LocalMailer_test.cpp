/*
 * Checks recipient filtering and the complete path through send() without sending mail. A
 * generated shell script stands in as the mail program and records its arguments and input in a
 * temporary directory, which the tests then read back. send() waits for the script, so the records
 * are complete when it returns.
 */
#include "qvapi/process/LocalMailer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/process/ProcessTestUtil.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A mail program that stores its arguments (one a line) and the message it reads.
struct FakeMailProgram {
  // Declared before path, whose initializer reads dir.path.
  process_test::TempDir dir;
  std::string path = dir.path + "/mail";
  explicit FakeMailProgram(int exitCode = 0) {
    // The stream is a temporary that closes at the end of this statement, so the script is fully
    // written and no longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir.path << "/argv\n"
                        << "cat > " << dir.path << "/msg\n"
                        << "exit " << exitCode << "\n";
    chmod(path.c_str(), 0700);
  }
  std::string argv() const { return slurp(dir.path + "/argv"); }
  std::string message() const { return slurp(dir.path + "/msg"); }
  // The script creates argv before anything else, so the file exists even when the exit code is a
  // failure.
  bool ran() const { return access((dir.path + "/argv").c_str(), F_OK) == 0; }
};

struct RecipientCase {
  const char* text;
  const char* host;
  std::vector<std::string> kept;
  // Counts whole words: in "a;rm b|c $(x) `y` <z> ok" five words hold a refused character and only
  // "ok" stays. A refused word is dropped, not repaired.
  int dropped;
};

TEST(Mailer, RecipientsTable) {
  const RecipientCase cases[] = {
      {"a b", "", {"a", "b"}, 0},
      {"  alice\tbob  ", nullptr, {"alice", "bob"}, 0},
      {"-oX evil", "", {"evil"}, 1},
      {"x@y.org first.last+tag_no bad/slash", "", {"x@y.org", "first.last+tag_no"}, 1},
      {"a;rm b|c $(x) `y` <z> ok", "", {"ok"}, 5},
      {"owner", "submit.host", {"owner@submit.host"}, 0},
      {"owner other@else", "submit.host", {"owner@submit.host", "other@else"}, 0},
      {"owner", "bad host;x", {}, 1},
      {"", "", {}, 0},
      {nullptr, "", {}, 0},
  };
  for (const RecipientCase& c : cases) {
    std::vector<string> out;
    EXPECT_EQ(Mailer::parseRecipients(c.text, c.host, out), c.dropped) << (c.text ? c.text : "null");
    std::vector<std::string> got;
    for (const string& s : out) got.emplace_back(s.c_str());
    EXPECT_EQ(got, c.kept) << (c.text ? c.text : "null");
  }
}

TEST(LocalMailer, ProgramSeesSafeArgvAndOneLineSubject) {
  FakeMailProgram prog;
  LocalMailer mail(prog.path.c_str());
  // Four of the five words are kept, "-oX" being dropped. The line breaks vanish from the subject,
  // so "Bcc:" stays part of the subject text and cannot start a header of its own.
  EXPECT_EQ(mail.initialize("alice -oX evil a b", "", "Qorvane Problem\nBcc: x@y\r\n"), 4);
  mail.append_line("\"%s\" exited with status %d\n\n", "Qorva_schedd", 3);
  // append() takes its text literally, so the percent signs come through unchanged, unlike the
  // format given to append_line().
  mail.append(".\n100% literal %s\n");
  ASSERT_EQ(mail.send(), 0);
  // "$@" leaves out the program's own path, so the list starts at "-oi".
  EXPECT_EQ(prog.argv(), "-oi\n--\nalice\nevil\na\nb\n");
  EXPECT_EQ(prog.message(),
            "To: alice, evil, a, b\n"
            "Subject: Qorvane ProblemBcc: x@y\n"
            "\n"
            "\"Qorva_schedd\" exited with status 3\n\n"
            ".\n100% literal %s\n");
}

TEST(LocalMailer, FailuresAreReportedNotHidden) {
  {
    FakeMailProgram prog;
    LocalMailer mail(prog.path.c_str());
    EXPECT_EQ(mail.initialize("-only-options ;bad", "", "s"), 0);
    EXPECT_EQ(mail.send(), -1);
    // With no recipient left, send() gives up before it starts the program.
    EXPECT_FALSE(prog.ran());
  }
  {
    FakeMailProgram failing(1);
    LocalMailer mail(failing.path.c_str());
    mail.initialize("root", "", "s");
    EXPECT_EQ(mail.send(), -1);
    // Tells a program that ran and failed apart from one that never started.
    EXPECT_TRUE(failing.ran());
  }
  LocalMailer missing("/nonexistent/sendmail");
  missing.initialize("root", "", "s");
  EXPECT_EQ(missing.send(), -1);
}

TEST(LocalMailer, UsesTheConfiguredProgramByDefault) {
  FakeMailProgram prog;
  // The setting is shared by the whole process, so it is put back for later tests.
  string before = LocalMailer::program();
  LocalMailer::setProgram(prog.path.c_str());
  LocalMailer mail;
  mail.initialize("root", "", "configured");
  EXPECT_EQ(mail.send(), 0);
  LocalMailer::setProgram(before.c_str());
  EXPECT_NE(prog.message().find("Subject: configured\n"), std::string::npos);
}

}  // namespace
