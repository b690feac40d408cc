// The monitor's view of the cluster configuration: three plain records the rest of the front
// end reads without touching the library (config_info: cluster facts; this_user: who the user
// is and what the user administers; builder_info: the job builder's choice lists), and the
// small conversions the job and machine lists use.
//
// Each record has two fillers: the xq_* call of the front end, which reads the configuration
// in force into the global record, and an xq_read_* form that reads a given ConfigSet into a
// given record (what the first calls, and what the tests drive).
//
// Security set-up problems (HXSEC without its groups, DCE without identity, groups or
// credential life) print one catalogued message without a time stamp and end the program with
// status 1: the monitor cannot decide who may do what.
//
// Thread safety: owned by the front end's event thread; the records are plain globals.
#ifndef QV_MONITOR_CORE_XQCONFIG_H
#define QV_MONITOR_CORE_XQCONFIG_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "lib/string.h"

class ConfigSet;

// Cluster facts. Counts always equal their list's size.
struct XqConfigInfo {
  string cm_host;  // the first central manager
  int cm_count = 0;
  std::vector<string> cm_list;   // configuration order, primary first
  int cm_port = 0;               // the negotiator's stream port
  std::vector<string> machines;  // shown even when the central manager does not report them
  int machine_count = 0;
  string log_dir;        // this machine's LOG directory
  int name_service = 0;  // this system has no name-service setting: always 0
  int is_admin = 0;
  string master_path;  // this machine's MASTER program
  int schedd_count = 0;
  std::vector<string> schedd_hosts;  // configured schedd hosts whose schedd is not Down
  string sched_type;                 // "QV_DEFAULT", "BACKFILL", "GANG" or "API"
  int dce_enabled = 0;
  string dce_admin_group;
  // 1 when the workload manager is active (what qvq -w reads); the resource-use entry of the
  // job window is sensitive only then.
  int resource_use = 0;
  string sec_mechanism;
  // This machine's RSET_SUPPORT: 0 none, 1 RSET_MCM_AFFINITY, 2 RSET_CONSUMABLE_CPUS,
  // 3 RSET_USER_DEFINED.
  int rset_mode = 0;
  string mcluster_name;  // "" outside a multicluster
  int cluster_count = 0;
  std::vector<string> cluster_list;  // member clusters in list order, the local one included
  int gridframe_enabled = 0;
  int checkpoint_enabled = 0;  // KRESTLINE_ENABLEMENT: the job window's Checkpoint entries
  string bin_dir;              // BIN ("" when not configured)
};

// The current user.
struct XqUser {
  string user_name;
  int is_admin = 0;
  int class_admin = 0;
  int admin_class_count = 0;
  std::vector<string> admin_classes;  // stanza order
  int group_admin = 0;
  int admin_group_count = 0;
  std::vector<string> admin_groups;
  string dce_name;  // "" when none
};

// The job builder's choice lists.
struct XqBuilderInfo {
  string arch;
  string opsys;
  string default_class;  // "" when none
  int feature_count = 0;
  std::vector<string> features;
  int pool_count = 0;
  std::vector<string> pools;
  int adapter_count = 0;
  std::vector<string> adapters;  // adapters, network types, then "sn_all", "sn_single"
  int resource_count = 0;
  std::vector<string> resources;
  std::vector<int> resource_is_machine;  // 1 machine resource, 0 floating
  int group_count = 0;
  std::vector<string> groups;  // ends with one blank
};

extern XqConfigInfo config_info;
extern XqUser this_user;
extern XqBuilderInfo builder_info;

// What the DCE set-up asks outside the configuration. The library's form answers as the
// library does (DCE is never in force in this system; the group check runs the DCE control
// program "dcecp" through an argument vector, its output discarded).
class XqSecurity {
 public:
  virtual ~XqSecurity() = default;
  // 0 with the user's DCE principal name, else non-zero.
  virtual int dceIdentity(string& name) = 0;
  // Seconds the user's DCE credentials have left.
  virtual int credentialLife() = 0;
  // Whether the user is an administrator under DCE (1 yes, 0 no).
  virtual int dceAdministrator(const char* user) = 0;
  // Whether the DCE group exists (the control program's exit status 0).
  virtual bool groupExists(const char* group) = 0;
};
XqSecurity& xq_library_security();

// A machine's schedd state code as the monitor knows it (xq_ScheddStateToChar codes). The
// configuration holds no live state, so the configuration's own answer is 0 (Avail).
using XqScheddState = std::function<int(const char* host)>;

// ---- config_info ---------------------------------------------------------------------------
// Reads the configuration through the library's process object (ApiProcess::create(1), then
// reconfig(0)) with the library's printing silenced, and fills config_info for user. 0, or -1
// when the configuration cannot be read (the library's error has been printed).
int xq_get_config(const char* user);
// The reading part of xq_get_config: the process object made (first call) and the
// configuration re-read when its files changed, silently. 0, or -1 (the error printed).
int xq_load_config();
// Fills out from set (installed) for user. 0; security problems end the program (see above).
int xq_read_config(const ConfigSet& set, const char* user, XqSecurity& security, const XqScheddState& scheddState,
                   XqConfigInfo& out);

// ---- this_user -----------------------------------------------------------------------------
// The class and group parts of this_user from the configuration in force. Return 0.
int xq_set_user_class(const char* user);
int xq_set_user_group(const char* user);
// The classes (groups) whose administrator list names user (exact text), stanza order, the
// "default" stanza left out; the flags and counts follow.
void xq_read_user_class(const ConfigSet& set, const char* user, XqUser& out);
void xq_read_user_group(const ConfigSet& set, const char* user, XqUser& out);
// dce_name of this_user: the user's DCE name when DCE_ENABLEMENT is on and one is found, else
// "". Returns this_user.
XqUser& xq_set_user_dce_name();
void xq_read_user_dce_name(const ConfigSet& set, XqSecurity& security, XqUser& out);

// ---- builder_info --------------------------------------------------------------------------
// Rebuilds builder_info from the configuration in force (the previous lists dropped). 0.
int xq_get_builder_config(const char* user);
void xq_read_builder_config(const ConfigSet& set, const char* user, XqBuilderInfo& out);

// ---- conversions ---------------------------------------------------------------------------
// 0 "Avail", 1 "Drained", 2 "Draining", 3 "Flushed", 4 "Flushing", 7 "Down"; else "Unknown".
string xq_ScheddStateToChar(int state);
// A zero-filled block the caller frees with free(); size 0 gives null (and a trace); memory
// exhausted prints 2539-043 and ends the program with status 1.
void* xq_malloc(size_t size);
// The remaining DCE credential life of the process, in seconds.
int xq_get_dce_cred_life();
// The class's ckpt_dir ("" when the class has none, or there is no configuration).
string xq_get_class_ckpt_dir(const char* className);
// Shortens id in place to width characters as the reservation listing does; width <= 0
// leaves it unchanged.
void xq_trunc_reservation_id(char* id, int width);
// The user's default group: the user stanza's (else the "default" stanza's) default_group;
// "Unix_Group" (any case) stands for the user's primary UNIX group. "" when none is found.
string cmdGetGroupDefault(const char* user);
string xq_read_group_default(const ConfigSet& set, const char* user);

#endif
