// A start date the step cannot hold: qvsubmit refuses it, naming the keyword and the latest
// date there is, instead of storing a date that wraps into 1901 and runs the job at once.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// The cluster's commands run with TZ=UTC, so the latest start date is the last second of
// 32-bit time as it stands: 01/19/2038 03:14:07. A date in 2040 is refused at submit (on
// standard error, status 255) and takes no job number; the latest date itself is taken and
// holds the step deferred until then.
TEST_F(OneMachine, StartDateBeyond2038IsRefusedAtSubmitWithTheLimit) {
  START_CLUSTER();
  const std::string dir = workDir("startdate");
  auto job = [](const std::string& when) {
    return "# @ executable = sample_job.sh\n# @ startdate = " + when +
           "\n# @ output = late.out\n# @ error = late.err\n# @ notification = never\n# @ queue\n";
  };
  std::ofstream(dir + "/late.cmd") << job("01/01/2040 10:00");
  std::ofstream(dir + "/latest.cmd") << job("01/19/2038 03:14:07");

  CommandResult late = as(kUser, "qvsubmit", {"late.cmd"}, dir);
  EXPECT_EQ(255, late.status) << "the interface's result for a refused file (-1)\n" << late.out << late.err;
  EXPECT_EQ(
      "qvsubmit: 2512-064 late.cmd, line 2: startdate \"01/01/2040 10:00\" is later than 01/19/2038 03:14:07, the "
      "latest start date a job step can hold.\n"
      "qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n",
      late.err);

  CommandResult latest = as(kUser, "qvsubmit", {"latest.cmd"}, dir);
  E2E_STAGE(*cluster_, latest.status == 0, host_, "qvsubmit of the latest start date: " + latest.out + latest.err,
            "SchedLog");
  EXPECT_EQ("qvsubmit: The job \"" + jobId(1) + "\" has been submitted.\n", latest.out)
      << "the refused job took no number";
  const std::string step = jobId(1) + ".0";
  CommandResult q;
  bool deferred = e2e::waitFor(
      [&] {
        q = as(kUser, "qvq", {"-l", step});
        return contains(q.out, "Status: Deferred\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, deferred, host_, "the step waits deferred for its start date:\n" + q.out + q.err,
            "NegotiatorLog");
  EXPECT_TRUE(contains(q.out, "     Hold Job Until: Tue Jan 19 03:14:07 2038\n")) << q.out;
}

}  // namespace
