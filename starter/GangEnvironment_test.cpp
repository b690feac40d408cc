// What the programs of a step learn of the gang scheduler: under SCHEDULER_TYPE = GANG the
// administrator's prolog and the job get GANG_SCHEDULER=enabled (the parallel launcher reads
// it to know it may be preempted); under every other scheduler they do not.
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

// The values an env dump gives the variable, in order.
std::vector<std::string> valuesOf(const std::string& dump, const std::string& name) {
  std::vector<std::string> values;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + "=", 0) == 0) values.push_back(line.substr(name.size() + 1));
  return values;
}

TEST_F(SerialStepTest, OnlyTheGangSchedulerPutsGangSchedulerEnabledIntoTheStepsEnvironment) {
  const struct {
    const char* setting;  // the SCHEDULER_TYPE line ("" none: the default scheduler)
    bool told;
  } cases[] = {
      {"", false},
      {"SCHEDULER_TYPE = QV_DEFAULT\n", false},
      {"SCHEDULER_TYPE = BACKFILL\n", false},
      {"SCHEDULER_TYPE = API\n", false},
      {"SCHEDULER_TYPE = GANG\n", true},
      {"SCHEDULER_TYPE = gang\n", true},
  };
  const std::string prologEnv = dir_ + "/prolog.env";
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.setting ? c.setting : "no SCHEDULER_TYPE");
    ASSERT_NO_FATAL_FAILURE(freshRun());
    unlink(prologEnv.c_str());
    unlink((dir_ + "/home/env.out").c_str());
    unlink((dir_ + "/log/StarterLog").c_str());
    // The administrator's prolog sees the prolog list alone.
    script("prolog", "prolog", 0, "env > " + prologEnv + "\n");
    extraConfig_ = c.setting;
    start(makeJob(kNobody));
    ASSERT_EQ(awaitExit(), 0) << logs();
    const std::vector<Report> r = reportsOf(63);
    ASSERT_FALSE(r.empty()) << logs();
    EXPECT_EQ(r.back().state, 11) << logs();
    const std::string prolog = readFile(prologEnv), job = readFile(dir_ + "/home/env.out");
    ASSERT_EQ(valuesOf(prolog, "QORVABATCH"), std::vector<std::string>{"yes"}) << "the prolog did not run:\n" << logs();
    ASSERT_EQ(valuesOf(job, "QORVABATCH"), std::vector<std::string>{"yes"}) << "the job did not run:\n" << logs();
    const std::vector<std::string> expected = c.told ? std::vector<std::string>{"enabled"} : std::vector<std::string>{};
    EXPECT_EQ(valuesOf(prolog, "GANG_SCHEDULER"), expected) << prolog;
    EXPECT_EQ(valuesOf(job, "GANG_SCHEDULER"), expected) << job;
    EXPECT_EQ(logs().find("Setting environment variable to enable preemption in ZRX.") != std::string::npos, c.told)
        << logs();
  }
}

}  // namespace
