// The Gridframe resources of the backfill cycle (cm/backfill/Hard.h, "Gridframe resources in the
// cycle"): the rebuild of the Gridframe picture at the start of each cycle, the reusable
// partitions a waiting step may take over, and the reuse weights the placement compares.
//
// Thread safety: runs on the negotiation thread. The rebuild takes each Gridframe lock itself,
// in the order machine ("gf_machine.lock"), manager ("gf_manager.lock"), partition manager
// ("gf_part_manager.lock"), and a step's lock before the partition manager's; the reusable
// search runs inside the placement, which holds the machine's and the partition manager's locks.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/backfill/PreemptPending.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/core/CmQueryJobs.h"
#include "cm/core/CmStep.h"
#include "cm/core/cm.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/GridframeLayer.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfManager.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfPartitionManager.h"
#include "qvapi/base/enumtext.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/model/StepState.h"

namespace {

const char* const kMachineLock = "gf_machine.lock";

// A hold of the machine's lock when the scheduler was given one (else the caller holds it).
class MachineHold {
 public:
  MachineHold(Semaphore* lock, bool write, const char* caller) {
    if (lock == nullptr) return;
    if (write)
      w_.emplace(*lock, kMachineLock, caller);
    else
      r_.emplace(*lock, kMachineLock, caller);
  }

 private:
  std::optional<GfWriteHold> w_;
  std::optional<GfReadHold> r_;
};

// States in which a step holds its partition in the bridge: dispatched and not yet given back.
bool runningLike(int state) {
  return (state >= STATE_PENDING && state <= STATE_VACATE_PENDING) || state == STATE_PREEMPT_PENDING ||
         state == STATE_RESUME_PENDING;
}

const char* connectionText(int c) { return enum_to_string(static_cast<gf_connection_t>(c)); }

// The Gridframe steps of the process object's step tree, in its order ("Update Queues" keeps
// the tree still while the cycle runs).
std::vector<cmStep*> treeGridframeSteps(cm* c) {
  std::vector<cmStep*> out;
  if (c == nullptr) return out;
  c->global_steppath.scan(
      [](cmStep* s, void* o, void*) {
        if (s->type == Step::GRIDFRAME) static_cast<std::vector<cmStep*>*>(o)->push_back(s);
      },
      &out, nullptr);
  return out;
}

}  // namespace

int Hard::startGridframeCycle(cm* c) {
  gf_cycle_.owner = c;
  const QvCluster* cluster = QvConfig::this_cluster;
  GridframeLayer* layer = c != nullptr ? GridframeLayer::of(*c) : nullptr;
  gf_cycle_.loaded = false;
  if (layer == nullptr || cluster == nullptr || !cluster->gridframe_enabled()) {
    gf_.enabled = false;  // a cluster without Gridframe: nothing is loaded or placed
    return 0;
  }
  gf_.enabled = true;
  gf_.machine = layer->machine();
  gf_.partitions = layer->partitions();
  gf_.machineLock = &layer->machineLock;
  gf_.reuse = cluster->gridframe_reuse();
  gf_.minimumSize = cluster->gridframe_minimum_size();
  gf_cycle_.manager = layer->manager();
  gf_cycle_.scheddPending = QueryJobs::scheddStillReporting();
  const int rc = initializeGridframeResources(nullptr);
  gf_.active = cluster->gridframe_active();  // a failed machine read clears it
  return rc;
}

int Hard::initializeGridframeResources(const std::vector<cmStep*>* steps) {
  static const char* const me = __PRETTY_FUNCTION__;
  GridframeResources& gf = gf_;
  gf_cycle_.loaded = false;
  gf_cycle_.stepsUnknown = false;
  if (!gf.enabled) return 0;
  const char* ip = getenv("VXCS_SERVER_IP");
  dprintfx(D_FULLDEBUG, "GF: VXCS_SERVER_IP=%s\n", ip != nullptr ? ip : "<NULL>");
  makeCollection();
  cmGfManager* manager = gf_cycle_.manager;
  if (manager == nullptr || gf.machine == nullptr || gf.partitions == nullptr) {
    dprintfx(D_ALWAYS, "GF: ERROR - Gridframe is enabled but not configured properly.\n");
    return -1;
  }
  int rc = 0;
  {
    MachineHold hold(gf.machineLock, true, me);
    rc = manager->loadResources(gf.machine, cmGfManager::kCycleLevel);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR on loading Gridframe resources (code=%d)\n", rc);
      return rc;
    }
  }
  {
    MachineHold hold(gf.machineLock, true, me);
    manager->readBPDrainFile(gf.machine);
    manager->cleanPartitionData(gf.machine);
  }
  // A partition or job table that failed to load is the last good one, which may no longer
  // show what is in use: the cycle then decides nothing on it (no placement, no frees).
  {
    MachineHold hold(gf.machineLock, false, me);
    GfWriteHold parts(gf.partitions->lock, cmGfPartitionManager::kLockName, me);
    rc = gf.partitions->loadPartitions();
  }
  if (rc == 0) {
    GfWriteHold jobs(manager->lock, cmGfManager::kLockName, me);
    rc = manager->loadJobs();
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: %s Gridframe placement and partition reuse are skipped in this cycle.\n", kGfNotLoaded);
    return rc;
  }
  std::vector<cmStep*> tree;
  if (steps == nullptr) tree = treeGridframeSteps(gf_cycle_.owner);
  for (cmStep* s : steps != nullptr ? *steps : tree) {
    if (s->type != Step::GRIDFRAME) continue;
    Step::writeLock(s, me);
    {
      GfWriteHold parts(gf.partitions->lock, cmGfPartitionManager::kLockName, me);
      relinkGridframeStep(s, me);
    }
    Step::unlock(s, me);
  }
  {
    MachineHold hold(gf.machineLock, true, me);
    GfReadHold mgr(manager->lock, "cmGfManager.lock", me);
    GfReadHold parts(gf.partitions->lock, cmGfPartitionManager::kLockName, me);
    manager->setupPartitionData(gf.partitions);
  }
  // Whatever the reuse flag, the partitions the starting steps will start on count as used
  // from space 0 on (the rebuild booked none of them, and wiped what their bookings took).
  if (JobStartPreemptCollection::me != nullptr)
    JobStartPreemptCollection::me->rebookGridframePartitions(gf.machine, gf.machineLock);
  if (gf_cycle_.scheddPending.length() > 0) {
    dprintfx(D_ALWAYS,
             "GF: the steps of schedd %s are not all known yet. Gridframe placement and partition reuse are skipped "
             "in this cycle.\n",
             gf_cycle_.scheddPending.c_str());
    gf_cycle_.stepsUnknown = true;
    return 0;
  }
  gf_cycle_.loaded = true;
  if (!gf.reusableSearch)
    gf.reusableSearch = [this](cmStep* s, Accumulator* acc) {
      return schedule_gridframe_by_reusable_partition(s, acc);
    };
  if (gf.reuse)
    settleGridframeStartingSteps();
  else
    freeReusableGridframePartitions();
  if (steps == nullptr && gf_cycle_.owner != nullptr && dprintf_flag_is_set(D_FULLDEBUG)) {
    // The cycle holds "Update Queues" while it rebuilds the picture.
    gf_cycle_.owner->assertQueuesLocked();
    PreemptResourcesTracker::printInventory(*gf_cycle_.owner);
  }
  return 0;
}

void Hard::relinkGridframeStep(cmStep* step, const char* caller) {
  cmGfPartition* held = step->gfPartition();
  if (held != nullptr && held->inDatabase) {
    step->gfPartition(nullptr);
    held = nullptr;
  }
  if (held != nullptr) return;  // built by this program and not in the bridge yet
  const string id = step->gfPartitionId;
  // A restarted negotiator has no assignment marks: a step it learned again as running on a
  // partition is linked with it all the same, or the partition would look reusable.
  if (id.length() == 0 || !(step->gridframeMarks().assigned || runningLike(step->state()))) return;
  cmGfPartition* p = gf_.partitions->findPartition(id);
  dprintfx(D_FULLDEBUG, "GF: step's assigned partition id = %s; it is %sin the cmGfPartitionManager\n", id.c_str(),
           p == nullptr ? "not " : "");
  if (p == nullptr) {
    p = gf_.partitions->getPartition(id);
    if (p->loadResources() != 0) {
      dprintfx(D_FULLDEBUG, "GF: ERROR in %s: cannot load step's %s partition %s. Maybe it is not in database.\n",
               caller, step->id().c_str(), id.c_str());
      dprintfx(D_FULLDEBUG, "GF: partition %s was not found in database.\n", id.c_str());
      return;
    }
  }
  step->gfPartitionState = p->state;
  step->gfPartition(p);
  p->step = step;
  dprintfx(D_FULLDEBUG, "GF: step %s assigned to partition %s\n", step->id().c_str(), id.c_str());
}

void Hard::settleGridframeStartingSteps() {
  static const char* const me = __PRETTY_FUNCTION__;
  cmGfMachine* machine = gf_.machine;
  std::vector<cmGfPartition*> interfering;
  // The collection's entries stay while "Update Queues" is held, which the cycle holds.
  MachineHold hold(gf_.machineLock, true, me);
  for (const auto& entry : JobStartPreemptCollection::me->dependencies().starting()) {
    cmStep* s = entry->step;
    if (s == nullptr || s->type != Step::GRIDFRAME || s->gfPartition() == nullptr ||
        s->gridframeMarks().interfering_partitions.empty())
      continue;
    for (const string& name : s->gridframeMarks().interfering_partitions) {
      cmGfPartition* p = nullptr;
      {
        GfReadHold parts(gf_.partitions->lock, cmGfPartitionManager::kLockName, me);
        p = gf_.partitions->findPartition(name);
      }
      if (p != nullptr && std::find(interfering.begin(), interfering.end(), p) == interfering.end())
        interfering.push_back(p);
    }
  }
  machine->initializeRequirementsOnResources(nullptr);
  for (cmGfPartition* p : interfering) {
    machine->increaseRequirementsOnResourcesBy(p);
    p->reuseWeight = 1;
    p->update_reuse_weights();
  }
  machine->increaseVirtualResourcesByRequirements(nullptr);
  machine->initializeRequirementsOnResources(nullptr);
  // The starting steps' own partitions are taken by the collection's rebook, with or without
  // reuse.
}

void Hard::freeReusableGridframePartitions() {
  static const char* const me = __PRETTY_FUNCTION__;
  std::vector<cmGfPartition*> reusable;
  {
    GfReadHold parts(gf_.partitions->lock, cmGfPartitionManager::kLockName, me);
    gf_.partitions->getReusablePartitions(reusable);
    for (cmGfPartition* p : reusable) p->get_ref(me);
  }
  for (cmGfPartition* p : reusable) {
    // The rebuild booked it for real as in use, and no step holds it to give that back: once
    // it is freed its components are free for this cycle's placements too (else a top dog
    // waiting for them would find no start in this cycle, and longer steps would backfill).
    if (p->destroyPartition() == 0) {
      MachineHold hold(gf_.machineLock, true, me);
      gf_.machine->initializeRequirementsOnResources(p);
      gf_.machine->increaseRequirementsOnResourcesBy(p);
      gf_.machine->increaseRealResourcesByRequirements(p);
    }
    p->rel_ref(me);
  }
}

bool Hard::gridframeResourcesUsable(CycleContext* cycle) const {
  if (gf_cycle_.loaded && gf_.machine != nullptr && gf_.machine->initialized) return true;
  // A reason reads as a line, as the placement's own do.
  if (cycle != nullptr)
    cycle->addReason(string(!gf_cycle_.loaded && gf_cycle_.stepsUnknown ? kGfStepsUnknown : kGfNotLoaded) + "\n");
  return false;
}

int Hard::schedule_gridframe_by_reusable_partition(cmStep* step, Accumulator* acc) {
  static const char* const me = "schedule_gridframe_by_reusable_partition";
  std::vector<cmGfPartition*> reusable;
  gf_.partitions->getReusablePartitions(reusable);
  dprintfx(D_FULLDEBUG, "GF: %s: found %d total reusable partitions\n", me, static_cast<int>(reusable.size()));
  if (reusable.empty()) return -1;
  gf_.machine->initializeRequirementsOnResources(nullptr);
  for (cmGfPartition* p : reusable) {
    const int used = p->exclusive.virt();
    if (used != 0) {
      dprintfx(D_FULLDEBUG, "GF: %s: step %s can not use reusable partition \"%s\" (exclusiveVirt=%d)\n", me,
               step->id().c_str(), p->id.c_str(), used);
      continue;
    }
    if (check_gridframe_reusable_partition(step, p) != 0 ||
        gf_.machine->test_schedule_with_requirements(step, p, true, nullptr) != 0)
      continue;
    putGfPartition(acc, p);
    dprintfx(D_NEGOTIATE, "GF: %s: step %s can use reusable partition \"%s\"\n", me, step->id().c_str(), p->id.c_str());
    return 0;
  }
  return -1;
}

int Hard::check_gridframe_reusable_partition(cmStep* step, cmGfPartition* p) {
  static const char* const me = "check_gridframe_reusable_partition";
  const StepVars& v = step->stepVars();
  const char* pid = p->id.c_str();
  if (!p->isReusable()) {
    dprintfx(D_NEGOTIATE, "GF: %s: partition \"%s\" is not reusable\n", me, pid);
    return -1;
  }
  if (v.gfConnection != GF_PREFER_TORUS && v.gfConnection != p->connection) {
    dprintfx(D_NEGOTIATE, "GF: %s: partition \"%s\" conn %s different from req conn %s\n", me, pid,
             connectionText(p->connection), connectionText(v.gfConnection));
    return -1;
  }
  if (p->isOnDrain()) return -1;
  const cmGfMachine* m = gf_.machine;
  if (v.gfSize < 1) {
    const Size3D& req = v.gfShape;
    if (!gfHasShape(req)) {
      if (v.rare().gfPartition.length() == 0)
        dprintfx(D_ALWAYS, "GF: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
                 __PRETTY_FUNCTION__, step->id().c_str());
      else
        dprintfx(D_FULLDEBUG, "GF: %s: can't use reusable: step requests partition \"%s\" explicitly\n", me,
                 v.rare().gfPartition.c_str());
      return -1;
    }
    const bool rotate = (v.flags & StepVars::GF_ROTATE) != 0;
    std::vector<Size3D> shapes;
    if (rotate)
      m->addValidRotationsOf(req, shapes, nullptr);
    else
      shapes.push_back(req);
    dprintfx(D_FULLDEBUG, "GF: %s: req_shape=%dx%dx%d BPs, rotate=%s; \"%s\" shape=%dx%dx%d\n", me, req.x, req.y, req.z,
             rotate ? "T" : "F", pid, p->shape.x, p->shape.y, p->shape.z);
    for (const Size3D& s : shapes) {
      if (s.x == p->shape.x && s.y == p->shape.y && s.z == p->shape.z) {
        dprintfx(D_NEGOTIATE, "GF: %s: step %s can use partition %s.\n", me, step->id().c_str(), pid);
        return 0;
      }
      dprintfx(D_FULLDEBUG, "GF: %s: req_shape %dx%dx%d doesn't fit partition shape %dx%dx%d\n", me, req.x, req.y,
               req.z, p->shape.x, p->shape.y, p->shape.z);
    }
    dprintfx(D_FULLDEBUG, "GF: %s: no shape fits partition shape.\n", me);
    return -1;
  }
  // The size the step is placed with: the cluster minimum chooses the band (32, 128, whole
  // BPs), the step's own request the rounding. In 64 bits, and a request above the machine's
  // compute nodes is refused before it is rounded.
  const int64_t bpNodes = static_cast<int64_t>(m->bpSize.x) * m->bpSize.y * m->bpSize.z;
  const int64_t machineBPs = static_cast<int64_t>(m->machineSize.x) * m->machineSize.y * m->machineSize.z;
  const int64_t effective = std::max<int64_t>(v.gfSize, gf_.minimumSize);
  if (bpNodes < 1 || effective > machineBPs * bpNodes) {
    dprintfx(D_NEGOTIATE,
             "GF: %s: step %s requests more c-nodes than this machine physically contains (step req %lld, gf has "
             "%lld)\n",
             me, step->id().c_str(), static_cast<long long>(effective), static_cast<long long>(machineBPs * bpNodes));
    return -1;
  }
  int64_t needed = gfAllowedSize(v.gfSize, gf_.minimumSize, bpNodes);
  const int64_t bps = needed / bpNodes;
  if (bps >= 1 && m->sizeToShapes != nullptr && !m->sizeToShapes[bps].empty()) {
    const Size3D& first = m->sizeToShapes[bps].front();
    needed = static_cast<int64_t>(first.x) * first.y * first.z * bpNodes;
  }
  dprintfx(D_FULLDEBUG, "GF: %s: req_size=%d; actual_size=%lld c-nodes\n", me, v.gfSize,
           static_cast<long long>(needed));
  if (p->size != needed) {
    dprintfx(D_FULLDEBUG, "GF: %s: need %lld; \"%s\" has %d c-nodes; can't use it.\n", me,
             static_cast<long long>(needed), pid, p->size);
    return -1;
  }
  dprintfx(D_NEGOTIATE, "GF: %s: step %s can use partition %s.\n", me, step->id().c_str(), pid);
  return 0;
}

void Hard::preschedule_gridframe_reusable_partitions(BTreeManager<cmStep, cmStep>& idle) {
  static const char* const me = "preschedule_gridframe_reusable_partitions";
  std::vector<cmGfPartition*> reusable;
  {
    GfReadHold parts(gf_.partitions->lock, cmGfPartitionManager::kLockName, me);
    gf_.partitions->getReusablePartitions(reusable);
  }
  dprintfx(D_FULLDEBUG, "GF: Reusable partition count = %d\n", static_cast<int>(reusable.size()));
  if (reusable.empty()) return;
  for (cmGfPartition* p : reusable) p->reuseWeight = 2;
  int counter = 2;
  // The queue's scan holds its lock ("idle_queue.lock") while the order is read.
  std::vector<cmStep*> queue;
  idle.scan([](cmStep* s, void* o, void*) { static_cast<std::vector<cmStep*>*>(o)->push_back(s); }, &queue, nullptr);
  for (cmStep* s : queue) {
    if (s->type != Step::GRIDFRAME) continue;
    Step::writeLock(s, me);
    dprintfx(D_NEGOTIATE, "GF: %s: step = %s\n", me, s->id().c_str());
    for (cmGfPartition* p : reusable)
      if (p->reuseWeight == 2 && check_gridframe_reusable_partition(s, p) == 0) {
        p->reuseWeight = ++counter;
        break;
      }
    Step::unlock(s, me);
  }
  MachineHold hold(gf_.machineLock, true, me);
  for (size_t i = 0; i < reusable.size(); ++i) {
    cmGfPartition* p = reusable[i];
    if (p->reuseWeight > 2) p->reuseWeight = counter - p->reuseWeight + 3;
    p->update_reuse_weights();
    dprintfx(D_FULLDEBUG, "GF: [%d] reuseWeight of partition %s is %d\n", static_cast<int>(i), p->id.c_str(),
             p->reuseWeight);
  }
}
