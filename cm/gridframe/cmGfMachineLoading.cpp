// Loading the machine model from the bridge's machine description: the first load
// (initResources), the refresh in place (updateResources) and the topology set-up of a
// scheduling machine (setupDataStructures).
#include "cm/gridframe/cmGfBridgeRead.h"
#include "cm/gridframe/cmGfMachine.h"
#include "qvapi/log/dprintf.h"

namespace {

// A size the bridge reports, three ints.
int readSize(rm_GFK machine, int spec, Size3D& out) {
  // The three ints are copied to out only after a successful read, so a failing bridge leaves the
  // caller's size as it was.
  int xyz[3] = {0, 0, 0};
  int rc = gf_bridge::get(machine, spec, xyz);
  if (rc == 0) out = Size3D{xyz[0], xyz[1], xyz[2]};
  return rc;
}

// q = 8 div the BP size of a dimension; a BP size of 0 or above 8 gives 0 (no block fits).
int blocksPer(int bpSide) { return bpSide > 0 ? 8 / bpSide : 0; }
// The machine's extent in blocks: 0 when no block fits a BP.
int blocksOf(int machineSide, int perBP) { return perBP > 0 ? machineSide / perBP : 0; }

// One of the machine's component lists as the bridge walks it: the first record, then the
// next ones.
int nextRecord(rm_GFK machine, int firstSpec, int nextSpec, int i, rm_handle& out) {
  // The index only tells the first record from the rest: 0 asks for firstSpec, any other value for
  // nextSpec. Callers must therefore count up from 0 one by one. Clearing out first keeps the
  // handle of an earlier turn from surviving a failed read.
  out = nullptr;
  return gf_bridge::get(machine, i == 0 ? firstSpec : nextSpec, &out);
}

}  // namespace

// Works in two passes. The first puts each BP into the table slot of its location, in whatever
// order the bridge reports them; the second appends the slots to the base class's list in table
// order. Until the second pass the list knows none of the BPs, so a failure in the first pass must
// release them through dropUnlistedBPs(0). The tables must exist already, and count must equal
// bpCount(), which initResources checks beforehand.
int cmGfMachine::fileBPs(rm_GFK machine, int count) {
  const int n = bpCount();
  for (int i = 0; i < count; ++i) {
    rm_BP rec = nullptr;
    if (nextRecord(machine, RM_FirstBP, RM_NextBP, i, rec) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to get the next BP from DB\n");
      return dropUnlistedBPs(0);
    }
    cmGfBP* bp = new cmGfBP;
    if (bp->initResources(rec) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to initialize BP\n");
      // This BP is in no table yet, so it is deleted here; dropUnlistedBPs then releases the ones
      // filed in earlier turns.
      delete bp;
      return dropUnlistedBPs(0);
    }
    // A location outside the machine has no place in the tables.
    if (!insideMachine(bp->rmLoc)) {
      dprintfx(D_ALWAYS, "GF: ERROR - BP %s location %dx%dx%d is outside the machine %dx%dx%d\n", bp->id.c_str(),
               bp->rmLoc.x, bp->rmLoc.y, bp->rmLoc.z, machineSize.x, machineSize.y, machineSize.z);
      delete bp;
      return dropUnlistedBPs(0);
    }
    // A BP that takes a position another one already holds: the one there stays filed by
    // its own name, the later one is dropped (the position count then finds a gap).
    cmGfBP*& slot = bps[rmToQVloc[positionIndex(bp->rmLoc)]];
    // The loop goes on after a duplicate because the second pass is sure to fail: with count equal
    // to the number of positions, two BPs on one position leave another empty. For 4 BPs in a
    // 2x2x1 machine, two at 1x0x0 fill 3 slots at most. The dropped BP must not reach the name
    // table, which would keep a pointer to a deleted object.
    if (slot) {
      dprintfx(D_ALWAYS, "GF: ERROR - BP %s reports the location %dx%dx%d of BP %s\n", bp->id.c_str(), bp->rmLoc.x,
               bp->rmLoc.y, bp->rmLoc.z, slot->id.c_str());
      delete bp;
      continue;
    }
    // slot is a reference into bps, so this assignment fills the table itself.
    slot = bp;
    bpsByName.insert(bp->id, bp);
  }
  // The message turns the index back into a location with x running fastest: in a 2x2x1 machine
  // index 3 gives 3 % 2 = 1, (3 / 2) % 2 = 1 and 3 / 4 = 0, so 1x1x0.
  for (int i = 0; i < n; ++i) {
    if (!bps[i]) {
      dprintfx(D_ALWAYS, "GF: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n", i % machineSize.x,
               (i / machineSize.x) % machineSize.y, i / (machineSize.x * machineSize.y));
      // The BPs below i are in the base list by now and stay there for wipeResources. Starting at
      // i releases just those that the list does not hold; starting at 0 would delete listed
      // objects.
      return dropUnlistedBPs(i);
    }
    ContextList<GfBP>::cursor_t cursor{};
    GfMachine::bps.insert_last(bps[i], cursor);
  }
  return 0;
}

// A switch enters the list and the name table as soon as it is read, so a failure needs no
// clean-up of earlier ones: they stay listed until wipeResources. That differs from fileBPs, where
// listing waits for the second pass.
int cmGfMachine::fileSwitches(rm_GFK machine, int count) {
  for (int i = 0; i < count; ++i) {
    rm_switch rec = nullptr;
    if (nextRecord(machine, RM_FirstSwitch, RM_NextSwitch, i, rec) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to get the next Switch from DB\n");
      return 1;
    }
    cmGfSwitch* sw = new cmGfSwitch;
    if (sw->initResources(rec) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to initialize Switch\n");
      // Only the switch that failed is deleted, as neither the list nor the name table has it yet.
      delete sw;
      return 1;
    }
    ContextList<GfSwitch>::cursor_t cursor{};
    switches.insert_last(sw, cursor);
    switchesByName.insert(sw->id, sw);
  }
  return 0;
}

// Follows the same scheme as fileSwitches: wires filed before a failure remain in the list, and
// the one that failed is deleted on the spot.
int cmGfMachine::fileWires(rm_GFK machine, int count) {
  for (int i = 0; i < count; ++i) {
    rm_wire rec = nullptr;
    if (nextRecord(machine, RM_FirstWire, RM_NextWire, i, rec) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to get the next Wire from DB\n");
      return 1;
    }
    cmGfWire* w = new cmGfWire;
    if (w->initResources(rec) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to initialize Wire\n");
      delete w;
      return 1;
    }
    ContextList<GfWire>::cursor_t cursor{};
    wires.insert_last(w, cursor);
    wiresByName.insert(w->id, w);
  }
  return 0;
}

// Gives 0 on success and 1 on any failure. It first reads all sizes and counts into locals, then
// checks them, sets the members, allocates the tables, files the components and lastly sets up the
// topology. A failure after filing has begun can leave components behind, and the machine then
// refuses another load until wipeResources has run.
int cmGfMachine::initResources(rm_GFK machine, int level) {
  dprintfx(D_ALWAYS, "GF: starting initialization of GF Machine resources\n");
  if (initialized) {
    dprintfx(D_ALWAYS, "GF: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n");
    return 1;
  }
  if (GfMachine::bps.count() > 0 || switches.count() > 0 || wires.count() > 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n");
    return 1;
  }

  // Sizes and counts stay in locals until they are all read and checked, so a failed read or a
  // refused size leaves the machine's members untouched.
  Size3D machSize;
  Size3D bpSz;
  int bpCountRead = 0;
  int switchCount = 0;
  int wireCount = 0;
  int rc = readSize(machine, RM_Msize, machSize);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_ALWAYS, "GF: Mach size from bridge  = %dx%dx%d BPs\n", machSize.x, machSize.y, machSize.z);
  if ((rc = readSize(machine, RM_BPSize, bpSz)) != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_ALWAYS, "GF: BP size from bridge    = %dx%dx%d c-nodes\n", bpSz.x, bpSz.y, bpSz.z);
  if ((rc = gf_bridge::get(machine, RM_BPNum, &bpCountRead)) != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_ALWAYS, "GF: BP count from bridge   = %d BPs\n", bpCountRead);
  if ((rc = gf_bridge::get(machine, RM_SwitchNum, &switchCount)) != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_ALWAYS, "GF: SW count from bridge   = %d Switches\n", switchCount);
  if ((rc = gf_bridge::get(machine, RM_WireNum, &wireCount)) != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_ALWAYS, "GF: Wire count from bridge = %d Wires\n", wireCount);

  // The tables are sized from the machine size: a side below 1, or more BPs than the model
  // builds, is refused before anything is allocated.
  const long long volume = machSize.volume();
  // The sides are tested one by one because the volume alone would let two negative sides pass: -2
  // x -2 x 1 gives 4.
  if (machSize.x < 1 || machSize.y < 1 || machSize.z < 1 || volume > kMaxBPs) {
    dprintfx(D_ALWAYS, "GF: ERROR - machine size %dx%dx%d BPs is outside 1 to %d BPs\n", machSize.x, machSize.y,
             machSize.z, kMaxBPs);
    return 1;
  }

  // The members are set before the allocation because allocDataStructures receives just the level
  // and has to find the sizes in the machine.
  bpSize = bpSz;
  machineSize = machSize;
  // The 8 used here and the 8 inside blocksPer are the same block side; a change to one needs the
  // other changed too.
  blockSize = Size3D{8, 8, 8};
  // A BP size of 4x2x1 gives the quotients 2, 4 and 8; a machine of 4x4x8 BPs then gets 4/2, 4/4
  // and 8/8, so 2x1x1 blocks. Both divisions drop the remainder.
  blocksPerBP = Size3D{blocksPer(bpSz.x), blocksPer(bpSz.y), blocksPer(bpSz.z)};
  machineBlocks = Size3D{blocksOf(machSize.x, blocksPerBP.x), blocksOf(machSize.y, blocksPerBP.y),
                         blocksOf(machSize.z, blocksPerBP.z)};

  if (allocDataStructures(level) != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - Failed to allocate GF data structures in cmGfMachine\n");
    return 1;
  }
  // This check must come before filing: fileBPs counts on exactly one record for each position
  // when it looks for gaps.
  const int n = bpCount();
  if (n != bpCountRead) {
    dprintfx(D_ALWAYS, "GF: ERROR - machine size mismatch (BPs_in_GF=%d rmbpnum=%d)\n", n, bpCountRead);
    return 1;
  }

  // The first step that fails stops the rest, so with a failing switch no wire is read.
  if (fileBPs(machine, bpCountRead) != 0 || fileSwitches(machine, switchCount) != 0 ||
      fileWires(machine, wireCount) != 0)
    return 1;

  // The topology set-up runs after all three kinds are filed, since it links them to one another.
  if (setupDataStructures(level) != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - Failed to setup GF data structures in cmGfMachine\n");
    return 1;
  }
  // Set as the very last step, so a load that failed halfway does not count as initialized.
  initialized = 1;
  return 0;
}

// Releases the BPs that sit in the table from index from onwards and are not in the base list. It
// is for failures inside fileBPs; the result is always 1, so that a caller can return it directly
// as its own failure code.
int cmGfMachine::dropUnlistedBPs(int from) {
  const int n = bpCount();
  for (int i = from < 0 ? 0 : from; bps && i < n; ++i) {
    cmGfBP* bp = bps[i];
    if (!bp) continue;
    cmGfBP** named = bpsByName.find(bp->id);
    // The name is erased only if it leads to this very BP, so another BP filed under the same id
    // keeps its entry. It has to happen before the delete, as the id belongs to the BP.
    if (named && *named == bp) bpsByName.erase(bp->id);
    bps[i] = nullptr;
    delete bp;
  }
  return 1;
}

// Gives 0 when all components are refreshed, 1 when a read or a component's update fails, and 5
// when the model no longer matches the bridge and has to be wiped and built again. Sizes and
// counts are compared before any component is touched. There is no way back from a later failure:
// components refreshed before it keep their new values.
int cmGfMachine::updateResources(rm_GFK machine, int level) {
  dprintfx(D_FULLDEBUG, "GF: starting update of GF Machine resources\n");
  // A machine that was never built has nothing to refresh: it must be built first.
  if (!bps || !rmToQVloc) return 5;

  Size3D machSize;
  int rc = readSize(machine, RM_Msize, machSize);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GF: Mach size from bridge  = %dx%dx%d BPs\n", machSize.x, machSize.y, machSize.z);
  // This has to match before the BP loop runs, because locations are turned into table positions
  // with the stored machine size.
  if (machSize != machineSize) {
    dprintfx(D_ALWAYS, "GF: orig mach size %dx%dx%d BPs doesn't match %dx%dx%d from bridge. Will re-init!\n",
             machineSize.x, machineSize.y, machineSize.z, machSize.x, machSize.y, machSize.z);
    return 5;
  }
  Size3D bpSz;
  if ((rc = readSize(machine, RM_BPSize, bpSz)) != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GF: BP size from bridge    = %dx%dx%d c-nodes\n", bpSz.x, bpSz.y, bpSz.z);
  if (bpSz != bpSize) {
    dprintfx(D_ALWAYS, "GF: orig BP size %dx%dx%d c-nodes doesn't match %dx%dx%d from bridge. Must re-init!\n",
             bpSize.x, bpSize.y, bpSize.z, bpSz.x, bpSz.y, bpSz.z);
    return 5;
  }
  int bpCountRead = 0;
  if ((rc = gf_bridge::get(machine, RM_BPNum, &bpCountRead)) != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GF: BP count from bridge   = %d BPs\n", bpCountRead);
  if (bpCountRead != GfMachine::bps.count()) {
    dprintfx(D_ALWAYS, "GF: orig BP count %d doesn't match %d from bridge. Must re-init!\n", GfMachine::bps.count(),
             bpCountRead);
    return 5;
  }
  int switchCount = 0;
  if ((rc = gf_bridge::get(machine, RM_SwitchNum, &switchCount)) != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GF: SW count from bridge   = %d Switches\n", switchCount);
  if (switchCount != switches.count()) {
    dprintfx(D_ALWAYS, "GF: orig switch count %d doesn't match %d from bridge. Must re-init!\n", switches.count(),
             switchCount);
    return 5;
  }
  int wireCount = 0;
  if ((rc = gf_bridge::get(machine, RM_WireNum, &wireCount)) != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "GF: Wire count from bridge = %d Wires\n", wireCount);
  if (wireCount != wires.count()) {
    dprintfx(D_ALWAYS, "GF: orig wire count %d doesn't match %d from bridge. Must re-init!\n", wires.count(),
             wireCount);
    return 5;
  }
  // The list count has matched by now, but the name table can still be out of step with it, for
  // example when a name was erased. This case gives 5 without a log line.
  if (bpsByName.size() != bpCountRead) return 5;

  // BPs are found again by their location, whereas switches and wires below are found by id.
  for (int i = 0; i < bpCountRead; ++i) {
    rm_BP rec = nullptr;
    int xyz[3] = {0, 0, 0};
    if (nextRecord(machine, RM_FirstBP, RM_NextBP, i, rec) != 0 || gf_bridge::get(rec, RM_BPLoc, xyz) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to get the next BP from DB\n");
      return 1;
    }
    const Size3D where{xyz[0], xyz[1], xyz[2]};
    // A location outside the tables is no BP of this model: nothing is read or written there.
    cmGfBP* bp = insideMachine(where) ? bps[rmToQVloc[positionIndex(where)]] : nullptr;
    if (!bp) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to locate BP at %dx%dx%d. Must re-init!\n", where.x, where.y, where.z);
      return 5;
    }
    if (bp->updateResources(rec, level) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to update BP\n");
      return 1;
    }
  }

  for (int i = 0; i < switchCount; ++i) {
    rm_switch rec = nullptr;
    gf_bridge::Text swId;
    if (nextRecord(machine, RM_FirstSwitch, RM_NextSwitch, i, rec) != 0 || swId.read(rec, RM_SwitchID) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to get the next switch from DB\n");
      return 1;
    }
    // A record without an id counts as unknown, and the lookup is skipped. find returns the
    // address of the table's entry, hence the double pointer.
    cmGfSwitch** sw = swId.null() ? nullptr : switchesByName.find(swId.str());
    if (!sw) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to locate Switch %s. Must re-init!\n",
               swId.null() ? "NULL" : swId.c_str());
      return 5;
    }
    if ((*sw)->updateResources(rec) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to update Switch\n");
      return 1;
    }
  }

  for (int i = 0; i < wireCount; ++i) {
    rm_wire rec = nullptr;
    gf_bridge::Text wireId;
    if (nextRecord(machine, RM_FirstWire, RM_NextWire, i, rec) != 0 || wireId.read(rec, RM_WireID) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to get the next Wire from DB\n");
      return 1;
    }
    // A new id can appear with an unchanged wire count, when one wire has replaced another; this
    // lookup is what notices it.
    cmGfWire** w = wireId.null() ? nullptr : wiresByName.find(wireId.str());
    if (!w) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to locate wire %s. Must re-init!\n",
               wireId.null() ? "NULL" : wireId.c_str());
      return 5;
    }
    if ((*w)->updateResources(rec) != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to update Wire\n");
      return 1;
    }
  }

  dprintfx(D_FULLDEBUG, "GF: update of GFK Machine resources ended successfully\n");
  return 0;
}

// Does its work at level 1 and reports success at any other level, leaving links and topology
// tables unbuilt. The steps run in a fixed order, and the first non-zero code is handed back
// unchanged; initResources turns it into 1.
int cmGfMachine::setupDataStructures(int level) {
  if (level != 1) return 0;
  dprintfx(D_ALWAYS, "GF: cmGfMachine::setupDataStructures() of GFK machine start\n");
  int rc = wireBPsAndSwitches();
  if (rc != 0) return rc;
  rc = orderBPsRelativeToTopology();
  if (rc != 0) return rc;
  computeSizeToShapes();
  // A line cabled otherwise than line 0 would give wrong wire numbers to every wiring.
  rc = computeWireIndices();
  if (rc != 0) return rc;
  computeSizeToWirings();
  dprintfx(D_ALWAYS, "GF: cmGfMachine::setupDataStructures() of GFK machine end\n");
  return 0;
}
