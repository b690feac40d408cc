// RemoveMovedJob (144) towards the job's schedd: the job id and the status on the wire, one
// attempt when the receiver answers 1, six attempts and a log line when it never does.
#include "schedd/RemoveMovedJobOutbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "qvapi/base/Mutex.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/Munge.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "schedd/testing/ScheddTestUtil.h"

namespace {

// What the job's schedd saw, and the answer it gives.
Mutex g_mu;
// Filled by the server's handler and read by the test body, hence the lock.
std::vector<std::string> g_seen GUARDED_BY(g_mu);  // "id status" per attempt
std::atomic<int> g_answer{1};

class ScriptedRemoveMovedJob : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // Records the request before answering, so a refused attempt is counted too. A request that
  // cannot be read in full is neither recorded nor answered.
  void do_command() override {
    QvStream& s = *stream_;
    s.decode();
    string id;
    int status = 0;
    status_ = s.route(id) && s.route(status) && s.skiprecord();
    if (!status_) return;
    {
      MutexLock g(g_mu);
      g_seen.push_back(std::string(id.c_str()) + " " + std::to_string(status));
    }
    // Sending a 0 still counts as success on this side; only the sender treats that answer as a
    // failed attempt.
    status_ = send_ack(s, g_answer.load()) > 0;
  }
};

// Signals when the queue lets go of it for good.
class TrackedRemoveMovedJob : public RemoveMovedJobOutboundTransaction {
 public:
  // The flag behind gone must outlive this object, because the destructor writes to it.
  TrackedRemoveMovedJob(const string& id, int status, std::atomic<bool>* gone)
      : RemoveMovedJobOutboundTransaction(id, status), gone_(gone) {}
  ~TrackedRemoveMovedJob() override { gone_->store(true); }

 private:
  std::atomic<bool>* gone_;
};

TEST(RemoveMovedJobOutbound, SendsIdAndStatusAndGivesUpAfterSixRefusedAttempts) {
  struct Row {
    const char* what;
    int answer;
    int status;
    size_t attempts;
    bool gaveUp;
  } rows[] = {
      {"taken: the receiver answers 1", 1, 0, 1, false},
      {"refused move, answered 1", 1, -1, 1, false},
      {"the receiver answers 0 every time", 0, 0, 6, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MungeAuthenticator munge;
    tx_test::QueueSettingsScope queues(&munge);
    // With a delay of 1 ms the five retries of the refused row fit easily into the 30 second wait
    // below.
    queues.set([](MachineQueueSettings& s) { s.retryDelayMs = s.retryMaxMs = 1; });
    tx_test::TestServer schedd(false);
    schedd.table.set(tx::RemoveMovedJobCmd, "RemoveMovedJobCmd", &CommandDriver<ScriptedRemoveMovedJob>::run);
    schedd.start();
    {
      // The record is global, so attempts of the previous row would otherwise be counted in this
      // one.
      MutexLock g(g_mu);
      g_seen.clear();
    }
    g_answer = r.answer;
    schedd_test::LogCapture log(D_ALWAYS);
    std::atomic<bool> gone{false};
    Machine* m = Machine::get_machine("127.0.0.1");
    ASSERT_EQ(queueTransaction(m, "Qorva_schedd", schedd.port, new TrackedRemoveMovedJob("e1.9", r.status, &gone),
                               SOCKET_STREAM),
              0);
    // Destruction marks the end in both outcomes, accepted or given up, so the attempts and the
    // log are complete once the flag is set.
    EXPECT_TRUE(tx_test::waitFor([&] { return gone.load(); }, 30000));
    // The queues are stopped while the test still holds its reference to the machine, which it
    // drops only after the registry entry is removed.
    MachineQueues::of(m)->stopAll(10000);
    Machine::remove_machine("127.0.0.1");
    m->rel_ref("test");
    schedd.stop();
    std::vector<std::string> seen;
    {
      MutexLock g(g_mu);
      seen = g_seen;
    }
    // Checks count and content together: the refused row expects six entries of "e1.9 0", the
    // refused move a single "e1.9 -1".
    EXPECT_EQ(seen, std::vector<std::string>(r.attempts, "e1.9 " + std::to_string(r.status)));
    const std::string text = log.text();
    // Compares both ways, so an accepted request that logs the give-up line fails the test as
    // well.
    EXPECT_EQ(text.find("Could not send cancel order for job e1.9 to schedd on") != std::string::npos, r.gaveUp)
        << text;
  }
}

}  // namespace
