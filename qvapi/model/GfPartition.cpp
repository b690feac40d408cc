/*
 * Supplies a partition's attributes and its one list to the routing inherited from GfRecord; the
 * visit order is also the fast-path layout, which carries no version of its own here.
 */
#include "qvapi/model/GfPartition.h"

GfPartition::GfPartition() { gfSetListFlags(switches, 1, 0, true); }

void GfPartition::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_GFP_ID, id);
  v.field(QV_SPEC_GFP_BP_IDS, bpIds);
  v.field(QV_SPEC_GFP_NODE_CARD_IDS, nodeCardIds);
  v.field(QV_SPEC_GFP_USERS, users);
  v.field(QV_SPEC_GFP_WIRE_IDS, wireIds);
  v.field(QV_SPEC_GFP_OWNER, owner);
  v.field(QV_SPEC_GFP_MLOADER, mloaderImage);
  v.field(QV_SPEC_GFP_TAVEX, tavexImage);
  v.field(QV_SPEC_GFP_LINUX, linuxImage);
  v.field(QV_SPEC_GFP_RAMDISK, ramDiskImage);
  v.field(QV_SPEC_GFP_DESCRIPTION, description);
  v.field(QV_SPEC_GFP_STATE, state);
  v.field(QV_SPEC_GFP_CONNECTION, connection);
  v.field(QV_SPEC_GFP_NODE_MODE, nodeMode);
  v.field(QV_SPEC_GFP_SMALL, smallPartition);
}

std::vector<GfRecord::ListSlot> GfPartition::lists() {
  // Owner 1 as in the constructor: a decode resets the flags from this slot, so with another value
  // a received partition would stop owning its switches.
  return {gfListSlot(QV_SPEC_GFP_SWITCHES, switches, 1, 0, true)};
}
