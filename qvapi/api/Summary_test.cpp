/*
 * Checks the summary end to end: fixture jobs are written to a real history file in a temporary
 * directory, read back through qvsummary(), and the text of display_lists() is compared with
 * stored files or searched for single rows. The sums live in process-wide state, so each case has
 * to display, and thereby reset, before the next count can be relied on. The fixture does this
 * once before every test, and also fixes the time zone on which dates and day keys depend.
 */
#include "qvapi/api/Summary.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvapi/files/HistoryFile.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"

namespace {

// One step of a fixture job.
struct StepSpec {
  const char* jobClass;
  const char* group;
  const char* account;
  const char* machine;
  int64_t start, completion;  // 0: never started / never completed
  // CPU in microseconds: 2500000 is 2.5 seconds, and job 3's 7200000000 is two hours, too large
  // for 32 bits.
  int64_t cpuUsec, starterUsec;
};

// One job to write. The number becomes the end of the job id, as in "sched.example.org.3". In
// kJobs each completionDate is later than the last step's end (job 1: 1700000400 against
// 1700000360), so a test can tell which of the two was used.
struct JobSpec {
  int number;
  const char* name;
  const char* user;
  const char* unixGroup;
  int64_t queueDate, completionDate;
  std::vector<StepSpec> steps;
};

// The fixture's jobs. Times are in UTC (the tests run with TZ=UTC): 1700000000 is
// 2023-11-14 22:13:20.
const std::vector<JobSpec> kJobs = {
    {1,
     "alpha",
     "ann",
     "staff",
     1700000000,
     1700000400,
     {{"A", "g1", "acct1", "m1.example.org", 1700000060, 1700000360, 2500000, 250000}}},
    {2,
     "beta",
     "bob",
     "staff",
     1700000000,
     1700000300,
     {{"B", "g2", "acct2", "m2.example.org", 1700000100, 1700000200, 1000000, 0}}},
    {3,
     "gamma",
     "ann",
     "users",
     1700090000,
     1700093700,
     {{"A", "g1", "acct1", "m1.example.org", 1700090030, 1700093630, 7200000000, 1500000},
      {"B", "g1", "acct2", "m2.example.org", 0, 0, 0, 0}}},
};

// Builds a job in memory from its spec and takes a reference under the name "test"; the caller
// gives it back with rel_ref("test") when done.
Job* makeJob(const JobSpec& spec) {
  auto* job = new Job;
  job->setScheddHost("sched.example.org");
  job->setNumber(spec.number);
  job->queueKey = spec.number;
  job->name = spec.name;
  job->submitHost = "login1";
  job->queueDate = spec.queueDate;
  job->completionDate = spec.completionDate;
  auto* cred = new Credential;
  cred->userName = spec.user;
  cred->groupName = spec.unixGroup;
  cred->uid = 1001;
  job->setCredential(cred);
  for (size_t i = 0; i < spec.steps.size(); ++i) {
    const StepSpec& ss = spec.steps[i];
    auto* s = new Step;
    s->setNumber(static_cast<int>(i));
    // A spec without a completion time stands for a step that was removed before it ran, like job
    // 3's second step.
    s->setState(ss.completion != 0 ? STATE_COMPLETED : STATE_REMOVED);
    s->stepVars().jobClass = ss.jobClass;
    s->stepVars().group = ss.group;
    s->stepVars().account = ss.account;
    s->startTime = ss.start;
    s->completionTime = ss.completion;
    // This one machine serves both the allocated host filter and the key of the Allocated table.
    s->addMachineStatus(ss.machine);
    rusage64 u{};
    // Splits the CPU between user and system so that a sum that left one out would show. 2500000
    // gives 1875000 user and 625000 system; taking the rest by subtraction keeps the total exact
    // for any value.
    u.utime_usec = ss.cpuUsec * 3 / 4;
    u.stime_usec = ss.cpuUsec - u.utime_usec;
    s->stepRusage.setUsage(u);
    rusage64 su{};
    su.utime_usec = ss.starterUsec;
    s->starterRusage.setUsage(su);
    job->addStep(s);
  }
  job->get_ref("test");
  return job;
}

// Gives each test its own directory, UTC dates and empty tables.
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any date is formatted: day, week and month keys and the long form use local
    // time, and the expected texts are in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qvsummary.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    display_lists(devNull());  // nothing left from another case
  }
  void TearDown() override {
    if (null_ != nullptr) fclose(null_);
    std::filesystem::remove_all(dir_);
  }

  // Opened on first use and shared until TearDown() closes it, for calls that are wanted only for
  // their reset.
  FILE* devNull() {
    if (null_ == nullptr) null_ = fopen("/dev/null", "w");
    return null_;
  }

  // A history file of the given fixture jobs.
  std::string history(const std::string& name, const std::vector<JobSpec>& jobs) {
    std::string path = dir_ + "/" + name;
    JobHistoryFile h(path.c_str(), {});
    EXPECT_EQ(h.open(), 0);
    for (const JobSpec& j : jobs) {
      Job* job = makeJob(j);
      EXPECT_EQ(h.append(job), 0);
      // Gives back the reference from makeJob() once the record has been appended.
      job->rel_ref("test");
    }
    h.close();
    return path;
  }

  // What display_lists prints.
  static std::string displayed() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    display_lists(out);
    // The stream must be closed before buf and len are read, since open_memstream settles them on
    // a flush or close. The buffer then belongs to the caller, hence the free() below.
    fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
  }

  // A file that cannot be opened gives an empty string, so the comparison fails and shows the
  // printed text.
  static std::string golden(const std::string& name) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/qvapi/api/testdata/summary/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A summary with no filter.
  static int all(const std::string& path, int reports, int sections, int detail = 2) {
    return qvsummary(path.c_str(), nullptr, detail, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     reports, sections, 0, 0, 0, 0, 210, 0);
  }

  std::string dir_;
  FILE* null_ = nullptr;
};

// The default reports and sections, and every report and section with the wall clock, print
// the settled layout.
TEST_F(SummaryTest, TablesKeepTheirLayout) {
  std::string h = history("history", kJobs);
  // The result counts jobs, not steps: 3, though the fixture has 4 steps. Each displayed() below
  // also empties the tables, so the same file can be read again without doubling the figures.
  EXPECT_EQ(all(h, SUMMARY_REPORT_RESOURCE, 15), 3);
  EXPECT_EQ(displayed(), golden("default.txt"));

  EXPECT_EQ(all(h, SUMMARY_REPORT_ALL, SUMMARY_SECTION_ALL, 3), 3);
  EXPECT_EQ(displayed(), golden("all.txt"));

  EXPECT_EQ(all(h, SUMMARY_REPORT_THROUGHPUT | SUMMARY_REPORT_NUMERIC, SUMMARY_SECTION_CLASS), 3);
  EXPECT_EQ(displayed(), golden("throughput_numeric.txt"));
}

// Each filter keeps only its jobs and steps: the TOTAL row of the class table counts them.
TEST_F(SummaryTest, FiltersKeepOnlyTheirJobsAndSteps) {
  std::string h = history("history", kJobs);
  // The expected counts follow from kJobs. Class "B" keeps job 2 and only the second step of job
  // 3: 2 jobs, 2 steps. Jobs 1 and 2 were queued at 1700000000, so a lower bound one second later
  // drops both, while an upper bound of exactly that second keeps them. In "completed within", the
  // bounds are the very completion dates of jobs 2 and 1, so both ends must be inclusive. "M1"
  // matches nothing because the fixture's machine is "m1.example.org" and the short form is
  // compared whole.
  struct Case {
    const char* name;
    const char *group, *unixGroup, *user, *jobClass, *allocated, *allocatedLong, *jobId;
    time_t startFrom, startTo, endFrom, endTo;
    int jobs, steps;
  } cases[] = {
      {"none", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 3, 4},
      {"user", nullptr, nullptr, "ann", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 2, 3},
      {"unix group", nullptr, "staff", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 2, 2},
      {"group", "g1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 2, 3},
      {"class", nullptr, nullptr, nullptr, "B", nullptr, nullptr, nullptr, 0, 0, 0, 0, 2, 2},
      {"host short form", nullptr, nullptr, nullptr, nullptr, "M1", "m1.nowhere", nullptr, 0, 0, 0, 0, 0, 0},
      {"host long form", nullptr, nullptr, nullptr, nullptr, "m1", "m1.example.org", nullptr, 0, 0, 0, 0, 2, 2},
      {"job id", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "sched.example.org.3", 0, 0, 0, 0, 1, 2},
      {"queued from", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1700000001, 0, 0, 0, 1, 2},
      {"queued to", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1700000000, 0, 0, 2, 2},
      {"completed within", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 1700000300, 1700000400,
       2, 2},
      {"class and user", nullptr, nullptr, "ann", "B", nullptr, nullptr, nullptr, 0, 0, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    int kept = qvsummary(h.c_str(), nullptr, 2, c.group, c.unixGroup, c.user, c.jobClass, c.allocated, c.allocatedLong,
                         c.jobId, SUMMARY_REPORT_RESOURCE | SUMMARY_REPORT_NUMERIC, SUMMARY_SECTION_CLASS, c.startFrom,
                         c.startTo, c.endFrom, c.endTo, 210, 0);
    EXPECT_EQ(kept, c.jobs) << c.name;
    std::string text = displayed();
    std::istringstream lines(text);
    std::string total;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("TOTAL ", 0) == 0) total = line;
    std::istringstream words(total);
    std::string word;
    // If no TOTAL row was found, the reads below fail and leave -1, which no case expects.
    long long jobs = -1, steps = -1;
    words >> word >> jobs >> steps;
    EXPECT_EQ(jobs, c.jobs) << c.name << "\n" << text;
    EXPECT_EQ(steps, c.steps) << c.name << "\n" << text;
  }
}

// A record that carries no completion date (written by a schedd that did not date its jobs)
// ended with its last step: the end range selects it by that step's end and the long form
// shows it.
TEST_F(SummaryTest, ARecordWithoutACompletionDateEndedWithItsLastStep) {
  std::vector<JobSpec> undated = {kJobs[0], kJobs[2]};
  // With the date gone, only the steps' ends can place a job in a range. Job 1's former date of
  // 1700000400 would miss the upper bound of 1700000360 that has to keep it here.
  for (JobSpec& j : undated) j.completionDate = 0;
  std::string h = history("undated", undated);
  // Job 1's step ended at 1700000360, job 3's last step at 1700093630 (its other step never ran).
  struct Case {
    const char* name;
    time_t endFrom, endTo;
    int jobs;
  } cases[] = {
      {"no range", 0, 0, 2},
      {"a range holding both", 1699999200, 1700179199, 2},
      {"up to job 1's end", 0, 1700000360, 1},
      {"from the second after it", 1700000361, 0, 1},
      {"up to the second before job 3's end", 1700000000, 1700093629, 1},
      {"before either", 1600000000, 1700000359, 0},
      {"after both", 1700093631, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvsummary(h.c_str(), nullptr, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        SUMMARY_REPORT_RESOURCE, SUMMARY_SECTION_USER, 0, 0, c.endFrom, c.endTo, 210, 0),
              c.jobs)
        << c.name;
    // The return value counts one call only, so the tables are not looked at, just emptied.
    display_lists(devNull());
  }

  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  Job* job = makeJob(undated[1]);
  format_job_long(job, out);
  job->rel_ref("test");
  fclose(out);
  std::string block(buf, len);
  free(buf);
  // 1700093630 is 93630 seconds, or 1 day 2:00:30, after 2023-11-14 22:13:20. The two leading
  // blanks come from right-aligning the 15-letter label in 17 columns.
  EXPECT_NE(block.find("\n  Completion Date: Thu Nov 16 00:13:50 2023\n"), std::string::npos) << block;
}

// The routine adds every file it is given to the same tables; display_lists starts over.
TEST_F(SummaryTest, FilesAccumulateUntilDisplayed) {
  std::string first = history("first", {kJobs[0], kJobs[1]});
  std::string second = history("second", {kJobs[2]});
  EXPECT_EQ(all(first, SUMMARY_REPORT_RESOURCE, SUMMARY_SECTION_USER), 2);
  EXPECT_EQ(all(second, SUMMARY_REPORT_RESOURCE, SUMMARY_SECTION_USER), 1);
  std::string text = displayed();
  // ann has job 1 from the first file and job 3, with two steps, from the second: 2 jobs, 3 steps.
  // The blanks are part of the check: a key column of 16, then two blanks and a number 8 wide.
  EXPECT_NE(text.find("\nann                      2         3"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTOTAL                    3         4"), std::string::npos) << text;
  // Started over: an empty table with a zero total.
  text = displayed();
  // The reset brought back the default settings, which include the user table, so there is still a
  // TOTAL row to find.
  EXPECT_NE(text.find("\nTOTAL                    0         0"), std::string::npos) << text;
  EXPECT_EQ(text.find("ann"), std::string::npos) << text;
}

// A file that cannot be read is a negative result and adds nothing.
TEST_F(SummaryTest, AnUnreadableFileIsRefused) {
  EXPECT_EQ(all(dir_ + "/missing", SUMMARY_REPORT_RESOURCE, SUMMARY_SECTION_USER), -1);
  // The failed call had already stored its report and section, so the user table prints, with
  // nothing in it.
  std::string text = displayed();
  EXPECT_NE(text.find("\nTOTAL                    0         0"), std::string::npos) << text;
}

// The long form hands each kept job to the formatting function as it reads and accumulates
// nothing.
std::vector<std::string> gFormatted;
// Keeps the id as text, so nothing refers to the job after the call. The list is global because
// the formatter is a plain function pointer and cannot carry state.
void recordJob(Job* job, FILE*) { gFormatted.push_back(job->id().c_str()); }

TEST_F(SummaryTest, TheLongFormFormatsEachKeptJob) {
  std::string h = history("history", kJobs);
  // The global list outlives a test, so a repeated run in one process would otherwise see the old
  // ids.
  gFormatted.clear();
  EXPECT_EQ(qvsummary(h.c_str(), recordJob, 2, nullptr, nullptr, "ann", nullptr, nullptr, nullptr, nullptr,
                      SUMMARY_REPORT_RESOURCE, SUMMARY_SECTION_USER, 0, 0, 0, 0, 210, 1),
            2);
  // Checks the order too: jobs reach the formatter in the order they were appended to the file.
  EXPECT_EQ(gFormatted, (std::vector<std::string>{"sched.example.org.1", "sched.example.org.3"}));
  // Long form adds nothing to the sums, yet the selected table still prints with a zero total.
  std::string text = displayed();
  EXPECT_NE(text.find("\nTOTAL                    0         0"), std::string::npos) << text;

  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  // Job 3 covers both kinds of step in one block: one that ran for an hour and one that never
  // started, whose times are unset.
  Job* job = makeJob(kJobs[2]);
  format_job_long(job, out);
  job->rel_ref("test");
  fclose(out);
  std::string block(buf, len);
  free(buf);
  EXPECT_EQ(block, golden("long_job3.txt"));
}

}  // namespace
