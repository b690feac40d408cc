// The step's Gridframe operations that core calls: they reach the partition manager through the
// Gridframe layer of the process object (cm/core/CmGridframe.h), and do without one.
#include "cm/core/CmGridframe.h"

#include <string.h>

#include "cm/core/CmStep.h"
#include "cm/core/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Step.h"

namespace {

CmGridframe* layer() {
  const cm* c = cm::thecm;
  return c != nullptr ? c->layers().gridframe.get() : nullptr;
}

}  // namespace

bool cmStep::interferingPartitionsAreFree() const {
  const CmGridframe* gf = layer();
  return gf == nullptr || gf->interferingPartitionsAreFree(*this);
}

void cmStep::leaveGfPartition(bool allocation) {
  if (CmGridframe* gf = layer()) {
    gf->releasePartition(*this);
  } else if (gf_partition_ref_ != nullptr) {
    // Only the layer links a partition to a step; without it the reference alone goes.
    Context* held = gf_partition_ref_;
    gf_partition_ref_ = nullptr;
    gf_partition_ = nullptr;
    held->rel_ref("cmStep::leaveGfPartition");
  }
  gridframe_marks_.assigned = false;
  if (!allocation) return;
  gfPartitionId = SharedText();
  gfAllocatedSize = 0;
  gfAllocatedShape = Size3D();
  gfAllocatedConnection = -1;
}

const char* const kGridframeBackfillOnly = "Gridframe steps are placed only by the BACKFILL scheduler.";

bool keepGridframeStepIdle(cmStep& step) {
  if (step.type != Step::GRIDFRAME) return false;
  const string reason(kGridframeBackfillOnly);
  if (strcmp(step.why_not.c_str(), reason.c_str()) != 0) {
    // Logged once each time the reason is new to the step, not at every machine of a cycle.
    dprintfx(D_NEGOTIATE, "GF: Step %s stays Idle: %s\n", step.id().c_str(), reason.c_str());
    step.why_not = reason;
  }
  const string line = reason + "\n";
  if (strstr(step.negotiatorMessage.c_str(), line.c_str()) == nullptr)
    step.negotiatorMessage = step.negotiatorMessage + line;
  return true;
}
