#include "startd/AdapterEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qvapi/platform/Zqnv.h"

namespace {

class FakeDynamicMachine : public QvDynamicMachine {
 public:
  bool ready() override { return isReady; }
  void refreshDynamicMachine() override { refreshes++; }
  void replaceOpState(int opState, uint64_t handle) override { opStates.emplace_back(opState, handle); }
  bool isReady = true;
  std::atomic<int> refreshes{0};
  std::vector<std::pair<int, uint64_t>> opStates;
};

// The startd's side as the events see it: each started thread is kept (not run) until the
// case runs it, so a case can look between the start and the run.
class AdapterEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQNV::install(&suite_);
    AdapterEvents::Hooks h;
    h.dynamicMachine = [this] { return hasMachine_ ? &machine_ : nullptr; };
    h.setReconfigAdapters = [this] { reconfigs_++; };
    h.wakePoll = [this] { wakes_++; };
    h.startThread = [this](void (*fn)(void*), void* arg, const char* name) {
      started_.push_back({fn, arg, name});
      return startRc_;
    };
    h.exitProcess = [this](int status) { exits_.push_back(status); };
    events_.setHooks(h);
  }
  void TearDown() override { ZQNV::install(nullptr); }

  struct Started {
    void (*fn)(void*);
    void* arg;
    std::string name;
  };
  int countNamed(const std::string& name) const {
    int n = 0;
    for (const Started& s : started_) n += s.name == name;
    return n;
  }
  void run(const std::string& name) {
    for (const Started& s : started_)
      if (s.name == name) return s.fn(s.arg);
    FAIL() << "no thread " << name;
  }
  ZqnvEvent changeEvent() { return ZqnvEvent{}; }

  FakeZqnvSession suite_;
  FakeDynamicMachine machine_;
  AdapterEvents events_;
  bool hasMachine_ = true;
  int startRc_ = 1;
  std::atomic<int> reconfigs_{0}, wakes_{0};
  std::vector<Started> started_;
  std::vector<int> exits_;
};

TEST_F(AdapterEventsTest, APollSubscribesOnlyWithAReadyDynamicMachineAndOnlyOnce) {
  struct Case {
    const char* what;
    bool machine, ready;
    int threads;
  } cases[] = {
      {"no dynamic machine", false, true, 0},
      {"a dynamic machine not ready", true, false, 0},
      {"a ready dynamic machine", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdapterEvents fresh;
    started_.clear();
    hasMachine_ = c.machine;
    machine_.isReady = c.ready;
    AdapterEvents::Hooks h;
    h.dynamicMachine = [this] { return hasMachine_ ? &machine_ : nullptr; };
    h.startThread = [this](void (*fn)(void*), void* arg, const char* name) {
      started_.push_back({fn, arg, name});
      return 1;
    };
    fresh.setHooks(h);
    fresh.setupSubscription();
    fresh.setupSubscription();
    EXPECT_EQ(countNamed("Startd::tqw_subscription"), c.threads);
    EXPECT_EQ(fresh.subscribed(), c.threads == 1);
  }
}

TEST_F(AdapterEventsTest, NoThreadForTheSubscriptionEndsTheDaemon) {
  startRc_ = -11;
  events_.setupSubscription();
  EXPECT_EQ(exits_, std::vector<int>{1});
}

// The subscription registers both events on the network-interface class, dispatches until
// the dispatch fails, then refreshes the machine, marks the adapters for reconfiguration and
// ends both registrations and the session; the next poll subscribes again.
TEST_F(AdapterEventsTest, ADispatchFailureRefreshesTheMachineEndsTheSessionAndTheNextPollSubscribesAgain) {
  events_.setupSubscription();
  std::thread sub([this] { run("Startd::tqw_subscription"); });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 60000 && suite_.registrations() < 2; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return suite_.registrations() == 2;
  }());
  EXPECT_EQ(reconfigs_.load(), 0);
  suite_.close(-5);
  sub.join();
  EXPECT_EQ(suite_.registrations(), 0);
  EXPECT_EQ(suite_.sessionsStarted(), 1);
  EXPECT_EQ(machine_.refreshes.load(), 1);
  EXPECT_EQ(reconfigs_.load(), 1);
  EXPECT_FALSE(events_.subscribed());
  events_.setupSubscription();
  EXPECT_EQ(countNamed("Startd::tqw_subscription"), 2);
}

// No suite object, or a session the suite refuses: the mark stays, nothing is tried again.
TEST_F(AdapterEventsTest, WithoutASessionTheSubscriptionIsNotTriedAgain) {
  for (bool noSuite : {true, false}) {
    SCOPED_TRACE(noSuite ? "no suite object" : "a refused session");
    AdapterEvents fresh;
    started_.clear();
    AdapterEvents::Hooks h;
    h.dynamicMachine = [this] { return &machine_; };
    h.startThread = [this](void (*fn)(void*), void* arg, const char* name) {
      started_.push_back({fn, arg, name});
      return 1;
    };
    fresh.setHooks(h);
    if (noSuite)
      ZQNV::install(nullptr);
    else
      suite_.failNext("startSession", -1);
    fresh.setupSubscription();
    run("Startd::tqw_subscription");
    ZQNV::install(&suite_);
    EXPECT_TRUE(fresh.subscribed());
    EXPECT_EQ(suite_.registrations(), 0);
    fresh.setupSubscription();
    EXPECT_EQ(countNamed("Startd::tqw_subscription"), 1);
  }
}

// Change events: the first starts the events thread; another before that thread runs starts
// none; once it ran (the adapters marked, the poll woken), the next starts one again. Error
// and empty events only log. Every event is given back.
TEST_F(AdapterEventsTest, AChangeEventWhileTheEventsThreadIsPendingStartsNone) {
  struct Step {
    const char* what;
    bool empty;
    uint32_t error;
    const char* text;
    bool runEventsThread;  // run the pending events thread after the event
    int threads;           // events threads started so far
    int reconfigs;
  } steps[] = {
      {"an error event with its text", false, 7, "adapter gone", false, 0, 0},
      {"an error event without text", false, 9, "", false, 0, 0},
      {"an empty event", true, 0, "", false, 0, 0},
      {"a change", false, 0, "", false, 1, 0},
      {"a change while the thread is pending", false, 0, "", true, 1, 1},
      {"a change after the thread ran", false, 0, "", false, 2, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ZqnvEvent e;
    e.errorCode = s.error;
    e.errorText = s.text;
    suite_.post(AdapterEvents::kChangeExpression, s.empty ? nullptr : &e);
  }
  int change = 0;
  ASSERT_EQ(suite_.startSession(), 0);
  ASSERT_EQ(suite_.registerForEvent(kZqnvNetworkInterfaceClass, AdapterEvents::kChangeExpression,
                                    &AdapterEvents::adapterChanged, &events_, &change),
            1);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(suite_.dispatchEvent(), 1);
    if (s.runEventsThread) {
      EXPECT_TRUE(events_.eventsActive());
      run("Startd::process_adapter_events");
      EXPECT_FALSE(events_.eventsActive());
      EXPECT_EQ(wakes_.load(), 1);
    }
    EXPECT_EQ(countNamed("Startd::process_adapter_events"), s.threads);
    EXPECT_EQ(reconfigs_.load(), s.reconfigs);
    EXPECT_EQ(suite_.eventsOutstanding(), 0);
  }
  EXPECT_EQ(machine_.refreshes.load(), 1);
  suite_.unregisterForEvent(change);
  suite_.endSession();
}

// OpState events give their state to the dynamic machine; without one, or with an error,
// nothing changes. Every event is given back.
TEST_F(AdapterEventsTest, AnOpStateEventReachesTheDynamicMachineOnlyWhenThereIsOneAndNoError) {
  struct Case {
    const char* what;
    bool machine;
    uint32_t error;
    size_t states;
  } cases[] = {
      {"no dynamic machine", false, 0, 0},
      {"an error", true, 4, 0},
      {"a new state", true, 0, 1},
  };
  int handle = 0;
  ASSERT_EQ(suite_.startSession(), 0);
  ASSERT_EQ(suite_.registerForEvent(kZqnvNetworkInterfaceClass, AdapterEvents::kOpStateExpression,
                                    &AdapterEvents::opStateChanged, &events_, &handle),
            1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.opStates.clear();
    hasMachine_ = c.machine;
    ZqnvEvent e;
    e.errorCode = c.error;
    e.opState = 2;
    e.resourceHandle = 0xabc;
    suite_.post(AdapterEvents::kOpStateExpression, &e);
    ASSERT_EQ(suite_.dispatchEvent(), 1);
    ASSERT_EQ(machine_.opStates.size(), c.states);
    if (c.states == 1) {
      EXPECT_EQ(machine_.opStates[0], std::make_pair(2, uint64_t{0xabc}));
    }
    EXPECT_EQ(suite_.eventsOutstanding(), 0);
    EXPECT_TRUE(started_.empty());
  }
  suite_.unregisterForEvent(handle);
  suite_.endSession();
}

}  // namespace
