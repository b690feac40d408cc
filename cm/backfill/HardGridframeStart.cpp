// The Gridframe partition on its way from a step's node selection to its start: kept beside the
// placement, put into the placement's Accumulator and moved onto the step by its virtual
// assignment; the virtual unassignment gives it up.
#include "cm/backfill/Hard.h"
#include "cm/core/Allocation.h"
#include "cm/core/CmStep.h"
#include "cm/gridframe/cmGfPartition.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {
constexpr const char* kPlacedRef = "Hard::placed_partition_";
constexpr const char* kAssignSignature = "bool Hard::virtual_assign_step(cmStep*, Accumulator*, bool)";
}  // namespace

Hard::PlacedPartition::~PlacedPartition() { keep(nullptr); }

void Hard::PlacedPartition::keep(cmGfPartition* p) {
  if (p != nullptr) p->get_ref(kPlacedRef);
  if (p_ != nullptr) p_->rel_ref(kPlacedRef);
  p_ = p;
}

bool Hard::place_gridframe_partition(cmStep* step) {
  Accumulator found(1);
  if (schedule_gridframe(step, &found) != 0) {
    dprintfx(D_NEGOTIATE, "GF: not enough gridframe resources for step %s\n", step->id().c_str());
    placed_partition_.keep(nullptr);
    return false;
  }
  // The scratch placement lets its own reference go as it ends.
  placed_partition_.keep(gfPartitionOf(&found));
  return true;
}

void Hard::assign_gridframe_partition(cmStep* step, Accumulator* acc) {
  cmGfPartition* p = gfPartitionOf(acc);
  if (p == nullptr) {
    dprintfx(D_ALWAYS,
             "GF: ERROR in %s: Accumulator object for Gridframe step %s does not contain a pointer to partition. "
             "Data integrity error.\n",
             kAssignSignature, step->id().c_str());
    return;
  }
  step->gfPartitionId = p->id.c_str();
  step->gfPartition(p);
  // The reference moves from the placement to the step.
  putGfPartition(acc, nullptr);
  step->gridframeMarks().assigned = true;
  dprintfx(D_FULLDEBUG, "GF: virtual_assign_step(%s) assigned partition %s\n", step->id().c_str(), p->id.c_str());
  if (!p->reuse_weight_vector.empty()) p->get_interfering_partitions(step->gridframeMarks().interfering_partitions);
}

void Hard::unassign_gridframe_partition(cmStep* step) {
  // A failed dispatch has let the partition go already; its id and the mark go as well, or the
  // next cycle's relink would give the idle step that partition again (and keep it from reuse).
  if (step->gfPartition() == nullptr && !step->gridframeMarks().assigned) return;
  step->gfPartition(nullptr);
  step->gfPartitionId = "";
  step->gridframeMarks().assigned = false;
}
