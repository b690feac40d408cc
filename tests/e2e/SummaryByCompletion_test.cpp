// qvsummary over the history the schedd of the one-machine cluster wrote: jobs that ran to
// their end are selected by their completion date (-e), a range that ends before them
// selects none, and the long form (-l) shows when each job completed.
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// MM/DD/YYYY of a time, in UTC as the commands run.
std::string dayOf(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%m/%d/%Y", &tm);
  return buf;
}

// The seconds of a date as the long form prints it ("Wed Nov 15 23:13:20 2023", UTC); -1
// for any other text.
time_t secondsOf(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
  return end != nullptr && *end == '\0' ? timegm(&tm) : -1;
}

// The text after "<label>: " on each line of the long form that holds that label.
std::vector<std::string> valuesOf(const std::string& text, const std::string& label) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  const std::string mark = label + ": ";
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find_first_not_of(' ');
    if (at != std::string::npos && line.compare(at, mark.size(), mark) == 0)
      out.push_back(line.substr(at + mark.size()));
  }
  return out;
}

// The time columns of a summary table, which depend on what the machine spent, as hh:mm:ss.
std::string timesMasked(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "hh:mm:ss");
}

class SummaryByCompletion : public OneMachine {
 protected:
  // Submits a job of the test user that ends at once.
  void submitShortJob(const std::string& dir, const std::string& name) {
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ executable = sample_job.sh\n# @ arguments = -\n"
        << "# @ output = " << name << ".out\n# @ error = " << name << ".err\n"
        << "# @ notification = never\n# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    ASSERT_NE(pw, nullptr);
    lchown((dir + "/" + name + ".cmd").c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult sub = as(kUser, "qvsubmit", {name + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit " + name + ": " + sub.out + sub.err, "SchedLog");
  }

  // qvsummary run by the administrator of the machine over the schedd's history file.
  CommandResult summary(std::vector<std::string> args) {
    args.push_back(e2e::hostDir(cluster_->spec(), host_) + "/spool/history");
    return as("", "qvsummary", args);
  }
};

TEST_F(SummaryByCompletion, JobsAreSelectedAndShownByWhenTheyCompleted) {
  START_CLUSTER();
  const std::string dir = workDir("summary");
  const time_t before = qv_time();
  submitShortJob(dir, "first");
  submitShortJob(dir, "second");
  const bool recorded = e2e::waitFor(
      [&] { return e2e::occurrences(history(), " state COMPLETED completion 0 exit 0\n") == 2; }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "both jobs reach the schedd's history:\n" + history(), "SchedLog");
  const time_t after = qv_time();

  // The range of the days they ran in selects both.
  const std::string from = dayOf(before), to = dayOf(after);
  CommandResult within = summary({"-d", "user", "-e", from, "to", to});
  EXPECT_EQ(within.status, 0) << within.out << within.err;
  EXPECT_EQ(timesMasked(within.out),
            "\nResource report by User\n"
            "User                  Jobs     Steps          Job Cpu      Starter Cpu\n"
            "qvtest                   2         2         hh:mm:ss         hh:mm:ss\n"
            "TOTAL                    2         2         hh:mm:ss         hh:mm:ss\n")
      << within.out << within.err;
  EXPECT_EQ(within.err, "");

  // A range that ends the day before selects none.
  CommandResult earlier = summary({"-d", "user", "-e", "01/01/2020", "to", dayOf(before - 86400)});
  EXPECT_EQ(earlier.status, 0) << earlier.out << earlier.err;
  EXPECT_EQ(earlier.out,
            "\nResource report by User\n"
            "User                  Jobs     Steps          Job Cpu      Starter Cpu\n"
            "TOTAL                    0         0         00:00:00         00:00:00\n")
      << earlier.err;

  // The long form shows each job's completion date: when its step completed, within the run;
  // the range of the days they ran in shows the same two jobs.
  CommandResult longForm = summary({"-l"});
  EXPECT_EQ(longForm.status, 0) << longForm.out << longForm.err;
  EXPECT_EQ(e2e::occurrences(longForm.out, "==================== Job "), 2) << longForm.out;
  for (int n = 1; n <= 2; n++)
    EXPECT_TRUE(contains(longForm.out, "==================== Job " + jobId(n) + " ====================\n"))
        << longForm.out;
  const std::vector<std::string> completed = valuesOf(longForm.out, "Completion Date");
  const std::vector<std::string> stepEnds = valuesOf(longForm.out, "Completed");
  ASSERT_EQ(completed.size(), 2u) << longForm.out;
  EXPECT_EQ(completed, stepEnds) << longForm.out;
  for (const std::string& date : completed) {
    const time_t t = secondsOf(date);
    EXPECT_GE(t, before) << date;
    EXPECT_LE(t, after) << date;
  }
  CommandResult longWithin = summary({"-l", "-e", from, "to", to});
  EXPECT_EQ(longWithin.status, 0) << longWithin.err;
  EXPECT_EQ(longWithin.out, longForm.out);
  CommandResult longEarlier = summary({"-l", "-e", "01/01/2020", "to", dayOf(before - 86400)});
  EXPECT_EQ(longEarlier.status, 0) << longEarlier.err;
  EXPECT_EQ(longEarlier.out, "");
}

}  // namespace
