// Owner notification: which events are mailed under each notification setting, the time
// lines, the completion body, who receives the mail, and the Globus state codes.
#include "schedd/ScheddNotify.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qvapi/model/Credential.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/process/LocalMailer.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// A mailer that keeps the message.
class KeptMailer : public Mailer {
 public:
  int send() override { return 0; }
};

TEST(ScheddNotifyTest, NotificationSettingDecidesWhichEventsAreMailed) {
  using N = ScheddNotify;
  struct Case {
    int notification, mailId, state, code;
    bool error, mailed;
  } cases[] = {
      // always: everything
      {StepVars::NOTIFY_ALWAYS, N::JOB_COMPLETION, STATE_VACATED, 0, false, true},
      // error: a clean completion no, killed by a signal yes, not-run yes, errors yes
      {StepVars::NOTIFY_ERROR, N::JOB_COMPLETION, STATE_COMPLETED, 0x0300, false, false},
      {StepVars::NOTIFY_ERROR, N::JOB_COMPLETION, STATE_COMPLETED, 9, false, true},
      {StepVars::NOTIFY_ERROR, N::JOB_NOT_RUNNABLE, STATE_NOTRUN, 0, false, true},
      {StepVars::NOTIFY_ERROR, N::JOB_COMPLETION, STATE_REMOVED, 0, false, false},
      {StepVars::NOTIFY_ERROR, N::JOB_COMPLETION, STATE_REMOVED, 0, true, true},
      {StepVars::NOTIFY_ERROR, N::JOB_MAX_REJECTS, STATE_REJECTED, 0, false, true},
      {StepVars::NOTIFY_ERROR, N::COMPLETE_NONRESTARTABLE, STATE_REMOVED, 0, false, true},
      // complete: completion, not-run and max-rejects; a clean vacate no
      {StepVars::NOTIFY_COMPLETE, N::JOB_COMPLETION, STATE_COMPLETED, 0, false, true},
      {StepVars::NOTIFY_COMPLETE, N::JOB_NOT_RUNNABLE, STATE_NOTRUN, 0, false, true},
      {StepVars::NOTIFY_COMPLETE, N::JOB_MAX_REJECTS, STATE_REMOVED, 0, false, true},
      {StepVars::NOTIFY_COMPLETE, N::JOB_COMPLETION, STATE_VACATED, 0, false, false},
      {StepVars::NOTIFY_COMPLETE, N::JOB_COMPLETION, STATE_VACATED, 0, true, true},
      // start, never, negative: nothing, even for ids 0 and 3
      {StepVars::NOTIFY_START, N::COMPLETE_NONRESTARTABLE, STATE_REMOVED, 0, true, false},
      {StepVars::NOTIFY_NEVER, N::JOB_MAX_REJECTS, STATE_REJECTED, 0, true, false},
      {-1, N::JOB_COMPLETION, STATE_COMPLETED, 9, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.notification << "/" << c.mailId << "/" << c.state << "/" << c.code << "/"
                                    << c.error);
    EXPECT_EQ(N::wantsMail(c.notification, c.mailId, c.state, c.code, c.error), c.mailed);
  }
}

TEST(ScheddNotifyTest, TimeLineRightAlignsTheLabelAndSplitsDays) {
  KeptMailer m;
  ScheddNotify::mailFormatTime(m, "Real Time:", 90061);
  ScheddNotify::mailFormatTime(m, "Total Starter Time:", 59);
  EXPECT_STREQ(m.body().c_str(),
               "               Real Time:   1 01:01:01\n"
               "      Total Starter Time:   0 00:00:59\n");
}

TEST(ScheddNotifyTest, GlobusStateCodes) {
  struct Case {
    int state, code;
  } cases[] = {{2, 2}, {3, 2},   {4, 2},   {21, 2}, {6, 4}, {10, 4}, {12, 4}, {16, 4}, {23, 4},
               {8, 8}, {20, 16}, {22, 16}, {0, 1},  {5, 1}, {9, 1},  {11, 1}, {19, 1}};
  for (const Case& c : cases) EXPECT_EQ(ScheddNotify::globusStateCode(c.state), c.code) << c.state;
}

TEST(ScheddNotifyTest, NotifyUserMustBeAPlainAddress) {
  for (const char* ok : {"alice", "alice@example.org", "a.b+c@x"})
    EXPECT_TRUE(ScheddNotify::acceptableNotifyUser(string(ok))) << ok;
  for (const char* bad : {"", "-oQ/tmp", "alice bob", "alice\nBcc: x", "a\tb"})
    EXPECT_FALSE(ScheddNotify::acceptableNotifyUser(string(bad))) << bad;
}

class ScheddNotifyMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    prog_ = dir_ / "mail.sh";
    writeFile(prog_, "#!/bin/sh\nn=$(ls " + mail_.path() +
                         " | grep -c '^sent')\n"
                         "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; cat; } > " +
                         mail_.path() + "/sent$n\n");
    ASSERT_EQ(chmod(prog_.c_str(), 0700), 0);
    old_ = LocalMailer::program();
    LocalMailer::setProgram(prog_.c_str());
    job_ = makeJob(3, {{STATE_REMOVE_PENDING, 0, {"ex1"}}});
    auto* c = new Credential;
    c->userName = "alice";
    job_->setCredential(c);
    job_->submitHost = "subhost";
    job_->queueDate = 86400;
    Step* st = job_->stepList().step(0);
    st->completionTime = 86400 + 90061;
    st->message = "root";
    st->dispatchCount = 2;
    st->stepVars().notification = StepVars::NOTIFY_ALWAYS;
    s_ = new ScheddStep(st);
    s_->get_stepRef("test");
  }
  void TearDown() override {
    s_->rel_stepRef("test");
    job_->rel_ref("test");
    LocalMailer::setProgram(old_.c_str());
  }
  ScratchDir dir_, mail_;
  std::string prog_;
  string old_;
  QmJob* job_ = nullptr;
  ScheddStep* s_ = nullptr;
};

TEST_F(ScheddNotifyMailTest, RemovedStepGetsTheCanceledByLineAndTheOwnerAtTheSubmittingHost) {
  ScheddNotify::notifyUser(s_, ScheddNotify::JOB_COMPLETION, STATE_REMOVED);
  std::string m = fileText(mail_ / "sent0");
  EXPECT_EQ(m.rfind("-oi\n--\nalice@subhost\n", 0), 0u) << m;
  EXPECT_NE(m.find("Subject: job3\n"), std::string::npos) << m;
  EXPECT_NE(m.find("This job step was dispatched to run 2 time(s).\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Submitted at: Fri Jan  2 00:00:00 1970\n"), std::string::npos) << m;
  EXPECT_NE(m.find("The job step was canceled by root at: Sat Jan  3 01:01:01 1970\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Exited at: Sat Jan  3 01:01:01 1970\n               Real Time:   1 01:01:01\n"), std::string::npos)
      << m;
  EXPECT_STREQ(s_->step->message.c_str(), "") << "the text is used once";
}

// A step keeps its last state (running, complete pending) while its end is mailed: the mail
// of a completion says when it completed, any other end when it exited.
TEST_F(ScheddNotifyMailTest, CompletionMailSaysCompletedAtOnlyForACompletedStep) {
  struct Case {
    int kept, ended;
    const char* line;
  } cases[] = {
      {STATE_RUNNING, STATE_COMPLETED, "Completed at: Sat Jan  3 01:01:01 1970\n"},
      {STATE_COMPLETE_PENDING, STATE_COMPLETED, "Completed at: Sat Jan  3 01:01:01 1970\n"},
      {STATE_VACATE_PENDING, STATE_VACATED, "Exited at: Sat Jan  3 01:01:01 1970\n"},
      {STATE_REMOVE_PENDING, STATE_REMOVED, "Exited at: Sat Jan  3 01:01:01 1970\n"},
  };
  for (const Case& c : cases) {
    s_->step->setState(c.kept);
    KeptMailer m;
    m.initialize("alice", "", "job3");
    ScheddNotify::mailJobCompletion(s_, m, c.ended);
    const std::string body = m.body().c_str();
    EXPECT_NE(body.find(c.line), std::string::npos) << c.kept << " " << c.ended << "\n" << body;
    EXPECT_EQ(body.find(std::string(c.line).find("Completed") == 0 ? "Exited at:" : "Completed at:"), std::string::npos)
        << body;
  }
}

TEST_F(ScheddNotifyMailTest, NotifyUserGetsTheMailWithoutAHostAndABadOneGetsNone) {
  s_->step->stepVars().notifyUser = "bob@example.org";
  EXPECT_EQ(ScheddNotify::sendMail(s_, ScheddNotify::JOB_COMPLETION, STATE_REMOVED), 1);
  EXPECT_EQ(fileText(mail_ / "sent0").rfind("-oi\n--\nbob@example.org\n", 0), 0u);
  s_->step->stepVars().notifyUser = "-oQ/tmp/x";
  EXPECT_EQ(ScheddNotify::sendMail(s_, ScheddNotify::JOB_COMPLETION, STATE_REMOVED), -1);
  EXPECT_NE(access((mail_ / "sent1").c_str(), F_OK), 0);
}

TEST_F(ScheddNotifyMailTest, NoMailForInteractiveJobsRemovalsBeforeRunOrStepStart) {
  ScheddNotify::notifyUser(s_, ScheddNotify::JOB_START, STATE_RUNNING);
  s_->stepFlags |= ScheddStep::REMOVED_BEFORE_RUN;
  ScheddNotify::notifyUser(s_, ScheddNotify::JOB_COMPLETION, STATE_REMOVED);
  s_->stepFlags = 0;
  job_->type = Job::INTERACTIVE;
  ScheddNotify::notifyUser(s_, ScheddNotify::JOB_COMPLETION, STATE_REMOVED);
  EXPECT_NE(access((mail_ / "sent0").c_str(), F_OK), 0);
}

TEST_F(ScheddNotifyMailTest, NonrestartableMailAddsItsLineToTheFirstMachine) {
  KeptMailer m;
  m.initialize("alice", "", "job3");
  ScheddNotify::mailCompleteNonrestartable(s_, m);
  ASSERT_FALSE(s_->machineStatus.empty());
  ASSERT_NE(s_->machineStatus[0], nullptr);
  EXPECT_NE(m.body().find("\tNon restartable completion state.\n"), std::string::npos) << m.body().c_str();
}

}  // namespace
