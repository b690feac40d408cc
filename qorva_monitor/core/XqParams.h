// The monitor's start-up settings: the width and heading label of every column of the job and
// machine lists (columns.def), the other settings copied from the application resources, and
// the configuration state every refresh reads (Admin_File, CM_connected,
// Is_Tovlan_Administrator, NameService, config_info and this_user).
//
// cmd_init runs once at start-up with the resource record the toolkit layer read;
// init_params runs again after every reconfiguration. Unusable configurations (no
// ADMIN_FILE, no central manager) print their message and end the program with status 1.
//
// Thread safety: owned by the front end's event thread; the settings are plain globals.
#ifndef QV_MONITOR_CORE_XQPARAMS_H
#define QV_MONITOR_CORE_XQPARAMS_H

#include <map>
#include <string>
#include <vector>

#include "lib/string.h"

class ConfigSet;
class XqSecurity;

// The column variables: <Var>Len (the width; 0 hides the column) and <Var>Label.
#define XQ_COLUMN(list, stem, var, width, label, rule, least) \
  extern int var##Len;                                        \
  extern string var##Label;
#include "qorva_monitor/core/columns.def"
#undef XQ_COLUMN

enum XqColumnRule { XQ_FREE = 0, XQ_ALWAYS = 1, XQ_IF_SHOWN = 2 };
enum XqColumnList { XQ_JOB_LIST = 0, XQ_MACHINE_LIST = 1 };

// One column of columns.def, with the variables it sets.
struct XqColumn {
  XqColumnList list;
  const char* stem;
  int* width;
  string* label;
  int defaultWidth;
  const char* defaultLabel;
  XqColumnRule rule;
  int least;
};
// Every column, job list first, each list in line order.
const std::vector<XqColumn>& xq_columns();

// What the toolkit layer read from the application resources. A width or label resource that
// is not in the maps takes its column's default.
struct XqAppResources {
  std::map<std::string, long> widths;         // by resource name ("jobid_len")
  std::map<std::string, std::string> labels;  // by resource name ("job_class_label")
  int prompt = 1;
  // Sort codes (XqFormat.h); 16 is no sort.
  int job_sort = 16, job_sort_2nd = 16, machine_sort = 16, machine_sort_2nd = 16;
  string queryhost, overridehost, removehost, holdhost;
  string skelfile;
  // The message area's appender (the printer's output routine); null keeps the stream.
  void (*output)(char* piece) = nullptr;
};

// The settings cmd_init copies.
extern int Prompt;
extern int JobSortParametersPrimary, JobSortParametersSecondary;
extern int MachineSortParametersPrimary, MachineSortParametersSecondary;
extern string Query_Host, Override_Host, Remove_Host, Hold_Host;
extern string BuilderSkelFile;

// The configuration state.
extern string MyUserName;  // the login name, set by the toolkit layer before cmd_init
extern string Admin_File;
extern string CM_connected;  // the central manager queries go to
extern int Is_Tovlan_Administrator;
extern int NameService;

// The whole start-up: output routine and D_FILES, init_params, the settings, the columns, and
// the job query parameters cleared.
void cmd_init(XqAppResources resources);
// Sets every column's width and label from resources with the width rules, reporting each
// corrected width (2539-038) and each label longer than its shown column.
void xq_set_columns(const XqAppResources& resources);

// (Re)reads the configuration in force into the configuration state; ends the program when it
// is unusable. The _from form reads the given (installed) set with the given DCE answers.
void init_params();
void xq_init_params_from(const ConfigSet& set, XqSecurity& security);
// (Re)builds this_user from MyUserName, Is_Tovlan_Administrator and the configuration in force.
void set_user_info();

#endif
