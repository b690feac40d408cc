/*
 * Copies one switch out of the bridge in two passes: initResources takes the identity,
 * updateResources the state and the port connections. The scalar values are read into locals and
 * stored only when their codes add up to 0, so a failed read there leaves the record as it was.
 * The connections are stored one by one after the old list has been emptied, so an error among
 * them leaves a shorter list beside the new state.
 */
#include "cm/gridframe/cmGfSwitch.h"

#include "cm/gridframe/cmGfBridgeRead.h"
#include "qvapi/log/dprintf.h"

int cmGfSwitch::initResources(rm_switch sw) {
  gf_bridge::Text swId;
  gf_bridge::Text swBP;
  int dimCode = 0;
  int rc = swId.read(sw, RM_SwitchID);
  rc += swBP.read(sw, RM_SwitchBPID);
  rc += gf_bridge::get(sw, RM_SwitchDim, &dimCode);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - Failed to get Switch info from DB\n");
    return rc;
  }
  id = swId.str();
  bpId = swBP.str();
  gfSwitchDimension(dimCode);
  dprintfx(D_NEGOTIATE, "GF: switch_id=%s bp_id=%s dim=%s (in init)\n", id.c_str(), bpId.c_str(),
           enum_to_string(static_cast<gf_switch_dimension_t>(dim)));
  return 0;
}

int cmGfSwitch::updateResources(rm_switch sw) {
  int stateCode = 0;
  int count = 0;
  int rc = gf_bridge::get(sw, RM_SwitchState, &stateCode);
  rc += gf_bridge::get(sw, RM_SwitchConnNum, &count);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - could not get switch state from the Bridge API.\n");
    return rc;
  }
  gfSwitchState(stateCode);
  if (connections.count() > 0) connections.clearList();
  if (dprintf_flag_is_set(D_FULLDEBUG)) {
    dprintfx(D_FULLDEBUG, "GF: switch_id=%s state=%s (in update)\n", id.c_str(),
             enum_to_string(static_cast<gf_switch_state_t>(state)));
  }
  for (int i = 0; i < count; ++i) {
    rm_connection c{};
    // The requests depend on their order: a count of 3 asks for First, Next, Next, and a count of
    // 0 asks for nothing and leaves the list empty.
    int crc = gf_bridge::get(sw, i == 0 ? RM_SwitchFirstConnection : RM_SwitchNextConnection, &c);
    if (crc != 0) {
      // c starts zeroed, so this frees nothing when the failed read set no part_id.
      free(c.part_id);
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to get the next Switch Connection from DB\n");
      return crc;
    }
    GfPortConnection* conn = new GfPortConnection;
    conn->toSwitchPort(c.to_port);
    conn->fromSwitchPort(c.from_port);
    conn->partId = string(c.part_id);
    free(c.part_id);
    conn->currentPartitionState(c.part_state);
    ContextList<GfPortConnection>::cursor_t cursor{};
    connections.insert_last(conn, cursor);
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
      dprintfx(D_FULLDEBUG, "GF:   conn: from=%s to=%s partId=%s partState=%s\n",
               enum_to_string(static_cast<gf_port_t>(conn->fromPort)),
               enum_to_string(static_cast<gf_port_t>(conn->toPort)), conn->partId.c_str(),
               enum_to_string(static_cast<gf_partition_state_t>(conn->partState)));
    }
  }
  return 0;
}
