/*
 * Converts between the bridge's integer codes and the enumerations kept in the records, and
 * registers the texts of those enumerations. Most conversions share one range check, which needs
 * the real values to run from 0 without a gap and NAV to follow directly after them. Connections
 * and ports do not fit that pattern and have their own conversions, in both directions. The
 * conversions keep no state; the registration does its work once per process.
 */
#include "qvapi/model/GfEnums.h"

#include <mutex>

namespace {

// A code in [0, nav) is the value itself; anything else is nav.
template <class E>
E inRange(int rm, E nav) {
  // The check comes before the cast, so no value outside the enumeration gets through. For a BP
  // state NAV is 4: code 3 gives GF_BP_ERROR, while -1, 4 and 9 give GF_BP_NAV. A new state must
  // go in before NAV, or its code would turn into NAV.
  return rm >= 0 && rm < static_cast<int>(nav) ? static_cast<E>(rm) : nav;
}

}  // namespace

// These conversions take the bridge's number over unchanged, so renumbering an enumeration in the
// header would change what a bridge code means.
gf_bp_state_t rm_to_GfBPState_t(int rm) { return inRange(rm, GF_BP_NAV); }
gf_switch_state_t rm_to_GfSwitchState_t(int rm) { return inRange(rm, GF_SWITCH_NAV); }
gf_wire_state_t rm_to_GfWireState_t(int rm) { return inRange(rm, GF_WIRE_NAV); }
gf_node_card_state_t rm_to_GfNodeCardState_t(int rm) { return inRange(rm, GF_NODE_CARD_NAV); }
gf_quarter_t rm_to_GfQuarter_t(int rm) { return inRange(rm, GF_QUARTER_NAV); }
gf_partition_state_t rm_to_GfPartitionState_t(int rm) { return inRange(rm, GF_PARTITION_NAV); }
gf_job_state_t rm_to_GfJobState_t(int rm) { return inRange(rm, GF_JOB_NAV); }
gf_node_mode_t rm_to_GfNodeMode_t(int rm) { return inRange(rm, GF_NODE_MODE_NAV); }
gf_switch_dimension_t rm_to_GfSwitchDimension_t(int rm) { return inRange(rm, GF_DIM_NAV); }

// GF_PREFER_TORUS lies after NAV, so a range check up to NAV would not describe this enumeration.
// Codes 2 and 3 both give GF_CONNECTION_NAV, and a preference never comes out of a bridge code.
gf_connection_t rm_to_GfConnection_t(int rm) {
  switch (rm) {
    case rm_code::RM_MESH: return GF_MESH;
    case rm_code::RM_TORUS: return GF_TORUS;
    default: return GF_CONNECTION_NAV;
  }
}

// The NAV values differ, 2 in the records and -1 at the bridge, so a plain cast would not do.
// Converting RM_NAV back gives GF_CONNECTION_NAV again.
int GfConnection_t_to_rm(gf_connection_t c) {
  switch (c) {
    case GF_MESH: return rm_code::RM_MESH;
    case GF_TORUS: return rm_code::RM_TORUS;
    default: return rm_code::RM_NAV;
  }
}

// Bridge ports start at 1 and record ports at 0: code 1 gives GF_PORT_S0 and 6 gives GF_PORT_S5.
// Codes 0 and 7 become -1 and 6 and end as NAV.
gf_port_t rm_to_GfPort_t(int rm) {
  const int p = rm - rm_code::kFirstPort;
  return p >= 0 && p < rm_code::kPortCount ? static_cast<gf_port_t>(p) : GF_PORT_NAV;
}

// GF_PORT_NAV equals kPortCount, so the upper bound catches it without a case of its own.
int GfPort_t_to_rm(gf_port_t p) {
  const int v = static_cast<int>(p);
  return v >= 0 && v < rm_code::kPortCount ? v + rm_code::kFirstPort : rm_code::RM_NAV;
}

void gf_register_enum_texts() {
  static std::once_flag once;
  // Callers that arrive during the first call wait for it to finish, so none returns before the
  // texts are registered.
  std::call_once(once, [] {
    // The EnumTexts object is a temporary that is gone after the statement, so the registering
    // happens in its constructor.
    EnumTexts(EnumName<gf_connection_t>::name,
              {{GF_MESH, "MESH"}, {GF_TORUS, "TORUS"}, {GF_CONNECTION_NAV, "NAV"}, {GF_PREFER_TORUS, "PREFER_TORUS"}});
    // One table serves four enumerations because their values 0 to 4 mean the same; plain integers
    // let it fit all four types. If one of them gains a value, it needs a table of its own.
    const std::initializer_list<std::pair<int, const char*>> component = {
        {0, "UP"}, {1, "DOWN"}, {2, "MISSING"}, {3, "ERROR"}, {4, "NAV"}};
    EnumTexts(EnumName<gf_bp_state_t>::name, component);
    EnumTexts(EnumName<gf_switch_state_t>::name, component);
    EnumTexts(EnumName<gf_wire_state_t>::name, component);
    EnumTexts(EnumName<gf_node_card_state_t>::name, component);
    EnumTexts(EnumName<gf_quarter_t>::name,
              {{GF_Q1, "Q1"}, {GF_Q2, "Q2"}, {GF_Q3, "Q3"}, {GF_Q4, "Q4"}, {GF_QUARTER_NAV, "NAV"}});
    // Some texts are shorter than the names: GF_PARTITION_CONFIGURING reads "CONFIG" and
    // GF_PARTITION_DEALLOCATING reads "DEALLOC".
    EnumTexts(EnumName<gf_partition_state_t>::name, {{GF_PARTITION_FREE, "FREE"},
                                                     {GF_PARTITION_CONFIGURING, "CONFIG"},
                                                     {GF_PARTITION_READY, "READY"},
                                                     {GF_PARTITION_BUSY, "BUSY"},
                                                     {GF_PARTITION_DEALLOCATING, "DEALLOC"},
                                                     {GF_PARTITION_ERROR, "ERROR"},
                                                     {GF_PARTITION_NAV, "NAV"}});
    EnumTexts(EnumName<gf_job_state_t>::name, {{GF_JOB_IDLE, "IDLE"},
                                               {GF_JOB_STARTING, "STARTING"},
                                               {GF_JOB_RUNNING, "RUNNING"},
                                               {GF_JOB_TERMINATED, "TERMINATED"},
                                               {GF_JOB_KILLED, "KILLED"},
                                               {GF_JOB_ERROR, "ERROR"},
                                               {GF_JOB_DYING, "DYING"},
                                               {GF_JOB_DEBUG, "DEBUG"},
                                               {GF_JOB_LOAD, "LOAD"},
                                               {GF_JOB_LOADED, "LOADED"},
                                               {GF_JOB_BEGIN, "BEGIN"},
                                               {GF_JOB_ATTACH, "ATTACH"},
                                               {GF_JOB_NAV, "NAV"}});
    EnumTexts(EnumName<gf_node_mode_t>::name,
              {{GF_COPROCESSOR, "COPROCESSOR"}, {GF_VIRTUAL_NODE, "VIRTUAL_NODE"}, {GF_NODE_MODE_NAV, "NAV"}});
    // The texts follow the record's numbering, so "PORT_S0" is the port the bridge calls 1.
    EnumTexts(EnumName<gf_port_t>::name, {{GF_PORT_S0, "PORT_S0"},
                                          {GF_PORT_S1, "PORT_S1"},
                                          {GF_PORT_S2, "PORT_S2"},
                                          {GF_PORT_S3, "PORT_S3"},
                                          {GF_PORT_S4, "PORT_S4"},
                                          {GF_PORT_S5, "PORT_S5"},
                                          {GF_PORT_NAV, "NAV"}});
    EnumTexts(EnumName<gf_switch_dimension_t>::name,
              {{GF_DIM_X, "X"}, {GF_DIM_Y, "Y"}, {GF_DIM_Z, "Z"}, {GF_DIM_NAV, "NAV"}});
  });
}
