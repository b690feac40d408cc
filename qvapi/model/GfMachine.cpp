/*
 * Defines what a machine puts on a stream and in which order: visitFields and lists are walked by
 * both the generic routing and the fast path, so reordering either one changes the fixed layout
 * that kFastPathVersion stands for. enableBPRoute marks the BPs an answer takes along and has to
 * be called before that answer is routed.
 */
#include "qvapi/model/GfMachine.h"

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"

GfMachine::GfMachine() {
  // These flags must match the ones in lists(), which are put back after a decode; otherwise a
  // received machine would treat its lists differently from a fresh one.
  gfSetListFlags(bps, 0, 0, true);
  gfSetListFlags(switches, 0, 0, true);
  gfSetListFlags(wires, 0, 0, true);
  gfSetListFlags(partitions, 0, 0, true);
}

void GfMachine::visitFields(FieldVisitor& v) {
  visitSize(v, QV_SPEC_GFM_MACHINE_SIZE, machineSize);
  visitSize(v, QV_SPEC_GFM_BP_SIZE, bpSize);
  visitSize(v, QV_SPEC_GFM_BLOCK_SIZE, blockSize);
  visitSize(v, QV_SPEC_GFM_BLOCKS_PER_BP, blocksPerBP);
  visitSize(v, QV_SPEC_GFM_MACHINE_BLOCKS, machineBlocks);
  v.field(QV_SPEC_GFM_SERIAL, serialNumber);
  v.field(QV_SPEC_GFM_BRIDGE_VERSION, bridgeVersion);
  v.field(QV_SPEC_GFM_CONTROL_HOST, controlHost);
  v.field(QV_SPEC_GFM_DESCRIPTION, description);
  v.field(QV_SPEC_GFM_NAME, name);
  v.field(QV_SPEC_GFM_INITIALIZED, initialized);
  v.field(QV_SPEC_GFM_JOBS_IN_QUEUE, jobsInQueue);
  v.field(QV_SPEC_GFM_JOBS_RUNNING, jobsRunning);
  v.field(QV_SPEC_GFM_LAST_UPDATE, lastUpdate);
}

std::vector<GfRecord::ListSlot> GfMachine::lists() {
  return {gfListSlot(QV_SPEC_GFM_BPS, bps, 0, 0, true), gfListSlot(QV_SPEC_GFM_SWITCHES, switches, 0, 0, true),
          gfListSlot(QV_SPEC_GFM_WIRES, wires, 0, 0, true), gfListSlot(QV_SPEC_GFM_PARTITIONS, partitions, 0, 0, true)};
}

int GfMachine::routeFastPath(QvStream& s) {
  int version = kFastPathVersion;
  // Decoding overwrites version with the sender's number; encoding writes 1, and the comparison
  // below cannot fail.
  if (!s.route(version)) return 0;
  if (version != kFastPathVersion) {
    dprintfx(D_XDR, "%s: layout version %d is not %d\n", __PRETTY_FUNCTION__, version, kFastPathVersion);
    return 0;
  }
  return routeFields(s);
}

void GfMachine::setLastUpdate() { lastUpdate = static_cast<int64_t>(qv_time()); }

int GfMachine::enableBPRoute(const std::vector<string>& ids) {
  bool all = ids.empty();
  for (const string& id : ids) {
    if (id == "all") all = true;
  }
  int enabled = 0;
  ContextList<GfBP>::cursor_t walk = nullptr;
  while (GfBP* bp = bps.list().next(walk)) {
    bool named = all;
    for (size_t i = 0; !named && i < ids.size(); i++) named = ids[i] == bp->id;
    // Each BP is rewritten, so an earlier choice does not linger: with R000 and R001 in the list,
    // ids {R001} sets 0 and 1 and returns 1.
    bp->routeEnabled = named ? 1 : 0;
    enabled += bp->routeEnabled;
  }
  return enabled;
}
