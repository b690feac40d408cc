// qvuserproxy on its pipes: the real program is started with the schedd's three pipes and the
// test plays the schedd's side of each conversation record by record. The argument table is
// also checked in-process (which words are refused, which mode word the re-execution gets).
// The identity cases run as root only: they need the re-execution as the test user qvtest.
#include "schedd/userproxy/QvUserProxy.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/Vector.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/RouteWord.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/jcf/Parse.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/FileRecordStream.h"
#include "qvapi/stream/NetFile.h"
#include "tests/common/ChildEnvironment.h"

namespace {

const std::string kProgram = std::string(QV_BIN_DIR) + "/qvuserproxy";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path);
    out << text;
  }
  chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

// Removes path and everything below it, never following a link.
void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& e : entries(path)) removeTree(path + "/" + e);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

Vector<string> names(const std::vector<std::string>& v) {
  Vector<string> out;
  for (const std::string& s : v) out.insert(string(s.c_str()));
  return out;
}

// One run of the program: down is the schedd's end of the child's standard input, up of its
// standard output; standard error goes to a file.
class ProxyRun {
 public:
  ProxyRun(const std::vector<std::string>& args, const std::string& errPath, const std::vector<std::string>& env)
      : errPath_(errPath) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    ChildEnvironment vars;
    for (const std::string& e : env) vars.put(e);
    std::vector<std::string> words = {kProgram};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char** envp = vars.data();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (e >= 0) dup2(e, 2);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execve(argv[0], argv.data(), envp);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    down.reset(new FileRecordStream(new FileDesc(in[1]), true, QvStream::ENCODE));
    up.reset(new FileRecordStream(new FileDesc(out[0]), true, QvStream::DECODE));
  }
  ~ProxyRun() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Closes the downstream (the schedd has nothing more to say) and waits for the exit status
  // (-1 when the program did not exit normally).
  int status() {
    down.reset();
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void closeDown() { down.reset(); }
  pid_t pid() const { return pid_; }
  std::string stderrText() const { return readFile(errPath_); }

  // One int record from the proxy.
  int readInt() {
    up->skiprecord();
    int v = -999;
    if (!up->route(v)) return -999;
    return v;
  }
  // An int record that may carry a text after a 0.
  int readAck(std::string* text) {
    int v = readInt();
    if (v == 0 && text != nullptr) {
      string t;
      if (up->route(t)) *text = t.c_str();
    }
    return v;
  }
  bool sendLists(const std::vector<Vector<string>>& lists) {
    for (const auto& l : lists) {
      Vector<string> copy = l;
      if (!down->route(copy)) return false;
    }
    return down->endofrecord(1) != 0;
  }
  bool sendCredential(const char* user, int uid, int gid) {
    Credential* c = new Credential();
    c->get_ref("test");
    c->userName = user;
    c->uid = uid;
    c->gid = gid;
    Element* e = c;
    const bool ok = down->route(e) && down->endofrecord(1);
    c->rel_ref("test");
    return ok;
  }

  std::unique_ptr<QvStream> down, up;

 private:
  std::string errPath_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class UserProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvuserproxy_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    files_ = dir_ + "/files";
    tmp_ = dir_ + "/tmp";
    mkdir(files_.c_str(), 0755);
    mkdir(tmp_.c_str(), 0755);
    writeFile(dir_ + "/admin", "small: type = class\n");
    writeConfig("");
  }
  void TearDown() override { removeTree(dir_); }
  void writeConfig(const std::string& extra) {
    writeFile(dir_ + "/Qorva_config",
              "ADMIN_FILE = " + dir_ + "/admin\nBIN = " + std::string(QV_BIN_DIR) + "\n" + extra);
  }
  std::unique_ptr<ProxyRun> start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"QORVA_CONFIG=" + dir_ + "/Qorva_config", "TMPDIR=" + tmp_};
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<ProxyRun>(args, dir_ + "/stderr", all);
  }
  std::string f(const std::string& name) const { return files_ + "/" + name; }
  // The exit status a re-parse of path gives: the parser's result on this configuration, as
  // an exit status carries it.
  int parserStatus(const std::string& path) {
    ConfigSet* set = new ConfigSet();
    set->get_ref("test");
    EXPECT_EQ(set->load((dir_ + "/Qorva_config").c_str()), 0);
    Job* job = nullptr;
    QvError* err = nullptr;
    const int rc = qvparseM(path.c_str(), &job, nullptr, 210, 12, "hostA", set, &err, 0, files_.c_str(), "a.out", 1);
    delete err;
    if (job != nullptr) job->rel_ref("test");
    set->rel_ref("test");
    EXPECT_NE(rc, 0) << "the file parses";
    return rc & 0xff;
  }

  std::string dir_, files_, tmp_;
};

}  // namespace

// ---- the command line ------------------------------------------------------------------------

TEST(UserProxyOptions, WordsFlagsAndReexecution) {
  struct Case {
    std::vector<std::string> words;
    bool accepted;
    int flags;
    std::string modeWord;  // what the first image passes after "-f"
  };
  const Case cases[] = {
      {{"-i", "-f"}, false, 0, ""},
      {{"-f", "-i"}, false, 0, ""},
      {{"-r", "-w"}, false, 0, ""},
      {{"-w", "-r"}, false, 0, ""},
      {{"-d", "-w"}, false, 0, ""},
      {{"-w", "-d"}, false, 0, ""},
      {{"-r", "-d"}, false, 0, ""},
      {{"-d", "-rw"}, false, 0, ""},
      {{"-rx"}, false, 0, ""},
      {{"-x"}, false, 0, ""},
      {{"-d", "-p /home/u 12 hostA 3 a.out"}, false, 0, ""},
      {{"-i", "-p /home/u 12 hostA"}, false, 0, ""},  // too few values
      {{"-i", "-p /home/u twelve hostA 3 a.out"}, false, 0, ""},
      {{"-i", "-rw"}, true, 0x0D, "-rw"},
      {{"-i", "-rwx"}, true, 0x05, "-r"},
      {{"-i", "-r"}, true, 0x05, "-r"},
      {{"-i", "-w"}, true, 0x09, "-w"},
      {{"-i", "-d"}, true, 0x11, "-d"},
      {{"-i"}, true, 0x01, ""},
      {{"-f", "plain", "-d"}, true, 0x12, "-d"},
      {{"-i", "-p /home/u 12 hostA 3 a.out -w"}, true, 0x29, "-p /home/u 12 hostA 3 a.out -w"},
      {{"-i", "-p /home/u 12 hostA 3 a.out -rw"}, true, 0x2D, "-p /home/u 12 hostA 3 a.out -rw"},
      {{"-i", "-p /home/u 12 hostA 3 a.out"}, true, 0x21, "-p /home/u 12 hostA 3 a.out"},
      {{"-i", "-p /home/u 12 hostA 3 a.out -x"}, true, 0x21, "-p /home/u 12 hostA 3 a.out"},
      {{"-i", "-p " + std::string(1100, 'd') + " 12 hostA 3 a.out"}, false, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"qvuserproxy"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    UserProxyOptions o;
    const int rc = parseUserProxyOptions(static_cast<int>(words.size()), argv.data(), o);
    std::string label = words.size() > 1 ? words[1] + " " + (words.size() > 2 ? words[2].substr(0, 40) : "") : "";
    EXPECT_EQ(rc == 0, c.accepted) << label;
    if (rc != 0 || !c.accepted) continue;
    EXPECT_EQ(o.flags, c.flags) << label;
    EXPECT_EQ(std::string(userProxyModeWord(o).c_str()), c.modeWord) << label;
  }
}

TEST_F(UserProxyTest, RefusedWordsGiveTheUsageAndStatus2) {
  const std::vector<std::vector<std::string>> refused = {
      {}, {"-i", "-f"}, {"-f", "-i"}, {"-r", "-w"}, {"-w", "-r"}, {"-d", "-w"}, {"-rx"}, {"-f", "-d", "-p x 1 h 1 e"}};
  for (const auto& words : refused) {
    auto run = start(words);
    EXPECT_EQ(run->status(), kProxyUsage) << (words.empty() ? "(none)" : words[0]);
    EXPECT_NE(run->stderrText().find("This binary should only ever be invoked by the Qorva_schedd daemon."),
              std::string::npos);
  }
  auto run = start({"-v"});
  EXPECT_EQ(run->status(), 0);
}

TEST_F(UserProxyTest, SecondImageWithNoModeSendsReadyAndExits0) {
  auto run = start({"-f"});
  EXPECT_EQ(run->readInt(), 1);
  EXPECT_EQ(run->status(), 0);
}

// ---- re-parse --------------------------------------------------------------------------------

TEST_F(UserProxyTest, ReparseFlagsAndStatuses) {
  const std::string good = "# @ job_name = rp\n# @ executable = /bin/true\n# @ queue\n";
  struct Case {
    const char* what;
    std::string jcf;
    int steps;
    bool tmpWritable;
    int jcfReady, jobFlag, status;  // status -1: the parser's own result, in eight bits
  };
  const Case cases[] = {
      {"parses, step count matches", good, 1, true, 1, 1, 0},
      {"one step more than the count", good, 0, true, 1, 3, 255},
      {"syntax error", "# @ executable = /bin/true\n# @ no_such_keyword = 1\n# @ queue\n", 1, true, 1, 2, -1},
      {"temporary file cannot be made", good, 1, false, 0, 2, 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env;
    if (!c.tmpWritable) env.push_back("TMPDIR=" + dir_ + "/no/such/dir");
    const std::string word = "-p " + files_ + " 12 hostA " + std::to_string(c.steps) + " a.out";
    auto run = start({"-f", word}, env);
    ASSERT_EQ(run->readInt(), 1);
    ASSERT_EQ(run->readInt(), c.jcfReady);
    if (c.jcfReady == 1) {
      writeFile(dir_ + "/job.cmd", c.jcf);
      ASSERT_GE(NetFile::send(*run->down, (dir_ + "/job.cmd").c_str()), 0);
    }
    ASSERT_EQ(run->readInt(), c.jobFlag);
    if (c.jobFlag == 1) {
      Job* job = new Job();
      job->get_ref("test");
      run->up->skiprecord();
      {
        RouteWordScope w(*run->up, routeWord(kOriginTool, kOriginSchedd, tx::UserProxy));
        EXPECT_EQ(job->routeFastPath(*run->up), 1);
      }
      EXPECT_EQ(std::string(job->id().c_str()), "hostA.12");
      EXPECT_EQ(job->stepList().size(), 1);
      job->rel_ref("test");
    }
    const int st = run->status();
    EXPECT_EQ(st, c.status >= 0 ? c.status : parserStatus(dir_ + "/job.cmd")) << run->stderrText();
    EXPECT_TRUE(entries(tmp_).empty()) << "a temporary job command file was left";
  }
}

// ---- file modes ------------------------------------------------------------------------------

TEST_F(UserProxyTest, SendModeSendsEachFileAndAcknowledges) {
  writeFile(f("a"), "alpha\n");
  writeFile(f("b"), std::string(10000, 'b'));
  auto run = start({"-f", "-r"});
  ASSERT_EQ(run->readInt(), 1);
  ASSERT_TRUE(run->sendLists({names({f("a"), f("b")})}));
  for (const char* n : {"a", "b"}) {
    ASSERT_EQ(run->readInt(), 1) << n;
    run->up->skiprecord();
    const std::string got = dir_ + "/got." + n;
    ASSERT_GE(NetFile::receive(*run->up, got.c_str(), 0600), 0);
    EXPECT_EQ(readFile(got), readFile(f(n)));
  }
  std::string text;
  EXPECT_EQ(run->readAck(&text), 1);
  EXPECT_EQ(run->status(), 0);
}

TEST_F(UserProxyTest, SendModeStopsAtAnUnreadableFile) {
  writeFile(f("b"), "b");
  auto run = start({"-f", "-r"});
  ASSERT_EQ(run->readInt(), 1);
  ASSERT_TRUE(run->sendLists({names({f("missing"), f("b")})}));
  EXPECT_EQ(run->readInt(), 0);
  std::string text;
  EXPECT_EQ(run->readAck(&text), 0);
  EXPECT_NE(text.find("qvuserproxy: 2539-868 Cannot open the input file " + f("missing")), std::string::npos) << text;
  EXPECT_EQ(run->status(), kProxySendFailed);
}

TEST_F(UserProxyTest, ReceiveModeStoresFilesPrivatelyAndAcknowledgesEach) {
  writeFile(dir_ + "/src1", "one\n");
  writeFile(dir_ + "/src2", "two\n");
  auto run = start({"-f", "-w"});
  ASSERT_EQ(run->readInt(), 1);
  ASSERT_TRUE(run->sendLists({names({f("one"), f("two")})}));
  for (const char* n : {"1", "2"}) {
    ASSERT_EQ(run->readInt(), 1) << n;
    ASSERT_GE(NetFile::send(*run->down, (dir_ + "/src" + n).c_str()), 0);
    EXPECT_EQ(run->readInt(), 1) << "per-file acknowledgement";
  }
  std::string text;
  EXPECT_EQ(run->readAck(&text), 1) << text;
  EXPECT_EQ(run->status(), 0);
  EXPECT_EQ(readFile(f("one")), "one\n");
  EXPECT_EQ(readFile(f("two")), "two\n");
  struct stat st;
  ASSERT_EQ(stat(f("one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(files_).size(), 2u) << "a temporary file was left";
}

TEST_F(UserProxyTest, ReceiveModeFailures) {
  // A destination directory that does not exist: not ready, acknowledgement 1, no second file.
  {
    auto run = start({"-f", "-w"});
    ASSERT_EQ(run->readInt(), 1);
    ASSERT_TRUE(run->sendLists({names({dir_ + "/nodir/x", f("two")})}));
    EXPECT_EQ(run->readInt(), 0);
    EXPECT_EQ(run->readInt(), 1);
    std::string text;
    EXPECT_EQ(run->readAck(&text), 0);
    EXPECT_NE(
        text.find("2539-866 Cannot open output file " + dir_ + "/nodir/XXXXXX (temporary for " + dir_ + "/nodir/x)"),
        std::string::npos)
        << text;
    EXPECT_EQ(run->status(), kProxyReceiveFailed);
    EXPECT_FALSE(exists(f("two")));
  }
  // A destination that is a directory: the rename fails, acknowledgement 0 with its text.
  {
    mkdir(f("adir").c_str(), 0755);
    writeFile(f("adir/keep"), "k");
    writeFile(dir_ + "/src", "data");
    auto run = start({"-f", "-w"});
    ASSERT_EQ(run->readInt(), 1);
    ASSERT_TRUE(run->sendLists({names({f("adir")})}));
    ASSERT_EQ(run->readInt(), 1);
    ASSERT_GE(NetFile::send(*run->down, (dir_ + "/src").c_str()), 0);
    std::string perFile, final;
    EXPECT_EQ(run->readAck(&perFile), 0);
    EXPECT_NE(perFile.find("qvuserproxy cannot rename "), std::string::npos) << perFile;
    EXPECT_EQ(run->readAck(&final), 0);
    EXPECT_EQ(run->status(), kProxyReceiveFailed);
    EXPECT_EQ(entries(files_).size(), 1u) << "the temporary file was left";
  }
}

TEST_F(UserProxyTest, SigtermWhileReceivingRemovesTheTemporaryFile) {
  auto run = start({"-f", "-w"});
  ASSERT_EQ(run->readInt(), 1);
  ASSERT_TRUE(run->sendLists({names({f("big")})}));
  ASSERT_EQ(run->readInt(), 1);
  // The temporary file beside the target exists once the ready flag is out.
  ASSERT_EQ(entries(files_).size(), 1u);
  kill(run->pid(), SIGTERM);
  EXPECT_EQ(run->status(), kProxySigterm);
  EXPECT_TRUE(entries(files_).empty());
  EXPECT_NE(run->stderrText().find("Received SIGTERM, exiting...\n"), std::string::npos);
}

TEST_F(UserProxyTest, LocalCopyRefusalsAndSafeBits) {
  struct Case {
    const char* what;
    std::vector<std::string> sources, dests;
    int ack;
    const char* text;
    int status;
  };
  writeFile(f("s1"), "s1");
  writeFile(f("s3"), "s3");
  writeFile(f("suid"), "x", 04755);
  const Case cases[] = {
      {"lists of lengths 2 and 3",
       {f("s1"), f("s3")},
       {f("d1"), f("d2"), f("d3")},
       0,
       "2539-864 The number of source files 2 does not match the number of destination files 3.",
       kProxyCopyFailed},
      {"same names and a set-uid source", {f("s1"), f("suid")}, {f("s1"), f("d4")}, 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = start({"-f", "-rw"});
    ASSERT_EQ(run->readInt(), 1);
    ASSERT_TRUE(run->sendLists({names(c.sources), names(c.dests)}));
    std::string text;
    EXPECT_EQ(run->readAck(&text), c.ack);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(run->status(), c.status);
  }
  EXPECT_FALSE(exists(f("d1"))) << "nothing is copied when the counts differ";
  // The copy of the set-uid source has the access bits alone; the same-name pair is untouched.
  struct stat st;
  ASSERT_EQ(stat(f("d4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(f("s1")), "s1");
}

TEST_F(UserProxyTest, FailedLocalCopyRemovesOnlyWhatThisRunPutInPlace) {
  writeFile(f("s1"), "s1");
  writeFile(f("s3"), "s3");
  writeFile(f("d2"), "older");  // there before: the failed pair must not take it away
  auto run = start({"-f", "-rw"});
  ASSERT_EQ(run->readInt(), 1);
  ASSERT_TRUE(run->sendLists({names({f("s1"), f("nosuch"), f("s3")}), names({f("d1"), f("d2"), f("d3")})}));
  std::string text;
  EXPECT_EQ(run->readAck(&text), 0);
  EXPECT_NE(text.find("qvuserproxy is unable to open input file " + f("nosuch")), std::string::npos) << text;
  EXPECT_EQ(run->status(), kProxyCopyFailed);
  EXPECT_FALSE(exists(f("d1"))) << "a copy up to the failed pair stays";
  EXPECT_EQ(readFile(f("d2")), "older");
  EXPECT_EQ(readFile(f("d3")), "s3") << "the pair after the failure is copied";
  EXPECT_EQ(entries(files_).size(), 4u) << "a temporary file was left";
}

TEST_F(UserProxyTest, DeleteGoesOnAfterAFailure) {
  writeFile(f("x1"), "1");
  writeFile(f("x3"), "3");
  auto run = start({"-f", "-d"});
  ASSERT_EQ(run->readInt(), 1);
  ASSERT_TRUE(run->sendLists({names({f("x1"), f("x2"), f("x3")})}));
  std::string text;
  EXPECT_EQ(run->readAck(&text), 0);
  EXPECT_NE(text.find("2539-865 The unlink of file " + f("x2") + " failed, errno=2 ["), std::string::npos) << text;
  EXPECT_EQ(text.find("qvuserproxy: 2539-865"), std::string::npos) << "865 carries no program prefix";
  EXPECT_EQ(run->status(), kProxyDeleteFailed);
  EXPECT_FALSE(exists(f("x1")));
  EXPECT_FALSE(exists(f("x3")));
}

TEST_F(UserProxyTest, UnreadableListsGive863AndStatus8) {
  auto run = start({"-f", "-d"});
  ASSERT_EQ(run->readInt(), 1);
  run->closeDown();
  std::string text;
  EXPECT_EQ(run->readAck(&text), 0);
  EXPECT_NE(text.find("qvuserproxy: 2539-863 Cannot read vector of filenames from the Schedd."), std::string::npos);
  EXPECT_EQ(run->status(), kProxyListsUnread);
}

// ---- the identity stage (root only) ----------------------------------------------------------

class UserProxyIdentityTest : public UserProxyTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the identity stage needs root";
    pw_ = getpwnam("qvtest");
    if (pw_ == nullptr) GTEST_SKIP() << "no test user qvtest";
    uid_ = pw_->pw_uid;
    gid_ = pw_->pw_gid;
    UserProxyTest::SetUp();
    chown(files_.c_str(), uid_, gid_);
    chown(tmp_.c_str(), uid_, gid_);
  }
  struct passwd* pw_ = nullptr;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(UserProxyIdentityTest, RefusedCredentialsGetTheNotReadyRecordAndStatus1) {
  struct Case {
    const char* what;
    const char* user;
    int uid;
    std::string minJobUid;
    const char* message;
  };
  const Case cases[] = {
      {"root", "root", 0, "", "qvuserproxy: 2539-871 Cannot set the uid for the specified user on "},
      {"below MIN_JOB_UID", "qvtest", static_cast<int>(uid_), "MIN_JOB_UID = " + std::to_string(uid_ + 1) + "\n",
       "2539-871"},
      {"no such account", "qvno_such_user", 5000, "", "2539-871"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig(c.minJobUid);
    auto run = start({"-i", "-w"});
    ASSERT_TRUE(run->sendCredential(c.user, c.uid, c.uid));
    std::string text;
    EXPECT_EQ(run->readAck(&text), 0);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(run->status(), kProxyNotUser);
  }
  // Something that is not a credential.
  auto run = start({"-i", "-d"});
  int junk = 7;
  ASSERT_TRUE(run->down->route(junk) && run->down->endofrecord(1));
  std::string text;
  EXPECT_EQ(run->readAck(&text), 0);
  EXPECT_NE(text.find("qvuserproxy: 2539-870 Cannot read the user credentials from the Schedd."), std::string::npos)
      << text;
  EXPECT_EQ(run->status(), kProxyNotUser);
}

TEST_F(UserProxyIdentityTest, ReceivedFilesBelongToTheCredentialsUser) {
  writeFile(dir_ + "/src", "payload");
  auto run = start({"-i", "-w"});
  ASSERT_TRUE(run->sendCredential("qvtest", static_cast<int>(uid_), static_cast<int>(gid_)));
  ASSERT_EQ(run->readInt(), 1) << run->stderrText();
  ASSERT_TRUE(run->sendLists({names({f("out")})})) << run->stderrText();
  ASSERT_EQ(run->readInt(), 1);
  ASSERT_GE(NetFile::send(*run->down, (dir_ + "/src").c_str()), 0);
  EXPECT_EQ(run->readInt(), 1);
  EXPECT_EQ(run->readAck(nullptr), 1);
  EXPECT_EQ(run->status(), 0);
  struct stat st;
  ASSERT_EQ(stat(f("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_gid, gid_);
  EXPECT_EQ(readFile(f("out")), "payload");
}

TEST_F(UserProxyIdentityTest, TheUserCannotDeleteAnotherUsersFile) {
  // The same delete as root would succeed: the re-executed image has the user's rights only.
  writeFile(dir_ + "/rootsfile", "r");
  chmod(dir_.c_str(), 0755);
  auto run = start({"-i", "-d"});
  ASSERT_TRUE(run->sendCredential("qvtest", static_cast<int>(uid_), static_cast<int>(gid_)));
  ASSERT_EQ(run->readInt(), 1) << run->stderrText();
  ASSERT_TRUE(run->sendLists({names({dir_ + "/rootsfile"})}));
  std::string text;
  EXPECT_EQ(run->readAck(&text), 0);
  EXPECT_NE(text.find("errno=13"), std::string::npos) << text;
  EXPECT_EQ(run->status(), kProxyDeleteFailed);
  EXPECT_TRUE(exists(dir_ + "/rootsfile"));
}

TEST_F(UserProxyIdentityTest, FirstImageAloneReexecutesAndSendsReady) {
  auto run = start({"-i"});
  ASSERT_TRUE(run->sendCredential("qvtest", static_cast<int>(uid_), static_cast<int>(gid_)));
  EXPECT_EQ(run->readInt(), 1) << run->stderrText();
  EXPECT_EQ(run->status(), 0);
}

// The whole road of a remote job's arrival in one child: re-parse as the owner, then the
// cluster input file received into place.
TEST_F(UserProxyIdentityTest, ReparseThenReceiveAsTheOwner) {
  writeFile(dir_ + "/job.cmd", "# @ job_name = rp\n# @ executable = /bin/true\n# @ queue\n");
  writeFile(dir_ + "/src", "input");
  auto run = start({"-i", "-p " + files_ + " 12 hostA 1 a.out -w"});
  ASSERT_TRUE(run->sendCredential("qvtest", static_cast<int>(uid_), static_cast<int>(gid_)));
  ASSERT_EQ(run->readInt(), 1) << run->stderrText();
  ASSERT_EQ(run->readInt(), 1) << "ready to receive the job command file";
  ASSERT_GE(NetFile::send(*run->down, (dir_ + "/job.cmd").c_str()), 0);
  ASSERT_EQ(run->readInt(), 1) << run->stderrText();
  Job* job = new Job();
  job->get_ref("test");
  run->up->skiprecord();
  {
    RouteWordScope w(*run->up, routeWord(kOriginTool, kOriginSchedd, tx::UserProxy));
    EXPECT_EQ(job->routeFastPath(*run->up), 1);
  }
  ASSERT_NE(job->credential(), nullptr);
  EXPECT_EQ(std::string(job->credential()->userName.c_str()), "qvtest") << "the file was parsed as its owner";
  job->rel_ref("test");
  ASSERT_TRUE(run->sendLists({names({f("in.txt")})}));
  ASSERT_EQ(run->readInt(), 1);
  ASSERT_GE(NetFile::send(*run->down, (dir_ + "/src").c_str()), 0);
  EXPECT_EQ(run->readInt(), 1);
  EXPECT_EQ(run->readAck(nullptr), 1);
  EXPECT_EQ(run->status(), 0);
  struct stat st;
  ASSERT_EQ(stat(f("in.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_TRUE(entries(tmp_).empty()) << "a temporary job command file was left";
}
