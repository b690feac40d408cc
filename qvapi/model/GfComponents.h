// The components of a Gridframe machine as the library routes them to query clients: base
// partitions (GfBP, with their node cards), node cards (GfNodeCard), switches (GfSwitch,
// with their port connections), port connections (GfPortConnection) and wires (GfWire).
// The negotiator derives its scheduling records from them. States, ports, quarters and
// dimensions are the enumerations of GfEnums.h; the setters named after the bridge take the
// bridge's code and convert it.
//
// Thread safety: needs external locking (the lock of whoever holds the machine).
#ifndef QV_MODEL_GFCOMPONENTS_H
#define QV_MODEL_GFCOMPONENTS_H

#include "qvapi/model/GfRecord.h"

class GfNodeCard : public GfRecord {
 public:
  int sub_type() const override { return QV_GfNodeCard; }
  void visitFields(FieldVisitor& v) override;
  const string& keyText() const override { return id; }

  void gfNodeCardState(int rm) { state = rm_to_GfNodeCardState_t(rm); }
  void gfNodeCardQuarter(int rm) { quarter = rm_to_GfQuarter_t(rm); }
  void currentPartitionState(int rm) { partState = rm_to_GfPartitionState_t(rm); }

  string id;
  string bpId;
  int state = GF_NODE_CARD_UP;
  int quarter = GF_QUARTER_NAV;
  int ioNodes = 0;
  string partId;
  int partState = GF_PARTITION_FREE;
};

class GfBP : public GfRecord {
 public:
  GfBP();
  int sub_type() const override { return QV_GfBP; }
  void visitFields(FieldVisitor& v) override;
  std::vector<ListSlot> lists() override;
  const string& keyText() const override { return id; }
  // The route-enable field: a BP whose field is 0 is left out of every list encoding.
  int enableRoute() override { return routeEnabled; }

  void basePartitionState(int rm) { state = rm_to_GfBPState_t(rm); }
  void currentPartitionState(int rm) { partState = rm_to_GfPartitionState_t(rm); }

  string id;
  int state = GF_BP_UP;
  Size3D rmLoc;  // the location as the bridge reports it
  Size3D loc;    // the position in the topology order
  string partId;
  int partState = GF_PARTITION_FREE;
  int sdb = 0;
  int sdf = 0;
  int routeEnabled = 1;
  // References on the node cards (owner flag off).
  ContextList<GfNodeCard> nodeCards;
};

class GfPortConnection : public GfRecord {
 public:
  int sub_type() const override { return QV_GfPortConnection; }
  void visitFields(FieldVisitor& v) override;
  const string& keyText() const override { return partId; }

  void toSwitchPort(int rm) { toPort = rm_to_GfPort_t(rm); }
  void fromSwitchPort(int rm) { fromPort = rm_to_GfPort_t(rm); }
  void currentPartitionState(int rm) { partState = rm_to_GfPartitionState_t(rm); }

  // A connection leads from the port where a wire enters the switch to the port where one
  // leaves it.
  int toPort = GF_PORT_NAV;
  int fromPort = GF_PORT_NAV;
  string partId;
  int partState = GF_PARTITION_FREE;
};

class GfSwitch : public GfRecord {
 public:
  GfSwitch();
  int sub_type() const override { return QV_GfSwitch; }
  void visitFields(FieldVisitor& v) override;
  std::vector<ListSlot> lists() override;
  const string& keyText() const override { return id; }

  void gfSwitchState(int rm) { state = rm_to_GfSwitchState_t(rm); }
  void gfSwitchDimension(int rm) { dim = rm_to_GfSwitchDimension_t(rm); }

  string id;
  int state = GF_SWITCH_UP;
  string bpId;
  int dim = GF_DIM_X;
  // References on the connections (owner flag off).
  ContextList<GfPortConnection> connections;
};

class GfWire : public GfRecord {
 public:
  int sub_type() const override { return QV_GfWire; }
  void visitFields(FieldVisitor& v) override;
  const string& keyText() const override { return id; }

  void gfWireState(int rm) { state = rm_to_GfWireState_t(rm); }
  void currentPartitionState(int rm) { partState = rm_to_GfPartitionState_t(rm); }

  string id;
  string fromComponentId;  // the BP or switch at the from end
  string toComponentId;
  string partId;
  int state = GF_WIRE_UP;
  int fromPort = GF_PORT_NAV;
  int toPort = GF_PORT_NAV;
  int partState = GF_PARTITION_FREE;
};

#endif
