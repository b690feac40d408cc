// The job list read through the library's real query path from a scripted central manager,
// compared with the job query command's standard listing of the same answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "commands/lib/QueryTestPeers.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqFormat.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqQueryParms.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/Step.h"
#include "qvapi/security/Munge.h"

namespace {

struct StepFixture {
  int state;
  int flags = 0;
  const char* host = nullptr;  // first machine
};

// The answer the job query command's standard listing golden file was made from
// (commands/lib/testdata/qvq_standard.txt); the steps are named after their numbers, as a job
// command file names them by default.
Job* makeJob(const char* host, int number, const char* owner, int64_t queued, const std::vector<StepFixture>& steps) {
  Job* job = new Job();
  job->get_ref("test");
  job->setScheddHost(host);
  job->setNumber(number);
  job->name = "job";
  job->submitHost = host;
  job->queueDate = queued;
  Credential* c = new Credential();
  c->userName = owner;
  c->groupName = "staff";
  job->setCredential(c);
  int n = 0;
  for (const StepFixture& want : steps) {
    Step* s = new Step();
    s->setName(std::to_string(n).c_str());
    s->setNumber(n++);
    s->setState(want.state);
    s->flags = want.flags;
    s->userPriority = 50 + n;
    s->stepVars().jobClass = n % 2 ? "small" : "a_very_long_class_name";
    if (want.host != nullptr) s->addMachineStatus(want.host);
    job->addStep(s);
  }
  return job;
}

constexpr int64_t kQueued = 1772600760;  // 2026-03-04 05:06 UTC

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(XqJobListDaemon, LinesMatchTheStandardJobListing) {
  setenv("TZ", "UTC0", 1);
  tzset();
  model_register_allocators();
  std::vector<StepFixture> steps;
  for (int st = 0; st <= 23; st++)
    steps.push_back(StepFixture{st, 0, st == 3 || st == 1 ? "run1.example.org" : nullptr});
  steps[0].host = "alloc.example.org";
  steps[15].flags = Step::USER_HOLD;
  steps[17].flags = Step::SYSTEM_HOLD | Step::USER_HOLD;
  std::vector<Context*> jobs = {
      makeJob("sched.example.org", 12, "alice", kQueued, steps),
      makeJob("other", 7, "bob", kQueued + 60, {{0}, {0, Step::SYSTEM_HOLD}}),
      makeJob("averyveryverylonghostname.example.org", 1234567, "carol_long_name", kQueued - 3600,
              {{0}, {3, 0, "exec.example.org"}}),
  };
  command_test::ScriptedQueryDaemon cm;
  cm.answer(31, jobs);  // the daemon holds its own references
  for (Context* c : jobs) c->rel_ref("test");

  MungeAuthenticator munge;
  ApiSettings settings;
  settings.authenticator = &munge;
  settings.localHost = "127.0.0.1";
  settings.cmHost = "127.0.0.1";
  settings.cmPort = cm.port();
  settings.connectTimeoutMs = 5000;
  ApiSettings::TEST_override(&settings);

  xq_set_columns(XqAppResources());
  XqDebugFlags saved = DebugFlags;
  CM_connected = "127.0.0.1";
  JobSelectionParameters = 9;
  ASSERT_EQ(cmdParseQueryParms(""), 1);
  ASSERT_EQ(cmdJobList(), 0);
  ApiSettings::TEST_override(nullptr);
  DebugFlags = saved;
  ASSERT_EQ(cmd_Nprocs, 24 + 2 + 2);

  // Every row of the listing whose id is not cut: its columns after the id are the line's.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/qvq_standard.txt");
  std::vector<std::string> golden;
  for (std::string line; std::getline(in, line);) golden.push_back(line);
  ASSERT_GT(golden.size(), 10u);
  int compared = 0;
  for (size_t i = 2; i < golden.size() && !golden[i].empty(); ++i) {
    const std::string id = rtrim(golden[i].substr(0, 24));
    if (id.find('-') != std::string::npos) continue;  // the listing's own cut of a long id
    const size_t last = id.rfind('.'), before = id.rfind('.', last - 1);
    const int job = std::atoi(id.substr(before + 1, last - before - 1).c_str());
    const int step = std::atoi(id.substr(last + 1).c_str());
    // State 14 is "TX" in the listing; the monitor's table shows it as "X".
    if (job == 12 && step == 14) continue;
    const qproc* row = nullptr;
    for (const auto& r : cmd_ProcList) {
      if (r->job_number == job && r->step_number == step) row = r.get();
    }
    ASSERT_NE(row, nullptr) << id;
    std::string line = format_proc_gui(row).c_str();
    EXPECT_EQ(rtrim(line.substr(24)), rtrim(golden[i].substr(24))) << id;
    ++compared;
  }
  EXPECT_GE(compared, 20);
  cmd_ProcList.clear();
  cmd_Nprocs = 0;
  xq_clear_query_parms();
}

}  // namespace
