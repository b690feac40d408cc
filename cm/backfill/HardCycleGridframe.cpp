// The Gridframe part of the backfill cycle's global wait pass (cm/backfill/Hard.h, "Gridframe
// around the global wait queue"): the reuse weights the idle steps' claims give, and the
// reusable partitions counted free in the virtual spaces while the pass places steps; and the
// reusable partitions a Gridframe top dog interferes with, marked when its start is found.
//
// Thread safety: runs on the negotiation thread inside the cycle. Each booking takes
// "gf_machine.lock" (write) and then "gf_part_manager.lock" (read) and releases both before
// the pass, whose Gridframe placement takes them itself.
#include <optional>

#include "cm/backfill/Hard.h"
#include "cm/core/CmStep.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfPartitionManager.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "lib/ResourceAmount.h"

namespace {

const char* const kDispatcher = "Hard::do_dispatching";

// The reusable partitions given back (giveBack) or taken again in the virtual spaces, under
// the machine's lock (when the scheduler has one: else its caller holds it) and the partition
// manager's.
void bookReusable(const Hard::GridframeResources& gf, bool giveBack) {
  std::optional<GfWriteHold> machine;
  if (gf.machineLock != nullptr) machine.emplace(*gf.machineLock, "gf_machine.lock", kDispatcher);
  GfReadHold parts(gf.partitions->lock, cmGfPartitionManager::kLockName, kDispatcher);
  if (giveBack)
    gf.partitions->increaseVirtualByReusablePartitions();
  else
    gf.partitions->decreaseVirtualByReusablePartitions();
}

}  // namespace

bool Hard::gridframeReuseInCycle() const {
  // A cycle whose loads failed decides nothing on reusable partitions.
  return gf_.enabled && gf_.active && gf_.reuse && gf_.partitions != nullptr && gridframeResourcesUsable(nullptr);
}

void Hard::dispatchWithReusablePartitions(BTreeManager<cmStep, cmStep>& idle, const std::function<void()>& pass) {
  const bool reuse = gridframeReuseInCycle();
  if (!reuse) {
    pass();
    return;
  }
  preschedule_gridframe_reusable_partitions(idle);
  const ResourceAmountTime& t = ResourceAmountTime::get();
  const int current = t.currentVirtualSpace, last = t.lastInterferingVirtualSpace;
  bookReusable(gf_, true);
  pass();
  // The pass leaves the spaces where its last step's test set them: the reusable partitions
  // are taken again in the spaces they were given back in, or some would stay free.
  VirtualSpaceScope same(current, last);
  bookReusable(gf_, false);
}

void Hard::markGridframeTopDogInterference(cmStep* topDog, const cmGfPartition* placed) {
  if (topDog == nullptr || topDog->type != Step::GRIDFRAME) return;
  if (!gf_.enabled || !gf_.reuse || gf_.partitions == nullptr) return;
  // The top dog is not assigned its placement: the partitions its partition would disturb are
  // taken from the placement, as the assignment takes them.
  if (placed != nullptr && !placed->reuse_weight_vector.empty()) {
    topDog->gridframeMarks().interfering_partitions.clear();
    placed->get_interfering_partitions(topDog->gridframeMarks().interfering_partitions);
  }
  GfReadHold parts(gf_.partitions->lock, cmGfPartitionManager::kLockName, "Hard::compute_top_dog_start_time");
  gf_.partitions->setReusablePartitionTopDogInterference(topDog);
}
