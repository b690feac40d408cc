// AdapterEvents: the startd's subscription to the cluster suite's resource monitoring, which
// tells it when its network adapters change.
//
// Every poll, once the configuration has a dynamic machine that is ready, one subscription
// thread starts: it opens a session on the suite (ZQNV), registers "ConfigChanged" and
// "OpState!=OpState@P" on the network-interface class and dispatches their events until the
// dispatch fails; then the dynamic machine is refreshed, the adapters are marked for
// reconfiguration, both registrations and the session end, and the next poll subscribes
// again. A session that cannot be had is not tried again while the startd runs.
//
// A change event (no error) starts one events thread, which asks for a complete dynamic
// reconfiguration at the next poll (the adapters marked, the poll count reset so the poll
// reports, the poll woken); while that thread has not run, further change events start none.
// An OpState event gives its new state to the dynamic machine. Events that carry an error,
// and empty events, are only logged; every event is given back to the suite.
//
// No suite and no dynamic machine exist on Linux, so the startd's hooks give none and it never
// subscribes; tests install both.
//
// Thread safety: thread-safe. The callbacks run on the subscription thread; the change
// callback holds the event lock; the flags are atomics.
#ifndef QV_STARTD_ADAPTEREVENTS_H
#define QV_STARTD_ADAPTEREVENTS_H

#include <stdint.h>

#include <atomic>
#include <functional>

#include "qvapi/base/Mutex.h"
#include "qvapi/platform/ZQNV.h"

// The configuration's view of the machine's adapters as the suite reports them.
class QvDynamicMachine {
 public:
  virtual ~QvDynamicMachine() = default;
  virtual bool ready() = 0;
  // Reads the adapters from the suite again.
  virtual void refreshDynamicMachine() = 0;
  // The adapter of the suite's resource handle is now in operational state opState.
  virtual void replaceOpState(int opState, uint64_t resourceHandle) = 0;
};

class AdapterEvents {
 public:
  struct Hooks {
    // The configuration's dynamic machine, or null (not owned).
    std::function<QvDynamicMachine*()> dynamicMachine;
    // Marks the adapters for the dynamic reconfiguration of the next poll.
    std::function<void()> setReconfigAdapters;
    // Resets the poll count and, unless the startd shuts down, wakes the poll.
    std::function<void()> wakePoll;
    // Starts a detached thread named name running fn(arg); >= 0 started, < 0 not.
    std::function<int(void (*fn)(void*), void* arg, const char* name)> startThread;
    // The daemon cannot go on (no thread could be started): exits with status.
    std::function<void(int status)> exitProcess;
    // Gives up and takes back the thread's shared hold of the configuration lock.
    std::function<void()> releaseConfig, acquireConfig;
  };

  AdapterEvents() = default;
  AdapterEvents(const AdapterEvents&) = delete;
  AdapterEvents& operator=(const AdapterEvents&) = delete;

  void setHooks(const Hooks& h) { hooks_ = h; }

  // Every poll: starts the subscription thread when a ready dynamic machine exists and no
  // subscription is active.
  void setupSubscription();
  // The subscription thread's body.
  void doSubscription();
  // The events thread's body.
  void processAdapterEvents();

  // The suite's callbacks; arg is the AdapterEvents.
  static void adapterChanged(void* arg, ZqnvEvent* event);
  static void opStateChanged(void* arg, ZqnvEvent* event);

  bool subscribed() const { return subscribed_.load(); }
  bool eventsActive() const { return eventsActive_.load(); }

  // The two registrations' resource class and expressions.
  static constexpr const char* kChangeExpression = "ConfigChanged";
  static constexpr const char* kOpStateExpression = "OpState!=OpState@P";

 private:
  QvDynamicMachine* dynamicMachine() const { return hooks_.dynamicMachine ? hooks_.dynamicMachine() : nullptr; }
  void onAdapterChanged(ZqnvEvent* event);
  void onOpStateChanged(ZqnvEvent* event);
  int start(void (*fn)(void*), const char* name);
  void fatal(int status);
  static void subscriptionMain(void* arg);
  static void eventsMain(void* arg);

  Hooks hooks_;
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> eventsActive_{false};
  Mutex eventLock_;
};

#endif
