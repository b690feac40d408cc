// The removal program qvremovedir, run as the startd runs it (as root), on scratch
// directories: what it refuses before touching anything, and what it removes as the owner.
#include "startd/RemoveDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class RemoveDirProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvremovedir_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    exec_ = tmpl;
    step_ = exec_ + "/.removing.h.1.0.1.0";
    fs::create_directories(step_ + "/sub");
    std::ofstream(step_ + "/out") << "x";
    std::ofstream(step_ + "/sub/file") << "x";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr) << "no account nobody to own the directories";
    nobody_ = std::to_string(pw->pw_uid);
    nogroup_ = std::to_string(pw->pw_gid);
    for (auto& e : fs::recursive_directory_iterator(step_)) (void)!lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    (void)!chown(step_.c_str(), pw->pw_uid, pw->pw_gid);
  }
  void TearDown() override { fs::remove_all(exec_); }

  // Runs the built program with args (argv[1] on); its exit status, or -1 when it did not
  // exit. Its standard error goes to err.
  int run(const std::vector<std::string>& args, std::string* err) {
    const std::string prog = std::string(QV_BIN_DIR) + "/" + kRemoveDirProgram;
    const std::string errPath = exec_ + ".stderr";
    std::vector<char*> argv{const_cast<char*>(kRemoveDirProgram)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << prog << ": " << strerror(rc);
      return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream in(errPath);
    std::stringstream ss;
    ss << in.rdbuf();
    *err = ss.str();
    unlink(errPath.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool untouched() { return fs::exists(step_ + "/out") && fs::exists(step_ + "/sub/file"); }

  std::string exec_, step_, nobody_, nogroup_;
};

// Arguments that do not name one entry of the execute directory by a plain absolute path, or
// ids that are not plain numbers: refused (2) with a line that says which, nothing touched.
TEST_F(RemoveDirProgramTest, RefusesArgumentsBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"too few arguments", {exec_, step_, nobody_, nogroup_}, "usage: qvremovedir"},
      {"too many arguments", {exec_, step_, nobody_, nogroup_, "", "x"}, "usage: qvremovedir"},
      {"relative execute directory", {exec_.substr(1), step_, nobody_, nogroup_, ""}, "is not a plain absolute path"},
      {"relative directory", {exec_, step_.substr(1), nobody_, nogroup_, ""}, "is not a plain absolute path"},
      {"directory by name only", {exec_, ".removing.h.1.0.1.0", nobody_, nogroup_, ""}, "is not a plain absolute path"},
      {"\"..\" in the directory",
       {exec_, exec_ + "/../" + fs::path(exec_).filename().string() + "/.removing.h.1.0.1.0", nobody_, nogroup_, ""},
       "is not a plain absolute path"},
      {"\"..\" as the entry", {exec_, exec_ + "/..", nobody_, nogroup_, ""}, "is not a plain absolute path"},
      {"\".\" in the directory",
       {exec_, exec_ + "/./.removing.h.1.0.1.0", nobody_, nogroup_, ""},
       "is not a plain absolute path"},
      {"\"..\" in the execute directory",
       {exec_ + "/sub/..", step_, nobody_, nogroup_, ""},
       "is not a plain absolute path"},
      {"doubled slash",
       {exec_, exec_ + "//.removing.h.1.0.1.0", nobody_, nogroup_, ""},
       "is not a plain absolute path"},
      {"trailing slash", {exec_, step_ + "/", nobody_, nogroup_, ""}, "is not a plain absolute path"},
      {"the execute directory itself",
       {exec_, exec_, nobody_, nogroup_, ""},
       "is not an entry of the execute directory"},
      {"outside the execute directory",
       {exec_ + "x", step_, nobody_, nogroup_, ""},
       "is not an entry of the execute directory"},
      {"a prefix of another name",
       {exec_.substr(0, exec_.size() - 1), step_, nobody_, nogroup_, ""},
       "is not an entry of the execute directory"},
      {"deeper than one entry",
       {exec_, step_ + "/sub", nobody_, nogroup_, ""},
       "is not an entry of the execute directory"},
      {"uid a name", {exec_, step_, "nobody", nogroup_, ""}, "the uid nobody is not a number"},
      {"uid negative", {exec_, step_, "-1", nogroup_, ""}, "the uid -1 is not a number"},
      {"uid the no-change id", {exec_, step_, "4294967295", nogroup_, ""}, "the uid 4294967295 is not a number"},
      {"uid too large", {exec_, step_, "99999999999", nogroup_, ""}, "the uid 99999999999 is not a number"},
      {"uid with a blank", {exec_, step_, " " + nobody_, nogroup_, ""}, "is not a number"},
      {"uid empty", {exec_, step_, "", nogroup_, ""}, "the uid  is not a number"},
      {"gid a name", {exec_, step_, nobody_, "nogroup", ""}, "the gid nogroup is not a number"},
      {"gid with a sign", {exec_, step_, nobody_, "+" + nogroup_, ""}, "is not a number"},
      {"groups a name", {exec_, step_, nobody_, nogroup_, "users"}, "the groups users are not numbers"},
      {"groups an empty member", {exec_, step_, nobody_, nogroup_, "1,,2"}, "the groups 1,,2 are not numbers"},
      {"groups a trailing comma", {exec_, step_, nobody_, nogroup_, "1,"}, "the groups 1, are not numbers"},
      {"groups a leading comma", {exec_, step_, nobody_, nogroup_, ",1"}, "the groups ,1 are not numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_EQ(run(c.args, &err), kRemoveDirRefused);
    EXPECT_EQ(err.rfind("qvremovedir: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_TRUE(untouched());
  }
}

// Given acceptable arguments: the step's directory emptied as the owner (the directory itself
// stays for the startd to remove), a link never followed, and root's rights only for root's
// directory.
TEST_F(RemoveDirProgramTest, EmptiesAsTheOwnerOnly) {
  ASSERT_EQ(geteuid(), 0u) << "the program is run as root, as the startd runs it";
  const std::string target = exec_ + "/target";
  fs::create_directories(target);
  std::ofstream(target + "/kept") << "x";
  fs::create_symlink(target, exec_ + "/.removing.link");
  fs::create_symlink(target, step_ + "/link");
  std::string err;

  // The directory named is a link: not opened, so nothing it names is touched.
  EXPECT_EQ(run({exec_, exec_ + "/.removing.link", nobody_, nogroup_, ""}, &err), kRemoveDirCannotOpen);
  EXPECT_NE(err.find("qvremovedir: cannot open " + exec_ + "/.removing.link"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(target + "/kept"));

  EXPECT_EQ(run({exec_, exec_ + "/absent", nobody_, nogroup_, ""}, &err), kRemoveDirCannotOpen);
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;

  // Root's rights for a directory that is nobody's: refused.
  EXPECT_EQ(run({exec_, step_, "0", "0", "0"}, &err), kRemoveDirIdentity);
  EXPECT_NE(err.find("refusing to empty " + step_ + " as root: it belongs to uid " + nobody_), std::string::npos)
      << err;
  EXPECT_TRUE(untouched());

  // As nobody: a file in a directory nobody may not write stays, and says so.
  fs::permissions(step_ + "/sub", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(run({exec_, step_, nobody_, nogroup_, nogroup_}, &err), kRemoveDirLeft);
  EXPECT_NE(err.find("is not empty: what is left is not uid " + nobody_ + "'s to remove"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(step_ + "/sub/file"));
  EXPECT_FALSE(fs::exists(step_ + "/out"));
  EXPECT_FALSE(fs::is_symlink(step_ + "/link"));
  EXPECT_TRUE(fs::exists(target + "/kept")) << "a link is removed, never what it names";

  // Writable again: emptied, and the directory itself left for the startd.
  fs::permissions(step_ + "/sub", fs::perms::owner_all);
  EXPECT_EQ(run({exec_, step_, nobody_, nogroup_, nogroup_}, &err), kRemoveDirEmptied);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(fs::is_directory(step_));
  EXPECT_TRUE(fs::is_empty(step_));

  // Root's own directory is emptied as root.
  const std::string rootsDir = exec_ + "/.removing.h.2.0.1.1";
  fs::create_directories(rootsDir + "/sub");
  std::ofstream(rootsDir + "/sub/file") << "x";
  EXPECT_EQ(run({exec_, rootsDir, "0", "0", "0"}, &err), kRemoveDirEmptied) << err;
  EXPECT_TRUE(fs::is_empty(rootsDir));
}

}  // namespace
