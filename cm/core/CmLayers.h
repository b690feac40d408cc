// CmLayers: what the layers above core (cm/reservations, cm/backfill, cm/gang) lend the process
// object. Core never names them: the negotiator's assembly (cm/CmAssembly.h) fills one of these
// for the program and for the tests that run the negotiator whole; a test of core alone passes
// none and gets the hold-and-defer and external schedulers and core's own command rows.
//
// Every hook may be empty: an empty hook means the layer that would answer it is not there,
// and the caller does what it does without that layer (see each hook).
//
// Thread safety: immutable after the process object is made; the hooks themselves say what
// locks their callers hold.
#ifndef QV_CM_CMLAYERS_H
#define QV_CM_CMLAYERS_H

#include <functional>
#include <memory>
#include <vector>

#include "cm/core/CmGridframe.h"
#include "lib/string.h"
#include "qvapi/transaction/CommandTable.h"

class Scheduler;
class cm;
class cmMachine;
class cmReservation;
class cmStep;
struct SetupPreemption;

struct CmLayers {
  // The command rows of the upper layers, filled after core's own (cm::initCommandTable).
  std::vector<CommandRow> rows;
  // The scheduler for the cluster's SCHEDULER_TYPE (Sched_Type), owned by the caller from then
  // on; null when no layer makes that type, and then core makes its own choice.
  std::function<Scheduler*(int type)> makeScheduler;
  // Stops the scheduler's own order threads, waiting up to ms milliseconds (cm::~cm, before
  // anything they touch goes).
  std::function<void(int ms)> stopOrderThreads;
  // Starts the thread that waits for a preempted step's machines before its start order
  // (the gang scheduler's preempt-then-start). Needs "Update Queues".
  std::function<void(cmStep* step, bool resume)> startOrderThread;

  // ---- the job-start preemption collection (cm/backfill/HardPreempt.h), when there is one ----
  // A step's start (resume) was confirmed; a step ended or left its machines; a step was
  // preempted. Each needs "Update Queues".
  std::function<void(cmStep*)> startSucceeded;
  std::function<void(cmStep*)> terminateSucceeded;
  std::function<void(cmStep*)> preemptSucceeded;
  // Whether the collection holds the step as starting (empty hook: no).
  std::function<bool(const cmStep*)> isStarting;
  // The published wait list of a parked step for a query (empty hook: none).
  std::function<std::vector<string>(const cmStep*)> waitList;
  // The machines the step's parked preemption marked, or null (empty hook: null).
  std::function<const std::vector<cmMachine*>*(const cmStep*)> markedMachines;
  // The backfill tracker gives back the real resources of a step filed again while it holds
  // its machines (takes the machines' locks itself).
  std::function<void(cmStep*)> releaseTrackedStep;
  // The daemon-information dumps of the backfill tracker and the collection.
  std::function<void(cm&)> dumpTrackers;
  // What a reservation's setup preempts (cm/backfill/CmReservationSetup.h); empty hook: nothing.
  std::function<SetupPreemption(cmReservation*)> preemptForReservationSetup;

  // ---- the Gridframe layer (cm/gridframe), when there is one --------------------------------
  // Its objects and operations (cm/core/CmGridframe.h); null: no Gridframe layer, and core
  // makes no Gridframe object (the cluster's Gridframe system then never becomes active).
  std::shared_ptr<CmGridframe> gridframe;
};

#endif
