#include "qorva_monitor/core/XqMachineList.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqQueryParms.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/security/Dce.h"

std::vector<std::unique_ptr<gui_status_line>> cmd_WholeStatusList;
int cmd_NallMachines = 0;
std::vector<gui_status_line*> cmd_StatusList;
int cmd_Nmachines = 0;
int HostSelectionParameters = 8;
string HostOpSysSelectionString;
string HostArchSelectionString;
string XCluster;

namespace {

class DefaultHooks : public XqMachineListHooks {
 public:
  void sensitizeAdmin(int) override {}
  void scheduleHostRefresh(int) override {}
  void reconfigure() override {
    init_params();
    xq_get_builder_config(MyUserName.c_str());
  }
};

XqMachineListHooks* g_hooks = nullptr;

XqMachineListHooks& hooks() {
  static DefaultHooks defaults;
  return g_hooks != nullptr ? *g_hooks : defaults;
}

// 1 while the last machine query could be made (or at start); 0 after a failure that made
// the list reconfigure.
int g_connected = 1;

int get(QV_ELEMENT obj, int spec, void* out, const char* item) {
  int rc = qv_get_data(obj, spec, out);
  if (rc != 0)
    xqorva_dprintf(XQ_TRACE, 0, "cmd_get_statusline_from_obj: rc = %ld trying to get %s\n", static_cast<long>(rc),
                   item);
  return rc;
}

int getText(QV_ELEMENT obj, int spec, string& s, const char* item) {
  char* text = nullptr;
  int rc = get(obj, spec, &text, item);
  s = text != nullptr ? text : "";
  std::free(text);
  return rc;
}

bool stateIs(const string& state, const char* text) { return std::strcmp(state.c_str(), text) == 0; }

bool isAdminState(const string& s) {
  return stateIs(s, "Suspend") || stateIs(s, "Drained") || stateIs(s, "Draining") || stateIs(s, "Flush");
}

// The DCE warning of a failed query.
void dceWarning() {
  if (!config_info.dce_enabled) return;
  const int life = xq_get_dce_cred_life();
  if (life >= 300) return;
  if (life < 1)
    xq_msg(XQ_MSG, &XQ_MSG_DCE_EXPIRED);
  else
    xq_msg(XQ_MSG, &XQ_MSG_DCE_EXPIRING, life);
}

// The central manager was not reached: reconfigure and retry once, then only say so.
void unreachable(const char* host) {
  if (g_connected == 1) {
    xq_msg(XQ_MSG, &XQ_MSG_CONNECT_RECONFIG, "the central manager", host);
    hooks().reconfigure();
    g_connected = 0;
    hooks().scheduleHostRefresh(5000);
  } else {
    xq_msg(XQ_MSG, &XQ_MSG_CONNECT_LATER, "the central manager", host);
  }
}

bool placeholderShown() { return HostSelectionParameters == 1 || HostSelectionParameters == 8; }

void addPlaceholder(const char* name) {
  auto row = dummy_status_line(name);
  if (placeholderShown()) cmd_StatusList.push_back(row.get());
  cmd_WholeStatusList.push_back(std::move(row));
}

// Reads the answer's machines into the lists; stops at the first that cannot be read.
void readMachines(XqQuerySource& source, QV_ELEMENT query, QV_ELEMENT machine) {
  if (mechanismIsHxSec(config_info.sec_mechanism.c_str())) {
    const int admin = source.administrator(query) ? 1 : 0;
    if (admin != config_info.is_admin) {
      Is_Tovlan_Administrator = config_info.is_admin = this_user.is_admin = admin;
      hooks().sensitizeAdmin(admin);
    }
  }
  for (; machine != nullptr; machine = source.nextObj(query)) {
    auto row = std::make_unique<gui_status_line>();
    if (cmd_get_statusline_from_obj(machine, row.get()) != 0) {
      xq_msg(XQ_MSG, &XQ_MSG_MACHINE_READ_ERROR);
      return;
    }
    if (row->name.length() == 0) return;
    if (xq_machine_selected(*row)) cmd_StatusList.push_back(row.get());
    cmd_WholeStatusList.push_back(std::move(row));
  }
}

bool byName(const gui_status_line* a, const gui_status_line* b) { return status_compare(a, b) < 0; }

}  // namespace

void xq_set_machine_list_hooks(XqMachineListHooks* h) { g_hooks = h; }

XqMachineListHooks& xq_machine_list_hooks() { return hooks(); }

const char* status_shorten(const char* state) {
  static const struct {
    const char* text;
    const char* shown;
  } kStates[] = {{"Avail", "Avail"},    {"Running", "Run"},        {"Busy", "Busy"},     {"Suspend", "Suspnd"},
                 {"Killed", "Kill"},    {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},     {"Down", "Down"},
                 {"None", "None"},      {"Flush", "Flush"},        {"Drained", "Drned"}, {"Draining", "Drning"},
                 {"Reserved", "Resrvd"}};
  if (state == nullptr) return "(?\?\?)";
  for (const auto& s : kStates) {
    if (strcasecmp(state, s.text) == 0) return s.shown;
  }
  return "(?\?\?)";
}

int status_compare(const gui_status_line* a, const gui_status_line* b) {
  xqorva_dprintf(XQ_TRACE, 0, "status_compare: %s %s\n", a->name.c_str(), b->name.c_str());
  return strcasecmp(a->name.c_str(), b->name.c_str());
}

bool xq_machine_selected(const gui_status_line& row) {
  const string& s = row.startd_state;
  switch (HostSelectionParameters) {
    case 1: return stateIs(s, "Down");
    case 2: return !stateIs(s, "Down");
    case 3: return stateIs(s, "Flush");
    case 4: return stateIs(s, "Suspend");
    case 5: return stateIs(s, "Drained") || stateIs(s, "Draining");
    case 6: return isAdminState(s);
    case 7: return !isAdminState(s);
    case 9: return std::strcmp(row.opsys.c_str(), HostOpSysSelectionString.c_str()) == 0;
    case 10: return std::strcmp(row.arch.c_str(), HostArchSelectionString.c_str()) == 0;
    default: return true;
  }
}

std::unique_ptr<gui_status_line> dummy_status_line(const char* name) {
  auto row = std::make_unique<gui_status_line>();
  row->name = name;
  row->startd_state = "Down";
  row->schedd_state = "Down";
  // This system's configuration names no machine's architecture or operating system.
  row->arch = "(Unknown)";
  row->opsys = "(Unknown)";
  row->window_count = -1;
  row->max_tasks = 0;
  row->placeholder = true;
  return row;
}

int xq_get_machine(QV_ELEMENT machine, gui_status_line* row) {
  using namespace QvDataSpec;
  int rc;
  if ((rc = get(machine, MachineGetMaxTasks, &row->max_tasks, "max tasks")) != 0) return rc;
  row->window_count = -1;
  if ((rc = get(machine, MachineGetDisk, &row->free_disk, "free disk")) != 0) return rc;
  if ((rc = get(machine, MachineGetRealMemory, &row->memory, "memory")) != 0) return rc;
  if ((rc = get(machine, MachineGetSwapSpace, &row->swap, "swap")) != 0) return rc;
  return get(machine, MachineGetCustomMetric, &row->custom, "custom metric");
}

int cmd_get_statusline_from_obj(QV_ELEMENT machine, gui_status_line* row) {
  using namespace QvDataSpec;
  int rc;
  if ((rc = getText(machine, MachineGetName, row->name, "name")) != 0) return rc;
  if ((rc = get(machine, MachineGetCpus, &row->cpus, "cpus")) != 0) return rc;
  int schedd = 0;
  if ((rc = get(machine, MachineGetScheddState, &schedd, "schedd state")) != 0) return rc;
  row->schedd_state = xq_ScheddStateToChar(schedd);
  row->schedd_avail = stateIs(row->schedd_state, "Down") ? 0 : 1;
  if ((rc = get(machine, MachineGetScheddTotalJobs, &row->schedd_queued, "schedd jobq")) != 0) return rc;
  if ((rc = get(machine, MachineGetScheddRunningJobs, &row->schedd_running, "schedd running jobs")) != 0) return rc;
  if ((rc = get(machine, MachineGetStartdRunningJobs, &row->startd_running, "startd running jobs")) != 0) return rc;
  if ((rc = getText(machine, MachineGetStartdState, row->startd_state, "startd state")) != 0) return rc;
  if (stateIs(row->startd_state, "Drain")) row->startd_state = row->startd_running > 0 ? "Draining" : "Drained";
  row->startd_avail = stateIs(row->startd_state, "Down") ? 0 : 1;
  row->machine_prio = 0;
  if ((rc = get(machine, MachineGetLoadAverage, &row->load_average, "load average")) != 0) return rc;
  if ((rc = get(machine, MachineGetKeyboardIdle, &row->keyboard_idle, "keyboard idle")) != 0) return rc;
  if ((rc = getText(machine, MachineGetArchitecture, row->arch, "architecture")) != 0) return rc;
  if ((rc = getText(machine, MachineGetOperatingSystem, row->opsys, "opsys")) != 0) return rc;
  if ((rc = xq_get_machine(machine, row)) != 0) return rc;
  row->cluster = XCluster.length() > 0 ? XCluster : config_info.mcluster_name;
  return 0;
}

void cmdStatusList() {
  const char* host = Override_Host.length() > 0 ? Override_Host.c_str() : CM_connected.c_str();
  cmd_StatusList.clear();
  cmd_WholeStatusList.clear();

  XqQuerySource& source = xq_query_source();
  QV_ELEMENT query = source.query(1);
  bool reached = true;
  if (query == nullptr) {
    xq_msg(XQ_MSG, &XQ_MSG_MACHINE_DATA_ERROR);
    xqorva_dprintf(XQ_TRACE, 0, "qv_query(MACHINES) did not return an object.\n");
    unreachable(host);
    reached = false;
  } else {
    int rc = source.setRequest(query, 1, nullptr, 1);
    if (rc != 0) {
      xq_msg(XQ_MSG, &XQ_MSG_MACHINE_DATA_ERROR);
      xqorva_dprintf(XQ_TRACE, 0, "qv_set_request error is %1$ld.\n", static_cast<long>(rc));
    } else {
      int count = 0, err = 0;
      QV_ELEMENT machine = source.getObjs(query, 2, host, &count, &err);
      if (err != 0) {
        dceWarning();
        if (err == -6) {
          xqorva_dprintf(XQ_TRACE, 0, "No machine objects meet request.\n");
        } else {
          xq_msg(XQ_MSG, &XQ_MSG_MACHINE_DATA_ERROR);
          xqorva_dprintf(XQ_TRACE, 0, "qv_get_objs error is %1$ld.\n", static_cast<long>(err));
          // The library makes a query whatever the daemon's state: not reaching it is the
          // answer that says it was not reached.
          if (err == QUERY_NO_CONNECTION) {
            unreachable(host);
            reached = false;
          }
        }
      } else {
        readMachines(source, query, machine);
      }
    }
  }
  if (reached) g_connected = 1;

  const bool local = XCluster.length() == 0;
  if (local && cmd_WholeStatusList.empty() && config_info.cm_host.length() > 0)
    addPlaceholder(config_info.cm_host.c_str());

  std::stable_sort(cmd_StatusList.begin(), cmd_StatusList.end(), byName);
  std::stable_sort(cmd_WholeStatusList.begin(), cmd_WholeStatusList.end(),
                   [](const std::unique_ptr<gui_status_line>& a, const std::unique_ptr<gui_status_line>& b) {
                     return byName(a.get(), b.get());
                   });

  if (local && !cmd_WholeStatusList.empty() && !config_info.machines.empty()) {
    // The reported names, sorted as the rows are; placeholders go after them.
    std::vector<const char*> reported;
    for (const auto& row : cmd_WholeStatusList) reported.push_back(row->name.c_str());
    auto less = [](const char* a, const char* b) { return strcasecmp(a, b) < 0; };
    for (const string& name : config_info.machines) {
      if (!std::binary_search(reported.begin(), reported.end(), name.c_str(), less)) addPlaceholder(name.c_str());
    }
  }

  cmd_Nmachines = static_cast<int>(cmd_StatusList.size());
  cmd_NallMachines = static_cast<int>(cmd_WholeStatusList.size());
  MachineList.clear();
  for (const auto& row : cmd_WholeStatusList) MachineList.push_back(row->name);
  if (query != nullptr) source.deallocate(query);
}

int xq_GetClasses(QV_ELEMENT machine, const char* host, char kind, std::vector<string>& list) {
  char** names = nullptr;
  int* drained = nullptr;
  qv_get_data(machine, QvDataSpec::MachineGetRunClasses, &names);
  qv_get_data(machine, QvDataSpec::MachineGetRunClassDrained, &drained);
  if (names == nullptr || names[0] == nullptr || drained == nullptr) {
    xqorva_dprintf(XQ_TRACE, 0, "QvMachine object associated with %s does not contain QvRunpolicy object.\n",
                   host != nullptr ? host : "");
    free_strings(names);
    std::free(drained);
    return 4;
  }
  for (int i = 0; names[i] != nullptr; ++i) {
    const bool isDrained = drained[i] != 0;
    if ((kind == 't') == isDrained) list.push_back(names[i]);
  }
  free_strings(names);
  std::free(drained);
  return 0;
}

int cmdClassSelection(int action, const std::vector<string>& machines, std::vector<string>& list) {
  XqQuerySource& source = xq_query_source();
  QV_ELEMENT query = source.query(1);
  if (query == nullptr) {
    for (const string& m : machines) xq_msg(XQ_MSG, &XQ_MSG_NO_CLASS_INFO, m.c_str());
    return machines.empty() ? 0 : -1;
  }
  const char kind = action == 116 ? 't' : 's';
  int result = 0;
  for (const string& m : machines) {
    char* one[] = {const_cast<char*>(m.c_str()), nullptr};
    int rc = source.setRequest(query, 64, one, 0);
    if (rc != 0) {
      xqorva_dprintf(XQ_TRACE, 0, "qv_set_request error is %1$ld.\n", static_cast<long>(rc));
    } else {
      int count = 0, err = 0;
      QV_ELEMENT obj = source.getObjs(query, 2, CM_connected.c_str(), &count, &err);
      if (err != 0 || obj == nullptr) {
        xqorva_dprintf(XQ_TRACE, 0, "qv_get_objs error is %1$ld.\n", static_cast<long>(err));
        rc = err != 0 ? err : -6;
      } else {
        rc = xq_GetClasses(obj, m.c_str(), kind, list);
      }
    }
    if (rc != 0) {
      xq_msg(XQ_MSG, &XQ_MSG_NO_CLASS_INFO, m.c_str());
      result = rc;
    }
  }
  source.deallocate(query);
  return result;
}
