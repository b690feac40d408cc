/*
 * Reads one BP from the bridge and finds the switches and wires that serve it in a dimension.
 * initResources comes first: it sets the id and location and builds the node cards with their name
 * table. updateResources then refreshes the BP's state and, in one case, the cards, which it finds
 * by id through that table.
 */
#include "cm/gridframe/cmGfBP.h"

#include "cm/gridframe/cmGfBridgeRead.h"
#include "cm/gridframe/cmGfNodeCard.h"
#include "cm/gridframe/cmGfSwitch.h"
#include "cm/gridframe/cmGfWire.h"
#include "qvapi/log/dprintf.h"

namespace {

// The node card list of a BP as the bridge gives it, freed when it goes. A list the bridge
// does not give, or whose count cannot be read, reads as empty.
class NodeCardList {
 public:
  // A null function pointer leaves the list null. A failed call resets list_, so the destructor
  // frees nothing that call may have left there.
  explicit NodeCardList(const char* bpId) {
    if (rm_get_nodecards_p && rm_get_nodecards_p(bpId, &list_) != 0) list_ = nullptr;
  }
  ~NodeCardList() {
    if (list_ && rm_free_nodecard_list_p) rm_free_nodecard_list_p(list_);
  }
  NodeCardList(const NodeCardList&) = delete;
  NodeCardList& operator=(const NodeCardList&) = delete;

  // The count's read code; count is 0 when it fails or there is no list.
  int readCount(int& count) const {
    count = 0;
    if (!list_) return 0;
    int rc = gf_bridge::get(list_, RM_NodeCardListSize, &count);
    if (rc != 0 || count < 0) count = 0;
    return rc;
  }
  // Entry i (87 for the first, 88 for the rest); the read's code.
  int entry(int i, rm_nodecard& out) const {
    // The bridge keeps the position, so entries must be asked for in order from 0: i only picks
    // first or next, and 0 followed by 5 yields the second entry.
    out = nullptr;
    return gf_bridge::get(list_, i == 0 ? RM_NodeCardListFirst : RM_NodeCardListNext, &out);
  }

 private:
  rm_nodecard_list list_ = nullptr;
};

}  // namespace

cmGfBP::cmGfBP() = default;

cmGfBP::~cmGfBP() {
  // Quarters, the name table and the vectors hold plain pointers; the base's nodeCards list
  // releases the node cards.
  nodeCardsByName.clear();
}

// Fails only on the id or location, before any member is changed; a node card that cannot be read
// still gives 0. Cards are appended, so call it once on a new BP.
int cmGfBP::initResources(rm_BP bp) {
  gf_bridge::Text bpId;
  int xyz[3] = {0, 0, 0};
  int rc = bpId.read(bp, RM_BPID);
  rc += gf_bridge::get(bp, RM_BPLoc, xyz);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - Failed to get BP info from DB\n");
    return rc;
  }
  id = bpId.str();
  rmLoc = Size3D{xyz[0], xyz[1], xyz[2]};
  loc = rmLoc;

  NodeCardList list(id.c_str());
  int count = 0;
  list.readCount(count);
  for (int i = 0; i < count; ++i) {
    rm_nodecard entry = nullptr;
    // An entry the bridge cannot give ends the list: the ones after it cannot be reached.
    if (list.entry(i, entry) != 0) break;
    cmGfNodeCard* nc = new cmGfNodeCard;
    nc->initResources(this, entry);
    nc->updateResources(entry);
    // A card whose quarter is out of range joins none, but still enters the list and the name
    // table.
    if (nc->quarter >= 0 && nc->quarter < kQuarters) {
      nc->quarterRecord = &quarters[nc->quarter];
      quarters[nc->quarter].addNodeCard(nc);
    }
    ContextList<GfNodeCard>::cursor_t cursor{};
    nodeCards.insert_last(nc, cursor);
    nodeCardsByName.insert(nc->id, nc);
  }
  dprintfx(D_NEGOTIATE, "GF: BP id = %s rm_loc = (%d,%d,%d) nodecard_count = %d\n", id.c_str(), rmLoc.x, rmLoc.y,
           rmLoc.z, count);
  return 0;
}

int cmGfBP::updateResources(rm_BP bp, int level) {
  int stateCode = 0;
  gf_bridge::Text part;
  int partCode = 0;
  unsigned char sdbFlag = 0;
  unsigned char sdfFlag = 0;
  int rc = gf_bridge::get(bp, RM_BPState, &stateCode);
  rc += part.read(bp, RM_BPPartID);
  rc += gf_bridge::get(bp, RM_BPPartState, &partCode);
  rc += gf_bridge::get(bp, RM_BPSDB, &sdbFlag);
  rc += gf_bridge::get(bp, RM_BPSDF, &sdfFlag);
  if (rc == 0) {
    const gf_bp_state_t newState = rm_to_GfBPState_t(stateCode);
    const gf_partition_state_t newPartState = rm_to_GfPartitionState_t(partCode);
    const string newPart = part.str();
    // DRAINED is kept whatever the bridge reports, though the partition and state fields below are
    // still updated.
    if (availability != DRAINED) {
      if (newState != GF_BP_UP) {
        availability = DOWN;
      } else {
        // An up BP whose partition P1 is ready becomes ALLOC; with P1 free, or no partition name,
        // it is FREE. The flag then turns either into SDB, but never a DOWN.
        availability = (newPart.length() > 0 && newPartState != GF_PARTITION_FREE) ? ALLOC : FREE;
        if (sdbFlag) availability = SDB;
      }
    }
    partId = newPart;
    basePartitionState(stateCode);
    currentPartitionState(partCode);
    sdb = sdbFlag ? 1 : 0;
    sdf = sdfFlag ? 1 : 0;

    if (sdb && level == 2) {
      NodeCardList list(id.c_str());
      int count = 0;
      rc += list.readCount(count);
      for (int i = 0; i < count; ++i) {
        rm_nodecard entry = nullptr;
        int entryRc = list.entry(i, entry);
        rc += entryRc;
        // Later entries are reached only by stepping on from this one, so the walk ends; an
        // unreadable id below skips just its own card.
        if (entryRc != 0) break;
        gf_bridge::Text ncId;
        int idRc = ncId.read(entry, RM_NodeCardID);
        rc += idRc;
        if (idRc != 0) continue;
        cmGfNodeCard** found = nodeCardsByName.find(ncId.str());
        if (!found) {
          dprintfx(D_ALWAYS, "ERROR in %s: failed to locate nodecard %s! Must re-init.\n", QV_FUNC, ncId.c_str());
          return 5;
        }
        (*found)->updateResources(entry);
      }
    }
  }
  if (dprintf_flag_is_set(D_FULLDEBUG)) {
    dprintfx(D_FULLDEBUG, "GF: updateResources() BP=%s availability=%s\n", id.c_str(),
             availability_to_string(availability));
  }
  return rc;
}

cmGfSwitch* cmGfBP::getSwitch(int dim) const {
  for (cmGfSwitch* s : switches) {
    if (s && s->dim == dim) return s;
  }
  return nullptr;
}

cmGfWire* cmGfBP::fromSwitchWire(int dim) const {
  for (cmGfWire* w : inWires) {
    if (!w || w->isFromBP()) continue;
    // The cast gives null when the far end is no switch, and the search moves on to the next wire.
    cmGfSwitch* s = dynamic_cast<cmGfSwitch*>(w->from);
    if (s && s->dim == dim) return w;
  }
  return nullptr;
}

cmGfWire* cmGfBP::toSwitchWire(int dim) const {
  for (cmGfWire* w : outWires) {
    if (!w || w->isToBP()) continue;
    cmGfSwitch* s = dynamic_cast<cmGfSwitch*>(w->to);
    if (s && s->dim == dim) return w;
  }
  return nullptr;
}

// Returns string literals, never null, so the result can go straight to a %s and needs no release.
const char* cmGfBP::availability_to_string(int code) {
  switch (code) {
    case FREE: return "FREE";
    case ALLOC: return "ALLOC";
    case SDB: return "SDB";
    case DOWN: return "DOWN";
    case DRAINED: return "DRAINED";
    case MARKED: return "MARKED";
    default: return "(unknown)";
  }
}
