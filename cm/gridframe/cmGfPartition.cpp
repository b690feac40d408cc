// The partition record: construction, building from a wiring, reading from the bridge, reuse
// weights and the drain test. Its bridge writes are in cmGfPartitionBridge.cpp, its counter in
// cmGfMachineAccounting.cpp.
#include "cm/gridframe/cmGfPartition.h"

#include <algorithm>

#include "cm/core/CmStep.h"
#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfBridgeRead.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfNodeCard.h"
#include "cm/gridframe/cmGfSwitch.h"
#include "cm/gridframe/cmGfWire.h"
#include "cm/gridframe/cmGfWiring.h"
#include "qvapi/log/dprintf.h"

namespace {

// The helpers below log under this name too, so their errors point to initResources, which calls
// them.
const char* const kInitSignature = "int cmGfPartition::initResources(rm_partition_t*)";
const char* const kLoadSignature = "int cmGfPartition::loadResources()";

// The positions whose bit is set, ascending.
std::vector<int> positions(const std::vector<bool>& mask) {
  // A mask of {true, false, true} gives {0, 2}; a mask with no bit set gives an empty list, and
  // the loops over it then do nothing.
  std::vector<int> out;
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) out.push_back(static_cast<int>(i));
  return out;
}

int readInt(rm_handle r, int spec, int& v) { return gf_bridge::get(r, spec, &v); }

}  // namespace

cmGfPartition::cmGfPartition(cmGfMachine* m) : machine(m) {}

cmGfPartition::~cmGfPartition() = default;

// ---- building a candidate -----------------------------------------------------------------------

void cmGfPartition::setWiring(const cmGfWiring& wX, const cmGfWiring& wY, const cmGfWiring& wZ) {
  // Builds a candidate from one wiring per dimension: its BPs are the grid points where the three
  // masks cross, and its wires and switch settings come from the lines through those points. It
  // appends to the lists without clearing them, so it expects a record whose lists are empty.
  const std::vector<int> xs = positions(wX.bp_mask), ys = positions(wY.bp_mask), zs = positions(wZ.bp_mask);
  dprintfx(D_FULLDEBUG, "GF: cmGfPartition::setWiring() wiringX = %s\n", wX.toString().c_str());
  dprintfx(D_FULLDEBUG, "GF: cmGfPartition::setWiring() wiringY = %s\n", wY.toString().c_str());
  dprintfx(D_FULLDEBUG, "GF: cmGfPartition::setWiring() wiringZ = %s\n", wZ.toString().c_str());
  if (machine == nullptr || machine->bps == nullptr) return;

  for (int x : xs)
    for (int y : ys)
      for (int z : zs) {
        // The table is flat, with positionIndex mapping the three coordinates to a slot. A slot
        // without a BP is skipped, so bps may be smaller than the product of the three masks.
        cmGfBP* bp = machine->bps[machine->positionIndex(x, y, z)];
        if (bp == nullptr) continue;
        bps.push_back(bp);
        bpIds.push_back(bp->id);
      }

  // One line of wires: the switch connections between consecutive used wires, then the wires.
  auto line = [this](const std::vector<cmGfWire*>& l, const std::vector<int>& used) {
    // An index outside the line gives null, so a wiring that names a wire this line lacks skips it
    // instead of reading past the end.
    auto at = [&l](int k) -> cmGfWire* { return k >= 0 && k < static_cast<int>(l.size()) ? l[k] : nullptr; };
    // Used wires {0, 1, 2} give the pairs (0, 1) and (1, 2). Writing the test as k + 1 < size
    // keeps it right for an empty list, where size - 1 would wrap around.
    for (size_t k = 0; k + 1 < used.size(); ++k) {
      cmGfWire* a = at(used[k]);
      cmGfWire* b = at(used[k + 1]);
      if (a != nullptr && b != nullptr) updateSwitches(a, b);
    }
    for (int k : used)
      if (cmGfWire* w = at(k)) wires.push_back(w);
  };
  // A line along one dimension is fixed by its position in the other two, so the Z table is
  // indexed by x and y. With two x and three y positions, the same Z wire indices are applied to
  // six lines.
  if (machine->wireIndexToWire_Z != nullptr)
    for (int x : xs)
      for (int y : ys) line(machine->wireIndexToWire_Z[x][y], wZ.wireIndices);
  if (machine->wireIndexToWire_Y != nullptr)
    for (int x : xs)
      for (int z : zs) line(machine->wireIndexToWire_Y[x][z], wY.wireIndices);
  if (machine->wireIndexToWire_X != nullptr)
    for (int y : ys)
      for (int z : zs) line(machine->wireIndexToWire_X[y][z], wX.wireIndices);

  // From here on the settings just built are only logged; nothing is changed.
  UiList<GfSwitch>::cursor_t c = nullptr;
  while (GfSwitch* s = switches.list().next(c)) {
    dprintfx(D_NEGOTIATE, "GF: cmGfPartition::setWiring() Switch id = %s bp_id = %s dim = %s\n", s->id.c_str(),
             s->bpId.c_str(), enum_to_string(static_cast<gf_switch_dimension_t>(s->dim)));
    UiList<GfPortConnection>::cursor_t cc = nullptr;
    while (GfPortConnection* pc = s->connections.list().next(cc))
      dprintfx(D_FULLDEBUG, "GF: cmGfPartition::setWiring()   connection: from=%s to=%s\n",
               enum_to_string(static_cast<gf_port_t>(pc->fromPort)),
               enum_to_string(static_cast<gf_port_t>(pc->toPort)));
  }
}

void cmGfPartition::updateSwitches(cmGfWire* w1, cmGfWire* w2) {
  // A switch connection exists where w1 ends at a switch and w2 leaves one. If w1 ends at a BP or
  // w2 starts at one, traffic passes through the BP between them and there is nothing to set. The
  // caller passes wires that meet at the same switch, since only w1's end is used to find it.
  if (w1 == nullptr || w2 == nullptr || w1->isToBP() || w2->isFromBP()) return;
  GfSwitch* setting = nullptr;
  UiList<GfSwitch>::cursor_t c = nullptr;
  // A line can pass through the same switch more than once, so an existing setting is looked up
  // first and gains another connection instead of a second record.
  while (GfSwitch* s = switches.list().next(c))
    if (s->id == w1->toComponentId) {
      setting = s;
      break;
    }
  if (setting == nullptr) {
    auto* made = new cmGfSwitch();
    made->id = w1->toComponentId;
    made->state = GF_SWITCH_UP;
    // The new record is this partition's own setting, not the machine's switch; it borrows the BP
    // id and dimension from there. If the machine has no switch of that name, both keep their
    // defaults.
    if (machine != nullptr)
      if (cmGfSwitch** m = machine->switchesByName.find(w1->toComponentId)) {
        made->bpId = (*m)->bpId;
        made->dim = (*m)->dim;
      }
    UiList<GfSwitch>::cursor_t at = nullptr;
    switches.insert_last(made, at);
    setting = made;
  }
  // The connection runs through the switch from the port where w1 arrives to the port where w2
  // leaves. linkPartitionWires relies on this same direction to get from settings back to wires.
  auto* pc = new GfPortConnection();
  pc->fromPort = w1->toPort;
  pc->toPort = w2->fromPort;
  pc->partId = "";
  pc->partState = GF_PARTITION_FREE;
  UiList<GfPortConnection>::cursor_t at = nullptr;
  setting->connections.insert_last(pc, at);
}

void cmGfPartition::setDefaultParameters() {
  owner = "root";
  state = GF_PARTITION_FREE;
  if (machine != nullptr) {
    mloaderImage = machine->mloaderImage;
    tavexImage = machine->tavexImage;
    linuxImage = machine->linuxImage;
    ramDiskImage = machine->ramDiskImage;
  }
  // This text is the ownership mark: initResources compares the description read from the bridge
  // with it to set createdByCm, and isReusable demands that flag.
  description = kOwnDescription;
}

// ---- reading from the bridge --------------------------------------------------------------------

namespace {

// The partition's BPs in the bridge's order, each found in the machine's table (the last one
// found is where a small partition's node cards are).
int readPartitionBPs(cmGfPartition& part, rm_partition p, int bpNum, cmGfBP*& foundBP) {
  int rc = 0;
  for (int i = 0; rc == 0 && i < bpNum; ++i) {
    rm_BP bp = nullptr;
    // The bridge hands out the list through a first/next pair, so the first item must be asked for
    // before the others, and a failed step ends the walk. The switch, node card and user readers
    // follow the same pattern.
    if (int r = gf_bridge::get(p, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, &bp)) {
      rc += r;
      break;
    }
    gf_bridge::Text bpId;
    int bpState = 0;
    int r = bpId.read(bp, RM_BPID);
    r += readInt(bp, RM_BPState, bpState);
    if (r != 0) {
      rc += r;
      break;
    }
    const string name = bpId.str();
    // A BP the machine doesn't know is logged but is no failure: its id still goes into bpIds,
    // without a pointer in bps. The two lists can therefore differ in length and must not be
    // matched by index.
    if (part.machine != nullptr) {
      if (cmGfBP** b = part.machine->bpsByName.find(name)) {
        part.bps.push_back(*b);
        foundBP = *b;
      } else {
        dprintfx(D_ALWAYS, "GF: ERROR in %s: bp \"%s\" not found in internal structs\n", kInitSignature, name.c_str());
      }
    }
    part.bpIds.push_back(name);
  }
  return rc;
}

// The partition's switch settings, each read as a switch record of its own.
int readPartitionSwitches(cmGfPartition& part, rm_partition p, int switchNum) {
  int rc = 0;
  for (int j = 0; rc == 0 && j < switchNum; ++j) {
    rm_switch sw = nullptr;
    if (int r = gf_bridge::get(p, j == 0 ? RM_PartitionFirstSwitch : RM_PartitionNextSwitch, &sw)) {
      rc += r;
      break;
    }
    // Until insert_last the new record belongs to this loop, hence the delete when either read
    // fails.
    auto* s = new cmGfSwitch();
    int r = s->initResources(sw);
    r += s->updateResources(sw);
    if (r != 0) {
      delete s;
      rc += r;
      break;
    }
    UiList<GfSwitch>::cursor_t at = nullptr;
    part.switches.insert_last(s, at);
  }
  return rc;
}

// The machine's wires the partition's switch settings use, each once.
void linkPartitionWires(cmGfPartition& part) {
  // Wires are looked up in the machine's tables, so without a machine the list stays empty.
  if (part.machine == nullptr) return;
  {
    // A wire between two switches is an out wire of one and an in wire of the other, so it can be
    // met twice when both have settings here.
    auto addWire = [&part](cmGfWire* w) {
      if (std::find(part.wires.begin(), part.wires.end(), w) != part.wires.end()) return;
      part.wires.push_back(w);
      dprintfx(D_FULLDEBUG, "GF: wire_id=%s\n", w->id.c_str());
    };
    UiList<GfSwitch>::cursor_t c = nullptr;
    while (GfSwitch* setting = part.switches.list().next(c)) {
      cmGfSwitch** m = part.machine->switchesByName.find(setting->id);
      if (m == nullptr) {
        dprintfx(D_ALWAYS, "GF: ERROR in %s: switch \"%s\" of partition \"%s\" not found in internal structures!\n",
                 kInitSignature, setting->id.c_str(), part.id.c_str());
        continue;
      }
      // True when at least one connection of this setting passes the test.
      auto connects = [setting](auto test) {
        UiList<GfPortConnection>::cursor_t cc = nullptr;
        while (GfPortConnection* pc = setting->connections.list().next(cc))
          if (test(pc)) return true;
        return false;
      };
      // A connection leaves the switch at its toPort, where an out wire starts, and enters at its
      // fromPort, where an in wire ends. For a pair joined by updateSwitches, w2 is thus found
      // among the out wires and w1 among the in wires.
      for (cmGfWire* w : (*m)->outWires)
        if (connects([w](GfPortConnection* pc) { return pc->toPort == w->fromPort; })) addWire(w);
      for (cmGfWire* w : (*m)->inWires)
        if (connects([w](GfPortConnection* pc) { return pc->fromPort == w->toPort; })) addWire(w);
    }
  }
}

// The node cards of a small partition, found on its BP.
int readPartitionNodeCards(cmGfPartition& part, rm_partition p, int nodeCardNum, cmGfBP* foundBP) {
  int rc = 0;
  for (int m = 0; rc == 0 && m < nodeCardNum; ++m) {
    rm_nodecard nc = nullptr;
    if (int r = gf_bridge::get(p, m == 0 ? RM_PartitionFirstNodeCard : RM_PartitionNextNodeCard, &nc)) {
      rc += r;
      break;
    }
    gf_bridge::Text ncId;
    if (int r = ncId.read(nc, RM_NodeCardID)) {
      rc += r;
      break;
    }
    const string name = ncId.str();
    part.nodeCardIds.push_back(name);
    // Without a machine or a known BP there is nowhere to look, so the ids alone are kept and the
    // read goes on.
    if (part.machine != nullptr && foundBP != nullptr) {
      if (cmGfNodeCard** n = foundBP->nodeCardsByName.find(name)) {
        part.nodeCards.push_back(*n);
      } else {
        dprintfx(D_ALWAYS, "GF: ERROR in %s: nodecard %s not found in BP %s\n", kInitSignature, name.c_str(),
                 foundBP->id.c_str());
        // Unlike an unknown BP, an unknown node card fails the whole read; the raised rc also ends
        // the loop.
        rc += 1;
      }
    }
  }
  return rc;
}

// The users the partition is handed to.
int readPartitionUsers(cmGfPartition& part, rm_partition p, int userNum) {
  int rc = 0;
  for (int n = 0; rc == 0 && n < userNum; ++n) {
    gf_bridge::Text user;
    if (int r = user.read(p, n == 0 ? RM_PartitionFirstUser : RM_PartitionNextUser)) {
      rc += r;
      break;
    }
    part.users.push_back(user.str());
  }
  return rc;
}

}  // namespace

int cmGfPartition::initResources(rm_partition p) {
  // Works in two stages. The plain values are read into locals, and a failure there leaves the
  // record untouched. After that the fields and lists are overwritten, so a later failure leaves
  // them partly filled, and the caller must heed the return code.
  gf_bridge::Text tId, tOwner, tImages[4], tDescription;
  int rmState = 0, rmConnection = 0, rmMode = 0, bpNum = 0, switchNum = 0, nodeCardNum = 0, userNum = 0;
  unsigned char small = 0;
  int rc = 0;
  rc += tId.read(p, RM_PartitionID);
  rc += readInt(p, RM_PartitionState, rmState);
  rc += readInt(p, RM_PartitionConnection, rmConnection);
  rc += readInt(p, RM_PartitionMode, rmMode);
  rc += tOwner.read(p, RM_PartitionUserName);
  rc += gf_bridge::get(p, RM_PartitionSmall, &small);
  rc += tImages[0].read(p, RM_PartitionMloaderImg);
  rc += tImages[1].read(p, RM_PartitionBlrtsImg);
  rc += tImages[2].read(p, RM_PartitionLinuxImg);
  rc += tImages[3].read(p, RM_PartitionRamdiskImg);
  rc += tDescription.read(p, RM_PartitionDescription);
  rc += readInt(p, RM_PartitionBPNum, bpNum);
  rc += readInt(p, RM_PartitionSwitchNum, switchNum);
  rc += readInt(p, RM_PartitionNodeCardNum, nodeCardNum);
  rc += readInt(p, RM_PartitionUsersNum, userNum);
  // The codes are summed and tested once, so a nonzero result says that some read failed but not
  // which one.
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: failure reading partition data\n", kInitSignature);
    return rc;
  }

  id = tId.str();
  currentPartitionState(rmState);
  connection = rm_to_GfConnection_t(rmConnection);
  nodeMode = rm_to_GfNodeMode_t(rmMode);
  owner = tOwner.str();
  smallPartition = small;
  mloaderImage = tImages[0].str();
  tavexImage = tImages[1].str();
  linuxImage = tImages[2].str();
  ramDiskImage = tImages[3].str();
  description = tDescription.str();
  // Whether the partition is ours is derived from the description alone, on each read.
  createdByCm = description == kOwnDescription;
  dprintfx(D_FULLDEBUG, "GF: partition_id=%s small=%s QV's=%s ST=%s conn=%s mode=%s owner=%s (in init)\n", id.c_str(),
           smallPartition ? "T" : "F", createdByCm ? "T" : "F",
           enum_to_string(static_cast<gf_partition_state_t>(state)),
           enum_to_string(static_cast<gf_connection_t>(connection)),
           enum_to_string(static_cast<gf_node_mode_t>(nodeMode)), owner.c_str());

  // The record is filled from scratch: a reload must not list a BP, node card or user twice.
  bpIds.clear();
  nodeCardIds.clear();
  users.clear();
  bps.clear();
  wires.clear();
  nodeCards.clear();
  switches.clearList();

  cmGfBP* foundBP = nullptr;
  // The order matters: the wires are derived from the switch settings, and the node cards are
  // looked up on the BP that the first step found. Each step is skipped once an earlier one has
  // failed.
  rc = readPartitionBPs(*this, p, bpNum, foundBP);
  if (rc == 0) rc = readPartitionSwitches(*this, p, switchNum);
  if (rc == 0) linkPartitionWires(*this);
  if (rc == 0) rc = readPartitionNodeCards(*this, p, nodeCardNum, foundBP);
  if (rc == 0) rc = readPartitionUsers(*this, p, userNum);

  // Node cards make sense on exactly one BP, so 4 node cards with 2 BPs is rejected. With a
  // machine, at least one BP must also have been found, because bps.front() below needs an
  // element.
  if ((nodeCardNum > 0 && bpNum != 1) || (machine != nullptr && bps.empty())) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: Partition %s has BPNum=%d and NodeCardNum=%d\n", kInitSignature, id.c_str(),
             bpNum, nodeCardNum);
    rc += 1;
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: failure reading partition data\n", kInitSignature);
    return rc;
  }

  // Set after every step has succeeded, so a failed first read does not mark the record as loaded.
  loaded = true;
  inDatabase = true;
  if (machine != nullptr) {
    if (smallPartition) {
      size = nodeCardNum * kNodeCardSize;
    } else {
      const Size3D& bs = machine->bpSize;
      // Compute nodes per BP times the BPs found: a BP size of 8 x 8 x 8 and two BPs give 512 * 2
      // = 1024.
      size = bs.x * bs.y * bs.z * static_cast<int>(bps.size());
      const Size3D first = bps.front()->loc;
      // Each extent counts the BPs that share the first BP's other two coordinates. BPs at
      // (0,0,0), (1,0,0), (0,1,0) and (1,1,0) give 2 x 2 x 1. The first BP matches all three
      // tests, so no extent is below 1. A small partition skips this and keeps its shape as it
      // was.
      shape = Size3D{0, 0, 0};
      for (const cmGfBP* b : bps) {
        if (b->loc.y == first.y && b->loc.z == first.z) shape.x++;
        if (b->loc.x == first.x && b->loc.z == first.z) shape.y++;
        if (b->loc.x == first.x && b->loc.y == first.y) shape.z++;
      }
    }
  }
  return 0;
}

int cmGfPartition::loadResources() {
  rm_partition p = nullptr;
  // The bridge call goes through a function pointer; when it is null, the load counts as failed
  // with code 1.
  int rc = rm_get_partition_p != nullptr ? rm_get_partition_p(id.c_str(), &p) : 1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n",
             kLoadSignature, id.c_str(), rc);
    return 1;
  }
  // Wiping waits until the bridge has delivered the partition, so a failed fetch keeps the old
  // contents. It also clears loaded, so if initResources fails the record stays marked as not
  // loaded.
  wipeResources();
  rc = initResources(p);
  // Freed whether or not initResources succeeded, but not before it returns, as it walks the BPs,
  // switches and node cards through p.
  rm_free_partition_p(p);
  return rc;
}

int cmGfPartition::wipeResources() {
  dprintfx(D_FULLDEBUG, "GF: cmGfPartition::wipeResources() of partition %s\n", id.c_str());
  // Drops the links into the machine and the switch settings but keeps the id, bpIds, nodeCardIds
  // and users, so loadResources can still fetch the partition by its id.
  bps.clear();
  wires.clear();
  nodeCards.clear();
  switches.clearList();
  loaded = false;
  return 0;
}

// ---- reuse weights ------------------------------------------------------------------------------

namespace {
// The node cards of a BP as the negotiator's records.
template <class F>
void eachNodeCard(const cmGfBP* bp, F f) {
  // The cast to cmGfNodeCard is unchecked: each entry in a BP's list must have been created as
  // that type. The const_cast is there to reach list(); the callers in this file only read the
  // cards.
  UiList<GfNodeCard>::cursor_t c = nullptr;
  while (GfNodeCard* n = const_cast<cmGfBP*>(bp)->nodeCards.list().next(c)) f(static_cast<cmGfNodeCard*>(n));
}
}  // namespace

void cmGfPartition::update_reuse_weights() {
  // Stamps this partition's weight on the parts it occupies, where compute_reuse_weight_vector of
  // other partitions finds it. A small partition marks just its node cards, since the rest of the
  // BP can serve others. Stamps must be current before vectors are computed or interfering
  // partitions listed.
  if (smallPartition) {
    for (cmGfNodeCard* n : nodeCards) n->reuseWeight = reuseWeight;
    return;
  }
  for (cmGfBP* b : bps) b->reuseWeight = reuseWeight;
  for (cmGfWire* w : wires) w->reuseWeight = reuseWeight;
}

void cmGfPartition::compute_reuse_weight_vector() {
  // Collects the weights stamped on all parts this partition needs. A full partition takes whole
  // BPs, so every node card on them counts; a small one counts its BP's own weight and its own
  // node cards, leaving the neighbouring cards out.
  reuse_weight_vector.clear();
  w1Partitions.clear();
  w2Partitions.clear();
  for (cmGfBP* b : bps) {
    reuse_weight_vector_insert(b->reuseWeight, b->partId);
    if (!smallPartition)
      eachNodeCard(b, [this](cmGfNodeCard* n) { reuse_weight_vector_insert(n->reuseWeight, n->partId); });
  }
  for (cmGfWire* w : wires) reuse_weight_vector_insert(w->reuseWeight, w->partId);
  for (cmGfNodeCard* n : nodeCards) reuse_weight_vector_insert(n->reuseWeight, n->partId);
}

void cmGfPartition::reuse_weight_vector_insert(int weight, const string& partition) {
  // Weight 0 adds nothing. The vector stays ascending without duplicates: inserting 5, 2, 5, 1
  // gives {1, 2, 5}. The names behind weights 1 and 2 are kept as well, because the vector no
  // longer tells how many partitions share a weight.
  if (weight == 0) return;
  if (weight == 1) insert_unique(partition, w1Partitions);
  if (weight == 2) insert_unique(partition, w2Partitions);
  auto at = std::lower_bound(reuse_weight_vector.begin(), reuse_weight_vector.end(), weight);
  if (at == reuse_weight_vector.end() || *at != weight) reuse_weight_vector.insert(at, weight);
}

namespace {
// The tie-break score of a partition: its weight-1 partitions when weight 1 is among the first
// two weights, plus ten thousand times its weight-2 partitions when weight 2 is.
int tieScore(const cmGfPartition& p) {
  const std::vector<int>& v = p.reuse_weight_vector;
  // The vector is ascending, so its first two entries are the two smallest weights.
  auto among = [&v](int w) { return (!v.empty() && v[0] == w) || (v.size() > 1 && v[1] == w); };
  int score = 0;
  // With vector {1, 2, 7}, three weight-1 and two weight-2 partitions, the score is 3 + 10000 * 2
  // = 20003. The factor lets the weight-2 count decide first, as long as there are fewer than
  // 10000 weight-1 partitions.
  if (among(1)) score += static_cast<int>(p.w1Partitions.size());
  if (among(2)) score += 10000 * static_cast<int>(p.w2Partitions.size());
  return score;
}
}  // namespace

bool cmGfPartition::compare_reuse_weight_vector(const cmGfPartition* other) const {
  const std::vector<int>& a = reuse_weight_vector;
  const std::vector<int>& b = other->reuse_weight_vector;
  const size_t m = std::min(a.size(), b.size());
  // With an empty vector on either side there is nothing to compare: true only if this one has
  // weights and the other has none.
  if (m == 0) return a.size() > b.size();
  // Compares from the largest weight down, and the first difference decides. {1, 3, 9} against {2,
  // 9} is equal at 9, then 3 > 2 gives true.
  for (size_t k = 1; k <= m; ++k) {
    const int ea = a[a.size() - k], eb = b[b.size() - k];
    if (ea != eb) return ea > eb;
  }
  // When all shared places match, the longer vector ranks higher, so {1, 3, 9} beats {3, 9}. The
  // score is used for identical vectors; if that ties too, the result is false both ways round, as
  // a strict ordering for sorting requires.
  if (a.size() != b.size()) return a.size() > b.size();
  return tieScore(*this) > tieScore(*other);
}

string cmGfPartition::reuse_weight_vector_string() const {
  string s("{");
  for (size_t i = 0; i < reuse_weight_vector.size(); ++i) {
    if (i > 0) s += ", ";
    s += reuse_weight_vector[i];
  }
  s += "},|W2|=";
  s += static_cast<int>(w2Partitions.size());
  s += ",|W1|=";
  s += static_cast<int>(w1Partitions.size());
  return s;
}

void cmGfPartition::get_interfering_partitions(std::vector<string>& out) const {
  // Visits the same parts as compute_reuse_weight_vector, but gathers the names of the partitions
  // whose positive weight is stamped there. Names are added to out without clearing it, so a
  // caller's earlier entries stay and are logged at the end too.
  for (const cmGfBP* b : bps) {
    if (b->reuseWeight > 0) {
      dprintfx(D_FULLDEBUG, "GF: add interfering part %s for BP %s\n", b->partId.c_str(), b->id.c_str());
      insert_unique(b->partId, out);
    }
    // A small partition is not hindered by other cards on its BP; its own cards are checked in the
    // last loop.
    if (!smallPartition)
      eachNodeCard(b, [&out, b](cmGfNodeCard* n) {
        if (n->reuseWeight <= 0) return;
        dprintfx(D_FULLDEBUG, "GF: add interfering part %s for NC %s of BP %s\n", n->partId.c_str(), n->id.c_str(),
                 b->id.c_str());
        insert_unique(n->partId, out);
      });
  }
  for (const cmGfWire* w : wires)
    if (w->reuseWeight > 0) {
      dprintfx(D_FULLDEBUG, "GF: add interfering part %s for Wire %s\n", w->partId.c_str(), w->id.c_str());
      insert_unique(w->partId, out);
    }
  for (const cmGfNodeCard* n : nodeCards)
    if (n->reuseWeight > 0) {
      dprintfx(D_FULLDEBUG, "GF: add interfering part %s for NC %s\n", n->partId.c_str(), n->id.c_str());
      insert_unique(n->partId, out);
    }
  for (size_t i = 0; i < out.size(); ++i)
    dprintfx(D_FULLDEBUG, "GF: interfering_partition[%d]=%s\n", static_cast<int>(i), out[i].c_str());
}

void cmGfPartition::insert_unique(const string& s, std::vector<string>& v) {
  // A linear search instead of sorting, so names keep the order in which they were first found.
  for (const string& e : v)
    if (e == s) return;
  v.push_back(s);
}

bool cmGfPartition::isOnDrain() const {
  if (machine == nullptr) return false;
  // One BP on the drain list is enough to hold back the whole partition.
  for (const cmGfBP* b : bps)
    if (b->onDrainList) {
      dprintfx(D_FULLDEBUG, "GF: BP \"%s\" of partition \"%s\" is on drain list\n", b->id.c_str(), id.c_str());
      return true;
    }
  return false;
}

bool cmGfPartition::isReusable() const {
  // All five must hold: booted and ready, no job on it in the bridge, made by us according to its
  // description, not tied to a step, and usable. Dropping the step test would let a partition that
  // is already assigned be offered again.
  return state == GF_PARTITION_READY && bridgeJobId.length() == 0 && createdByCm && step == nullptr && usable;
}

// ---- the step's partition -----------------------------------------------------------------------

void cmStep::gfPartition(cmGfPartition* p) {
  // Setting the same partition again changes no reference count.
  if (p == gf_partition_) return;
  // Take the new reference first: p may live only through the one being released.
  if (p != nullptr) p->get_ref("cmStep::gfPartition");
  // The reference is held through a Context pointer next to the typed one; the two must change
  // together. Both are switched before the old reference is released, so the step no longer points
  // to the old partition if that release destroys it. A null p just gives up the current one.
  Context* old = gf_partition_ref_;
  gf_partition_ = p;
  gf_partition_ref_ = p;
  if (old != nullptr) old->rel_ref("cmStep::gfPartition");
}
