// ScheddMachine: the schedd's machine record, the library's QvMachine plus the steps that have
// work on that machine, so an order about the whole machine can reach each of them. Every
// machine record the library makes in the schedd is one (QmDaemon::allocateMachine).
//
// Each entry of the queue holds one step reference, taken before the queue lock and released
// after it, so the reference lock is never taken inside the queue lock.
//
// Thread safety: thread-safe (the queue has its own lock).
#ifndef QV_SCHEDD_SCHEDDMACHINE_H
#define QV_SCHEDD_SCHEDDMACHINE_H

#include <functional>
#include <vector>

#include "qvapi/machine/QvMachine.h"
#include "qvapi/base/Mutex.h"

class ScheddStep;

class ScheddMachine : public QvMachine {
 public:
  ScheddMachine() = default;
  // Frees the queue without releasing step references (a step queued here holds a
  // reference on nothing that would outlive it).
  ~ScheddMachine() override = default;

  // fn runs for every queued step, first to last, with the queue lock held: it must not
  // queue or unqueue steps on this machine.
  virtual void scanQueuedSteps(const std::function<void(ScheddStep*)>& fn);
  // Appends step (a step queued twice is here twice), taking a reference.
  virtual void enqueueStep(ScheddStep* step);
  // Removes the first entry of step and releases its reference; nothing when not queued.
  virtual void dequeueStep(ScheddStep* step);

  int queuedCount();
  // Removes every entry of step and releases one reference for each; returns how many.
  int dequeueAll(ScheddStep* step);

 private:
  Mutex queueLock_;
  std::vector<ScheddStep*> queuedSteps_ GUARDED_BY(queueLock_);
};

#endif
