// The negotiator's record types, as far as the process object needs them today: the classes
// its paths and timed queues hold, and the orders those paths are sorted by.
//
// The records themselves (their fields, their configuration steps, their orders) come with
// the records work; until then each type is the library record it extends with nothing added
// but the step's job key, and each order ends the daemon through qvexcept naming itself as
// not built. Nothing files a record into a path yet, so no order is ever called.
//
// Thread safety: as the library records they extend (needs external locking for fields).
#ifndef QV_CM_CMRECORDS_H
#define QV_CM_CMRECORDS_H

#include "qvapi/element/Context.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"

class cmStep : public Step {
 public:
  cmStep() = default;
  // The step's job key; -1 means none.
  int job_key = -1;
};

class cmJob : public Job {
 public:
  cmJob() = default;
};

class cmMachine : public QvMachine {
 public:
  cmMachine() = default;
  // The machine's index in cm::machines_by_index; -1 until one is given.
  int machine_index = -1;
};

class cmReservation : public Context {
 public:
  // The reservation identifier.
  string name;
  const string& id() const { return name; }
};
class ClassRec : public Context {};
class Gdisjset : public Context {};
// A step refused by a machine, kept in the reject queue until its defer interval ends.
class RejectedStepMach : public Context {};

// Orders of the paths (compare(key, record) as the ordered index calls them).
int machine_prio_compare(void* a, void* b);
int RESmachine_prio_compare(void* a, void* b);
int step_id_compare(void* a, void* b);
int step_compare(void* a, void* b);
int step_prio_compare(void* a, void* b);
int step_preempted_prio_compare(void* a, void* b);
int job_id_compare(void* a, void* b);
int class_name_compare(void* a, void* b);
int set_mpl_compare(void* a, void* b);
int reservation_id_compare(void* a, void* b);
int reservation_start_time_compare(void* a, void* b);

#endif
