// The startd's reconfiguration for changed adapters: asked for by the adapter events, carried
// out by the poll only while DYNAMIC_ADAPTERS allows it, under the configuration lock held
// exclusive, and unlike SIGHUP without restarting the prestarted starters. Both re-reads
// review the failed adapters.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/machine/QvSwitchTable.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "startd/PrestarterSignal.h"
#include "startd/Startd.h"
#include "startd/StarterTable.h"
#include "startd/SwitchFaults.h"

namespace {

using element_test::LogCapture;

// The startd with its configuration re-read replaced by a record of how it was called.
class RecordingStartd : public Startd {
 public:
  // A re-read sets the timers going: they are stopped before this object goes, so no poll
  // runs on a startd half destroyed.
  ~RecordingStartd() override { cancelAllTimers(); }
  int reconfigure() override {
    rereads++;
    heldDuringReread = SemaphoreConfig::process().heldByMe();
    dynamicDuringReread = dynamicReconfiguring();
    requestDuringReread = get_reconfig_adapters();
    return 0;
  }
  int rereads = 0;
  int heldDuringReread = 0;
  bool dynamicDuringReread = false;
  int requestDuringReread = -1;
};

enum class Trigger { Poll, PollHoldingShared, Sighup };

TEST(StartdAdapterReconfig, ThePollReconfiguresOnlyWhenAskedAndAllowedAndLeavesThePrestartersAlone) {
  struct Case {
    const char* what;
    bool requested, dynamic;
    Trigger trigger;
    int rereads;
    bool dynamicReread;    // the re-read ran as the adapters' reconfiguration
    int heldDuringReread;  // -1: the write hold
    int postedCode;        // the prestarter event left for the monitor
    int requestAfter;
    int heldAfter;
  } cases[] = {
      {"asked and allowed", true, true, Trigger::Poll, 1, true, -1, PrestarterSignal::NONE, 0, 0},
      {"asked and allowed, the poll holding the lock shared", true, true, Trigger::PollHoldingShared, 1, true, -1,
       PrestarterSignal::NONE, 0, 1},
      {"asked, not allowed", true, false, Trigger::Poll, 0, false, 0, PrestarterSignal::NONE, 1, 0},
      {"allowed, not asked", false, true, Trigger::Poll, 0, false, 0, PrestarterSignal::NONE, 0, 0},
      {"neither", false, false, Trigger::Poll, 0, false, 0, PrestarterSignal::NONE, 0, 0},
      {"SIGHUP", false, true, Trigger::Sighup, 1, false, 0, PrestarterSignal::POST_RECONFIG, 0, 0},
  };
  SwitchTableDriver::install(nullptr);  // the refusing driver: no window cleans
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(D_ALWAYS | D_ADAPTER);
    RecordingStartd startd;
    int resumes = 0;
    SwitchFaults::Hooks hooks;
    hooks.resume = [&resumes] { resumes++; };
    startd.switchFaults().setHooks(hooks);
    // An adapter that failed and no longer says so, while its window is still bad and does
    // not clean (no switch is installed): the poll's restore keeps it on the failed list, a
    // re-read's review takes it off.
    auto* adapter = new QvSwitchAdapter("sn0", "qvswitch");
    adapter->get_ref("test");
    adapter->windowIds().setWindows({0});
    adapter->failWindows({0});
    startd.adapterFailure(adapter);
    ASSERT_EQ(startd.switchFaults().size(), 1);
    adapter->resetBadWindows();
    adapter->windowIds().setBadWindows({0});

    if (c.requested) startd.set_reconfig_adapters();
    if (c.dynamic) startd.set_dynamic_adapters();
    SemaphoreConfig& lock = SemaphoreConfig::process();
    switch (c.trigger) {
      case Trigger::Poll: startd.TEST_poll(); break;
      case Trigger::PollHoldingShared:
        lock.readLock("test");
        startd.TEST_poll();
        break;
      case Trigger::Sighup: {
        startd.handleSighup();
        // The signal also runs a poll at once on the poll timer's thread: what is checked
        // below is the state after it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (startd.TEST_timerPolls() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(startd.TEST_timerPolls(), 1) << "the SIGHUP's poll ran";
        break;
      }
    }
    const int heldAfter = lock.heldByMe();
    if (heldAfter > 0) lock.unlock("test");

    EXPECT_EQ(startd.rereads, c.rereads);
    EXPECT_EQ(heldAfter, c.heldAfter) << "the poll's own hold is given back as it was";
    EXPECT_EQ(startd.get_reconfig_adapters(), c.requestAfter);
    EXPECT_EQ(startd.starterTable().postedCode(), c.postedCode);
    EXPECT_FALSE(startd.dynamicReconfiguring());
    const int prepared = log.count("Preparing to dynamic reconfig for adapter changes for ");
    const int completed = log.count("has completed.");
    if (c.rereads > 0) {
      EXPECT_EQ(startd.dynamicDuringReread, c.dynamicReread);
      EXPECT_EQ(startd.heldDuringReread, c.heldDuringReread);
      EXPECT_EQ(startd.switchFaults().size(), 0) << "the re-read reviews the failed adapters";
      EXPECT_EQ(resumes, 1);
      if (c.dynamicReread) {
        EXPECT_EQ(startd.requestDuringReread, 0) << "the request is taken before the re-read";
        EXPECT_EQ(prepared, 1);
        EXPECT_EQ(completed, 1);
      } else {
        EXPECT_EQ(prepared + completed, 0);
      }
    } else {
      EXPECT_EQ(startd.switchFaults().size(), 1) << "no re-read, no review";
      EXPECT_EQ(resumes, 0);
      EXPECT_EQ(prepared + completed, 0);
    }
    startd.switchFaults().adapterRecovery(adapter);
    adapter->rel_ref("test");
  }
}

// A request made while adapters may not change waits: once DYNAMIC_ADAPTERS allows it the
// next poll carries it out, once.
TEST(StartdAdapterReconfig, AWaitingRequestIsCarriedOutOnceAtThePollAfterItIsAllowed) {
  RecordingStartd startd;
  startd.set_reconfig_adapters();
  startd.TEST_poll();
  EXPECT_EQ(startd.rereads, 0);
  startd.set_dynamic_adapters();
  startd.TEST_poll();
  startd.TEST_poll();
  EXPECT_EQ(startd.rereads, 1);
  startd.clear_dynamic_adapters();
  startd.set_reconfig_adapters();
  startd.TEST_poll();
  EXPECT_EQ(startd.rereads, 1);
  EXPECT_EQ(startd.get_reconfig_adapters(), 1);
}

}  // namespace
