// The checkpoint starter stand-in and the checkpoint file helpers.
#include "qvapi/platform/CkptFile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "qvapi/config/ConfigTestFiles.h"

namespace {

// status holds the exit code, or -1 when the program did not exit normally; out holds the raw
// bytes, which may include zeros.
struct StarterRun {
  int status = -1;
  std::string out;
};

// Runs the stand-in with args and collects its standard output.
StarterRun runStarter(const std::vector<std::string>& args) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the pipe's write end, which survives the execv.
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> argv{const_cast<char*>("qvckptstarter")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(QV_CKPTSTARTER, argv.data());
    // Reached only when execv fails. _exit leaves the forked copy of the test program without
    // running its exit handlers or flushing its inherited buffers.
    _exit(127);
  }
  // The parent's copy of the write end must go first, or the read loop would never see end of
  // file.
  close(fds[1]);
  StarterRun r;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  // Waiting comes after the output is drained: a child blocked on a full pipe would never exit.
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Word i of the 16-byte report header, in native byte order: word 1 is bytes 4 to 7. Output
// shorter than a header gives 0, which looks like success, so the tests assert the size first.
int32_t word(const std::string& out, int i) {
  int32_t v = 0;
  if (out.size() >= 16) memcpy(&v, out.data() + 4 * i, 4);
  return v;
}

TEST(CkptStarter, WritesTheHeaderAndTheNewGeneration) {
  ConfigTestFiles dir;
  std::string tag = dir.dir() + "/job.ckpt";
  StarterRun r = runStarter({tag + ".0", tag + ".1", tag + ".err", "continue", "4242"});
  EXPECT_EQ(r.status, 0);
  ASSERT_GE(r.out.size(), 16u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(word(r.out, i), 0) << i;
  // The search starts at byte 16, so only the text after the header can match.
  EXPECT_NE(r.out.find(tag + ".0", 16), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((tag + ".0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(tag + ".0");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("4242"), std::string::npos);
  // Only generation 0 was written, so the tag lookup must name it without comparing times.
  EXPECT_EQ(getCkptFileTag(tag.c_str()), 0);
  unlink((tag + ".0").c_str());
}

// A failure is told in the report alone, and the program exits 0 as after a checkpoint that
// worked (the starter reads the report only after an exit 0): return code 1, the errno as
// primary error, and the reason as text.
TEST(CkptStarter, ReportsBadArgumentsAndUnwritableFilesAndExitsZero) {
  ConfigTestFiles dir;
  std::string tag = dir.dir() + "/t";
  // A dangling link where the new generation should go: the starter must report ELOOP instead of
  // creating the target through it.
  symlink("/nonexistent/target", (tag + ".0").c_str());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int primary;
    const char* reason;
  } cases[] = {
      {"too few", {tag + ".0", tag + ".1"}, EINVAL, "usage: qvckptstarter "},
      {"bad flag", {tag + ".1", tag + ".0", tag + ".err", "maybe", "1"}, EINVAL, "usage: qvckptstarter "},
      {"bad crid", {tag + ".1", tag + ".0", tag + ".err", "terminate", "x1"}, EINVAL, "usage: qvckptstarter "},
      {"missing directory",
       {"/nonexistent/dir/f.0", "", "", "terminate", "1"},
       ENOENT,
       "cannot create /nonexistent/dir/f.0: No such file or directory\n"},
      {"symbolic link", {tag + ".0", tag + ".1", tag + ".err", "continue", "1"}, ELOOP, "cannot create "},
  };
  // Each case checks the exit status, then the report's size before its words are read, then the
  // errno and the reason text.
  for (const Case& c : cases) {
    StarterRun r = runStarter(c.args);
    EXPECT_EQ(r.status, 0) << c.what;
    ASSERT_GE(r.out.size(), 16u) << c.what;
    EXPECT_EQ(word(r.out, 0), 1) << c.what;
    EXPECT_EQ(word(r.out, 1), c.primary) << c.what;
    EXPECT_NE(r.out.find(c.reason, 16), std::string::npos) << c.what << ": " << r.out.substr(16);
  }
  // unlink removes the link itself and leaves its target alone.
  unlink((tag + ".0").c_str());
}

TEST(CkptFileTag, NamesTheNewestGeneration) {
  ConfigTestFiles dir;
  std::string tag = dir.dir() + "/g";
  // Sets the modification time explicitly, so the order of the generations depends neither on how
  // fast the test runs nor on the file system's clock resolution.
  auto touch = [&](const char* suffix, time_t when) {
    std::string p = tag + suffix;
    std::ofstream(p) << "x";
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
  };
  EXPECT_EQ(getCkptFileTag(tag.c_str()), -1);
  touch(".1", 1000);
  EXPECT_EQ(getCkptFileTag(tag.c_str()), 1);
  touch(".0", 2000);
  EXPECT_EQ(getCkptFileTag(tag.c_str()), 0);
  // Generation 1 is rewritten with 3000 against 2000 for generation 0, so the answer must swing
  // back to 1.
  touch(".1", 3000);
  EXPECT_EQ(getCkptFileTag(tag.c_str()), 1);
  touch(".err", 4000);  // the error file is no generation
  EXPECT_EQ(getCkptFileTag(tag.c_str()), 1);
  for (const char* s : {".0", ".1", ".err"}) unlink((tag + s).c_str());
}

TEST(CkptErrorFile, RoundTripsAndRefusesDamagedFiles) {
  ConfigTestFiles dir;
  std::string path = dir.dir() + "/e.err";
  cr_error_t in;
  in.primary = 17;
  in.secondary[0] = 0xdeadbeef;
  in.secondary[1] = 2;
  char text[] = "restart failed";
  in.text = text;
  ASSERT_EQ(writeCkptErrorFile(path.c_str(), in), 0);
  cr_error_t out;
  ASSERT_EQ(readCkptErrorFile(path.c_str(), &out), 0);
  EXPECT_EQ(out.primary, 17);
  EXPECT_EQ(out.secondary[0], 0xdeadbeefu);
  EXPECT_EQ(out.secondary[1], 2u);
  // in.length was left at 0: the writer measures the text itself, and "restart failed" has 14
  // characters.
  EXPECT_EQ(out.length, 14);
  EXPECT_STREQ(out.text, "restart failed");
  free(out.text);

  // The byte counts are passed explicitly because a string built from the bare literal would end
  // at its first zero byte. In the third case a little-endian reader finds a length of 16 with
  // only 3 bytes behind it; in the last, four 0xff bytes read as -1.
  struct Case {
    const char* what;
    std::string bytes;
  } damaged[] = {
      {"empty", ""},
      {"short header", std::string(10, '\0')},
      {"text shorter than its length", std::string("\0\0\0\0\0\0\0\0\0\0\0\0\x10\0\0\0abc", 19)},
      {"negative length", std::string("\0\0\0\0\0\0\0\0\0\0\0\0\xff\xff\xff\xff", 16)},
  };
  for (const Case& c : damaged) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << c.bytes;
    // A fresh record with a marker value shows that a refused file changes nothing: primary stays
    // 99 and text stays null.
    cr_error_t keep;
    keep.primary = 99;
    EXPECT_EQ(readCkptErrorFile(path.c_str(), &keep), -1) << c.what;
    EXPECT_EQ(keep.primary, 99) << c.what;
    EXPECT_EQ(keep.text, nullptr) << c.what;
  }
  EXPECT_EQ(readCkptErrorFile((dir.dir() + "/none").c_str(), &out), -1);
  unlink(path.c_str());
}

TEST(CkptCntlFileTest, CreatesOnceAndReportsFailures) {
  ConfigTestFiles dir;
  string message;
  {
    // The relative name "ck" is joined to the directory with a slash before ".cntl" is added.
    CkptCntlFile f(dir.dir().c_str(), "ck");
    EXPECT_EQ(std::string(f.path().c_str()), dir.dir() + "/ck.cntl");
    ASSERT_EQ(f.create("qvtest", message), 0);
    EXPECT_EQ(f.writeTaskGeometry("{(0,1) (2)}"), 0);
    EXPECT_EQ(f.close(), 0);
  }
  std::ifstream in(dir.dir() + "/ck.cntl");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "task_geometry = {(0,1) (2)}");
  // The file from the block above still exists, so the exclusive create answers 2 and leaves this
  // object without a descriptor; the write after it must therefore fail.
  CkptCntlFile again(dir.dir().c_str(), "ck");
  EXPECT_EQ(again.create("qvtest", message), 2);
  EXPECT_EQ(again.writeTaskGeometry("x"), -1);  // not open
  // A leading slash makes the initial directory irrelevant, so "/ignored" must not show in the
  // path.
  CkptCntlFile absolute("/ignored", (dir.dir() + "/abs").c_str());
  EXPECT_EQ(std::string(absolute.path().c_str()), dir.dir() + "/abs.cntl");
  // The missing directory makes open fail with something other than EEXIST, which is the case that
  // returns 1 and fills the message.
  CkptCntlFile bad("/nonexistent/dir", "ck");
  EXPECT_EQ(bad.create("qvtest", message), 1);
  EXPECT_NE(std::string(message.c_str()).find("qvtest: Cannot create"), std::string::npos);
  unlink((dir.dir() + "/ck.cntl").c_str());
}

}  // namespace
