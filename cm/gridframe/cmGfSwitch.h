// cmGfSwitch: the negotiator's record of one switch of the Gridframe machine (one per BP and
// dimension). The library's GfSwitch carries its id, state, BP id, dimension and the port
// connections the bridge reports; this record adds the links the topology set-up makes: its
// BP and the wires that leave and enter it. The switch copies a partition keeps of its own
// switch settings are never linked (bp stays null).
//
// Thread safety: needs external locking (the lock of the machine or partition that holds it).
#ifndef QV_CM_GRIDFRAME_CMGFSWITCH_H
#define QV_CM_GRIDFRAME_CMGFSWITCH_H

#include <vector>

#include "qvapi/model/GfComponents.h"
#include "qvapi/platform/GfBridge.h"

class cmGfBP;
class cmGfWire;

class cmGfSwitch : public GfSwitch {
 public:
  cmGfSwitch() = default;
  ~cmGfSwitch() override = default;
  cmGfSwitch(const cmGfSwitch&) = delete;
  cmGfSwitch& operator=(const cmGfSwitch&) = delete;

  // Reads the id (24), BP id (25) and dimension (27). 0, or the sum of the failed reads'
  // codes (logged; the switch unchanged).
  int initResources(rm_switch sw);
  // Reads the state (26) and the connection count (30) and rebuilds the connection list
  // (28, then 29). 0, or the failed read's code (logged): a failed count read changes
  // nothing, a failed connection read keeps the connections read before it.
  int updateResources(rm_switch sw);

  // Solution check and resource accounting
  // Forgets the partitions' settings: the connections are emptied.
  void cleanPartitionData();

  // End of solution check and resource accounting

  cmGfBP* bp = nullptr;             // the switch's BP (linked by the topology set-up)
  std::vector<cmGfWire*> outWires;  // wires whose from end is this switch
  std::vector<cmGfWire*> inWires;   // wires whose to end is this switch
};

#endif
