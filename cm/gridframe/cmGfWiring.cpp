#include "cm/gridframe/cmGfWiring.h"

#include "cm/gridframe/cmGfWire.h"

void cmGfWiring::setWires(const std::vector<cmGfWire*>& wires) {
  for (const cmGfWire* w : wires) {
    if (!w || w->index < 0) continue;
    // A mask sized too small for an index grows rather than being written past its end.
    if (static_cast<size_t>(w->index) >= wire_mask.size()) wire_mask.resize(w->index + 1, false);
    wire_mask[w->index] = true;
    wireIndices.push_back(w->index);
  }
}
