/*
 * Tests the checker at two levels. The first three tests call checkPrivOpen in process, with a
 * table whose open can be made to fail with EIO and whose pause only counts, so retries are exact
 * and cost no waiting. The last two fork, switch to an unprivileged user and execute the installed
 * program, then look at its exit status, its output and the files it leaves. Those two have to
 * start with root's rights, because they change file owners and user ids. The fixture gives each
 * test its own directory and resets the shared counters.
 */
#include "starter/CheckPriv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;

// Counts pauses and fails the first `eioLeft` opens of one path with EIO.
struct Injected {
  static int eioLeft;
  static int pauses;
  static int opens;
  static std::string path;
  static int open(const char* p, int flags, mode_t mode) {
    opens++;
    // The call is counted before this test, so failed opens show up in opens too. Only the exact
    // full path is failed; other paths reach the real open.
    if (path == p && eioLeft > 0) {
      eioLeft--;
      errno = EIO;
      return -1;
    }
    return ::open(p, flags, mode);
  }
  // Agrees to every path, so the outcome of a write check depends on open alone.
  static int parentOk(const char*, int) { return 0; }
  static void pause() { pauses++; }
};
int Injected::eioLeft = 0;
int Injected::pauses = 0;
int Injected::opens = 0;
std::string Injected::path;

const CheckPrivOps kInjected = {&Injected::open, &Injected::parentOk, &Injected::pause};

class CheckPrivTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qvcheckpriv_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The counters are static because the operations table holds plain function pointers, which
    // carry no object. Without this reset, one test's counts would run on into the next.
    Injected::eioLeft = Injected::pauses = Injected::opens = 0;
    Injected::path.clear();
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }

  void put(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  // Runs the installed program as nobody; its status, with its standard error in err.
  int runAsNobody(std::vector<std::string> args, std::string* err, std::string* out = nullptr) {
    std::string prog = std::string(QV_BIN_DIR) + "/qvcheckpriv";
    std::string errPath = dir_ + "/.stderr", outPath = dir_ + "/.stdout";
    pid_t pid = fork();
    if (pid == 0) {
      // Both files are opened before the change of user, so they can be created even where that
      // user may not write. The descriptors stay usable after the change and across execv.
      int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // 120, 121 and 122 mark a child that failed before the program ran. They differ from the
      // checker's own 0, 253, 254 and 255, so a broken setup is not taken for a check result.
      if (e < 0 || o < 0) _exit(120);
      dup2(e, 2);
      dup2(o, 1);
      // The group goes first: once setuid has given up root, setgid to another group would be
      // refused.
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(121);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>("qvcheckpriv"));
      // The pointers lead into args, this function's own copy, which stays alive until execv
      // replaces the process.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(122);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (err) *err = text(errPath);
    if (out) *out = text(outPath);
    unlink(errPath.c_str());
    unlink(outPath.c_str());
    // -1 stands for a child that did not exit by itself, such as one killed by a signal; it can
    // match no expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
};

TEST_F(CheckPrivTest, TransientFailuresAreRetriedUntilTheFileOpens) {
  put("err", "");
  Injected::path = dir_ + "/err";
  // Ten failures use up ten tries and ten pauses, and the eleventh open succeeds, well within the
  // limit of 30.
  Injected::eioLeft = 10;
  string report;
  EXPECT_EQ(checkPrivOpen(dir_.c_str(), "err", O_WRONLY | O_CREAT, 0666, kCheckPrivAttempts, kInjected, &report), 0);
  EXPECT_EQ(Injected::opens, 11);
  EXPECT_EQ(Injected::pauses, 10);
  EXPECT_EQ(report.length(), 0);
}

TEST_F(CheckPrivTest, TransientFailuresGiveUpAfterTheLastAttempt) {
  Injected::path = dir_ + "/err";
  Injected::eioLeft = 100;
  string report;
  EXPECT_EQ(checkPrivOpen(dir_.c_str(), "err", O_WRONLY | O_CREAT, 0666, 3, kInjected, &report), EIO);
  EXPECT_EQ(Injected::opens, 3);
  EXPECT_EQ(Injected::pauses, 2);
  EXPECT_STREQ(report.c_str(), (dir_ + "/err: Input/output error (5)\n").c_str());
}

// ENOENT is not among the retried errors, so the loop ends on the first try although 30 are
// allowed.
TEST_F(CheckPrivTest, MissingInputFailsAtOnceWithOneReport) {
  string report;
  EXPECT_EQ(checkPrivOpen(dir_.c_str(), "nope", O_RDONLY, 0, kCheckPrivAttempts, kInjected, &report), ENOENT);
  EXPECT_EQ(Injected::pauses, 0);
  EXPECT_STREQ(report.c_str(), (dir_ + "/nope: No such file or directory (2)\n").c_str());
}

TEST_F(CheckPrivTest, ProgramRunAsTheUser) {
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  put("in", "input");
  put("keep", "old bytes");
  ASSERT_EQ(chown((dir_ + "/keep").c_str(), kNobody, kNobody), 0);
  std::string absIn = dir_ + "/in";
  // A directory the user cannot write: the error file there cannot be made.
  std::string closed = dir_ + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
  // A file the user may write in that directory: no new entry is needed, so it passes.
  std::string ownedInClosed = closed + "/owned";
  { std::ofstream(ownedInClosed) << "log"; }
  ASSERT_EQ(chown(ownedInClosed.c_str(), kNobody, kNobody), 0);

  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string errText;
  } cases[] = {
      {"absolute input ignores the directory", {"/nonexistent", absIn, dir_ + "/o1", dir_ + "/e1"}, 0, ""},
      {"relative names below the directory", {dir_, "in", "o2", "e2"}, 0, ""},
      {"missing input", {dir_, "missing", "o3", "e3"}, 255, dir_ + "/missing: No such file or directory (2)\n"},
      {"unwritable error file", {dir_, "in", "o4", closed + "/e4"}, 253, ""},
      {"an output named -vout is checked", {dir_, "in", "-vout", "e5"}, 0, ""},
      {"existing output keeps its bytes", {dir_, "in", "keep", "e6"}, 0, ""},
      {"output and error to /dev/null", {dir_, "in", "/dev/null", "/dev/null"}, 0, ""},
      {"writable file in a directory the user cannot write", {dir_, "in", ownedInClosed, "e7"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(runAsNobody(c.args, &err), c.status) << c.label << ": " << err;
    // An empty errText means that only the status is compared, not that standard error must be
    // empty.
    if (!c.errText.empty()) {
      EXPECT_EQ(err, c.errText) << c.label;
    }
  }
  // Created files are empty and belong to the user; the existing one is untouched.
  for (const char* f : {"/o1", "/o2", "/-vout"}) {
    struct stat st;
    ASSERT_EQ(stat((dir_ + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_size, 0) << f;
    EXPECT_EQ(st.st_uid, kNobody) << f;
  }
  EXPECT_EQ(text(dir_ + "/keep"), "old bytes");
  EXPECT_EQ(text(ownedInClosed), "log");
  EXPECT_FALSE(exists(dir_ + "/o3"));  // the checks stop at the failing input
  EXPECT_FALSE(exists(closed + "/e4"));
}

TEST_F(CheckPrivTest, SoleDashVPrintsTheVersion) {
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  std::string err, out;
  EXPECT_EQ(runAsNobody({"-v"}, &err, &out), 0);
  // rfind from position 0 can match only at the start, so this demands that the output begin with
  // the name.
  EXPECT_EQ(out.rfind("qvcheckpriv", 0), 0u) << out;
  EXPECT_NE(out.find("131\n"), std::string::npos) << out;
}

}  // namespace
