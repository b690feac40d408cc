// Orders to a schedd: dropping its copy of a job another cluster sent back under a queued id
// (148), preempting a step (95) and moving a job (143): what they send, how often they try,
// and what a move that cannot reach its schedd leaves behind.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmJobStart.h"
#include "cm/core/CmStepOrders.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvMoveJobParms.h"
#include "qvapi/transaction/Ack.h"

namespace {

class CmScheddOrders : public cm_test::CmClusterTest {
 protected:
  // One attempt against a schedd that answers `answer`; the first string it read comes back
  // in sent, the second in more.
  int attempt(OutboundTransAction* tx, int answer, std::string& sent, std::string* more = nullptr) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetRecordStream schedd(new FileDesc(fds[1]), true, QvStream::ENCODE);
    // The answer waits in the socket before the order is sent, so the order can read it.
    EXPECT_TRUE(send_ack(schedd, answer));
    int status = 0;
    {
      NetRecordStream mine(new FileDesc(fds[0]), true, QvStream::ENCODE);
      status = tx->executeCommand(&mine);
    }
    schedd.decode();
    string id;
    if (schedd.route(id)) sent = id.c_str();
    string second = "(none)";
    if (more != nullptr && schedd.route(second)) *more = second.c_str();
    return status;
  }
};

TEST_F(CmScheddOrders, SentAtMostSixTimesWhileTheScheddRefuses) {
  auto* tx = new RemoveDuplicateRemoteJobCommand("hostA.7");
  tx->get_ref("test");
  int attempts = 0;
  bool again = true;
  while (again && attempts < 20) {
    std::string sent;
    EXPECT_EQ(attempt(tx, 0, sent), 0) << "an answer of 0 is a failed exchange";
    EXPECT_EQ(sent, "hostA.7");
    attempts++;
    again = tx->reInit(attempts) == 1;
  }
  EXPECT_EQ(attempts, 6);
  EXPECT_EQ(count("RemoveDuplicateRemoteJobOutboundTransaction::reInit(int): Could not send cancel order for job "
                  "hostA.7 to schedd on"),
            1)
      << log();

  // A schedd that cancels its copy answers 1: done at the first attempt.
  std::string sent;
  EXPECT_NE(attempt(tx, 1, sent), 0);
  tx->rel_ref("test");
}

TEST_F(CmScheddOrders, APreemptOrderCarriesBothIdsAndAnEmptyOneForAUser) {
  struct Case {
    const char* preemptor;
    int answer;
    bool ok;
  } cases[] = {{"hostA.9.0", 1, true}, {"", 1, true}, {"", 0, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.preemptor);
    auto* tx = new PreemptJobCommand("hostA.1.0", k.preemptor);
    tx->get_ref("test");
    std::string step, preemptor = "(unread)";
    EXPECT_EQ(attempt(tx, k.answer, step, &preemptor) != 0, k.ok);
    EXPECT_EQ(step, "hostA.1.0");
    EXPECT_EQ(preemptor, k.preemptor);
    tx->rel_ref("test");
  }
}

// The resume order (96) sends the step id under nibbles 3 and 2; only an answer of 1 is
// success, anything else is tried again.
TEST_F(CmScheddOrders, AResumeOrderCarriesTheStepIdAndSucceedsOnlyOnAnAnswerOf1) {
  for (int answer : {1, 0, -1}) {
    SCOPED_TRACE(answer);
    auto* tx = new ResumeJobOutboundTransaction("hostA.1.0");
    tx->get_ref("test");
    EXPECT_EQ(tx->hiNibble(), 3);
    EXPECT_EQ(tx->loNibble(), 2);
    std::string step;
    EXPECT_EQ(attempt(tx, answer, step) != 0, answer == 1);
    EXPECT_EQ(step, "hostA.1.0");
    tx->rel_ref("test");
  }
}

TEST_F(CmScheddOrders, AMoveThatCannotReachTheScheddTellsTheRequesterAndFreesTheSteps) {
  std::vector<std::string> told;
  TEST_setMoveReturnSink([&](const string& text) { told.push_back(text.c_str()); });
  struct Case {
    const char* what;
    bool scheddUp;
    int attempts;  // the first one and the retries
  } cases[] = {{"schedd up", true, 4}, {"schedd down", false, 1}};
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    told.clear();
    cmMachine* a = machine("hostA");
    if (k.scheddUp)
      a->setFlag(cmMachine::SCHEDD_UP);
    else
      a->clearFlag(cmMachine::SCHEDD_UP);
    cmStep* s = step(number++, STATE_IDLE);
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->flags |= Step::MOVE_HOLD;
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    ASSERT_EQ(s->state(), STATE_HOLD);
    auto* parms = new QvMoveJobParms();
    parms->jobId = s->job()->id();
    auto* tx = new MoveJobCommand(parms, a, {s});
    tx->get_ref("test");
    int attempts = 1;
    while (tx->reInit(attempts) == 1 && attempts < 20) attempts++;
    EXPECT_EQ(attempts, k.attempts);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("2512-021 Cannot connect to Qorva_schedd on host hostA."), std::string::npos) << told[0];
    EXPECT_EQ(s->flags & Step::MOVE_HOLD, 0);
    EXPECT_EQ(s->state(), STATE_IDLE);
    EXPECT_TRUE(holds(c_->idle_steps, s)) << "filed again";
    tx->rel_ref("test");
  }
  TEST_setMoveReturnSink(nullptr);
}

// JobStart: only an answer of 1 moves the Pending step on; any other answer is taken as given
// (the order is done, not tried again); a schedd that cannot be reached while it is marked up
// is tried again.
TEST_F(CmScheddOrders, AJobStartMovesItsStepOnOnlyWhenTheScheddSaysOne) {
  struct Case {
    int answer;
    int state;
  } cases[] = {{1, STATE_STARTING}, {0, STATE_PENDING}, {2, STATE_PENDING}};
  int number = 1;
  cmMachine* a = machine("hostA");
  a->setFlag(cmMachine::SCHEDD_UP);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer);
    cmStep* s = step(number++, STATE_STARTING, {machine("hostB")});
    s->setState(STATE_PENDING);
    auto* tx = new JobStartCommand(s);
    tx->get_ref("test");
    std::string sent;
    EXPECT_NE(attempt(tx, k.answer, sent), 0) << "an answered exchange is not resent";
    EXPECT_EQ(sent, std::string(s->id().c_str())) << "the step id comes first";
    EXPECT_EQ(s->state(), k.state);
    EXPECT_EQ(count("Received ack=" + std::to_string(k.answer) + " from JOB_START for " + sent), 1) << log();
    tx->rel_ref("test");
  }
  // Unreachable while marked up: tried again, and the step stays Pending where it is.
  cmStep* s = step(number, STATE_STARTING, {machine("hostB")});
  s->setState(STATE_PENDING);
  auto* tx = new JobStartCommand(s);
  tx->get_ref("test");
  EXPECT_EQ(tx->reInit(1), 1);
  EXPECT_EQ(tx->reInit(2), 1);
  EXPECT_EQ(count("JOB_START: Job " + std::string(s->id().c_str()) + " retrying on hostA."), 2) << log();
  EXPECT_EQ(s->state(), STATE_PENDING);
  EXPECT_EQ(s->run_mach_count, 1) << "it keeps its machine";
  tx->rel_ref("test");
}

}  // namespace
