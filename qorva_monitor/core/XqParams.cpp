/*
 * Loads the configuration and the application resources into the monitor's globals. At start-up
 * cmd_init calls init_params, which holds a reference to the current configuration set while
 * xq_init_params_from reads it, and copies the settings and columns once that has returned. The
 * user record is built after the administrator flag is known, because it copies that flag. The
 * lines of columns.def are expanded twice, into the variables and into the table that
 * xq_set_columns walks, so the two stay in step.
 */
#include "qorva_monitor/core/XqParams.h"

#include <cstdlib>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqQueryParms.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/Calls.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/ConfigSet.h"

#define XQ_COLUMN(list, stem, var, width, label, rule, least) \
  int var##Len = width;                                       \
  string var##Label = label;
#include "qorva_monitor/core/columns.def"
#undef XQ_COLUMN

int Prompt = 1;
int JobSortParametersPrimary = 16, JobSortParametersSecondary = 16;
int MachineSortParametersPrimary = 16, MachineSortParametersSecondary = 16;
string Query_Host, Override_Host, Remove_Host, Hold_Host;
string BuilderSkelFile;

string MyUserName;
string Admin_File;
string CM_connected;
int Is_Tovlan_Administrator = 0;
int NameService = 0;

const std::vector<XqColumn>& xq_columns() {
  // Built on the first call and kept until the program ends. The entries point at the column
  // globals, so a write through width or label changes the variable itself.
  static const std::vector<XqColumn> columns = {
#define XQ_COLUMN(list, stem, var, width, label, rule, least) \
  {XQ_##list##_LIST, #stem, &var##Len, &var##Label, width, label, rule, least},
#include "qorva_monitor/core/columns.def"
#undef XQ_COLUMN
  };
  return columns;
}

void xq_set_columns(const XqAppResources& resources) {
  for (const XqColumn& c : xq_columns()) {
    const std::string widthName = std::string(c.stem) + "_len";
    auto w = resources.widths.find(widthName);
    long width = w != resources.widths.end() ? w->second : c.defaultWidth;
    long fixed = width;
    // With a least of 24, XQ_ALWAYS turns 10, 0 and -1 into 24. XQ_IF_SHOWN leaves 0 alone because
    // it hides the column, but with a least of 11 it turns 5 and -4 into 11.
    if (c.rule == XQ_ALWAYS && width < c.least) fixed = c.least;
    if (c.rule == XQ_IF_SHOWN && width != 0 && width < c.least) fixed = c.least;
    if (fixed != width) xq_msg(XQ_MSG, &XQ_MSG_WIDTH_RESET, xq_program_name(), widthName.c_str(), width, fixed);
    *c.width = static_cast<int>(fixed);
  }
  // A second pass, so labels are measured against corrected widths and the width messages come
  // first. The label variable keeps its full text.
  for (const XqColumn& c : xq_columns()) {
    auto l = resources.labels.find(std::string(c.stem) + "_label");
    *c.label = l != resources.labels.end() ? l->second.c_str() : c.defaultLabel;
    if (*c.width != 0 && *c.width < c.label->length()) {
      const std::string widthName = std::string(c.stem) + "_len";
      xq_msg(XQ_MSG, &XQ_MSG_LABEL_SHORTENED, xq_program_name(), c.label->c_str(), static_cast<long>(*c.width),
             widthName.c_str());
    }
  }
}

namespace {
// Starts from an empty record, so nothing of an earlier user survives. With a null set, just the
// name and the administrator flag are filled in.
void setUserInfo(const ConfigSet* set, XqSecurity& security) {
  this_user = XqUser();
  this_user.user_name = MyUserName;
  this_user.is_admin = Is_Tovlan_Administrator;
  if (set == nullptr) return;
  xq_read_user_class(*set, MyUserName.c_str(), this_user);
  xq_read_user_group(*set, MyUserName.c_str(), this_user);
  xq_read_user_dce_name(*set, security, this_user);
}
}  // namespace

void xq_init_params_from(const ConfigSet& set, XqSecurity& security) {
  Admin_File = set.fileValue("ADMIN_FILE");
  if (Admin_File.length() == 0) {
    xq_msg(XQ_MSG_NOHDR, &XQ_MSG_NO_ADMIN_FILE);
    std::exit(1);
  }
  // Reset before reading, so that a reread does not start from the previous configuration's
  // values.
  config_info = XqConfigInfo();
  xq_read_config(set, MyUserName.c_str(), security, XqScheddState(), config_info);
  if (config_info.cm_host.length() == 0) {
    xq_msg(XQ_MSG_NOHDR, &XQ_MSG_NO_CONFIG_INFO);
    std::exit(1);
  }
  // The central manager the master noted as active, when it is one of the configured ones
  // (a record naming another machine is not followed), else the first configured.
  char* record = read_cm_rec(config_info.log_dir.c_str());
  CM_connected = chooseCentralManager(config_info.cm_list, record);
  std::free(record);
  if (CM_connected.length() == 0) CM_connected = config_info.cm_host;
  // Must come before setUserInfo, which copies this flag into this_user.is_admin.
  Is_Tovlan_Administrator = config_info.is_admin ? 1 : 0;
  NameService = config_info.name_service;
  setUserInfo(&set, security);
}

void init_params() {
  if (xq_load_config() < 0) {
    xq_msg(XQ_MSG_NOHDR, &XQ_MSG_NO_CONFIG_INFO);
    std::exit(1);
  }
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) {
    xq_msg(XQ_MSG_NOHDR, &XQ_MSG_NO_CONFIG_INFO);
    std::exit(1);
  }
  xq_init_params_from(*set, xq_library_security());
  set->rel_ref(QV_FUNC_NAME);
}

void set_user_info() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  setUserInfo(set, xq_library_security());
  if (set != nullptr) set->rel_ref(QV_FUNC_NAME);
}

void cmd_init(XqAppResources resources) {
  // Installed before init_params, so that its error messages already go to the given routine.
  if (resources.output != nullptr) xq_set_output_routine(resources.output);
  DebugFlags.low |= static_cast<uint32_t>(D_FILES);
  init_params();
  Query_Host = resources.queryhost;
  Override_Host = resources.overridehost;
  Remove_Host = resources.removehost;
  Hold_Host = resources.holdhost;
  Prompt = resources.prompt;
  JobSortParametersPrimary = resources.job_sort;
  JobSortParametersSecondary = resources.job_sort_2nd;
  MachineSortParametersPrimary = resources.machine_sort;
  MachineSortParametersSecondary = resources.machine_sort_2nd;
  BuilderSkelFile = resources.skelfile;
  xq_set_columns(resources);
  xq_clear_query_parms();
}
