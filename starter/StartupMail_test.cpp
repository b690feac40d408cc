/*
 * Checks when a start-up mail is wanted and what its text looks like, comparing the composed mail
 * byte for byte without delivering it. The first test runs a table of settings through the
 * decision alone. The text tests share a fixture that builds one job with one step, and pass a
 * mailer to the header and body functions, which fill it in call order. Recipients, subject and
 * body are then read back from that same mailer.
 */
#include "starter/StartupMail.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/process/Mailer.h"

namespace {

// A mailer whose send() reports success and delivers nothing, so the tests can look at what was
// composed.
class KeptMailer : public Mailer {
 public:
  int send() override { return 0; }
};

// The credential flag changes the answer only for NOTIFY_ERROR: false gives no mail, true gives
// one. A tracker program overrides even that, as the last row shows, and the unknown setting -1
// counts as no mail.
TEST(StartupMailTest, NotificationAndTrackerDecideWhetherTheStartIsMailed) {
  struct Case {
    int notification;
    const char* tracker;
    bool credentialProblem;
    bool mailed;
  } cases[] = {
      {StepVars::NOTIFY_ALWAYS, "", false, true},
      {StepVars::NOTIFY_START, "", false, true},
      {StepVars::NOTIFY_ERROR, "", false, false},
      {StepVars::NOTIFY_ERROR, "", true, true},
      {StepVars::NOTIFY_NEVER, "", true, false},
      {StepVars::NOTIFY_COMPLETE, "", true, false},
      {-1, "", false, false},
      {StepVars::NOTIFY_ALWAYS, "/bin/track", false, false},
      {StepVars::NOTIFY_START, "/bin/track", false, false},
      {StepVars::NOTIFY_ERROR, "/bin/track", true, false},
  };
  for (const Case& c : cases) {
    // Fresh variables for each row, so no setting carries over from the row before.
    StepVars v;
    v.notification = c.notification;
    v.tracker = c.tracker;
    EXPECT_EQ(startup_mail::wantsStartupMail(v, c.credentialProblem), c.mailed)
        << c.notification << " " << c.tracker << " " << c.credentialProblem;
  }
}

// The fixture holds a reference on the job from SetUp to TearDown and never deletes the step or
// the credential itself.
class StartupMailText : public ::testing::Test {
 protected:
  void SetUp() override {
    // The submission time is printed in local time, so the zone is pinned: queue date 86400, one
    // day after the epoch, must read Fri Jan  2 00:00:00 1970 on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    job_ = new Job;
    job_->get_ref("test");
    job_->name = "sample";
    job_->submitHost = "subhost";
    job_->queueDate = 86400;
    auto* c = new Credential;
    c->userName = "alice";
    job_->setCredential(c);
    step_ = new Step;
    step_->setName("first");
    job_->stepList().addStep(step_);
  }
  void TearDown() override { job_->rel_ref("test"); }
  Job* job_ = nullptr;
  Step* step_ = nullptr;
};

// The owner at the submitting host, or the notify user alone; the header and a serial
// step's lines, each label right-aligned in 18 columns.
TEST_F(StartupMailText, HeaderAndSerialLinesGoToTheOwnerOrTheNotifyUser) {
  KeptMailer m;
  ASSERT_EQ(startup_mail::startupMailHeader(*job_, *step_, m), 1);
  startup_mail::serialStartupBody(m, "/home/alice/job.sh", "node1", "x86_64", "Linux");
  ASSERT_EQ(m.recipients().size(), 1u);
  EXPECT_STREQ(m.recipients()[0].c_str(), "alice@subhost");
  EXPECT_STREQ(m.subject().c_str(), "sample");
  // The step's id is taken from the step, so this checks where the id appears and not how it is
  // formed.
  const std::string want =
      "\nQorvane Job Step: first\n"
      "Your job step, \"" +
      std::string(step_->id().c_str()) +
      "\" has started.\n\n"
      "Starter Information:\n"
      "        Submitted: Fri Jan  2 00:00:00 1970\n"
      "       Executable: /home/alice/job.sh\n"
      "    Job Step Type: NonParallel\n"
      "     Machine Name: node1\n"
      "     Architecture: x86_64\n"
      " Operating System: Linux\n";
  EXPECT_EQ(std::string(m.body().c_str()), want);

  // A second mailer is needed because the first already holds the owner's address and text. The
  // notify user's address must come out unchanged, with no "@subhost" added.
  step_->stepVars().notifyUser = "bob@example.org";
  KeptMailer n;
  ASSERT_EQ(startup_mail::startupMailHeader(*job_, *step_, n), 1);
  EXPECT_STREQ(n.recipients()[0].c_str(), "bob@example.org");
}

// A parallel step's lines after the header: the master's executable, the type, the number of
// task hosts and each host under a 30-column heading, one line per task (a host running two
// tasks is listed twice).
TEST_F(StartupMailText, ParallelLinesListEveryTaskHostUnderTheHeading) {
  const struct {
    const char* what;
    std::vector<string> hosts;
    std::string count, list;
  } cases[] = {
      {"two machines", {"ex1", "ex2"}, "2", "ex1                           \nex2                           \n"},
      {"two tasks on one machine",
       {"ex1", "ex1", "ex2"},
       "3",
       "ex1                           \nex1                           \nex2                           \n"},
      {"a long host name is not cut",
       {"a-host-name-longer-than-thirty-columns.example"},
       "1",
       "a-host-name-longer-than-thirty-columns.example\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No header is written here, so the body must hold the parallel lines alone.
    KeptMailer m;
    startup_mail::parallelStartupBody(m, "/home/alice/master.sh", c.hosts);
    // Thirty columns is a minimum width: "ex1" is padded with 27 blanks, while the 46-character
    // name is printed whole with no padding.
    const std::string want =
        "       Executable: /home/alice/master.sh\n"
        "    Job Step Type: Parallel\n"
        "  Number of Tasks: " +
        c.count +
        "\n"
        "Host Name:                    \n"
        "------------------------------\n" +
        c.list;
    EXPECT_EQ(std::string(m.body().c_str()), want);
  }
}

}  // namespace
