// qvsummary: its options become the summary routine's reports, sections, filters and date
// bounds; its files are read in order and the tables follow.
#include <gtest/gtest.h>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/files/HistoryFile.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "tests/support/TextChecks.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

// Job n of user in class cls, queued at queued (UTC), started a minute later and run for a
// minute on machine.
void appendJob(JobHistoryFile& h, int n, const char* user, const char* cls, int64_t queued, const char* machine) {
  auto* job = new Job;
  job->setScheddHost("sched.example.org");
  job->setNumber(n);
  job->name = ("job" + std::to_string(n)).c_str();
  job->queueDate = queued;
  // The same moment as the step's completion below. A job queued at 22:13:20 starts at 22:14:20
  // and ends at 22:15:20, which gives the 60 seconds of queue time and 60 of run time expected in
  // the throughput table.
  job->completionDate = queued + 120;
  auto* cred = new Credential;
  cred->userName = user;
  cred->groupName = "staff";
  job->setCredential(cred);
  auto* s = new Step;
  s->setNumber(0);
  s->setState(STATE_COMPLETED);
  s->stepVars().jobClass = cls;
  s->startTime = queued + 60;
  s->completionTime = queued + 120;
  // The machine name is what the -a cases select by.
  s->addMachineStatus(machine);
  job->addStep(s);
  // Holds a reference of the test's own across the append, so the job stays valid until rel_ref;
  // the test does not touch it afterwards.
  job->get_ref("test");
  EXPECT_EQ(h.append(job), 0);
  job->rel_ref("test");
}

// How many times piece occurs in text.
using qv_test::countOf;

// 1700000000 is 2023-11-14 22:13:20 UTC; 1700090000 is 2023-11-15 23:13:20 UTC.
class QvSummary : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = scratch_.path("first");
    second_ = scratch_.path("second");
    {
      // The inner block ends the life of the history object before the command, a separate run,
      // reads the file.
      JobHistoryFile h(first_.c_str(), {});
      ASSERT_EQ(h.open(), 0);
      appendJob(h, 1, "ann", "A", 1700000000, "m1.example.org");
      appendJob(h, 2, "bob", "B", 1700000000, "m2.example.org");
    }
    {
      JobHistoryFile h(second_.c_str(), {});
      ASSERT_EQ(h.open(), 0);
      appendJob(h, 3, "ann", "B", 1700090000, "m1.example.org");
    }
    // Only the first file is configured, so a run without files counts two jobs and cannot be
    // mistaken for one that read both.
    scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), command_test::currentUser(),
                         "HISTORY = " + first_ + "\n");
  }

  RunResult run(const std::vector<std::string>& args) { return scratch_.run("qvsummary", args); }

  // The job and step counts of the TOTAL row of the first table, "" when none.
  static std::string total(const std::string& out) {
    // The newline in front ties the match to the start of a line, so the word inside a heading or
    // a name is not taken for the row.
    size_t at = out.find("\nTOTAL ");
    if (at == std::string::npos) return "";
    // Cuts out that one line without its newline, then reads its first three words: "TOTAL 2 2 60
    // 60" gives "2 2".
    std::istringstream words(out.substr(at + 1, out.find('\n', at + 1) - at - 1));
    std::string w, jobs, steps;
    words >> w >> jobs >> steps;
    return jobs + " " + steps;
  }

  Scratch scratch_;
  std::string first_, second_;
};

// Without files the configuration's HISTORY is read; the files given are read in order and
// summed; the default report is resource over user, group, class and account.
TEST_F(QvSummary, FilesAndDefaults) {
  RunResult local = run({});
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(total(local.out), "2 2") << local.out;
  RunResult both = run({first_, second_});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(total(both.out), "3 3") << both.out;
  for (const char* table : {"Resource report by User\n", "Resource report by Group\n", "Resource report by Class\n",
                            "Resource report by Account\n"})
    EXPECT_NE(both.out.find(table), std::string::npos) << table << both.out;
  EXPECT_EQ(both.out.find("Throughput"), std::string::npos) << both.out;
  // Each table heading holds " by " once, so four of them rule out a fifth table beside those
  // looked for above.
  EXPECT_EQ(countOf(both.out, " by "), 4) << both.out;
}

// The first file that cannot be read ends the command with status 1 and no tables.
TEST_F(QvSummary, AnUnreadableFileStopsTheRun) {
  // The missing file stands in the middle: the first one has been read by then, and its jobs must
  // still not show up as a table.
  RunResult r = run({first_, scratch_.path("missing"), second_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("TOTAL"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(scratch_.path("missing")), std::string::npos) << r.err;
}

// Reports and sections: the words become bits (any case), repeated ones add up.
TEST_F(QvSummary, ReportAndSectionWords) {
  RunResult r = run({"-r", "numeric", "-r", "AvgThroughput", "-d", "class", first_});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, which also shows that naming a report and a section drops the
  // default resource report and the other default sections.
  EXPECT_EQ(r.out,
            "\nThroughput report by Class\n"
            "Class                 Jobs     Steps         AvgQueue           AvgRun\n"
            "A                        1         1               60               60\n"
            "B                        1         1               60               60\n"
            "TOTAL                    2         2               60               60\n");
  RunResult all = run({"-d", "all", "-r", "all", first_});
  EXPECT_EQ(all.status, 0) << all.err;
  // One table for each of the eleven section words, in each of the two kinds of report.
  EXPECT_EQ(countOf(all.out, "Resource report by "), 11) << all.out;
  EXPECT_EQ(countOf(all.out, "Throughput report by "), 11) << all.out;
  RunResult x = run({"-x", "-d", "user", first_});
  EXPECT_NE(x.out.find("Wall Clock"), std::string::npos) << x.out;
}

// Each filter option reaches the routine.
TEST_F(QvSummary, FilterOptions) {
  // The three jobs are 1 (ann, class A, 14 November), 2 (bob, class B, same day) and 3 (ann, class
  // B, 15 November). So "-u ann" keeps 1 and 3, "-c B" keeps 2 and 3, and both "ann" and "A" leave
  // only 1. No job ends on or after 16 November, hence the zeros for that -e case.
  struct Case {
    std::vector<std::string> args;
    const char* total;
  } cases[] = {
      {{"-u", "ann"}, "2 2"},
      {{"-c", "B"}, "2 2"},
      {{"-G", "staff"}, "3 3"},
      {{"-G", "wheel"}, "0 0"},
      {{"-j", "sched.example.org.2"}, "1 1"},
      {{"-a", "m1.example.org"}, "2 2"},
      {{"-s", "11/15/2023", "to", "all"}, "1 1"},
      {{"-s", "all", "to", "11/14/2023"}, "2 2"},
      {{"-s", "11/14/23"}, "3 3"},
      {{"-e", "11/16/2023"}, "0 0"},
      {{"-e", "all", "to", "11/14/2023"}, "2 2"},
      {{"-e", "11/15/2023", "to", "11/15/2023"}, "1 1"},
      {{"-u", "ann", "-c", "A"}, "1 1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The paths go last, so after "-s 11/14/23" they directly follow a date without "to"; the
    // total of 3 shows that they are still taken as files.
    args.push_back(first_);
    args.push_back(second_);
    RunResult r = run(args);
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_EQ(r.status, 0) << line << r.err;
    EXPECT_EQ(total(r.out), c.total) << line << "\n" << r.out;
  }
}

// Refusals and the usage options.
TEST_F(QvSummary, RefusalsAndUsage) {
  // The usage and the date note together, as a refusal prints them; -H puts the option list
  // between the two.
  const std::string usage =
      "qvsummary: Usage: qvsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
      "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d <section>] [-c "
      "<class>] [-u <user>] [<filelist>]\nDate can be specified as MM/DD/YYYY or as MM/DD/YY.\n";
  // The date cases fail at different steps: a missing word, a word that is no date ("soon"), a day
  // that does not exist (02/30) and an end before its start. Only "soon" gets the usage; the
  // others get a message of their own.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-s", "01/01/2006", "to", "12/31/2005"}, 1, "qvsummary: 2512-313 The date range specified is not valid.\n"},
      {{"-s", "all", "to"}, 1, "qvsummary: 2512-312 Missing date for -s or -e flag\n"},
      {{"-e"}, 1, "qvsummary: 2512-312 Missing date for -s or -e flag\n"},
      {{"-s", "02/30/2006"},
       1,
       "qvsummary: 2512-125 Unable to convert \"date = 02/30/2006\" to a valid date/time format.\n"},
      {{"-s", "soon"}, 1, usage},
      {{"-r", "fast"},
       1,
       "qvsummary: 2512-311 fast is not a valid option for the -r flag.\nValid options are: all, resource, "
       "throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n"},
      {{"-d", "year"},
       1,
       "qvsummary: 2512-318 year is not a valid option for the -d flag.\nValid options are: all, user, group, "
       "class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n"},
      {{"-z"}, 1, usage},
      {{"-u"}, 1, usage},
      {{"-a"}, 1, usage},
      {{"-?"}, 0, usage},
      {{"-u", "ann", "-?x"}, 0, usage},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_EQ(r.status, c.status) << line;
    // An exact match, so a refusal may not be followed by the usage or by any table.
    EXPECT_EQ(r.out, c.out) << line;
  }
  RunResult help = run({"-H"});
  EXPECT_EQ(help.status, 0);
  // Only the first line of the usage is taken, with its newline, and then the blank line; the date
  // note comes after the options here.
  EXPECT_EQ(help.out.rfind(usage.substr(0, usage.find('\n') + 1) + "\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("  -r   Adds a report"), std::string::npos) << help.out;
  RunResult version = run({"-v"});
  EXPECT_EQ(version.status, 0);
  // Checks just the name and its padding, since the rest of the line depends on the build.
  EXPECT_EQ(version.out.rfind("qvsummary        ", 0), 0u) << version.out;
}

// The long form prints one block per kept job and no tables.
TEST_F(QvSummary, TheLongForm) {
  // ann has one job in each file, so two blocks show that both the filter and the long form hold
  // beyond the first file.
  RunResult r = run({"-l", "-u", "ann", first_, second_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(countOf(r.out, "==================== Job "), 2) << r.out;
  EXPECT_NE(r.out.find("Job sched.example.org.3 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("TOTAL"), std::string::npos) << r.out;
}

}  // namespace
