/*
 * Describes the inputs, buttons and menus of the job builder window as tables, and holds the
 * behaviour that goes with them. A field row ties a form handle to its label, help number and
 * setter, so an entry can be passed to the job without code for each field. The tables are
 * function-local statics, built on first use and returned by reference, which keeps pointers to
 * their rows valid. The functions after the tables enable or disable inputs by job type and
 * scheduler, pass combo choices to the setters, and pick class names out of command output.
 * Handles and row names are plain strings repeated between tables and behaviour, so both sides
 * must change together.
 */
#include "qorva_monitor/builder/core/BuilderFields.h"

#include <strings.h>

#include <cstring>
#include <deque>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderDialogs.h"
#include "qorva_monitor/builder/core/BuilderExpr.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"

namespace {

using K = BuilderFieldKind;
using F = BuilderFilter;

// Handles are kept as pointers and not copied, so the caller must pass a literal or a string that
// lives as long as the row. Without a filter argument the row gets Ascii.
BuilderFieldRow text(const char* name, const char* label, const char* handle, BuilderTextSetter setter, int help,
                     F filter = F::Ascii) {
  BuilderFieldRow r{name, label, K::Text, handle};
  r.text_setter = setter;
  r.help = help;
  r.filter = filter;
  return r;
}

// The kind decides how a choice outside the list is treated: builder_combo_selected reports it for
// a DropDown and stays silent for a Combo. The number error_help goes with that report, while help
// belongs to the field itself; Hold uses 147 and 82.
BuilderFieldRow combo(const char* name, const char* label, K kind, const char* handle, BuilderTextSetter setter,
                      std::vector<const char*> items, int help, int error_help) {
  BuilderFieldRow r{name, label, kind, handle};
  r.text_setter = setter;
  r.items = std::move(items);
  r.help = help;
  r.error_help = error_help;
  return r;
}

// Each toggle carries the number that stands for it. A radio row gets a choice_setter taking such
// a number in place of a text_setter, so Parallel in the JobType row stands for 1.
BuilderFieldRow radio(const char* name, const char* label, const char* handle, BuilderChoiceSetter setter,
                      std::vector<BuilderToggleRow> toggles, int help) {
  BuilderFieldRow r{name, label, K::Radio, handle};
  r.choice_setter = setter;
  r.toggles = std::move(toggles);
  r.help = help;
  return r;
}

// Takes the row by value and returns the changed copy, so it can be wrapped around text() or
// combo() inside a table.
BuilderFieldRow with_button(BuilderFieldRow r, const char* label, const char* handle, int help) {
  r.button = label;
  r.button_handle = handle;
  r.button_help = help;
  return r;
}

// Large Page's items by position: 0 blank, 1 Yes, 2 Mandatory, 3 No.
void large_page_text(BuilderJob& job, const char* value) {
  static const char* const kItems[] = {" ", "Yes", "Mandatory", "No"};
  int pos = 0;
  // Starts at 1 because 0 is the answer for everything else: a null pointer, an empty text or an
  // unknown word all leave pos at 0, the blank item. "Mandatory" gives 2.
  for (int i = 1; i < 4; ++i)
    if (value && std::strcmp(value, kItems[i]) == 0) pos = i;
  cmdSetLargePage(job, pos);
}

// An empty string counts as blank, since nothing other than a space is found in it. A tab does not
// count as blank.
bool is_blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

}  // namespace

// A row whose name starts with "Cluster" is left out by builder_basic_fields_shown when there is
// no multicluster, so the choice of a name has an effect. Group starts with an empty item list.
const std::vector<BuilderFieldRow>& builder_basic_fields() {
  // Built once and not changed in this code afterwards. builder_basic_fields_shown and
  // builder_find_row hand out pointers into this vector, which growing it later could leave
  // dangling.
  static const std::vector<BuilderFieldRow> rows = {
      text("Executable", "Executable", "BuildExecutable", cmdSetExecutable, 22),
      text("Arguments", "Arguments", "BuildArguments", cmdSetParameters, 23),
      text("Stdin", "Stdin", "BuildStdin", cmdSetStdin, 24),
      text("Stdout", "Stdout", "BuildStdout", cmdSetStdout, 25),
      text("Stderr", "Stderr", "BuildStderr", cmdSetStderr, 26),
      with_button(text("ClusterInput", "Cluster Input File", "BuildClusterInput", cmdSetClusterIn, 269), "More",
                  "BuildClusterInputMore", 269),
      with_button(text("ClusterOutput", "Cluster Output File", "BuildClusterOutput", cmdSetClusterOut, 268), "More",
                  "BuildClusterOutputMore", 268),
      text("Workdir", "Initialdir", "BuildWorkdir", cmdSetWorkdir, 27),
      text("NotifyUser", "Notify User", "BuildNotifyUser", cmdSetNotifyUser, 28),
      text("StartDate", "Start Date mm/dd/yyyy", "BuildStartDate", cmdSetStartDate, 30),
      text("StartTime", "Start Time hh:mm:ss", "BuildStartTime", cmdSetStartTime, 31),
      text("Priority", "Priority", "BuildPriority", cmdSetPriority, 47, F::Digits),
      text("ImageSize", "Image Size", "BuildImageSize", cmdSetImageSize, 39),
      with_button(text("Class", "Class", "BuildClass", cmdSetClass, 38), "Choices", "BuildClassChoices", 127),
      combo("Hold", "Hold", K::DropDown, "BuildHold", cmdSetHold, {"user", "system", "usersys", " "}, 82, 147),
      text("AccountNo", "Account Number", "BuildAccountNo", cmdSetAccountNo, 91),
      text("Environment", "Environment", "BuildEnvironment", cmdSetEnvironment, 94),
      combo("CopyEnvironment", "Copy Environment", K::DropDown, "BuildCopyEnvironment", cmdSetCopyEnv,
            {" ", "all", "master"}, 262, 262),
      text("Shell", "Shell", "BuildShell", cmdSetShell, 108),
      combo("Group", "Group", K::Combo, "BuildGroup", cmdSetGroup, {}, 123, 123),
      text("StepName", "Step Name", "BuildStepName", cmdSetStepName, 124),
      combo("NodeUsage", "Node Usage", K::DropDown, "BuildNodeUsage", cmdSetNodeUsage,
            {"shared", "not_shared", "slice_not_shared", " "}, 175, 175),
      text("Depend", "Dependency", "BuildDepend", cmdSetDependency, 125),
      combo("LargePage", "Large Page", K::DropDown, "BuildLargePage", large_page_text, {" ", "Yes", "Mandatory", "No"},
            245, 245),
      combo("BulkXfer", "Bulk Transfer", K::DropDown, "BuildBulkXfer", cmdSetBulkXfer, {" ", "yes", "no"}, 259, 259),
      with_button(combo("Rset", "Rset", K::Combo, "BuildRset", cmdSetRset,
                        {" ", "rset_mcm_affinity", "rset_consumable_cpus"}, 271, 271),
                  "MCM options", kBuildMCMopts, 272),
      text("Comment", "Comments", "BuildComment", cmdSetComment, 92, F::Any),
  };
  return rows;
}

// Returns pointers into the static table in table order, so the caller owns the list but not the
// rows.
std::vector<const BuilderFieldRow*> builder_basic_fields_shown(bool multicluster) {
  std::vector<const BuilderFieldRow*> out;
  // Seven characters are compared, which drops ClusterInput and ClusterOutput but keeps Class, as
  // it differs from the prefix at the fourth letter.
  for (const BuilderFieldRow& r : builder_basic_fields())
    if (multicluster || std::strncmp(r.name, "Cluster", 7) != 0) out.push_back(&r);
  return out;
}

// JobType has to stay the first row, because builder_apply_opening takes its toggles by index 0.
// Its values 0, 1 and 2 are the job type numbers that Build_JobType and type_sensitivities test
// for.
const std::vector<BuilderFieldRow>& builder_radio_fields() {
  static const std::vector<BuilderFieldRow> rows = {
      radio(
          "JobType", "Job Type", "BuildJobType", Build_JobType,
          {{"JobType_Serial", "Serial", 0}, {"JobType_Parallel", "Parallel", 1}, {"JobType_Gridframe", "Gridframe", 2}},
          121),
      radio("Notification", "Notification", "BuildNotification", cmdSetNotification,
            {{"Notify_Always", "Always", 0},
             {"Notify_Complete", "Complete", 1},
             {"Notify_Error", "Error", 2},
             {"Notify_Never", "Never", 3},
             {"Notify_Start", "Start", 4}},
            29),
      radio("Restart", "Restart", kBuildRestart, cmdSetRestart, {{"Restart_no", "No", 0}, {"Restart_yes", "Yes", 1}},
            126),
      radio("SameNodes", "Same Nodes", "BuildSameNodes", cmdSetSameNodes,
            {{"SameNodes_no", "No ", 0}, {"SameNodes_yes", "Yes ", 1}}, 224),
  };
  return rows;
}

// A second radio group apart from the first; builder_find_row searches both. Both rows here are
// disabled for a Gridframe job through their handles in type_sensitivities.
const std::vector<BuilderFieldRow>& builder_radio_fields_b() {
  static const std::vector<BuilderFieldRow> rows = {
      radio("Checkpoint", "Checkpoint", "BuildCheckpoint", cmdSetCheckpoint,
            {{"Checkpoint_no", "No", 0}, {"Checkpoint_yes", "Yes", 1}, {"Checkpoint_interval", "Interval", 2}}, 222),
      radio("RestartCkpt", "Start From Ckpt", "BuildRestartCkpt", cmdSetRestartCkpt,
            {{"RestartCkpt_no", "No ", 0}, {"RestartCkpt_yes", "Yes ", 1}}, 223),
  };
  return rows;
}

// Nodes and Network are also the names by which Build_JobType closes those dialogs, so renaming
// one here calls for the same change there.
const std::vector<BuilderButtonRow>& builder_other_buttons() {
  static const std::vector<BuilderButtonRow> rows = {
      {"Nodes", "Nodes", 179},
      {"Network", "Network", 180},
      {"Requirements", "Requirements", 18},
      {"Resources", "Resources", 216},
      {"Preferences", "Preferences", 16},
      {"Limits", "Limits", 20},
      {"Ckpt", "Checkpoint Fields", 229},
      {"Gridframe", "Gridframe", 293},
  };
  return rows;
}

// The requirement and preference rows over the expression parts' setters.
namespace {
// Makes the rows for one side, with "Req" or "Prf" as the prefix. The prefix goes into the handles
// and also selects the setter: any value other than "Req" takes the preference setters.
std::vector<BuilderFieldRow> expression_rows(const char* prefix) {
  struct Part {
    const char* name;
    const char* label;
    const char* role;
    int help;
    BuilderTextSetter req;
    BuilderTextSetter prf;
  };
  // Each line pairs the two setters of one attribute, so that both windows offer the same fields
  // in the same order. The role becomes the end of the handle: Memory gives BuildReqMemory and
  // BuildPrfMemory.
  static const Part parts[] = {
      {"Architecture", "Architecture", "Architecture", 32, cmdSetReqArchitecture, cmdSetPrfArchitecture},
      {"OpSys", "Operating System", "OpSys", 33, cmdSetReqOpSys, cmdSetPrfOpSys},
      {"Disk", "Disk", "Disk", 34, cmdSetReqDisk, cmdSetPrfDisk},
      {"Memory", "Memory", "Memory", 35, cmdSetReqMemory, cmdSetPrfMemory},
      {"LargePageMemory", "Large Page Memory", "LargePageMemory", 246, cmdSetReqLargeMemory, cmdSetPrfLargeMemory},
      {"TotalMemory", "Total Memory", "TotalMemory", 247, cmdSetReqTotalMemory, cmdSetPrfTotalMemory},
      {"Machines", "Machines", "Machines", 36, cmdSetReqMachine, cmdSetPrfMachine},
      {"Features", "Features", "Features", 37, cmdSetReqFeature, cmdSetPrfFeature},
      {"Pool", "Pool", "Pool", 129, cmdSetReqPool, cmdSetPrfPool},
      {"QV_Version", "QV Version", "QV_Version", 203, cmdSetReqQV_Version, cmdSetPrfQV_Version},
      {"Connectivity", "Connectivity", "Connectivity", 256, cmdSetReqConnectivity, cmdSetPrfConnectivity},
  };
  // Rows hold c_str() pointers into these strings. A deque does not move its elements on
  // push_back, whereas a vector could relocate them and leave earlier handles dangling. Both sides
  // share it, and it grows with every call, which the statics in the two callers limit to one call
  // per prefix.
  static std::deque<std::string> handles;  // stable storage for the composed handles
  bool req = std::strcmp(prefix, "Req") == 0;
  std::vector<BuilderFieldRow> rows;
  for (const Part& p : parts) {
    handles.push_back(std::string("Build") + prefix + p.role);
    BuilderFieldRow r = text(p.name, p.label, handles.back().c_str(), req ? p.req : p.prf, p.help);
    // These two get a Choices button. For Pool the handles are BuildReqPool and
    // BuildReqPoolChoices; the second is the one builder_apply_opening relabels when there are no
    // pools.
    if (std::strcmp(p.name, "Features") == 0 || std::strcmp(p.name, "Pool") == 0) {
      handles.push_back(std::string("Build") + prefix + p.role + "Choices");
      r = with_button(r, "Choices", handles.back().c_str(), p.help);
    }
    rows.push_back(r);
  }
  // The free expression comes last and stands outside the table, since its name, label and help
  // number differ between the two sides. Its handle is a literal and needs no place in the deque.
  rows.push_back(text(req ? "Requirement" : "Preference", req ? "Requirement" : "Preference",
                      req ? "BuildReqRequirement" : "BuildPrfPreference", req ? cmdSetRequirement : cmdSetPreference,
                      req ? 131 : 132));
  return rows;
}
}  // namespace

// The static makes expression_rows run once for this side, on the first call.
const std::vector<BuilderFieldRow>& builder_requirement_fields() {
  static const std::vector<BuilderFieldRow> rows = expression_rows("Req");
  return rows;
}
const std::vector<BuilderFieldRow>& builder_preference_fields() {
  static const std::vector<BuilderFieldRow> rows = expression_rows("Prf");
  return rows;
}

// These rows keep the default Ascii filter, unlike the node and task counts, which accept Digits.
const std::vector<BuilderFieldRow>& builder_limit_fields() {
  static const std::vector<BuilderFieldRow> rows = {
      text("cpu_limit", "Cpu Limit", "BuildCpuLimit", cmdSetCpuLimit, 41),
      text("data_limit", "Data Limit", "BuildDataLimit", cmdSetDataLimit, 42),
      text("core_limit", "Core Limit", "BuildCoreLimit", cmdSetCoreLimit, 43),
      text("rss_limit", "Rss Limit", "BuildRssLimit", cmdSetRssLimit, 46),
      text("file_limit", "File Limit", "BuildFileLimit", cmdSetFileLimit, 44),
      text("stack_limit", "Stack Limit", "BuildStackLimit", cmdSetStackLimit, 45),
      text("job_cpu_limit", "Job CPU Limit", "BuildJobCpuLimit", cmdSetJobCPULimit, 148),
      text("wall_clock_limit", "Wall Clock Limit", "BuildWallClockLimit", cmdSetWallClockLimit, 169),
  };
  return rows;
}

// The parallel models are numbered from 1, not 0. The Integer toggle of Blocking carries a text
// input of its own, with handle, setter and help number. builder_apply_opening uses the toggle
// names NodeModel_Block and NodeModel_TaskGeom as handles, so they must stay the same in both
// places.
const std::vector<BuilderFieldRow>& builder_node_fields() {
  static const std::vector<BuilderFieldRow> rows = {
      radio("node_model", "Select Parallel Model", kBuildNodeModel, Build_NodeModel,
            {{"NodeModel_TPN", "Tasks Per Node", 1},
             {"NodeModel_TT", "Tasks With Uniform Blocking", 2},
             {"NodeModel_Block", "Custom Blocking ", 3},
             {"NodeModel_TaskGeom", "Custom Geometry", 4}},
            204),
      text("min_nodes", "Min # of Nodes", kBuildMinNodes, cmdSetMinNode, 183, F::Digits),
      text("max_nodes", "Max # of Nodes", kBuildMaxNodes, cmdSetMaxNode, 184, F::Digits),
      text("tasks_per_node", "Tasks Per Node ", kBuildTasksPerNode, cmdSetTasksPerNode, 186, F::Digits),
      text("total_tasks", "Total Tasks", kBuildTotalTasks, cmdSetTotalTasks, 185, F::Digits),
      radio("Blocking", "Blocking ", kBuildBlocking, Build_Blocking,
            {{"None", "None", 1},
             {"Integer", "Integer", 2, kBuildBlockingInteger, cmdSetBlockingInteger, 214},
             {"Unlimited", "Unlimited", 3}},
            214),
      with_button(text("task_geometry", "Task Geometry", kBuildTaskGeometry, cmdSetTaskGeometry, 205), "Set Geometry",
                  "BuildCreate_Geometry", 205),
  };
  return rows;
}

// The numbers start at 1 in all three radio rows, so No for rotate is 2, where No in the Restart
// row is 0. Shape has a filter of its own because its form XxYxZ needs the letter x between the
// numbers.
const std::vector<BuilderFieldRow>& builder_gridframe_fields() {
  static const std::vector<BuilderFieldRow> rows = {
      radio("gf_select", "Request by", "BuildGFSelect", Build_GF_Select,
            {{"GF_BySize", "Size", 1}, {"GF_ByShape", "Shape", 2}, {"GF_ByPartition", "Existing Partition", 3}}, 294),
      text("size", "# of compute nodes", "BuildGFSize", cmdSetGFSize, 303, F::Digits),
      text("shape", "Shape (XxYxZ)", "BuildGFShape", cmdSetGFShape, 304, F::DgtX),
      text("partition", "Partition Name", "BuildGFPartition", cmdSetGFPartition, 305),
      radio("connection", "Connection type", "BuildGFConnection", cmdSetGFConnection,
            {{"Torus", "Torus", 1}, {"Mesh", "Mesh", 2}, {"Prefer_Torus", "Prefer Torus", 3}}, 300),
      radio("rotate", "Rotate dimensions", "BuildGFRotate", cmdSetGFRotate, {{"True", "Yes", 1}, {"False", "No", 2}},
            301),
  };
  return rows;
}

const std::vector<BuilderFieldRow>& builder_ckpt_fields() {
  static const std::vector<BuilderFieldRow> rows = {
      text("ckpt_file", "Ckpt File", "BuildCkptFile", cmdSetCkptFile, 225),
      text("ckpt_dir", "Ckpt Directory", "BuildCkptDir", cmdSetCkptDir, 226),
      text("ckpt_exec_dir", "Ckpt Execute Directory", "BuildCkptExecDir", cmdSetCkptExecDir, 266),
      text("ckpt_time_limit", "Ckpt Time Limits", "BuildCkptTimeLimit", cmdSetCkptLimit, 227),
  };
  return rows;
}

// 0 selects the MPI set and any other number the ZCOM set. Both are filled by position, so they
// must list their handles in the same order; swapping two strings would connect the wrong inputs
// without a compile error.
const BuilderNetHandles& builder_net_handles(int protocol) {
  static const BuilderNetHandles mpi{"MPI",
                                     "MPI",
                                     "BuildMPICB",
                                     "BuildMPI_Usage",
                                     "BuildMPI_Mode",
                                     "BuildMPI_Level",
                                     "BuildMPI_Instances",
                                     "BuildMPI_RcxtBlocks",
                                     "MPI_Shared",
                                     "MPI_Not_Shared",
                                     "MPI_IP",
                                     "MPI_US",
                                     "MPI_Low",
                                     "MPI_Average",
                                     "MPI_High"};
  static const BuilderNetHandles zcom{"ZCOM",
                                      "ZCOM",
                                      "BuildZCOMCB",
                                      "BuildZCOM_Usage",
                                      "BuildZCOM_Mode",
                                      "BuildZCOM_Level",
                                      "BuildZCOM_Instances",
                                      "BuildZCOM_RcxtBlocks",
                                      "ZCOM_Shared",
                                      "ZCOM_Not_Shared",
                                      "ZCOM_IP",
                                      "ZCOM_US",
                                      "ZCOM_Low",
                                      "ZCOM_Average",
                                      "ZCOM_High"};
  return protocol == 0 ? mpi : zcom;
}

// ---- menus ---------------------------------------------------------------------------------

const std::vector<BuilderMenuRow>& builder_menu_rows() {
  using A = BuilderAction;
  // The flag hides a row when there is no multicluster, which concerns Set Cluster alone. The last
  // number is a help number: the three Help rows share one action and are told apart by 15, 115
  // and 116, while the other rows leave it 0.
  static const std::vector<BuilderMenuRow> rows = {
      {"Tools", "Set_Name", "Set Job Name", 0, A::SetName, 0},
      {"Tools", "Set_Cluster", "Set Cluster", kBuilderMenuMulticluster, A::SetCluster, 0},
      {"Tools", "Script", "Append Script", 0, A::Script, 0},
      {"Tools", "Restore", "Restore from File", 0, A::Restore, 0},
      {"Tools", "View_Job", "View Entire Job", 0, A::ViewJob, 0},
      {"Tools", "What_Num", "What is Step # ", 0, A::WhatNum, 0},
      {"Tools", "Start_New", "Start a New Job", 0, A::StartNew, 0},
      {"Edit", "Add", "Add a Step", 0, A::Add, 0},
      {"Edit", "AddFirst", "Add a First Step", 0, A::AddFirst, 0},
      {"Edit", "Delete", "Delete a Step", 0, A::Delete, 0},
      {"Edit", "Clear", "Clear Fields", 0, A::Clear, 0},
      {"Edit", "Defaults", "Set Field Defaults", 0, A::Defaults, 0},
      {"Edit", "Next", "Go to Next Step", 0, A::Next, 0},
      {"Edit", "Previous", "Go to Previous Step", 0, A::Previous, 0},
      {"Edit", "Get", "Go to Step ...", 0, A::Get, 0},
      {"Edit", "Last", "Go to Last Step", 0, A::Last, 0},
      {"Help", "Builder", "Window", 0, A::Help, 15},
      {"Help", "Tools", " Tools ", 0, A::Help, 115},
      {"Help", "Edit", "Edit ", 0, A::Help, 116},
  };
  return rows;
}

// Returns pointers into the static menu table, like builder_basic_fields_shown, but goes by a flag
// bit instead of the row's name.
std::vector<const BuilderMenuRow*> builder_menu_rows_shown(bool multicluster) {
  std::vector<const BuilderMenuRow*> out;
  for (const BuilderMenuRow& r : builder_menu_rows())
    if (multicluster || (r.flags & kBuilderMenuMulticluster) == 0) out.push_back(&r);
  return out;
}

// ---- behaviour -----------------------------------------------------------------------------

namespace {
// The types are 0 Serial, 1 Parallel and 2 Gridframe. Nodes and Network are usable for type 1
// alone, the two checkpoint choices for anything but 2, and Gridframe for 2 alone. Every input is
// set on every call, so nothing remains from the type before.
void type_sensitivities(BuilderJob& job, int t) {
  BuilderForm& form = job.form();
  bool gridframe = t == 2;
  form.setSensitive("BuildNodes", t == 1);
  form.setSensitive("BuildNetwork", t == 1);
  form.setSensitive("BuildCheckpoint", !gridframe);
  form.setSensitive("BuildRestartCkpt", !gridframe);
  form.setSensitive("BuildGridframe", gridframe);
}
}  // namespace

// Handles a change of job type by the user. Dialogs that do not apply to the new type are closed
// first, then the inputs are switched and the type is stored in the job. Parallel closes nothing.
void Build_JobType(BuilderJob& job, int t) {
  BuilderForm& form = job.form();
  if (t == 0) {
    form.popdownDialog("Nodes");
    // For a serial job the Network dialog is closed only if the machine has adapters; a Gridframe
    // job closes it without asking.
    if (builder_info.adapter_count != 0) form.popdownDialog("Network");
  } else if (t == 2) {
    form.popdownDialog("Nodes");
    form.popdownDialog("Network");
  }
  type_sensitivities(job, t);
  // The type is stored before bldManageCkpt is called. builder_apply_opening keeps the same order,
  // and the two should stay in step.
  cmdSetJobType(job, t);
  bldManageCkpt(job);
}

// Brings the form to its starting state for job type t. It repeats the steps of Build_JobType
// without closing dialogs, then adjusts what depends on the pools, the features and the scheduler.
// The general switching-off at the end comes after the scheduler cases and holds for all of them.
void builder_apply_opening(BuilderJob& job, int t) {
  BuilderForm& form = job.form();
  type_sensitivities(job, t);
  // Comparing every toggle with t leaves one on and the others off; t = 1 turns Parallel on and
  // Serial and Gridframe off.
  for (const BuilderToggleRow& tg : builder_radio_fields()[0].toggles) form.setToggle(tg.name, tg.value == t, false);
  cmdSetJobType(job, t);
  bldManageCkpt(job);
  // With no pools known, the button text tells the user that there is nothing to choose from, on
  // both the requirement and the preference side.
  if (builder_info.pools.empty()) {
    form.setLabel("BuildReqPoolChoices", "No Choices");
    form.setLabel("BuildPrfPoolChoices", "No Choices");
  }
  if (builder_info.features.empty()) {
    form.setLabel("BuildReqFeaturesChoices", "No Choices");
    form.setLabel("BuildPrfFeaturesChoices", "No Choices");
  }
  const char* sched = config_info.sched_type.c_str();
  // The scheduler name is compared without regard to case. With this one the parallel model cannot
  // be chosen, so the minimum and maximum node counts are enabled directly, and a message lists
  // the keywords it does not support.
  if (strcasecmp(sched, "QV_DEFAULT") == 0) {
    form.setSensitive(kBuildNodeModel, false);
    form.setSensitive(kBuildMinNodes, true);
    form.setSensitive(kBuildMaxNodes, true);
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_KEYWORDS_UNSUPPORTED, sched,
           "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry");
  } else if (strcasecmp(sched, "API") == 0) {
    // The API scheduler takes neither custom blocking nor a custom geometry.
    form.setSensitive("NodeModel_Block", false);
    form.setSensitive("NodeModel_TaskGeom", false);
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_KEYWORDS_UNSUPPORTED, sched, "\tblocking\n\ttask_geometry");
  }
  // These inputs start disabled whatever the scheduler is, along with the button for the MCM
  // options.
  form.setSensitive(kBuildTotalTasks, false);
  form.setSensitive(kBuildTasksPerNode, false);
  form.setSensitive(kBuildBlocking, false);
  form.setSensitive(kBuildBlockingInteger, false);
  form.setSensitive(kBuildTaskGeometry, false);
  form.setSensitive(kBuildMCMopts, false);
}

// Passes a combo or drop-down choice to the row's setter; matched tells whether the text is one of
// the items. An unmatched text never reaches the setter from here. In the Hold row, an unmatched
// "abc" shows the error with help 147, while an unmatched blank is ignored quietly.
void builder_combo_selected(BuilderJob& job, const BuilderFieldRow& row, const std::string& text, bool matched) {
  // Radio rows are built with a choice_setter instead, so there is nothing to call for them.
  if (row.text_setter == nullptr) return;
  bool editable = row.kind == BuilderFieldKind::Combo;
  if (!matched) {
    if (!editable && !is_blank(text))
      job.form().showError(kBuilderWindow, XQ_MSG_NOT_VALID_SELECTION.text, row.error_help);
    return;
  }
  // The blank item in a list means no value, so it is passed on as an empty text: " " chosen for
  // Large Page arrives in large_page_text as "" and gives position 0.
  row.text_setter(job, is_blank(text) ? "" : text.c_str());
}

// Looks through the basic fields and both radio groups, and not through the requirement, limit,
// node or checkpoint tables. Handles of extra buttons are not compared either, so
// BuildClassChoices gives nullptr and the caller must expect that. The pointer refers to a static
// row and must not be freed.
const BuilderFieldRow* builder_find_row(const char* handle) {
  for (const BuilderFieldRow& r : builder_basic_fields())
    if (std::strcmp(r.handle, handle) == 0) return &r;
  for (const auto* table : {&builder_radio_fields(), &builder_radio_fields_b()})
    for (const BuilderFieldRow& r : *table)
      if (std::strcmp(r.handle, handle) == 0) return &r;
  return nullptr;
}

namespace {
// The pieces fgets with a buffer of size+1 reads: up to size characters, ended early by a
// line end (kept in the piece).
std::vector<std::string> pieces(const std::string& text, size_t size) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (end - pos > size) end = pos + size;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}
}  // namespace

// Counts pieces, not strict lines: a line of 1500 characters counts as two, and a last line
// without a line end still counts.
int builder_class_count_lines(const std::string& output) { return static_cast<int>(pieces(output, 1022).size()); }

// Takes the class names from a long listing. The piece after one that starts with ten equals signs
// holds the name from offset 22 up to the next blank, tab or line end. A row of equals signs must
// fit into 79 characters with its line end, or its own remainder is taken for the following piece.
std::vector<std::string> builder_class_names(const std::string& long_output) {
  std::vector<std::string> names;
  std::vector<std::string> p = pieces(long_output, 79);
  // Stops one piece early, so that a separator at the very end of the output has no successor to
  // read.
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i].compare(0, 10, "==========") != 0) continue;
    // Moving i forward uses up the name piece, which is then not tested as a separator itself.
    const std::string& next = p[++i];
    // A piece of 22 characters or fewer has nothing at offset 22, and substr would throw if the
    // offset lay beyond the end.
    if (next.size() <= 22) continue;
    // With 22 characters of heading followed by "small \n", the end is found at 27 and the word is
    // "small". A blank right at offset 22 gives an empty word, which is not added.
    size_t end = next.find_first_of(" \t\n", 22);
    std::string word = next.substr(22, end == std::string::npos ? std::string::npos : end - 22);
    if (!word.empty()) names.push_back(word);
  }
  return names;
}

// Returns the first word of a list item: "  small (3)" gives "small". Only spaces separate words
// here, so a tab stays in the result, and an empty or blank item gives "".
std::string builder_class_word(const std::string& item) {
  size_t start = item.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  size_t end = item.find(' ', start);
  return item.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
