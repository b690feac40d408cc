// cmGfMachine's topology set-up: the links between BPs, switches and wires, the BP order that
// follows the cabling of each dimension, the shapes of every partition size, their rotations
// and preference order, and the wire index of every line (with the check that every line of
// a dimension is cabled like the line through position 0, on which the wirings are found).
//
// Runs under the machine's user's lock ("gf_machine.lock" for the scheduling machine).
#include <algorithm>
#include <vector>

#include "cm/core/CycleContext.h"
#include "cm/gridframe/cmGfMachine.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfEnums.h"

namespace {

cmGfSwitch* asSwitch(Context* c) { return dynamic_cast<cmGfSwitch*>(c); }
cmGfBP* asBP(Context* c) { return dynamic_cast<cmGfBP*>(c); }

int coordinate(const Size3D& p, int dim) { return dim == GF_DIM_X ? p.x : dim == GF_DIM_Y ? p.y : p.z; }

// The BP of a wire end: the BP itself, or the BP of the switch; null when unlinked.
cmGfBP* endBP(Context* c) {
  if (cmGfBP* bp = asBP(c)) return bp;
  if (cmGfSwitch* s = asSwitch(c)) return s->bp;
  return nullptr;
}

const char* endKind(Context* c) { return asSwitch(c) ? "switch" : "BP"; }

// The two coordinates other than dim, in order (the line's [i][j]).
void otherCoordinates(const Size3D& p, int dim, int& i, int& j) {
  if (dim == GF_DIM_X) {
    i = p.y;
    j = p.z;
  } else if (dim == GF_DIM_Y) {
    i = p.x;
    j = p.z;
  } else {
    i = p.x;
    j = p.y;
  }
}

}  // namespace

// ---- linking --------------------------------------------------------------------------------

int cmGfMachine::wireBPsAndSwitches() {
  ContextList<GfSwitch>::cursor_t sc = nullptr;
  while (GfSwitch* base = switches.list().next(sc)) {
    cmGfSwitch* sw = dynamic_cast<cmGfSwitch*>(base);
    if (sw == nullptr) continue;
    cmGfBP** bp = bpsByName.find(sw->bpId);
    if (bp == nullptr || *bp == nullptr) {
      dprintfx(D_ALWAYS, "GF: ERROR - bp %s assigned to switch %s is not found in bp hash.\n", sw->bpId.c_str(),
               sw->id.c_str());
      return 1;
    }
    sw->bp = *bp;
    (*bp)->switches.push_back(sw);
    dprintfx(D_FULLDEBUG, "GF: wireBPsAndSwitches() switch %s assigned to BP %s\n", sw->id.c_str(), (*bp)->id.c_str());
  }

  // An id that names a switch is taken as the switch even when a BP has the same id.
  auto component = [this](const string& id) -> Context* {
    if (cmGfSwitch** s = switchesByName.find(id)) return *s;
    if (cmGfBP** b = bpsByName.find(id)) return *b;
    return nullptr;
  };
  ContextList<GfWire>::cursor_t wc = nullptr;
  while (GfWire* base = wires.list().next(wc)) {
    cmGfWire* w = dynamic_cast<cmGfWire*>(base);
    if (w == nullptr) continue;
    Context* from = component(w->fromComponentId);
    if (from == nullptr) {
      dprintfx(D_ALWAYS, "GF: ERROR - wire's %s fromComponentId %s is not found in bp/switch hash.\n", w->id.c_str(),
               w->fromComponentId.c_str());
      return 1;
    }
    Context* to = component(w->toComponentId);
    if (to == nullptr) {
      dprintfx(D_ALWAYS, "GF: ERROR - wire's %s toComponentId %s is not found in bp/switch hash.\n", w->id.c_str(),
               w->toComponentId.c_str());
      return 1;
    }
    cmGfSwitch* fromSw = asSwitch(from);
    cmGfSwitch* toSw = asSwitch(to);
    if (fromSw && toSw && fromSw->dim != toSw->dim) {
      dprintfx(D_ALWAYS,
               "GF: ERROR - Inconsistent data. Wire %s connects switch=%s dim=%d to switch=%s dim=%d of different "
               "dimensions.\n",
               w->id.c_str(), fromSw->id.c_str(), fromSw->dim, toSw->id.c_str(), toSw->dim);
      return 4;
    }
    if (!fromSw && !toSw) {
      dprintfx(D_ALWAYS,
               "GF: ERROR - Inconsistent data. Wire %s connects BP %s to BP %s. Illegal to connect two BPs.\n",
               w->id.c_str(), w->fromComponentId.c_str(), w->toComponentId.c_str());
      return 4;
    }
    w->from = from;
    if (fromSw) {
      fromSw->outWires.push_back(w);
    } else {
      asBP(from)->outWires.push_back(w);
    }
    w->to = to;
    if (toSw) {
      toSw->inWires.push_back(w);
    } else {
      asBP(to)->inWires.push_back(w);
    }
    dprintfx(D_FULLDEBUG, "GF: wireBPsAndSwitches() wire %s goes from %s %s to %s %s\n", w->id.c_str(), endKind(from),
             w->fromComponentId.c_str(), endKind(to), w->toComponentId.c_str());
  }
  return 0;
}

// ---- BP order -------------------------------------------------------------------------------

int cmGfMachine::dimensionSize(int dim) const { return coordinate(machineSize, dim); }

int cmGfMachine::orderBPsRelativeToTopology() {
  // A dimension whose search fails keeps the order it had; that never fails the set-up.
  for (int d = GF_DIM_X; d <= GF_DIM_Z; d++) (void)orderBPsRelativeToTopology(d);
  return 0;
}

int cmGfMachine::orderBPsRelativeToTopology(int dim) {
  const int n = dimensionSize(dim);
  if (n < 1 || bps == nullptr) return 1;
  std::vector<cmGfSwitch*> order(n, nullptr);
  int rc;
  if (dim == GF_DIM_X) {
    rc = computeBPOrderXOrder(dim, n, order.data());
    if (rc != 0) rc = computeBPOrderCycle(dim, n, order.data(), -1);
  } else {
    rc = computeBPOrderCycle(dim, n, order.data(), -1);
  }
  if (rc != 0) return rc;
  dprintfx(D_ALWAYS, "GF: orderBPsRelativeToTopology dim=%d dim_size=%d\n", dim, n);
  for (cmGfSwitch* s : order)
    dprintfx(D_ALWAYS, "GF: switch=%s bp=%s\n", s->id.c_str(), s->bp ? s->bp->id.c_str() : "");
  (void)applyBPOrder(order.data(), dim);
  return 0;
}

int cmGfMachine::computeBPOrderCycle(int dim, int n, cmGfSwitch** path, int depth) {
  if (depth == -1) {
    cmGfBP* start = bps ? bps[0] : nullptr;
    path[0] = start ? start->getSwitch(dim) : nullptr;
    // A BP without a switch of this dimension has no ring to follow.
    if (path[0] == nullptr) return 1;
    depth = 0;
  }
  if (depth + 1 == n) {
    if (n == 1) return 0;
    for (cmGfWire* w : path[depth]->outWires)
      if (asSwitch(w->to) == path[0]) return 0;
    return 1;
  }
  for (cmGfWire* w : path[depth]->outWires) {
    cmGfSwitch* s = asSwitch(w->to);
    if (s == nullptr) continue;
    if (SWinSWs(s, path, path + depth + 1)) continue;
    path[depth + 1] = s;
    if (computeBPOrderCycle(dim, n, path, depth + 1) == 0) return 0;
  }
  return 1;
}

namespace {
bool hasWireTo(const cmGfSwitch* from, const cmGfSwitch* to) {
  for (cmGfWire* w : from->outWires)
    if (asSwitch(w->to) == to) return true;
  return false;
}
}  // namespace

int cmGfMachine::computeBPOrderXOrder(int dim, int n, cmGfSwitch** order) {
  int rc = computeBPOrderCycle(dim, n, order, -1);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - computeBPOrderXOrder() cycle not detected at dim=%d, err=%d\n", dim, rc);
    return rc;
  }
  // The X ring is folded: positions j and n+1-j are joined by split wires both ways.
  for (int j = 2; j < n / 2; j++) {
    const int k = n + 1 - j;
    if (!hasWireTo(order[j], order[k]) || !hasWireTo(order[k], order[j])) {
      dprintfx(D_ALWAYS, "GF: ERROR - computeBPOrderXOrder() GF split wires incorrectly configured.\n");
      return 1;
    }
  }
  if (n <= 2) return 0;
  // Unfold: positions come alternately from the two ends of the cycle.
  std::vector<cmGfSwitch*> unfolded(n, nullptr);
  for (int j = 1; j <= n / 2; j++) {
    unfolded[2 * j - 2] = order[(n - j + 1) % n];
    unfolded[2 * j - 1] = order[j];
  }
  if (n % 2 == 1) unfolded[n - 1] = order[(n + 1) / 2];
  std::copy(unfolded.begin(), unfolded.end(), order);
  return 0;
}

bool cmGfMachine::SWinSWs(const cmGfSwitch* sw, cmGfSwitch* const* first, cmGfSwitch* const* end) {
  for (cmGfSwitch* const* p = first; p != end; ++p)
    if (*p == sw) return true;
  return false;
}

int cmGfMachine::applyBPOrder(cmGfSwitch* const* order, int dim) {
  const int X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
  const int N = bpCount();
  // old[e][p]: the old coordinate e of the BP that takes new coordinate p. Only the ordered
  // dimension moves; in the others a position keeps its coordinate.
  std::vector<int> old[3];
  const int sizes[3] = {X, Y, Z};
  for (int e = 0; e < 3; e++) {
    old[e].resize(sizes[e]);
    for (int p = 0; p < sizes[e]; p++) {
      if (e == dim) {
        cmGfBP* bp = order[p] ? order[p]->bp : nullptr;
        old[e][p] = bp ? coordinate(bp->loc, dim) : -1;
      } else {
        old[e][p] = p;
      }
    }
  }
  std::vector<cmGfBP*> moved(N, nullptr);
  std::vector<bool> taken(N, false);
  std::vector<int> newRmToQv(rmToQVloc, rmToQVloc + N);
  bool complete = true;
  for (int i = 0; i < X && complete; i++)
    for (int j = 0; j < Y && complete; j++)
      for (int k = 0; k < Z && complete; k++) {
        const int ox = old[0][i], oy = old[1][j], oz = old[2][k];
        if (ox < 0 || oy < 0 || oz < 0 || ox >= X || oy >= Y || oz >= Z) {
          complete = false;
          break;
        }
        const int from = positionIndex(ox, oy, oz);
        cmGfBP* bp = bps[from];
        // An order that names one layer twice would put one BP at two positions and lose
        // another: that is as corrupt as a missing BP.
        if (bp == nullptr || taken[from]) {
          complete = false;
          break;
        }
        taken[from] = true;
        const int at = positionIndex(i, j, k);
        moved[at] = bp;
        if (insideMachine(bp->rmLoc)) newRmToQv[positionIndex(bp->rmLoc)] = at;
      }
  for (int i = 0; complete && i < N; i++) complete = moved[i] != nullptr;
  if (!complete) {
    dprintfx(D_ALWAYS, "GF: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n");
    return 1;
  }
  // The locations change only once the whole new order is known to be complete, so a corrupt
  // order leaves every BP where it was.
  for (int i = 0; i < N; i++) {
    moved[i]->loc = Size3D{i % X, (i / X) % Y, i / (X * Y)};
    bps[i] = moved[i];
    rmToQVloc[i] = newRmToQv[i];
  }
  return 0;
}

// ---- shapes ---------------------------------------------------------------------------------

void cmGfMachine::computeSizeToShapes() {
  if (sizeToShapes == nullptr) return;
  int s[3] = {machineSize.x, machineSize.y, machineSize.z};
  std::sort(s, s + 3);
  if (s[0] < 1) return;
  for (int p = 1; p <= s[0]; p++)
    for (int q = p; q <= s[1]; q++)
      for (int r = q; r <= s[2]; r++) sizeToShapes[p * q * r].push_back(Size3D{p, q, r});
  // A size no box of the machine has takes the shapes of the next larger size that has one.
  for (int size = bpCount() - 1; size >= 0; size--)
    if (sizeToShapes[size].empty()) sizeToShapes[size] = sizeToShapes[size + 1];
}

void cmGfMachine::addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& list, CycleContext* cycle) const {
  const int a = shape.x, b = shape.y, c = shape.z;
  const Size3D rotations[6] = {{a, b, c}, {a, c, b}, {b, c, a}, {b, a, c}, {c, a, b}, {c, b, a}};
  for (const Size3D& r : rotations) {
    if (std::find(list.begin(), list.end(), r) != list.end()) continue;
    if (r.x > machineSize.x || r.y > machineSize.y || r.z > machineSize.z) {
      char text[160];
      snprintf(text, sizeof text, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", r.x, r.y, r.z, machineSize.x,
               machineSize.y, machineSize.z);
      dprintfx(D_FULLDEBUG, "GF: addValidRotationsOf: %s", text);
      if (cycle) cycle->addReason(string(text));
      continue;
    }
    list.push_back(r);
  }
}

int cmGfMachine::shape_compare_rot_pref::getScore(const Size3D& s) const {
  const Size3D& m = machine->machineSize;
  return 10000000 * (s.y == m.y) + 10000000 * (s.z == m.z) + 1000000 * (s.y == 1) + 1000000 * (s.z == 1) +
         1000 * (s.y + s.z) - s.x * s.y * s.z + 999;
}

void cmGfMachine::sortShapesByRotationPreference(std::vector<Size3D>& list) const {
  shape_compare_rot_pref cmp{this};
  std::stable_sort(list.begin(), list.end(), cmp);
}

// ---- wire indices ---------------------------------------------------------------------------

std::vector<cmGfWire*>* cmGfMachine::lineOf(int dim, int i, int j) const {
  std::vector<cmGfWire*>** index = dim == GF_DIM_X   ? wireIndexToWire_X
                                   : dim == GF_DIM_Y ? wireIndexToWire_Y
                                   : dim == GF_DIM_Z ? wireIndexToWire_Z
                                                     : nullptr;
  if (index == nullptr || index[i] == nullptr) return nullptr;
  return &index[i][j];
}

void cmGfMachine::insertWireToWireIndex(cmGfWire* wire, std::vector<cmGfWire*>& line) {
  // Right after the last wire that orders before it: wires equal to it end up after it.
  size_t at = line.size();
  while (at > 0 && !(*line[at - 1] < *wire)) at--;
  line.insert(line.begin() + static_cast<long>(at), wire);
}

int cmGfMachine::computeWireIndices() {
  if (bps == nullptr || wireIndexToWire_X == nullptr || wireIndexToWire_Y == nullptr || wireIndexToWire_Z == nullptr)
    return 1;
  const int X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
  auto file = [this](cmGfWire* w, int dim, const Size3D& at) {
    if (dim < GF_DIM_X || dim > GF_DIM_Z) return;  // a wire between two BPs belongs to no line
    int i, j;
    otherCoordinates(at, dim, i, j);
    if (std::vector<cmGfWire*>* line = lineOf(dim, i, j)) insertWireToWireIndex(w, *line);
  };
  for (int x = 0; x < X; x++)
    for (int y = 0; y < Y; y++)
      for (int z = 0; z < Z; z++) {
        cmGfBP* bp = bps[positionIndex(x, y, z)];
        if (bp == nullptr) continue;
        const Size3D at{x, y, z};
        for (cmGfSwitch* s : bp->switches)
          for (cmGfWire* w : s->outWires) file(w, s->dim, at);
        for (cmGfWire* w : bp->outWires) file(w, w->gfDimension(), at);
      }
  for (int d = GF_DIM_X; d <= GF_DIM_Z; d++) {
    const int n1 = d == GF_DIM_X ? Y : X;
    const int n2 = d == GF_DIM_Z ? Y : Z;
    for (int i = 0; i < n1; i++)
      for (int j = 0; j < n2; j++) {
        std::vector<cmGfWire*>& line = *lineOf(d, i, j);
        for (size_t k = 0; k < line.size(); k++) line[k]->index = static_cast<int>(k);
      }
  }
  if (dprintf_flag_is_set(D_FULLDEBUG)) {
    printWireIndex(wireIndexToWire_X, Y, Z, "X");
    printWireIndex(wireIndexToWire_Y, X, Z, "Y");
    printWireIndex(wireIndexToWire_Z, X, Y, "Z");
  }
  return checkLinesCabledAlike();
}

void cmGfMachine::printWireIndex(std::vector<cmGfWire*>** index, int n1, int n2, const char* label) const {
  if (index == nullptr) return;
  for (int i = 0; i < n1; i++)
    for (int j = 0; j < n2; j++)
      for (size_t k = 0; k < index[i][j].size(); k++)
        dprintfx(D_FULLDEBUG, "GF: wireIndexToWire_%s[%d][%d][%d]=%s\n", label, i, j, static_cast<int>(k),
                 index[i][j][k]->id.c_str());
}

// Wirings are found on the line through position 0 of each dimension and applied to every
// parallel line by wire index, so a line whose k-th wire does not join the same positions in
// the same way as line 0's k-th wire would give a partition wires that do not connect it.
int cmGfMachine::checkLinesCabledAlike() const {
  const int X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
  for (int d = GF_DIM_X; d <= GF_DIM_Z; d++) {
    const int n1 = d == GF_DIM_X ? Y : X;
    const int n2 = d == GF_DIM_Z ? Y : Z;
    const std::vector<cmGfWire*>& base = *lineOf(d, 0, 0);
    for (int i = 0; i < n1; i++)
      for (int j = 0; j < n2; j++) {
        const std::vector<cmGfWire*>& line = *lineOf(d, i, j);
        string why;
        if (line.size() != base.size()) {
          char text[96];
          snprintf(text, sizeof text, "it has %d wires, line 0 has %d", static_cast<int>(line.size()),
                   static_cast<int>(base.size()));
          why = text;
        }
        for (size_t k = 0; why.length() == 0 && k < line.size(); k++) {
          if (!cabledAlike(*base[k], *line[k], d)) {
            char text[256];
            snprintf(text, sizeof text, "wire %s does not match wire %s at index %d", line[k]->id.c_str(),
                     base[k]->id.c_str(), static_cast<int>(k));
            why = text;
          }
        }
        if (why.length() != 0) {
          dprintfx(D_ALWAYS, "GF: ERROR - line [%d][%d] of dimension %s is not cabled like line [0][0]: %s\n", i, j,
                   enum_to_string(static_cast<gf_switch_dimension_t>(d)), why.c_str());
          return 1;
        }
      }
  }
  return 0;
}

bool cmGfMachine::cabledAlike(const cmGfWire& a, const cmGfWire& b, int dim) {
  if (a.fromPort != b.fromPort || a.toPort != b.toPort) return false;
  if ((asSwitch(a.from) == nullptr) != (asSwitch(b.from) == nullptr)) return false;
  if ((asSwitch(a.to) == nullptr) != (asSwitch(b.to) == nullptr)) return false;
  cmGfBP* af = endBP(a.from);
  cmGfBP* at = endBP(a.to);
  cmGfBP* bf = endBP(b.from);
  cmGfBP* bt = endBP(b.to);
  if (!af || !at || !bf || !bt) return false;
  if (coordinate(af->loc, dim) != coordinate(bf->loc, dim)) return false;
  if (coordinate(at->loc, dim) != coordinate(bt->loc, dim)) return false;
  // Both stay within their line, or both leave it.
  auto sameLine = [dim](const cmGfBP* p, const cmGfBP* q) {
    int pi, pj, qi, qj;
    otherCoordinates(p->loc, dim, pi, pj);
    otherCoordinates(q->loc, dim, qi, qj);
    return pi == qi && pj == qj;
  };
  return sameLine(af, at) == sameLine(bf, bt);
}
