// The parsed-job dump of qvsubmit -P, against golden files (object addresses masked).
#include "commands/lib/ParsedJobDump.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"

namespace {

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a text
// mismatch and not as an open error.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Addresses differ from run to run; the null ones ("0") stay.
std::string masked(const std::string& s) { return std::regex_replace(s, std::regex("0x[0-9a-f]+"), "ADDR"); }

// Each test starts from the same job, with its number, host names, queue time and credential set,
// and adds steps through step() and tasks through task() before it compares dump() with a golden
// file.
class ParsedJobDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    // The dump prints dates in local time. Without a fixed zone the golden text would match only
    // on machines set to UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    job_ = new Job();
    // Pairs with the rel_ref in TearDown, which uses the same tag.
    job_->get_ref("test");
    job_->setScheddHost("sched1.x.org");
    job_->setNumber(17);
    job_->name = "sched1.x.org.17";
    job_->submitHost = "submit.x.org";
    job_->queueDate = 1772600760;
    Credential* c = new Credential();
    c->userName = "alice";
    c->uid = 1001;
    c->groupName = "staff";
    c->gid = 100;
    job_->setCredential(c);
  }
  void TearDown() override { job_->rel_ref("test"); }
  Step* step(const char* name, int type) {
    Step* s = new Step();
    // The size is read before addStep, so the first step gets number 0 and the second number 1.
    s->setNumber(job_->stepList().size());
    s->setName(name);
    s->type = type;
    job_->addStep(s);
    return s;
  }
  Task* task(Node* n, int kind, int instances, const char* exe) {
    Task* t = new Task();
    t->kind = kind;
    t->numInstances = instances;
    t->taskVars().executable = exe;
    t->taskVars().arguments = "-v 3";
    n->tasks.append(t);
    return t;
  }
  std::string dump() {
    std::ostringstream out;
    print_job(out, job_);
    return masked(out.str());
  }
  Job* job_ = nullptr;
};

TEST_F(ParsedJobDumpTest, OneStepSerialJob) {
  Step* s = step("step0", Step::SERIAL);
  s->stepVars().jobClass = "small";
  s->stepVars().initialDir = "/home/alice";
  s->stepVars().environment = {string("HOME=/home/alice")};
  Node* n = new Node();
  n->name = "";
  s->nodes.append(n);
  task(n, Task::PLAIN, 1, "/home/alice/bin/run");
  EXPECT_EQ(golden("dump_serial.txt"), dump());
}

TEST_F(ParsedJobDumpTest, TwoStepParallelJobWithAnAdapterRequirement) {
  for (int i = 0; i < 2; i++) {
    Step* s = step(i == 0 ? "first" : "second", Step::PARALLEL);
    // Prints as NOT_SHARED, the name at position 3 of the sharing list.
    s->nodeUsage = 3;
    // Two bits, so the dump holds two "Step::flags()" lines.
    s->flags = Step::USER_HOLD | Step::BULKXFER;
    s->stepVars().blocking = 2;
    s->stepVars().blockingFactor = 4;
    // The dump shows the soft limit first whatever the order of setting: S = 1800, then H = 3600.
    s->stepVars().wallClockLimit.setHard(3600);
    s->stepVars().wallClockLimit.setSoft(1800);
    AdapterReq* a = new AdapterReq();
    a->network = "sn0";
    a->protocol = "MPI";
    a->sharing = AdapterReq::NOT_SHARED;
    a->usage = AdapterReq::US;
    a->level = 2;
    a->instances = 2;
    s->adapterReqs.append(a);
    Node* n = new Node();
    n->minInstances = 2;
    n->maxInstances = 4;
    s->nodes.append(n);
    task(n, Task::MASTER, 1, "/bin/master");
    task(n, Task::PARALLEL, 8, "/bin/worker");
  }
  EXPECT_EQ(golden("dump_parallel.txt"), dump());
}

}  // namespace
