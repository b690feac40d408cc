/*
 * Runs the command driver on a probe command whose behaviour each test sets in advance, then
 * checks the result, the machine's counters, the trace lines and the command's lifetime. The
 * driver builds the command itself, so test and command share one Probe through a global pointer:
 * the command reads its instructions there and records what happened to it. The fixture supplies
 * the stream, the other end of its socket and a counted machine.
 */
#include "qvapi/transaction/CommandDriver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qvapi/base/qvexcept.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

using tx_test::LogCapture;

// How the probe command behaves, and what the driver did to it.
struct Probe {
  int filter = 0;            // commandFilter's answer
  int statusAfter = 1;       // status the body leaves
  int runAgainTimes = 0;     // how many times the body asks to run again
  bool closeSocket = false;  // the body gives the socket up
  bool keepReference = false;
  // observed
  int bodyRuns = 0;
  int validateFailures = 0;
  bool deleted = false;
  bool controlInBody = false;
  TransAction* kept = nullptr;
};
// The driver passes a command only a stream and a machine, which leaves a global as the way to
// hand over the probe. It must be set before run, and the probe must outlive the command, whose
// destructor writes to it.
Probe* g_probe = nullptr;

class ProbeCommand : public InboundTransAction {
 public:
  ProbeCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
  ~ProbeCommand() override { g_probe->deleted = true; }
  int commandFilter() override { return g_probe->filter; }
  int validateFailure() override {
    g_probe->validateFailures++;
    return InboundTransAction::validateFailure();
  }
  void do_command() override {
    g_probe->controlInBody = Thread::hasControl();
    // The old count is compared, so runAgainTimes = 2 asks again at counts 0 and 1 but not at 2,
    // giving three runs in all.
    if (g_probe->bodyRuns++ < g_probe->runAgainTimes) runAgain();
    status_ = g_probe->statusAfter;
    if (g_probe->closeSocket) static_cast<NetStream*>(stream_)->closeSocket();
    // The null check limits the body to one extra reference even when it runs several times, so a
    // single rel_ref by the test balances it.
    if (g_probe->keepReference && g_probe->kept == nullptr) {
      get_ref(nullptr);
      g_probe->kept = this;
    }
  }
};

class CommandDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qvapi_testing::throwOnExcept(); }
  void SetUp() override { reset(); }
  // A fresh stream, peer socket and machine.
  void reset() {
    // Releases the machine of an earlier call. SetUp has already called reset once, so a test that
    // calls it again would otherwise leak that machine.
    if (machine != nullptr) machine->rel_ref(nullptr);
    UnixSocket *a = nullptr, *b = nullptr;
    ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
    stream = std::make_unique<NetRecordStream>(a, true, QvStream::DECODE);
    // Holds the other end open, so the stream stays connected until a test closes it.
    peer.reset(b);
    machine = new Machine("drivenhost");
    machine->get_ref(nullptr);
  }
  void TearDown() override {
    machine->rel_ref(nullptr);
    g_probe = nullptr;
  }
  int run(Probe& p, Machine* m) {
    g_probe = &p;
    return CommandDriver<ProbeCommand>::run(*stream, m, nullptr);
  }
  int count(int kind) { return machine->transactionCounter().getCount(kind); }

  std::unique_ptr<NetRecordStream> stream;
  std::unique_ptr<UnixSocket> peer;
  Machine* machine = nullptr;
};

TEST_F(CommandDriverTest, OutcomesFollowFilterStatusAndSocket) {
  struct Case {
    const char* what;
    int filter, statusAfter;
    bool closeSocket;
    int result, bodyRuns, inbound, failedInbound;
  } cases[] = {
      {"body succeeds", 0, 1, false, 1, 1, 1, 0},
      {"body fails", 0, 0, false, 0, 1, 1, 1},
      {"filtered, status left 1", 1, 1, false, 1, 0, 1, 0},
      {"body gives the socket up", 0, 1, true, 0, 1, 1, 0},
  };
  // Each row gets a new machine, so the expected counts are absolute. In the filtered row the body
  // never runs: the result is 1 because the status is still non-zero, and no failed inbound is
  // counted. Giving up the socket yields 0 although the status is 1, and that is not counted as a
  // failure either.
  for (const Case& c : cases) {
    reset();
    LogCapture log(D_ALWAYS | D_DAEMON);
    Probe p;
    p.filter = c.filter;
    p.statusAfter = c.statusAfter;
    p.closeSocket = c.closeSocket;
    EXPECT_EQ(run(p, machine), c.result) << c.what;
    EXPECT_EQ(p.bodyRuns, c.bodyRuns) << c.what;
    EXPECT_EQ(count(TransActionCounter::INBOUND), c.inbound) << c.what;
    EXPECT_EQ(count(TransActionCounter::FAILED_INBOUND), c.failedInbound) << c.what;
    EXPECT_TRUE(p.deleted) << c.what;
    EXPECT_EQ(log.count("Filter prevented transaction from executing."), c.filter ? 1 : 0) << c.what;
  }
}

TEST_F(CommandDriverTest, NegativeMachineRunsOnlyValidateFailure) {
  Probe p;
  // A body that ran would leave status 0 and make the result 0, so the expected 1 also shows that
  // it was skipped.
  p.statusAfter = 0;
  EXPECT_EQ(run(p, failedValidationMachine()), 1);
  EXPECT_EQ(p.validateFailures, 1);
  EXPECT_EQ(p.bodyRuns, 0);
  EXPECT_TRUE(p.deleted);
  EXPECT_EQ(count(TransActionCounter::INBOUND), 0);
  EXPECT_EQ(count(TransActionCounter::FAILED_INBOUND), 0);
}

TEST_F(CommandDriverTest, ReExecuteRepeatsUntilDoneThenControlIsGivenUp) {
  Probe p;
  p.runAgainTimes = 2;
  EXPECT_EQ(run(p, machine), 1);
  EXPECT_EQ(p.bodyRuns, 3);
  EXPECT_TRUE(p.controlInBody);
  // The body saw control held, so it was the driver that gave it up after the last run.
  EXPECT_FALSE(Thread::hasControl());
}

TEST_F(CommandDriverTest, TracesNameTheCommandAndTheCountReachesZero) {
  LogCapture log(D_ALWAYS | D_LOCKING);
  Probe p;
  run(p, machine);
  // This is GCC's spelling of __PRETTY_FUNCTION__. Renaming the probe class, moving it out of the
  // unnamed namespace or changing run's parameter types breaks the match.
  const std::string sig =
      "static int CommandDriver<CMD>::run(QvStream&, Machine*, void*) [with CMD = "
      "{anonymous}::ProbeCommand]";
  EXPECT_EQ(log.count(sig + ": Transaction reference count incremented to 1\n"), 1);
  EXPECT_EQ(log.count(sig + ": Transaction reference count decremented to 0\n"), 1);
}

TEST_F(CommandDriverTest, ABodyThatKeepsAReferenceOutlivesTheRun) {
  Probe p;
  p.keepReference = true;
  EXPECT_EQ(run(p, machine), 1);
  EXPECT_FALSE(p.deleted);
  // The driver has already dropped its own reference, so this one is the last: the count reaches 0
  // and the command is deleted.
  EXPECT_EQ(p.kept->rel_ref(nullptr), 0);
  EXPECT_TRUE(p.deleted);
}

TEST_F(CommandDriverTest, NotBuiltClosesWithoutAnswer) {
  LogCapture log;
  // No probe is set here, which works because NotBuilt never constructs the command.
  EXPECT_EQ(NotBuilt<ProbeCommand>::run(*stream, machine, nullptr), 0);
  EXPECT_EQ(log.count("the handler is not built"), 1);
  EXPECT_EQ(count(TransActionCounter::INBOUND), 0);
}

}  // namespace
