// qvdbconvert: the OpSys rewrite, the per-job changes, and whole runs on fixture queues made by
// the library in a scratch spool directory, with the moves and stores that fail on request.
#include "schedd/dbconvert/DbConvert.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "schedd/QmJob.h"

namespace {

namespace fs = std::filesystem;
using dbconvert::Hooks;
using dbconvert::Options;

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConvertOpSys, RewritesOnlyQuotedComparisonsOfOpSys) {
  const string linux = "\"Linux\"";
  struct Case {
    const char* in;
    const char* out;
    int count;
  } cases[] = {
      {"(OpSys == \"OldOS\")", "(OpSys == \"Linux\")", 1},
      {"(OpSys != \"OldOS\")", "(OpSys != \"Linux\")", 1},
      {"(OpSys!=\"OldOS\")", "(OpSys!=\"Linux\")", 1},
      {"OpSys < \"A\" && OpSys <= \"B\"", "OpSys < \"Linux\" && OpSys <= \"Linux\"", 2},
      {"OpSys > \"A\" || OpSys >= \"B\"", "OpSys > \"Linux\" || OpSys >= \"Linux\"", 2},
      {"OpSys =< \"A\" || OpSys => \"B\"", "OpSys =< \"Linux\" || OpSys => \"Linux\"", 2},
      {"(Arch == \"x86\") && (OpSys == \"AIX53\")", "(Arch == \"x86\") && (OpSys == \"Linux\")", 1},
      {"OpSys = \"OldOS\"", "OpSys = \"OldOS\"", 0},
      {"OpSys == Arch", "OpSys == Arch", 0},
      {"MyOpSys == \"OldOS\"", "MyOpSys == \"OldOS\"", 0},
      {"(Memory > 64) && OpSys", "(Memory > 64) && OpSys", 0},
      {"OpSys == \"OldOS", "OpSys == \"Linux\"", 1},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    int n = -1;
    EXPECT_STREQ(dbconvert::convertOpSys(c.in, linux, &n).c_str(), c.out) << c.in;
    EXPECT_EQ(n, c.count) << c.in;
  }
}

// A job of the fixture: number n with steps steps, each with one node asking for OldOS.
QmJob* makeJob(int n, int steps, const char* name) {
  auto* job = static_cast<QmJob*>(QmJob::createQmJob());
  job->get_ref("test");
  job->setScheddHost("sched.example.org");
  job->setNumber(n);
  job->queueKey = n;
  job->name = name;
  auto* cred = new Credential;
  cred->userName = "ann";
  job->setCredential(cred);
  for (int i = 0; i < steps; i++) {
    auto* s = new Step;
    s->setNumber(i);
    auto* node = new Node;
    node->requirements = "(OpSys == \"OldOS\")";
    node->preferences = "(OpSys != \"OldOS\")";
    s->nodes.append(node);
    job->addStep(s);
  }
  return job;
}

TEST(PrepareJob, TheConversionsChangesToAJob) {
  QmJob* job = makeJob(7, 1, "j");
  job->queueKey = -3;
  job->addMark = 1;
  dbconvert::prepareJob(job, "\"Linux\"");
  EXPECT_EQ(job->queueKey, 7);
  EXPECT_EQ(job->addMark, 0);
  Node* node = job->stepList().step(0)->nodes.at(0);
  EXPECT_STREQ(node->requirements.c_str(), "(OpSys == \"Linux\")");
  EXPECT_STREQ(node->preferences.c_str(), "(OpSys != \"Linux\")");
  job->queueKey = 9;
  dbconvert::prepareJob(job, "");  // no -o: the tests stay
  EXPECT_EQ(job->queueKey, 9);
  EXPECT_STREQ(node->requirements.c_str(), "(OpSys == \"Linux\")");
  job->rel_ref("test");
}

class DbConvertRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/qvdbconvert.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    old_ = fs::current_path();
    fs::current_path(dir_);
    jobs_ = tmpfile();
    messages_ = dir_ + ".messages";
    freshMessages();
  }
  // The messages of the run from here on, none before.
  void freshMessages() {
    Printer::setDefPrinter(Printer(new QvPrinter(new PrinterToFile(messages_.c_str(), true), D_ALWAYS)));
  }
  // Forgets the jobs printed so far.
  void freshJobs() {
    fflush(jobs_);
    ASSERT_EQ(ftruncate(fileno(jobs_), 0), 0);
    rewind(jobs_);
  }
  void TearDown() override {
    Printer::setDefPrinter(Printer());
    fclose(jobs_);
    fs::current_path(old_);
    fs::remove_all(dir_);
    fs::remove(messages_);
  }

  // job_queue with two jobs and three steps, and a history file.
  void fixture() {
    {
      JobQueue q("job_queue");
      QmJob* a = makeJob(1, 1, "first");
      QmJob* b = makeJob(2, 2, "second");
      b->queueKey = -2;  // a key that is not set
      ASSERT_EQ(q.store(a, 1), 0);
      ASSERT_EQ(q.store(b, 1), 0);
      a->rel_ref("test");
      b->rel_ref("test");
    }
    std::ofstream("history") << "records";
  }

  // The files of the directory with their contents.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      out[e.path().filename().string()] = ss.str();
    }
    return out;
  }
  // The files of the directory with their sizes, digests of their contents and their modes,
  // and the directory's own mode under ".".
  std::map<std::string, std::string> filesAndModes() const {
    std::map<std::string, std::string> out = files();
    for (auto& [name, text] : out)
      text = std::to_string(text.size()) + " bytes, digest " + std::to_string(std::hash<std::string>{}(text)) +
             ", mode " + std::to_string(static_cast<int>(fs::status(dir_ + "/" + name).permissions()));
    out["."] = "mode " + std::to_string(static_cast<int>(fs::status(dir_).permissions()));
    return out;
  }
  static std::vector<std::string> names(const std::map<std::string, std::string>& files) {
    std::vector<std::string> out;
    for (const auto& [n, t] : files) out.push_back(n);
    return out;
  }
  std::string messages() const {
    Printer::flushPrint();
    std::ifstream in(messages_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string jobsPrinted() const {
    fflush(jobs_);
    rewind(jobs_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, jobs_)) > 0;) out.append(buf, n);
    return out;
  }
  // What -d and -D print of the fixture's two jobs, with their OpSys and queue keys.
  static std::string printed(const std::string& os, std::vector<int> keys) {
    const std::string node =
        "     Requirements: (OpSys == \"" + os + "\")\n      Preferences: (OpSys != \"" + os + "\")\n";
    auto step = [&](const std::string& id) {
      return "-------------------- Step " + id +
             " --------------------\n           Status: Idle\n             Hold: None\n            Class: \n" + node;
    };
    return "==================== Job sched.example.org.1 ====================\n         Job Name: first\n"
           "            Owner: ann\n       Queue Date: UNKNOWN\n        Queue Key: " +
           std::to_string(keys[0]) + "\n            Steps: 1\n" + step("sched.example.org.1.0") +
           "==================== Job sched.example.org.2 ====================\n         Job Name: second\n"
           "            Owner: ann\n       Queue Date: UNKNOWN\n        Queue Key: " +
           std::to_string(keys[1]) + "\n            Steps: 2\n" + step("sched.example.org.2.0") +
           step("sched.example.org.2.1");
  }
  // The jobs of a queue: number, queue key, steps, the first node's requirements.
  static std::vector<std::string> queueJobs(const char* base) {
    std::vector<std::string> out;
    JobQueue q(base);
    q.scan([&](Job* j) {
      Node* node = j->stepList().size() > 0 ? j->stepList().step(0)->nodes.at(0) : nullptr;
      out.push_back(std::to_string(j->number()) + " " + std::to_string(j->queueKey) + " " +
                    std::to_string(j->stepList().size()) + " " + (node != nullptr ? node->requirements.c_str() : ""));
    });
    return out;
  }
  Hooks hooks() const {
    Hooks h;
    h.jobs = jobs_;
    return h;
  }

  element_test::FactoryScope qmJobs_{QV_Job, &QmJob::createQmJob};
  std::string dir_, messages_;
  fs::path old_;
  FILE* jobs_ = nullptr;
};

TEST_F(DbConvertRun, ConvertsEveryJobAndMovesTheFiles) {
  fixture();
  Options o;
  o.opsys = "Linux";
  o.displayAfter = true;
  EXPECT_EQ(dbconvert::run(o, hooks()), 0) << messages();
  EXPECT_EQ(names(files()), (std::vector<std::string>{"history_in", "job_queue.dir", "job_queue.pag",
                                                      "job_queue_in.dir", "job_queue_in.pag"}));
  const std::string r = dbconvert::currentRelease();
  EXPECT_EQ(messages(),
            "qvdbconvert: Job 1, first, has 1 steps and\nwas successfully converted to " + r +
                " format\nqvdbconvert: Job 2, second, has 2 steps and\nwas successfully converted to " + r +
                " format\nqvdbconvert: history has been renamed to history_in\nqvdbconvert: SUMMARY:\nNumber of jobs "
                "in converted job_queue     : 2\nNumber of job steps in converted job_queue: 3\n\nThe "
                "files:\njob_queue.dir and job_queue.pag\nhave been renamed to\njob_queue_in.dir and "
                "job_queue_in.pag\n\nYou may now bring up Qorvane " +
                r + "\n");
  EXPECT_EQ(queueJobs("job_queue"),
            (std::vector<std::string>{"1 1 1 (OpSys == \"Linux\")", "2 2 2 (OpSys == \"Linux\")"}));
  EXPECT_EQ(queueJobs("job_queue_in"),
            (std::vector<std::string>{"1 1 1 (OpSys == \"OldOS\")", "2 -2 2 (OpSys == \"OldOS\")"}));
  // -D printed the converted queue.
  EXPECT_EQ(jobsPrinted(), printed("Linux", {1, 2}));
  // The converted queue hands out numbers after its jobs'.
  JobQueue q("job_queue");
  EXPECT_GT(q.getCluster(), 2);
}

// -d prints the jobs and changes nothing: not the queue files' bytes or modes, not the
// directory's mode, whatever state the queue was left in.
TEST_F(DbConvertRun, DisplayOnlyLeavesEveryFileAndModeAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> leave;  // what the schedd left beside the fixture
  } cases[] = {
      {"the index as the queue wrote it", [] {}},
      {"an index behind the records",
       [] {
         const std::string index = fileText("job_queue.dir");
         {
           JobQueue q("job_queue");
           QmJob* c = makeJob(3, 1, "third");
           ASSERT_EQ(q.store(c, 1), 0);
           ASSERT_EQ(q.terminate(c), 0);
           c->rel_ref("test");
         }
         std::ofstream("job_queue.dir", std::ios::trunc | std::ios::binary) << index;
       }},
      {"a torn last record", [] { std::ofstream("job_queue.pag", std::ios::app | std::ios::binary) << "QVR1torn"; }},
      {"queue files only their owner may read",
       [] {
         fs::permissions("job_queue.dir", fs::perms::owner_read | fs::perms::owner_write);
         fs::permissions("job_queue.pag", fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"a directory open to others",
       [this] {
         fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());  // the case's own spool
    fs::permissions(dir_, fs::perms::owner_all);
    fixture();
    c.leave();
    const auto before = filesAndModes();
    freshJobs();
    Options o;
    o.display = true;
    EXPECT_EQ(dbconvert::run(o, hooks()), 0) << messages();
    EXPECT_EQ(filesAndModes(), before);
    EXPECT_EQ(jobsPrinted(), printed("OldOS", {1, -2}));
  }
}

TEST_F(DbConvertRun, AFailedStoreMovesNothing) {
  fixture();
  const auto before = files();
  Hooks h = hooks();
  h.storeFails = [](Job* j) { return j->number() == 2; };
  EXPECT_EQ(dbconvert::run(Options(), h), 1);
  EXPECT_NE(messages().find("qvdbconvert: Unable to store job 2, second in job_queue_out files.\n"), std::string::npos)
      << messages();
  EXPECT_EQ(messages().find("SUMMARY"), std::string::npos);
  EXPECT_EQ(files(), before);  // the partial output is gone too
}

TEST_F(DbConvertRun, AnEarlierOutputQueueIsRefusedBeforeAnythingIsRead) {
  fixture();
  std::ofstream("job_queue_out.dir") << "left";
  const auto before = files();
  EXPECT_EQ(dbconvert::run(Options(), hooks()), 1);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(messages().find("successfully converted"), std::string::npos) << messages();
}

// A second run would put the queue it converts over the backup of the first one's, and the
// history over history_in: the run is refused, naming the backups it found, before anything
// is read or moved. -d, which changes nothing, still prints the jobs.
TEST_F(DbConvertRun, BackupsOfAnEarlierRunAreRefusedByName) {
  struct Case {
    const char* name;
    std::vector<std::string> backups;
    const char* named;
  } cases[] = {
      {"all of them",
       {"job_queue_in.dir", "job_queue_in.pag", "history_in"},
       "job_queue_in.dir, job_queue_in.pag, history_in"},
      {"the queue's", {"job_queue_in.dir", "job_queue_in.pag"}, "job_queue_in.dir, job_queue_in.pag"},
      {"one queue file", {"job_queue_in.pag"}, "job_queue_in.pag"},
      {"the history's", {"history_in"}, "history_in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());  // the case's own spool
    fixture();
    for (const std::string& b : c.backups) std::ofstream(b) << "kept from the first run: " << b;
    const auto before = filesAndModes();
    freshMessages();
    freshJobs();
    EXPECT_EQ(dbconvert::run(Options(), hooks()), 1);
    EXPECT_EQ(messages(), std::string("qvdbconvert: The backups of an earlier run are in the way: ") + c.named +
                              ".\nThey hold the queue and the history as they were before that run; move them "
                              "elsewhere and run qvdbconvert again.\n");
    EXPECT_EQ(filesAndModes(), before);
    EXPECT_EQ(jobsPrinted(), "");
    Options display;
    display.display = true;
    EXPECT_EQ(dbconvert::run(display, hooks()), 0) << messages();
    EXPECT_EQ(jobsPrinted(), printed("OldOS", {1, -2}));
    EXPECT_EQ(filesAndModes(), before);
  }
}

// The queue converted is only read: its backup is the queue as the schedd left it, byte for
// byte and mode for mode, even when its index was behind its records or its files were the
// owner's only.
TEST_F(DbConvertRun, TheBackupIsTheQueueAsTheScheddLeftIt) {
  fixture();
  fs::remove("job_queue.dir");  // the schedd ended without writing its index
  fs::permissions("job_queue.pag", fs::perms::owner_read | fs::perms::owner_write);
  const std::string pag = fileText("job_queue.pag");
  const auto pagMode = fs::status("job_queue.pag").permissions();
  std::ofstream("job_queue.dir");  // an empty index: the records are read from the log
  const std::string dir = fileText("job_queue.dir");
  EXPECT_EQ(dbconvert::run(Options(), hooks()), 0) << messages();
  EXPECT_EQ(fileText("job_queue_in.pag"), pag);
  EXPECT_EQ(fileText("job_queue_in.dir"), dir);
  EXPECT_EQ(fs::status("job_queue_in.pag").permissions(), pagMode);
  EXPECT_EQ(queueJobs("job_queue").size(), 2u);
}

TEST_F(DbConvertRun, FailedMovesPutTheOldQueueBack) {
  struct Case {
    const char* name;
    std::string failing;               // the rename source that fails
    std::vector<std::string> renamed;  // the renames that happened, in order
  } cases[] = {
      {"first .dir", "job_queue.dir", {}},
      {"first .pag", "job_queue.pag", {"job_queue.dir>job_queue_in.dir", "job_queue_in.dir>job_queue.dir"}},
      {"second .dir",
       "job_queue_out.dir",
       {"job_queue.dir>job_queue_in.dir", "job_queue.pag>job_queue_in.pag", "job_queue_in.dir>job_queue.dir",
        "job_queue_in.pag>job_queue.pag"}},
  };
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());  // the case's own spool
    fixture();
    std::vector<std::string> renamed;
    Hooks h = hooks();
    h.rename = [&](const char* from, const char* to) {
      if (c.failing == from) {
        errno = EACCES;
        return -1;
      }
      renamed.push_back(std::string(from) + ">" + to);
      return ::rename(from, to);
    };
    EXPECT_EQ(dbconvert::run(Options(), h), 1) << c.name;
    EXPECT_EQ(renamed, c.renamed) << c.name;
    EXPECT_TRUE(fs::exists("job_queue.dir") && fs::exists("job_queue.pag")) << c.name;
    EXPECT_TRUE(fs::exists("history")) << c.name;
    EXPECT_EQ(queueJobs("job_queue").size(), 2u) << c.name;
    EXPECT_NE(messages().find("qvdbconvert: Cannot rename file name "), std::string::npos) << c.name;
    EXPECT_EQ(messages().find("SUMMARY"), std::string::npos) << c.name;
  }
}

// No queue, or one a running schedd holds: message 12 and 231, nothing made.
TEST_F(DbConvertRun, AQueueThatCannotBeOpened) {
  EXPECT_EQ(dbconvert::run(Options(), hooks()), dbconvert::kCannotOpen);
  EXPECT_NE(messages().find("qvdbconvert Error: Unable to open the files job_queue.dir, job_queue.pag\n"),
            std::string::npos)
      << messages();
  EXPECT_TRUE(files().empty());
  fixture();
  {
    JobQueue held("job_queue");  // the schedd's hold
    const auto before = files();
    EXPECT_EQ(dbconvert::run(Options(), hooks()), dbconvert::kCannotOpen);
    EXPECT_EQ(files(), before);
  }
}

// The program's options, run as a program.
TEST(QvDbConvertProgram, Options) {
  char t[] = "/tmp/qvdbconvert_opts.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  auto run = [&](const std::string& args, int* status) {
    std::string cmd = "cd " + std::string(t) + " && " + QV_BIN_DIR + "/qvdbconvert " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  };
  const std::string usageStart = "Usage: qvdbconvert [-o <OpSys>] [-d] [-D] [-H] [-?] [-v]\n";
  struct Case {
    const char* args;
    int status;
    const char* starts;
  } cases[] = {
      {"-?", 0, "Usage: qvdbconvert "}, {"-x", 0, "Usage: qvdbconvert "}, {"leftover", 255, "Usage: qvdbconvert "},
      {"-H", 0, "Usage: qvdbconvert "}, {"-v", 0, "qvdbconvert: \t\t "},  {"", 231, "qvdbconvert Error: "},
  };
  for (const Case& c : cases) {
    int status = -2;
    std::string out = run(c.args, &status);
    EXPECT_EQ(status, c.status) << c.args << "\n" << out;
    EXPECT_EQ(out.rfind(c.starts, 0), 0u) << c.args << "\n" << out;
  }
  int status = 0;
  std::string help = run("-H", &status);
  EXPECT_EQ(help.rfind(usageStart, 0), 0u) << help;
  EXPECT_NE(help.find("qvdbconvert: This utility is intended to assist Qorvane administrators"), std::string::npos)
      << help;
  EXPECT_NE(help.find("job_queue_in.dir and job_queue_in.pag before converting"), std::string::npos) << help;
  std::string version = run("-v", &status);
  EXPECT_NE(version.find("  131\n"), std::string::npos) << version;
  EXPECT_TRUE(fs::is_empty(t));  // nothing was made by any of them
  fs::remove_all(t);
}

}  // namespace
