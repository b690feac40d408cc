// A scripted master for negotiator tests: it listens on a loopback port of the system's
// choosing, accepts MUNGE-authenticated connections from this machine and answers CMnotify
// (67) by reading its record and counting it, noting whether the record was empty.
//
// Thread safety: thread-safe; the counts are read under the fake's lock.
#ifndef QV_TESTS_FAKES_CM_FAKEMASTER_H
#define QV_TESTS_FAKES_CM_FAKEMASTER_H

#include "qvapi/process/NetProcess.h"
#include "tests/common/LoopbackPeer.h"
#include "qvapi/base/Mutex.h"

class FakeMaster : public qv_test::LoopbackPeer {
 public:
  FakeMaster();
  ~FakeMaster() override;

  // Opens the port and starts listening. 0, or < 0.
  int start();
  int port() const { return info_.port(); }

  // Waits (real time, up to timeoutMs) until at least n CMnotify have arrived.
  bool awaitNotifies(int n, int timeoutMs);
  int notifies() const;
  int emptyNotifies() const;

  // Called by the 67 handler.
  void recordNotify(bool empty);

  const char* myName() override { return "FakeMaster"; }

 private:
  InetListenInfo info_{-1};
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  int notifies_ = 0;
  int empty_ = 0;
};

#endif
