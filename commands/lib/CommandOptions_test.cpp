// The option reader against a small table of its own, and the real tables of qvq and qvstatus:
// which option a command line is refused at, with which message number and which option names.
#include "commands/lib/CommandOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/JobQueryCommand.h"
#include "commands/lib/MachineStatusCommand.h"

namespace {

const CommandMessage kPair = {7, 20, "%1$s: The %2$s option and the %3$s option are not compatible.\n"};

// -a takes a list and may not follow -c (fixed text) or -d/-e (named pair); -b may not follow
// -a (the earlier one named, no usage); -c may not follow -a or -b (itself named); -d may not
// follow -c (itself and a list named); bare words count as -j, given once.
const OptionTable kTable = {
    "?Hva^b^cdej^x:",
    {
        {'a',
         {{"c", {7, 11, "%1$s: -a after -c.\n"}}, {"de", kPair, OptionConflict::THIS_AND_EARLIER}},
         {7, 12, "%1$s: No list for %2$s (%3$s).\n"},
         {"-a", "a list", nullptr}},
        {'b', {{"a", {7, 13, "%1$s: %2$s came first.\n"}, OptionConflict::EARLIER, false}}},
        {'c', {{"ab", {7, 14, "%1$s: %2$s is too late.\n"}, OptionConflict::THIS}}},
        {'d', {{"c", {7, 15, "%1$s: %2$s not with %3$s.\n"}, OptionConflict::THIS_AND_LIST, true, "-c or -x"}}},
        {'j', {{"j", {7, 16, "%1$s: One job list.\n"}}}},
        {'x', {}, {7, 17, "%1$s: -x needs a value.\n"}},
    },
    'j',
};

struct Expect {
  OptionStep::Kind kind;
  int letter;
  int number;  // REFUSED only
  std::vector<std::string> args;
  bool withUsage;
};

struct ReadCase {
  std::vector<std::string> argv;      // after the program name
  std::vector<std::string> accepted;  // the letters handed out as OPTION first, with their words
  Expect last;                        // the step that ends the reading
};

// Reads argv by table; returns the OPTION steps as "x:w1,w2" and the first other step.
std::vector<std::string> readAll(const OptionTable& table, std::vector<std::string> words, OptionStep& last,
                                 OptionReader** keep = nullptr) {
  static std::vector<std::string> storage;
  static std::vector<char*> argv;
  storage = words;
  storage.insert(storage.begin(), "prog");
  argv.clear();
  for (std::string& w : storage) argv.push_back(w.data());
  argv.push_back(nullptr);
  auto* reader = new OptionReader(table, static_cast<int>(storage.size()), argv.data());
  EXPECT_TRUE(reader->valid());
  std::vector<std::string> accepted;
  for (OptionStep s = reader->next();; s = reader->next()) {
    if (s.kind != OptionStep::OPTION) {
      last = s;
      break;
    }
    std::string text(1, static_cast<char>(s.letter));
    for (char** w = s.words; w != nullptr && *w != nullptr; w++) text += std::string(w == s.words ? ":" : ",") + *w;
    accepted.push_back(text);
  }
  if (keep != nullptr)
    *keep = reader;
  else
    delete reader;
  return accepted;
}

std::vector<std::string> argsOf(const OptionStep& s) {
  std::vector<std::string> out;
  for (const char* a : s.args)
    if (a != nullptr) out.push_back(a);
  return out;
}

void check(const OptionTable& table, const ReadCase& c) {
  std::string label;
  for (const std::string& w : c.argv) label += " " + w;
  SCOPED_TRACE(label);
  OptionStep last;
  EXPECT_EQ(c.accepted, readAll(table, c.argv, last));
  EXPECT_EQ(c.last.kind, last.kind);
  EXPECT_EQ(c.last.letter, last.letter);
  if (c.last.kind == OptionStep::REFUSED) {
    ASSERT_NE(nullptr, last.message);
    EXPECT_EQ(c.last.number, last.message->number);
    EXPECT_EQ(c.last.args, argsOf(last));
    EXPECT_EQ(c.last.withUsage, last.withUsage);
  } else {
    EXPECT_EQ(nullptr, last.message);
  }
}

TEST(OptionReaderTest, RefusesByTheTableInCommandLineOrder) {
  const ReadCase cases[] = {
      // Options in any allowed order, words kept, bare words as -j.
      {{"-x", "v", "-a", "x", "y", "-e", "12"}, {"x:v", "a:x,y", "e", "j:12"}, {OptionStep::END, 0, 0, {}, false}},
      {{"-x", "v", "-b", "w"}, {"x:v", "b:w"}, {OptionStep::END, 0, 0, {}, false}},
      // A conflict needs the other option before this one; after it, it is not checked.
      {{"-c", "-a", "x"}, {"c"}, {OptionStep::REFUSED, 'a', 11, {}, true}},
      {{"-a", "x", "-c"}, {"a:x"}, {OptionStep::REFUSED, 'c', 14, {"-c"}, true}},
      // The rows are checked in order: -a's fixed text after -c wins over the -d pair.
      {{"-d", "-c", "-a", "x"}, {"d", "c"}, {OptionStep::REFUSED, 'a', 11, {}, true}},
      {{"-c", "-d", "-a", "x"}, {"c"}, {OptionStep::REFUSED, 'd', 15, {"-d", "-c or -x"}, true}},
      {{"-e", "-a", "x"}, {"e"}, {OptionStep::REFUSED, 'a', 20, {"-a", "-e"}, true}},
      // The first of a row's letters given before is the one named.
      {{"-e", "-d", "-a", "x"}, {"e", "d"}, {OptionStep::REFUSED, 'a', 20, {"-a", "-d"}, true}},
      {{"-a", "x", "-b", "y"}, {"a:x"}, {OptionStep::REFUSED, 'b', 13, {"-a"}, false}},
      // Missing words: the table's message with its own arguments; conflicts come first.
      {{"-a"}, {}, {OptionStep::REFUSED, 'a', 12, {"-a", "a list"}, true}},
      {{"-a", "-b", "y"}, {}, {OptionStep::REFUSED, 'a', 12, {"-a", "a list"}, true}},
      {{"-c", "-a"}, {"c"}, {OptionStep::REFUSED, 'a', 11, {}, true}},
      {{"-b", "w", "-x"}, {"b:w"}, {OptionStep::REFUSED, 'x', 17, {}, true}},
      // A list without a missing message reaches the command empty.
      {{"-b"}, {"b"}, {OptionStep::END, 0, 0, {}, false}},
      // Bare words are -j for the table too.
      {{"12", "-j", "13"}, {"j:12"}, {OptionStep::REFUSED, 'j', 16, {}, true}},
      {{"-j", "12", "-c", "13"}, {"j:12", "c"}, {OptionStep::REFUSED, 'j', 16, {}, true}},
      // Unknown letters and text after a flag are no options.
      {{"-c", "-z"}, {"c"}, {OptionStep::UNKNOWN, 0, 0, {}, false}},
      {{"-cq"}, {}, {OptionStep::UNKNOWN, 0, 0, {}, false}},
  };
  for (const ReadCase& c : cases) check(kTable, c);
}

TEST(OptionReaderTest, SeenCountsOnlyWhatWasHandedOut) {
  OptionStep last;
  OptionReader* reader = nullptr;
  readAll(kTable, {"-a", "x", "-e", "-b", "y"}, last, &reader);
  ASSERT_NE(nullptr, reader);
  EXPECT_EQ(OptionStep::REFUSED, last.kind);
  EXPECT_TRUE(reader->seen('a'));
  EXPECT_TRUE(reader->seen('e'));
  EXPECT_FALSE(reader->seen('b'));  // refused: never given
  EXPECT_FALSE(reader->seen('d'));
  delete reader;
}

TEST(OptionReaderTest, ABadOptionStringReadsNothing) {
  const OptionTable bad = {"ab!", {}};
  std::vector<std::string> argv = {"prog", "-a"};
  std::vector<char*> ptrs = {argv[0].data(), argv[1].data(), nullptr};
  OptionReader reader(bad, 2, ptrs.data());
  EXPECT_FALSE(reader.valid());
  EXPECT_EQ(OptionStep::END, reader.next().kind);
}

TEST(OptionReaderTest, QvqTableRefusesWithItsMessageNumbers) {
  const ReadCase cases[] = {
      {{"-l", "-b"}, {"l"}, {OptionStep::REFUSED, 'b', 30, {"-b", "-l"}, true}},
      {{"-s", "-u", "x"}, {"s"}, {OptionStep::REFUSED, 'u', 318, {}, true}},
      {{"-w", "-u", "x"}, {"w"}, {OptionStep::REFUSED, 'u', 30, {"-u", "-w"}, true}},
      {{"a.1", "-u", "x"}, {"j:a.1"}, {OptionStep::REFUSED, 'u', 320, {}, true}},
      {{"-u", "x", "-j", "a.1"}, {"u:x"}, {OptionStep::REFUSED, 'j', 333, {}, false}},
      {{"-j", "a.1", "a.2", "-j", "a.3"}, {"j:a.1,a.2"}, {OptionStep::REFUSED, 'j', 332, {}, true}},
      {{"-c", "k", "-j", "a.1"}, {"c:k"}, {OptionStep::REFUSED, 'j', 627, {"-c"}, true}},
      {{"-R", "r.1", "-j", "a.1"}, {"R:r.1"}, {OptionStep::REFUSED, 'j', 627, {"-R"}, true}},
      {{"a.1", "-c", "k"}, {"j:a.1"}, {OptionStep::REFUSED, 'c', 627, {"-c"}, true}},
      {{"-x", "-d", "-s"}, {"x", "d"}, {OptionStep::REFUSED, 's', 30, {"-s", "-x"}, true}},
      {{"-s", "-x"}, {"s"}, {OptionStep::REFUSED, 'x', 326, {}, true}},
      {{"-l", "-d"}, {"l"}, {OptionStep::REFUSED, 'd', 31, {"-d", "-l, -s, -f, -c, -u, -w, -r, -R or -b"}, false}},
      {{"-b", "-d"}, {"b"}, {OptionStep::REFUSED, 'd', 30, {"-d", "-b"}, true}},
      {{"-h"}, {}, {OptionStep::REFUSED, 'h', 316, {}, true}},
      {{"-u"}, {}, {OptionStep::REFUSED, 'u', 317, {}, true}},
      {{"-c"}, {}, {OptionStep::REFUSED, 'c', 324, {}, true}},
      {{"-R"}, {}, {OptionStep::REFUSED, 'R', 625, {}, true}},
      {{"-x", "-r", "%id"}, {"x"}, {OptionStep::REFUSED, 'r', 30, {"-r", "-x"}, true}},
      {{"-Q"}, {}, {OptionStep::UNKNOWN, 0, 0, {}, false}},
      {{"-x", "-d", "-h", "n1", "n2"}, {"x", "d", "h:n1,n2"}, {OptionStep::END, 0, 0, {}, false}},
  };
  for (const ReadCase& c : cases) check(qvqOptionTable(), c);
}

TEST(OptionReaderTest, QvstatusTableRefusesWithItsMessageNumbers) {
  const ReadCase cases[] = {
      {{"-l", "-f", "%n"},
       {"l"},
       {OptionStep::REFUSED, 'f', 31, {"-f", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"}, true}},
      {{"-b", "-h", "n1"}, {"b"}, {OptionStep::REFUSED, 'h', 31, {"-h", "-b, -B, -P"}, true}},
      {{"-a", "-l"}, {"a", "l"}, {OptionStep::END, 0, 0, {}, false}},
      {{"-B"}, {}, {OptionStep::REFUSED, 'B', 3, {"base partition list", "A base partition list", "-B"}, true}},
      {{"-P"}, {}, {OptionStep::REFUSED, 'P', 3, {"partition list", "A partition list", "-P"}, true}},
      {{"-h", "n1", "-B", "all"},
       {"h:n1"},
       {OptionStep::REFUSED, 'B', 31, {"-B", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r"}, true}},
      {{"n1", "n2", "-C"}, {"@:n1,n2", "C"}, {OptionStep::END, 0, 0, {}, false}},
      {{"-Q"}, {}, {OptionStep::UNKNOWN, 0, 0, {}, false}},
  };
  for (const ReadCase& c : cases) check(qvstatusOptionTable(), c);
}

}  // namespace
