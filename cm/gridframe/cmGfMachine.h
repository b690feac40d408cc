// cmGfMachine: the negotiator's model of the whole Gridframe machine. The library's GfMachine
// carries the component lists (BPs, switches, wires, partitions), the sizes and the
// initialized flag that query clients receive; this record adds the tables the placement
// works from: the BP at every position of the topology order (bps), the map from bridge
// locations to those positions (rmToQVloc), the shapes of each size, the wirings of each
// dimension and connection, the wires of every line, the partitions whose use is booked in
// the requirement counters, and the components by id.
//
// Positions: X, Y, Z are machineSize's components and N = X*Y*Z; the position index of
// (x, y, z) is x + X*(y + Y*z), x varying fastest.
//
// Lifecycle: empty after construction and after wipeResources (no tables, empty lists and
// name tables, initialized clear). initResources loads it from the bridge's machine
// description; every later load runs updateResources, which refreshes the components in
// place and answers 5 when the machine no longer matches what was built, after which the
// owner wipes and initializes it again. Load level 1 (the scheduling cycle) also builds the
// topology tables; level 2 (a query's private machine) builds only bps, rmToQVloc and the
// name tables.
//
// Names: this record's bps (the array by position) hides the base's BP list, which code of
// this class reaches as GfMachine::bps.
//
// Ownership: the components belong to the base's lists (one reference each); bps, the name
// tables, the wire indices and the topology tables hold plain pointers. A first load that
// fails while it files the BPs deletes those it had not yet put on the BP list (and takes
// them out of bps and bpsByName), so no BP is left that nothing owns. The machine owns its
// arrays and lists. Each entry of referencedPartitions holds one reference on its partition.
//
// Thread safety: none of its own. The scheduling machine is loaded, updated, wiped and booked
// only under "gf_machine.lock" taken for write by its user; a query machine belongs to the
// thread that runs the query.
#ifndef QV_CM_GRIDFRAME_CMGFMACHINE_H
#define QV_CM_GRIDFRAME_CMGFMACHINE_H

#include <functional>
#include <vector>

#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfNodeCard.h"
#include "cm/gridframe/cmGfSwitch.h"
#include "cm/gridframe/cmGfWire.h"
#include "cm/gridframe/cmGfWiring.h"
#include "lib/Hashtable.h"
#include "lib/Size3D.h"
#include "lib/string.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/platform/GfBridge.h"

class CycleContext;
class cmGfPartition;
class cmStep;

class cmGfMachine : public GfMachine {
 public:
  // The largest machine the model builds, in BPs.
  static constexpr int kMaxBPs = 4096;
  static constexpr int kConnections = 2;  // MESH, TORUS
  static constexpr int kDimensions = 3;   // X, Y, Z

  cmGfMachine();
  ~cmGfMachine() override;
  cmGfMachine(const cmGfMachine&) = delete;
  cmGfMachine& operator=(const cmGfMachine&) = delete;

  // Back to the empty state: frees the tables, clears the name tables (not drainedBPs, which
  // the drain-file reader clears itself), releases every component and partition of the
  // base's lists and clears initialized. Returns 0.
  int wipeResources();
  // Allocates bps (N empty entries) and rmToQVloc (the identity) for the current
  // machineSize, and at level 1 also the shape, wiring and wire index tables. 0; 1 (logged,
  // nothing changed) when bps, rmToQVloc or sizeToShapes already exists.
  int allocDataStructures(int level);

  // Loading from the bridge. Each takes the bridge's machine description and the load level
  // (1 the scheduling cycle, 2 the Gridframe query).
  //
  // First load: reads the sizes and counts, allocates the tables, creates and files every
  // BP, switch and wire, and at level 1 builds the topology. 0, or 1 (logged) on any
  // failure: a machine already initialized or not empty, a failed read or component, a BP
  // count other than X*Y*Z, a size outside 1 .. kMaxBPs BPs, a location outside the
  // machine, a position no BP fills. Components made before a failure stay until a wipe.
  int initResources(rm_GFK machine, int level);
  // Later loads: checks the sizes and counts against what was built and updates every
  // component in place. 0; 1 (logged) on a failed read or component update; 5 (logged) when
  // the machine changed (a size or count differs, or a component the bridge lists is not in
  // the model, or a BP location lies outside the tables).
  int updateResources(rm_GFK machine, int level);
  // At level 1 runs the topology set-up steps in order (linking, BP order, shapes, wire
  // indices, wirings); 0, or the code of the first failing step. Any other level: 0.
  int setupDataStructures(int level);

  // N = X*Y*Z from machineSize (0 for an empty machine).
  int bpCount() const { return machineSize.x * machineSize.y * machineSize.z; }
  // The position index of (x, y, z) under machineSize.
  int positionIndex(int x, int y, int z) const { return x + machineSize.x * (y + machineSize.y * z); }
  int positionIndex(const Size3D& p) const { return positionIndex(p.x, p.y, p.z); }
  // Whether (x, y, z) lies inside machineSize.
  bool insideMachine(const Size3D& p) const;

  // Topology, shapes and wirings
  //
  // The set-up steps, run once per level-1 initialization in this order.
  //
  // Links every switch to its BP (the BP's switches) and every wire to its two ends (their
  // outWires and inWires); an id naming a switch is taken as the switch. 0; 1 (logged) at the
  // first unknown BP or component id; 4 (logged) for a wire between switches of different
  // dimensions or between two BPs. Links made before a failure stay until a wipe.
  int wireBPsAndSwitches();
  // Orders the BPs along X, then Y, then Z so that positions follow the cabling; a dimension
  // whose search fails keeps its order. Always 0.
  int orderBPsRelativeToTopology();
  // One dimension: 0 when ordered, else the failing search's code (nothing changed).
  int orderBPsRelativeToTopology(int dim);
  // Depth-first search of a cycle through the n switches of dim, from the switch of the BP at
  // position 0 (depth -1 to start) along switch-to-switch out-wires, each switch once. path
  // holds n entries. 0 found (the cycle in path), 1 not found.
  int computeBPOrderCycle(int dim, int n, cmGfSwitch** path, int depth);
  // The X cycle, checked for split wires between positions j and n+1-j (2 <= j < n/2, both
  // ways) and unfolded (c0, c1, c(n-1), c2, c(n-2), ...). 0, or non-zero (logged).
  int computeBPOrderXOrder(int dim, int n, cmGfSwitch** order);
  // Whether sw is one of first .. end (end excluded).
  static bool SWinSWs(const cmGfSwitch* sw, cmGfSwitch* const* first, cmGfSwitch* const* end);
  // Gives the layer of BPs under order[p] coordinate p in dim, rewriting bps, every BP's loc and
  // rmToQVloc. 1 (logged, nothing changed) when the order leaves a position empty or names a
  // layer twice; else 0.
  int applyBPOrder(cmGfSwitch* const* order, int dim);
  // Fills sizeToShapes: the canonical shapes (x <= y <= z) of each size that fit the machine
  // turned to fit, smaller first extents first; a size no box has gets the next larger size's.
  void computeSizeToShapes();
  // Fills the three wire indices (each line sorted by cmGfWire::operator<) and every wire's
  // index, traces them under D_FULLDEBUG, and checks that every line of a dimension is cabled
  // like the line through position 0 (wirings found there are applied to the others by
  // index). 0; 1 (logged) for a line cabled otherwise, or a machine without tables.
  int computeWireIndices();
  // Fills sizeToWirings (wiring search); sets of positions no path joins are left out.
  void computeSizeToWirings();

  // Shapes for the placement.
  //
  // Appends to list each of the six rotations of shape not already in it that fits the
  // machine; one that does not fit is traced and, when cycle is given, its text "shape %dx%dx%d
  // does not fit machine %dx%dx%d.\n" is added to the cycle's reasons (once).
  void addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& list, CycleContext* cycle) const;
  // Sorts list by rotation preference, the highest score first (equal scores keep their order).
  void sortShapesByRotationPreference(std::vector<Size3D>& list) const;
  // The comparison of the sort: a shape spanning the machine in y or z, or one BP thick in y
  // or z, first; then larger y + z, then the smaller volume.
  struct shape_compare_rot_pref {
    const cmGfMachine* machine;
    int getScore(const Size3D& s) const;
    bool operator()(const Size3D& a, const Size3D& b) const { return getScore(a) > getScore(b); }
  };

  // Wire indices and the wiring search.
  //
  // Places wire right after the last wire of line that orders before it.
  static void insertWireToWireIndex(cmGfWire* wire, std::vector<cmGfWire*>& line);
  // Traces every entry of one wire index ([n1][n2] lines) under D_FULLDEBUG.
  void printWireIndex(std::vector<cmGfWire*>** index, int n1, int n2, const char* label) const;
  // The wires of the dim line at the other two coordinates (i, j) (X: [y][z], Y: [x][z], Z:
  // [x][y]); null while the wire indices are absent.
  std::vector<cmGfWire*>* lineOf(int dim, int i, int j) const;
  // The BP at position p of the dim line through position 0; null outside the machine.
  cmGfBP* lineBP(int dim, int p) const;
  // The size of dimension dim (machineSize's component).
  int dimensionSize(int dim) const;
  // Finds the fewest wires of the dim line through position 0 that join the positions set in
  // mask as a conn (GF_MESH or GF_TORUS) line, appending them to wires (each position's own
  // switch wires included). false when found; true (logged, wires unchanged) when no path
  // exists.
  bool findWiring(int dim, int conn, const std::vector<bool>& mask, std::vector<cmGfWire*>& wires);
  static bool findWiring_ContainsWire(const std::vector<cmGfWire*>& path, const cmGfWire* wire);
  // Whether path leaves a switch of firstBP, enters one of lastBP and visits exactly the
  // positions set in mask (others may be passed through).
  bool findWiring_CheckSolution(const std::vector<cmGfWire*>& path, const std::vector<bool>& mask,
                                const cmGfBP* firstBP, const cmGfBP* lastBP) const;
  // Turns a switch path into the wiring's wires: each position of the mask adds its wire into
  // its switch when the path first leaves it and its wire back when the path first enters it.
  // An empty path gives firstBP's two switch wires for TORUS, nothing for MESH.
  void findWiring_PostProcess(const std::vector<cmGfWire*>& path, std::vector<cmGfWire*>& wires, int dim, int conn,
                              const std::vector<bool>& mask, cmGfBP* firstBP) const;

 private:
  // 0 when every line of every dimension holds wires that join the same positions with the
  // same ports and kinds of ends as line [0][0]'s at each index; else 1 (logged).
  int checkLinesCabledAlike() const;
  static bool cabledAlike(const cmGfWire& a, const cmGfWire& b, int dim);

 public:
  // End of topology, shapes and wirings

  // Solution check and resource accounting
  // Every form returns 0 unless said otherwise. The virtual-space settings are the library's
  // (ResourceAmountTime::get()): a virtual booking covers the current through the last
  // interfering space, a real one spaces 0 through the last interfering one.
  //
  // Requirements to 0 on p's BPs, wires and p; with null on every BP and wire and every
  // partition of forEachManagedPartition. Then referencedPartitions is released and emptied.
  int initializeRequirementsOnResources(cmGfPartition* p);
  // p's use added to the requirements of its BPs, wires and p itself; p is referenced and
  // listed in referencedPartitions.
  int increaseRequirementsOnResourcesBy(cmGfPartition* p);
  // p's use taken off those requirements (references unchanged).
  int decreaseRequirementsOnResourcesBy(cmGfPartition* p);
  // The required amounts given back (increase) or taken (decrease) in the virtual spaces: p's
  // BPs, wires and p; with null every BP and wire and every partition of referencedPartitions.
  int increaseVirtualResourcesByRequirements(cmGfPartition* p);
  int decreaseVirtualResourcesByRequirements(cmGfPartition* p);
  // Gives the required amounts back for real on p's BPs and wires, then on every referenced
  // partition, releasing the references (the list is emptied).
  int increaseRealResourcesByRequirements(cmGfPartition* p);
  // Takes the required amounts for real (p's BPs and wires, or every BP and wire), records step
  // on p, writes every referenced partition onto its components (switch connections, the
  // partition on BPs or node cards and wires) and takes its own counter; then releases and
  // empties referencedPartitions.
  int decreaseRealResourcesByRequirements(cmStep* step, cmGfPartition* p);
  // Clears the changes from space on, on every BP and wire and every managed partition.
  int initializeVirtualResourcesFromVirtualSpace(int space);
  // Forgets the partition data of every BP, switch and wire (before a cycle's partitions are
  // read).
  int cleanPartitionData();
  // Whether the box the three wirings span is usable for a new partition: 0, or 1 with the
  // reason of the first BP or wire that fails added to cycle (may be null).
  int check_solution(const cmGfWiring& x, const cmGfWiring& y, const cmGfWiring& z, CycleContext* cycle);
  // Whether step can use partition p (now, or with future set at the spaces tested): 0, or 1
  // with the reasons added to cycle (may be null).
  int test_schedule_with_requirements(cmStep* step, cmGfPartition* p, bool future, CycleContext* cycle);

  // The partitions the machine-wide forms reach beyond the machine: the partition manager's
  // table, walked by the function it sets here (empty: none). Called under the caller's locks.
  std::function<void(const std::function<void(cmGfPartition*)>&)> forEachManagedPartition;
  // The image names a partition this program creates gets by default (no bridge number carries
  // them; empty until configured).
  string mloaderImage;
  string tavexImage;
  string linuxImage;
  string ramDiskImage;

  // End of solution check and resource accounting

  // Tables; null while the machine is empty.
  cmGfBP** bps = nullptr;                       // N entries: the BP at each position index of the topology order
  int* rmToQVloc = nullptr;                     // N entries: bridge location's position index -> index in bps
  std::vector<Size3D>* sizeToShapes = nullptr;  // N+1 lists by size in BPs (level 1)
  // [connection][dimension] -> as many lists as the dimension's size, [n-1] spanning n
  // positions (level 1).
  std::vector<cmGfWiring>* sizeToWirings[kConnections][kDimensions] = {};
  std::vector<cmGfWire*>** wireIndexToWire_X = nullptr;  // [y][z] (level 1)
  std::vector<cmGfWire*>** wireIndexToWire_Y = nullptr;  // [x][z]
  std::vector<cmGfWire*>** wireIndexToWire_Z = nullptr;  // [x][y]
  std::vector<cmGfPartition*> referencedPartitions;      // one reference each

  Hashtable<string, cmGfBP*> bpsByName{19};
  Hashtable<string, cmGfSwitch*> switchesByName{19};
  Hashtable<string, cmGfWire*> wiresByName{19};
  Hashtable<string, cmGfBP*> drainedBPs{19};  // filled and cleared by the drain-file reader

 private:
  // Frees every table and sets it to null.
  void freeTables();
  // The first load's filing of the count BPs (by location), switches and wires the bridge
  // lists; 0, or 1 (logged) when one cannot be read or initialized.
  int fileBPs(rm_GFK machine, int count);
  int fileSwitches(rm_GFK machine, int count);
  int fileWires(rm_GFK machine, int count);
  // Deletes the BPs filed in bps from position index from on (not yet on the BP list), with
  // their bps and bpsByName entries. Returns 1, the failed load's result.
  int dropUnlistedBPs(int from);
  // The machine size the tables were allocated for (the wire indices' outer sizes).
  Size3D tableSize_;
};

#endif
