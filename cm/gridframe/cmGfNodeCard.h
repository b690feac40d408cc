// cmGfNodeCard: the negotiator's record of one node card of a Gridframe base partition (32
// compute nodes). The library's GfNodeCard carries its identity and the bridge's state; this
// record adds the use counter the accounting books, the reuse weight of the partition on it
// and the quarter of its BP it belongs to.
//
// A node card belongs to its BP: the BP's nodeCards list holds the one reference that keeps
// it; partitions, quarters and the BP's name table hold plain pointers.
//
// Thread safety: needs external locking (the lock of the machine that holds its BP).
#ifndef QV_CM_GRIDFRAME_CMGFNODECARD_H
#define QV_CM_GRIDFRAME_CMGFNODECARD_H

#include "cm/core/CmUseCount.h"
#include "qvapi/model/GfComponents.h"
#include "qvapi/platform/GfBridge.h"
#include "qvapi/platform/GfManager.h"

class CycleContext;
class cmGfBP;
class cmGfQuarter;

class cmGfNodeCard : public GfNodeCard {
 public:
  cmGfNodeCard() = default;
  ~cmGfNodeCard() override = default;
  cmGfNodeCard(const cmGfNodeCard&) = delete;
  cmGfNodeCard& operator=(const cmGfNodeCard&) = delete;

  // Reads the id (18), quarter (19) and I/O node count (21) of the bridge's node card and
  // takes the BP's id as bpId. SUCCESS, or FAILURE (logged, the record unchanged) when a read
  // fails.
  GfManager::return_codes initResources(cmGfBP* bp, rm_nodecard nodeCard);
  // Reads the partition on the node card (22, 23), its state (20) and I/O nodes (21). 0, or 1
  // (logged, the record unchanged) when a read fails.
  int updateResources(rm_nodecard nodeCard);

  // Solution check and resource accounting
  // The exclusive counter's forms (see cmGfPartition's): requirement to 0, +1, -1; booked in
  // the virtual spaces or for real; changes cleared from space on.
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources();
  void decreaseRequirementsOnResources();
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  void increaseRealResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void initializeVirtualResourcesFromVirtualSpace(int space);
  // Counter reset, no partition, reuse weight 0.
  void cleanPartitionData();
  // 0 when a small partition may use the node card (have: its step holds it already), else 1
  // (a card that is not up adds no reason; an overbooked one its busy or top-dog reason).
  int test_schedule_with_requirements(bool have, CycleContext* cycle);

  // End of solution check and resource accounting

  UseCount exclusive;                    // use of the node card by a small partition
  int reuseWeight = 0;                   // reuse weight of the partition on the node card
  cmGfQuarter* quarterRecord = nullptr;  // the quarter it was added to; null for quarter 4
};

#endif
