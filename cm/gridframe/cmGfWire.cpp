/*
 * Fills a wire record from the bridge and answers where the wire lies in the machine. Both read
 * methods collect their values in locals and store them only when the codes add up to 0. They
 * leave the ends as component ids. The questions about BP, dimension and order use the from and to
 * pointers instead, so they need the topology set-up to have linked the wires and switches first.
 */
#include "cm/gridframe/cmGfWire.h"

#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfBridgeRead.h"
#include "cm/gridframe/cmGfSwitch.h"
#include "qvapi/log/dprintf.h"

namespace {

// The switch at an end, or null when the end is a BP or not linked.
const cmGfSwitch* switchAt(const Context* end) { return dynamic_cast<const cmGfSwitch*>(end); }

// The BP a wire starts from: the from end itself, or the from switch's BP.
const cmGfBP* fromBP(const cmGfWire& w) {
  // A dynamic_cast of a null pointer gives null, so an unlinked from end falls through both tests.
  if (const cmGfBP* bp = dynamic_cast<const cmGfBP*>(w.from)) return bp;
  if (const cmGfSwitch* s = switchAt(w.from)) return s->bp;
  return nullptr;
}

int coordinate(const cmGfBP* bp, int dim) {
  // A wire without a known BP is ordered as if it started at position 0.
  if (!bp) return 0;
  if (dim == GF_DIM_X) return bp->loc.x;
  if (dim == GF_DIM_Y) return bp->loc.y;
  return bp->loc.z;
}

// Reads the component id (37) and port (38) of one end of a wire; the codes' sum.
int readEnd(rm_handle port, gf_bridge::Text& component, int& portCode) {
  int rc = component.read(port, RM_PortCompID);
  rc += gf_bridge::get(port, RM_PortID, &portCode);
  return rc;
}

}  // namespace

int cmGfWire::initResources(rm_wire wire) {
  gf_bridge::Text wireId;
  rm_handle fromEnd = nullptr;
  rm_handle toEnd = nullptr;
  gf_bridge::Text fromComp;
  gf_bridge::Text toComp;
  int fromCode = 0;
  int toCode = 0;
  int rc = wireId.read(wire, RM_WireID);
  int fromRc = gf_bridge::get(wire, RM_WireFromPort, &fromEnd);
  int toRc = gf_bridge::get(wire, RM_WireToPort, &toEnd);
  rc += fromRc + toRc;
  // An end the bridge did not give is not read through.
  rc += fromRc == 0 ? readEnd(fromEnd, fromComp, fromCode) : 0;
  // Skipping the read adds 0 but hides nothing, because toRc is already part of rc.
  rc += toRc == 0 ? readEnd(toEnd, toComp, toCode) : 0;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - Failed to get Wire info from DB\n");
    return rc;
  }
  id = wireId.str();
  fromComponentId = fromComp.str();
  fromPort = rm_to_GfPort_t(fromCode);
  toComponentId = toComp.str();
  toPort = rm_to_GfPort_t(toCode);
  dprintfx(D_NEGOTIATE, "GF: initResources() Wire id = %s from %s:%d to %s:%d\n", id.c_str(), fromComponentId.c_str(),
           fromPort, toComponentId.c_str(), toPort);
  return 0;
}

int cmGfWire::updateResources(rm_wire wire) {
  int stateCode = 0;
  gf_bridge::Text part;
  int partCode = 0;
  int rc = gf_bridge::get(wire, RM_WireState, &stateCode);
  rc += part.read(wire, RM_WirePartID);
  rc += gf_bridge::get(wire, RM_WirePartState, &partCode);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - Failed to get wire state from the Bridge API.\n");
    return rc;
  }
  gfWireState(stateCode);
  partId = part.str();
  currentPartitionState(partCode);
  if (dprintf_flag_is_set(D_FULLDEBUG)) {
    dprintfx(D_FULLDEBUG, "GF: updateResources() Wire=%s from %s:%d to %s:%d curPart=%s state=%d\n", id.c_str(),
             fromComponentId.c_str(), fromPort, toComponentId.c_str(), toPort, partId.c_str(), partState);
  }
  return 0;
}

bool cmGfWire::isFromBP() const { return dynamic_cast<const cmGfBP*>(from) != nullptr; }

bool cmGfWire::isToBP() const { return dynamic_cast<const cmGfBP*>(to) != nullptr; }

int cmGfWire::gfDimension() const {
  // Which end is asked first does not matter on a linked machine, since linking refuses a wire
  // between switches of two dimensions.
  if (const cmGfSwitch* s = switchAt(from)) return s->dim;
  if (const cmGfSwitch* s = switchAt(to)) return s->dim;
  dprintfx(D_ALWAYS, "GF: ERROR in %s: Wire %s doesn't have a switch in at least one of its two ends\n",
           "GfSwitchDimension_t cmGfWire::gfDimension() const", id.c_str());
  return GF_DIM_NAV;
}

// Position outranks port: in X, a wire from port 3 of the switch at x = 0 comes before one from
// port 0 of the BP at x = 1. Wires equal in all three keys are not less than each other either
// way, so their order is left to whoever inserts them.
bool cmGfWire::operator<(const cmGfWire& other) const {
  const int dim = gfDimension();
  const int otherDim = other.gfDimension();
  if (dim != otherDim) return dim < otherDim;
  const int at = coordinate(fromBP(*this), dim);
  const int otherAt = coordinate(fromBP(other), dim);
  if (at != otherAt) return at < otherAt;
  return fromPort < other.fromPort;
}
