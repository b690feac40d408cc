// The backfill scheduler's Gridframe dispatch: the partition a Gridframe step starts on made
// ready in the bridge (removed interfering partitions, a new partition written, entered and
// booted, a loaded one handed to the job's owner), the step's allocation written, the partition
// booked for real with the start, the partitions a parked step waits for freed, and a step's
// partition destroyed at its end when partitions are not reused.
//
// Thread safety: called with the step's lock held (and "Update Queues" by the start and end
// paths); each operation takes the Gridframe locks it needs itself: "gf_part_manager.lock" for
// the bridge work (released before anything else is taken), "gf_machine.lock" after the
// machine locks for the bookings.
#include <optional>

#include "cm/backfill/Hard.h"
#include "cm/core/CmStep.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfPartitionManager.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfEnums.h"

namespace {

const char* const kMachineLock = "gf_machine.lock";

// "gf_machine.lock" for writing when the scheduler was given the lock (else the caller holds it).
class MachineWriteHold {
 public:
  MachineWriteHold(Semaphore* lock, const char* caller) {
    if (lock != nullptr) hold_.emplace(*lock, kMachineLock, caller);
  }

 private:
  std::optional<GfWriteHold> hold_;
};

void appendMessage(cmStep* step, const string& text) {
  string m = step->message.str();
  m += text;
  step->message = m;
}

}  // namespace

bool Hard::gridframe_waits_for_partitions(const cmStep* step) {
  return step->type == Step::GRIDFRAME && step->gfPartition() != nullptr &&
         !step->gridframeMarks().interfering_partitions.empty();
}

bool Hard::dispatch_gridframe_partition(cmStep* step) {
  const char* const fn = kGfDispatchSignature;
  cmGfPartition* p = step->gfPartition();
  if (p == nullptr) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: gridframe step's partition is NULL!\n", fn);
    return false;
  }
  cmGfPartitionManager* pm = gf_.partitions;
  if (pm == nullptr || gf_.machine == nullptr) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: Gridframe is not configured; step %s is not started\n", fn,
             step->id().c_str());
    step->gfPartition(nullptr);
    return false;
  }
  // The cycle's setupPartitionData booked for real every partition of the table in use, but
  // not one a parked (starting) step held, and never one this dispatch creates: only the first
  // kind is given back before the start takes it again.
  bool bookedByCycle = false;
  {
    GfWriteHold parts(pm->lock, cmGfPartitionManager::kLockName, fn);
    std::vector<string>& interfering = step->gridframeMarks().interfering_partitions;
    if (!interfering.empty()) {
      // A partition another step still holds is left alone (logged by the manager).
      pm->removeInterferingPartitions(interfering);
      interfering.clear();
    }
    const bool loaded = p->inDatabase;
    bookedByCycle = loaded && pm->findPartition(p->id) == p && !step->gridframeMarks().starting &&
                    (p->step == nullptr || !p->step->gridframeMarks().starting);
    if (!loaded) {
      if (p->addPartition(step) != 0) {
        dprintfx(D_ALWAYS, "GF: ERROR adding partition to DB. Step returned back to idle queue\n");
        step->gfErrorText = "Error adding partition to DB. Step returned to idle.\n";
        step->gfPartition(nullptr);
        return false;
      }
      // In the table from now on, so that the collector does not take it for a left-over.
      pm->enterPartition(p);
      if (p->createPartition(step) != 0) {
        // createPartition has removed it from the bridge again: the table's record is no
        // longer usable (the next load drops it).
        p->usable = false;
        dprintfx(D_ALWAYS, "GF: ERROR booting partition. Step returned back to idle queue\n");
        string text = "Error booting partition ";
        text += p->id;
        text += ". Step returned to idle.\n";
        step->gfErrorText = text;
        step->gfPartition(nullptr);
        return false;
      }
    } else if (p->createdByCm) {
      if (p->addUser(step->owner()) != 0) {
        dprintfx(D_ALWAYS, "GF: ERROR adding user to partition. Step returned back to idle queue\n");
        step->gfErrorText = "Error adding user to partition. Step returned to idle.\n";
        step->gfPartition(nullptr);
        return false;
      }
    }
  }
  p->step = step;
  step->gfPartitionId = p->id;
  step->gfAllocatedSize = p->size;
  step->gfAllocatedShape = p->smallPartition ? Size3D{} : p->shape;
  step->gfAllocatedConnection = p->connection;
  step->gfPartitionState = p->state;
  step->gfErrorText = "";
  dprintfx(D_NEGOTIATE, "GF: step %s dispatched on partition %s (size %d, shape %s)\n", step->id().c_str(),
           p->id.c_str(), p->size, step->gfAllocatedShape.text().c_str());
  if (p->state == GF_PARTITION_READY && bookedByCycle) {
    MachineWriteHold hold(gf_.machineLock, fn);
    cmGfMachine* m = gf_.machine;
    m->initializeRequirementsOnResources(p);
    m->increaseRequirementsOnResourcesBy(p);
    if (p->reuseWeight > 0) m->decreaseVirtualResourcesByRequirements(p);
    m->increaseRealResourcesByRequirements(p);
  }
  return true;
}

void Hard::book_gridframe_partition(cmStep* step) {
  cmGfPartition* p = step->gfPartition();
  if (step->type != Step::GRIDFRAME || p == nullptr || gf_.machine == nullptr) return;
  MachineWriteHold hold(gf_.machineLock, kGfDispatchSignature);
  cmGfMachine* m = gf_.machine;
  m->initializeRequirementsOnResources(p);
  m->increaseRequirementsOnResourcesBy(p);
  m->decreaseRealResourcesByRequirements(step, p);
}

void Hard::free_gridframe_interfering_partitions(cmStep* step) {
  if (!gridframe_waits_for_partitions(step) || gf_.partitions == nullptr) return;
  cmGfPartitionManager* pm = gf_.partitions;
  string text = kGfWaitingText;
  {
    GfWriteHold parts(pm->lock, cmGfPartitionManager::kLockName, "void JobStartPreemptCollection::addStartingCMStep");
    for (const string& name : step->gridframeMarks().interfering_partitions) {
      cmGfPartition* q = pm->findPartition(name);
      if (q == nullptr) continue;
      text += name;
      text += "\n";
      if (q->state != GF_PARTITION_READY || q->destroyed) continue;
      q->reuseWeight = 1;
      q->update_reuse_weights();
      if (q->destroyPartition() == 0)
        dprintfx(D_NEGOTIATE, "GF: partition %s is freed for step %s\n", name.c_str(), step->id().c_str());
    }
  }
  appendMessage(step, text);
}

void Hard::destroy_gridframe_partition_at_end(cmStep* step) {
  if (!gf_.enabled || gf_.reuse || step->type != Step::GRIDFRAME) return;
  cmGfPartition* p = step->gfPartition();
  if (gf_.partitions == nullptr) {
    if (p != nullptr) p->destroyPartition();
    return;
  }
  GfWriteHold parts(gf_.partitions->lock, cmGfPartitionManager::kLockName,
                    "void JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*)");
  // The end's filing gives the step's machines back, and its partition link with them, before
  // the end reaches here: the partition is then the one its allocation still names, unless
  // another step holds it by now or it is freed already. Left until the next cycle's frees,
  // its BPs would read busy for that cycle with no step to give them back.
  if (p == nullptr && step->gfPartitionId.length() > 0) {
    cmGfPartition* named = gf_.partitions->findPartition(step->gfPartitionId.str());
    if (named != nullptr && !named->destroyed && (named->step == nullptr || named->step == step)) p = named;
  }
  if (p != nullptr) p->destroyPartition();
}
