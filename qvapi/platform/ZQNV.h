// ZQNV: the cluster suite's resource-monitoring service as the startd uses it to follow its
// network adapters: a session, event registrations on a resource class with a callback each,
// and a dispatch loop that runs the callbacks while events keep coming.
//
// No suite runs here: ZQNV::get() is null unless a test installs an object, and the
// configuration has no dynamic machine, so the startd never subscribes. FakeZqnvSession is
// the object the callbacks' unit tests install; they post events and the dispatch delivers
// them.
//
// Thread safety: FakeZqnvSession is thread-safe (a test thread posts while the subscription
// thread dispatches); get()/install() are thread-safe.
#ifndef QV_PLATFORM_ZQNVSERVICE_H
#define QV_PLATFORM_ZQNVSERVICE_H

#include <stdint.h>

#include <deque>
#include <map>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"

// One event: an error code with its text (0: none), or the new operational state of the
// resource it names.
struct ZqnvEvent {
  uint32_t errorCode = 0;
  string errorText;
  int opState = 0;
  uint64_t resourceHandle = 0;
};

// A callback gets its registration's argument and the event (null for an empty one); it must
// give the event back with freeEvent.
using ZqnvCallback = void (*)(void* arg, ZqnvEvent* event);

class ZQNV {
 public:
  virtual ~ZQNV() = default;

  // The installed object, or null.
  static ZQNV* get();
  // Installs obj (not owned; null removes it).
  static void install(ZQNV* obj);

  virtual int ready() = 0;
  // 0 when a session started.
  virtual int startSession() = 0;
  // Registers cb for expression on resourceClass: 1 with the handle set, else a failure.
  virtual int registerForEvent(const char* resourceClass, const char* expression, ZqnvCallback cb, void* arg,
                               int* handle) = 0;
  // Waits for events and runs their callbacks: 1 while events keep coming, else an error.
  virtual int dispatchEvent() = 0;
  virtual int unregisterForEvent(int handle) = 0;
  virtual int endSession() = 0;
  virtual void freeEvent(ZqnvEvent* event) = 0;
};

class FakeZqnvSession : public ZQNV {
 public:
  FakeZqnvSession() = default;
  ~FakeZqnvSession() override;

  int ready() override { return 1; }
  int startSession() override;
  int registerForEvent(const char* resourceClass, const char* expression, ZqnvCallback cb, void* arg,
                       int* handle) override;
  // Delivers the next posted event to every registration of its expression; blocks until one
  // is posted or the session is closed (then answers closeCode).
  int dispatchEvent() override;
  int unregisterForEvent(int handle) override;
  int endSession() override;
  void freeEvent(ZqnvEvent* event) override;

  // Queues an event for the registrations of expression (null event: an empty one).
  void post(const char* expression, const ZqnvEvent* event);
  // Makes every later dispatch answer code (and wakes a waiting one).
  void close(int code);
  // What a call to fail answers instead of success: "startSession", "registerForEvent".
  void failNext(const char* call, int rc);

  int registrations() const;
  int sessionsStarted() const;
  int eventsOutstanding() const;

 private:
  struct Registration {
    string expression;
    ZqnvCallback cb;
    void* arg;
  };
  struct Posted {
    string expression;
    bool empty;
    ZqnvEvent event;
  };
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  std::map<int, Registration> regs_;
  std::deque<Posted> queue_;
  std::map<string, int> failures_;
  int nextHandle_ = 1;
  int sessions_ = 0;
  bool inSession_ = false;
  bool closed_ = false;
  int closeCode_ = 0;
  int outstanding_ = 0;  // events handed out and not yet freed
};

#endif
