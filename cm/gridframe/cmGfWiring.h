// cmGfWiring: the wiring of one dimension chosen for a partition: which BP positions along the
// dimension it spans (bp_mask), which wires of a line connect them (wire_mask, one bit per
// wire index) and the indices of those wires in the order they were added. The same
// positions serve every parallel line the partition spans, through the wires' indices.
//
// Thread safety: a value record; needs external locking when shared.
#ifndef QV_CM_GRIDFRAME_CMGFWIRING_H
#define QV_CM_GRIDFRAME_CMGFWIRING_H

#include <vector>

#include "lib/string.h"

class cmGfWire;

class cmGfWiring {
 public:
  // Sets bit index of wire_mask and appends index to wireIndices for each wire, in list
  // order (repeated indices included). An empty list changes nothing; bp_mask is not touched.
  // wire_mask must already hold a bit for every index given.
  void setWires(const std::vector<cmGfWire*>& wires);

  // Topology, shapes and wirings
  //
  // "bp_mask: " and a "1" or "0" per bp_mask bit from bit 0, " wire_mask: " and the same for
  // wire_mask, then a blank and the decimal value of each wire index.
  string toString() const;
  // End of topology, shapes and wirings

  std::vector<bool> bp_mask;     // one bit per BP position along the dimension
  std::vector<bool> wire_mask;   // one bit per wire of a line
  std::vector<int> wireIndices;  // indices of the wires used, in the order added
};

// Topology, shapes and wirings: bit vectors of BP positions along a dimension.
//
// n flags, flag p being bit p of value.
std::vector<bool> int_to_bit_vector(int value, int n);
// Whether the set bits form one block (true when none is set).
bool is_contiguous(const std::vector<bool>& bits);
// Whether the set bits form one block with the positions read as a ring (true when none is
// set).
bool is_contiguous_wrap(const std::vector<bool>& bits);
// The first and last position of mask for conn: TORUS both the lowest set position; MESH the
// block's ends (first after last when the block wraps). Unchanged for an empty mask.
void getFirstAndLastBP(int conn, const std::vector<bool>& mask, int& first, int& last);
// End of topology, shapes and wirings

#endif
