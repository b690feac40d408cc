// The job builder's sub-dialogs as data and behaviour, without Motif: the resources dialog's
// Save and Cancel, the feature and pool choices, the node model and blocking radio boxes, the
// custom task geometry, the network sections (protocol check boxes, the MPI/ZCOM sharing
// toggle, their reset, the conversion of a legacy "tvb_user" adapter), the cluster selection,
// the cluster input and output file lists, the MCM options and the Gridframe request. The Motif
// dialogs of qorva_monitor/builder/ui build their widgets and call these; every widget they touch
// is reached through the job's BuilderForm by its handle or toggle name.
//
// Window names (BuilderForm.h): "Resources", "Requirements", "Preferences", "Nodes", "Network",
// "tgeometry" (the custom geometry dialog), "ClusterInput", "ClusterOutput", "MCMopts",
// "Gridframe", "submit" (the Submit a Job window).
//
// Thread safety: owned by the front end's event thread, as the BuilderJob it changes.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERDIALOGS_H
#define QV_MONITOR_BUILDER_CORE_BUILDERDIALOGS_H

#include <string>
#include <utility>
#include <vector>

#include "qorva_monitor/builder/core/BuilderProc.h"

// Set 34 titles and labels the dialogs use.
inline constexpr XqMessage XQ_TITLE_INFORMATION{34, 102, "Information"};
inline constexpr XqMessage XQ_TITLE_ERROR{34, 103, "Error"};
inline constexpr XqMessage XQ_INFO_NO_RESOURCES{34, 112,
                                                "There are no consumable machine or floating resources defined."};
inline constexpr XqMessage XQ_LABEL_NO_RESOURCES{34, 111, "No Resources"};
inline constexpr XqMessage XQ_INFO_NO_FEATURES{34, 34, "There are no configured Feature choices available."};
inline constexpr XqMessage XQ_INFO_NO_POOLS{34, 35, "There are no configured Pool choices available."};
inline constexpr XqMessage XQ_TITLE_FEATURES{34, 75, "List of Features"};
inline constexpr XqMessage XQ_LABEL_FEATURES{34, 76, "Configured Features"};
inline constexpr XqMessage XQ_TITLE_POOLS{34, 77, "List of Pools"};
inline constexpr XqMessage XQ_LABEL_POOLS{34, 78, "Configured Pools"};
inline constexpr XqMessage XQ_TITLE_GEOMETRY_NODES{34, 105, "Nodes for Custom Geometry"};
inline constexpr XqMessage XQ_TITLE_CONVERSION{34, 69, "Conversion Instructions"};
inline constexpr XqMessage XQ_LABEL_CONVERT_TVB{34, 70, "Convert Adapter=='tvb_user' to:"};
inline constexpr XqMessage XQ_LABEL_SELECT_ONE{34, 85, "Select one."};
inline constexpr XqMessage XQ_LABEL_MPI_ZCOM_SHARE{34, 126, "Share windows between MPI and ZCOM"};
inline constexpr XqMessage XQ_LABEL_ADAPTER_NETWORK{34, 89, "Adapter/Network"};
inline constexpr XqMessage XQ_LABEL_OPTIONAL_SETTINGS{34, 90, "Optional Settings"};
inline constexpr XqMessage XQ_TITLE_SELECT_CLUSTER{34, 157, "Select cluster"};
inline constexpr XqMessage XQ_LABEL_SELECT_CLUSTERS{34, 158, "Select one or more clusters or any"};
inline constexpr XqMessage XQ_LABEL_SUBMIT_ANY{34, 155, "Submit to any cluster"};
inline constexpr XqMessage XQ_LABEL_SUBMIT{34, 87, "Submit"};
inline constexpr XqMessage XQ_LABEL_SUBMIT_TO{34, 156, "Submit to\n%1$s "};
inline constexpr XqMessage XQ_TITLE_SUBMIT_TO{34, 151, "Submit a job to %1$s "};
inline constexpr XqMessage XQ_TITLE_SUBMIT_ANY{34, 152, "Submit a job to any cluster"};
inline constexpr XqMessage XQ_TITLE_SUBMIT_JOB{34, 153, "Submit a job"};
inline constexpr XqMessage XQ_LABEL_NO_CHOICES{34, 86, "No Choices"};
inline constexpr XqMessage XQ_TITLE_CLASSES{34, 71, "List of Classes"};
inline constexpr XqMessage XQ_LABEL_CLASSES{34, 72, "Class Selections"};
inline constexpr XqMessage XQ_TITLE_CLASS_DETAILS{34, 92, "Class Details"};

// ---- resources (Build_Resource_Requirements, Build_Save_Resources, Build_Cancel_Resources) ----

// The handle of a resource's input: "BuildResource_" + the resource's name (without "*").
std::string builder_resource_handle(const char* resource);
// The row name of a resource: its name, followed by "*" for a floating one.
std::string builder_resource_row_name(const char* resource, int is_machine);
// Whether the resource's input takes the memory units (its name begins with ConsumableMemory or
// ConsumableVirtualMemory) rather than digits only.
bool builder_resource_takes_units(const char* resource);

// The resource statement of the inputs, in list order (names and texts of equal length), for
// the cluster's resource-set mode: 0 with *statement set, or -1 with *error set to the first
// problem's message (2539-190, 2539-186, 2539-189, 2539-121), *statement then unchanged.
int builder_resource_statement(const std::vector<string>& names, const std::vector<std::string>& texts, int rset_mode,
                               std::string* statement, std::string* error);
// Save: the statement of the dialog's inputs (builder_info.resources, config_info.rset_mode)
// to cmdSetResources and the dialog popped down; on a problem its error dialog over
// "Resources" (help 217), found_errors set, nothing stored, the dialog left up. 0 or -1.
int Build_Save_Resources(BuilderJob& job);
// Cancel: every resource input emptied, refilled from the current step's statement
// (build_restore_resources), the dialog popped down.
void Build_Cancel_Resources(BuilderJob& job);
// The Resources button: with no configured resources (not on the first call, which is the main
// form's build) the information dialog "No Resources defined"; with some, the dialog raised
// (not on the first call). Answers whether resources are configured; without, the ui relabels
// the button "No Resources".
bool Build_Resource_Requirements(BuilderJob& job, bool first);

// ---- feature and pool choices -----------------------------------------------------------------

// A "Choices" button of the requirements (req true) or preferences dialog, for features (pool
// false) or pools: with no configured names the information dialog ("Configured Features" /
// "Configured Pools") in that dialog and false; otherwise true (the ui shows the choices box
// over the names builder_choice_items gives).
bool builder_choices_available(BuilderJob& job, bool req, bool pool);
const std::vector<string>& builder_choice_items(bool pool);
// OK of a choices box: a text that is one of the items replaces the field's text (the Features
// or Pool field of the dialog); a non-empty text that is none shows 2539-007 (help 177 for
// features, 176 for pools) and leaves the field; an empty text does nothing. true when set.
bool builder_choice_selected(BuilderJob& job, bool req, bool pool, const std::string& text);

// ---- nodes and task geometry ------------------------------------------------------------------

// The node model radio box: the nodes dialog's inputs follow the model, then cmdSetNodeModel.
void Build_NodeModel(BuilderJob& job, int model);
// The blocking radio box: the blocking number is sensitive only for kind 2, then cmdSetBlocking.
void Build_Blocking(BuilderJob& job, int kind);
// The geometry text of the custom geometry dialog's node fields ("{(0,2)(1,3)}"): 0 with
// *geometry set, or -1 with *error the first problem (2539-163, 2539-164, 2539-165).
int builder_geometry_text(const std::vector<std::string>& nodes, std::string* geometry, std::string* error);
// Save of the custom geometry dialog: the text into the Task Geometry field and to
// cmdSetTaskGeometry, the dialog popped down; a problem shows its error over "tgeometry" (help
// 208) and stores nothing. 0 or -1.
int Build_Save_Geometry(BuilderJob& job, const std::vector<std::string>& nodes);

// ---- network ----------------------------------------------------------------------------------

// Sensitivity of a section's controls (adapter label and combo box, "Optional Settings", its
// radio boxes and inputs). protocol 0 MPI, 1 ZCOM.
void sensitize_protocol(BuilderJob& job, int protocol, bool on);
// The section's check box was switched (by the user). Refused (switched back off, 2539-154
// over the requirements dialog) while the requirements hold an Adapter term that is not the
// convertible tvb_user one.
void bldProtocol_cb(BuilderJob& job, int protocol, bool on);
// The sharing toggle: the same adapter check, then cmdSetNetMPI_ZCOM; on relabels the MPI
// toggle "MPI_ZCOM" and makes the ZCOM section insensitive; off gives the MPI label back and
// the ZCOM section follows its check box again.
void bldMPI_ZCOM_cb(BuilderJob& job, bool on);
// Resets the section "MPI" or "ZCOM" when adapters are configured; another name only traces.
void clear_protocol(BuilderJob& job, const char* name);
// The items of the conversion question, in order.
const std::vector<std::string>& builder_tvb_user_items();
// Asks the conversion question of a legacy tvb_user adapter (through the ui's hook; without a
// window nothing is asked).
void build_confirm_tvb_user(BuilderJob& job);
// The ui's question: shows the choices box and calls adapt2net_cb with the chosen item.
extern void (*builder_confirm_tvb_user_hook)(BuilderJob& job);
// The answer: "network.MPI" or "network.ZCOM" print 33/113 and load "css0,us" into that
// section; anything else does nothing.
void adapt2net_cb(BuilderJob& job, const std::string& item);

// ---- clusters ---------------------------------------------------------------------------------

// The selection's text: each name switched on followed by one blank, or "any" alone when any is
// on (names and on of equal length).
std::string builder_cluster_text(const std::vector<string>& names, const std::vector<bool>& on, bool any);
// The builder's Ok: cmdSetCluster with the text.
void bld_cluster_select_cb(BuilderJob& job, const std::string& text);
// The Submit a Job window's Ok: bldSubmitCluster with the text.
void cluster_select_cb(BuilderJob& job, const std::string& text);
// The Submit button's label for a cluster text ("Submit to any cluster", "Submit", "Submit
// to\n<text> ").
std::string builder_submit_label(const char* cluster);
// The Submit a Job window's title for a cluster text.
std::string builder_submit_title(const char* cluster);
// Forgets submit_cluster; with a text keeps it, retitles the "submit" window and raises it.
void bldSubmitCluster(BuilderJob& job, const char* cluster);

// The cluster file windows: input true "ClusterInput" (main form field BuildClusterInput),
// else "ClusterOutput".
const char* builder_cluster_window(bool input);
// Opening (Build_Cluster_Input, Build_Cluster_Output): the main form's field committed, the slot
// count raised past a longer list, the entries shown in rows 1.. (setClusterFile with the entry
// index), the window raised. Answers the rows the window needs (entries or slots, plus one).
int Build_Cluster_Files(BuilderJob& job, bool input);
// Close (Build_Save_ClusterIn, Build_Save_ClusterOut): rows are the window's entry rows (local,
// remote) from row 1. 0, or -1 after 2539-128 (the entries before the bad row kept, the window
// left up).
int Build_Save_Cluster_Files(BuilderJob& job, bool input, const std::vector<std::pair<std::string, std::string>>& rows);
// An entry "local,remote" split at commas and blanks into its two parts.
std::pair<std::string, std::string> builder_split_cluster_entry(const std::string& entry);

// ---- MCM options and Gridframe --------------------------------------------------------------

// The MCM options button: made sensitive, the step's codes shown in the three radio boxes when
// the window exists, the window raised.
void Build_MCMopts(BuilderJob& job);
void sensitize_MCMbtn(BuilderJob& job, bool on);
void set_mcm_mem_toggles(BuilderJob& job, int code);
void set_mcm_sni_toggles(BuilderJob& job, int code);
void set_mcm_alloc_toggles(BuilderJob& job, int code);
// The Gridframe request radio box: the inputs follow the kind, then cmdSetGFRequest.
void Build_GF_Select(BuilderJob& job, int kind);

// ---- class chooser ----------------------------------------------------------------------------

// Runs "qvclass" and "qvclass -l" (standard error joined) through the runner's capture: with
// two lines or fewer from the first prints 2539-146 and answers false; otherwise the class
// names of the long listing into *names and true.
bool builder_class_choices(BuilderJob& job, std::vector<std::string>* names);
// OK of the chooser: the first word of the item into the Class field.
void class_selected_cb(BuilderJob& job, const std::string& item);
// Details: the long class listing of the item's class; none prints 2539-145 (empty lines).
std::vector<std::string> class_details_cb(BuilderJob& job, const std::string& item);

#endif
