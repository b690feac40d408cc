// qvpreempt runs as a program against a scripted central manager: its usage refusals, the
// record the central manager receives and the exit status that follows its answer.
#include "commands/lib/PreemptCommand.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/lib/CommandFrame.h"
#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/base/version.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QvPreemptParms.h"

namespace {

using command_test::currentUser;
using command_test::RunResult;
using command_test::Scratch;

std::string joinList(const std::vector<string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + std::string(v[i].c_str());
  return out + "]";
}

// The central manager: notes each preempt record as one line and answers reply.
class ScriptedCm {
 public:
  explicit ScriptedCm(int reply)
      : reply_(reply), daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }) {}
  int port() const { return daemon_.port(); }
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }
  std::vector<std::string> awaitRecords(size_t n) {
    for (int i = 0; i < 1000 && records().size() < n; i++) poll(nullptr, 0, 10);  // condition poll
    return records();
  }

 private:
  bool serve(int word, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return false;
    std::string line = "request " + std::to_string(word & 0xFFFFFF);
    if (auto* p = dynamic_cast<QvPreemptParms*>(e.get()))
      line += " type " + std::to_string(p->type) + " method " + std::to_string(p->method) + " users " +
              joinList(p->userList) + " hosts " + joinList(p->hostNames) + " jobs " + joinList(p->jobList) + " steps " +
              joinList(p->stepList);
    {
      std::lock_guard<std::mutex> g(mu_);
      records_.push_back(line);
    }
    s.encode();
    int r = reply_;
    return s.route(r) && s.endofrecord(1);
  }

  int reply_;
  std::mutex mu_;
  std::vector<std::string> records_;
  ScriptedDaemon daemon_;
};

const std::string kUsage =
    "Usage: qvpreempt -? | -H | -v | [-q] [-r | -m method]\n        { [-u userlist] [-h hostlist] | [joblist] }\n";
const std::string kSent = "qvpreempt: request has been sent to Qorvane.\n";
const std::string kNotSent = "qvpreempt: request has not been sent to Qorvane.\n";

class PreemptCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  RunResult run(ScriptedCm& cm, const std::vector<std::string>& args) {
    scratch_.writeConfig(cm.port(), command_test::unusedPort(), currentUser());
    return scratch_.run("qvpreempt", args);
  }
  Scratch scratch_;
};

TEST_F(PreemptCommandTest, UsageHelpAndVersion) {
  ScriptedCm cm(0);
  RunResult r = run(cm, {"-?"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kUsage);
  r = run(cm, {"-H"});
  EXPECT_EQ(r.status, 0);
  std::ifstream golden(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/qvpreempt_help.txt");
  std::stringstream help;
  help << golden.rdbuf();
  ASSERT_EQ(help.str().rfind(kUsage + "\n\t        Options:\n", 0), 0u) << "the golden file is read";
  EXPECT_EQ(r.out, help.str());
  r = run(cm, {"-v"});
  EXPECT_EQ(r.status, 0);
  // The name in 16 columns, then release, build level, build date, system and protocol.
  char version[256];
  snprintf(version, sizeof version, "%-16s %s  %s  %s  %s  %d\n", "qvpreempt", qv_release(), qv_build_level(),
           qv_build_date(), kOsText, QV_PROTOCOL_VERSION);
  EXPECT_EQ(r.out, version);
  EXPECT_TRUE(cm.records().empty());
}

TEST_F(PreemptCommandTest, RefusalsPrintTheUsageExit255AndSendNothing) {
  ScriptedCm cm(0);
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-q"}, {"-m", "xx", "h.1"}, {"-h"}, {"-u"}, {"-u", "-q"}, {"-z", "h.1"}, {"-m"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    RunResult r = run(cm, args);
    EXPECT_EQ(r.status, 255) << line;
    EXPECT_EQ(r.out, kUsage) << line;
  }
  RunResult r = run(cm, {"h\xc3\xa9.1"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "qvpreempt: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
            "Exiting.\n");
  EXPECT_TRUE(cm.records().empty());
}

// Each job list word goes to the list the central manager looks it up in: a step
// (host.jobid.stepid) to the step list, a whole job (host.jobid) to the job list, a word
// without a host completed with this machine's name (the configuration's 127.0.0.1).
TEST_F(PreemptCommandTest, TheRecordCarriesStepsAndJobsInTheirLists) {
  struct Case {
    std::vector<std::string> args;
    std::string record;
  } cases[] = {
      {{"h.x.org.12"}, "type 0 method 0 users [] hosts [] jobs [h.x.org.12] steps []"},
      {{"vm.10.0"}, "type 0 method 0 users [] hosts [] jobs [] steps [vm.10.0]"},
      {{"-r", "h.x.org.12.0", "12"}, "type 1 method 0 users [] hosts [] jobs [127.0.0.1.12] steps [h.x.org.12.0]"},
      {{"-m", "vc", "h.1.3"}, "type 0 method 1 users [] hosts [] jobs [] steps [h.1.3]"},
      {{"-m", "UH", "h.1"}, "type 0 method 4 users [] hosts [] jobs [h.1] steps []"},
      {{"10.0", "h.2", "h.3.1"}, "type 0 method 0 users [] hosts [] jobs [h.2] steps [127.0.0.1.10.0 h.3.1]"},
      {{"-u", "alice", "bob", "-h", "nodea"}, "type 0 method 0 users [alice bob] hosts [nodea] jobs [] steps []"},
      {{"-r", "-m", "rm", "-h", "nodea"}, "type 1 method 2 users [] hosts [nodea] jobs [] steps []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    ScriptedCm cm(0);
    RunResult r = run(cm, c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kSent);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cm.awaitRecords(1), std::vector<std::string>{"request 95 " + c.record});
  }
  ScriptedCm quiet(0);
  RunResult r = run(quiet, {"-q", "h.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// A word that is neither a job nor a step is the library's refusal: nothing is sent, its
// message on standard error (also with -q), the not-sent line unless -q, status 255.
TEST_F(PreemptCommandTest, AWordThatNamesNoJobOrStepIsRefusedAndNothingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
  } cases[] = {
      {{"abc"}, "abc"},
      {{"h.x"}, "h.x"},
      {{"h.0"}, "h.0"},
      {{"h..1"}, "h..1"},
      {{"h.1", "h.1.x"}, "h.1.x"},
      {{"-r", "h."}, "h."},
      {{"-m", "vc", ".1"}, ".1"},
  };
  for (bool quiet : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.word + (quiet ? " -q" : ""));
      ScriptedCm cm(0);
      std::vector<std::string> args = c.args;
      if (quiet) args.insert(args.begin(), "-q");
      RunResult r = run(cm, args);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "qv_preempt_jobs: \"" + c.word + "\" is not a job or job step of the form host.jobid.stepid\n");
      EXPECT_EQ(r.out, quiet ? "" : kNotSent);
      EXPECT_TRUE(cm.records().empty());
    }
  }
}

// The central manager's refusal is explained on standard error as the command's own line (no
// log time stamp): -1, a requester who is no administrator, in the negotiator's words; a code
// the request does not name by its number. The status is the library's code.
TEST_F(PreemptCommandTest, ARefusalByTheCentralManagerIsExplainedOnStandardError) {
  const struct {
    int reply;
    std::string err;
    int status;
  } cases[] = {
      {-1, "qv_preempt_jobs: Qorvane administrator must issue PREEMPT command\n", 255},
      {-5, "qv_preempt_jobs: the central manager refused the request (-5)\n", 251},
  };
  for (const auto& c : cases) {
    for (bool quiet : {false, true}) {
      SCOPED_TRACE(std::to_string(c.reply) + (quiet ? " -q" : ""));
      ScriptedCm cm(c.reply);
      std::vector<std::string> args = {"h.1.0"};
      if (quiet) args.insert(args.begin(), "-q");
      RunResult r = run(cm, args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(cm.awaitRecords(1).size(), 1u);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, quiet ? "" : kNotSent);
    }
  }
  // No central manager at all: the library's -2, explained the same way.
  Scratch none;
  none.writeConfig(command_test::unusedPort(), command_test::unusedPort(), currentUser());
  RunResult r = none.run("qvpreempt", {"h.1"});
  EXPECT_EQ(r.status, 254) << r.out;
  EXPECT_EQ(r.err.rfind("qv_preempt_jobs: ", 0), 0u) << "no time stamp before the library's text: " << r.err;
  EXPECT_EQ(r.out, kNotSent);
}

TEST(PreemptExitStatus, TheLibrarysCodeWithAZeroLowByteNeverReadsAsSuccess) {
  const struct { int rc, status; } cases[] = {{0, 0}, {-1, 255}, {-2, 254}, {-256, 255}, {256, 255}, {-21, 235}};
  for (const auto& c : cases) EXPECT_EQ(preemptExitStatus(c.rc), c.status) << c.rc;
}

}  // namespace
