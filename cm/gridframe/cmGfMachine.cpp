/*
 * Allocates the machine model's tables and tears the model down again. allocDataStructures takes
 * its dimensions from machineSize and keeps them in tableSize_, so that freeTables can later walk
 * the outer arrays of the wire indices without relying on machineSize being unchanged. It refuses
 * to run over existing tables, so wipeResources has to come between two loads. The destructor
 * drops the partition references first and then wipes the rest.
 */
#include "cm/gridframe/cmGfMachine.h"

#include "cm/gridframe/cmGfPartition.h"

#include "qvapi/log/dprintf.h"

cmGfMachine::cmGfMachine() = default;

cmGfMachine::~cmGfMachine() {
  // The references the accounting took go with the machine (before its components do, which
  // a partition's records point at).
  for (cmGfPartition* q : referencedPartitions) q->rel_ref("cmGfMachine::referencedPartitions");
  referencedPartitions.clear();
  wipeResources();
  drainedBPs.clear();
}

bool cmGfMachine::insideMachine(const Size3D& p) const {
  return p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x < machineSize.x && p.y < machineSize.y && p.z < machineSize.z;
}

void cmGfMachine::freeTables() {
  delete[] bps;
  bps = nullptr;
  delete[] rmToQVloc;
  rmToQVloc = nullptr;
  delete[] sizeToShapes;
  sizeToShapes = nullptr;
  for (auto& perConnection : sizeToWirings) {
    for (auto& lists : perConnection) {
      delete[] lists;
      lists = nullptr;
    }
  }
  auto freeIndex = [](std::vector<cmGfWire*>**& index, int outer) {
    if (!index) return;
    for (int i = 0; i < outer; ++i) delete[] index[i];
    delete[] index;
    index = nullptr;
  };
  freeIndex(wireIndexToWire_X, tableSize_.y);
  freeIndex(wireIndexToWire_Y, tableSize_.x);
  freeIndex(wireIndexToWire_Z, tableSize_.x);
  tableSize_ = Size3D{};
}

int cmGfMachine::wipeResources() {
  dprintfx(D_ALWAYS, "GF: cmGfMachine::wipeResources() of GFK machine start\n");
  freeTables();
  // The name tables hold plain pointers, so they are emptied before the lists release the
  // components they point at.
  bpsByName.clear();
  switchesByName.clear();
  wiresByName.clear();
  GfMachine::bps.clearList();
  switches.clearList();
  wires.clearList();
  partitions.clearList();
  initialized = 0;
  dprintfx(D_ALWAYS, "GF: cmGfMachine::wipeResources() of GFK machine end\n");
  return 0;
}

int cmGfMachine::allocDataStructures(int level) {
  dprintfx(D_ALWAYS, "GF: cmGfMachine::allocDataStructures() of GFK machine start\n");
  if (bps || rmToQVloc || sizeToShapes) {
    dprintfx(D_ALWAYS, "GF: ERROR - BPs or rmToQVloc or sizeToShapes not NULL. Perhaps wipeResources() not invoked?\n");
    return 1;
  }
  const int X = machineSize.x > 0 ? machineSize.x : 0;
  const int Y = machineSize.y > 0 ? machineSize.y : 0;
  const int Z = machineSize.z > 0 ? machineSize.z : 0;
  const int n = X * Y * Z;
  tableSize_ = Size3D{X, Y, Z};
  // The trailing () makes unfilled positions null. An empty machine still gets one entry, so the
  // pointers are non-null and the check above recognises it as allocated.
  bps = new cmGfBP*[n > 0 ? n : 1]();
  rmToQVloc = new int[n > 0 ? n : 1]();
  for (int i = 0; i < n; ++i) rmToQVloc[i] = i;
  if (level == 1) {
    // One list more than there are BPs, so that a size can be used directly as the index: a 2x2x2
    // machine gets lists 0 to 8.
    sizeToShapes = new std::vector<Size3D>[n + 1];
    const int sizes[kDimensions] = {X, Y, Z};
    for (auto& perConnection : sizeToWirings) {
      for (int d = 0; d < kDimensions; ++d) perConnection[d] = new std::vector<cmGfWiring>[sizes[d] > 0 ? sizes[d] : 1];
    }
    auto makeIndex = [](int outer, int inner) {
      auto** index = new std::vector<cmGfWire*>*[outer > 0 ? outer : 1]();
      for (int i = 0; i < outer; ++i) index[i] = new std::vector<cmGfWire*>[inner > 0 ? inner : 1];
      return index;
    };
    // A line is fixed by its other two coordinates: with X=4, Y=2, Z=3 the X index has 2 rows of 3
    // lines.
    wireIndexToWire_X = makeIndex(Y, Z);
    wireIndexToWire_Y = makeIndex(X, Z);
    wireIndexToWire_Z = makeIndex(X, Y);
  }
  dprintfx(D_ALWAYS, "GF: cmGfMachine::allocDataStructures() of GFK machine end\n");
  return 0;
}
