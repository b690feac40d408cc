#include "commands/lib/SubmitCommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedAnswers.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/api/ScriptedSchedd.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/transaction/Ack.h"

namespace {

namespace fs = std::filesystem;
using command_test::currentUser;
using command_test::RunResult;
using command_test::Scratch;

struct Argv {
  explicit Argv(std::vector<std::string> w) : text(std::move(w)) {
    text.insert(text.begin(), "qvsubmit");
    for (auto& s : text) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(text.size()); }
  std::vector<std::string> text;
  std::vector<char*> ptrs;
};

TEST(SubmitScanTest, CommandLineTable) {
  using A = SubmitScan::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
    int status;
    std::string file;
    bool fromStdin, quiet, dump;
    std::string clusters;
  } cases[] = {
      {{}, A::USAGE, 1, "", false, false, false, "QV_CLUSTER_LIST="},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, A::USAGE, 1, "j", false, false, false, "QV_CLUSTER_LIST="},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i"}, A::SUBMIT, 0, "i", false, false, false, "QV_CLUSTER_LIST="},
      {{"job.cmd", "-vx"}, A::VERSION, 0, "", false, false, false, "QV_CLUSTER_LIST="},
      {{"-zz", "-v"}, A::VERSION, 0, "", false, false, false, "QV_CLUSTER_LIST="},
      {{"-p", "-v"}, A::USAGE, 1, "", false, false, false, "QV_CLUSTER_LIST="},
      {{"-qz", "f"}, A::SUBMIT, 0, "f", false, true, false, "QV_CLUSTER_LIST="},
      {{"-Pq", "f"}, A::SUBMIT, 0, "f", false, false, true, "QV_CLUSTER_LIST="},
      {{"first", "second"}, A::SUBMIT, 0, "second", false, false, false, "QV_CLUSTER_LIST="},
      {{"-", "f"}, A::SUBMIT, 0, "f", true, false, false, "QV_CLUSTER_LIST="},
      {{"-X", "a", "b", "f"}, A::SUBMIT, 0, "f", false, false, false, "QV_CLUSTER_LIST=a b "},
      {{"-X", "a", "-q", "f"}, A::SUBMIT, 0, "f", false, true, false, "QV_CLUSTER_LIST=a "},
      {{"-X", "f"}, A::USAGE, 1, "f", false, false, false, "QV_CLUSTER_LIST="},
      {{"-X", "-q", "f"}, A::USAGE, 1, "", false, false, false, "QV_CLUSTER_LIST="},
      {{"-X"}, A::USAGE, 1, "", false, false, false, "QV_CLUSTER_LIST="},
      {{"-X", "a", "-X", "b", "f"}, A::USAGE, 1, "", false, false, false, "QV_CLUSTER_LIST=a "},
      {{"-?", "f"}, A::USAGE, 0, "", false, false, false, "QV_CLUSTER_LIST="},
      {{"-Hx"}, A::EXTENDED_USAGE, 0, "", false, false, false, "QV_CLUSTER_LIST="},
      {{"-k", "f"}, A::USAGE, 1, "", false, false, false, "QV_CLUSTER_LIST="},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Argv argv(c.args);
    SubmitScan s = scanSubmitArgs(argv.argc(), argv.ptrs.data());
    EXPECT_EQ(c.action, s.action);
    if (c.action != A::SUBMIT) {
      EXPECT_EQ(c.status, s.status);
      continue;
    }
    EXPECT_STREQ(c.file.c_str(), s.file.c_str());
    EXPECT_EQ(c.fromStdin, s.fromStdin);
    EXPECT_EQ(c.quiet, s.quiet);
    EXPECT_EQ(c.dump, s.dump);
    EXPECT_STREQ(c.clusters.c_str(), s.clusterList.c_str());
  }
}

// The local schedd: a job number, then the job and its command file, then the acks scripted.
class ScriptedSchedd {
 public:
  ScriptedSchedd(std::string host, int number, int finalAck)
      : host_(std::move(host)),
        number_(number),
        finalAck_(finalAck),
        daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }) {}
  int port() const { return daemon_.port(); }
  std::vector<int> words() { return daemon_.words(); }
  std::vector<std::string> authFailures() { return daemon_.authFailures(); }
  // "steps N user U" for the job received, "" when none arrived.
  std::string job() {
    std::lock_guard<std::mutex> g(mu_);
    return job_;
  }
  // The permission bits of each stdin copy ("qvsubmit.*" in the scratch directory) present
  // when the job number was asked for.
  std::vector<int> tempModes() {
    std::lock_guard<std::mutex> g(mu_);
    return tempModes_;
  }
  // With a final ack of -1 the connection closes before the second answer; job queries then
  // answer the job (1), nothing (0) or close unanswered (-1).
  void setQueryAnswer(int a) { queryAnswer_ = a; }
  // After taking a job, answer it on the port it names as the schedds on its way to another
  // cluster would (auth: the credentials they are sent with).
  void answerOnCommandPort(Authenticator* auth, std::vector<ScriptedRemoteSchedd::Answer> answers) {
    std::lock_guard<std::mutex> g(mu_);
    auth_ = auth;
    answers_ = std::move(answers);
  }
  ~ScriptedSchedd() {
    daemon_.stop();
    for (ScriptedRemoteSchedd::Answer& a : answers_) a.rd->rel_ref("test");
  }
  void setScratch(const fs::path& dir) {
    std::lock_guard<std::mutex> g(mu_);  // the daemon thread reads it while serving
    dir_ = dir;
  }

 private:
  bool serve(int word, NetRecordStream& s) {
    int number = word & 0x00FFFFFF;
    if (number == 30) {
      noteTempModes();
      return answerJobNumber(s, host_, number_);
    }
    if (number == 31) {
      const int answer = queryAnswer_;
      if (answer < 0) return false;
      return answerJobQuery(s, answer > 0, host_, number_);
    }
    if (number != 34) return false;
    Job* job = receiveJob(s);
    if (job == nullptr) return false;
    size_t executables = job->executables.size();
    const int commandPort = job->commandPort;
    {
      std::lock_guard<std::mutex> g(mu_);
      job_ = "steps " + std::to_string(job->stepList().size()) + " user " +
             (job->credential() ? job->credential()->userName.c_str() : "?");
    }
    job->rel_ref("test");
    send_ack(s, 1);
    fs::path dir;
    {
      std::lock_guard<std::mutex> g(mu_);
      dir = dir_;
    }
    for (size_t k = 0; k <= executables; k++) {
      s.decode();
      if (k == executables) {  // the job command file comes after its flag
        s.skiprecord();
        int flag = 0;
        if (!s.route(flag)) return false;
      }
      string why;
      if (NetFile::receive(s, (dir / ("recv." + std::to_string(k))).c_str(), 0600, &why) < 0) return false;
    }
    if (finalAck_ < 0) return false;
    send_ack(s, finalAck_);
    if (finalAck_ == 2) {
      s.encode();
      string text = "the schedd is full";
      s.route(text);
      s.endofrecord(1);
      return true;
    }
    if (finalAck_ != 1) return true;
    s.decode();
    s.skiprecord();
    int creds = 0;
    if (!s.route(creds)) return false;
    std::lock_guard<std::mutex> g(mu_);
    for (ScriptedRemoteSchedd::Answer& a : answers_) sendScriptedAnswer(*auth_, commandPort, a.sender, a.rd);
    return true;
  }

  void noteTempModes() {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& e : fs::directory_iterator(dir_)) {
      struct stat st;
      if (e.path().filename().string().rfind("qvsubmit.", 0) == 0 && stat(e.path().c_str(), &st) == 0)
        tempModes_.push_back(static_cast<int>(st.st_mode & 07777));
    }
  }

  std::string host_;
  std::vector<int> tempModes_;
  int number_;
  int finalAck_;
  std::atomic<int> queryAnswer_{0};
  fs::path dir_ = "/tmp";
  std::mutex mu_;
  std::string job_;
  Authenticator* auth_ = nullptr;
  std::vector<ScriptedRemoteSchedd::Answer> answers_;
  ScriptedDaemon daemon_;
};

class SubmitCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    scratch_.write("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
    scratch_.write("three.cmd",
                   "# @ executable = /bin/true\n# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\n"
                   "# @ step_name = c\n# @ queue\n");
  }
  RunResult submit(ScriptedSchedd& schedd, const std::vector<std::string>& args, const std::string& input = "") {
    schedd.setScratch(scratch_.dir());
    scratch_.writeConfig(command_test::unusedPort(), schedd.port(), currentUser());
    return scratch_.run("qvsubmit", args, input);
  }
  // Temporary files qvsubmit left in its TMPDIR (the scratch directory).
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch_.dir())) {
      std::string n = e.path().filename().string();
      if (n != "one.cmd" && n != "three.cmd" && n != "bad.cmd" && n != "admin" && n != "Qorva_config" && n != "log" &&
          n != "comm" && n.rfind("recv.", 0) != 0)
        out.push_back(n);
    }
    return out;
  }
  Scratch scratch_;
};

TEST_F(SubmitCommandTest, OneStepAndThreeStepJobsAreReported) {
  ScriptedSchedd schedd("sched1.x.org", 17, 1);
  RunResult r = submit(schedd, {"one.cmd"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("qvsubmit: The job \"sched1.x.org.17\" has been submitted.\n", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("steps 1 user " + currentUser(), schedd.job());
  EXPECT_TRUE(schedd.authFailures().empty());

  ScriptedSchedd schedd3("sched1.x.org", 18, 1);
  r = submit(schedd3, {"-qz", "one.cmd", "three.cmd"});  // -q hides the line; the last file counts
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("steps 3 user " + currentUser(), schedd3.job());
  r = submit(schedd3, {"three.cmd"});
  EXPECT_EQ("qvsubmit: The job \"sched1.x.org.18\" with 3 job steps has been submitted.\n", r.out);
}

TEST_F(SubmitCommandTest, StdinIsCopiedToAPrivateFileThatIsRemoved) {
  for (int finalAck : {1, 0}) {
    SCOPED_TRACE(finalAck);
    ScriptedSchedd schedd("s.x.org", 5, finalAck);
    RunResult r = submit(schedd, {"-", "three.cmd"}, "# @ executable = /bin/true\n# @ queue\n");
    const std::string note = "qvsubmit: Stdin job command file written to \"";
    ASSERT_EQ(0u, r.err.find(note)) << r.err;
    std::string name = r.err.substr(note.size(), r.err.find('"', note.size()) - note.size());
    EXPECT_EQ(0u, name.find(scratch_.dir().string() + "/"));
    EXPECT_FALSE(fs::exists(name));
    EXPECT_TRUE(leftovers().empty());
    // While the job was being submitted the copy was there, readable by its owner only.
    EXPECT_EQ(std::vector<int>{0600}, schedd.tempModes());
    if (finalAck == 1) {
      EXPECT_EQ(0, r.status);
      EXPECT_EQ("steps 1 user " + currentUser(), schedd.job());  // stdin, not three.cmd
      EXPECT_EQ("qvsubmit: The job \"s.x.org.5\" has been submitted.\n", r.out);
    } else {
      EXPECT_NE(0, r.status);
      EXPECT_NE(std::string::npos, r.err.find("qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n"));
    }
  }
  ScriptedSchedd quiet("s.x.org", 6, 1);
  RunResult q = submit(quiet, {"-q", "-"}, "# @ executable = /bin/true\n# @ queue\n");
  EXPECT_EQ(0, q.status);
  EXPECT_EQ("", q.err);
  EXPECT_EQ("", q.out);

  // A copy that cannot be made ends the command with 255 and nothing said or sent.
  ScriptedSchedd unused("s.x.org", 7, 1);
  scratch_.writeConfig(command_test::unusedPort(), unused.port(), currentUser());
  RunResult f = scratch_.run("qvsubmit", {"-"}, "# @ executable = /bin/true\n# @ queue\n", "",
                             {"TMPDIR=" + scratch_.path("no_such_directory")});
  EXPECT_EQ(255, f.status);
  EXPECT_EQ("", f.out);
  EXPECT_EQ("", f.err);
  EXPECT_TRUE(unused.words().empty());
}

// A refused file is told once: the parser's message on standard error only, as the command's
// own line (the program's name first, never a log time stamp), then 2512-051; standard output
// stays empty, with -q or without, and the schedd hears nothing.
TEST_F(SubmitCommandTest, MalformedFilesAreRefusedBeforeTheScheddHearsOfThem) {
  const std::string notSubmitted = "qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n";
  const std::string unknownKeyword = "# @ executable = /bin/true\n# @ bogus_keyword = 1\n# @ queue\n";
  const std::string unknownKeywordSaid =
      "qvsubmit: 2512-062 bad.cmd, line 2: \"bogus_keyword\" is not a job command file keyword.\n";
  struct Case {
    std::string text;  // bad.cmd ("": no file is written)
    std::vector<std::string> args;
    std::string err;  // the parser's message
  } cases[] = {
      {"# @ executable = /bin/true\n",
       {"bad.cmd"},
       "qvsubmit: 2512-063 bad.cmd has no queue statement, so it defines no job step.\n"},
      {unknownKeyword, {"bad.cmd"}, unknownKeywordSaid},
      {unknownKeyword, {"-q", "bad.cmd"}, unknownKeywordSaid},
      {"# @ executable = /bin/true\n# @ notification = sometimes\n# @ queue\n",
       {"bad.cmd"},
       "qvsubmit: 2512-061 bad.cmd, line 2: \"sometimes\" is not a valid value for notification.\n"},
      {"", {"missing.cmd"}, "qvsubmit: 2512-005 Open failed for file missing.cmd, errno = 2.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + c.args[0]);
    ScriptedSchedd schedd("s.x.org", 5, 1);
    std::filesystem::remove(scratch_.path("bad.cmd"));
    if (!c.text.empty()) scratch_.write("bad.cmd", c.text);
    RunResult r = submit(schedd, c.args);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(c.err + notSubmitted, r.err);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(schedd.words().empty());
  }
}

TEST_F(SubmitCommandTest, RefusingOrMissingScheddIsReported) {
  // Every reason is told on standard error alone.
  ScriptedSchedd refusing("s.x.org", 5, 2);
  RunResult r = submit(refusing, {"one.cmd"});
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("the schedd is full")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n"));
  EXPECT_EQ("", r.out);

  scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), currentUser());
  r = scratch_.run("qvsubmit", {"one.cmd"});
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n"));
  EXPECT_EQ(std::string::npos, r.out.find("has been submitted"));
  // The explanation is a line of its own, ahead of the message.
  EXPECT_NE(std::string::npos, r.err.find(".\nqvsubmit: 2512-051 ")) << r.err;
  EXPECT_EQ("", r.out);

  // Without a configuration the interface's reason ends its line too.
  r = scratch_.run("qvsubmit", {"one.cmd"}, "", scratch_.path("no_such_config"));
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("the configuration could not be read (" + scratch_.path("no_such_config") +
                                          ")\nqvsubmit: 2512-051 "))
      << r.err;
  EXPECT_EQ("", r.out);
}

// The schedd's second answer is lost: what qvsubmit says follows the schedd's queue, and a
// schedd that never answers again gets a line of its own naming the job, never 2512-051.
TEST_F(SubmitCommandTest, ALostSecondAnswerIsReportedAsTheScheddsQueueSays) {
  const std::string notSubmitted = "qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n";
  struct Case {
    const char* name;
    int queryAnswer;
    bool submitted, unknown;
  } cases[] = {
      {"queued", 1, true, false},
      {"absent", 0, false, false},
      {"no answer", -1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSchedd schedd("sched1.x.org", 21, -1);
    schedd.setQueryAnswer(c.queryAnswer);
    schedd.setScratch(scratch_.dir());
    scratch_.writeConfig(command_test::unusedPort(), schedd.port(), currentUser(), "CONNECT_TIMEOUT = 2\n");
    RunResult r = scratch_.run("qvsubmit", {"one.cmd"});
    EXPECT_EQ(c.submitted, r.status == 0) << r.err;
    EXPECT_EQ(c.submitted,
              r.out.find("qvsubmit: The job \"sched1.x.org.21\" has been submitted.\n") != std::string::npos)
        << r.out;
    EXPECT_EQ(!c.submitted && !c.unknown, r.err.find(notSubmitted) != std::string::npos) << r.err;
    EXPECT_EQ(c.unknown, r.err.find("qvsubmit: 2512-990 The schedd did not confirm the job \"sched1.x.org.21\"") !=
                             std::string::npos)
        << r.err;
  }
}

TEST_F(SubmitCommandTest, UsageAndVersionGoWhereTheyBelong) {
  ScriptedSchedd schedd("s.x.org", 5, 1);
  const std::string usage = "qvsubmit: Usage: qvsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "", usage},     {{"-X", "-q"}, 1, "", usage}, {{"-X", "one.cmd"}, 1, "", usage},
      {{"-?"}, 0, "", usage}, {{"-q"}, 1, "", usage},
  };
  for (const Case& c : cases) {
    RunResult r = submit(schedd, c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
  RunResult v = submit(schedd, {"one.cmd", "-vq"});
  EXPECT_EQ(0, v.status);
  EXPECT_EQ(0u, v.out.find("qvsubmit         "));
  EXPECT_NE(std::string::npos, v.out.find("  SLES  9.0  131\n"));
  RunResult h = submit(schedd, {"-H"});
  EXPECT_EQ(0, h.status);
  EXPECT_EQ(0u, h.err.find(usage + "Options:\n"));
  EXPECT_TRUE(schedd.words().empty());
}

// Outside a multicluster set a job for other clusters has nowhere to go: it is refused
// before anything is sent, never run here.
TEST_F(SubmitCommandTest, AJobForAnotherClusterNeedsAMulticluster) {
  ScriptedSchedd schedd("s.x.org", 5, 1);
  RunResult r = submit(schedd, {"-X", "west", "east", "one.cmd"});
  EXPECT_EQ(250, r.status);  // SUBMIT_NOT_ROUTABLE
  EXPECT_NE(std::string::npos, r.err.find("No multicluster environment found.\n")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("2512-051"));
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(schedd.words().empty());
}

}  // namespace

namespace {

TEST_F(SubmitCommandTest, ParsedJobDumpComesBeforeTheSuccessLineAndStaysWithQuiet) {
  ScriptedSchedd schedd("sched1.x.org", 17, 1);
  RunResult r = submit(schedd, {"-P", "one.cmd"});
  EXPECT_EQ(0, r.status) << r.err;
  const std::string banner = "---------- print_job        ----------\n";
  EXPECT_EQ(0u, r.out.find(banner)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Job::number               :17\n"));
  EXPECT_NE(std::string::npos, r.out.find("Step::isSerial            :TRUE \n"));
  const std::string done = "qvsubmit: The job \"sched1.x.org.17\" has been submitted.\n";
  ASSERT_GT(r.out.size(), done.size());
  EXPECT_EQ(banner + done, r.out.substr(r.out.rfind(banner)));

  ScriptedSchedd quiet("sched1.x.org", 18, 1);
  r = submit(quiet, {"-q", "-P", "one.cmd"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find(banner));
  EXPECT_EQ(banner, r.out.substr(r.out.size() - banner.size()));
}

// qvsubmit -X: the schedds' information lines come on standard output as they were sent, then
// the outcome: its text and the success line, or its text, 2512-051 and its result as status.
TEST_F(SubmitCommandTest, AJobForAnotherClusterReportsTheSchedds) {
  using A = ScriptedRemoteSchedd;
  MungeAuthenticator munge;
  const std::string local = "Job s.x.org.5 assigned to local outbound Schedd e1.\n";
  const std::string inbound = "Job s.x.org.5 assigned to remote inbound Schedd w1.\n";
  const std::string done = "Job s.x.org.5 has been submitted to cluster \"west\"\n";
  const std::string k837 = "qvsubmit: 2539-837 The job s.x.org.5 failed to connect to the remote Schedd.\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<A::Answer> answers;
    int status;
    std::string out, err;
  };
  std::vector<Case> cases;
  cases.push_back({{"-X", "west", "one.cmd"},
                   {A::answer(kSenderSchedd, 0, 0, local.c_str()), A::answer(kSenderSchedd, 0, 0, inbound.c_str()),
                    A::answer(kSenderSchedd, 1, 0, done.c_str())},
                   0,
                   local + inbound + done + "qvsubmit: The job \"s.x.org.5\" has been submitted.\n",
                   ""});
  cases.push_back({{"-q", "-X", "west", "one.cmd"},
                   {A::answer(kSenderSchedd, 0, 0, local.c_str()), A::answer(kSenderSchedd, 1, 0, done.c_str())},
                   0,
                   "",
                   ""});
  cases.push_back({{"-X", "west", "one.cmd"},
                   {A::answer(kSenderSchedd, 0, 0, local.c_str()), A::answer(kSenderClient, 1, 0, done.c_str()),
                    A::answer(kSenderSchedd, 1, -2, k837.c_str())},
                   254,
                   local,
                   k837 + "qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n"});
  // Two or more clusters, or "any": the cluster metric's refusals end the command with 255,
  // the NULL-cluster text with its double blank as the schedd sent it; a decision takes the
  // job on as for one cluster.
  const std::string k828 =
      "qvsubmit: 2539-828 The job s.x.org.5 requested cluster_metric decision, but the cluster is not configured "
      "for CLUSTER_METRIC.\n";
  const std::string kNull = "qvsubmit:  The cluster_metric installation exit returned NULL cluster name.\n";
  cases.push_back({{"-X", "west", "north", "one.cmd"},
                   {A::answer(kSenderSchedd, 1, -1, k828.c_str())},
                   255,
                   "",
                   k828 + "qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n"});
  cases.push_back({{"-X", "any", "one.cmd"},
                   {A::answer(kSenderSchedd, 1, -1, kNull.c_str())},
                   255,
                   "",
                   kNull + "qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n"});
  cases.push_back({{"-X", "west", "north", "one.cmd"},
                   {A::answer(kSenderSchedd, 0, 0, local.c_str()), A::answer(kSenderSchedd, 0, 0, inbound.c_str()),
                    A::answer(kSenderSchedd, 1, 0, done.c_str())},
                   0,
                   local + inbound + done + "qvsubmit: The job \"s.x.org.5\" has been submitted.\n",
                   ""});
  for (Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ScriptedSchedd schedd("s.x.org", 5, 1);
    schedd.answerOnCommandPort(&munge, std::move(c.answers));
    schedd.setScratch(scratch_.dir());
    scratch_.writeConfig(command_test::unusedPort(), schedd.port(), currentUser(),
                         "MULTICLUSTER = true\nREMOTE_COMMAND_WAIT = 60\n");
    scratch_.write("admin",
                   "127.0.0.1: type = machine\n    schedd_host = true\n"
                   "east: type = cluster\n    local = true\n    outbound_hosts = 127.0.0.1\n"
                   "west: type = cluster\n    inbound_hosts = w1.example\n");
    RunResult r = scratch_.run("qvsubmit", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(schedd.job(), "steps 1 user " + currentUser());
  }
}

}  // namespace
