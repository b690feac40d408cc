/*
 * Runs the reader over texts held in memory and checks its results, from single lines up to the
 * flat lists. MemFile supplies each stream and closes it at the end of its scope. Each text gets a
 * stream of its own, because reading moves the position. The flat lists are copied into
 * std::string vectors so that they can be compared whole.
 */
#include "qvapi/jcf/Reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// An in-memory FILE over text (closed by the holder).
struct MemFile {
  explicit MemFile(const std::string& text) : buf(text) {
    // fmemopen reads buf in place, so the text has to live as long as the stream; the destructor
    // body closes f before buf is destroyed.
    f = fmemopen(buf.empty() ? nullptr : &buf[0], buf.size(), "r");
    if (buf.empty()) f = fmemopen(nullptr, 1, "w+");
  }
  ~MemFile() {
    if (f) fclose(f);
  }
  std::string buf;
  FILE* f = nullptr;
};

TEST(ReaderTest, TypeOfInputFileTellsTheThreeKindsApartAndRewinds) {
  struct Case {
    const char* text;
    int kind;
  } cases[] = {
      {"#!/bin/ksh\n# @ class = small\n# @ queue\n", JCF_KIND_QORVANE},
      {"   #   @executable = /bin/true\n#@ queue\n", JCF_KIND_QORVANE},
      {"#!/bin/sh\n#@job_name = x\n#@queue\n", JCF_KIND_TOVLAN},
      {"#!/bin/sh\n# comment\n#QSUB -o out\n#QSUB -r name\necho hi\n", JCF_KIND_NQS},
      {"echo no statements at all\n", JCF_KIND_QORVANE},
  };
  // The second text has "#@ queue" on its second line but stays JCF_KIND_QORVANE, as the first
  // statement line decides.
  for (const Case& c : cases) {
    MemFile m(c.text);
    ASSERT_NE(m.f, nullptr);
    EXPECT_EQ(type_of_input_file(m.f), c.kind) << c.text;
    EXPECT_EQ(ftell(m.f), 0) << "the file must be rewound";
  }
}

TEST(ReaderTest, FlatListHasAnEmptyQueueValueAndEndsWithAnEmptyKeyword) {
  MemFile m(
      "#!/bin/ksh\n"
      "# @ job_name = demo\n"
      "# comment = not a statement\n"
      "#@Cpu_Limit=10,5\n"
      "# @ queue\n"
      "# @ arguments = a \\\n"
      "# @   b c\n"
      "# @ queue\n"
      "echo $HOME\n");
  auto list = read_tovlan_file(m.f, JCF_KIND_QORVANE, 0);
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const string& s : *list) got.push_back(s.c_str());
  // Five statements make ten entries and the closing empty keyword the eleventh; the comment and
  // the echo line add none.
  std::vector<std::string> want = {"job_name",  "demo",  "Cpu_Limit", "10,5", "queue", "",
                                   "arguments", "a b c", "queue",     "",     ""};
  EXPECT_EQ(got, want);
}

TEST(ReaderTest, NqsOptionsBecomeKeywordValuePairs) {
  MemFile m("#!/bin/sh\n#QSUB -r myjob -o out.txt\n#QSUB -lt 1:00:00\necho hi\n");
  auto list = read_nqs_file(m.f, 0);
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const string& s : *list) got.push_back(s.c_str());
  // Two options on one line give two pairs, so the three options make seven entries with the end
  // mark.
  std::vector<std::string> want = {"-r", "myjob", "-o", "out.txt", "-lt", "1:00:00", ""};
  EXPECT_EQ(got, want);
}

TEST(ReaderTest, MalformedStatementsAreReportedWithTheirLines) {
  struct Case {
    const char* text;
    int line;
    const char* reasonPart;
  } cases[] = {
      {"#!/bin/ksh\n# @ class = a\n# @ output = x \\\n", 3, "continues past the end"},
      {"# @ class small\n# @ queue\n", 1, "\"=\" expected"},
      {"\n\n# @ queue = now\n", 3, "takes no value"},
      {"# @ = value\n# @ queue\n", 1, "must begin with a keyword"},
  };
  for (const Case& c : cases) {
    MemFile m(c.text);
    JcfFile file;
    JcfErrors errors;
    EXPECT_EQ(read_statements(m.f, JCF_KIND_QORVANE, "job.cmd", file, errors), -1) << c.text;
    ASSERT_EQ(errors.count(), 1) << c.text;
    EXPECT_EQ(errors.entries()[0].line, c.line) << c.text;
    EXPECT_NE(std::strstr(errors.entries()[0].text, c.reasonPart), nullptr) << errors.entries()[0].text.c_str();
    EXPECT_NE(std::strstr(errors.entries()[0].text, "job.cmd"), nullptr);
    // m is at its end by now; reading it again would find no statements and give a list holding
    // only the end mark instead of null.
    MemFile again(c.text);
    EXPECT_FALSE(read_tovlan_file(again.f, JCF_KIND_QORVANE, 0)) << "a malformed file gives no list";
  }
}

TEST(ReaderTest, GetlineReadsLinesOfAnyLengthAndCommentTestSeesStatements) {
  std::string longLine(100000, 'x');
  // The first line ends in "\r\n", and neither byte counts in the 100000. The last has no line end
  // but still returns its length, 5, before -1 follows.
  MemFile m(longLine + "\r\nshort");
  string line;
  EXPECT_EQ(qv_getline(m.f, line), 100000);
  EXPECT_EQ(qv_getline(m.f, line), 5);
  EXPECT_EQ(line, "short");
  EXPECT_EQ(qv_getline(m.f, line), -1);

  struct Case {
    const char* line;
    int comment;
  } cases[] = {
      {"# plain comment", 1},
      {"   #!/bin/ksh", 1},
      {"# @ class = a", 0},
      {"#@queue", 0},
      {"#QSUB -o x", 0},
      {"echo hi", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ckcommentln(c.line), c.comment) << c.line;
}

}  // namespace
