/*
 * Checks tailLines against a table of small files and one log of 3000 lines, then tailLogIntoMail
 * on a mail that already holds text. Each log is written to a temporary directory and read back
 * through the real file system. Both functions return a count of lines, and the mail test also
 * expects a negative errno value for a file that does not exist.
 */
#include "qvapi/process/TailLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "qvapi/process/LocalMailer.h"
#include "qvapi/process/ProcessTestUtil.h"

namespace {

// Copies the lines into std::string so that the vectors compare directly with the expected ones;
// the return code goes out through rc.
std::vector<std::string> tail(const std::string& path, int n, int* rc) {
  std::vector<string> lines;
  *rc = tailLines(path.c_str(), n, lines);
  std::vector<std::string> out;
  for (const string& l : lines) out.emplace_back(l.c_str());
  return out;
}

struct TailCase {
  const char* what;
  std::string content;
  int n;
  std::vector<std::string> expected;
};

TEST(TailLog, LastLinesTable) {
  // A log larger than one read block, so line boundaries fall across blocks.
  std::string big;
  // Adds up to 28890 bytes: 10 lines of 7 bytes, 90 of 8, 900 of 9 and 2000 of 10.
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";
  const TailCase cases[] = {
      {"fewer lines than asked", "a\nb\n", 5, {"a\n", "b\n"}},
      {"exactly the last two", "a\nb\nc\n", 2, {"b\n", "c\n"}},
      {"last line without an end", "a\nb\nc", 2, {"b\n", "c"}},
      {"empty lines count", "a\n\n\nb\n", 3, {"\n", "\n", "b\n"}},
      {"zero lines", "a\n", 0, {}},
      {"empty file", "", 3, {}},
      {"across read blocks", big, 3, {"line 2997\n", "line 2998\n", "line 2999\n"}},
  };
  process_test::TempDir dir;
  int k = 0;
  for (const TailCase& c : cases) {
    std::string path = dir.path + "/log" + std::to_string(k++);
    // The temporary stream closes at the end of this statement, so the content is on file before
    // tail opens it.
    std::ofstream(path) << c.content;
    int rc = 0;
    EXPECT_EQ(tail(path, c.n, &rc), c.expected) << c.what;
    EXPECT_EQ(rc, static_cast<int>(c.expected.size())) << c.what;
  }
  int rc = 0;
  std::string path = dir.path + "/big";
  std::ofstream(path) << big;
  std::vector<std::string> all = tail(path, 5000, &rc);
  // Asking for 5000 of 3000 lines must reach back to the file's start. The assertion also keeps
  // front() from running on an empty vector.
  ASSERT_EQ(rc, 3000);
  EXPECT_EQ(all.front(), "line 0\n");
}

TEST(TailLog, IntoMailAppendsLiterallyOrReportsTheError) {
  process_test::TempDir dir;
  std::string path = dir.path + "/log";
  std::ofstream(path) << "old\n100% done %s\nlast\n";
  LocalMailer mail("/unused");
  mail.initialize("root", "", "s");
  mail.append("head\n");
  // The log holds a percent sign and %s, which would change if the text were used as a format.
  EXPECT_EQ(tailLogIntoMail(mail, path.c_str(), 2), 2);
  EXPECT_STREQ(mail.body().c_str(), "head\n100% done %s\nlast\n");
  EXPECT_EQ(tailLogIntoMail(mail, (dir.path + "/missing").c_str(), 2), -ENOENT);
  EXPECT_STREQ(mail.body().c_str(), "head\n100% done %s\nlast\n");
}

}  // namespace
