#include "qvapi/api/Submit.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/parms/QvChangeReservationParms.h"
#include "qvapi/model/parms/QvMakeReservationParms.h"
#include "qvapi/api/ScriptedAnswers.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/api/ScriptedSchedd.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/security/Identity.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/model/Job.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGetJobid = 30;
constexpr int kJobArrived = 34;
constexpr int kSubmitJob = 157;
constexpr int kGetScheddList = 15;
constexpr int kQueryJobs = 31;

// What the scripted schedd answers and what it received.
struct ScheddScript {
  std::string host = "sched1";
  int number = 17;
  int firstAck = 1;
  int finalAck = 1;
  std::string finalText;
  // Runs when the job number is asked for, before it is answered.
  std::function<void()> onGetJobid;
  // Filled by the daemon.
  std::string jobId;
  std::string jobName;
  int steps = -1;
  std::vector<std::string> files;  // contents of every file received, in order
  int credentialCount = -1;
  // The connection closes after the files, before the second answer; later job queries
  // answer the job (1), nothing (0), or close unanswered (-1).
  bool cutBeforeFinalAck = false;
  // The first answer is sent only once the files have been read: a submitter that waits for
  // it before sending them never gets it.
  bool firstAckAfterFiles = false;
  int queryAnswer = 0;
  std::atomic<int> queries{0};  // counted by the daemon's thread while the test reads it
  // The schedd numbers jobs itself (SubmitJob): its first answer then carries host and
  // number (a refusal's: host and number as set, e.g. "Drained" and -1). Without it the
  // schedd closes the connection at SubmitJob, as one that does not know it does.
  bool numbersJobs = false;
  // The schedd host the job named as it arrived ("" when the submitter left it unset).
  std::string sentHost;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScriptedDaemon::Handler scheddHandler(ScheddScript& sc, const fs::path& dir) {
  return [&sc, dir](int word, NetRecordStream& s) {
    int number = word & 0x00FFFFFF;
    if (number == kGetJobid) {
      if (sc.onGetJobid) sc.onGetJobid();
      return answerJobNumber(s, sc.host, sc.number);
    }
    if (number == kQueryJobs) {
      sc.queries++;
      if (sc.queryAnswer < 0) return false;
      return answerJobQuery(s, sc.queryAnswer > 0, sc.host, sc.number);
    }
    const bool numbering = sc.numbersJobs && number == kSubmitJob;
    if (number != kJobArrived && !numbering) return false;
    Job* job = receiveJob(s);
    if (job == nullptr) return false;
    sc.sentHost = job->scheddHost().c_str();
    if (numbering && sc.firstAck == 1) {
      job->setScheddHost(sc.host.c_str());
      job->setNumber(sc.number);
    }
    sc.jobId = job->id().c_str();
    sc.jobName = job->name.c_str();
    sc.steps = job->stepList().size();
    size_t executables = job->executables.size();
    job->rel_ref("test");
    auto sendFirst = [&] {
      if (!numbering) return send_ack(s, sc.firstAck);
      s.encode();
      string host = sc.host.c_str();
      int ack = sc.firstAck, n = sc.number;
      return s.route(ack) && s.route(host) && s.route(n) && s.endofrecord(1) ? 1 : 0;
    };
    if (!sc.firstAckAfterFiles) {
      sendFirst();
      if (sc.firstAck != 1) return true;
    }
    auto receive = [&](int i) {
      fs::path p = dir / ("recv." + std::to_string(i));
      string why;
      s.decode();
      if (NetFile::receive(s, p.c_str(), 0600, &why) < 0) return false;
      sc.files.push_back(slurp(p));
      return true;
    };
    int i = 0;
    for (size_t k = 0; k < executables; k++)
      if (!receive(i++)) return false;
    s.decode();
    s.skiprecord();
    int flag = 0;
    if (!s.route(flag) || flag != 1 || !receive(i++)) return false;
    if (sc.firstAckAfterFiles) {
      sendFirst();
      if (sc.firstAck != 1) return true;
    }
    if (sc.cutBeforeFinalAck) return false;
    send_ack(s, sc.finalAck);
    if (sc.finalAck == 2) {
      s.encode();
      string text = sc.finalText.c_str();
      s.route(text);
      s.endofrecord(1);
    }
    if (sc.finalAck != 1) return true;
    s.decode();
    s.skiprecord();
    return s.route(sc.credentialCount) != 0;
  };
}

// Replaces, in every text of a record and the records it holds, what depends on where and by
// whom the test runs, so that the job's bytes are the same everywhere.
class Normalizer : public FieldVisitor {
 public:
  explicit Normalizer(std::vector<std::pair<std::string, std::string>> subs) : subs_(std::move(subs)) {}
  void field(int, int&) override {}
  void field(int, int64_t&) override {}
  void field(int, double&) override {}
  void field(int, string& v) override { v = fix(v.c_str()).c_str(); }
  void field(int, std::vector<string>& v) override {
    for (string& s : v) s = fix(s.c_str()).c_str();
  }
  void field(int, std::vector<int>&) override {}
  void field(int, std::vector<int64_t>&) override {}
  void embedded(int, ModelContext& r) override { r.visitFields(*this); }
  void ref(int, RefSlot& slot) override {
    if (auto* m = dynamic_cast<ModelContext*>(slot.context())) m->visitFields(*this);
  }
  void list(int, RecordListBase& l) override {
    for (int i = 0; i < l.count(); i++)
      if (auto* m = dynamic_cast<ModelContext*>(l.contextAt(i))) m->visitFields(*this);
  }

 private:
  std::string fix(std::string s) const {
    for (const auto& [from, to] : subs_) {
      if (from.empty()) continue;
      for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    }
    return s;
  }
  std::vector<std::pair<std::string, std::string>> subs_;
};

class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    char tmpl[] = "/tmp/qv_submit_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    std::ofstream(dir_ / "run.sh") << "#!/bin/sh\necho hello\n";
    std::ofstream(dir_ / "job.cmd") << "#!/bin/sh\n"
                                       "# @ job_name = w14\n"
                                       "# @ executable = run.sh\n"
                                       "# @ output = out.$(jobid).$(stepid)\n"
                                       "# @ queue\n";
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    Clock::install(&clock_);
    unsetenv("QV_CLUSTER_LIST");
  }
  void TearDown() override {
    TEST_set_submit_job_hook(nullptr);
    ApiSettings::TEST_override(nullptr);
    Clock::install(nullptr);
    fs::current_path(oldCwd_);
    fs::remove_all(dir_);
  }
  // Points the interface at a schedd on this machine at port.
  void useLocalSchedd(int port, bool local = true, int masterPort = 0) {
    ApiSettings s;
    s.authenticator = &munge_;
    s.localHost = "127.0.0.1";
    s.localSchedd = local;
    s.scheddPort = port;
    // The schedd list comes from the central manager's master, never from this machine's.
    s.masterHost = "local-master.invalid";
    s.cmHost = "127.0.0.1";
    s.masterPort = masterPort;
    s.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&s);
  }

  fs::path dir_, oldCwd_;
  ManualClock clock_{1700000000};
  MungeAuthenticator munge_;
};

std::string hexWords(const std::vector<unsigned char>& b) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < b.size(); i++) {
    std::snprintf(buf, sizeof buf, "%02X", b[i]);
    out += buf;
    if (i % 4 == 3) out += (i % 32 == 31) ? "\n" : " ";
  }
  if (!out.empty() && out.back() == ' ') out.back() = '\n';
  return out;
}

TEST_F(SubmitTest, OneStepJobIsSentInTheArrivalOrder) {
  ScheddScript sc;
  ScriptedDaemon schedd(scheddHandler(sc, dir_));
  ASSERT_GT(schedd.port(), 0);
  useLocalSchedd(schedd.port());

  // Everything that depends on the machine, the account or the directory is made fixed.
  struct passwd* pw = getpwuid(getuid());
  std::string user = pw ? pw->pw_name : "", home = pw ? pw->pw_dir : "";
  std::string host = OfficialHostname().c_str();
  TEST_set_submit_job_hook([&](Job& job) {
    Normalizer n({{dir_.string(), "/w14"}, {home, "/home/w14"}, {host, "submithost"}, {user, "w14user"}});
    job.visitFields(n);
    job.credential()->uid = 1000;
    job.credential()->gid = 100;
    job.credential()->groupName = "users";
  });

  Job* job = nullptr;
  JobManagement* jm = nullptr;
  QvError* err = nullptr;
  // The step carries the submitter's file creation mask: a fixed one, so the bytes are too.
  mode_t submitterMask = umask(022);
  int rc = qv_submit_xtnd("job.cmd", &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
  umask(submitterMask);
  ASSERT_TRUE(schedd.waitConnections(1));
  ASSERT_EQ(0, rc) << (err ? err->text().c_str() : "") << hexWords(schedd.received());
  EXPECT_TRUE(schedd.authFailures().empty());

  ASSERT_NE(nullptr, job);
  EXPECT_STREQ("sched1.17", job->id().c_str());
  EXPECT_EQ(1, job->stepList().size());
  EXPECT_STREQ("sched1", jm->scheddHost().c_str());
  EXPECT_EQ("sched1.17", sc.jobId);
  EXPECT_EQ(1, sc.steps);
  ASSERT_EQ(2u, sc.files.size());
  EXPECT_EQ("#!/bin/sh\necho hello\n", sc.files[0]);
  EXPECT_EQ(slurp(dir_ / "job.cmd"), sc.files[1]);
  EXPECT_EQ(0, sc.credentialCount);
  // GetJobid, JobArrived and the end of the conversation, all on one connection.
  EXPECT_EQ((std::vector<int>{routeWord(kOriginCommand, kOriginSchedd, tx::GetJobid),
                              routeWord(kOriginCommand, kOriginSchedd, tx::JobArrived), 0}),
            schedd.words());

  const std::string golden = std::string(QV_SOURCE_DIR) + "/tests/fixtures/wire/submit_one_step_job.hex";
  std::string got = hexWords(schedd.received());
  if (std::getenv("QV_WRITE_GOLDEN") != nullptr) std::ofstream(golden) << got;
  EXPECT_EQ(slurp(golden), got) << "the submit conversation differs from " << golden;
  delete jm;
  job->rel_ref("test");
}

// The job, its executable, the job command file flag and the file travel in one flight after
// the job number: the submitter reads the schedd's first answer only after sending them all
// (here the schedd answers only once it has read them), and then its second; a refusal in the
// first answer given that late is still a refusal.
TEST_F(SubmitTest, TheJobAndItsFilesGoInOneFlightBeforeTheAnswersAreRead) {
  for (int firstAck : {1, 0}) {
    SCOPED_TRACE(firstAck == 1 ? "taken" : "refused at the first answer");
    ScheddScript sc;
    sc.firstAckAfterFiles = true;
    sc.firstAck = firstAck;
    ScriptedDaemon schedd(scheddHandler(sc, dir_));
    useLocalSchedd(schedd.port());
    Job* job = nullptr;
    JobManagement* jm = nullptr;
    QvError* err = nullptr;
    int rc = qv_submit_xtnd("job.cmd", &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
    ASSERT_TRUE(schedd.waitConnections(1));
    ASSERT_EQ(2u, sc.files.size()) << "the files came before any answer";
    EXPECT_EQ("#!/bin/sh\necho hello\n", sc.files[0]);
    EXPECT_EQ(slurp(dir_ / "job.cmd"), sc.files[1]);
    if (firstAck == 1) {
      ASSERT_EQ(SUBMIT_OK, rc) << (err ? err->text().c_str() : "");
      ASSERT_NE(nullptr, job);
      EXPECT_STREQ("sched1.17", job->id().c_str());
      EXPECT_EQ(0, sc.credentialCount);
      EXPECT_EQ((std::vector<int>{routeWord(kOriginCommand, kOriginSchedd, tx::GetJobid),
                                  routeWord(kOriginCommand, kOriginSchedd, tx::JobArrived), 0}),
                schedd.words());
    } else {
      EXPECT_EQ(SUBMIT_REFUSED, rc);
      EXPECT_EQ(nullptr, job);
      ASSERT_NE(nullptr, err);
      string text;
      qv_error(err, &text);
      EXPECT_NE(nullptr, strstr(text.c_str(), "refused the job.")) << text.c_str();
      EXPECT_EQ(-1, sc.credentialCount) << "no credential count after a refusal";
    }
    delete err;
    delete jm;
    if (job != nullptr) job->rel_ref("test");
  }
}

// The schedd's refusals come back as the error chain, and no job is handed out.
TEST_F(SubmitTest, RefusalsBecomeTheErrorChain) {
  struct Case {
    int firstAck, finalAck;
    const char* text;
    const char* expected;
  } cases[] = {
      {0, 1, "", "refused the job."},
      {1, 0, "", "refused the job."},
      {1, 2, "cannot copy cluster input file /data/in", "refused the job: cannot copy cluster input file /data/in"},
  };
  for (const Case& c : cases) {
    ScheddScript sc;
    sc.firstAck = c.firstAck;
    sc.finalAck = c.finalAck;
    sc.finalText = c.text;
    ScriptedDaemon schedd(scheddHandler(sc, dir_));
    useLocalSchedd(schedd.port());
    Job* job = nullptr;
    JobManagement* jm = nullptr;
    QvError* err = nullptr;
    EXPECT_EQ(SUBMIT_REFUSED, qv_submit_xtnd("job.cmd", &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1));
    EXPECT_EQ(nullptr, job);
    EXPECT_EQ(nullptr, jm);
    ASSERT_NE(nullptr, err);
    string text;
    qv_error(err, &text);
    EXPECT_NE(nullptr, strstr(text.c_str(), c.expected)) << text.c_str();
    EXPECT_NE(nullptr, strstr(text.c_str(), "on 127.0.0.1")) << text.c_str();
    delete err;
    ASSERT_TRUE(schedd.waitConnections(1));
    // The conversation still ends properly after the refusal.
    EXPECT_EQ(0, schedd.words().back());
  }
}

// The answer after the files is lost: the schedd's queue, asked afterwards, decides. A job it
// holds is submitted; one it does not is not; a schedd that does not answer within the connect
// time-out leaves the outcome open, with the job's number for the caller to name.
TEST_F(SubmitTest, ALostSecondAnswerIsSettledByTheScheddsQueue) {
  struct Case {
    const char* name;
    int queryAnswer;
    int result;
    const char* text;  // in the error chain ("" none)
  } cases[] = {
      {"queued", 1, SUBMIT_OK, ""},
      {"absent", 0, SUBMIT_SEND_FAILED, "The job sched1.17 is not in the queue of the schedd on 127.0.0.1."},
      {"no answer", -1, SUBMIT_OUTCOME_UNKNOWN, "The schedd on 127.0.0.1 did not answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheddScript sc;
    sc.cutBeforeFinalAck = true;
    sc.queryAnswer = c.queryAnswer;
    ScriptedDaemon schedd(scheddHandler(sc, dir_));
    useLocalSchedd(schedd.port());
    // The tries again wait on the test's clock: it is moved on whenever the submission waits.
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done.load())
        if (clock_.awaitWaiters(1, 50)) clock_.advance(1000);
    });
    Job* job = nullptr;
    JobManagement* jm = nullptr;
    QvError* err = nullptr;
    int rc = qv_submit_xtnd("job.cmd", &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
    done = true;
    ticker.join();
    EXPECT_EQ(c.result, rc);
    EXPECT_GE(sc.queries.load(), 1);
    if (c.result == SUBMIT_OK || c.result == SUBMIT_OUTCOME_UNKNOWN) {
      ASSERT_NE(nullptr, job);
      EXPECT_EQ(17, job->number());
      EXPECT_STREQ("sched1", job->scheddHost().c_str());
    } else {
      EXPECT_EQ(nullptr, job);
    }
    EXPECT_EQ(c.result == SUBMIT_OK, jm != nullptr);
    if (c.text[0] == '\0') {
      EXPECT_EQ(nullptr, err);
    } else {
      ASSERT_NE(nullptr, err);
      string text;
      qv_error(err, &text);
      EXPECT_NE(nullptr, strstr(text.c_str(), c.text)) << text.c_str();
    }
    // A schedd that never answers is asked until the connect time-out, not once.
    if (c.queryAnswer < 0) {
      EXPECT_GT(sc.queries.load(), 1);
    }
    delete err;
    delete jm;
    if (job != nullptr) job->rel_ref("test");
  }
}

// A job whose texts do not name its number or schedd goes in one round trip: SubmitJob
// carries it unnumbered with its files, and the schedd's first answer brings the host and
// number, which the job then carries (a lost second answer is settled by asking for that
// number). A schedd that does not know SubmitJob closes the connection at it: the submission
// then asks for a number and sends the job as before, on a new connection. A job that names
// its number takes that road at once.
TEST_F(SubmitTest, AJobThatDoesNotNameItsNumberIsNumberedByTheScheddInOneRoundTrip) {
  std::ofstream(dir_ / "plain.cmd") << "# @ job_name = w15\n"
                                       "# @ executable = run.sh\n"
                                       "# @ output = out.log\n"
                                       "# @ queue\n";
  constexpr int kSubmitWord = routeWord(kOriginCommand, kOriginSchedd, tx::SubmitJob),
                kGetJobidWord = routeWord(kOriginCommand, kOriginSchedd, tx::GetJobid),
                kArrivedWord = routeWord(kOriginCommand, kOriginSchedd, tx::JobArrived),
                kQueryWord = routeWord(kOriginCommand, kOriginSchedd, tx::QueryJobs);
  struct Case {
    const char* name;
    const char* file;
    bool numbersJobs;
    std::string host;
    int number;
    int firstAck;
    bool cutBeforeFinalAck;
    int result;
    // The control words the schedd read, over every connection (the 0 before a job query
    // ends the connection that sees whether the schedd answers again).
    std::vector<int> words;
    const char* text;      // in the error chain ("" none)
    const char* sentHost;  // the schedd host the job arrived with
  } cases[] = {
      {"numbered by the schedd", "plain.cmd", true, "sched1", 17, 1, false, SUBMIT_OK, {kSubmitWord, 0}, "", ""},
      {"second answer lost, the number found queued",
       "plain.cmd",
       true,
       "sched1",
       17,
       1,
       true,
       SUBMIT_OK,
       {kSubmitWord, 0, kQueryWord, 0},
       "",
       ""},
      {"drained",
       "plain.cmd",
       true,
       "Drained",
       -1,
       0,
       false,
       SUBMIT_NO_JOB_NUMBER,
       {kSubmitWord, 0},
       "is drained and takes no new jobs",
       ""},
      {"refused at the first answer",
       "plain.cmd",
       true,
       "",
       -1,
       0,
       false,
       SUBMIT_REFUSED,
       {kSubmitWord, 0},
       "refused the job",
       ""},
      {"schedd without SubmitJob",
       "plain.cmd",
       false,
       "sched1",
       17,
       1,
       false,
       SUBMIT_OK,
       {kSubmitWord, kGetJobidWord, kArrivedWord, 0},
       "",
       "sched1"},
      {"file names its number",
       "job.cmd",
       true,
       "sched1",
       17,
       1,
       false,
       SUBMIT_OK,
       {kGetJobidWord, kArrivedWord, 0},
       "",
       "sched1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheddScript sc;
    sc.numbersJobs = c.numbersJobs;
    sc.host = c.host;
    sc.number = c.number;
    sc.firstAck = c.firstAck;
    sc.cutBeforeFinalAck = c.cutBeforeFinalAck;
    sc.queryAnswer = 1;
    ScriptedDaemon schedd(scheddHandler(sc, dir_));
    useLocalSchedd(schedd.port());
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done.load())
        if (clock_.awaitWaiters(1, 50)) clock_.advance(1000);
    });
    Job* job = nullptr;
    JobManagement* jm = nullptr;
    QvError* err = nullptr;
    int rc = qv_submit_xtnd(c.file, &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
    done = true;
    ticker.join();
    string text;
    if (err != nullptr) qv_error(err, &text);
    EXPECT_EQ(c.result, rc) << text.c_str();
    schedd.stop();
    EXPECT_EQ(c.words, schedd.words());
    if (c.result == SUBMIT_OK) {
      ASSERT_NE(nullptr, job);
      EXPECT_STREQ("sched1.17", job->id().c_str());
      EXPECT_EQ(17, job->queueKey);
      ASSERT_EQ(1, job->stepList().size());
      EXPECT_STREQ("sched1.17.0", job->stepList().step(0)->id().c_str());
      ASSERT_NE(nullptr, jm);
      EXPECT_STREQ("sched1", jm->scheddHost().c_str());
      EXPECT_EQ("sched1.17", sc.jobId);
      // Only the older road fills the schedd in before sending.
      EXPECT_EQ(c.sentHost, sc.sentHost);
      ASSERT_EQ(2u, sc.files.size());
      EXPECT_EQ("#!/bin/sh\necho hello\n", sc.files[0]);
      EXPECT_EQ(slurp(dir_ / c.file), sc.files[1]);
      const std::string output = job->stepList().step(0)->stepVars().outputFile.c_str();
      EXPECT_EQ(std::string(c.file) == "job.cmd" ? "out.17.0" : "out.log", output.substr(output.rfind('/') + 1));
    } else {
      EXPECT_EQ(nullptr, job);
      EXPECT_EQ(nullptr, jm);
      EXPECT_NE(nullptr, strstr(text.c_str(), c.text)) << text.c_str();
    }
    delete err;
    delete jm;
    if (job != nullptr) job->rel_ref("test");
  }
}

TEST_F(SubmitTest, DrainedScheddGivesNoNumber) {
  ScheddScript sc;
  sc.host = "Drained";
  sc.number = -1;
  ScriptedDaemon schedd(scheddHandler(sc, dir_));
  useLocalSchedd(schedd.port());
  QvError* err = nullptr;
  EXPECT_EQ(SUBMIT_NO_JOB_NUMBER, qv_submit_xtnd("job.cmd", nullptr, nullptr, nullptr, nullptr, 10, nullptr, &err, 1));
  ASSERT_NE(nullptr, err);
  delete err;
  ASSERT_TRUE(schedd.waitConnections(1));
  EXPECT_EQ((std::vector<int>{routeWord(kOriginCommand, kOriginSchedd, tx::GetJobid), 0}), schedd.words());
}

// A file the parser refuses reaches no daemon at all.
// The file is read and verified once, before the job number is asked for: a file rewritten
// meanwhile (here into one whose dependency names no step, which verification refuses) does
// not become the job that is sent.
TEST_F(SubmitTest, TheJobSentIsTheJobVerifiedWhateverTheFileBecomesMeanwhile) {
  ScheddScript sc;
  sc.onGetJobid = [this] {
    std::ofstream(dir_ / "job.cmd") << "# @ job_name = swapped\n"
                                       "# @ executable = run.sh\n"
                                       "# @ dependency = (nosuch == 0)\n"
                                       "# @ queue\n";
  };
  ScriptedDaemon schedd(scheddHandler(sc, dir_));
  useLocalSchedd(schedd.port());
  Job* job = nullptr;
  QvError* err = nullptr;
  ASSERT_EQ(0, qv_submit_xtnd("job.cmd", nullptr, &job, nullptr, nullptr, 10, nullptr, &err, 1))
      << (err ? err->text().c_str() : "");
  ASSERT_TRUE(schedd.waitConnections(1));
  EXPECT_EQ("sched1.17", sc.jobId);
  EXPECT_EQ("w14", sc.jobName);
  ASSERT_NE(nullptr, job);
  EXPECT_STREQ("w14", job->name.c_str());
  ASSERT_EQ(1, job->stepList().size());
  // The macros that waited for the number are filled in all the same.
  EXPECT_STREQ("out.17.0", job->stepList().step(0)->stepVars().outputFile.c_str());
  job->rel_ref("test");
  delete err;
}

TEST_F(SubmitTest, MalformedFileSendsNothing) {
  const char* files[] = {
      "# @ executable = run.sh\n",                  // no queue statement
      "# @ executabel = run.sh\n# @ queue\n",       // unknown keyword
      "# @ notification = sometimes\n# @ queue\n",  // bad value
  };
  ScheddScript sc;
  ScriptedDaemon schedd(scheddHandler(sc, dir_));
  useLocalSchedd(schedd.port());
  for (const char* text : files) {
    std::ofstream(dir_ / "bad.cmd") << text;
    QvError* err = nullptr;
    Job* job = nullptr;
    EXPECT_EQ(SUBMIT_BAD_FILE, qv_submit_xtnd("bad.cmd", nullptr, &job, nullptr, nullptr, 10, nullptr, &err, 1))
        << text;
    EXPECT_EQ(nullptr, job);
    ASSERT_NE(nullptr, err) << text;
    delete err;
  }
  EXPECT_FALSE(schedd.waitConnections(1, 200));
  EXPECT_TRUE(schedd.words().empty());
}

// Without a schedd of its own, the machine asks its master for the public schedds.
TEST_F(SubmitTest, ScheddFromTheCentralManagersMaster) {
  ScheddScript sc;
  ScriptedDaemon schedd(scheddHandler(sc, dir_));
  ScriptedDaemon master([](int word, NetRecordStream& s) {
    if ((word & 0x00FFFFFF) != kGetScheddList) return false;
    std::vector<string> names = {"127.0.0.1", "other"};
    Element* e = Element::allocate_array(QV_STRING, names);
    s.encode();
    bool ok = s.route(e) && s.endofrecord(1);
    e->deallocate();
    return ok;
  });
  useLocalSchedd(schedd.port(), false, master.port());
  QvError* err = nullptr;
  Job* job = nullptr;
  ASSERT_EQ(0, qv_submit_xtnd("job.cmd", nullptr, &job, nullptr, nullptr, 10, nullptr, &err, 1))
      << (err ? err->text().c_str() : "");
  // The end of the master's conversation may reach it after the call has returned.
  ASSERT_TRUE(master.waitConnections(1));
  EXPECT_EQ((std::vector<int>{routeWord(kOriginCommand, kOriginMaster, tx::GetScheddListTx), 0}), master.words());
  EXPECT_EQ("sched1.17", sc.jobId);
  job->rel_ref("test");
}

TEST_F(SubmitTest, NoPublicScheddIsAnError) {
  ScriptedDaemon master([](int, NetRecordStream& s) {
    Element* e = Element::allocate_array(QV_STRING);
    s.encode();
    bool ok = s.route(e) && s.endofrecord(1);
    e->deallocate();
    return ok;
  });
  useLocalSchedd(1, false, master.port());
  QvError* err = nullptr;
  EXPECT_EQ(SUBMIT_NO_SCHEDD, qv_submit_xtnd("job.cmd", nullptr, nullptr, nullptr, nullptr, 10, nullptr, &err, 1));
  ASSERT_NE(nullptr, err);
  EXPECT_NE(nullptr, strstr(err->text().c_str(), "no public schedd"));
  delete err;
}

// A reservation by job command file submits the file first, every step asking for the
// reservation being made, and asks by its first step; the submission line is left as
// information. A change by job command file becomes a change by the job's first step.
TEST_F(SubmitTest, AReservationByJobCommandFileSubmitsMarkedStepsAndAsksByTheFirstStep) {
  ScheddScript sc;
  Mutex mu;
  std::vector<std::string> asked;  // per request: its transaction and how it chose machines
  ScriptedDaemon::Handler submit = scheddHandler(sc, dir_);
  ScriptedDaemon daemon([&](int word, NetRecordStream& s) {
    const int number = word & 0x00FFFFFF;
    if (number != 123 && number != 124) return submit(word, s);
    s.decode();
    const ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return false;
    std::string what;
    if (auto* m = dynamic_cast<QvMakeReservationParms*>(e.get()))
      what = "123 type " + std::to_string(m->dataType) + " " + m->stepId.c_str();
    if (auto* c = dynamic_cast<QvChangeReservationParms*>(e.get()))
      for (size_t i = 0; i < c->kinds.size(); i++)
        what += "124 kind " + std::to_string(c->kinds[i]) + " " + c->textValues[i].c_str() + ";";
    {
      MutexLock g(mu);
      asked.push_back(what);
    }
    s.encode();
    int code = 0;
    if (!s.route(code) || !s.endofrecord(1)) return false;
    if (number == 124) return true;
    int n = 5;
    string host("sched1");
    return s.route(n) && s.route(host) && s.endofrecord(1);
  });
  useLocalSchedd(daemon.port());
  ApiSettings set = ApiSettings::current();
  set.cmPort = daemon.port();
  ApiSettings::TEST_override(&set);
  std::vector<std::string> marks;
  TEST_set_submit_job_hook([&](Job& job) {
    for (int i = 0; i < job.stepList().size(); i++)
      marks.push_back(job.stepList().step(i)->requestedReservationId.c_str());
  });

  RESERVATION_PARAM r{};
  RESERVATION_PARAM* rp = &r;
  r.start_time = const_cast<char*>("12/31/2037 23:30");
  r.duration = 30;
  r.data_type = RESERVATION_BY_JCF;
  r.data = const_cast<char*>("job.cmd");
  QvError* err = nullptr;
  ASSERT_EQ(qv_make_reservation(QV_API_VERSION, &err, &rp), RESERVATION_OK) << (err ? err->text().c_str() : "");
  ASSERT_NE(r.ids, nullptr);
  EXPECT_STREQ(r.ids[0], "sched1.5.r");
  free_strings(r.ids);
  EXPECT_EQ(marks, std::vector<std::string>{"MAKERES"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->severity(), QvError::kInformational);
  EXPECT_STREQ(err->text().c_str(), "qv_make_reservation: The job \"sched1.17\" has been submitted.\n");
  delete err;
  err = nullptr;

  sc.number = 18;
  char* id = const_cast<char*>("sched1.5.r");
  int minutes = 10;
  RESERVATION_CHANGE more{RESERVATION_ADD_DURATION, &minutes};
  RESERVATION_CHANGE file{RESERVATION_BY_JCF, const_cast<char*>("job.cmd")};
  RESERVATION_CHANGE* changes[] = {&more, &file, nullptr};
  ASSERT_EQ(qv_change_reservation(QV_API_VERSION, &err, &id, changes), RESERVATION_OK)
      << (err ? err->text().c_str() : "");
  delete err;
  err = nullptr;
  {
    MutexLock g(mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"123 type 9 sched1.17.0", "124 kind 3 ;124 kind 9 sched1.18.0;"}));
  }
  // Each call's end of conversation reaches the daemon after the call has returned: the four
  // conversations (two submissions, the request and the change) are over before they are counted.
  ASSERT_TRUE(daemon.waitConnections(4));
  const std::vector<int> before = daemon.words();

  // A file that cannot be read submits nothing and asks for nothing. A conversation it started
  // would be served before the change that follows it, so what the daemon holds once that
  // change is over is that change alone.
  r.data = const_cast<char*>("missing.cmd");
  EXPECT_EQ(qv_make_reservation(QV_API_VERSION, &err, &rp), RESERVATION_REQUEST_DATA_NOT_VALID);
  EXPECT_NE(err, nullptr);
  delete err;
  err = nullptr;
  RESERVATION_CHANGE* longer[] = {&more, nullptr};
  ASSERT_EQ(qv_change_reservation(QV_API_VERSION, &err, &id, longer), RESERVATION_OK)
      << (err ? err->text().c_str() : "");
  delete err;
  ASSERT_TRUE(daemon.waitConnections(5));
  std::vector<int> expected = before;
  expected.push_back(static_cast<int>(routeWord(kOriginCommand, kOriginNegotiator, tx::ChangeReservation)));
  expected.push_back(0);
  EXPECT_EQ(daemon.words(), expected);
  MutexLock g(mu);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked.back(), "124 kind 3 ;");
}

// A job for other clusters: its cluster information says what it asked for (-X wins over
// the file's cluster_list), the schedd's answers come to the port the job names, only the
// schedd's count, and the outcome decides the result; the texts come back in their order.
TEST_F(SubmitTest, AJobForOtherClustersCarriesItsRequestAndWaitsForTheOutcome) {
  ConfigTestFiles files;
  std::string admin = files.write("admin",
                                  "east: type = cluster\n    local = true\n    outbound_hosts = 127.0.0.1\n"
                                  "west: type = cluster\n    inbound_hosts = w1\n"
                                  "north: type = cluster\n    inbound_hosts = n1\n");
  std::string cfgPath = files.write("Qorva_config", "ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\n");
  auto* set = new ConfigSet();
  set->get_ref("test");
  ASSERT_EQ(set->load(cfgPath.c_str()), 0);
  ConfigSet::install(set);
  set->rel_ref("test");
  std::ofstream(dir_ / "far.cmd") << "# @ executable = run.sh\n# @ cluster_list = west\n# @ queue\n";
  std::ofstream(dir_ / "plain.cmd") << "# @ executable = run.sh\n# @ queue\n";

  using A = ScriptedRemoteSchedd;
  const char* assigned = "Job sched1.17 assigned to local outbound Schedd e1.\n";
  const char* submitted = "Job sched1.17 has been submitted to cluster \"west\"\n";
  const char* k837 = "qvsubmit: 2539-837 The job sched1.17 failed to connect to the remote Schedd.\n";
  struct Case {
    const char* name;
    const char* env;  // QV_CLUSTER_LIST; null: unset
    const char* file;
    std::vector<A::Answer> answers;
    std::vector<std::string> requested;
    int metric;
    const char* scheduling;
    int rc;
    std::string texts;
  };
  std::vector<Case> cases;
  cases.push_back({"one cluster by -X",
                   "west ",
                   "plain.cmd",
                   {A::answer(kSenderSchedd, 0, 0, assigned), A::answer(kSenderSchedd, 1, 0, submitted)},
                   {"west"},
                   0,
                   "west",
                   0,
                   std::string(assigned) + submitted});
  cases.push_back({"the file's cluster_list",
                   nullptr,
                   "far.cmd",
                   {A::answer(kSenderSchedd, 1, 0, submitted)},
                   {"west"},
                   0,
                   "west",
                   0,
                   submitted});
  cases.push_back({"-X wins over the file",
                   "north",
                   "far.cmd",
                   {A::answer(kSenderSchedd, 1, 0, "")},
                   {"north"},
                   0,
                   "north",
                   0,
                   ""});
  cases.push_back({"two clusters for the metric",
                   "west north ",
                   "plain.cmd",
                   {A::answer(kSenderSchedd, 1, 0, "")},
                   {"west", "north"},
                   1,
                   "",
                   0,
                   ""});
  cases.push_back({"any", "any", "plain.cmd", {A::answer(kSenderSchedd, 1, 0, "")}, {"any"}, 1, "", 0, ""});
  cases.push_back({"refused there, a stranger first",
                   "west",
                   "plain.cmd",
                   {A::answer(kSenderClient, 1, 0, "forged\n"), A::answer(kSenderSchedd, 0, 0, assigned),
                    A::answer(kSenderSchedd, 1, -2, k837)},
                   {"west"},
                   0,
                   "west",
                   -2,
                   std::string(assigned) + k837});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env != nullptr)
      setenv("QV_CLUSTER_LIST", c.env, 1);
    else
      unsetenv("QV_CLUSTER_LIST");
    ScheddScript sc;
    sc.numbersJobs = true;
    ScriptedDaemon::Handler submit = scheddHandler(sc, dir_);
    Mutex mu;
    int port = -1;
    ClusterInfo seen;
    TEST_set_submit_job_hook([&](Job& job) {
      MutexLock g(mu);
      port = job.commandPort;
      if (const ClusterInfo* ci = job.clusterInfo(); ci != nullptr) {
        seen.requestedClusters = ci->requestedClusters;
        seen.metricRequest = ci->metricRequest;
        seen.schedulingCluster = ci->schedulingCluster;
        seen.submittingCluster = ci->submittingCluster;
        seen.sendingCluster = ci->sendingCluster;
        seen.submittingUser = ci->submittingUser;
      }
    });
    std::vector<A::Answer>& answers = c.answers;
    ScriptedDaemon schedd([&](int word, NetRecordStream& s) {
      const bool more = submit(word, s);
      if ((word & 0xFFFFFF) != kSubmitJob) return more;
      int to;
      {
        MutexLock g(mu);
        to = port;
      }
      for (A::Answer& a : answers) sendScriptedAnswer(munge_, to, a.sender, a.rd);
      return false;
    });
    useLocalSchedd(schedd.port());
    QvError* err = nullptr;
    Job* job = nullptr;
    EXPECT_EQ(qv_submit_xtnd(c.file, nullptr, &job, nullptr, nullptr, 10, nullptr, &err, 1), c.rc);
    string all;
    if (err != nullptr) err->explainTo(all, 0);
    EXPECT_STREQ(all.c_str(), c.texts.c_str());
    delete err;
    if (job != nullptr) job->rel_ref("test");
    for (A::Answer& a : answers) a.rd->rel_ref("test");
    MutexLock g(mu);
    EXPECT_GT(port, 0);
    std::vector<std::string> requested;
    for (const string& r : seen.requestedClusters) requested.push_back(r.c_str());
    EXPECT_EQ(requested, c.requested);
    EXPECT_EQ(seen.metricRequest, c.metric);
    EXPECT_STREQ(seen.schedulingCluster.c_str(), c.scheduling);
    EXPECT_STREQ(seen.submittingCluster.c_str(), "east");
    EXPECT_STREQ(seen.sendingCluster.c_str(), "east");
    EXPECT_STREQ(seen.submittingUser.c_str(), userNameOf(getuid()).c_str());
  }
  unsetenv("QV_CLUSTER_LIST");
  ConfigSet::TEST_uninstall();
}

// Without a multicluster in force a job for another cluster is refused before anything is sent.
TEST_F(SubmitTest, AJobForAnotherClusterNeedsAMulticluster) {
  ScheddScript sc;
  ScriptedDaemon schedd(scheddHandler(sc, dir_));
  useLocalSchedd(schedd.port());
  setenv("QV_CLUSTER_LIST", "west", 1);
  QvError* err = nullptr;
  EXPECT_EQ(qv_submit_xtnd("job.cmd", nullptr, nullptr, nullptr, nullptr, 10, nullptr, &err, 1), SUBMIT_NOT_ROUTABLE);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->text().find("No multicluster environment found."), -1) << err->text().c_str();
  delete err;
  unsetenv("QV_CLUSTER_LIST");
  EXPECT_TRUE(schedd.words().empty());
}

}  // namespace
