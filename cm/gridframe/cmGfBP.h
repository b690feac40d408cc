// cmGfBP: the negotiator's record of one base partition (BP) of the Gridframe machine. The
// library's GfBP carries its identity, location, bridge state, the partition on it and its
// node cards; this record adds the use counters the accounting books, the drain mark, the
// availability computed at each update, the links to its switches and wires (made by the
// topology set-up), its four quarters and a table of its node cards by id.
//
// initResources reads the id and location and creates the node cards; updateResources
// reads the state and the partition on the BP at every load. Counters and links are never
// touched by a load.
//
// Ownership: the node cards are owned through the references of the base's nodeCards list;
// quarters, nodeCardsByName and the switch and wire vectors hold plain pointers.
//
// Thread safety: needs external locking (the lock of the machine that holds it,
// "gf_machine.lock" for the scheduling machine).
#ifndef QV_CM_GRIDFRAME_CMGFBP_H
#define QV_CM_GRIDFRAME_CMGFBP_H

#include <vector>

#include "cm/core/CmUseCount.h"
#include "cm/gridframe/cmGfQuarter.h"
#include "lib/Hashtable.h"
#include "lib/string.h"
#include "qvapi/model/GfComponents.h"
#include "qvapi/platform/GfBridge.h"

class CycleContext;
class cmGfNodeCard;
class cmGfPartition;
class cmGfSwitch;
class cmGfWire;

class cmGfBP : public GfBP {
 public:
  // What an update found the BP to be; only reported (traces, inventory dumps).
  enum availability_codes { FREE = 0, ALLOC = 1, SDB = 2, DOWN = 3, DRAINED = 4, MARKED = 5 };
  static constexpr int kQuarters = 4;

  cmGfBP();
  ~cmGfBP() override;
  cmGfBP(const cmGfBP&) = delete;
  cmGfBP& operator=(const cmGfBP&) = delete;

  // Reads the id (11) and location (13), sets rmLoc and loc, and creates, fills and files
  // the BP's node cards. 0, or the sum of the failed reads' codes (logged; the BP
  // unchanged).
  int initResources(rm_BP bp);
  // Reads the state (12), the partition on the BP (14, 15) and the SDB/SDF flags (16, 17),
  // computes the availability, and at level 2 refreshes the node cards of an SDB BP. 0; the
  // sum of the failed reads' codes (nothing changed); 5 when the bridge lists a node card
  // this BP does not know.
  int updateResources(rm_BP bp, int level);

  // The first switch of the BP whose dimension is dim, or null.
  cmGfSwitch* getSwitch(int dim) const;
  // The first wire into the BP that comes from a switch of dimension dim, or null.
  cmGfWire* fromSwitchWire(int dim) const;
  // The first wire out of the BP that goes to a switch of dimension dim, or null.
  cmGfWire* toSwitchWire(int dim) const;

  // "FREE", "ALLOC", "SDB", "DOWN", "DRAINED", "MARKED"; "(unknown)" for anything else.
  static const char* availability_to_string(int code);

  // Solution check and resource accounting
  // Requirements (the partition's use of the BP): to 0 on both counters, every node card and
  // the four quarters; +1/-1 by partition p: a large one on exclusive and stepsRunning, a small
  // one on its node cards, the quarter of its first node card and stepsRunning.
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(cmGfPartition* p);
  void decreaseRequirementsOnResources(cmGfPartition* p);
  // The requirements booked in the virtual spaces (take = decrease, give back = increase) or for
  // real. With p null: both counters, every node card and the four quarters; a large p: the two
  // counters; a small p: its node cards, the four quarters, then the two counters.
  void increaseVirtualResourcesByRequirements(cmGfPartition* p);
  void decreaseVirtualResourcesByRequirements(cmGfPartition* p);
  void increaseRealResourcesByRequirements(cmGfPartition* p);
  void decreaseRealResourcesByRequirements(cmGfPartition* p);
  // Clears the changes from space on, on every counter of the BP, its node cards and quarters.
  void initializeVirtualResourcesFromVirtualSpace(int space);
  // Forgets the partitions on the BP: counters of the BP, its node cards and quarters reset,
  // no partition, reuse weight 0. The drain mark stays.
  void cleanPartitionData();
  // 0 when partition p may use the BP (have: its step holds it already), else 1 with the
  // BP's reason added to cycle (may be null).
  int test_schedule_with_requirements(cmGfPartition* p, bool have, CycleContext* cycle);

  // End of solution check and resource accounting

  UseCount exclusive;                                    // use of the whole BP by a large partition
  UseCount stepsRunning;                                 // partitions (large or small) running on the BP
  bool onDrainList = false;                              // named in the drain file
  int availability = FREE;                               // an availability_codes value
  std::vector<cmGfSwitch*> switches;                     // one per dimension, linked by the topology set-up
  std::vector<cmGfWire*> outWires;                       // wires whose from end is this BP
  std::vector<cmGfWire*> inWires;                        // wires whose to end is this BP
  cmGfQuarter quarters[kQuarters];                       // by quarter code 0..3
  int reuseWeight = 0;                                   // reuse weight of the partition on the BP
  Hashtable<string, cmGfNodeCard*> nodeCardsByName{19};  // node cards by id; not owned
};

#endif
