// Filing steps and the whole-job actions of QmDaemon: spool clearing, user hold with its mail,
// not-run (and the waiting process told of it), and the machine states of a step filed while
// something is pending.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "qvapi/base/QvError.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Status.h"
#include "qvapi/process/LocalMailer.h"
#include "schedd/QmDaemon.h"
#include "qvapi/security/Munge.h"
#include "qvapi/transaction/MachineQueue.h"
#include "schedd/testing/ScheddStartdFakes.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// A daemon whose administrators are fixed by the test.
class AdminDaemon : public QmDaemon {
 public:
  std::vector<string> administrators() override { return {string("qvadmin1"), string("qvadmin2")}; }
};

class ScheddQueuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    d_ = std::make_unique<AdminDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
  }
  void TearDown() override {
    d_.reset();
    Machine::TEST_clearRegistry();
  }
  void open() {
    for (QvError* e : {d_->createReservationQueue(), d_->createJobQueue(), d_->createFairShareQueue()}) {
      ASSERT_EQ(e, nullptr);
    }
  }
  // The steps of the job queue file as a fresh scan reads them, by identifier.
  std::vector<std::pair<std::string, Step*>> storedSteps(std::vector<Job*>& keep) {
    std::vector<std::pair<std::string, Step*>> out;
    d_->jobQueue()->scan([&](Job* j) {
      j->get_ref("test");
      keep.push_back(j);
      for (int i = 0; i < j->stepList().size(); i++)
        out.emplace_back(j->stepList().step(i)->id().c_str(), j->stepList().step(i));
    });
    return out;
  }
  ScratchDir spool_;
  std::unique_ptr<AdminDaemon> d_;
};

TEST_F(ScheddQueuesTest, ClearSpoolDirectoryKeepsTheFilesOfStepsNotInTheTree) {
  open();
  // The tree holds steps 0 and 2 of job 21 (filed from a copy without step 1).
  QmJob* filed = makeJob(21, {{0}, {0}});
  filed->stepList().step(1)->setNumber(2);
  ASSERT_EQ(d_->insertJob(filed, 0), 0);
  QmJob* job = makeJob(21, {{0}, {0}, {0}});
  for (const char* f : {"ckpt.0", "ickpt.0", "ckpt.1", "ickpt.1", "ckpt.2", "ickpt.2", "jcf"})
    writeFile(spool_ / (std::string("job000021.") + f), "x");
  writeFile(spool_ / "job000022.jcf", "another job's");
  d_->clearSpoolDirectory(job);
  struct {
    const char* name;
    bool stays;
  } files[] = {{"job000021.ckpt.0", false}, {"job000021.ickpt.0", false}, {"job000021.ckpt.1", true},
               {"job000021.ickpt.1", true}, {"job000021.ckpt.2", false},  {"job000021.ickpt.2", false},
               {"job000021.jcf", false},    {"job000022.jcf", true}};
  for (auto& f : files) EXPECT_EQ(access((spool_ / f.name).c_str(), F_OK) == 0, f.stays) << f.name;
  job->rel_ref("test");
  filed->rel_ref("test");
}

TEST_F(ScheddQueuesTest, UserHoldStoresEveryStepAndMailsTheAdministratorsOnce) {
  // A mail program that keeps each message's arguments in a file of its own.
  ScratchDir mail;
  std::string prog = mail / "mail";
  writeFile(prog, "#!/bin/sh\nn=$(ls " + mail.path() +
                      " | grep -c '^sent')\n"
                      "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; cat; } > " +
                      mail.path() + "/sent$n\n");
  ASSERT_EQ(chmod(prog.c_str(), 0700), 0);
  string oldProgram = LocalMailer::program();
  LocalMailer::setProgram(prog.c_str());

  QmJob* a = makeJob(1, {{0}, {0}});
  QmJob* b = makeJob(2, {{0}});
  const char* owners[] = {"alice", "bob"};
  QmJob* jobs[] = {a, b};
  for (int i = 0; i < 2; i++) {
    auto* c = new Credential;
    c->userName = owners[i];
    jobs[i]->setCredential(c);
  }
  storeQueues(spool_.path(), {a, b}, {});
  open();
  d_->readJobQueue();
  ASSERT_EQ(d_->heldCount(), 0);
  QmDaemon::userHoldMails = 0;
  for (const char* id : {"alpha.1", "alpha.2"}) {
    string key(id);
    QmJob* j = d_->fetchJob(key);
    ASSERT_NE(j, nullptr) << id;
    d_->putJobOnUserHold(j);
  }
  LocalMailer::setProgram(oldProgram.c_str());

  std::string first = fileText(mail / "sent0"), second = fileText(mail / "sent1");
  EXPECT_EQ(first.rfind("-oi\n--\nqvadmin1\nqvadmin2\nalice\n", 0), 0u) << first;
  EXPECT_NE(first.find("Job will be placed on User Hold."), std::string::npos) << first;
  EXPECT_EQ(second.rfind("-oi\n--\nbob\n", 0), 0u) << "administrators only the first time:\n" << second;
  EXPECT_NE(access((mail / "sent2").c_str(), F_OK), 0);

  // Held in memory and counted, and so stored.
  EXPECT_EQ(d_->heldCount(), 3);
  EXPECT_EQ(d_->stateCount(0), 3);
  std::vector<Job*> keep;
  auto stored = storedSteps(keep);
  ASSERT_EQ(stored.size(), 3u);
  for (auto& [id, st] : stored) {
    EXPECT_EQ(st->stepVars().hold, StepVars::USER_HOLD) << id;
    EXPECT_EQ(st->flags & 0x10, 0x10) << id;
  }
  for (Job* j : keep) j->rel_ref("test");
  a->rel_ref("test");
  b->rel_ref("test");
}

TEST_F(ScheddQueuesTest, DontRunLeavesEveryStepNotRunWithItsReason) {
  open();
  QmJob* j = makeJob(8, {{0}, {0, StepVars::USER_HOLD}});
  j->stepList().step(0)->message = "earlier. ";
  ASSERT_EQ(d_->insertJob(j, 0), 0);
  ASSERT_EQ(d_->stateCount(0), 2);
  ASSERT_EQ(d_->heldCount(), 1);
  d_->dontRun(j, string("credentials are missing"));
  const char* messages[] = {"earlier. credentials are missing", "credentials are missing"};
  for (int i = 0; i < 2; i++) {
    Step* st = j->stepList().step(i);
    EXPECT_EQ(st->state(), 13) << i;
    EXPECT_EQ(st->completionCode, 1002) << i;
    EXPECT_STREQ(st->message.c_str(), messages[i]);
  }
  // Uncounted from idle and held, counted as not run.
  EXPECT_EQ(d_->stateCount(0), 0);
  EXPECT_EQ(d_->stateCount(13), 2);
  EXPECT_EQ(d_->heldCount(), 0);
  j->rel_ref("test");
}

// The process that submitted an interactive job waits on the job's notification port: not-run
// tells it each step's new state, also for a job that never reached the tree; a job without a
// notification port is logged as not told.
class DontRunTellsTest : public ScheddQueuesTest {
 protected:
  void SetUp() override {
    ScheddQueuesTest::SetUp();
    saved_ = MachineQueue::settings();
    MachineQueueSettings settings;
    settings.authenticator = &munge_;
    settings.senderCode = kOriginSchedd;
    settings.senderHost = "localhost";
    settings.localHost = "localhost";
    settings.connectTimeoutMs = 5000;
    MachineQueue::setSettings(settings);
  }
  void TearDown() override {
    ScheddQueuesTest::TearDown();
    MachineQueue::setSettings(saved_);
  }
  MungeAuthenticator munge_;
  MachineQueueSettings saved_;
};

TEST_F(DontRunTellsTest, TheWaitingProcessHearsEveryStepNotRun) {
  open();
  const struct {
    const char* what;
    int steps;
    bool filed;      // the job is in the tree
    bool listening;  // the job has a notification port its process listens on
  } cases[] = {
      {"a filed job of two steps", 2, true, true},
      {"a job that never reached the tree", 1, false, true},
      {"a job without a notification port", 1, true, false},
  };
  int number = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(D_ALWAYS | D_SCHEDD);
    FakeApi api;
    std::vector<StepSpec> steps(c.steps, StepSpec{0});
    QmJob* j = makeJob(++number, steps);
    j->type = Job::INTERACTIVE;
    j->submitHost = "127.0.0.1";
    j->commandPort = c.listening ? api.port() : 0;
    if (c.filed) {
      ASSERT_EQ(d_->insertJob(j, 0), 0);
    }
    d_->dontRun(j, string("the credentials are missing"));
    const std::string jobId = j->id().c_str();
    if (c.listening) {
      ASSERT_TRUE(api.awaitEvents(c.steps)) << log.text();
      std::vector<ApiEvent> ev = api.events();
      ASSERT_EQ(ev.size(), static_cast<size_t>(c.steps));
      for (int i = 0; i < c.steps; i++) {
        EXPECT_EQ(ev[i].jobId, jobId) << i;
        EXPECT_EQ(ev[i].stepId, jobId + "." + std::to_string(i)) << i;
        EXPECT_EQ(ev[i].state, STATE_NOTRUN) << i;
      }
      EXPECT_EQ(log.count("tellAPI: Sent state Not Run to 127.0.0.1."), c.steps) << log.text();
    } else {
      EXPECT_EQ(log.count("tellAPI: Unable to send state Not Run to 127.0.0.1."), 1) << log.text();
      EXPECT_TRUE(api.events().empty());
    }
    for (int i = 0; i < c.steps; i++) EXPECT_EQ(j->stepList().step(i)->state(), STATE_NOTRUN) << i;
    j->rel_ref("test");
  }
}

TEST_F(ScheddQueuesTest, StepFiledWhilePendingSetsItsBusyMachinesRunning) {
  struct Case {
    int stepState;
    int machineState;
    int after;
  } cases[] = {
      {5, 6, 4}, {5, 7, 4},   {6, 6, 4}, {6, 7, 4}, {7, 6, 4}, {7, 7, 4},
      {5, 2, 2}, {7, 10, 10}, {2, 6, 6}, {4, 7, 7}, {1, 6, 6},
  };
  open();
  int number = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stepState << "/" << c.machineState);
    QmJob* j = makeJob(++number, {{c.stepState, 0, {"m1", "m2"}}});
    Step* st = j->stepList().step(0);
    st->machineStatus("m1")->state(c.machineState);
    st->machineStatus("m2")->state(Status::RUNNING);
    ASSERT_EQ(d_->insertJob(j, 0), 0);
    EXPECT_EQ(st->machineStatus("m1")->state(), c.after);
    EXPECT_EQ(st->machineStatus("m2")->state(), Status::RUNNING);
    j->rel_ref("test");  // the trees keep it until the daemon goes
  }
}

TEST_F(ScheddQueuesTest, QueueFilesAre0660WhateverTheMaskAndTheMaskIsRestored) {
  const mode_t saved = umask(027);
  open();
  const mode_t after = umask(saved);
  EXPECT_EQ(after, 027u);
  d_.reset();  // the queues are closed: the index files are written
  for (const char* q : {"job_queue", "reservation_queue", "fair_share_queue"}) {
    for (const char* ext : {".dir", ".pag"}) {
      struct stat sb {};
      const std::string f = spool_ / (std::string(q) + ext);
      ASSERT_EQ(stat(f.c_str(), &sb), 0) << f;
      EXPECT_EQ(sb.st_mode & 07777, 0660u) << f;
    }
  }
}

}  // namespace
