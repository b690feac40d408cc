/*
 * Checks the daemon-free helpers of the public interface with tables of inputs and expected
 * results. The identifier and number tests work on plain text alone. The record tests each make a
 * private directory under /tmp, write or read the record there through real files, and remove the
 * directory at the end. Whatever a helper returns is freed by the test, since those records and
 * texts belong to the caller.
 */
#include "qvapi/api/Calls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "qvapi/base/hostname.h"

namespace {

TEST(ConvertToProcId, SplitsHostJobAndStep) {
  const std::string local = OfficialHostname().c_str();
  struct Case {
    const char* word;
    bool valid;
    const char* host;  // "" = this machine
    int job, step;
  };
  // The numeric tail decides the split: "a.b.12" has one trailing number, so it is the job and the
  // step stays -1, while "node.domain.example.17.2" has two, giving job 17 and step 2. Step 0 is
  // valid but job 0 is not. "node1.12.-1" has to be refused because -1 is the value that marks a
  // whole job.
  const Case cases[] = {
      {"node.domain.example.17.2", true, "node.domain.example", 17, 2},
      {"node1.12", true, "node1", 12, -1},
      {"a.b.12", true, "a.b", 12, -1},
      {"12", true, "", 12, -1},
      {"12.3", true, "", 12, 3},
      {"node1.12.0", true, "node1", 12, 0},
      {"node1", false, nullptr, 0, 0},
      {"node1.0", false, nullptr, 0, 0},
      {"node1.12.", false, nullptr, 0, 0},
      {".12", false, nullptr, 0, 0},
      {"node1..12", false, nullptr, 0, 0},
      {"node1.99999999999", false, nullptr, 0, 0},
      {"node1.99999999999.1", false, nullptr, 0, 0},
      {"node1.12.-1", false, nullptr, 0, 0},
      {"", false, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    PROC_ID* id = ConvertToProcId(c.word);
    if (!c.valid) {
      EXPECT_EQ(nullptr, id) << c.word;
      // Reached only when the expectation above has failed; freeing the record keeps that failure
      // from adding a leak.
      if (id != nullptr) {
        free(id->host);
        free(id);
      }
      continue;
    }
    ASSERT_NE(nullptr, id) << c.word;
    // An empty host in the table stands for the local name, which was read once before the loop.
    EXPECT_EQ(c.host[0] != '\0' ? std::string(c.host) : local, id->host) << c.word;
    EXPECT_EQ(c.job, id->job_number) << c.word;
    EXPECT_EQ(c.step, id->step_number) << c.word;
    free(id->host);
    free(id);
  }
  EXPECT_EQ(nullptr, ConvertToProcId(nullptr));
}

TEST(ConvertToProcId, EachCallHasItsOwnHostText) {
  PROC_ID* a = ConvertToProcId("hostA.1");
  PROC_ID* b = ConvertToProcId("hostB.2");
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  // Compares the pointers, not the texts. Both records are alive here, so a buffer shared between
  // calls would give equal pointers and make both hosts read "hostB".
  EXPECT_NE(a->host, b->host);
  EXPECT_STREQ("hostA", a->host);
  EXPECT_STREQ("hostB", b->host);
  free(a->host);
  free(a);
  free(b->host);
  free(b);
}

TEST(Numbers, Atoi32xAndIsint) {
  struct Case {
    const char* text;
    int value, err, isint;
  };
  // The last column shows that isint judges the form alone: "2147483648" is a well-formed integer
  // (1) although atoi32x reports it out of range (err 2). The blanks in " 7 " go the other way,
  // accepted by atoi32x and refused by isint.
  const Case cases[] = {
      {"50", 50, 0, 1},
      {"+5", 5, 0, 1},
      {"-5", -5, 0, 1},
      {" 7 ", 7, 0, 0},
      {"2147483647", INT_MAX, 0, 1},
      {"-2147483648", INT_MIN, 0, 1},
      {"2147483648", 0, 2, 1},
      {"99999999999999999999", 0, 2, 1},
      {"5a", 0, 1, 0},
      {"+", 0, 1, 0},
      {"", 0, 1, 0},
      {"-", 0, 1, 0},
      {"1 2", 0, 1, 0},
  };
  for (const Case& c : cases) {
    // Starts at -1, which no case expects, so a call that leaves err unset is caught.
    int err = -1;
    EXPECT_EQ(c.value, atoi32x(c.text, &err)) << c.text;
    EXPECT_EQ(c.err, err) << c.text;
    EXPECT_EQ(c.isint, isint(c.text)) << c.text;
  }
  int err = 0;
  EXPECT_EQ(0, atoi32x(nullptr, &err));
  EXPECT_EQ(1, err);
  EXPECT_EQ(0, isint(nullptr));
}

TEST(ReadCmRec, ReadsAtMost256BytesAsTheyStand) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/qv_cmrec.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const fs::path dir = tmpl;
  struct Case {
    std::string content, expected;
  };
  // A newline in the file is kept as part of the name, 300 bytes are cut to 256, and an empty file
  // yields an empty text, not null.
  const Case cases[] = {
      {"cm1.example", "cm1.example"},
      {"cm2\n", "cm2\n"},
      {std::string(300, 'x'), std::string(256, 'x')},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before it is read back.
    std::ofstream(dir / "Qorva_CM", std::ios::binary | std::ios::trunc) << c.content;
    char* got = read_cm_rec(dir.c_str());
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(c.expected, std::string(got));
    free(got);
  }
  fs::remove(dir / "Qorva_CM");
  EXPECT_EQ(nullptr, read_cm_rec(dir.c_str()));
  EXPECT_EQ(nullptr, read_cm_rec(nullptr));
  fs::remove_all(dir);
}

TEST(WriteCmRec, WritesTheNameAloneAndReplacesTheRecordWhole) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/qv_cmrec.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const fs::path dir = tmpl;
  struct Case {
    std::string name, stored;
  };
  const Case cases[] = {
      {"cm", "cm"},
      {"alt.example.org", "alt.example.org"},
      {std::string(300, 'y'), std::string(256, 'y')},
      {"c", "c"},  // shorter than the record it replaces: nothing of the old one is left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    ASSERT_EQ(0, write_cm_rec(dir.c_str(), c.name.c_str()));
    std::ifstream in(dir / "Qorva_CM", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(c.stored, got);
    struct stat st;
    ASSERT_EQ(0, stat((dir / "Qorva_CM").c_str(), &st));
    // The mask drops the file type and keeps the permission, set-ID and sticky bits, so an extra
    // bit would fail too.
    EXPECT_EQ(0644u, st.st_mode & 07777u);
    char* back = read_cm_rec(dir.c_str());
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(c.stored, std::string(back));
    free(back);
  }
  // No temporary file is left beside the record.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(1, files);
  // A directory that is not there: an error, and nothing is made.
  EXPECT_EQ(-1, write_cm_rec((dir / "none").c_str(), "cm"));
  EXPECT_FALSE(fs::exists(dir / "none"));
  EXPECT_EQ(-1, write_cm_rec(nullptr, "cm"));
  fs::remove_all(dir);
}

}  // namespace
