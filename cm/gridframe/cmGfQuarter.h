// cmGfQuarter: one quarter of a Gridframe base partition (four node cards, 128 compute nodes),
// a value record inside its cmGfBP. It counts the partitions running on it and lists its node
// cards in the order the BP read them; the node cards belong to the BP, the quarter only
// points at them.
//
// Thread safety: needs external locking (the lock of the machine that holds its BP,
// "gf_machine.lock" for the scheduling machine).
#ifndef QV_CM_GRIDFRAME_CMGFQUARTER_H
#define QV_CM_GRIDFRAME_CMGFQUARTER_H

#include <vector>

#include "cm/core/CmUseCount.h"

class cmGfNodeCard;

class cmGfQuarter {
 public:
  cmGfQuarter() = default;
  cmGfQuarter(const cmGfQuarter&) = delete;
  cmGfQuarter& operator=(const cmGfQuarter&) = delete;

  // Appends the node card to nodeCards (no reference: its BP keeps it).
  void addNodeCard(cmGfNodeCard* nodeCard);

  // Solution check and resource accounting
  // The stepsRunning counter's forms: requirement to 0, +1, -1; booked in the virtual spaces or
  // for real; changes cleared from space on; reset.
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources();
  void decreaseRequirementsOnResources();
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  void increaseRealResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void initializeVirtualResourcesFromVirtualSpace(int space);
  void cleanPartitionData();

  // End of solution check and resource accounting

  UseCount stepsRunning;                 // partitions running on the quarter
  std::vector<cmGfNodeCard*> nodeCards;  // in the order they were read; not owned
};

#endif
