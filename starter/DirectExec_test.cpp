/*
 * Checks the decision to run a command line without a shell, from word splitting through the
 * choice of shell to the final argument vector. Two tables drive most of it: one of command lines
 * with the words expected, one of shells with their environment. The split table is used twice,
 * first against the words written in it and then against what /bin/sh really passes to a program,
 * so a wrong expectation in the table would show up as well.
 */
#include "starter/DirectExec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// For a line that needs the shell, words stays empty and is not compared, because the splitter
// leaves its output unspecified when it returns false.
struct SplitCase {
  const char* line;
  bool plain;                      // the shell would only split it
  std::vector<const char*> words;  // its words then
};

// Each line is what the shell's "exec <line>" would see; the words are what /bin/sh gives
// the program (checked against the shell itself below).
const SplitCase kSplitCases[] = {
    {"/bin/true", true, {"/bin/true"}},
    {"  /bin/echo   a\tb  ", true, {"/bin/echo", "a", "b"}},
    {"/bin/echo 'a b' \"c d\"", true, {"/bin/echo", "a b", "c d"}},
    {"/bin/echo 'it''s' x\\ y", true, {"/bin/echo", "its", "x y"}},
    {"/bin/echo '' \"\"", true, {"/bin/echo", "", ""}},
    {"/bin/echo '$HOME;|&<>*?' \"a;b|c*\"", true, {"/bin/echo", "$HOME;|&<>*?", "a;b|c*"}},
    {"/bin/echo a=b -x --y=1,2:3+4@5%6", true, {"/bin/echo", "a=b", "-x", "--y=1,2:3+4@5%6"}},
    {"/bin/echo \\$HOME \\*", true, {"/bin/echo", "$HOME", "*"}},
    {"/bin/echo $HOME", false, {}},
    {"/bin/echo \"$HOME\"", false, {}},
    {"/bin/echo \"a\\\"b\"", false, {}},
    {"/bin/echo `id`", false, {}},
    {"/bin/echo *.dat", false, {}},
    {"/bin/echo a;b", false, {}},
    {"/bin/echo a | cat", false, {}},
    {"/bin/echo a > f", false, {}},
    {"/bin/echo ~", false, {}},
    {"/bin/echo #c", false, {}},
    {"/bin/echo {a,b}", false, {}},
    {"/bin/echo 'open", false, {}},
    {"/bin/echo \"open", false, {}},
    {"/bin/echo a\\", false, {}},
    {"/bin/echo a\nb", false, {}},
    {"/bin/echo caf\xc3\xa9", false, {}},
    {"", false, {}},
    {"   ", false, {}},
};

TEST(DirectExec, SplitsOnlyPlainLines) {
  for (const SplitCase& c : kSplitCases) {
    std::vector<string> words;
    EXPECT_EQ(direct_exec::splitPlainWords(c.line, &words), c.plain) << c.line;
    if (!c.plain) continue;
    // The sizes must agree before the loop runs, since it indexes both lists by the same i.
    ASSERT_EQ(words.size(), c.words.size()) << c.line;
    for (size_t i = 0; i < words.size(); i++) EXPECT_STREQ(words[i].c_str(), c.words[i]) << c.line << " word " << i;
  }
}

struct ShellCase {
  const char* shell;
  std::vector<const char*> env;
  bool transparent;
};

// The shell is judged by the last part of its path: "sh" without a slash passes, and a name that
// is not on the list, such as myshell, is refused even with an empty environment.
const ShellCase kShellCases[] = {
    {"/bin/sh", {"PATH=/bin", "HOME=/home/u"}, true},
    {"/bin/bash", {"PATH=/bin"}, true},
    {"/usr/bin/dash", {}, true},
    {"/bin/ksh", {}, true},
    {"/bin/bash", {"BASH_ENV=/home/u/.bashrc"}, false},
    {"/bin/sh", {"ENV=/home/u/.shrc"}, false},
    {"/bin/bash", {"BASH_FUNC_exec%%=() { :; }"}, false},
    {"/bin/zsh", {}, false},
    {"/bin/csh", {}, false},
    {"/bin/tcsh", {}, false},
    {"/opt/bin/myshell", {}, false},
    {"sh", {}, true},
};

TEST(DirectExec, ShellsThatReadNothingFirst) {
  for (const ShellCase& c : kShellCases) {
    std::vector<char*> env;
    for (const char* e : c.env) env.push_back(const_cast<char*>(e));
    // shellIsTransparent walks the array up to a null pointer, so the terminator is needed even
    // when a case has no variables.
    env.push_back(nullptr);
    EXPECT_EQ(direct_exec::shellIsTransparent(c.shell, env.data()), c.transparent) << c.shell;
  }
  EXPECT_TRUE(direct_exec::shellIsTransparent("/bin/sh", nullptr));
}

// Each refusal has its own cause: no slash in the program name, a leading "-", a shell that is not
// on the list, and a line with an expansion. The "-l/bin/x" row holds a slash, so only the check
// for the dash can refuse it.
TEST(DirectExec, ProgramMustBeAPath) {
  std::vector<string> argv;
  EXPECT_TRUE(direct_exec::directArgv("/bin/sh", nullptr, "/bin/echo a", &argv));
  EXPECT_TRUE(direct_exec::directArgv("/bin/sh", nullptr, "./a.out x", &argv));
  EXPECT_EQ(argv.size(), 2u);
  EXPECT_FALSE(direct_exec::directArgv("/bin/sh", nullptr, "echo a", &argv)) << "a PATH search is the shell's";
  EXPECT_FALSE(direct_exec::directArgv("/bin/sh", nullptr, "-l/bin/x", &argv)) << "an option of exec";
  EXPECT_FALSE(direct_exec::directArgv("/bin/csh", nullptr, "/bin/echo a", &argv));
  EXPECT_FALSE(direct_exec::directArgv("/bin/sh", nullptr, "/bin/echo $X", &argv));
}

// The words given for a plain line are the ones /bin/sh itself hands the program.
TEST(DirectExec, WordsMatchTheShell) {
  for (const SplitCase& c : kSplitCases) {
    if (!c.plain) continue;
    std::vector<string> words;
    ASSERT_TRUE(direct_exec::splitPlainWords(c.line, &words));
    // The words after the program, as the shell splits them, each printed between brackets.
    const char* first = std::strstr(c.line, "/bin/echo");
    // The comparison replaces /bin/echo by printf, so a line without it, such as "/bin/true", has
    // nothing to compare.
    if (first == nullptr) continue;
    // Only the text after the program name is handed on, with its quoting untouched, so that the
    // shell does the splitting. For "  /bin/echo   a\tb  " the output is "<a><b>"; the brackets
    // also make empty words visible, as '' "" gives "<><>".
    string cmd = string("exec /usr/bin/printf '<%s>' ") + string(first + std::strlen("/bin/echo")).c_str() +
                 string(" 2>/dev/null");
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string got;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
    pclose(f);
    std::string want;
    for (size_t i = 1; i < words.size(); i++) want += "<" + std::string(words[i].c_str()) + ">";
    if (words.size() == 1) want = "<>";  // printf with no argument prints its format once
    EXPECT_EQ(got, want) << c.line;
  }
}

}  // namespace
