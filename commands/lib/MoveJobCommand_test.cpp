// qvmovejob run as a program against a scripted central manager: its usage texts, the
// command line it needs, and what it prints for the central manager's refusal.
#include "commands/lib/MoveJobCommand.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/parms/QvMoveJobParms.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

// The central manager: notes each move record as one line and answers with the scripted code.
class ScriptedCm {
 public:
  explicit ScriptedCm(int code) : code_(code), daemon_([this](int w, NetRecordStream& s) { return serve(w, s); }) {}
  int port() const { return daemon_.port(); }
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }

 private:
  bool serve(int word, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return false;
    auto* p = dynamic_cast<QvMoveJobParms*>(e.get());
    std::string line = "request " + std::to_string(word & 0xFFFFFF);
    if (p != nullptr) {
      line += std::string(" job ") + p->jobId.c_str() + " cluster " + p->targetCluster.c_str();
      if (p->remoteCmdParms() != nullptr && p->remoteCmdParms()->socketPort > 0) line += " with a return port";
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      records_.push_back(line);
    }
    s.encode();
    int code = code_;
    return s.route(code) && s.endofrecord(1);
  }

  int code_;
  std::mutex mu_;
  std::vector<std::string> records_;
  ScriptedDaemon daemon_;
};

const std::string kUsage = "Usage: qvmovejob { -? | -H | -v | -C cluster_name -j job_id }\n";
const std::string kHelp =
    kUsage +
    "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
    " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating "
    "system used to build the command.\n\n -q  Specifies quiet mode: print no messages other than error "
    "messages.\n\n"
    " -C cluster_name\n\n     Specifies a single cluster name that the job will be moved to.\n\n"
    " -j job_id\n\n     Specifies a job id to be moved.\n.\n\n";

TEST(QvmovejobTest, UsageHelpVersionAndTheCommandLine) {
  model_register_allocators();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-?"}, 0, kUsage},
      {{"-C", "east", "-?j", "h1.5"}, 0, kUsage},  // the scan comes first
      {{"-H"}, 0, kHelp},
      {{}, 1, kUsage},
      {{"-C", "east"}, 1, kUsage},
      {{"-j", "h1.5"}, 1, kUsage},
      {{"-q", "-C", "east", "-j", "h1.5"}, 1, kUsage},  // -q is in the help only
  };
  for (const Case& c : cases) {
    std::string line = "qvmovejob";
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    ScriptedCm cm(0);
    Scratch scratch;
    scratch.writeConfig(cm.port(), command_test::unusedPort(), command_test::currentUser());
    RunResult r = scratch.run("qvmovejob", c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(cm.records().empty()) << "nothing sent";
  }
  Scratch scratch;
  scratch.writeConfig(command_test::unusedPort(), command_test::unusedPort(), command_test::currentUser());
  RunResult v = scratch.run("qvmovejob", {"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("qvmovejob", 0), 0u) << v.out;
  EXPECT_NE(v.out.find(" 131"), std::string::npos) << v.out;
}

// A refusal of the central manager is the library's message and status 1; the request carries
// the port the outcome would come back to.
TEST(QvmovejobTest, TheCentralManagersRefusalIsPrintedAndExitsOne) {
  model_register_allocators();
  for (int code : {-1, -2}) {
    SCOPED_TRACE(code);
    ScriptedCm cm(code);
    Scratch scratch;
    scratch.writeConfig(cm.port(), command_test::unusedPort(), command_test::currentUser());
    RunResult r = scratch.run("qvmovejob", {"-C", "east", "-j", "h1.5"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "qv_move_job: the central manager refused the request (" + std::to_string(code) + ")\n") << r.err;
    EXPECT_EQ(cm.records(), std::vector<std::string>{"request 143 job h1.5 cluster east with a return port"});
  }
}

}  // namespace
