/*
 * Stores the gang matrix settings and judges a single machine for a step, by its adapters and by
 * its resources. Both judgements only read the machine here and leave the final word to the base
 * scheduler's adapter check or to cpus_fit.
 */
#include "cm/gang/Gang.h"

#include <algorithm>

#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"

void Gang::readSettings(ConfigSet& set) {
  setMatrixSettings(set.fileInt("GANG_MATRIX_NODE_SUBSET_SIZE"), set.fileInt("GANG_MATRIX_BROADCAST_CYCLE"),
                    set.fileInt("GANG_MATRIX_REORG_CYCLE"));
  // Logged through the getters, so the lines show the stored values, not the configuration's raw
  // ones.
  dprintfx(D_FULLDEBUG, "Gang Matrix Node Subset Size = %d\n", nodeSubsetSize());
  dprintfx(D_FULLDEBUG, "Gang Matrix Broadcast Cycle = %d\n", broadcastCycle());
  dprintfx(D_FULLDEBUG, "Gang Matrix Reorg Cycle = %d\n", reorgCycle());
}

int Gang::check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, int when, int mpl) {
  if (mpl != ANY_MPL || machine == nullptr) return Scheduler::check_adapter_usage(step, machine, node, when, mpl);
  // A level count of 0 or less still gets level 0 tried; a count of 3 tries 0, 1 and 2.
  const int levels = std::max(1, machine->max_mpl_cnt);
  for (int level = 0; level < levels; level++)
    if (const int served = Scheduler::check_adapter_usage(step, machine, node, when, level); served > 0) return served;
  return 0;
}

// The first refusal ends the test, so why names one shortfall even when several apply.
bool Gang::resources_fit(cmMachine* machine, cmStep* step, Node* node, string& why) {
  const string& name = machine->name();
  const string cls = step->className();
  if (step->nodeUsage == Step::NOT_SHARED && machine->steps_running > 0) {
    why.sprintf("machine %s runs other steps and step %s wants it not shared", name.c_str(), step->id().c_str());
    return false;
  }
  if (machine->exclusive_use > 0) {
    why.sprintf("machine %s is being used exclusively", name.c_str());
    return false;
  }
  const RunClassRec* rc = machine->runClass(cls);
  if (rc == nullptr) {
    why.sprintf("Machine %s no longer has the runclass to run the job step %s", name.c_str(), step->id().c_str());
    return false;
  }
  // Room for one more initiator is asked, whatever the node's task count: with max 4, used 3
  // passes and used 4 is refused.
  if (rc->max < rc->used + 1) {
    why.sprintf("RunClass %s is busy: steps_running=%d max=%d", cls.c_str(), int(rc->used), rc->max);
    return false;
  }
  // The starters are the machine's CPU slots of its one time slice (sized from them), which
  // the slot search judges.
  return cpus_fit(machine, step, node, why);
}
