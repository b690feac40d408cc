#include "bench/simstartd/SimStartPort.h"

#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "bench/simstartd/SimMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "tests/common/FreePort.h"

namespace bench {
namespace {

// How long a test waits for an answer; a port that serves one peer after the other makes the
// second peer wait for the first one's authentication timeout (10 s), well past this.
constexpr int kAnswerMs = 4000;

// A free port on the loopback network.
using qv_test::freePort;

// Sends JobStart (3) to address:port with a credential made for credPort, carrying the job
// vm.<job> with step number step (step < 0: a job without steps), and returns the answer
// (-100 when there is none within kAnswerMs).
int jobStart(const std::string& address, int port, int credPort, int job = 1, int step = 0) {
  std::string error;
  int fd = connectFrom("127.0.0.1", address, port, 5000, &error);
  if (fd < 0) return -100;
  FileDesc* f = new FileDesc(fd);
  MungeAuthenticator munge;
  AuthTarget target;
  target.host = address.c_str();
  target.port = credPort;
  string err;
  if (AuthHandshake::send(fd, munge, target, kSenderSchedd, "schedd", err) != 0) {
    delete f;
    return -100;
  }
  NetRecordStream s(f, true, QvStream::ENCODE);
  s.setTimeoutMs(kAnswerMs);
  int word = routeWord(kOriginSchedd, kOriginStartd, tx::JobStart);
  Job* j = new Job();
  j->get_ref("test");
  j->setScheddHost("vm");
  j->setNumber(job);
  if (step >= 0) {
    Step* st = new Step();
    st->setNumber(step);
    j->addStep(st);
  }
  bool sent = false;
  {
    RouteWordScope scope(s, routeWord(kOriginSchedd, kOriginStartd, tx::JobStart));
    Element* e = j;
    sent = s.route(word) && s.endofrecord(1) && s.route(e) && s.endofrecord(1);
  }
  j->rel_ref("test");
  int answer = -100;
  if (!sent || !recv_ack(s, answer)) return -100;
  s.encode();
  int zero = 0;
  if (s.route(zero)) s.endofrecord(1);
  return answer;
}

class SimStartPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the port takes only root's credential (the schedd's)";
    MungeAuthenticator probe;
    AuthVerified v;
    string made, err;
    if (probe.credential(Bytes(), made, err) != 0) GTEST_SKIP() << "munged is not running: " << err.c_str();
  }
};

// Each machine's own address answers JobStart with 1 and counts the order and its step.
TEST_F(SimStartPortTest, EachMachineAnswersJobStartWithOne) {
  SimStartPort port;
  int p = freePort();
  std::string error;
  ASSERT_EQ(port.start({"127.0.5.1", "127.0.5.2"}, p, &error), 0) << error;
  EXPECT_EQ(jobStart("127.0.5.1", p, p, 1), 1);
  EXPECT_EQ(jobStart("127.0.5.2", p, p, 2), 1);
  StartCounts c = port.counts();
  EXPECT_EQ(c.orders, 2);
  EXPECT_EQ(c.steps, 2);
  EXPECT_EQ(c.repeats, 0);
  EXPECT_EQ(c.elsewhere, 0);
}

// An order sent again (the schedd's retry) is a repeat, not one more started step; the same
// step sent to another machine is told apart, with its identifier.
TEST_F(SimStartPortTest, ARepeatedOrderCountsItsStepOnce) {
  SimStartPort port;
  int p = freePort();
  std::string error;
  ASSERT_EQ(port.start({"127.0.5.4", "127.0.5.5"}, p, &error), 0) << error;
  EXPECT_EQ(jobStart("127.0.5.4", p, p, 7, 0), 1);
  EXPECT_EQ(jobStart("127.0.5.4", p, p, 7, 0), 1);
  EXPECT_EQ(jobStart("127.0.5.4", p, p, 7, 1), 1);
  EXPECT_EQ(jobStart("127.0.5.5", p, p, 7, 0), 1);
  StartCounts c = port.counts();
  EXPECT_EQ(c.orders, 4);
  EXPECT_EQ(c.steps, 2);
  EXPECT_EQ(c.repeats, 1);
  EXPECT_EQ(c.elsewhere, 1);
  EXPECT_EQ(c.firstElsewhere, "vm.7.0");
}

// A step sent to a second machine is a move, kept with both machines; an order sent again
// there is then a repeat, and one that takes it back to the first machine is a move again.
TEST_F(SimStartPortTest, AMoveIsKeptWithItsMachinesAndTheStepFollowsIt) {
  SimStartPort port;
  int p = freePort();
  std::string error;
  ASSERT_EQ(port.start({"127.0.5.9", "127.0.5.10"}, p, &error), 0) << error;
  const int sequence[] = {0, 1, 1, 0};
  const char* addresses[] = {"127.0.5.9", "127.0.5.10"};
  for (int machine : sequence) EXPECT_EQ(jobStart(addresses[machine], p, p, 12, 0), 1);
  std::vector<StartMove> moves;
  StartCounts c = port.counts(&moves);
  EXPECT_EQ(c.orders, 4);
  EXPECT_EQ(c.steps, 1);
  EXPECT_EQ(c.repeats, 1);
  EXPECT_EQ(c.elsewhere, 2);
  EXPECT_EQ(c.firstElsewhere, "vm.12.0");
  EXPECT_EQ(moves, (std::vector<StartMove>{{"vm.12.0", 0, 1}, {"vm.12.0", 1, 0}}));
}

// An order without a step is answered and counted as an order only.
TEST_F(SimStartPortTest, AnOrderWithoutAStepCountsNoStep) {
  SimStartPort port;
  int p = freePort();
  std::string error;
  ASSERT_EQ(port.start({"127.0.5.6"}, p, &error), 0) << error;
  EXPECT_EQ(jobStart("127.0.5.6", p, p, 3, -1), 1);
  StartCounts c = port.counts();
  EXPECT_EQ(c.orders, 1);
  EXPECT_EQ(c.steps, 0);
}

// A credential made for another port is refused: no answer, nothing counted.
TEST_F(SimStartPortTest, ACredentialForAnotherPortIsRefused) {
  SimStartPort port;
  int p = freePort();
  std::string error;
  ASSERT_EQ(port.start({"127.0.5.3"}, p, &error), 0) << error;
  EXPECT_EQ(jobStart("127.0.5.3", p, p + 1), -100);
  EXPECT_EQ(port.counts(), StartCounts{});
}

// A peer that connects and says nothing holds up neither another machine's order nor the
// stop of the port.
TEST_F(SimStartPortTest, ASilentPeerHoldsUpNobody) {
  SimStartPort port;
  int p = freePort();
  std::string error;
  ASSERT_EQ(port.start({"127.0.5.7", "127.0.5.8"}, p, &error), 0) << error;
  int silent = connectFrom("127.0.0.1", "127.0.5.7", p, 5000, &error);
  ASSERT_GE(silent, 0) << error;
  EXPECT_EQ(jobStart("127.0.5.8", p, p, 4), 1);
  EXPECT_EQ(port.counts().steps, 1);
  std::future<void> stopped = std::async(std::launch::async, [&] { port.stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(kAnswerMs)), std::future_status::ready);
  stopped.wait();
  close(silent);
}

}  // namespace
}  // namespace bench
