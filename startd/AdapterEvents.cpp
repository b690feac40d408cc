/*
 * Turns adapter events from the cluster suite into refreshes of the dynamic machine and a request
 * for reconfiguration. A poll starts the subscription thread, which blocks in the dispatch loop,
 * and the suite's callbacks run from there. OpState events are applied directly in the callback,
 * while a configuration change is handed to a second, short-lived thread. Two atomic flags keep a
 * second thread of either kind from being started while one is pending.
 */
#include "startd/AdapterEvents.h"

#include <stdlib.h>

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/platform/Zqnv.h"

namespace {
const char* const kProgram = "Qorva_startd";

// The line for an event that carries an error; what names what is left unchanged.
void logEventError(const ZqnvEvent* event, const char* what) {
  // An error 9 with empty text is logged as "<No Message>".
  dprintfx(D_ADAPTER, "%s: TQW returned error %u, %s. %s is not changed.\n", kProgram, event->errorCode,
           event->errorText.length() ? event->errorText.c_str() : "<No Message>", what);
}
}  // namespace

int AdapterEvents::start(void (*fn)(void*), const char* name) {
  // A missing hook counts as a failed start, and both callers treat a negative result as fatal.
  if (!hooks_.startThread) return -1;
  return hooks_.startThread(fn, this, name);
}

void AdapterEvents::fatal(int status) {
  if (hooks_.exitProcess)
    hooks_.exitProcess(status);
  else
    ::exit(status);
}

// Thread entry points are plain function pointers, so start() passes this as arg; the object must
// outlive its threads.
void AdapterEvents::subscriptionMain(void* arg) { static_cast<AdapterEvents*>(arg)->doSubscription(); }
void AdapterEvents::eventsMain(void* arg) { static_cast<AdapterEvents*>(arg)->processAdapterEvents(); }

void AdapterEvents::setupSubscription() {
  QvDynamicMachine* dm = dynamicMachine();
  if (dm == nullptr || !dm->ready() || subscribed_.load()) return;
  // Set before the thread starts, because the thread clears the mark itself when its session ends;
  // setting it afterwards could overwrite that and block later subscriptions.
  subscribed_.store(true);
  const int rc = start(&subscriptionMain, "Startd::tqw_subscription");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Can't start new thread to subscribe to tqw for dynamic adapter characteristics. rc = %d\n", rc);
    fatal(1);
  }
}

void AdapterEvents::doSubscription() {
  ZQNV* suite = ZQNV::get();
  // The dispatch loop can last as long as the session, so the configuration hold is given up for
  // that time and taken back before the thread returns.
  if (hooks_.releaseConfig) hooks_.releaseConfig();
  dprintfx(D_ADAPTER, "%s: Thread to subscribe to tqw for dynamic adapter characteristics is active.\n", kProgram);
  if (suite == nullptr) {
    dprintfx(D_ALWAYS, "%s: unable to load ZQNV object. Dynamic information not available\n", kProgram);
  } else if (suite->startSession() != 0) {
    dprintfx(D_ALWAYS, "%s: unable to start ZQNV session. Dynamic information not available\n", kProgram);
  } else {
    // Neither failure above clears the subscribed mark: no session is tried again.
    int change = -1, opState = -1;
    const int a =
        suite->registerForEvent(kZqnvNetworkInterfaceClass, kChangeExpression, &adapterChanged, this, &change);
    const int b =
        suite->registerForEvent(kZqnvNetworkInterfaceClass, kOpStateExpression, &opStateChanged, this, &opState);
    // A result of 1 means registered. With a = 1 and b = 0 nothing is dispatched, only the change
    // registration is undone, and the cleared mark lets the next poll try again.
    if (a == 1 && b == 1) {
      int rc = 1;
      while ((rc = suite->dispatchEvent()) == 1) {
      }
      dprintfx(D_ALWAYS, "%s: TQW event dispatch returned error %d.\n", kProgram, rc);
      if (QvDynamicMachine* dm = dynamicMachine()) dm->refreshDynamicMachine();
      if (hooks_.setReconfigAdapters) hooks_.setReconfigAdapters();
    } else {
      dprintfx(D_ALWAYS, "%s: TQW event registration failed (ConfigChanged %d, OpState %d).\n", kProgram, a, b);
    }
    if (a == 1) suite->unregisterForEvent(change);
    if (b == 1) suite->unregisterForEvent(opState);
    suite->endSession();
    // Cleared only after the session has ended, so a new subscription thread cannot overlap this
    // one's session.
    subscribed_.store(false);
  }
  if (hooks_.acquireConfig) hooks_.acquireConfig();
}

void AdapterEvents::adapterChanged(void* arg, ZqnvEvent* event) {
  static_cast<AdapterEvents*>(arg)->onAdapterChanged(event);
}

void AdapterEvents::opStateChanged(void* arg, ZqnvEvent* event) {
  static_cast<AdapterEvents*>(arg)->onOpStateChanged(event);
}

void AdapterEvents::onAdapterChanged(ZqnvEvent* event) {
  dprintfx(D_ALWAYS, "%s: TQW detected an adapter change on this OSI.\n", kProgram);
  MutexLock hold(eventLock_);
  if (event == nullptr) {
    dprintfx(D_ALWAYS, "%s: NULL TQW event is ignored\n", "tqw_callback_adapter_changed");
  } else if (event->errorCode != 0) {
    logEventError(event, "Adapter list");
  } else if (!eventsActive_.exchange(true)) {
    dprintfx(D_ALWAYS, "%s: Starting thread to handle TQW persistent attribute changes.\n", kProgram);
    const int rc = start(&eventsMain, "Startd::process_adapter_events");
    if (rc < 0) {
      dprintfx(D_ALWAYS, "Can't start new thread to process persistent TQW data. rc = %d\n", rc);
      fatal(1);
    }
  }
  // Reached from every branch, so events with errors and those that start no thread are given back
  // too.
  if (event != nullptr && ZQNV::get() != nullptr) ZQNV::get()->freeEvent(event);
}

void AdapterEvents::onOpStateChanged(ZqnvEvent* event) {
  dprintfx(D_ADAPTER,
           "%s: TQW detected an OpState change on this OSI and sent event %p. Updating the Raw Adapter Table.\n",
           kProgram, static_cast<void*>(event));
  if (event == nullptr) {
    dprintfx(D_ALWAYS, "%s: NULL TQW event is ignored\n", "tqw_callback_opstate_changed");
    return;
  }
  if (event->errorCode != 0) {
    logEventError(event, "Adapter status");
  } else if (QvDynamicMachine* dm = dynamicMachine()) {
    dm->replaceOpState(event->opState, event->resourceHandle);
  }
  if (ZQNV::get() != nullptr) ZQNV::get()->freeEvent(event);
}

void AdapterEvents::processAdapterEvents() {
  if (hooks_.releaseConfig) hooks_.releaseConfig();
  dprintfx(D_ALWAYS,
           "%s: Processing persistent TQW adapter changes on this OSI. Requesting complete dynamic reconfiguration.\n",
           kProgram);
  // Cleared before the refresh, so a change arriving during it starts another thread instead of
  // being lost.
  eventsActive_.store(false);
  if (QvDynamicMachine* dm = dynamicMachine()) dm->refreshDynamicMachine();
  // The mark comes before the wake, so the woken poll finds it set.
  if (hooks_.setReconfigAdapters) hooks_.setReconfigAdapters();
  if (hooks_.wakePoll) hooks_.wakePoll();
  if (hooks_.acquireConfig) hooks_.acquireConfig();
}
