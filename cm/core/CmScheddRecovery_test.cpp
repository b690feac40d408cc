// A schedd coming back, in-process: the steps it reports again survive and the others end;
// a failed request for all its jobs is sent again with every step marked again while the
// schedd is up and dropped when it is down; a second reset while one request is out queues
// none; the queue-enable (118) and reservation (131) requests take any answer as done.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmScheddRecovery.h"
#include "qvapi/model/StepState.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

class CmScheddRecovery : public cm_test::CmClusterTest {
 protected:
  // The schedd's copy of job `number` with its one step in state.
  static cmJob* copy(int number, int state) {
    auto* j = new cmJob();
    j->get_ref("test");
    j->setScheddHost("hostA");
    j->setNumber(number);
    j->queueDate = qv_time() - 100;
    auto* cred = new Credential();
    cred->userName = "alice";
    j->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(state);
    j->addStep(s);
    return j;
  }
  bool known(const std::string& id) {
    cmStep* s = c_->findStep(id.c_str());
    if (s != nullptr) s->rel_ref("test");
    return s != nullptr;
  }
  int marked(std::vector<cmStep*> steps) {
    int n = 0;
    for (cmStep* s : steps) n += (s->queue_flags & cmStep::VERIFY) != 0;
    return n;
  }
  // SEND_ALL_JOBS against a schedd that answers with jobs (released here), cut short when
  // asked; the exchange's status comes back.
  int sendAllJobs(std::vector<cmJob*> jobs, bool cut) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetRecordStream schedd(new FileDesc(fds[1]), true, QvStream::ENCODE);
    // The answer waits in the socket before the request is sent.
    for (cmJob* j : jobs) {
      RouteWordScope scope(schedd, routeWord(kOriginSchedd, kOriginNegotiator, tx::SendAllJobs));
      Element* e = j;
      EXPECT_TRUE(schedd.route(e));
      j->rel_ref("test");
    }
    if (!cut) {
      Element* end = Element::allocate_int(29);
      EXPECT_TRUE(schedd.route(end));
      end->deallocate();
    }
    EXPECT_TRUE(schedd.endofrecord(1));
    // A list cut short ends with the connection, not with a wait for more.
    if (cut) {
      EXPECT_EQ(shutdown(fds[1], SHUT_WR), 0);
    }
    auto* tx = new SendAllJobsCommand(machine("hostA"));
    tx->get_ref("test");
    int status = 0;
    {
      NetRecordStream mine(new FileDesc(fds[0]), true, QvStream::ENCODE);
      mine.setControlWord(routeWord(kOriginSchedd, kOriginNegotiator, tx::SendAllJobs));
      status = tx->executeCommand(&mine);
    }
    tx->rel_ref("test");
    return status;
  }
};

TEST_F(CmScheddRecovery, StepsReportedAgainSurviveAndTheOthersEnd) {
  cmMachine* a = upMachine("hostA", 0);
  cmStep* running = step(1, STATE_RUNNING, {machine("hostB")});
  cmStep* idle = step(2, STATE_IDLE);
  step(3, STATE_IDLE);
  for (cmStep* s : {running, idle}) s->get_ref("test");
  a->setFlag(cmMachine::SENDALL_ACTIVE);
  c_->lockQueues("test");
  a->set_verify_on();
  c_->unlockQueues("test");
  ASSERT_EQ(marked({running, idle}), 2);

  std::vector<cmJob*> jobs{copy(1, STATE_RUNNING), copy(2, STATE_IDLE)};
  c_->lockQueues("test");
  c_->process_received_steps(jobs);
  a->verify_steps();
  c_->unlockQueues("test");

  EXPECT_TRUE(known("hostA.1.0"));
  EXPECT_TRUE(known("hostA.2.0"));
  EXPECT_FALSE(known("hostA.3.0")) << log();
  EXPECT_EQ(count("Step hostA.3.0 was not reported again by schedd hostA; terminating it"), 1);
  EXPECT_EQ(count("was not reported again"), 1);
  EXPECT_EQ(marked({running, idle}), 0);
  EXPECT_EQ(running->state(), STATE_RUNNING);
  EXPECT_EQ(idle->state(), STATE_IDLE);
  EXPECT_FALSE(a->hasFlag(cmMachine::SENDALL_ACTIVE));
  for (cmStep* s : {running, idle}) s->rel_ref("test");
}

TEST_F(CmScheddRecovery, AFailedRequestIsSentAgainOnlyWhileTheScheddIsUp) {
  cmMachine* a = upMachine("hostA", 0);
  cmStep* s1 = step(1, STATE_IDLE);
  cmStep* s2 = step(2, STATE_RUNNING, {machine("hostB")});
  a->setFlag(cmMachine::SENDALL_ACTIVE);
  auto* tx = new SendAllJobsCommand(a);
  tx->get_ref("test");

  // Up: every step is marked again (one was reported before the exchange broke).
  s1->queue_flags &= ~cmStep::VERIFY;
  s2->queue_flags |= cmStep::VERIFY;
  EXPECT_EQ(tx->reInit(1), 1);
  EXPECT_EQ(marked({s1, s2}), 2);
  EXPECT_EQ(count("Resending SendAllJobs to hostA"), 1) << log();

  // Down: dropped, and nothing is left marked.
  a->clearFlag(cmMachine::SCHEDD_UP);
  EXPECT_EQ(tx->reInit(2), 0);
  EXPECT_EQ(marked({s1, s2}), 0);
  EXPECT_FALSE(a->hasFlag(cmMachine::SENDALL_ACTIVE));
  EXPECT_EQ(count("Canceling SendAllJobs because schedd on hostA is down"), 1);
  tx->rel_ref("test");
}

// Answers that are not filed: a list cut short (the exchange fails, to be sent again) and a
// schedd that went down meanwhile (done, nothing to resend). Neither keeps a job.
TEST_F(CmScheddRecovery, JobsOfAnExchangeThatIsNotFiledAreDropped) {
  struct Case {
    const char* what;
    bool cut;
    bool up;
    bool done;
    const char* line;
  } cases[] = {
      {"cut short", true, true, false, "receive_steps: the job list from hostA could not be read"},
      {"schedd down", false, false, true, "Not continuing SendAllJobs because schedd on hostA went down."},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmMachine* a = upMachine("hostA", 0);
    if (!k.up) a->clearFlag(cmMachine::SCHEDD_UP);
    const int n = number++;
    const int status = sendAllJobs({copy(n, STATE_IDLE)}, k.cut);
    EXPECT_EQ(status != 0, k.done) << log();
    EXPECT_FALSE(known("hostA." + std::to_string(n) + ".0"));
    EXPECT_EQ(count(k.line), 1);
    EXPECT_EQ(count("SendAllJobsCommand:Deleting cm job hostA." + std::to_string(n) + " because schedd is down"), 1);
  }
}

TEST_F(CmScheddRecovery, ASecondResetWhileARequestIsOutQueuesNone) {
  cmMachine* a = upMachine("hostA", 0);
  a->setLastKnownVersion(89);  // no reservation request either
  a->setFlag(cmMachine::SENDALL_ACTIVE);
  cmStep* s = step(1, STATE_IDLE);
  s->queue_flags &= ~cmStep::VERIFY;
  c_->lockQueues("test");
  a->schedd_reset();
  c_->unlockQueues("test");
  EXPECT_EQ(count("New Send All Command not queued for machine hostA because one is already active."), 1) << log();
  EXPECT_EQ(count("SendAllReservations will not be sent to backlevel Schedd on hostA."), 1);
  EXPECT_EQ(s->queue_flags & cmStep::VERIFY, 0) << "the request out marked the steps already";
}

TEST_F(CmScheddRecovery, AnyAnswerCompletesTheQueueEnableAndTheReservationRequest) {
  upMachine("hostA", 0);
  for (int answer : {1, 0, -3}) {
    for (int which = 0; which < 2; which++) {
      SCOPED_TRACE(std::to_string(answer) + (which == 0 ? " 118" : " 131"));
      OutboundTransAction* tx = nullptr;
      if (which == 0)
        tx = new EnableNegotiatorQueueOutboundTransaction(machine("hostA"));
      else
        tx = new SendAllReservationsOutboundTransaction(machine("hostA"));
      tx->get_ref("test");
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      NetRecordStream schedd(new FileDesc(fds[1]), true, QvStream::ENCODE);
      ASSERT_TRUE(send_ack(schedd, answer));
      int status = 0;
      {
        NetRecordStream mine(new FileDesc(fds[0]), true, QvStream::ENCODE);
        status = tx->executeCommand(&mine);
      }
      EXPECT_NE(status, 0);
      tx->rel_ref("test");
    }
  }
  // Without an answer the exchange fails.
  auto* tx = new EnableNegotiatorQueueOutboundTransaction(machine("hostA"));
  tx->get_ref("test");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The schedd reads the request and closes its side without answering.
  ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);
  {
    NetRecordStream mine(new FileDesc(fds[0]), true, QvStream::ENCODE);
    EXPECT_EQ(tx->executeCommand(&mine), 0);
  }
  close(fds[1]);
  EXPECT_EQ(count("Failed to"), 1) << log();
  tx->rel_ref("test");
}

}  // namespace
