/*
 * Backs the dialogs of a job builder: it reads what the user entered, checks it, and turns it into
 * statement text or into enabled and disabled form fields. State is kept in the BuilderJob and the
 * BuilderProc it points to, while the lists of resources, features, pools and adapters come from
 * builder_info. The functions that build resource and geometry text do not touch the form; they
 * return -1 with a message, and the matching save function shows it. A failed save returns before
 * popdownDialog, so the dialog remains for correction, and a successful one passes the result on
 * and then closes it.
 */
#include "qorva_monitor/builder/core/BuilderDialogs.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderGeometry.h"
#include "qorva_monitor/builder/core/BuilderNetwork.h"
#include "qorva_monitor/builder/core/BuilderText.h"
#include "qorva_monitor/core/XqCommands.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqRunner.h"

namespace {

constexpr const char* kResourcesWindow = "Resources";
constexpr const char* kGeometryWindow = "tgeometry";
constexpr const char* kRequirementsWindow = "Requirements";
constexpr const char* kPreferencesWindow = "Preferences";
constexpr const char* kSubmitWindow = "submit";
constexpr const char* kMcmWindow = "MCMopts";
constexpr int kHelpResources = 217;
constexpr int kHelpNoResources = 218;
constexpr int kHelpGeometry = 208;
constexpr int kHelpAdapterAndNet = 198;
constexpr int kHelpClusterFiles[2] = {268, 269};  // output, input
// The missing ids a 2539-165 lists at most: a mistyped id of ten digits must not make a text of
// gigabytes (the rest is shown as "...").
constexpr size_t kMaxMissingListed = 1000;

// Dereferences without a check, so job.BuilderProcs must point to a proc before a caller gets
// here.
BuilderProc& cur(BuilderJob& job) { return *job.BuilderProcs; }

const char* skip_blanks(const char* t) {
  while (*t && isspace(static_cast<unsigned char>(*t))) ++t;
  return t;
}

bool is_memory_resource(const char* name) {
  return strcasecmp(name, "ConsumableMemory") == 0 || strcasecmp(name, "ConsumableVirtualMemory") == 0;
}

// The leading integer of a memory value: the text up to the first blank or letter, when that is
// all digits ("" otherwise).
std::string leading_integer(const char* t) {
  // The scan stops at a blank or letter but takes in signs and points, which then fail the digit
  // test: "512mb" gives "512", while "-5" and "1.5mb" give "".
  std::string out;
  for (; *t && *t != ' ' && *t != '\t' && !isalpha(static_cast<unsigned char>(*t)); ++t) out += *t;
  for (char c : out)
    if (!isdigit(static_cast<unsigned char>(c))) return "";
  return out;
}

// The unit after the digits and blanks: " " when there is none, "" (*ok false) when it is not
// b, w, or one of e g k m p t followed by b or w (lower case only).
std::string unit_word(const char* t, bool* ok) {
  *ok = true;
  while (*t == ' ' || *t == '\t' || isdigit(static_cast<unsigned char>(*t))) ++t;
  std::string word;
  // Only the first word after the number is judged, so "512 mb" gives "mb", and "512 MB" is
  // refused because the comparison is case-sensitive.
  for (; *t && *t != ' ' && *t != '\t'; ++t) word += *t;
  if (word.empty()) return " ";
  if (word == "b" || word == "w") return word;
  if (word.size() == 2 && std::strchr("egkmpt", word[0]) && (word[1] == 'b' || word[1] == 'w')) return word;
  *ok = false;
  return "";
}

// An adapter requirement and a network statement exclude each other unless conv_tvb_user is set.
// The network toggles test this before they turn anything on.
bool adapter_conflict(const BuilderJob& job) { return job.found_adapter == 1 && job.conv_tvb_user == 0; }

// The Requirements dialog is raised first, since the error is attached to that window.
void show_adapter_conflict(BuilderJob& job) {
  BuilderForm& form = job.form();
  form.raiseDialog(kRequirementsWindow);
  form.showError(kRequirementsWindow, builder_format(XQ_MSG_BUILD_ADAPTER_AND_NETWORK), kHelpAdapterAndNet);
}

// Joins the protocol's handle and a part name such as "CBlabel" or "radio", so each protocol
// section must name its widgets by this pattern.
std::string section_handle(int protocol, const char* part) {
  return std::string(builder_net_handles(protocol).protocol) + part;
}

// The handle of a Gridframe dialog row by its name.
const char* gridframe_handle(const char* name) {
  for (const BuilderFieldRow& row : builder_gridframe_fields())
    if (std::strcmp(row.name, name) == 0) return row.handle;
  return "";
}

// Takes the name off the front of a list line: "  batch  10 4" gives "batch". Only spaces separate
// words here, and an empty or all-space item gives "".
std::string first_word(const std::string& item) {
  size_t b = item.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = item.find(' ', b);
  return item.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace

// ---- resources -------------------------------------------------------------------------------

std::string builder_resource_handle(const char* resource) { return std::string("BuildResource_") + resource; }

// A "*" marks a resource whose is_machine is 0. The result is for display; the form handle is
// built from the bare name.
std::string builder_resource_row_name(const char* resource, int is_machine) {
  return std::string(resource) + (is_machine ? "" : "*");
}

// Compares just the first 16 or 23 characters, the lengths of the two names, so a row name with
// the trailing "*" matches as well. is_memory_resource needs the whole name to match.
bool builder_resource_takes_units(const char* resource) {
  return strncasecmp(resource, "ConsumableMemory", 16) == 0 ||
         strncasecmp(resource, "ConsumableVirtualMemory", 23) == 0;
}

// Builds one "name(value) " group per filled resource. With ConsumableCpus "2" and
// ConsumableMemory "512 mb" the result is "ConsumableCpus(2) ConsumableMemory(512mb) ". names and
// texts are paired by index and the longer one is cut off. *statement is written only on success
// and *error only on failure, and the first bad value ends the work.
int builder_resource_statement(const std::vector<string>& names, const std::vector<std::string>& texts, int rset_mode,
                               std::string* statement, std::string* error) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < texts.size(); ++i) {
    const char* name = names[i].c_str();
    const char* t = skip_blanks(texts[i].c_str());
    // A blank entry means the resource is not requested; it is left out and is no error.
    if (*t == '\0') continue;
    out += name;
    out += '(';
    if (is_memory_resource(name)) {
      std::string number = leading_integer(t);
      if (number.empty()) {
        *error = builder_format(XQ_MSG_BUILD_RES_NOT_INTEGER, t, name);
        return -1;
      }
      // A sign has already been refused as a non-integer, so what this test catches is a value of
      // zero.
      if (strtoll(number.c_str(), nullptr, 10) <= 0) {
        *error = builder_format(XQ_MSG_BUILD_RESOURCE_ABOVE_ZERO, name);
        return -1;
      }
      bool ok = false;
      std::string unit = unit_word(t, &ok);
      if (!ok) {
        *error = builder_format(XQ_MSG_BUILD_RES_BAD_UNIT, t, name);
        return -1;
      }
      // A memory value without a unit gets the " " from unit_word, so "512" becomes
      // "ConsumableMemory(512 ) ".
      out += number + unit;
    } else {
      if (strcasecmp(name, "ConsumableCpus") == 0) {
        long long v = strtoll(t, nullptr, 10);
        // With rset_mode set the CPU count must be at least 1; with rset_mode 0 a count of 0 is
        // accepted and just negative numbers are refused.
        if (rset_mode != 0 && v <= 0) {
          *error = builder_format(XQ_MSG_BUILD_RESOURCE_ABOVE_ZERO, name);
          return -1;
        }
        if (rset_mode == 0 && v < 0) {
          *error = builder_format(XQ_MSG_BUILD_RESOURCE_NOT_NEGATIVE, name);
          return -1;
        }
      }
      out += t;
    }
    out += ") ";
  }
  *statement = out;
  return 0;
}

int Build_Save_Resources(BuilderJob& job) {
  BuilderForm& form = job.form();
  std::vector<std::string> texts;
  // The texts are collected in the order of builder_info.resources, because
  // builder_resource_statement matches them to the names by index.
  for (const string& r : builder_info.resources) texts.push_back(form.getField(builder_resource_handle(r.c_str())));
  std::string statement, error;
  if (builder_resource_statement(builder_info.resources, texts, config_info.rset_mode, &statement, &error) != 0) {
    form.showError(kResourcesWindow, error, kHelpResources);
    // Besides showing the message, a refused value is recorded in the job through found_errors;
    // this function does not reset it after a good save.
    job.found_errors = 1;
    return -1;
  }
  cmdSetResources(job, statement.c_str());
  form.popdownDialog(kResourcesWindow);
  return 0;
}

// Undoes unsaved typing by blanking each resource field and then filling the fields again from the
// resources text held in the current proc. The blanking comes first so that a resource absent from
// that text does not keep the discarded entry.
void Build_Cancel_Resources(BuilderJob& job) {
  BuilderForm& form = job.form();
  for (const string& r : builder_info.resources) form.setField(builder_resource_handle(r.c_str()), "");
  if (!cur(job).resources.empty()) build_restore_resources(job, cur(job).resources.c_str());
  form.popdownDialog(kResourcesWindow);
}

// Returns whether there are resources to ask for. With first true no window is opened, and at most
// the BuildResources label changes; otherwise either the dialog or the "No Resources defined"
// notice appears.
bool Build_Resource_Requirements(BuilderJob& job, bool first) {
  BuilderForm& form = job.form();
  if (builder_info.resources.empty()) {
    if (!first)
      form.showInfo(kBuilderWindow, "No Resources defined", builder_format(XQ_INFO_NO_RESOURCES), kHelpNoResources);
    form.setLabel("BuildResources", builder_format(XQ_LABEL_NO_RESOURCES));
    return false;
  }
  if (!first) form.raiseDialog(kResourcesWindow);
  return true;
}

// ---- feature and pool choices ------------------------------------------------------------------

const std::vector<string>& builder_choice_items(bool pool) { return pool ? builder_info.pools : builder_info.features; }

// Called with an empty list it explains why there is nothing to choose, on the window the request
// came from: Requirements when req is true, Preferences otherwise.
bool builder_choices_available(BuilderJob& job, bool req, bool pool) {
  if (!builder_choice_items(pool).empty()) return true;
  job.form().showInfo(req ? kRequirementsWindow : kPreferencesWindow, pool ? "Configured Pools" : "Configured Features",
                      builder_format(pool ? XQ_INFO_NO_POOLS : XQ_INFO_NO_FEATURES), pool ? 196 : 195);
  return false;
}

// Accepts text only if it equals a configured item exactly, including case. An empty text returns
// false without a message, while an unknown one also shows an error.
bool builder_choice_selected(BuilderJob& job, bool req, bool pool, const std::string& text) {
  if (text.empty()) return false;
  // req and pool together pick one of four fields, for example "BuildReqPool" or
  // "BuildPrfFeatures". The form must use these exact handles.
  std::string handle = std::string("Build") + (req ? "Req" : "Prf") + (pool ? "Pool" : "Features");
  for (const string& item : builder_choice_items(pool)) {
    if (text == item.c_str()) {
      job.form().setField(handle, text);
      return true;
    }
  }
  job.form().showError(req ? kRequirementsWindow : kPreferencesWindow, builder_format(XQ_MSG_NOT_VALID_SELECTION),
                       pool ? 176 : 177);
  return false;
}

// ---- nodes and task geometry -------------------------------------------------------------------

void Build_NodeModel(BuilderJob& job, int model) {
  // min, max, tasks per node, total tasks, geometry, blocking box; blocking number: 1 on, 0 off,
  // -1 unchanged.
  struct Row {
    bool min, max, tpn, tt, geometry, blocking;
    int number;
  };
  static const Row rows[] = {
      {false, false, false, false, false, false, 0},  // none
      {true, true, true, false, false, false, -1},    // 1 tasks per node
      {true, false, false, true, false, false, -1},   // 2 uniform blocking
      {false, false, false, true, false, true, 1},    // 3 custom blocking
      {false, false, false, false, true, false, -1},  // 4 custom geometry
  };
  // A model outside 1 to 4 falls back to row 0, which disables all the fields. The lookup changes
  // only the row used: cmdSetNodeModel below still receives the model as it was passed.
  const Row& r = rows[model >= 1 && model <= 4 ? model : 0];
  BuilderForm& form = job.form();
  form.setSensitive(kBuildMinNodes, r.min);
  form.setSensitive(kBuildMaxNodes, r.max);
  form.setSensitive(kBuildTasksPerNode, r.tpn);
  form.setSensitive(kBuildTotalTasks, r.tt);
  form.setSensitive(kBuildTaskGeometry, r.geometry);
  form.setSensitive("BuildCreate_Geometry", r.geometry);
  form.setSensitive(kBuildBlocking, r.blocking);
  // With -1 the blocking number keeps the state it had, so models 1, 2 and 4 do not touch it.
  // Model 3 enables it, and Build_Blocking can change that afterwards.
  if (r.number >= 0) form.setSensitive(kBuildBlockingInteger, r.number == 1);
  cmdSetNodeModel(job, model);
}

void Build_Blocking(BuilderJob& job, int kind) {
  // The blocking number can be edited for kind 2 only; for other kinds the field is disabled.
  job.form().setSensitive(kBuildBlockingInteger, kind == 2);
  cmdSetBlocking(job, kind);
}

// Turns one text of task ids per node into geometry text: {"0 1", "2,3"} becomes "{(0,1)(2,3)}".
// Ids may stand on nodes in any order, but each may appear once in the whole geometry and together
// they must run from 0 without a gap. *geometry is written only on success. An empty node list
// fails, because task 0 is then missing.
int builder_geometry_text(const std::vector<std::string>& nodes, std::string* geometry, std::string* error) {
  // Shared by all nodes, so a repeated id is found even when its two uses are on different nodes.
  // Being sorted, the set also gives the largest id as its last element.
  std::set<long long> seen;
  std::string out = "{";
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Nodes are counted from 1 in the messages, while the vector index starts at 0.
    const int node = static_cast<int>(i) + 1;
    const std::string& text = nodes[i];
    bool digit = false;
    for (char c : text) digit = digit || isdigit(static_cast<unsigned char>(c));
    if (!digit) {
      *error = builder_format(XQ_MSG_BUILD_GEOM_NO_TASK, node);
      return -1;
    }
    out += '(';
    bool first = true;
    for (size_t p = 0; p < text.size();) {
      // Any character that is not a digit separates ids, so blanks, commas and other signs work
      // alike: "4, 5;6" reads as 4, 5 and 6.
      if (!isdigit(static_cast<unsigned char>(text[p]))) {
        ++p;
        continue;
      }
      size_t e = p;
      while (e < text.size() && isdigit(static_cast<unsigned char>(text[e]))) ++e;
      std::string word = text.substr(p, e - p);
      errno = 0;
      long long id = strtoll(word.c_str(), nullptr, 10);
      // Beyond any count of tasks: the ids below it are reported missing (a bounded list).
      if (errno == ERANGE) id = LLONG_MAX;
      // Duplicates are judged by value, so "1" and "01" clash. The output keeps the digits as
      // typed.
      if (!seen.insert(id).second) {
        *error = builder_format(XQ_MSG_BUILD_GEOM_DUPLICATE_ID, static_cast<int>(id), node);
        return -1;
      }
      if (!first) out += ',';
      out += word;
      first = false;
      p = e;
    }
    out += ')';
  }
  out += '}';
  // The ids must be 0 .. the largest without a gap (0 alone when none was given).
  long long largest = seen.empty() ? 0 : *seen.rbegin();
  std::string missing;
  size_t listed = 0;
  // For the ids 0 and 3 this collects "1 2 ". The cap ends the loop as well as the text: with 0
  // and 5000 it lists 1 to 1000, adds "... " at 1001 and stops, so a huge largest id is not
  // counted up to.
  for (long long id = 0; id <= largest; ++id) {
    if (seen.count(id)) continue;
    if (listed == kMaxMissingListed) {
      missing += "... ";
      break;
    }
    missing += std::to_string(id) + " ";
    ++listed;
  }
  if (!missing.empty()) {
    *error = builder_format(XQ_MSG_BUILD_GEOM_MISSING, missing.c_str());
    return -1;
  }
  *geometry = out;
  return 0;
}

int Build_Save_Geometry(BuilderJob& job, const std::vector<std::string>& nodes) {
  BuilderForm& form = job.form();
  std::string geometry, error;
  if (builder_geometry_text(nodes, &geometry, &error) != 0) {
    form.showError(kGeometryWindow, error, kHelpGeometry);
    return -1;
  }
  // The field and the job get the same text, and both are left alone when the check above fails.
  form.setField(kBuildTaskGeometry, geometry);
  cmdSetTaskGeometry(job, geometry.c_str());
  form.popdownDialog(kGeometryWindow);
  return 0;
}

// ---- network -----------------------------------------------------------------------------------

void sensitize_protocol(BuilderJob& job, int protocol, bool on) {
  BuilderForm& form = job.form();
  const BuilderNetHandles& h = builder_net_handles(protocol);
  form.setSensitive(section_handle(protocol, "CBlabel"), on);
  form.setSensitive(h.adapter, on);
  form.setSensitive(section_handle(protocol, "radiolabel"), on);
  form.setSensitive(section_handle(protocol, "radio"), on);
  form.setSensitive(section_handle(protocol, "text"), on);
}

// Reacts to a protocol's check button. Turning it on while an adapter requirement is in force puts
// the toggle back to off and leaves the section and the job's network data unchanged.
void bldProtocol_cb(BuilderJob& job, int protocol, bool on) {
  const BuilderNetHandles& h = builder_net_handles(protocol);
  if (on && adapter_conflict(job)) {
    job.form().setToggle(h.check, false, false);
    show_adapter_conflict(job);
    return;
  }
  sensitize_protocol(job, protocol, on);
  // Turning a protocol off also clears its network data from the job. Turning it on just enables
  // the section, so the user still has to fill it in.
  if (!on) cmdClearNet(job, h.protocol);
}

// Switches between separate MPI and ZCOM sections and one combined section. The combined form uses
// the MPI section, protocol 0, under the label "MPI_ZCOM", so the ZCOM check button and its
// section are disabled meanwhile.
void bldMPI_ZCOM_cb(BuilderJob& job, bool on) {
  BuilderForm& form = job.form();
  if (on && adapter_conflict(job)) {
    form.setToggle(kBuilderMpiZcomToggle, false, false);
    show_adapter_conflict(job);
    return;
  }
  cmdSetNetMPI_ZCOM(job, on ? 1 : 0);
  const BuilderNetHandles& mpi = builder_net_handles(0);
  const BuilderNetHandles& zcom = builder_net_handles(1);
  form.setLabel(mpi.check, on ? "MPI_ZCOM" : "MPI");
  form.setSensitive(zcom.check, !on);
  // When the combined form ends, the ZCOM section is enabled only if its own check button is on,
  // which brings it back in line with that toggle.
  sensitize_protocol(job, 1, on ? false : form.getToggle(zcom.check));
}

// Resets one protocol's section to empty: check button and radio buttons off, text fields blank,
// section disabled. The name must be exactly "MPI" or "ZCOM"; a null or other name is just traced.
// Nothing is done when no adapters are configured.
void clear_protocol(BuilderJob& job, const char* name) {
  if (builder_info.adapters.empty()) return;
  int protocol = -1;
  if (name && std::strcmp(name, "MPI") == 0) protocol = 0;
  if (name && std::strcmp(name, "ZCOM") == 0) protocol = 1;
  if (protocol < 0) {
    xqorva_dprintf(XQ_TRACE, 0, "Cannot clear radio buttons for unknown protocol %s\n", name ? name : "");
    return;
  }
  BuilderForm& form = job.form();
  const BuilderNetHandles& h = builder_net_handles(protocol);
  form.setToggle(h.check, false, false);
  sensitize_protocol(job, protocol, false);
  form.setField(h.adapter, "");
  form.setField(h.instances, "");
  form.setField(h.rcxtblocks, "");
  for (const char* t : {h.shared, h.not_shared, h.ip, h.us, h.low, h.average, h.high}) form.setToggle(t, false, false);
}

const std::vector<std::string>& builder_tvb_user_items() {
  // adapt2net_cb compares its item with the first two strings literally, so a change of wording
  // here must be made there too. The third item matches neither and makes that callback return
  // without action.
  static const std::vector<std::string> items = {"network.MPI", "network.ZCOM", "Nothing; Ignore it"};
  return items;
}

// Null until someone installs a handler; build_confirm_tvb_user does nothing in that case, so a
// build without a dialog for this question can still call it.
void (*builder_confirm_tvb_user_hook)(BuilderJob& job) = nullptr;

void build_confirm_tvb_user(BuilderJob& job) {
  if (builder_confirm_tvb_user_hook) builder_confirm_tvb_user_hook(job);
}

void adapt2net_cb(BuilderJob& job, const std::string& item) {
  int which = -1;
  if (item == "network.MPI") which = 0;
  if (item == "network.ZCOM") which = 1;
  if (which < 0) return;
  xq_msg(XQ_MSG, &XQ_MSG_BUILD_NETWORK_FROM_ADAPTER, "tvb_user");
  build_set_network(job, which, "css0,us", "file", 1);
}

// ---- clusters ----------------------------------------------------------------------------------

std::string builder_cluster_text(const std::vector<string>& names, const std::vector<bool>& on, bool any) {
  // "any" overrides the single selections. Otherwise each chosen name is followed by a blank:
  // alpha and gamma chosen out of three give "alpha gamma ", and no choice gives "".
  if (any) return "any";
  std::string out;
  for (size_t i = 0; i < names.size() && i < on.size(); ++i)
    if (on[i]) out += std::string(names[i].c_str()) + " ";
  return out;
}

void bld_cluster_select_cb(BuilderJob& job, const std::string& text) { cmdSetCluster(job, text.c_str()); }

void cluster_select_cb(BuilderJob& job, const std::string& text) { bldSubmitCluster(job, text.c_str()); }

// "any" is recognised in any case, and a null or empty cluster gives the plain label.
// builder_submit_title follows the same three cases, so the two should be changed together.
std::string builder_submit_label(const char* cluster) {
  if (cluster && strcasecmp(cluster, "any") == 0) return builder_format(XQ_LABEL_SUBMIT_ANY);
  if (cluster == nullptr || *cluster == '\0') return builder_format(XQ_LABEL_SUBMIT);
  return builder_format(XQ_LABEL_SUBMIT_TO, cluster);
}

std::string builder_submit_title(const char* cluster) {
  if (cluster && strcasecmp(cluster, "any") == 0) return builder_format(XQ_TITLE_SUBMIT_ANY);
  if (cluster == nullptr || *cluster == '\0') return builder_format(XQ_TITLE_SUBMIT_JOB);
  return builder_format(XQ_TITLE_SUBMIT_TO, cluster);
}

// A null cluster only clears the stored choice and opens nothing, whereas an empty string opens
// the dialog with the plain title. The stored choice is cleared before cluster is read, so cluster
// must not point into job.submit_cluster.
void bldSubmitCluster(BuilderJob& job, const char* cluster) {
  job.submit_cluster.clear();
  if (cluster == nullptr) return;
  job.submit_cluster = cluster;
  BuilderForm& form = job.form();
  form.setLabel(kSubmitWindow, builder_submit_title(cluster));
  form.popdownDialog(kSubmitWindow);
  form.raiseDialog(kSubmitWindow);
}

const char* builder_cluster_window(bool input) { return input ? "ClusterInput" : "ClusterOutput"; }

namespace {

// Gives the input and output file lists one shape, so the code below need not be written twice.
// files, count and slots are references, so changes go straight into the proc and the job, and a
// ClusterList must not outlive them.
struct ClusterList {
  std::vector<string>& files;
  int& count;
  int& slots;
  const char* field;
};

ClusterList cluster_list(BuilderJob& job, bool input) {
  BuilderProc& p = cur(job);
  if (input) return {p.cluster_input_files, p.cluster_input_count, job.cluster_infile_slots, "BuildClusterInput"};
  return {p.cluster_output_files, p.cluster_output_count, job.cluster_outfile_slots, "BuildClusterOutput"};
}

// Text made up of spaces and tabs alone counts as not filled in.
bool filled(const std::string& s) { return s.find_first_not_of(" \t") != std::string::npos; }

}  // namespace

// Opens the file dialog from the builder's one-line field. The field text is handed to the command
// first and the list is read after that, so the dialog shows what the command stored.
int Build_Cluster_Files(BuilderJob& job, bool input) {
  BuilderForm& form = job.form();
  std::string field = form.getField(input ? "BuildClusterInput" : "BuildClusterOutput");
  if (input)
    cmdSetClusterIn(job, field.c_str());
  else
    cmdSetClusterOut(job, field.c_str());
  ClusterList list = cluster_list(job, input);
  // Makes room for the entries plus one spare: 5 entries with 3 slots raise slots to 6 and the
  // function returns 7. With 2 entries and 3 slots, slots stays 3 and 4 is returned.
  if (list.count > list.slots) list.slots = list.count + 1;
  const char* window = builder_cluster_window(input);
  form.raiseDialog(window);
  for (int i = 0; i < list.count && i < static_cast<int>(list.files.size()); ++i)
    form.setClusterFile(window, i, list.files[i].c_str());
  return (list.count > list.slots ? list.count : list.slots) + 1;
}

// Stores the dialog rows as "local,remote" entries. A row with both halves blank is skipped and
// later pairs move up, so (a,b), blank, (c,d) becomes "a,b" and "c,d". A row with one half filled
// stops the loop and the save fails, but the pairs before it are already stored and counted in the
// job.
int Build_Save_Cluster_Files(BuilderJob& job, bool input,
                             const std::vector<std::pair<std::string, std::string>>& rows) {
  BuilderForm& form = job.form();
  ClusterList list = cluster_list(job, input);
  const char* window = builder_cluster_window(input);
  // Grown before the loop so that files[count++] stays in range, as count cannot exceed the number
  // of rows.
  if (list.files.size() < rows.size()) list.files.resize(rows.size());
  int count = 0;
  int result = 0;
  for (const auto& [local, remote] : rows) {
    bool l = filled(local), r = filled(remote);
    if (l && r) {
      list.files[count++] = (local + "," + remote).c_str();
    } else if (l || r) {
      result = -1;
      break;
    }
  }
  // Entries past count are emptied and not removed. The vector may therefore be longer than the
  // list, and count tells how many entries are in use.
  for (size_t i = count; i < list.files.size(); ++i) list.files[i].clear();
  list.count = count;
  if (result != 0) {
    form.showError(window, builder_format(XQ_MSG_BUILD_CLUSTER_FILE_PAIR), kHelpClusterFiles[input ? 1 : 0]);
    return -1;
  }
  // The entries in order from row 1, the rows after them emptied.
  for (int i = 0; i < static_cast<int>(rows.size()); ++i)
    form.setClusterFile(window, i, i < count ? list.files[i].c_str() : "");
  // The builder's own field has room for one entry, so it shows the first pair, or nothing when
  // the list is empty.
  form.setField(list.field, count > 0 ? list.files[0].c_str() : "");
  form.popdownDialog(window);
  return 0;
}

// Splits a stored entry back into its local and remote halves. Commas, spaces and tabs all
// separate and runs of them count once, so "a, b" gives "a" and "b". A missing half comes back as
// "", and a third or later part is ignored.
std::pair<std::string, std::string> builder_split_cluster_entry(const std::string& entry) {
  std::vector<std::string> parts;
  std::string word;
  for (char c : entry) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!word.empty()) parts.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) parts.push_back(word);
  return {parts.size() > 0 ? parts[0] : "", parts.size() > 1 ? parts[1] : ""};
}

// ---- MCM options and Gridframe -------------------------------------------------------------------

void sensitize_MCMbtn(BuilderJob& job, bool on) { job.form().setSensitive(kBuildMCMopts, on); }

namespace {
void set_toggles(BuilderJob& job, std::initializer_list<const char*> names, int k) {
  if (!job.form().windowExists(kMcmWindow)) return;
  int i = 0;
  // Turns on the toggle at position k and turns the others off. A k outside the list, such as -1,
  // leaves the whole group off.
  for (const char* t : names) job.form().setToggle(t, i++ == k, false);
}
}  // namespace

void set_mcm_mem_toggles(BuilderJob& job, int code) {
  set_toggles(job, {"MCM_MEM_REQ", "MCM_MEM_PREF", "MCM_MEM_NONE"}, code);
}
void set_mcm_sni_toggles(BuilderJob& job, int code) {
  // The three groups share one run of codes: 0 to 2 memory, 3 to 5 SNI, 6 and 7 allocation.
  // Subtracting the group's first code gives the position, so code 4 selects MCM_SNI_PREF. A
  // negative code means no choice.
  set_toggles(job, {"MCM_SNI_REQ", "MCM_SNI_PREF", "MCM_SNI_NONE"}, code < 0 ? -1 : code - 3);
}
void set_mcm_alloc_toggles(BuilderJob& job, int code) {
  set_toggles(job, {"MCM_DISTRIBUTE", "MCM_ACCUMULATE"}, code < 0 ? -1 : code - 6);
}

void Build_MCMopts(BuilderJob& job) {
  sensitize_MCMbtn(job, true);
  // The dialog is raised before its toggles are set, since set_toggles does nothing while the
  // window does not exist.
  job.form().raiseDialog(kMcmWindow);
  const BuilderProc& p = cur(job);
  set_mcm_mem_toggles(job, p.mcm_mem);
  set_mcm_sni_toggles(job, p.mcm_sni);
  set_mcm_alloc_toggles(job, p.mcm_alloc);
}

void Build_GF_Select(BuilderJob& job, int kind) {
  // size, shape, partition, connection, rotate
  static const bool rows[4][5] = {
      {false, false, false, false, false},
      {true, false, false, true, false},
      {false, true, false, true, true},
      {false, false, true, false, false},
  };
  const bool* r = rows[kind >= 1 && kind <= 3 ? kind : 0];
  BuilderForm& form = job.form();
  const char* names[5] = {"size", "shape", "partition", "connection", "rotate"};
  // The names follow the column order of the rows table, so both must change together. Kind 2, for
  // instance, enables shape, connection and rotate.
  for (int i = 0; i < 5; ++i) form.setSensitive(gridframe_handle(names[i]), r[i]);
  cmdSetGFRequest(job, kind);
}

// ---- class chooser -------------------------------------------------------------------------------

bool builder_class_choices(BuilderJob& /*job*/, std::vector<std::string>* names) {
  std::string out;
  if (!xq_runner().capture("qvclass 2>&1", out)) out.clear();
  // Two lines or fewer count as no classes to choose from, and a failed command is treated the
  // same because its output was emptied. *names is then left untouched.
  if (builder_class_count_lines(out) <= 2) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_NO_CLASS_CHOICES);
    return false;
  }
  std::string long_out;
  if (!xq_runner().capture("qvclass -l 2>&1", long_out)) long_out.clear();
  *names = builder_class_names(long_out);
  return true;
}

void class_selected_cb(BuilderJob& job, const std::string& item) {
  job.form().setField("BuildClass", first_word(item));
}

// Returns the detail lines for the class named by the item's first word. An empty result also
// produces a message, so the caller need not report it again.
std::vector<std::string> class_details_cb(BuilderJob& /*job*/, const std::string& item) {
  std::vector<std::string> lines = cmdClassDetails(first_word(item).c_str());
  if (lines.empty()) xq_msg(XQ_MSG, &XQ_MSG_BUILD_NO_CLASS_DETAILS);
  return lines;
}
