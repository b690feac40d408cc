/*
 * Names the fields that each machine component shows to a visitor and sets up the child lists of
 * base partitions and switches. The visitFields() methods cover a component's own values only;
 * node cards and port connections are reached through lists(), which ties each list to its spec.
 * The flags given in a constructor and in lists() are the same for the same list, so change them
 * together.
 */
#include "qvapi/model/GfComponents.h"

void GfNodeCard::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_GFNC_ID, id);
  v.field(QV_SPEC_GFNC_BP_ID, bpId);
  v.field(QV_SPEC_GFNC_STATE, state);
  v.field(QV_SPEC_GFNC_QUARTER, quarter);
  v.field(QV_SPEC_GFNC_IO_NODES, ioNodes);
  v.field(QV_SPEC_GFNC_PART_ID, partId);
  v.field(QV_SPEC_GFNC_PART_STATE, partState);
}

GfBP::GfBP() { gfSetListFlags(nodeCards, 0, 0, true); }

// routeEnabled is not visited, so its value does not travel with these fields; enableRoute()
// answers it.
void GfBP::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_GFBP_ID, id);
  v.field(QV_SPEC_GFBP_STATE, state);
  visitSize(v, QV_SPEC_GFBP_RM_LOC, rmLoc);
  visitSize(v, QV_SPEC_GFBP_LOC, loc);
  v.field(QV_SPEC_GFBP_PART_ID, partId);
  v.field(QV_SPEC_GFBP_PART_STATE, partState);
  v.field(QV_SPEC_GFBP_SDB, sdb);
  v.field(QV_SPEC_GFBP_SDF, sdf);
}

std::vector<GfRecord::ListSlot> GfBP::lists() { return {gfListSlot(QV_SPEC_GFBP_NODE_CARDS, nodeCards, 0, 0, true)}; }

// A connection has no id of its own: its key is partId, so connections of one partition share a
// key.
void GfPortConnection::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_GFPC_PART_ID, partId);
  v.field(QV_SPEC_GFPC_TO_PORT, toPort);
  v.field(QV_SPEC_GFPC_FROM_PORT, fromPort);
  v.field(QV_SPEC_GFPC_PART_STATE, partState);
}

GfSwitch::GfSwitch() { gfSetListFlags(connections, 0, 0, true); }

void GfSwitch::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_GFSW_ID, id);
  v.field(QV_SPEC_GFSW_STATE, state);
  v.field(QV_SPEC_GFSW_BP_ID, bpId);
  v.field(QV_SPEC_GFSW_DIM, dim);
}

std::vector<GfRecord::ListSlot> GfSwitch::lists() {
  return {gfListSlot(QV_SPEC_GFSW_CONNECTIONS, connections, 0, 0, true)};
}

void GfWire::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_GFW_ID, id);
  v.field(QV_SPEC_GFW_FROM_ID, fromComponentId);
  v.field(QV_SPEC_GFW_TO_ID, toComponentId);
  v.field(QV_SPEC_GFW_PART_ID, partId);
  v.field(QV_SPEC_GFW_STATE, state);
  v.field(QV_SPEC_GFW_FROM_PORT, fromPort);
  v.field(QV_SPEC_GFW_TO_PORT, toPort);
  v.field(QV_SPEC_GFW_PART_STATE, partState);
}
