// cmGfWire: the negotiator's record of one wire of the Gridframe machine, from a BP or switch
// to a BP or switch. The library's GfWire carries its id, state, ends, ports and the partition
// on it; this record adds the links to its end components (made by the topology set-up), the
// use counter the accounting books, its position in the wire list of its line (the bit number
// in wiring masks) and the reuse weight of the partition on it.
//
// Thread safety: needs external locking (the lock of the machine that holds it).
#ifndef QV_CM_GRIDFRAME_CMGFWIRE_H
#define QV_CM_GRIDFRAME_CMGFWIRE_H

#include "cm/core/CmUseCount.h"
#include "qvapi/model/GfComponents.h"
#include "qvapi/platform/GfBridge.h"

class Context;
class CycleContext;

class cmGfWire : public GfWire {
 public:
  cmGfWire() = default;
  ~cmGfWire() override = default;
  cmGfWire(const cmGfWire&) = delete;
  cmGfWire& operator=(const cmGfWire&) = delete;

  // Reads the id (31) and, from each end (33, 34), the component id (37) and port (38). 0,
  // or the sum of the failed reads' codes (logged; the wire unchanged).
  int initResources(rm_wire wire);
  // Reads the state (32) and the partition on the wire (35, 36). 0, or the sum of the failed
  // reads' codes (logged; the wire unchanged).
  int updateResources(rm_wire wire);

  // Whether the end component is a BP (not a switch, not unlinked).
  bool isFromBP() const;
  bool isToBP() const;
  // The dimension of the switch at the from end, else of the one at the to end; 3 (logged)
  // when neither end is a switch.
  int gfDimension() const;
  // The order of wires in a line: by dimension, then by the position of the BP at the from
  // end (the from BP, or the from switch's BP) in that dimension, then by fromPort.
  bool operator<(const cmGfWire& other) const;

  // Solution check and resource accounting
  // The exclusive counter's forms (see cmGfPartition's).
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
  // Whether a new partition may use the wire: 0, or 1 with the reason added to cycle (may be
  // null): in use over the spaces tested, not up, or a switch at an end not up.
  int check_solution(CycleContext* cycle);
  // 0 when a partition may use the wire (have: its step holds it already), else 1 with the
  // reason added to cycle.
  int test_schedule_with_requirements(bool have, CycleContext* cycle);

  // End of solution check and resource accounting

  Context* from = nullptr;  // the cmGfBP or cmGfSwitch at the from end (linked by topology)
  Context* to = nullptr;    // the one at the to end
  UseCount exclusive;       // use of the wire by a partition
  int index = 0;            // position in its line's wire list; bit number in wire masks
  int reuseWeight = 0;      // reuse weight of the partition on the wire
};

#endif
