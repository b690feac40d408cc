// The machines of a negotiator machine path taken out for a walk, and a reservation's hold on
// a machine: what the schedulers' placement walks share.
//
// Thread safety: pathMachines scans under the path's own lock; reservationHolds takes the
// reservation's read lock.
#ifndef QV_CM_MACHINEPATHS_H
#define QV_CM_MACHINEPATHS_H

#include <vector>

#include "cm/CmMachine.h"
#include "cm/CmReservation.h"
#include "qvapi/element/BTreeManager.h"
#include "qvapi/base/funclabel.h"

namespace cm_paths {

inline constexpr const char* kPathLabel = "cm_paths::pathMachines";

// The path's machines in order, each with a reference given back by releasePathMachines.
inline std::vector<cmMachine*> pathMachines(BTreeManager<cmMachine, cmMachine>& path) {
  std::vector<cmMachine*> out;
  path.scan(
      [](cmMachine* m, void* v, void*) {
        m->get_ref(kPathLabel);
        static_cast<std::vector<cmMachine*>*>(v)->push_back(m);
      },
      &out, nullptr);
  return out;
}

inline void releasePathMachines(std::vector<cmMachine*>& machines) {
  for (cmMachine* m : machines) m->rel_ref(kPathLabel);
  machines.clear();
}

// Whether reservation r holds machine m (its bit in the reservation's bitmap).
inline bool reservationHolds(cmReservation* r, cmMachine* m) {
  r->readLock(QV_FUNC);
  const bool in = m->machine_index >= 0 && r->reservationBitmap() == m->machine_index;
  r->unlock(QV_FUNC);
  return in;
}

}  // namespace cm_paths

#endif
