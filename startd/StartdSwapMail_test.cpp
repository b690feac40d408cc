// The administrators' mails about a step that could not be swapped out or in for a context
// switch and about a status file that could not be written, sent through the mail program (the
// recording stand-in here), and the starter table's listing in the log.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/process/LocalMailer.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

namespace {

using element_test::LogCapture;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A step of job sub.example.7 owned by alice, submitted from submitHost, initialised for the
// machine "localhost" of the startd in force. The caller releases the reference.
StartdStep* makeStep(const char* submitHost) {
  Job* job = new Job();
  job->get_ref("test");
  job->setNumber(7);
  job->setScheddHost("sub.example");
  job->submitHost = submitHost;
  auto* c = new Credential();
  c->userName = "alice";
  c->uid = 1234;
  job->setCredential(c);
  auto* step = new StartdStep(0);
  step->setNumber(0);
  step->addMachineStatus("localhost");
  job->addStep(step);
  step->get_ref("test");
  job->rel_ref("test");
  EXPECT_EQ(step->initialize(), 0);
  return step;
}

class SwapMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mailDir_ = config_.dir() + "/mail";
    std::filesystem::create_directories(mailDir_);
    setenv("FAKE_MAIL_DIR", mailDir_.c_str(), 1);
    oldProgram_ = LocalMailer::program().c_str();
    LocalMailer::setProgram(QV_BIN_DIR "/qv_mail_recorder");
    log_ = config_.write("StartLog", "first line\nsecond line\nthird line\n");
    auto* set = new ConfigSet();
    ASSERT_EQ(set->load(config_
                            .write("Qorva_config", "QORVA_ADMIN = qvadmin1 qvadmin2\nSTARTD_LOG = " + log_ +
                                                       "\nADMIN_MAIL_LOG_LINES = 2\n")
                            .c_str()),
              0);
    ConfigSet::install(set);
    startd_.TEST_setMachineName("localhost");
    startd_.TEST_setExecuteDirectory(config_.dir().c_str());
  }
  void TearDown() override {
    ConfigSet::TEST_uninstall();
    LocalMailer::setProgram(oldProgram_.c_str());
    unsetenv("FAKE_MAIL_DIR");
    std::filesystem::remove_all(mailDir_);
  }
  int mails() const {
    int n = 0;
    while (access((mailDir_ + "/mail." + std::to_string(n + 1)).c_str(), F_OK) == 0) n++;
    return n;
  }
  std::string mail(int n) const { return readFile(mailDir_ + "/mail." + std::to_string(n)); }

  ConfigTestFiles config_;
  std::string mailDir_, log_, oldProgram_;
  Startd startd_;
};

// Each mail names the step and this machine, says what failed by the last result (nothing for
// a success or a step already ending), and quotes the last lines of the startd's log.
TEST_F(SwapMailTest, AFailedSwapMailsTheAdministratorsWhatFailed) {
  struct Case {
    const char* what;
    bool out;  // stopErrorMail, else resumeErrorMail
    int result;
    const char* reason;
  } cases[] = {
      {"stop, process state", true, 2,
       "The process tracking kernel extension was unable to stop\nthe job step's processes.\n"},
      {"stop, adapter windows", true, 1, "The job step's adapter windows could not be disabled.\n"},
      {"stop, ending step", true, 3, ""},
      {"stop, no failure", true, 0, ""},
      {"resume, process state", false, 2,
       "The process tracking kernel extension was unable to continue\nthe job step's processes.\n"},
      {"resume, adapter windows", false, 1, "The job step's adapter windows could not be enabled.\n"},
      {"resume, terminated step", false, 3, ""},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartdStep* step = makeStep("client.example");
    // The other result is set to a failure too: only the one of the operation is reported.
    if (c.out)
      step->TEST_setStopResumeResults(c.result, 2);
    else
      step->TEST_setStopResumeResults(1, c.result);
    LogCapture log(D_ALWAYS | D_STARTD);
    if (c.out)
      step->stopErrorMail();
    else
      step->resumeErrorMail();
    EXPECT_EQ(log.count(c.out ? "Reporting job suspension failure to administrators."
                              : "Reporting job resumption failure to administrators."),
              1);
    ASSERT_EQ(mails(), ++sent);
    const std::string expected =
        std::string("to qvadmin1\nto qvadmin2\n----\n") + "To: qvadmin1, qvadmin2\nSubject: Qorvane Problem\n\n" +
        "Step sub.example.7.0 cannot be swapped " + (c.out ? "out" : "in") +
        " for a context\nswitch on machine localhost.\n" + c.reason + "second line\nthird line\n";
    EXPECT_EQ(mail(sent), expected);
    step->rel_ref("test");
  }
}

// A log that cannot be read is said so in the mail, which still goes.
TEST_F(SwapMailTest, AnUnreadableLogIsSaidSoInTheMail) {
  unlink(log_.c_str());
  StartdStep* step = makeStep("client.example");
  step->TEST_setStopResumeResults(2, 0);
  step->stopErrorMail();
  ASSERT_EQ(mails(), 1);
  EXPECT_NE(mail(1).find("Can't open " + log_ + ", unable to append lines from " + log_ + "\n"), std::string::npos)
      << mail(1);
  step->rel_ref("test");
}

// A preemption and its resume, and a time slice's stop and resume, that succeed or meet an
// ending step mail nobody.
TEST_F(SwapMailTest, StopsAndResumesThatDoNotFailSendNoMail) {
  struct Case {
    const char* what;
    int state;  // the startd's state word
    int stopRc;
  } cases[] = {{"running", StartdStep::RUNNING, 0}, {"being killed", StartdStep::KILLING, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartdStep* step = makeStep("client.example");
    step->machineStatusEntry()->state(Status::RUNNING);
    step->change_state(c.state);
    EXPECT_EQ(step->stop(0), c.stopRc);
    EXPECT_EQ(step->resume(), 0);
    if (c.state == StartdStep::RUNNING) {
      // No starter: the orders are logged as not sent, the step is stopped and resumed.
      EXPECT_EQ(step->preempt(), 0);
      EXPECT_EQ(step->stopped(), 1);
      EXPECT_EQ(step->unpreempt(), 0);
      EXPECT_EQ(step->stopped(), 0);
    }
    step->rel_ref("test");
  }
  EXPECT_EQ(mails(), 0);
}

// The listing: a heading, then one line per step with its starter, submitting machine, owner,
// state and flag words, id and state time; a step without job or id shows "None".
TEST_F(SwapMailTest, TheStarterTableListsEveryStep) {
  StarterTable& table = startd_.starterTable();
  StartdStep* known = makeStep("client.example");
  known->TEST_setStarterPid(4321);
  known->change_state(StartdStep::RUNNING);
  known->setFlag(StartdStep::STARTER_STARTED | StartdStep::DELIVERED);
  StartdStep* bare = new StartdStep(StartdStep::REBUILT_ENDED);
  bare->get_ref("test");
  table.TEST_insert(known);
  table.TEST_insert(bare);
  LogCapture log;
  table.display_table();
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_NE(log.lines()[0].find("Starter Table: \n"), std::string::npos);
  EXPECT_EQ(log.lines()[1], "StarterPid = 4321, ClientMachine = client.example, user = alice, State = 2, Flags = " +
                                std::to_string(StartdStep::STARTER_STARTED | StartdStep::DELIVERED) +
                                ", sid = sub.example.7.0, StateTimer = " + std::to_string(known->stateTimer()) + "\n");
  EXPECT_EQ(log.lines()[2], "StarterPid = 0, ClientMachine = None, user = , State = 1, Flags = " +
                                std::to_string(StartdStep::REBUILT_ENDED) + ", sid = None, StateTimer = 0\n");

  // A job submitted from no named machine shows "None" too.
  StartdStep* local = makeStep("");
  StarterTable other;
  other.TEST_insert(local);
  LogCapture again;
  other.display_table();
  ASSERT_EQ(again.lines().size(), 2u);
  EXPECT_EQ(again.count("ClientMachine = None, user = alice,"), 1);
  known->rel_ref("test");
  bare->rel_ref("test");
  local->rel_ref("test");
}

// The machine report counts the jobs of the listed steps that are not preempted.
TEST_F(SwapMailTest, TheJobKeysLeaveOutPreemptedSteps) {
  StarterTable& table = startd_.starterTable();
  const struct { int key, status; } steps[] = {{11, Status::RUNNING}, {12, Status::PREEMPTED}, {13, Status::READY}};
  for (const auto& k : steps) {
    StartdStep* s = makeStep("client.example");
    s->jobKey = k.key;
    s->machineStatusEntry()->state(k.status);
    table.TEST_insert(s);
    s->rel_ref("test");
  }
  EXPECT_EQ(table.jobKeys(), (std::vector<int>{11, 13}));
}

}  // namespace

namespace {

// A status file that cannot be written drains the startd each time; only the first such error
// mails the administrators, with the last lines of the startd's log between the framing lines,
// until a resume, after which the next error mails again.
TEST_F(SwapMailTest, StatusFileErrorsDrainEachTimeAndMailOnceUntilAResume) {
  LogCapture log(D_ALWAYS | D_STARTD);
  startd_.handleIOerror("first");
  startd_.handleIOerror("second");
  EXPECT_EQ(log.count("a step status file could not be written; the startd is drained."), 2);
  EXPECT_EQ(log.count("Got DRAIN command."), 2);
  EXPECT_EQ(log.count("Reporting file I/O error to administrators."), 1);
  EXPECT_NE(startd_.starterTable().globalState() & StarterTable::DRAIN, 0);
  ASSERT_EQ(mails(), 1);
  const std::string body = mail(1);
  const std::string head = "to qvadmin1\nto qvadmin2\n----\nTo: qvadmin1, qvadmin2\nSubject: Qorvane Problem\n\n";
  EXPECT_EQ(body.rfind(head, 0), 0u) << body;
  const std::string quoted =
      " daemon on \"localhost\" is being drained.\n\n*** The last 2 lines of the \"StartLog\" logfile follow: "
      "***\n\nsecond line\nthird line\n\n *** End of the last 2 lines of the \"StartLog\" logfile ***\n";
  EXPECT_NE(body.find("StartLog Error attempting to write a status file on \"localhost\"\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find(quoted), std::string::npos) << body;
  EXPECT_EQ(body.find("first line"), std::string::npos) << body;

  startd_.starterTable().resume();
  EXPECT_EQ(startd_.starterTable().globalState() & StarterTable::DRAIN, 0);
  startd_.handleIOerror("third");
  EXPECT_EQ(mails(), 2);
  EXPECT_NE(startd_.starterTable().globalState() & StarterTable::DRAIN, 0);
}

}  // namespace
