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
    Printer::setDefPrinter(Printer(new QvPrinter(new PrinterToFile(messages_.c_str()), D_ALWAYS)));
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
  EXPECT_NE(jobsPrinted().find("sched.example.org.2"), std::string::npos) << jobsPrinted();
  // The converted queue hands out numbers after its jobs'.
  JobQueue q("job_queue");
  EXPECT_GT(q.getCluster(), 2);
}

TEST_F(DbConvertRun, DisplayOnlyLeavesEveryFileAsItWas) {
  fixture();
  const auto before = files();
  Options o;
  o.display = true;
  EXPECT_EQ(dbconvert::run(o, hooks()), 0) << messages();
  EXPECT_EQ(files(), before);
  EXPECT_NE(jobsPrinted().find("sched.example.org.1"), std::string::npos) << jobsPrinted();
  EXPECT_NE(jobsPrinted().find("sched.example.org.2"), std::string::npos) << jobsPrinted();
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
