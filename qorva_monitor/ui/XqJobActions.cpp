/*
 * Carries out the job menu: changing, moving, binding, ordering, showing, sorting and filtering
 * the jobs in the list. An entry that asks something about the selected jobs reads the list's
 * selection, remembers the jobs by id, and when the answer comes puts the selection back over the
 * current rows before it sends or shows anything. This is needed because a refresh in between may
 * have replaced cmd_ProcList, leaving the indices in cmd_SelectedItems on other jobs. Filtering
 * works on shared state instead: JobSelect records the new filter code before it asks for the
 * text, and a cancelled or refused answer puts the previous code back.
 */
#include "qorva_monitor/ui/XqJobActions.h"

#include <Xm/Xm.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qorva_monitor/core/XqCommands.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqFormat.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqQueryParms.h"
#include "qorva_monitor/core/XqSenders.h"
#include "qvapi/api/DataSpec.h"
#include "qvapi/api/qvapi.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqMainWindow.h"
#include "qorva_monitor/ui/XqSortWindows.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

constexpr int kRefreshLaterMs = 1000;
// Checkpoint commands get seven seconds before the list is read again, where the other entries use
// one.
constexpr int kCheckpointRefreshMs = 7000;
// Passed as the last argument of the command senders; the entry picks the value that goes with its
// command, for example kAdministrator for "qvhold -s".
constexpr int kOwner = 1, kAdministrator = 2, kOwnerOrAdmin = 3;

// The menu entries carry a small number in the callback's client data pointer itself; nothing is
// dereferenced.
int arg(XtPointer data) { return static_cast<int>(reinterpret_cast<intptr_t>(data)); }

// The selected jobs by id, so an answer given after a refresh still acts on the jobs that were
// selected when the question was asked (the refresh replaces the rows and their order).
struct JobId {
  // Host, job and step together identify a row; the numbers alone are not compared without the
  // host.
  std::string host;
  int job, step;
};
std::vector<JobId> snapshot() {
  std::vector<JobId> ids;
  for (int index : cmd_SelectedItems) {
    // An index that no longer fits the row list is skipped rather than read.
    if (index < 0 || index >= static_cast<int>(cmd_ProcList.size())) continue;
    const qproc& r = *cmd_ProcList[index];
    // Copies the values out of the row, so the id remains usable after the row has been replaced.
    ids.push_back({r.host.c_str(), r.job_number, r.step_number});
  }
  return ids;
}
// Makes the snapshot the selection again over the current rows; jobs gone are left out.
void restore(const std::vector<JobId>& ids) {
  cmd_SelectedItems.clear();
  for (const JobId& id : ids) {
    // A job selected in row 2 that a refresh moved to row 5 comes back as index 5. The result
    // follows the order of ids, and the search stops at the first matching row.
    for (size_t i = 0; i < cmd_ProcList.size(); ++i) {
      const qproc& r = *cmd_ProcList[i];
      if (r.job_number == id.job && r.step_number == id.step && id.host == r.host.c_str()) {
        cmd_SelectedItems.push_back(static_cast<int>(i));
        break;
      }
    }
  }
  // The count is a separate variable that other code tests instead of the vector's size, so both
  // must change together.
  cmd_N_SelectedItems = static_cast<int>(cmd_SelectedItems.size());
}

// The selection taken quietly (entries that also run without one).
void take_selection() {
  // Without a list widget the selection stays as it was. The row strings are converted because the
  // toolkit call takes standard strings.
  if (job_status) tkGetSelectedItems(job_status, xq_std_lines(cmd_ProcStrings));
}

// Asks (when the prompt resource is on), then runs send over the jobs selected now.
void confirm_then(const XqMessage& title, const XqMessage& question, std::function<void()> send) {
  // Taken before the question opens; by the time of the answer the indices may belong to other
  // jobs.
  std::vector<JobId> ids = snapshot();
  // With the Prompt resource off this runs at once and restore merely rebuilds the same selection,
  // so callers need no separate path.
  xq_confirm(title, question, [ids, send = std::move(send)] {
    restore(ids);
    send();
  });
}

// Asks for a text, then runs send with it over the jobs selected now.
void ask_then(int label, const XqMessage& title, int help, XtCallbackProc filter, long filter_data,
              std::function<void(const std::string&)> send) {
  // Same order as in confirm_then: remember the jobs, ask, restore, send. Cancel has no handler
  // here, so it just closes the prompt.
  std::vector<JobId> ids = snapshot();
  TkPromptSpec spec;
  spec.label = label;
  spec.title = xq_text(title);
  spec.help = help;
  spec.filter = filter;
  // A number packed into the pointer for the filter, not the address of anything.
  spec.filter_data = reinterpret_cast<XtPointer>(filter_data);
  // An empty answer is passed on to send as well; a caller that wants to refuse it has to test for
  // it.
  tkPrompt(toplevel, spec, [ids, send = std::move(send)](const std::string& text) {
    restore(ids);
    send(text);
  });
}

void all_jobs(const std::string& prefix, int kind) { cmdSendJobCommand(prefix, true, true, false, kind); }
void per_step(const std::string& prefix, int kind) { cmdSendJob1by1Command(prefix, true, true, false, kind); }

// A Modify entry: ask, then one qvmodify per selected step with the typed value as one word.
struct ModifyEntry {
  int label;
  XqMessage title;
  int help;
  XtCallbackProc filter;
  long filter_data;
  // Ends where the typed value is to follow: in a blank, as in "qvmodify -c ", or in an equals
  // sign, as in "qvmodify -k gf_size=".
  const char* command;
};
void modify(const ModifyEntry& e) {
  if (!xq_job_selection()) return;
  // The entry is a temporary of the caller and is gone when the prompt is answered, so the lambda
  // keeps its own copy of the command.
  std::string command = e.command;
  ask_then(e.label, e.title, e.help, e.filter, e.filter_data, [command](const std::string& text) {
    per_step(xq_job_command_prefix(command.c_str(), text.c_str()), kOwner);
    xq_refresh_jobs_later(kRefreshLaterMs);
  });
}

// Takes an empty result as failure and reports it with the given message instead of opening an
// empty window.
void show(const XqLines& lines, int help, const XqMessage& failure) {
  if (lines.empty()) {
    xq_msg(XQ_MSG, &failure);
    return;
  }
  tkStringsPopup(lines, nullptr, help);
}

// ---- Selection ------------------------------------------------------------------------------

const XqMessage XQ_TITLE_SELECT_USER{34, 52, "Select by User"};
const XqMessage XQ_TITLE_SELECT_MACHINE{34, 53, "Select by Machine"};
const XqMessage XQ_TITLE_SELECT_JOB{34, 55, "By Job ID"};
const XqMessage XQ_TITLE_SELECT_GROUP{34, 54, "Select by Group"};
const XqMessage XQ_TITLE_SELECT_BY_JOBID{34, 176, "Select by Job ID"};
// select_job_id fills in the placeholder itself, so a translated text must keep it exactly as
// written here to show the typed id.
const XqMessage XQ_TEXT_BAD_JOBID{34, 175, "The selection is not changed. %1$s is not a valid job identifier."};
const XqMessage XQ_TITLE_ORDER_USER{34, 56, "Order by User"};
const XqMessage XQ_TITLE_MOVE{34, 144, "Move Job to Another Cluster"};
const XqMessage XQ_LABEL_MOVE{34, 145, "Select Target Cluster"};
const XqMessage XQ_TITLE_RESUSE_HOST{34, 124, "Resource Use Statistics on Host"};
const XqMessage XQ_LABEL_RESUSE_HOST{34, 123, "Select a host or blank for no host"};

void select_failed() { JobResetSelect(); }

// The user, host and group handlers: text into *stored on success.
void select_text(const std::string& text, string* stored, const XqMessage& empty) {
  // JobSelect has already switched to the new filter code, so each refusal in this function must
  // put the old one back.
  if (text.empty()) {
    JobResetSelect();
    xq_msg(XQ_MSG, &empty);
    return;
  }
  // Only text that opens with a parenthesis goes through regcheck; a nonzero result refuses it.
  if (text[0] == '(' && regcheck(text.c_str()) != 0) {
    JobResetSelect();
    xq_msg(XQ_MSG, &XQ_MSG_SELECT_UNCHANGED);
    return;
  }
  // The text is stored only after it has been parsed successfully, so the next prompt is preset
  // with the last accepted answer. No message is issued here on failure.
  if (!cmdParseQueryParms(text.c_str())) {
    select_failed();
    return;
  }
  *stored = text.c_str();
  xq_refresh_jobs();
}

void select_job_id(const std::string& text) {
  if (text.empty()) {
    JobResetSelect();
    xq_msg(XQ_MSG, &XQ_MSG_SELECT_NO_JOB);
    return;
  }
  // Unlike the other filters, a bad job id is answered in a dialogue that names the text that was
  // typed.
  if (!cmdParseQueryParms(text.c_str())) {
    JobResetSelect();
    std::string shown = xq_text(XQ_TEXT_BAD_JOBID);
    // The placeholder is four characters long: typing "abc" turns "%1$s is not a valid" into "abc
    // is not a valid". A catalogue text without the placeholder is shown unchanged.
    std::string::size_type at = shown.find("%1$s");
    if (at != std::string::npos) shown.replace(at, 4, text);
    tkInformationDialogue(toplevel, "select_by_jobid", xq_text(XQ_TITLE_SELECT_BY_JOBID), shown.c_str(), nullptr,
                          nullptr, 6);
    return;
  }
  JobSelectionString = text.c_str();
  xq_refresh_jobs();
}

// ---- Sorting --------------------------------------------------------------------------------

int g_sort_primary = -1;
// As for the primary order, -1 means that no code has been handled yet. The two are kept apart, so
// the same code can be chosen on both sides.
int g_sort_secondary = -1;

// Doubles as the list of codes sort_side accepts: null makes it stop before any sorting.
const char* sort_trace(int code) {
  switch (code) {
    case 0: return "owner called\n";
    case 1: return "time called\n";
    case 2: return "usage called\n";
    case 3: return "class called\n";
    case 4: return "submitting host called\n";
    case 5: return "priority called\n";
    case 8: return "state called\n";
    case 13: return "running machine called\n";
    case 16: return "no sort called\n";
    case 17: return "group called\n";
    case 18: return "dispatch order called\n";
    default: return nullptr;
  }
}

void redraw_jobs() {
  if (job_status) tkListRefresh(job_status, xq_std_lines(cmd_ProcStrings));
}

void sort_side(int code, bool primary) {
  int& memory = primary ? g_sort_primary : g_sort_secondary;
  // Choosing the same code again does nothing, not even a redraw. As the code is remembered before
  // it is checked, a repeated unknown code is dropped here too.
  if (code == memory) return;
  memory = code;
  xqorva_dprintf(XQ_TRACE, 0, primary ? "JobSort by (%d)\n" : "Secondary JobSort by (%d)\n", code);
  const char* trace = sort_trace(code);
  if (!trace) {
    xqorva_dprintf(XQ_TRACE, 0, "unknown called\n");
    return;
  }
  xqorva_dprintf(XQ_TRACE, 0, "%s", trace);
  // The side that is not being changed is passed as -1: primary code 3 calls with (3, -1),
  // secondary code 3 with (-1, 3).
  cmdResortJobList(primary ? code : -1, primary ? -1 : code);
  // These orders are the query's own: only a new answer shows them.
  if (code == 18 || (primary && code == XQ_NO_SORT)) xq_refresh_jobs();
  // Puts the row strings as they stand now into the list widget.
  redraw_jobs();
}

struct SortLine {
  // Matched by value, not by position; -1 is the line for no order chosen and 16 the one for no
  // sort.
  int code;
  const XqMessage* primary;
  const XqMessage* secondary;
};
const SortLine kSortLines[] = {
    {0, &XQ_MSG_JOB_SORT_P_OWNER, &XQ_MSG_JOB_SORT_S_OWNER},
    {1, &XQ_MSG_JOB_SORT_P_TIME, &XQ_MSG_JOB_SORT_S_TIME},
    {2, &XQ_MSG_JOB_SORT_P_USAGE, &XQ_MSG_JOB_SORT_S_USAGE},
    {5, &XQ_MSG_JOB_SORT_P_PRIORITY, &XQ_MSG_JOB_SORT_S_PRIORITY},
    {3, &XQ_MSG_JOB_SORT_P_CLASS, &XQ_MSG_JOB_SORT_S_CLASS},
    {17, &XQ_MSG_JOB_SORT_P_GROUP, &XQ_MSG_JOB_SORT_S_GROUP},
    {4, &XQ_MSG_JOB_SORT_P_MACHINE, &XQ_MSG_JOB_SORT_S_MACHINE},
    {8, &XQ_MSG_JOB_SORT_P_STATE, &XQ_MSG_JOB_SORT_S_STATE},
    {13, &XQ_MSG_JOB_SORT_P_RUNMACH, &XQ_MSG_JOB_SORT_S_RUNMACH},
    {18, &XQ_MSG_JOB_SORT_P_DISPATCH, &XQ_MSG_JOB_SORT_S_DISPATCH},
    {-1, &XQ_MSG_JOB_SORT_P_NONE, &XQ_MSG_JOB_SORT_S_NONE},
    {16, &XQ_MSG_JOB_SORT_NO_SORT, &XQ_MSG_JOB_SORT_S_NO_SORT},
};
// Null for a code without a line; xq_show_job_sort then reports the number itself.
const SortLine* sort_line(int code) {
  for (const SortLine& l : kSortLines)
    if (l.code == code) return &l;
  return nullptr;
}

// The confirmation texts of the preemption controls (set 34).
const XqMessage kPreemptQuestions[] = {
    {34, 118, "Preempt selected jobs.  Are you sure?"},
    {34, 119, "Resume selected preempted jobs.  Are you sure?"},
    {34, 120, "Prevent preemption of selected job.  Are you sure?"},
    {34, 131, "Undo prevent preemption of selected job.  Are you sure?"},
    {34, 135, "Preempt selected jobs using suspend.  Are you sure?"},
    {34, 136, "Preempt selected jobs using vacate.  Are you sure?"},
    {34, 137, "Preempt selected jobs using remove.  Are you sure?"},
    {34, 138, "Preempt selected jobs using system hold.  Are you sure?"},
    {34, 139, "Preempt selected jobs using user hold.  Are you sure?"},
};
// Searches by message number because the numbers have gaps (118 to 120, 131, 135 to 139) and
// cannot serve as an index.
const XqMessage* preempt_question(int number) {
  for (const XqMessage& m : kPreemptQuestions)
    if (m.number == number) return &m;
  return nullptr;
}

}  // namespace

bool xq_job_selection() {
  // Reads the list widget again, so the count tested next reflects what is highlighted now.
  // Entries that need a job call this first and stop on false, with the message already given.
  take_selection();
  if (cmd_N_SelectedItems == 0) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_JOBS_SELECTED);
    return false;
  }
  return true;
}

// The pointers belong to cmd_ProcList and last no longer than its rows, so use them at once and
// never keep them for a later answer. Indices outside the list are left out.
std::vector<const qproc*> xq_selected_jobs() {
  std::vector<const qproc*> jobs;
  for (int index : cmd_SelectedItems)
    if (index >= 0 && index < static_cast<int>(cmd_ProcList.size())) jobs.push_back(cmd_ProcList[index].get());
  return jobs;
}

// ---- Changing jobs ------------------------------------------------------------------------

void JobCancel(Widget, XtPointer, XtPointer) {
  if (!xq_job_selection()) return;
  confirm_then(XQ_TITLE_CANCEL_JOB, XQ_ASK_CANCEL, [] {
    all_jobs("qvcancel ", kOwnerOrAdmin);
    xq_refresh_jobs_later(kRefreshLaterMs);
  });
}

void JobPriority(Widget, XtPointer, XtPointer) {
  if (!xq_job_selection()) return;
  // Static because the inner prompt may open long after JobPriority has returned.
  static const XqMessage title{34, 51, "Priority"};
  confirm_then(XQ_TITLE_ACTIONS, XQ_ASK_PRIORITY, [] {
    // Runs after the confirmation has restored the selection, so ask_then takes its second
    // snapshot from the right jobs and carries them over to the typed priority.
    ask_then(73, title, 85, tkDgto, 1, [](const std::string& text) {
      all_jobs(xq_priority_prefix(text.c_str()), kOwner);
      xq_refresh_jobs_later(kRefreshLaterMs);
    });
  });
}

void JobHold(Widget, XtPointer data, XtPointer) {
  struct Hold {
    const XqMessage* question;
    const char* command;
    int kind;
  };
  static const Hold kHolds[] = {
      {&XQ_ASK_HOLD, "qvhold ", kOwnerOrAdmin},
      {&XQ_ASK_SYSHOLD, "qvhold -s", kAdministrator},
      {&XQ_ASK_RELEASE, "qvhold -r", kOwnerOrAdmin},
  };
  const int which = arg(data);
  // Checked before the value indexes the table: 0 holds, 1 places a system hold, 2 releases.
  if (which < 0 || which > 2) return;
  if (!xq_job_selection()) return;
  const Hold& h = kHolds[which];
  // Capturing by reference works because the table is static; the entry is still there when the
  // question is answered.
  confirm_then(XQ_TITLE_HOLD, *h.question, [&h] {
    all_jobs(h.command, h.kind);
    xq_refresh_jobs_later(kRefreshLaterMs);
  });
}

// This and the following entries differ only in their data; modify does the selecting, asking and
// sending. The first number is the prompt label, the one after the title the help topic.
void JobModCpus(Widget, XtPointer, XtPointer) {
  modify({231, {34, 113, "Consumable Cpus"}, 232, tkDgto, 0, "qvmodify -c "});
}
void JobModMemory(Widget, XtPointer, XtPointer) {
  modify({233, {34, 114, "Consumable Memory"}, 234, tkDgto, 0, "qvmodify -m "});
}
// No filter is given, so the prompt falls back to tkAscio instead of the tkDgto used by the
// numeric entries.
void JobModClass(Widget, XtPointer, XtPointer) {
  modify({250, {34, 127, "Class Name"}, 251, nullptr, 0, "qvmodify -C "});
}
void JobModAccount(Widget, XtPointer, XtPointer) {
  modify({252, {34, 128, "Account Number"}, 253, nullptr, 0, "qvmodify -a "});
}
void JobModGfSize(Widget, XtPointer, XtPointer) {
  modify({281, {34, 159, "Modify Gridframe Size"}, 282, nullptr, 0, "qvmodify -k gf_size="});
}
void JobModGfShape(Widget, XtPointer, XtPointer) {
  modify({283, {34, 160, "Modify Gridframe Shape"}, 284, nullptr, 0, "qvmodify -k gf_shape="});
}
void JobModGfConnection(Widget, XtPointer, XtPointer) {
  modify({285, {34, 161, "Modify Gridframe Connection"}, 286, nullptr, 0, "qvmodify -k gf_connection="});
}
void JobModGfRotate(Widget, XtPointer, XtPointer) {
  modify({287, {34, 162, "Modify Gridframe Rotate"}, 288, nullptr, 0, "qvmodify -k gf_rotate="});
}
void JobModGfPartition(Widget, XtPointer, XtPointer) {
  modify({289, {34, 163, "Modify Gridframe Partition"}, 290, nullptr, 0, "qvmodify -k gf_partition="});
}
void JobModExtWC(Widget, XtPointer, XtPointer) {
  modify({254, {34, 129, "Extendd Wallclock limits"}, 255, tkDgto, 1, "qvmodify -W "});
}
void JobModQSysprio(Widget, XtPointer, XtPointer) {
  modify({261, {34, 140, "Modify Job Priority"}, 260, tkDgto, 1, "qvmodify -s "});
}

void JobCkpt(Widget, XtPointer data, XtPointer) {
  static const char* const kCommands[] = {"qvckpt", "qvckpt -k", "qvckpt -u"};
  const int which = arg(data);
  // The entry numbers start at 1, so 3 picks index 2, "qvckpt -u"; other values are ignored before
  // the table is read.
  if (which < 1 || which > 3) return;
  if (!xq_job_selection()) return;
  // qvckpt itself answers when checkpointing is off (2512-049 per step).
  per_step(kCommands[which - 1], kOwner);
  // No question was asked, so the command went out within this callback and the selection needed
  // no snapshot.
  xq_refresh_jobs_later(kCheckpointRefreshMs);
}

void JobUnBind(Widget, XtPointer, XtPointer) {
  if (!xq_job_selection()) return;
  all_jobs("qvbind -r ", kOwner);
  xq_refresh_jobs_later(kRefreshLaterMs);
}

void JobModify(Widget, XtPointer data, XtPointer) {
  const int type = arg(data);
  // The table entry supplies the number of the question; an unknown type ends here silently.
  const XqPreemptEntry* e = xq_preempt_entry(type);
  if (!e) return;
  if (!xq_job_selection()) return;
  // The one-job controls refuse a wider selection before asking anything.
  if (type >= 3 && type <= 6 && cmd_N_SelectedItems > 1) {
    xq_msg(XQ_MSG, &XQ_MSG_MORE_THAN_ONE_JOB);
    return;
  }
  // Without a matching question nothing is sent, so a new preemption entry also needs its text in
  // kPreemptQuestions.
  const XqMessage* question = preempt_question(e->confirmText);
  if (!question) return;
  // Only the type is captured; the jobs come back through the restored selection, which
  // cmdJobModifySend is called on.
  confirm_then(XQ_TITLE_PREEMPTION, *question, [type] {
    cmdJobModifySend(type);
    xq_refresh_jobs_later(kRefreshLaterMs);
  });
}

void JobOrderUser(Widget, XtPointer data, XtPointer) {
  const int kind = arg(data);
  // Tested before the prompt opens, so other users get the message without typing anything first.
  if (!Is_Tovlan_Administrator) {
    xq_msg(XQ_MSG, &XQ_MSG_ORDER_USERS_ADMIN_ONLY);
    return;
  }
  TkPromptSpec spec;
  spec.label = 77;
  spec.title = xq_text(XQ_TITLE_ORDER_USER);
  spec.help = 89;
  // Uses tkPrompt directly because the entry works on typed user names, not on selected jobs, and
  // has nothing to restore.
  tkPrompt(toplevel, spec, [kind](const std::string& users) {
    if (users.empty()) {
      xq_msg(XQ_MSG, &XQ_MSG_ORDER_NO_USER);
      return;
    }
    cmdJobOrderUser(users.c_str(), kind);
    xq_refresh_jobs_later(kRefreshLaterMs);
  });
}

void JobOrderProc(Widget, XtPointer data, XtPointer) {
  take_selection();
  // Called whether or not a job is selected; the selection is read beforehand without a message.
  cmdJobOrderProc(arg(data));
  xq_refresh_jobs_later(kRefreshLaterMs);
}

void JobMove(Widget, XtPointer, XtPointer) {
  if (!xq_job_selection()) return;
  // With a single cluster there is no target to offer, so the box is not opened.
  if (config_info.cluster_list.size() == 1) {
    xq_msg(XQ_MSG, &XQ_MSG_ONE_CLUSTER);
    return;
  }
  TkChoices c;
  c.name = "cluster_select";
  c.title = xq_text(XQ_TITLE_MOVE);
  c.list_label = xq_text(XQ_LABEL_MOVE);
  // Leaves out the cluster the monitor is in, ignoring case: with "C1" as the current one and a
  // list of c1 and c2, only c2 is offered.
  for (const string& cluster : config_info.cluster_list)
    if (strcasecmp(cluster.c_str(), config_info.mcluster_name.c_str()) != 0) c.items.emplace_back(cluster.c_str());
  c.help = 267;
  std::vector<JobId> ids = snapshot();
  // must_match stays off, so a typed name that is not in the list is sent as well. The " -j" has
  // to follow the cluster name, ahead of what the sender adds.
  c.ok = [ids](Widget, const std::string& cluster) {
    restore(ids);
    cmdSendJob1by1(xq_job_command_prefix("qvmovejob -C ", cluster.c_str()) + " -j", true, true, false, kAdministrator);
    xq_refresh_jobs_later(kRefreshLaterMs);
  };
  tkCreateChoicesBox(toplevel, c);
}

void JobBind(Widget, XtPointer, XtPointer) {
  if (!xq_job_selection()) return;
  XqQuerySource& source = xq_query_source();
  // From here on the query has to be given back with deallocate on each way out, the error returns
  // included.
  QV_ELEMENT query = source.query(7);
  if (query == nullptr) {
    xq_msg(XQ_MSG, &XQ_MSG_RESERVATION_DATA_ERROR);
    xqorva_dprintf(XQ_TRACE, 0, "qv_query(RESERVATIONS) did not return an object.\n ");
    return;
  }
  int rc = source.setRequest(query, 1, nullptr, 0);
  if (rc == -1) {
    xq_msg(XQ_MSG, &XQ_MSG_RESERVATION_DATA_ERROR);
    xqorva_dprintf(XQ_TRACE, 0, "qv_set_request for RESERVATIONS error is %1$ld.\n", static_cast<long>(rc));
    source.deallocate(query);
    return;
  }
  int count = 0, err = 0;
  QV_ELEMENT obj = source.getObjs(query, 2, CM_connected.c_str(), &count, &err);
  // Code -6 and an answer without objects both mean that there is nothing to bind to, which is
  // reported differently from a failed query.
  if (err == -6 || (err == 0 && (obj == nullptr || count == 0))) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_RESERVATIONS);
    source.deallocate(query);
    return;
  }
  if (err != 0) {
    xq_msg(XQ_MSG, &XQ_MSG_RESERVATION_DATA_ERROR);
    xqorva_dprintf(XQ_TRACE, 0, "qv_get_objs error is %1$ld.\n", static_cast<long>(err));
    source.deallocate(query);
    return;
  }
  TkChoices c;
  // The step to the next object sits in the loop header, so a continue skips one unreadable
  // reservation and the rest are still listed.
  for (; obj != nullptr; obj = source.nextObj(query)) {
    int state = 0;
    if ((rc = qv_get_data(obj, QvDataSpec::ReservationGetStatus, &state)) != 0) {
      xqorva_dprintf(XQ_TRACE, 0, "JobBind: rc = %ld trying to get reservation status.\n", static_cast<long>(rc));
      continue;
    }
    // Completed and cancelled reservations take no more jobs.
    if (state == 4 || state == 5) continue;
    char* id = nullptr;
    if ((rc = qv_get_data(obj, QvDataSpec::ReservationGetId, &id)) != 0 || id == nullptr) {
      xqorva_dprintf(XQ_TRACE, 0, "JobBind: rc = %ld trying to get reservation ID.\n", static_cast<long>(rc));
      continue;
    }
    // Shortens the text in place, before it is copied into the list. The id is owned here once it
    // has been fetched, so it is freed after the copy.
    xq_trunc_reservation_id(id, 24);
    c.items.emplace_back(id);
    std::free(id);
  }
  // The items are copies by now, so the query can go before the box opens. If every reservation
  // was skipped, the box shows an empty list and must_match turns any answer away.
  source.deallocate(query);
  static const XqMessage title{34, 134, "Bind to Reservation"};
  static const XqMessage list_label{34, 133, "Select a Reservation ID"};
  c.name = "Res_ID_selection";
  c.title = xq_text(title);
  c.list_label = xq_text(list_label);
  // Needed because the text field accepts typing; an id that is not listed goes to no_match, which
  // gives a message and leaves the box open.
  c.must_match = true;
  c.help = 258;
  // The snapshot is taken just before the box opens, as the reservation may be chosen after a
  // refresh.
  std::vector<JobId> ids = snapshot();
  c.ok = [ids](Widget, const std::string& reservation) {
    restore(ids);
    all_jobs(xq_job_command_prefix("qvbind -R ", reservation.c_str()), kOwner);
    xq_refresh_jobs_later(kRefreshLaterMs);
  };
  c.no_match = [](Widget, const std::string&) { xq_msg(XQ_MSG, &XQ_MSG_NO_SUCH_RESERVATION); };
  tkCreateChoicesBox(toplevel, c);
}

// ---- Details --------------------------------------------------------------------------------

void JobDetails(Widget, XtPointer, XtPointer) {
  if (!xq_job_selection()) return;
  show(cmdJobDetails(xq_selected_jobs()), 61, XQ_MSG_NO_JOB_DETAILS);
}

void JobExDetails(Widget, XtPointer, XtPointer) {
  if (!xq_job_selection()) return;
  // JobExStatus uses the same formatter with false as the flag, and its own help topic and failure
  // message.
  show(cmdFormatExStatus(xq_selected_jobs(), true), 151, XQ_MSG_NO_JOB_DETAILS);
}

void JobExStatus(Widget, XtPointer, XtPointer) {
  if (!xq_job_selection()) return;
  show(cmdFormatExStatus(xq_selected_jobs(), false), 152, XQ_MSG_NO_JOB_STATUS);
}

void JobStatusReport(Widget, XtPointer, XtPointer) {
  if (!xq_job_selection()) return;
  show(cmdJobStatusReport(xq_selected_jobs(), nullptr), 114, XQ_MSG_NO_JOB_REPORT);
}

void JobResUse(Widget, XtPointer, XtPointer) {
  take_selection();
  // Having no selection is a valid case here, so the count is tested directly instead of through
  // xq_job_selection, which would complain.
  if (cmd_N_SelectedItems == 0) {
    // No selection: the figures of every job.
    show(cmdSendJobCommand("qvq -w ", false, false, true, kOwner), 235, XQ_MSG_NO_JOB_REPORT);
    return;
  }
  TkChoices c;
  c.name = "mach_selection";
  c.title = xq_text(XQ_TITLE_RESUSE_HOST);
  c.list_label = xq_text(XQ_LABEL_RESUSE_HOST);
  for (const string& m : MachineList) c.items.emplace_back(m.c_str());
  c.help = 236;
  std::vector<JobId> ids = snapshot();
  // A blank or typed host passes because must_match is off. The selected rows are looked up after
  // restore, not before, so the pointers belong to the current list.
  c.ok = [ids](Widget, const std::string& host) {
    restore(ids);
    show(cmdJobResUse(xq_selected_jobs(), host.c_str()), 235, XQ_MSG_NO_JOB_REPORT);
  };
  tkCreateChoicesBox(toplevel, c);
}

void JobStatusGF(Widget, XtPointer, XtPointer) {
  take_selection();
  // Runs without a selection too, in which case the formatter gets an empty vector.
  show(cmdJobStatusGF(xq_selected_jobs()), 297, XQ_MSG_NO_JOB_DETAILS);
}

void JobLineSelect(Widget, XtPointer data, XtPointer) {
  if (!job_status) return;
  // Zero selects all rows; any other value clears the selection.
  if (arg(data) == 0)
    tkListSelectAll(job_status);
  else
    tkListDeselectAll(job_status);
}

void JobRefreshEntry(Widget, XtPointer, XtPointer) { xq_refresh_jobs(); }

// ---- Sort and selection ---------------------------------------------------------------------

void JobSetSort(Widget, XtPointer, XtPointer) { tkCreate_JobSort_Window(); }

void JobShowSort(Widget, XtPointer, XtPointer) {
  xq_show_job_sort(JobSortParametersPrimary, JobSortParametersSecondary);
}

// Gives two messages, one per side. A code missing from kSortLines is reported by number rather
// than skipped.
void xq_show_job_sort(int primary, int secondary) {
  if (const SortLine* l = sort_line(primary))
    xq_msg(XQ_MSG, l->primary);
  else
    xq_msg(XQ_MSG, &XQ_MSG_JOB_SORT_P_UNKNOWN, static_cast<long>(primary));
  if (const SortLine* l = sort_line(secondary))
    xq_msg(XQ_MSG, l->secondary);
  else
    xq_msg(XQ_MSG, &XQ_MSG_JOB_SORT_S_UNKNOWN, secondary);
}

void JobSort(int code) { sort_side(code, true); }
void JobSort2(int code) { sort_side(code, false); }
// Lets a test choose the same order again without being stopped by the repeat check in sort_side.
void TEST_reset_job_sort_memory() { g_sort_primary = g_sort_secondary = -1; }

// Goes back one step only. It is shared by the refused answers and by the Cancel button of the
// selection prompts.
void JobResetSelect() { JobSelectionParameters = JobSelectionPrevious; }

void JobSelect(Widget, XtPointer data, XtPointer) {
  const int code = arg(data);
  // The old code must be saved before it is overwritten. Going from 3 to 6 leaves 3 as the
  // previous code, and Cancel then puts 3 back.
  JobSelectionPrevious = JobSelectionParameters;
  JobSelectionParameters = code;
  if (code < 0 || code > 12) {
    xq_msg(XQ_MSG, &XQ_MSG_BAD_FILTER, static_cast<long>(code));
    JobResetSelect();
    return;
  }
  // These codes need no text, so an empty string is parsed in place of a typed one and no prompt
  // is opened.
  if (code >= 7 && code <= 9) {
    if (cmdParseQueryParms("")) xq_refresh_jobs();
    return;
  }
  TkPromptSpec spec;
  std::function<void(const std::string&)> handler;
  // After the range check and the return above, 0 to 2 ask for users, 3 to 5 for machines, 6 for
  // job ids, and 10 to 12 reach the last branch for groups.
  if (code <= 2) {
    // The last value presets the field with the text accepted before, so a filter can be edited
    // instead of typed anew.
    spec = {74, xq_text(XQ_TITLE_SELECT_USER), 86, JobUserSelectionString.c_str()};
    handler = [](const std::string& t) { select_text(t, &JobUserSelectionString, XQ_MSG_SELECT_NO_USER); };
  } else if (code <= 5) {
    spec = {75, xq_text(XQ_TITLE_SELECT_MACHINE), 87, JobHostSelectionString.c_str()};
    handler = [](const std::string& t) { select_text(t, &JobHostSelectionString, XQ_MSG_SELECT_NO_HOST); };
  } else if (code == 6) {
    spec = {76, xq_text(XQ_TITLE_SELECT_JOB), 88, JobSelectionString.c_str()};
    handler = select_job_id;
  } else {
    spec = {173, xq_text(XQ_TITLE_SELECT_GROUP), 174, JobGroupSelectionString.c_str()};
    handler = [](const std::string& t) { select_text(t, &JobGroupSelectionString, XQ_MSG_SELECT_NO_GROUP); };
  }
  // JobResetSelect serves as the cancel handler; without it, Cancel would leave the new filter
  // code in force with no text accepted for it.
  tkPrompt(toplevel, spec, std::move(handler), JobResetSelect);
}

void JobShowQueryParms(Widget, XtPointer, XtPointer) { cmdShowQueryParms(); }

void UserJobEntry(Widget, XtPointer data, XtPointer) {
  // Refreshes the selection before the user-defined entry runs; having none selected is not
  // refused here.
  take_selection();
  UserJobDefined(arg(data));
}
