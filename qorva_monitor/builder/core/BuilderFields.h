// The job builder's field tables: every field of the Build a Job window and of the sub-dialogs
// whose values the form commit pushes into the current step, as data. A row names its widget
// (also the key of its label resource), its fallback label, its kind, its row handle (how the
// data side reaches the field through BuilderForm, "Build" followed by the field's role), the
// setter its value goes to, the items of a combo box or the toggles of a radio box, its input
// filter and its help topic. The Motif forms (qorva_monitor/builder/ui) make their widgets from
// these rows; the form commit (press_enter, BuilderChecks.h) and the field display (Set_Fields,
// BuilderSteps.h) read and write the same rows by their handles.
//
// Also here: the builder's menus as data (the entries of Tools, Edit and Help with the action
// each runs), the main form's buttons, and the Motif-free parts of the main form's behaviour
// (the job type sensitivities and the combo box selections).
//
// Thread safety: the tables are immutable; the functions run on the front end's event thread
// over a BuilderJob (no locking).
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERFIELDS_H
#define QV_MONITOR_BUILDER_CORE_BUILDERFIELDS_H

#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderProc.h"

enum class BuilderFieldKind {
  Text,      // a text field, committed on Enter
  DropDown,  // a drop-down list (combo box that takes no typed text)
  Combo,     // an editable combo box
  Radio,     // a radio box of toggles, committed on a user's change
  Push,      // a push button
};

// What a text input accepts as typed characters.
enum class BuilderFilter {
  Ascii,   // the portable character set (every text input but Comment)
  Any,     // any character
  Digits,  // digits only
  DgtX,    // digits and x / X (a Gridframe shape)
  DgtMax,  // digits and the letters of "max" (network instances)
  Name,    // a letter, then letters, digits or underscores
};

using BuilderTextSetter = void (*)(BuilderJob& job, const char* value);
using BuilderChoiceSetter = void (*)(BuilderJob& job, int value);

struct BuilderToggleRow {
  const char* name;   // widget name, also the toggle's name in BuilderForm
  const char* label;  // fallback label
  int value;          // handed to the radio box's setter
  // A text input that follows this toggle inside its radio box (the blocking integer): its
  // handle, setter and help; null when none.
  const char* child_handle = nullptr;
  BuilderTextSetter child_setter = nullptr;
  int child_help = 0;
};

struct BuilderFieldRow {
  const char* name;   // widget name and label resource key
  const char* label;  // fallback label
  BuilderFieldKind kind;
  const char* handle;                           // "BuildExecutable", ...
  BuilderTextSetter text_setter = nullptr;      // text and combo rows
  BuilderChoiceSetter choice_setter = nullptr;  // radio rows
  std::vector<const char*> items = {};          // combo box items (" " is the blank item)
  std::vector<BuilderToggleRow> toggles = {};   // radio box toggles
  const char* button = nullptr;                 // label of a button to the right of the input, or null
  const char* button_handle = nullptr;          // that button's handle
  BuilderFilter filter = BuilderFilter::Ascii;
  int help = 0;
  int button_help = 0;
  int error_help = 0;  // help topic of a combo box's 2539-007 error dialog
};

// ---- the main form --------------------------------------------------------------------------

// Basic_Job_Information: 27 rows; the two "Cluster" rows exist only inside a multicluster.
const std::vector<BuilderFieldRow>& builder_basic_fields();
// The rows of the table that exist for the configuration (multicluster: mcluster_name of
// config_info set): 27 inside a multicluster, else 25.
std::vector<const BuilderFieldRow*> builder_basic_fields_shown(bool multicluster);
// RadioButtons (Job Type, Notification, Restart, Same Nodes) and RadioButtonsB (Checkpoint,
// Start From Ckpt).
const std::vector<BuilderFieldRow>& builder_radio_fields();
const std::vector<BuilderFieldRow>& builder_radio_fields_b();

// Other_Job_Information: the eight buttons that open the sub-dialogs. The handle of a button
// is "Build" + its name; the dialog it opens is the window of that name.
struct BuilderButtonRow {
  const char* name;
  const char* label;
  int help;
};
const std::vector<BuilderButtonRow>& builder_other_buttons();

// ---- the sub-dialogs' committed fields --------------------------------------------------------

const std::vector<BuilderFieldRow>& builder_requirement_fields();  // 12 rows
const std::vector<BuilderFieldRow>& builder_preference_fields();   // 12 rows
const std::vector<BuilderFieldRow>& builder_limit_fields();        // 8 rows
const std::vector<BuilderFieldRow>& builder_node_fields();         // 7 rows (with the blocking integer)
const std::vector<BuilderFieldRow>& builder_gridframe_fields();    // 6 rows
const std::vector<BuilderFieldRow>& builder_ckpt_fields();         // 4 rows

// The network dialog's handles and toggles, per protocol ("MPI" or "ZCOM").
struct BuilderNetHandles {
  const char* protocol;  // "MPI" / "ZCOM"
  const char* check;     // the check box toggle: "MPI" / "ZCOM"
  const char* adapter;   // the adapter combo box: "BuildMPICB" / "BuildZCOMCB"
  const char* usage;     // radio box handles (sensitivity)
  const char* mode;
  const char* level;
  const char* instances;  // text fields
  const char* rcxtblocks;
  const char* shared;  // toggles
  const char* not_shared;
  const char* ip;
  const char* us;
  const char* low;
  const char* average;
  const char* high;
};
const BuilderNetHandles& builder_net_handles(int protocol);  // 0 MPI, 1 ZCOM
// The MPI section's "Share windows between MPI and ZCOM" toggle.
inline constexpr const char* kBuilderMpiZcomToggle = "MPI_ZCOM";

// Handles of fields other parts of the data side address.
inline constexpr const char* kBuildMinNodes = "BuildMinNodes";
inline constexpr const char* kBuildMaxNodes = "BuildMaxNodes";
inline constexpr const char* kBuildTasksPerNode = "BuildTasksPerNode";
inline constexpr const char* kBuildTotalTasks = "BuildTotalTasks";
inline constexpr const char* kBuildBlockingInteger = "BuildBlockingInteger";
inline constexpr const char* kBuildTaskGeometry = "BuildTaskGeometry";
inline constexpr const char* kBuildNodeModel = "BuildNodeModel";
inline constexpr const char* kBuildBlocking = "BuildBlocking";
inline constexpr const char* kBuildCkptButton = "BuildCkpt";
inline constexpr const char* kBuildRestart = "BuildRestart";
inline constexpr const char* kBuildMCMopts = "BuildMCMopts";

// ---- the menus ------------------------------------------------------------------------------

enum class BuilderAction {
  SetName,
  SetCluster,
  Script,
  Restore,
  ViewJob,
  WhatNum,
  StartNew,
  Add,
  AddFirst,
  Delete,
  Clear,
  Defaults,
  Next,
  Previous,
  Get,
  Last,
  Help,
};
struct BuilderMenuRow {
  const char* menu;   // "Tools", "Edit", "Help"
  const char* name;   // the entry; its widget is menu + "_" + name
  const char* label;  // fallback label ("*builder*Tools_Set_Name.labelString")
  int flags;          // 16384: only in a multicluster set-up
  BuilderAction action;
  int help;  // Help entries: the help topic
};
inline constexpr int kBuilderMenuMulticluster = 16384;
const std::vector<BuilderMenuRow>& builder_menu_rows();
// The rows created for the configuration.
std::vector<const BuilderMenuRow*> builder_menu_rows_shown(bool multicluster);

// ---- the main form's behaviour ------------------------------------------------------------

// Build_JobType: the user picks job type t (0 serial, 1 parallel, 2 Gridframe): the Nodes,
// Network, Gridframe buttons and the two checkpoint radio boxes follow, the nodes and network
// windows are popped down when they no longer apply, the type is stored and the checkpoint
// fields follow (bldManageCkpt).
void Build_JobType(BuilderJob& job, int t);
// What every opening of the window does for job type t (the menu entry opens with 0): the
// sensitivities of Build_JobType, the job type toggle, the pool and feature buttons' "No
// Choices", the scheduler's node model restrictions with message 33/115, and the node
// fields and MCM options button insensitive.
void builder_apply_opening(BuilderJob& job, int t);

// A selection in a combo box row (Hold, Copy Environment, Node Usage, Large Page, Bulk
// Transfer, Group, Rset): matched tells whether the box reported an item of its list. The
// blank item clears the value; Large Page stores the item's position; a non-empty text that
// matches no item shows 2539-007 (the editable Group and Rset ignore it) and stores nothing.
void builder_combo_selected(BuilderJob& job, const BuilderFieldRow& row, const std::string& text, bool matched);
// The row of the main form with this handle, or null.
const BuilderFieldRow* builder_find_row(const char* handle);

// The class chooser's listing: builder_class_count_lines counts the pieces of at most 1022
// characters of qvclass's output; builder_class_names takes, from qvclass -l's output read in
// pieces of at most 79 characters, the word after the first 22 characters of each piece that
// follows a piece beginning with "==========".
int builder_class_count_lines(const std::string& output);
std::vector<std::string> builder_class_names(const std::string& long_output);
// The first blank-separated word of a chosen class item.
std::string builder_class_word(const std::string& item);

#endif
