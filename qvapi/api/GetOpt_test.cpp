/*
 * Checks the option parser by running whole command lines through it and comparing a compact
 * transcript of what next() delivered. run() builds the argument vector, validates the option
 * string, drains the parser and writes one "c[words]" item per call; runTable() does this for a
 * table of lines against one option string. Order is part of the transcript, so a wrongly placed
 * operand fails as surely as a wrong word. The later tests call the parser directly for what the
 * transcript cannot show: value(), the separator, the repeated end and malformed option strings.
 */
#include "qvapi/api/GetOpt.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

// An option without words still shows its brackets, as in "l[]", so an empty list differs from an
// option that was not delivered.
struct Case {
  const char* line;      // the arguments after the program name, blank separated
  const char* expected;  // each next() as "c[words]" ("@" operands, "0" a bad word), "|" between
};

// The returned pointers refer to the characters inside store, so store must outlive the vector and
// stay unchanged while it is used. Splitting at blanks means that no case can hold an empty word
// or one with a blank inside.
std::vector<char*> makeArgv(std::vector<std::string>& store, const char* line) {
  store.clear();
  store.push_back("prog");
  std::istringstream in(line);
  for (std::string w; in >> w;) store.push_back(w);
  std::vector<char*> argv;
  // Pointers are gathered after the last push_back, since growth of store could move the strings
  // and leave earlier pointers dangling.
  for (auto& s : store) argv.push_back(s.data());
  return argv;
}

// Runs the parser over line and writes what next() delivered, in order.
std::string run(const char* optstring, const char* line) {
  std::vector<std::string> store;
  std::vector<char*> argv = makeArgv(store, line);
  QvGetOpt opt(static_cast<int>(argv.size()), argv.data(), optstring, ' ');
  EXPECT_EQ(0, opt.check_valid_optlist());
  std::string out;
  for (int c; (c = opt.next()) != QvGetOpt::kEnd;) {
    if (!out.empty()) out += "|";
    // kBadWord is the value 0, which would put an unreadable null character in the transcript; the
    // digit '0' stands in its place.
    out += c == QvGetOpt::kBadWord ? '0' : static_cast<char>(c);
    char** l = opt.list();
    // list() must be null exactly when there are no words, so both answers are compared on every
    // step.
    EXPECT_EQ(l == nullptr, opt.listsize() == 0);
    out += "[";
    for (int i = 0; l != nullptr && l[i] != nullptr; i++) {
      if (i > 0) out += " ";
      out += l[i];
    }
    out += "]";
    QvGetOpt::freelist(l);
  }
  return out;
}

void runTable(const char* optstring, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.expected, run(optstring, c.line)) << optstring << " / " << c.line;
}

// The job query's options: lists, flags, category lists and operands.
TEST(QvGetOptTest, JobQueryOptionString) {
  // In "-z -lq" the first word is an unknown letter and the second a flag with text attached; each
  // yields its own bad word and parsing goes on. In "-f job7" the word lacks the '%' prefix, so f
  // stays empty and job7 becomes an operand.
  runTable("?HvDX^j^h^u^c^xdsblr!%f!%wR^", {
                                               {"", ""},
                                               {"-?", "?[]"},
                                               {"-u alice bob -l", "u[alice bob]|l[]"},
                                               // Operands before and after options come back where they stood.
                                               {"job1 job2 -u alice -s", "@[job1 job2]|u[alice]|s[]"},
                                               {"-s job1 -l job2", "s[]|@[job1]|l[]|@[job2]"},
                                               {"-f %id %st job7", "f[%id %st]|@[job7]"},
                                               {"-r %id -x", "r[%id]|x[]"},
                                               {"-f job7", "f[]|@[job7]"},
                                               {"-u", "u[]"},
                                               {"-hnode1 node2", "h[node1 node2]"},
                                               {"-z -lq", "0[-z]|0[-lq]"},
                                               {"- -l", "@[-]|l[]"},
                                           });
}

TEST(QvGetOptTest, MachineStatusOptionString) {
  // Here a and l are flags, so the n1 after "-a" is an operand, whereas "-h" takes both n1 and n2.
  // The word extra ends the prefix list of r and comes back as an operand.
  runTable("?HvDlaRMFr!%f!%h^X^CbB^P^", {
                                            {"-l -h n1 n2 -X c1", "l[]|h[n1 n2]|X[c1]"},
                                            {"-a n1", "a[]|@[n1]"},
                                            {"-B all -b", "B[all]|b[]"},
                                            {"-r %name %arch extra", "r[%name %arch]|@[extra]"},
                                        });
}

// ":" takes one word; a word beginning with "-" is the next option, not the value.
TEST(QvGetOptTest, SingleValues) {
  // After "-p 5" the value is complete, so job1 is an operand. "-p -q" and a final "-X" both
  // deliver the option with no word.
  runTable("?Hvqp:X:", {
                           {"-p 5 job1", "p[5]|@[job1]"},
                           {"-p -q", "p[]|q[]"},
                           {"-p7", "p[7]"},
                           {"-X", "X[]"},
                       });
}

// "#" lists may start with a signed number or a lone sign.
TEST(QvGetOptTest, SignedLists) {
  // In "-t - 10" the lone sign is taken as the first word and 10 follows as an ordinary one. In
  // "-t -x" the x is no digit, so the list is empty and "-x" is parsed by itself, here as an
  // unknown letter.
  runTable("?Hvt#d#u^", {
                            {"-t +30", "t[+30]"},
                            {"-t -30 -u bob", "t[-30]|u[bob]"},
                            {"-t - 10", "t[- 10]"},
                            {"-t + -u x", "t[+]|u[x]"},
                            {"-d 12:00 -t -x", "d[12:00]|t[]|0[-x]"},
                        });
}

TEST(QvGetOptTest, ValueAndSize) {
  std::vector<std::string> store;
  std::vector<char*> argv = makeArgv(store, "-p 12 -q");
  QvGetOpt opt(static_cast<int>(argv.size()), argv.data(), "p:q", ' ');
  ASSERT_EQ(0, opt.check_valid_optlist());
  ASSERT_EQ('p', opt.next());
  EXPECT_STREQ("12", opt.value());
  EXPECT_EQ(1, opt.listsize());
  // Moving on to a flag must clear the words of p, or value() would still answer "12".
  ASSERT_EQ('q', opt.next());
  EXPECT_EQ(nullptr, opt.value());
  EXPECT_EQ(0, opt.listsize());
  EXPECT_EQ(QvGetOpt::kEnd, opt.next());
  // Asking again after the end must keep giving kEnd.
  EXPECT_EQ(QvGetOpt::kEnd, opt.next());
}

// check_valid_optlist() is left out here, so this also covers the check that next() makes by
// itself.
TEST(QvGetOptTest, ListTextUsesTheSeparator) {
  std::vector<std::string> store;
  std::vector<char*> argv = makeArgv(store, "-h a b c");
  QvGetOpt opt(static_cast<int>(argv.size()), argv.data(), "h^", ',');
  ASSERT_EQ('h', opt.next());
  EXPECT_STREQ("a,b,c", opt.listText().c_str());
}

TEST(QvGetOptTest, MalformedOptionStringsAreRefused) {
  // In order: "?" not first, a letter twice, "!" without a character, "!" with a letter as prefix,
  // an unknown modifier, and a letter repeated with another modifier.
  const char* bad[] = {"ab?", "aa", "a!", "a!b", "a-", "j^j:"};
  for (const char* s : bad) {
    char prog[] = "prog";
    char word[] = "-a";
    char* argv[] = {prog, word};
    QvGetOpt opt(2, argv, s, ' ');
    EXPECT_EQ(-1, opt.check_valid_optlist()) << s;
    // The command line holds "-a", a letter most of these strings know, yet a refused string must
    // deliver nothing.
    EXPECT_EQ(QvGetOpt::kEnd, opt.next()) << s;
  }
}

}  // namespace
