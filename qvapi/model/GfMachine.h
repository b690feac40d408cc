// GfMachine: the Gridframe machine as the library routes it to query clients — its BPs,
// switches, wires and partitions, its sizes, names, job counts and the time of its last
// update. The negotiator derives its scheduling machine from it; the Gridframe query
// answers with one.
//
// The four lists hold references, not ownership (owner and 5004 flags 0, reference flag
// set); they are released partitions, wires, switches, BPs in that order at destruction.
// Sizes: machineSize (in BPs) and bpSize (in compute nodes) start at (0,0,0), blockSize at
// (1,1,1), blocksPerBP and machineBlocks at (0,0,0). The key is the machine's name.
//
// Fast path (fixed layout): int layout version 1, then the plain attributes in the order
// of visitFields and the four lists' fast paths (BPs, switches, wires, partitions). A
// reader refuses another version.
//
// Thread safety: needs external locking ("gf_machine.lock" in the negotiator; a query
// machine belongs to the thread that runs the query).
#ifndef QV_MODEL_GFMACHINE_H
#define QV_MODEL_GFMACHINE_H

#include "qvapi/model/GfPartition.h"

class GfMachine : public GfRecord {
 public:
  static constexpr int kFastPathVersion = 1;

  GfMachine();
  int sub_type() const override { return QV_GfMachine; }
  const char* type_name() const override { return "GfMachine"; }
  void visitFields(FieldVisitor& v) override;
  std::vector<ListSlot> lists() override;
  const string& keyText() const override { return name; }
  int routeFastPath(QvStream& s) override;

  // Stamps the machine with now.
  void setLastUpdate();
  // Chooses the BPs a query answer carries: those named in ids, or every BP when ids is
  // empty or holds "all". Returns how many are enabled.
  int enableBPRoute(const std::vector<string>& ids);

  ContextList<GfBP> bps;
  ContextList<GfSwitch> switches;
  ContextList<GfWire> wires;
  ContextList<GfPartition> partitions;
  Size3D machineSize;
  Size3D bpSize;
  Size3D blockSize{1, 1, 1};
  Size3D blocksPerBP;
  Size3D machineBlocks;
  string serialNumber;
  string bridgeVersion;
  string controlHost;
  string description;
  string name;
  int initialized = 0;
  int jobsInQueue = 0;
  int jobsRunning = 0;
  int64_t lastUpdate = 0;
};

#endif
