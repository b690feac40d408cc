// The wiring search: for every dimension, connection (MESH, TORUS) and set of BP positions a
// partition may span along the dimension, which wires of the line through position 0 join
// those positions (cmGfMachine::computeSizeToWirings, findWiring), and the bit-vector helpers
// and text form of a wiring.
//
// A set of positions for which no path of wires exists is left out of sizeToWirings: a
// wiring without wires would let a partition pass the solution check with no wire booked in
// that dimension.
//
// Runs under the machine's user's lock ("gf_machine.lock" for the scheduling machine).
#include <deque>
#include <vector>

#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfWiring.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfEnums.h"

namespace {

cmGfSwitch* asSwitch(Context* c) { return dynamic_cast<cmGfSwitch*>(c); }

int coordinate(const Size3D& p, int dim) { return dim == GF_DIM_X ? p.x : dim == GF_DIM_Y ? p.y : p.z; }

int countSet(const std::vector<bool>& bits) {
  int k = 0;
  for (bool b : bits) k += b;
  return k;
}

string maskText(const std::vector<bool>& bits) {
  string text;
  for (bool b : bits) text += b ? "1" : "0";
  return text;
}

// The position along dim of the BP of a wire end's switch; -1 when the end is no linked switch.
int switchPosition(Context* end, int dim) {
  cmGfSwitch* s = asSwitch(end);
  if (s == nullptr || s->bp == nullptr) return -1;
  return coordinate(s->bp->loc, dim);
}

bool inMask(const std::vector<bool>& mask, int p) { return p >= 0 && static_cast<size_t>(p) < mask.size() && mask[p]; }

}  // namespace

// ---- bit vectors ----------------------------------------------------------------------------

std::vector<bool> int_to_bit_vector(int value, int n) {
  std::vector<bool> bits(n > 0 ? n : 0, false);
  for (int p = 0; p < n && p < 31; p++) bits[p] = ((value >> p) & 1) != 0;
  return bits;
}

bool is_contiguous(const std::vector<bool>& bits) {
  const int n = static_cast<int>(bits.size());
  const int k = countSet(bits);
  if (k == 0) return true;
  int s = 0;
  while (!bits[s]) s++;
  if (s + k > n) return false;
  for (int p = s; p < s + k; p++)
    if (!bits[p]) return false;
  return true;
}

bool is_contiguous_wrap(const std::vector<bool>& bits) {
  const int n = static_cast<int>(bits.size());
  const int k = countSet(bits);
  if (k == 0) return true;
  // The lowest position of the run that holds the highest set position.
  int s = n - 1;
  while (!bits[s]) s--;
  while (s > 0 && bits[s - 1]) s--;
  for (int i = 0; i < k; i++)
    if (!bits[(s + i) % n]) return false;
  return true;
}

void getFirstAndLastBP(int conn, const std::vector<bool>& mask, int& first, int& last) {
  const int n = static_cast<int>(mask.size());
  if (countSet(mask) == 0) return;
  int lowest = 0;
  while (!mask[lowest]) lowest++;
  if (conn == GF_TORUS) {
    first = last = lowest;
    return;
  }
  if (!is_contiguous(mask) && is_contiguous_wrap(mask)) {
    // The block wraps: it ends before the first clear bit from 0 and starts after the last.
    int p = 0;
    while (p < n && mask[p]) p++;
    last = p - 1;
    int q = n - 1;
    while (q >= 0 && mask[q]) q--;
    first = q + 1;
    return;
  }
  int highest = n - 1;
  while (!mask[highest]) highest--;
  first = lowest;
  last = highest;
}

string cmGfWiring::toString() const {
  string text = "bp_mask: ";
  text += maskText(bp_mask);
  text += " wire_mask: ";
  text += maskText(wire_mask);
  for (int i : wireIndices) {
    text += " ";
    text += string(i);
  }
  return text;
}

// ---- the table ------------------------------------------------------------------------------

cmGfBP* cmGfMachine::lineBP(int dim, int p) const {
  if (bps == nullptr || p < 0 || p >= dimensionSize(dim)) return nullptr;
  const int at = dim == GF_DIM_X ? p : dim == GF_DIM_Y ? p * machineSize.x : p * machineSize.x * machineSize.y;
  return bps[at];
}

void cmGfMachine::computeSizeToWirings() {
  for (int d = GF_DIM_X; d <= GF_DIM_Z; d++) {
    if (sizeToWirings[GF_MESH][d] == nullptr || sizeToWirings[GF_TORUS][d] == nullptr) return;
    const int n = dimensionSize(d);
    const int M = n <= 10 ? 1 << n : 2048;
    const std::vector<cmGfWire*>* line0 = lineOf(d, 0, 0);
    const size_t W = line0 ? line0->size() : 0;
    for (int i = 1; i < M; i++) {
      cmGfWiring w;
      w.bp_mask = int_to_bit_vector(i, n);
      w.wire_mask.assign(W, false);
      const int k = countSet(w.bp_mask);
      if (k < 1 || k > n) continue;
      if (d == GF_DIM_X) {
        if (is_contiguous(w.bp_mask)) {
          sizeToWirings[GF_MESH][d][k - 1].push_back(w);
          sizeToWirings[GF_TORUS][d][k - 1].push_back(w);
        }
      } else {
        if (is_contiguous_wrap(w.bp_mask)) sizeToWirings[GF_MESH][d][k - 1].push_back(w);
        sizeToWirings[GF_TORUS][d][k - 1].push_back(w);
      }
    }
  }
  for (int conn = GF_MESH; conn <= GF_TORUS; conn++)
    for (int d = GF_DIM_X; d <= GF_DIM_Z; d++)
      for (int s = 0; s < dimensionSize(d); s++) {
        std::vector<cmGfWiring>& list = sizeToWirings[conn][d][s];
        std::vector<cmGfWiring> kept;
        kept.reserve(list.size());
        for (cmGfWiring& w : list) {
          std::vector<cmGfWire*> found;
          if (findWiring(d, conn, w.bp_mask, found)) {
            // No path joins these positions: the set is not offered at all.
            dprintfx(D_FULLDEBUG, "GF: sizeToWirings[%s][%s][size=%d]: \"%s\" left out, no wiring\n",
                     enum_to_string(static_cast<gf_connection_t>(conn)),
                     enum_to_string(static_cast<gf_switch_dimension_t>(d)), s, maskText(w.bp_mask).c_str());
            continue;
          }
          w.setWires(found);
          dprintfx(D_FULLDEBUG, "GF: sizeToWirings[%s][%s][size=%d][%d] = %s\n",
                   enum_to_string(static_cast<gf_connection_t>(conn)),
                   enum_to_string(static_cast<gf_switch_dimension_t>(d)), s, static_cast<int>(kept.size()),
                   w.toString().c_str());
          kept.push_back(w);
        }
        list.swap(kept);
      }
}

// ---- the search -----------------------------------------------------------------------------

bool cmGfMachine::findWiring(int dim, int conn, const std::vector<bool>& mask, std::vector<cmGfWire*>& wires) {
  int first = 0, last = 0;
  getFirstAndLastBP(conn, mask, first, last);
  cmGfBP* firstBP = lineBP(dim, first);
  cmGfBP* lastBP = lineBP(dim, last);
  const int k = countSet(mask);
  dprintfx(D_FULLDEBUG, "GF: findWiring(dim=%d, conn=%d, bp_mask=\"%s\", first_bp=%s index=%d, last_bp=%s index=%d\n",
           dim, conn, maskText(mask).c_str(), firstBP ? firstBP->id.c_str() : "", first,
           lastBP ? lastBP->id.c_str() : "", last);
  std::vector<cmGfWire*> solution;
  if (!((conn == GF_MESH && first == last) || k < 2)) {
    cmGfSwitch* current = firstBP ? firstBP->getSwitch(dim) : nullptr;
    std::vector<cmGfWire*> path;
    std::deque<std::vector<cmGfWire*>> queue;
    bool found = false;
    // Breadth first: paths by number of wires, so the first solution uses the fewest wires.
    // Switches may be passed more than once, wires never.
    while (current != nullptr) {
      if (findWiring_CheckSolution(path, mask, firstBP, lastBP)) {
        found = true;
        break;
      }
      for (cmGfWire* w : current->outWires) {
        if (asSwitch(w->to) == nullptr || findWiring_ContainsWire(path, w)) continue;
        std::vector<cmGfWire*> longer(path);
        longer.push_back(w);
        queue.push_back(std::move(longer));
      }
      if (queue.empty()) break;
      path = std::move(queue.front());
      queue.pop_front();
      current = asSwitch(path.back()->to);
    }
    if (!found) {
      dprintfx(D_ALWAYS, "GF: findWiring() - no solution for \"%s\"\n", maskText(mask).c_str());
      return true;
    }
    solution = std::move(path);
  }
  const size_t before = wires.size();
  findWiring_PostProcess(solution, wires, dim, conn, mask, firstBP);
  if (dprintf_flag_is_set(D_FULLDEBUG)) {
    for (size_t i = before; i < wires.size(); i++) {
      const cmGfWire* w = wires[i];
      dprintfx(D_FULLDEBUG, "GF:     wire[%d]: %s from=%s:%d to=%s:%d\n", static_cast<int>(i - before), w->id.c_str(),
               w->fromComponentId.c_str(), w->fromPort, w->toComponentId.c_str(), w->toPort);
    }
  }
  return false;
}

bool cmGfMachine::findWiring_ContainsWire(const std::vector<cmGfWire*>& path, const cmGfWire* wire) {
  for (const cmGfWire* w : path)
    if (w == wire) return true;
  return false;
}

bool cmGfMachine::findWiring_CheckSolution(const std::vector<cmGfWire*>& path, const std::vector<bool>& mask,
                                           const cmGfBP* firstBP, const cmGfBP* lastBP) const {
  if (path.empty()) return false;
  cmGfSwitch* start = asSwitch(path.front()->from);
  cmGfSwitch* end = asSwitch(path.back()->to);
  if (start == nullptr || end == nullptr || start->bp != firstBP || end->bp != lastBP) return false;
  const int dim = start->dim;
  std::vector<bool> marked(mask.size(), false);
  const int p0 = switchPosition(start, dim);
  if (inMask(mask, p0)) marked[p0] = true;
  for (const cmGfWire* w : path) {
    const int p = switchPosition(w->to, dim);
    if (inMask(mask, p)) marked[p] = true;
  }
  return marked == mask;
}

void cmGfMachine::findWiring_PostProcess(const std::vector<cmGfWire*>& path, std::vector<cmGfWire*>& wires, int dim,
                                         int conn, const std::vector<bool>& mask, cmGfBP* firstBP) const {
  auto append = [&wires](cmGfWire* w) {
    if (w != nullptr) wires.push_back(w);
  };
  if (path.empty()) {
    // A single BP closed on its own switch; a single BP of a MESH needs no wire.
    if (conn == GF_TORUS && firstBP != nullptr) {
      append(firstBP->toSwitchWire(dim));
      append(firstBP->fromSwitchWire(dim));
    }
    return;
  }
  std::vector<bool> left(mask.size(), false);
  std::vector<bool> entered(mask.size(), false);
  for (cmGfWire* w : path) {
    cmGfSwitch* from = asSwitch(w->from);
    cmGfSwitch* to = asSwitch(w->to);
    const int f = switchPosition(from, dim);
    const int t = switchPosition(to, dim);
    if (inMask(mask, f) && !left[f]) {
      append(from->bp->toSwitchWire(dim));
      left[f] = true;
    }
    append(w);
    if (inMask(mask, t) && !entered[t]) {
      append(to->bp->fromSwitchWire(dim));
      entered[t] = true;
    }
  }
}
