/*
 * Moves the job builder's form into the current step, checking values on the way, and resets the
 * form. press_enter walks the field tables and hands texts to the cmdSet functions, which store
 * them in the step, report bad ones and set found_errors. Checks that compare two inputs also read
 * the other input straight from the form. The saw_ flags keep an error dialog from appearing twice
 * in one commit, so press_enter clears them before and after its pass. Builder_Clear empties the
 * inputs and ends with set_default_toggles.
 */
#include "qorva_monitor/builder/core/BuilderChecks.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qorva_monitor/builder/core/BuilderDialogs.h"
#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderGeometry.h"
#include "qorva_monitor/builder/core/BuilderText.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"

namespace {

// Texts of other catalogue sets that the checks show.
const XqMessage kResetRestart{
    2, 288,
    "Because the values yes or interval for Checkpoint and no for Restart conflict, Restart has "
    "been reset to yes."};
const XqMessage kMultipleAdapters{30, 4,
                                  "%1$s: 2544-853 The default scheduler does not support multiple adapter "
                                  "requirements.\n"};

constexpr const char* kNodesWindow = "Nodes";
constexpr const char* kCkptWindow = "Ckpt";
constexpr const char* kGridframeWindow = "Gridframe";
constexpr const char* kNetworkWindow = "Network";

// The step being edited; BuilderProcs must point to one before the setters are called.
BuilderProc& cur(BuilderJob& job) { return *job.BuilderProcs; }

bool empty_text(const char* v) { return v == nullptr || *v == '\0'; }

// A dialog check: raise the window that holds the field, show the error there once per commit
// (the flag), mark the job as erroneous.
void dialog_check(BuilderJob& job, int& flag, const char* window, const std::string& text, int help) {
  if (flag == 0) {
    job.form().raiseDialog(window);
    job.form().showError(window, text, help);
    flag = 1;
  }
  // Set even when the dialog was already shown: the flag limits the display, not the counting of
  // the error.
  job.found_errors = 1;
}

// The number a form field holds, and whether it holds one (leading digits after blanks).
bool field_number(BuilderJob& job, const char* handle, long* out) {
  std::string t = job.form().getField(handle);
  const char* p = t.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  // strtol gives 0 for text without digits, so this test separates a typed 0 from no number. "+4"
  // gives 4 and " 12abc" gives 12, while "- 3" and an empty field return false and leave *out as
  // the caller set it.
  if (!std::isdigit(static_cast<unsigned char>(*p)) &&
      !((*p == '+' || *p == '-') && std::isdigit(static_cast<unsigned char>(p[1]))))
    return false;
  *out = std::strtol(p, nullptr, 10);
  return true;
}

bool field_empty(BuilderJob& job, const char* handle) {
  std::string t = job.form().getField(handle);
  return t.find_first_not_of(" \t") == std::string::npos;
}

void clear_once_flags(BuilderJob& job) {
  job.saw_XEMSG089 = job.saw_XEMSG181 = job.saw_XEMSG182 = job.saw_XEMSG192 = 0;
  job.saw_XEMSG103 = job.saw_XEMSG117 = job.saw_XEMSG118 = job.saw_XINFO125 = 0;
}

// The protocol a network toggle name addresses ("*MPI_US" -> MPI), and its value ("US").
bool split_net_toggle(const char* toggle, bool* mpi, std::string* value) {
  if (toggle == nullptr) return false;
  // The split is at the first underscore, so "*MPI_not_shared" gives MPI and "not_shared". Text
  // after a blank in the value is dropped, and an unknown protocol returns before either output is
  // written.
  const char* us = std::strchr(toggle, '_');
  if (us == nullptr) return false;
  std::string proto(toggle, us - toggle);
  if (!proto.empty() && proto[0] == '*') proto.erase(0, 1);
  if (proto == "MPI")
    *mpi = true;
  else if (proto == "ZCOM")
    *mpi = false;
  else
    return false;
  const char* rest = us + 1;
  const char* end = std::strchr(rest, ' ');
  *value = end ? std::string(rest, end - rest) : std::string(rest);
  return true;
}

void sensitize_level(BuilderJob& job, bool mpi, bool on) {
  // Handle set 0 belongs to MPI and set 1 to ZCOM, here and in the functions below.
  const BuilderNetHandles& h = builder_net_handles(mpi ? 0 : 1);
  job.form().setSensitive(h.level, on);
  job.form().setSensitive(h.rcxtblocks, on);
}

// Instances: empty clears, "max" is kept, a number above 0 is kept.
void set_instances(BuilderJob& job, string& field, const char* v) {
  if (empty_text(v)) {
    field.clear();
    return;
  }
  // "MAX" passes in any case, and "4x" passes for its leading 4 and is stored as typed. "0", "-2"
  // and "many" are refused, and the field then keeps its earlier value.
  if (strcasecmp(v, "max") != 0 && builder_leading_int(v) <= 0) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_INSTANCES, v);
    job.found_errors = 1;
    return;
  }
  set_string(field, v);
}

void set_rcxt(BuilderJob& job, string& field, const string& mode, const char* v) {
  if (empty_text(v)) {
    field.clear();
    return;
  }
  // The mode must already be stored when this runs. Any mode but US, an unset one included, gives
  // a message and leaves the field alone, but does not mark the job as erroneous.
  if (mode != "US") {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_RCXT_WITH_IP);
    return;
  }
  if (builder_leading_int(v) <= 0) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_RCXT_BLOCKS, v);
    job.found_errors = 1;
    return;
  }
  set_string(field, v);
}

// The Gridframe setters use this to ignore inputs of a request kind that is not selected: kind 1
// is a size, 2 a shape and 3 a partition.
bool is_gridframe_request(BuilderJob& job, int kind) {
  return cur(job).job_type_code == 2 && cur(job).gf_request == kind;
}

bool digits_only(const char* v) {
  if (empty_text(v)) return false;
  for (const char* p = v; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// Commits one field row: a text row hands the input's text to its setter; a combo box row
// hands its text as a selection would (an item, the blank item, or for the editable boxes a
// typed text); radio rows commit on the user's change only.
void commit_row(BuilderJob& job, const BuilderFieldRow& row) {
  switch (row.kind) {
    case BuilderFieldKind::Text:
      if (row.text_setter) row.text_setter(job, job.form().getField(row.handle).c_str());
      break;
    case BuilderFieldKind::DropDown: {
      std::string text = job.form().getField(row.handle);
      // A blank text counts as a match, so that an earlier selection can be cleared by a commit.
      bool matched = text.find_first_not_of(' ') == std::string::npos;
      for (const char* item : row.items)
        if (text == item) matched = true;
      // A drop-down list only ever shows one of its items; a text that is none of them is
      // left out of the commit rather than reported on every commit.
      if (matched) builder_combo_selected(job, row, text, true);
      break;
    }
    case BuilderFieldKind::Combo: {
      // The editable boxes (Group, Rset) hand whatever they show, typed or chosen.
      std::string text = job.form().getField(row.handle);
      // A cleared box holds a single blank, put there by clear_rows; the setter must see that as
      // empty text.
      if (row.text_setter) row.text_setter(job, text.find_first_not_of(' ') == std::string::npos ? "" : text.c_str());
      break;
    }
    case BuilderFieldKind::Radio:
    case BuilderFieldKind::Push: break;
  }
}

void commit_table(BuilderJob& job, const std::vector<BuilderFieldRow>& rows) {
  for (const BuilderFieldRow& row : rows) commit_row(job, row);
}

// The option rows and inputs of a protocol's section after its selection.
void commit_net_options(BuilderJob& job, int protocol) {
  const BuilderNetHandles& h = builder_net_handles(protocol);
  // The mode setter numbers both protocols in one range: MPI IP is 0 and US is 1, ZCOM IP is 2 and
  // US is 3.
  int base = protocol == 0 ? 0 : 2;
  if (job.form().getToggle(h.ip)) cmdSetNetMode1(job, base);
  if (job.form().getToggle(h.us)) cmdSetNetMode1(job, base + 1);
  // Levels are numbered the same way in threes, so ZCOM with high gives 3 + 2 = 5.
  int lbase = protocol == 0 ? 0 : 3;
  if (job.form().getToggle(h.low)) cmdSetNetSClass1(job, lbase);
  if (job.form().getToggle(h.average)) cmdSetNetSClass1(job, lbase + 1);
  if (job.form().getToggle(h.high)) cmdSetNetSClass1(job, lbase + 2);
  // Handled after the mode toggles, because set_rcxt decides by the mode they have just stored.
  std::string rcxt = job.form().getField(h.rcxtblocks);
  if (protocol == 0)
    cmdSetMpiRcxtBlocks(job, rcxt.c_str());
  else
    cmdSetZcomRcxtBlocks(job, rcxt.c_str());
}

void clear_rows(BuilderJob& job, const std::vector<BuilderFieldRow>& rows) {
  for (const BuilderFieldRow& row : rows) {
    if (row.kind == BuilderFieldKind::Text)
      job.form().setField(row.handle, "");
    else if (row.kind == BuilderFieldKind::DropDown || row.kind == BuilderFieldKind::Combo)
      job.form().setField(row.handle, " ");
    // Inputs attached to a toggle are emptied here; the toggles themselves are reset in
    // set_default_toggles.
    for (const BuilderToggleRow& t : row.toggles)
      if (t.child_handle) job.form().setField(t.child_handle, "");
  }
}

}  // namespace

// "12abc" gives 12, while "abc", empty text and null give 0, so a caller that must tell a typed 0
// from no number has to look at the text itself.
long builder_leading_int(const char* text) {
  if (text == nullptr) return 0;
  return std::strtol(text, nullptr, 10);
}

// ---- priority ------------------------------------------------------------------------------

void cmdSetPriority(BuilderJob& job, const char* v) {
  if (empty_text(v)) return;
  long n = builder_leading_int(v);
  // Tells a typed zero from text that is no number: "0" and "+00" consist of these characters
  // alone and store priority 0, while "abc" also converts to 0 but is refused.
  bool other = std::strspn(v, " +-0") != std::strlen(v);
  if (n < 0 || (n == 0 && other)) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_PRIORITY, v);
    // A stored priority of 0 or more stays in force after bad input, and the user is told so. The
    // job is erroneous only when there is none to fall back on.
    if (cur(job).user_priority >= 0)
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_PREVIOUS_PRIORITY, static_cast<long>(cur(job).user_priority));
    else
      job.found_errors = 1;
    return;
  }
  // Too large a value is lowered with a message and not treated as an error: "250" stores 100.
  if (n > 100) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_MAX_PRIORITY, v);
    n = 100;
  }
  cur(job).user_priority = static_cast<int>(n);
}

// ---- nodes, tasks, blocking ------------------------------------------------------------------

void cmdSetMinNode(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  if (empty_text(v)) {
    // -1 means that no minimum is given, which is different from the 0 stored for bad input below.
    p.min_nodes = -1;
    return;
  }
  long n = builder_leading_int(v);
  if (n <= 0) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_MIN_NODES, v);
    // Zero, or text without a leading number, replaces the old value by 0; a negative number
    // leaves it unchanged. Both mark the job as erroneous.
    if (n == 0) p.min_nodes = 0;
    job.found_errors = 1;
    return;
  }
  long max_field = 0;
  // The stored maximum can be older than what the form shows, so both must be below the new
  // minimum. With minimum 8 and stored maximum 4, a field showing 10 raises nothing, while one
  // showing 4 opens the dialog. An unset maximum (-1) passes the stored test and leaves the
  // decision to the field.
  if (p.node_model == 1 && p.max_nodes != 0 && p.max_nodes < n && field_number(job, kBuildMaxNodes, &max_field) &&
      max_field < n)
    dialog_check(job, job.saw_XEMSG089, kNodesWindow, XQ_MSG_BUILD_MIN_ABOVE_MAX.text, 199);
  p.min_nodes = static_cast<int>(n);
}

void cmdSetMaxNode(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  if (empty_text(v)) {
    p.max_nodes = -1;
    return;
  }
  long n = builder_leading_int(v);
  if (n <= 0) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_MAX_NODES, v);
    if (n == 0) p.max_nodes = 0;
    job.found_errors = 1;
    return;
  }
  long min_field = 0;
  // The mirror of the check in cmdSetMinNode, with the same flag, so one commit shows the conflict
  // once whichever setter finds it first. Here an unset minimum (-1) is never above n and ends the
  // test.
  if (p.node_model == 1 && p.min_nodes != 0 && p.min_nodes > n && field_number(job, kBuildMinNodes, &min_field) &&
      min_field > n)
    dialog_check(job, job.saw_XEMSG089, kNodesWindow, XQ_MSG_BUILD_MIN_ABOVE_MAX.text, 199);
  p.max_nodes = static_cast<int>(n);
}

void cmdSetTasksPerNode(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  if (empty_text(v)) {
    p.tasks_per_node.clear();
    return;
  }
  long n = builder_leading_int(v);
  if (n <= 0) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_TASKS_PER_NODE, v);
    // The rejected text is stored for zero or a missing number; after a negative number the
    // earlier text stays.
    if (n == 0) set_string(p.tasks_per_node, v);
    job.found_errors = 1;
    return;
  }
  set_string(p.tasks_per_node, v);
}

void cmdSetTotalTasks(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  if (empty_text(v)) {
    p.total_tasks.clear();
    // In node model 3 the tasks are given out by blocking, which needs a total, so an empty field
    // is an error there and allowed elsewhere.
    if (p.node_model == 3)
      dialog_check(job, job.saw_XEMSG182, kNodesWindow,
                   builder_format(XQ_MSG_BUILD_ALSO_SPECIFY, "Blocking", "Total Tasks"), 219);
    return;
  }
  long n = builder_leading_int(v);
  if (n < 1) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_TOTAL_TASKS, v);
    if (n == 0) set_string(p.total_tasks, v);
    job.found_errors = 1;
    return;
  }
  set_string(p.total_tasks, v);
  if (p.node_model == 3) {
    long b = 0;
    // Blocking 8 with a total of 4 opens the dialog. This model then returns, since the node
    // limits below do not apply to it.
    if (field_number(job, kBuildBlockingInteger, &b) && b > n)
      dialog_check(job, job.saw_XEMSG181, kNodesWindow,
                   builder_format(XQ_MSG_BUILD_BLOCKING_EXCEEDS, static_cast<int>(b), v), 220);
    return;
  }
  long min_field = 0, max_field = 0;
  bool has_min = field_number(job, kBuildMinNodes, &min_field);
  bool has_max = !field_empty(job, kBuildMaxNodes) && field_number(job, kBuildMaxNodes, &max_field);
  long m;
  // The total is held against the larger of the two node fields, a missing minimum counting as 1.
  // With minimum 2, maximum 6 and a total of 4, m is 6 and the job is erroneous; with neither
  // field filled there is nothing to compare.
  if (has_max)
    m = std::max(has_min ? min_field : 1L, max_field);
  else if (has_min)
    m = min_field;
  else
    return;
  if (n < m) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_NODES_EXCEED_TASKS, static_cast<int>(m), v);
    job.found_errors = 1;
  }
}

void cmdSetBlockingInteger(BuilderJob& job, const char* v) {
  BuilderProc& p = cur(job);
  if (!empty_text(v)) {
    long b = builder_leading_int(v);
    long total = 0;
    if (!field_empty(job, kBuildTotalTasks)) {
      // The result can be ignored: when the field holds no number, total stays 0 and a positive
      // blocking number is reported as too large.
      field_number(job, kBuildTotalTasks, &total);
      if (total >= b) {
        set_string(p.blocking, v);
        return;
      }
      std::string tt = job.form().getField(kBuildTotalTasks);
      // cmdSetTotalTasks can find the same mismatch earlier in the commit; the shared flag keeps
      // it to one dialog.
      dialog_check(job, job.saw_XEMSG181, kNodesWindow,
                   builder_format(XQ_MSG_BUILD_BLOCKING_EXCEEDS, static_cast<int>(b), tt.c_str()), 220);
    } else {
      dialog_check(job, job.saw_XEMSG182, kNodesWindow,
                   builder_format(XQ_MSG_BUILD_ALSO_SPECIFY, "Blocking", "Total Tasks"), 219);
    }
  } else if (p.blocking_kind == 2) {
    dialog_check(job, job.saw_XEMSG192, kNodesWindow, XQ_MSG_BUILD_BLOCKING_REQUIRED.text, 221);
  }
  // Reached after the dialogs too, so the step keeps what the user typed while found_errors marks
  // it as wrong.
  set_string(p.blocking, v);
}

void cmdSetTaskGeometry(BuilderJob& job, const char* v) {
  // Null is checked as empty text. A geometry that fails the check leaves the stored one in place.
  if (build_check_geometry(job, v ? v : "", 0) == 0) set_string(cur(job).task_geometry, v);
}

// ---- network options -----------------------------------------------------------------------

void cmdSetNetUsage1(BuilderJob& job, int index) {
  BuilderProc& p = cur(job);
  switch (index) {
    case 0: p.mpi_usage = "shared"; break;
    case 1: p.mpi_usage = "not_shared"; break;
    case 2: p.zcom_usage = "shared"; break;
    case 3: p.zcom_usage = "not_shared"; break;
    default: break;
  }
}

void cmdSetNetMode1(BuilderJob& job, int index) {
  BuilderProc& p = cur(job);
  if (index < 0 || index > 3) return;
  bool mpi = index < 2;
  bool us = index % 2 == 1;
  (mpi ? p.mpi_mode : p.zcom_mode) = us ? "US" : "IP";
  // The level and rcxt block inputs can be used just with US, so they follow the mode.
  sensitize_level(job, mpi, us);
}

void cmdSetNetSClass1(BuilderJob& job, int index) {
  static const char* const kLevels[] = {"low", "average", "high"};
  BuilderProc& p = cur(job);
  if (index < 0 || index > 5) return;
  (index < 3 ? p.mpi_level : p.zcom_level) = kLevels[index % 3];
}

void cmdSetNetUsage(BuilderJob& job, const char* toggle) {
  bool mpi = false;
  std::string value;
  if (!split_net_toggle(toggle, &mpi, &value)) return;
  set_string(mpi ? cur(job).mpi_usage : cur(job).zcom_usage, value.c_str());
}

void cmdSetNetMode(BuilderJob& job, const char* toggle) {
  bool mpi = false;
  std::string value;
  if (!split_net_toggle(toggle, &mpi, &value)) return;
  set_string(mpi ? cur(job).mpi_mode : cur(job).zcom_mode, value.c_str());
  sensitize_level(job, mpi, value != "IP");
}

void cmdSetNetSClass(BuilderJob& job, const char* toggle) {
  bool mpi = false;
  std::string value;
  if (!split_net_toggle(toggle, &mpi, &value)) return;
  const string& mode = mpi ? cur(job).mpi_mode : cur(job).zcom_mode;
  // The message does not stop the choice: the level is stored anyway. An empty mode means that
  // none is chosen yet and gives no message.
  if (!mode.empty() && mode != "US") xq_msg(XQ_MSG, &XQ_MSG_BUILD_LEVEL_WITH_IP);
  set_string(mpi ? cur(job).mpi_level : cur(job).zcom_level, value.c_str());
}

void cmdSetMpiInstances(BuilderJob& job, const char* v) { set_instances(job, cur(job).mpi_instances, v); }
void cmdSetZcomInstances(BuilderJob& job, const char* v) { set_instances(job, cur(job).zcom_instances, v); }
void cmdSetMpiRcxtBlocks(BuilderJob& job, const char* v) {
  set_rcxt(job, cur(job).mpi_rcxtblocks, cur(job).mpi_mode, v);
}
void cmdSetZcomRcxtBlocks(BuilderJob& job, const char* v) {
  set_rcxt(job, cur(job).zcom_rcxtblocks, cur(job).zcom_mode, v);
}

// ---- Gridframe -----------------------------------------------------------------------------

void cmdSetGFSize(BuilderJob& job, const char* v) {
  if (!is_gridframe_request(job, 1) || empty_text(v)) return;
  // atoi alone would accept "4x" as 4; the digit test turns it, like "-4", into 0, which is
  // reported below. The size is stored in either case.
  int n = digits_only(v) ? std::atoi(v) : 0;
  cur(job).gf_size = n;
  if (n < 1) {
    job.form().raiseDialog(kGridframeWindow);
    if (job.saw_XEMSG118 == 0) {
      job.form().showError(kGridframeWindow, builder_format(XQ_MSG_BUILD_BAD_GF_SIZE, v), 303);
      job.saw_XEMSG118 = 1;
      job.found_errors = 1;
    }
  }
}

void cmdSetGFShape(BuilderJob& job, const char* v) {
  if (!is_gridframe_request(job, 2)) return;
  std::string text = v ? v : "";
  std::string parts[3];
  size_t start = 0;
  // Splits at x or X: "4x2X8" gives 4, 2 and 8. "4x2" leaves the third part empty, which becomes 0
  // and is reported, and anything after a third separator is ignored.
  for (int i = 0; i < 3; ++i) {
    if (start > text.size()) break;
    size_t x = text.find_first_of("xX", start);
    parts[i] = text.substr(start, x == std::string::npos ? std::string::npos : x - start);
    if (x == std::string::npos) break;
    start = x + 1;
  }
  int n[3];
  for (int i = 0; i < 3; ++i) n[i] = std::atoi(parts[i].c_str());
  xqorva_dprintf(XQ_TRACE, 0, "x=%s y=%s z=%s ; X=%d Y=%d Z=%d.\n", parts[0].c_str(), parts[1].c_str(),
                 parts[2].c_str(), n[0], n[1], n[2]);
  for (int i = 0; i < 3; ++i) cur(job).gf_shape[i] = n[i];
  if ((n[0] < 1 || n[1] < 1 || n[2] < 1) && job.saw_XEMSG117 == 0) {
    job.form().raiseDialog(kGridframeWindow);
    job.form().showError(kGridframeWindow, builder_format(XQ_MSG_BUILD_BAD_GF_SHAPE, text.c_str()), 304);
    job.saw_XEMSG117 = 1;
    job.found_errors = 1;
  }
}

void cmdSetGFPartition(BuilderJob& job, const char* v) {
  if (!is_gridframe_request(job, 3)) return;
  set_string(cur(job).gf_partition, v);
}

// ---- checkpoint ----------------------------------------------------------------------------

void cmdCheckCkptFileDir(BuilderJob& job, const char* directory, const char* file) {
  if (empty_text(file)) return;
  std::string full;
  // An absolute file name stands by itself, and the directory is not used.
  if (file[0] == '/') {
    full = file;
  } else {
    std::string prefix, dir;
    bool absolute_dir = false;
    if (!empty_text(directory)) {
      dir = directory;
      if (dir.back() != '/') dir += '/';
      absolute_dir = dir[0] == '/';
    }
    // A relative or missing directory is put below the class's checkpoint directory or, when that
    // is empty, the step's initial directory. With initial directory "/home/job", directory "ck"
    // and file "f1" the path is "/home/job/ck/f1".
    if (!absolute_dir) {
      prefix = xq_get_class_ckpt_dir(cur(job).class_.c_str()).c_str();
      if (prefix.empty()) prefix = cur(job).initialdir.c_str();
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    }
    full = prefix + dir + file;
  }
  // A path with a "$(" variable can change length when the variable is replaced, so it is reported
  // from 246 characters on. At 250 characters such a path gets the notice, while a plain path
  // passes until it exceeds 255. Both reports mark the job as erroneous.
  if (full.find("$(") != std::string::npos && full.size() > 245) {
    if (job.saw_XINFO125 == 0) {
      job.form().raiseDialog(kCkptWindow);
      job.form().showInfo(kCkptWindow, "info", builder_format(XQ_MSG_BUILD_CKPT_PATH_MAY_EXCEED, full.c_str()), 238);
      job.saw_XINFO125 = 1;
      job.found_errors = 1;
    }
  } else if (full.size() > 255) {
    if (job.saw_XEMSG103 == 0) {
      job.form().raiseDialog(kCkptWindow);
      job.form().showError(kCkptWindow, builder_format(XQ_MSG_BUILD_CKPT_PATH_EXCEEDS, full.c_str()), 239);
      job.saw_XEMSG103 = 1;
      job.found_errors = 1;
    }
  }
}

void bldManageCkpt(BuilderJob& job) {
  BuilderProc& p = cur(job);
  BuilderForm& form = job.form();
  bool gridframe = p.job_type_code == 2;
  if (p.checkpoint != 0 && !gridframe) {
    form.setSensitive(kBuildCkptButton, true);
    // Checkpointing and a Restart of no exclude each other, so Restart is switched to yes in the
    // form and the step, and the user is told. It is then locked, which keeps the conflict from
    // coming back while checkpointing is on.
    if (p.restart == "no") {
      form.setToggle("Restart_no", false, false);
      form.setToggle("Restart_yes", true, true);
      p.restart = "yes";
      form.showInfo(kBuilderWindow, "Reset_restart", kResetRestart.text, 237);
    }
    form.setSensitive(kBuildRestart, false);
    return;
  }
  // Without checkpointing the dialog is still needed for a step that restarts from a checkpoint.
  // Otherwise its button is disabled and the window closed, so that it does not stay open without
  // use.
  bool on = p.restart_from_ckpt == "yes" && !gridframe;
  form.setSensitive(kBuildCkptButton, on);
  if (!on) form.popdownDialog(kCkptWindow);
  form.setSensitive(kBuildRestart, true);
}

// ---- network selection and the form commit --------------------------------------------------

int is_net_set(BuilderJob& job) {
  // The network toggles count just for job type 1 and with at least one adapter; otherwise the
  // answer is 0 whatever they show.
  if (cur(job).job_type_code != 1 || builder_info.adapter_count == 0) return 0;
  return job.form().getToggle(builder_net_handles(0).check) || job.form().getToggle(builder_net_handles(1).check) ? 1
                                                                                                                  : 0;
}

int set_get_net(BuilderJob& job, const char* protocol) {
  int which = -1;
  if (protocol && std::strcmp(protocol, "MPI") == 0) which = 0;
  if (protocol && std::strcmp(protocol, "ZCOM") == 0) which = 1;
  if (which < 0) {
    xqorva_dprintf(XQ_TRACE, 0, "An unknown network protocol %s was used.\n", protocol ? protocol : "");
    return 1;
  }
  cmdSetNet(job, protocol);
  const BuilderNetHandles& h = builder_net_handles(which);
  std::string adapter = job.form().getField(h.adapter);
  // A selected protocol needs an adapter. The return comes before usage and instances are read, so
  // those keep their earlier values.
  if (adapter.find_first_not_of(' ') == std::string::npos) {
    job.form().raiseDialog(kNetworkWindow);
    job.form().showError(kNetworkWindow, XQ_MSG_BUILD_NO_ADAPTER.text, 190);
    job.found_errors = 1;
    return 1;
  }
  if (which == 0)
    cmdSetMPINetType(job, adapter.c_str());
  else
    cmdSetZCOMNetType(job, adapter.c_str());
  int base = which == 0 ? 0 : 2;
  if (job.form().getToggle(h.shared)) cmdSetNetUsage1(job, base);
  if (job.form().getToggle(h.not_shared)) cmdSetNetUsage1(job, base + 1);
  std::string inst = job.form().getField(h.instances);
  if (which == 0)
    cmdSetMpiInstances(job, inst.c_str());
  else
    cmdSetZcomInstances(job, inst.c_str());
  return 0;
}

// The return value counts the network sections that failed, from 0 to 2. Errors in other fields
// show in found_errors alone, so a caller has to look at both.
int press_enter(BuilderJob& job) {
  job.found_errors = 0;
  clear_once_flags(job);
  for (const BuilderFieldRow* row : builder_basic_fields_shown(!config_info.mcluster_name.empty()))
    commit_row(job, *row);
  commit_table(job, builder_requirement_fields());
  commit_table(job, builder_preference_fields());
  commit_table(job, builder_limit_fields());
  commit_table(job, builder_node_fields());
  commit_table(job, builder_gridframe_fields());
  cmdSetBlockingInteger(job, job.form().getField(kBuildBlockingInteger).c_str());
  int failed = 0;
  bool mpi = job.form().getToggle(builder_net_handles(0).check);
  if (mpi) {
    failed += set_get_net(job, "MPI");
    commit_net_options(job, 0);
  }
  if (job.form().getToggle(builder_net_handles(1).check)) {
    // Two protocols under the default scheduler are an error, but ZCOM is still committed, so its
    // own errors are reported in the same pass.
    if (mpi && strcasecmp(config_info.sched_type.c_str(), "QV_DEFAULT") == 0) {
      xq_msg(XQ_MSG, &kMultipleAdapters, xq_program_name());
      job.found_errors = 1;
    }
    failed += set_get_net(job, "ZCOM");
    commit_net_options(job, 1);
  }
  commit_table(job, builder_ckpt_fields());
  // Cleared again so that a setter called after the commit can show its dialog; found_errors stays
  // for the caller.
  clear_once_flags(job);
  return failed;
}

// ---- form reset ----------------------------------------------------------------------------

void clear_cluster_files(BuilderJob& job, const char* window, int rows) {
  // These windows may not have been created, and then there are no rows to empty.
  if (!job.form().windowExists(window)) return;
  for (int i = 0; i < rows; ++i) job.form().setClusterFile(window, i, "");
}

void Builder_Clear(BuilderJob& job) {
  BuilderForm& form = job.form();
  clear_cluster_files(job, "ClusterInput", job.cluster_infile_slots);
  clear_cluster_files(job, "ClusterOutput", job.cluster_outfile_slots);
  for (const BuilderFieldRow* row : builder_basic_fields_shown(!config_info.mcluster_name.empty())) {
    if (row->kind == BuilderFieldKind::Text)
      form.setField(row->handle, "");
    else if (row->kind == BuilderFieldKind::DropDown || row->kind == BuilderFieldKind::Combo)
      form.setField(row->handle, " ");
  }
  clear_rows(job, builder_requirement_fields());
  for (const string& r : builder_info.resources) form.setField(builder_resource_handle(r.c_str()), "");
  clear_rows(job, builder_preference_fields());
  clear_rows(job, builder_limit_fields());
  clear_rows(job, builder_node_fields());
  clear_rows(job, builder_ckpt_fields());
  clear_rows(job, builder_gridframe_fields());
  form.setField(kBuildBlockingInteger, "");
  form.setToggle(kBuilderMpiZcomToggle, false, false);
  for (int protocol = 0; protocol < 2; ++protocol) {
    const BuilderNetHandles& h = builder_net_handles(protocol);
    form.setToggle(h.check, false, false);
    form.setField(h.adapter, "");
    form.setField(h.instances, "");
    form.setField(h.rcxtblocks, "");
    for (const char* t : {h.shared, h.not_shared, h.ip, h.us, h.low, h.average, h.high})
      form.setToggle(t, false, false);
  }
  if (form.windowExists("Script")) form.setField("BuildScript", "");
  clear_once_flags(job);
  set_default_toggles(job);
}

// Relies on the job type being the first row of builder_radio_fields(): its toggles are set by
// comparing their values with the step's job_type_code.
void set_default_toggles(BuilderJob& job) {
  BuilderForm& form = job.form();
  auto all_off = [&form](const std::vector<BuilderFieldRow>& rows) {
    for (const BuilderFieldRow& row : rows)
      for (const BuilderToggleRow& t : row.toggles) form.setToggle(t.name, false, false);
  };
  all_off(builder_radio_fields());
  all_off(builder_radio_fields_b());
  all_off(builder_node_fields());
  all_off(builder_gridframe_fields());
  for (const char* t : {"MCM_MEM_REQ", "MCM_MEM_PREF", "MCM_MEM_NONE", "MCM_SNI_REQ", "MCM_SNI_PREF", "MCM_SNI_NONE",
                        "MCM_DISTRIBUTE", "MCM_ACCUMULATE"})
    form.setToggle(t, false, false);
  // The job type is the step's, whatever the other choices are reset to.
  for (const BuilderToggleRow& t : builder_radio_fields()[0].toggles)
    form.setToggle(t.name, t.value == job.BuilderProcs->job_type_code, false);
  // Set after the groups above are switched off, so that a default belonging to one of them stays
  // on.
  form.setToggle("Notify_Complete", true, false);
  form.setToggle("Restart_no", true, false);
  form.setToggle("Checkpoint_no", true, false);
  // The Gridframe dialog's request to none, which also stores request kind 0.
  Build_GF_Select(job, 0);
}
