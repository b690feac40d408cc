// Test support: a Gridframe machine cabled in process, without a bridge, so that a test can
// cable each ring its own way (split wires, rings in another order, a line unlike the
// others, a missing or extra wire) and run the topology set-up on it.
//
// The components are named as the bridge stand-in names them: BPs "R<x><y><z>", switches
// "S<X|Y|Z>_<bp>", wires "<from>><to>". Every BP has one switch per dimension, a wire into it
// (BP port 2d, switch port 0) and one back (switch port 1, BP port 2d+1); ring wires leave a
// switch on port 3 and enter on port 2, extra wires use the ports the test gives.
//
// Thread safety: owned by the test that makes it.
#ifndef QV_CM_GRIDFRAME_TESTING_GFHANDTORUS_H
#define QV_CM_GRIDFRAME_TESTING_GFHANDTORUS_H

#include <algorithm>
#include <string>
#include <vector>

#include "cm/gridframe/cmGfMachine.h"

namespace gf_topology_test {

class HandTorus {
 public:
  HandTorus(int x, int y, int z) : size_{x, y, z} {
    for (int k = 0; k < z; k++)
      for (int j = 0; j < y; j++)
        for (int i = 0; i < x; i++) bps_.push_back(Bp{bpName(i, j, k), Size3D{i, j, k}});
    for (const Bp& b : bps_)
      for (int d = 0; d < 3; d++) addSwitch(switchName(d, b.id), b.id, d);
    for (const Bp& b : bps_)
      for (int d = 0; d < 3; d++) {
        addWire(b.id + ">" + switchName(d, b.id), b.id, 2 * d, switchName(d, b.id), 0);
        addWire(switchName(d, b.id) + ">" + b.id, switchName(d, b.id), 1, b.id, 2 * d + 1);
      }
  }

  static std::string bpName(int x, int y, int z) {
    return "R" + std::to_string(x) + std::to_string(y) + std::to_string(z);
  }
  static std::string switchName(int d, const std::string& bp) { return std::string("S") + "XYZ"[d] + "_" + bp; }

  // The BP at bridge location p.
  std::string bpAt(Size3D p) const { return bpName(p.x, p.y, p.z); }

  // A ring in every line of dimension d, visiting the positions in cycle order (0 .. n-1 when
  // empty) and closing back to the first. A dimension of size 1 gets none.
  void ring(int d, const std::vector<int>& cycle = {}) {
    const int n1 = d == GF_DIM_X ? size_.y : size_.x;
    const int n2 = d == GF_DIM_Z ? size_.y : size_.z;
    for (int i = 0; i < n1; i++)
      for (int j = 0; j < n2; j++) ringLine(d, i, j, cycle);
  }
  // The ring of one line, the line named by its other two coordinates (X: y, z; Y: x, z; Z:
  // x, y).
  void ringLine(int d, int i, int j, std::vector<int> cycle) {
    const int n = dimSize(d);
    if (n < 2) return;
    if (cycle.empty())
      for (int p = 0; p < n; p++) cycle.push_back(p);
    for (size_t k = 0; k < cycle.size(); k++) {
      const std::string from = switchName(d, bpAt(at(d, i, j, cycle[k])));
      const std::string to = switchName(d, bpAt(at(d, i, j, cycle[(k + 1) % cycle.size()])));
      addWire(from + ">" + to, from, 3, to, 2);
    }
  }
  // Split wires of every X line between ring positions j and n+1-j (2 <= j < n/2), both ways.
  void splitX() {
    const int n = size_.x;
    for (int y = 0; y < size_.y; y++)
      for (int z = 0; z < size_.z; z++)
        for (int j = 2; j < n / 2; j++) {
          const std::string a = switchName(GF_DIM_X, bpName(j, y, z));
          const std::string b = switchName(GF_DIM_X, bpName(n + 1 - j, y, z));
          addWire(a + ">>" + b, a, 5, b, 4);
          addWire(b + ">>" + a, b, 5, a, 4);
        }
  }

  void addSwitch(const std::string& id, const std::string& bp, int dim) { switches_.push_back(Sw{id, bp, dim}); }
  // Gives switch id the BP id bp (which need not exist).
  void switchOf(const std::string& id, const std::string& bp) {
    for (Sw& s : switches_)
      if (s.id == id) s.bp = bp;
  }
  void addWire(const std::string& id, const std::string& from, int fport, const std::string& to, int tport) {
    wires_.push_back(Wi{id, from, fport, to, tport});
  }
  void removeWire(const std::string& id) {
    wires_.erase(std::remove_if(wires_.begin(), wires_.end(), [&](const Wi& w) { return w.id == id; }), wires_.end());
  }

  // Fills the machine as a level-1 load does up to its set-up: sizes, tables, and every BP,
  // switch and wire filed in the base's lists and the name tables. The allocation's result.
  int load() {
    m.machineSize = size_;
    m.bpSize = Size3D{8, 8, 8};
    int rc = m.allocDataStructures(1);
    if (rc != 0) return rc;
    for (const Bp& b : bps_) {
      cmGfBP* bp = new cmGfBP;
      bp->id = b.id.c_str();
      bp->rmLoc = b.loc;
      bp->loc = b.loc;
      m.bps[m.positionIndex(b.loc)] = bp;
      m.bpsByName.insert(bp->id, bp);
    }
    for (int i = 0; i < m.bpCount(); i++) {
      ContextList<GfBP>::cursor_t c{};
      m.GfMachine::bps.insert_last(m.bps[i], c);
    }
    for (const Sw& s : switches_) {
      cmGfSwitch* sw = new cmGfSwitch;
      sw->id = s.id.c_str();
      sw->bpId = s.bp.c_str();
      sw->dim = s.dim;
      ContextList<GfSwitch>::cursor_t c{};
      m.switches.insert_last(sw, c);
      m.switchesByName.insert(sw->id, sw);
    }
    for (const Wi& w : wires_) {
      cmGfWire* wire = new cmGfWire;
      wire->id = w.id.c_str();
      wire->fromComponentId = w.from.c_str();
      wire->fromPort = w.fport;
      wire->toComponentId = w.to.c_str();
      wire->toPort = w.tport;
      ContextList<GfWire>::cursor_t c{};
      m.wires.insert_last(wire, c);
      m.wiresByName.insert(wire->id, wire);
    }
    return 0;
  }

  // The set-up steps in their order; the first non-zero result, else 0.
  int setup() {
    if (int rc = m.wireBPsAndSwitches()) return rc;
    if (int rc = m.orderBPsRelativeToTopology()) return rc;
    m.computeSizeToShapes();
    if (int rc = m.computeWireIndices()) return rc;
    m.computeSizeToWirings();
    return 0;
  }

  cmGfMachine m;

 private:
  struct Bp {
    std::string id;
    Size3D loc;
  };
  struct Sw {
    std::string id, bp;
    int dim;
  };
  struct Wi {
    std::string id, from;
    int fport;
    std::string to;
    int tport;
  };

  int dimSize(int d) const { return d == GF_DIM_X ? size_.x : d == GF_DIM_Y ? size_.y : size_.z; }
  static Size3D at(int d, int i, int j, int p) {
    return d == GF_DIM_X ? Size3D{p, i, j} : d == GF_DIM_Y ? Size3D{i, p, j} : Size3D{i, j, p};
  }

  Size3D size_;
  std::vector<Bp> bps_;
  std::vector<Sw> switches_;
  std::vector<Wi> wires_;
};

}  // namespace gf_topology_test

#endif
