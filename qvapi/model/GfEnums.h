// The enumerations of the Gridframe machine records, the bridge's codes for them and the
// conversions between the two. The bridge codes are what the Gridframe bridge reports and
// accepts; the record values are what our programs keep and route. A bridge code outside its
// range converts to the enumeration's "not available" value (NAV), never to a real state.
// enum_to_string(value) gives each value's text (registered by gf_register_enum_texts).
//
// Thread safety: immutable; every function is thread-safe.
#ifndef QV_MODEL_GFENUMS_H
#define QV_MODEL_GFENUMS_H

#include "qvapi/base/enumtext.h"

enum gf_connection_t { GF_MESH = 0, GF_TORUS = 1, GF_CONNECTION_NAV = 2, GF_PREFER_TORUS = 3 };
enum gf_bp_state_t { GF_BP_UP = 0, GF_BP_DOWN = 1, GF_BP_MISSING = 2, GF_BP_ERROR = 3, GF_BP_NAV = 4 };
enum gf_switch_state_t {
  GF_SWITCH_UP = 0,
  GF_SWITCH_DOWN = 1,
  GF_SWITCH_MISSING = 2,
  GF_SWITCH_ERROR = 3,
  GF_SWITCH_NAV = 4,
};
enum gf_wire_state_t {
  GF_WIRE_UP = 0,
  GF_WIRE_DOWN = 1,
  GF_WIRE_MISSING = 2,
  GF_WIRE_ERROR = 3,
  GF_WIRE_NAV = 4,
};
enum gf_node_card_state_t {
  GF_NODE_CARD_UP = 0,
  GF_NODE_CARD_DOWN = 1,
  GF_NODE_CARD_MISSING = 2,
  GF_NODE_CARD_ERROR = 3,
  GF_NODE_CARD_NAV = 4,
};
// 0..3 the four quarters of a BP; 4 none.
enum gf_quarter_t { GF_Q1 = 0, GF_Q2 = 1, GF_Q3 = 2, GF_Q4 = 3, GF_QUARTER_NAV = 4 };
// 0 free, 2 booted and ready.
enum gf_partition_state_t {
  GF_PARTITION_FREE = 0,
  GF_PARTITION_CONFIGURING = 1,
  GF_PARTITION_READY = 2,
  GF_PARTITION_BUSY = 3,
  GF_PARTITION_DEALLOCATING = 4,
  GF_PARTITION_ERROR = 5,
  GF_PARTITION_NAV = 6,
};
// 12: not (yet) known to the bridge; the negotiator sets it before it asks.
enum gf_job_state_t {
  GF_JOB_IDLE = 0,
  GF_JOB_STARTING = 1,
  GF_JOB_RUNNING = 2,
  GF_JOB_TERMINATED = 3,
  GF_JOB_KILLED = 4,
  GF_JOB_ERROR = 5,
  GF_JOB_DYING = 6,
  GF_JOB_DEBUG = 7,
  GF_JOB_LOAD = 8,
  GF_JOB_LOADED = 9,
  GF_JOB_BEGIN = 10,
  GF_JOB_ATTACH = 11,
  GF_JOB_NAV = 12,
};
enum gf_node_mode_t { GF_COPROCESSOR = 0, GF_VIRTUAL_NODE = 1, GF_NODE_MODE_NAV = 2 };
enum gf_port_t {
  GF_PORT_S0 = 0,
  GF_PORT_S1 = 1,
  GF_PORT_S2 = 2,
  GF_PORT_S3 = 3,
  GF_PORT_S4 = 4,
  GF_PORT_S5 = 5,
  GF_PORT_NAV = 6,
};
enum gf_switch_dimension_t { GF_DIM_X = 0, GF_DIM_Y = 1, GF_DIM_Z = 2, GF_DIM_NAV = 3 };

// The bridge's codes. Connections: 0 mesh, 1 torus (a request for "prefer torus" is settled
// before the bridge sees it). Ports: the bridge numbers a switch's ports 1..6.
namespace rm_code {
enum { RM_MESH = 0, RM_TORUS = 1, RM_NAV = -1 };
constexpr int kFirstPort = 1;
constexpr int kPortCount = 6;
}  // namespace rm_code

gf_bp_state_t rm_to_GfBPState_t(int rm);
gf_switch_state_t rm_to_GfSwitchState_t(int rm);
gf_wire_state_t rm_to_GfWireState_t(int rm);
gf_node_card_state_t rm_to_GfNodeCardState_t(int rm);
gf_quarter_t rm_to_GfQuarter_t(int rm);
gf_partition_state_t rm_to_GfPartitionState_t(int rm);
gf_job_state_t rm_to_GfJobState_t(int rm);
gf_connection_t rm_to_GfConnection_t(int rm);
// RM_MESH or RM_TORUS; RM_NAV for a value the bridge has no code for (PREFER_TORUS, NAV).
int GfConnection_t_to_rm(gf_connection_t c);
gf_node_mode_t rm_to_GfNodeMode_t(int rm);
gf_switch_dimension_t rm_to_GfSwitchDimension_t(int rm);
gf_port_t rm_to_GfPort_t(int rm);
// The bridge's port id; RM_NAV for GF_PORT_NAV or a value out of range.
int GfPort_t_to_rm(gf_port_t p);

// Registers the texts of the enumerations above; callable any number of times.
void gf_register_enum_texts();

template <>
struct EnumName<gf_connection_t> {
  static constexpr const char* name = "gf_connection_t";
};
template <>
struct EnumName<gf_bp_state_t> {
  static constexpr const char* name = "gf_bp_state_t";
};
template <>
struct EnumName<gf_switch_state_t> {
  static constexpr const char* name = "gf_switch_state_t";
};
template <>
struct EnumName<gf_wire_state_t> {
  static constexpr const char* name = "gf_wire_state_t";
};
template <>
struct EnumName<gf_node_card_state_t> {
  static constexpr const char* name = "gf_node_card_state_t";
};
template <>
struct EnumName<gf_quarter_t> {
  static constexpr const char* name = "gf_quarter_t";
};
template <>
struct EnumName<gf_partition_state_t> {
  static constexpr const char* name = "gf_partition_state_t";
};
template <>
struct EnumName<gf_job_state_t> {
  static constexpr const char* name = "gf_job_state_t";
};
template <>
struct EnumName<gf_node_mode_t> {
  static constexpr const char* name = "gf_node_mode_t";
};
template <>
struct EnumName<gf_port_t> {
  static constexpr const char* name = "gf_port_t";
};
template <>
struct EnumName<gf_switch_dimension_t> {
  static constexpr const char* name = "gf_switch_dimension_t";
};

#endif
