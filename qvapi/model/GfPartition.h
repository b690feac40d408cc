// GfPartition: a block of the Gridframe machine as the library routes it to query clients —
// its id, BPs, node cards, users, wires and switch settings, connection, node mode, owner,
// images and description. The negotiator derives its scheduling partition from it.
//
// The switch list owns its switches (owner flag 1, reference flag set): clearing it deletes
// them whatever references others hold, so nobody outside the partition keeps one.
// state, connection, nodeMode and smallPartition start at 0; whoever builds the partition
// sets them.
//
// Thread safety: needs external locking (the partition manager's lock).
#ifndef QV_MODEL_GFPARTITION_H
#define QV_MODEL_GFPARTITION_H

#include "qvapi/model/GfComponents.h"

class GfPartition : public GfRecord {
 public:
  GfPartition();
  int sub_type() const override { return QV_GfPartition; }
  const char* type_name() const override { return "GfPartition"; }
  void visitFields(FieldVisitor& v) override;
  std::vector<ListSlot> lists() override;
  const string& keyText() const override { return id; }

  void currentPartitionState(int rm) { state = rm_to_GfPartitionState_t(rm); }

  string id;
  std::vector<string> bpIds;
  std::vector<string> nodeCardIds;
  std::vector<string> users;
  std::vector<string> wireIds;
  ContextList<GfSwitch> switches;
  string owner;
  string mloaderImage;
  string tavexImage;
  string linuxImage;
  string ramDiskImage;
  string description;
  int state = 0;
  int connection = 0;
  int nodeMode = 0;
  int smallPartition = 0;
};

#endif
