// The machines of a negotiator machine path taken out for a walk, and a reservation's hold on
// a machine: what the schedulers' placement walks share.
//
// Thread safety: pathMachines scans under the path's own lock; reservationHolds takes the
// reservation's read lock.
#ifndef QV_CM_MACHINEPATHS_H
#define QV_CM_MACHINEPATHS_H

#include <algorithm>
#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmReservation.h"
#include "cm/core/CmStep.h"
#include "qvapi/element/BTreeManager.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"

namespace cm_paths {

inline constexpr const char* kPathLabel = "cm_paths::pathMachines";

// The path's machines in order whose index is set in select (every one when select is null),
// each with a reference given back by releasePathMachines: a search over one node set
// references only the set's machines.
inline std::vector<cmMachine*> pathMachinesIn(BTreeManager<cmMachine, cmMachine>& path, const BitVector* select) {
  std::vector<cmMachine*> out;
  path.scan(
      [](cmMachine* m, void* v, void* bits) {
        if (const auto* in = static_cast<const BitVector*>(bits)) {
          const int index = m->machine_index;
          if (index < 0 || index >= in->length() || !in->test(index)) return;
        }
        m->get_ref(kPathLabel);
        static_cast<std::vector<cmMachine*>*>(v)->push_back(m);
      },
      &out, const_cast<BitVector*>(select));
  return out;
}

inline std::vector<cmMachine*> pathMachines(BTreeManager<cmMachine, cmMachine>& path) {
  return pathMachinesIn(path, nullptr);
}

inline void releasePathMachines(std::vector<cmMachine*>& machines) {
  for (cmMachine* m : machines) m->rel_ref(kPathLabel);
  machines.clear();
}

// The order a placement walks the machines in: first those on which a preemption search counts
// steps as preempted now (their virtuallyPreemptedStepCount), then the others, each group in
// the order given. Outside a search that is the order given. Negotiation thread only.
inline std::vector<cmMachine*> virtuallyPreemptedFirst(const std::vector<cmMachine*>& machines) {
  std::vector<cmMachine*> out(machines);
  std::stable_partition(out.begin(), out.end(), [](const cmMachine* m) { return m->virtuallyPreemptedStepCount != 0; });
  return out;
}

// Whether reservation r holds machine m (its bit in the reservation's bitmap).
inline bool reservationHolds(cmReservation* r, cmMachine* m) {
  r->readLock(QV_FUNC);
  const bool in = m->machine_index >= 0 && r->reservationBitmap() == m->machine_index;
  r->unlock(QV_FUNC);
  return in;
}

// Appends catalogued message number of set 30 to an immediate step's explanation.
template <typename... Args>
void explain(cmStep* s, int number, const char* format, Args... args) {
  if ((s->flags & Step::IMMEDIATE) == 0) return;
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, number, format, dprintf_command(), printable(args)...);
  s->negotiatorMessage = s->negotiatorMessage + text;
}
// The machine a host-list step names for node i, with a reference the caller gives back; null,
// explained as 2544-860, when the name is empty or names no machine of the cluster. flags are
// the debug flags of the trace line.
inline cmMachine* hostListMachine(cmStep* step, int i, const string& sid, uint64_t flags) {
  const string host = static_cast<size_t>(i) < step->host_list.size() ? step->host_list[i] : string();
  dprintfx(flags, "schedule_by_hostlist:host list index is %i, machine is %s\n", i, host.c_str());
  Machine* found = host.length() > 0 ? Machine::find_machine(host.c_str()) : nullptr;
  auto* m = dynamic_cast<cmMachine*>(found);
  if (m == nullptr) {
    if (found != nullptr) found->rel_ref(QV_FUNC_NAME);
    explain(step, 11, "%s: 2544-860 Machine %s in hostlist is not in the cluster when Step %s is being considered.\n",
            host.c_str(), sid.c_str());
  }
  return m;
}
}  // namespace cm_paths

#endif
