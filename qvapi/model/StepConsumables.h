// What a modify of a step's consumable resources does to the tasks that run it; the central
// manager and the schedd both change their copy of the step this one way.
//
// Thread safety: none of its own; the caller holds the step's write lock.
#ifndef QV_MODEL_STEPCONSUMABLES_H
#define QV_MODEL_STEPCONSUMABLES_H

#include <cstdint>

class Step;

// How setStepConsumable reports what it changed.
enum class ConsumableLog {
  QUIET,      // nothing logged
  EACH_TASK,  // one D_FULLDEBUG line per task changed ("MODIFY: Updated ..." / "Created ...")
};

// Makes every task of step ask for value of the consumable resource: a task that asks for it
// already (its name matched without regard to case; of several, the last) gets the new amount
// and forgets its per-MPL states; one that does not gets the request added, except the master
// task of a parallel step, which runs no user code.
void setStepConsumable(Step& step, const char* resource, int64_t value, ConsumableLog log = ConsumableLog::QUIET);

#endif
