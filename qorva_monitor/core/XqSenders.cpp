/*
 * Builds the shell lines of the job and machine actions and hands them to the runner. An action
 * picks a prefix, and a sender adds X_option and the quoted ids of the jobs in cmd_SelectedItems,
 * whose entries are positions in cmd_ProcList. The sender then calls run, which either executes
 * the line or captures its output in pieces. User-defined entries take a separate path: their
 * output setting becomes a suffix, and runUserLine uses that suffix to choose between a window and
 * a plain run. Refusals are reported through xq_msg before anything is executed.
 */
#include "qorva_monitor/core/XqSenders.h"

#include <strings.h>

#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqRunner.h"

XqUserOption UserJobOptions[10];
XqUserOption UserMachineOptions[10];

namespace {

constexpr size_t kPiece = 80;
// Access kind given to check_status by the favour and preemption actions.
constexpr int kAdministrator = 2;

// The selection holds plain indexes, so one that no longer fits the list gives null here and
// callers skip it. The size is cast to int to keep the comparison signed.
const qproc* selected(int index) {
  return index >= 0 && index < static_cast<int>(cmd_ProcList.size()) ? cmd_ProcList[index].get() : nullptr;
}

// " 'host.job.step'", or " 'host.job'" without the step.
std::string jobId(const qproc& r, bool withStep) {
  // Job 1, step 0 on vm gives " 'vm.1.0'", or " 'vm.1'" without the step. The leading blank
  // separates the id from whatever precedes it, so a prefix such as "qvhold -s" needs no blank at
  // its end; one that has it merely yields two.
  std::string id = std::string(r.host.c_str()) + "." + std::to_string(r.job_number);
  if (withStep) id += "." + std::to_string(r.step_number);
  return " " + xq_shell_word(id.c_str());
}

// Runs line traced; with capture its output is added to into.
void run(const std::string& line, bool capture, XqLines& into) {
  xqorva_dprintf(XQ_TRACE, 0, "The command to be called is %s\n", line.c_str());
  if (!capture) {
    xq_runner().system(line);
    return;
  }
  std::string output;
  // A failed capture adds nothing, and pieces already gathered from earlier jobs stay in into.
  if (!xq_runner().capture(line, output)) return;
  XqLines pieces = xq_split_output(output, kPiece);
  into.insert(into.end(), pieces.begin(), pieces.end());
}

// Shared body of the two one-by-one senders; step selects both the id form and whether X_option is
// added. An empty selection is reported before perJob is looked at. Jobs refused by check_status
// are skipped while the others still run, and if all are refused no further message follows,
// unlike in cmdSendJobCommand.
XqLines oneByOne(const std::string& prefix, bool perJob, bool needSelection, bool capture, int kind, bool step) {
  XqLines lines;
  if (needSelection && cmd_SelectedItems.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_VALID_JOBS);
    return lines;
  }
  if (!perJob) return lines;
  for (int index : cmd_SelectedItems) {
    const qproc* r = selected(index);
    if (!check_status(kind, index) || r == nullptr) continue;
    run(prefix + (step ? X_option() : std::string()) + jobId(*r, step), capture, lines);
  }
  return lines;
}

// Ignores case, so "WINDOW" passed straight to a command function also opens a window.
bool windowSuffix(const std::string& suffix) { return strcasecmp(suffix.c_str(), "window") == 0; }

// The line's tail: " 2>&1 " and the suffix unless it is empty or "window".
std::string tail(const std::string& suffix) {
  // "window" is a marker for runUserLine and not shell text; left in the line, it would reach the
  // command as an extra argument.
  return " 2>&1 " + (suffix.empty() || windowSuffix(suffix) ? std::string() : suffix);
}

// The line no longer shows whether a window was asked for, so the suffix is passed along with it.
void runUserLine(const std::string& line, const std::string& suffix) {
  xqorva_dprintf(XQ_TRACE, 0, "The command to be called is %s\n", line.c_str());
  if (windowSuffix(suffix))
    xq_runner().window(line);
  else
    xq_runner().system(line);
}

// Types 7 to 9 do not exist, so a type is not a position in this table. The entries with perStep
// false are exactly types 3 to 6, which cmdJobModifySend limits to one selected job; a change to
// one has to be matched in the other.
const XqPreemptEntry kPreempt[] = {
    {1, 118, "qvpreempt ", true},
    {2, 119, "qvpreempt -r", true},
    {3, 120, "qvmodify -x99", false},
    {4, 131, "qvmodify -x 1", false},
    {5, 120, "qvmodify -p nopreempt", false},
    {6, 131, "qvmodify -p preempt", false},
    {10, 135, "qvpreempt -m su", true},
    {11, 136, "qvpreempt -m vc", true},
    {12, 137, "qvpreempt -m rm", true},
    {13, 138, "qvpreempt -m sh", true},
    {14, 139, "qvpreempt -m uh", true},
};

}  // namespace

XqLines cmdSendJobCommand(const std::string& prefix, bool appendIds, bool needIds, bool capture, int kind) {
  std::string line = prefix + X_option();
  int appended = 0;
  if (appendIds) {
    for (int index : cmd_SelectedItems) {
      const qproc* r = selected(index);
      if (!check_status(kind, index) || r == nullptr) continue;
      line += jobId(*r, true);
      ++appended;
    }
  }
  XqLines lines;
  // Counting appended ids, not selected jobs, covers both an empty selection and one where each
  // job was refused. Without this check the bare prefix would run with no job named.
  if (needIds && appended == 0) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_VALID_JOBS);
    return lines;
  }
  run(line, capture, lines);
  return lines;
}

XqLines cmdSendJob1by1Command(const std::string& prefix, bool perJob, bool needSelection, bool capture, int kind) {
  return oneByOne(prefix, perJob, needSelection, capture, kind, true);
}

XqLines cmdSendJob1by1(const std::string& prefix, bool perJob, bool needSelection, bool capture, int kind) {
  return oneByOne(prefix, perJob, needSelection, capture, kind, false);
}

std::string xq_job_command_prefix(const char* base, const char* value) {
  return std::string(base != nullptr ? base : "") + xq_shell_word(value);
}

std::string xq_priority_prefix(const char* value) {
  // "+5" gives "qvprio '+5'" and "5" gives "qvprio -p '5'". A null or empty value counts as
  // absolute.
  const bool relative = value != nullptr && (value[0] == '+' || value[0] == '-');
  return xq_job_command_prefix(relative ? "qvprio " : "qvprio -p ", value);
}

void cmdJobOrderProc(int kind) {
  // Tested before the administrator check, so a click with nothing selected stays silent for
  // everybody.
  if (cmd_SelectedItems.empty()) return;
  if (!Is_Tovlan_Administrator) {
    xq_msg(XQ_MSG, &XQ_MSG_ORDER_JOBS_NOT_ADMIN);
    return;
  }
  std::string prefix = "qvfavorjob -q ";
  if (kind == 0) {
    xq_msg(XQ_MSG, &XQ_MSG_FAVORING_JOBS);
  } else if (kind == 1) {
    prefix += "-u ";
    xq_msg(XQ_MSG, &XQ_MSG_UNFAVORING_JOBS);
  } else {
    // An unknown kind leaves before the sender is reached, so no half-built command runs.
    xq_msg(XQ_MSG, &XQ_MSG_BAD_ORDER, static_cast<long>(kind));
    return;
  }
  cmdSendJobCommand(prefix, true, true, false, kAdministrator);
  for (int index : cmd_SelectedItems) {
    const qproc* r = selected(index);
    if (r == nullptr) continue;
    xq_msg(XQ_MSG, &XQ_MSG_ORDER_JOB_LINE, r->host.c_str(), static_cast<long>(r->job_number),
           static_cast<long>(r->step_number));
  }
}

void cmdJobOrderUser(const char* users, int kind) {
  if (!Is_Tovlan_Administrator) {
    xq_msg(XQ_MSG, &XQ_MSG_ORDER_USERS_NOT_ADMIN);
    return;
  }
  // The list goes into both the message and the command, so null is turned into "" once, ahead of
  // both uses.
  const char* list = users != nullptr ? users : "";
  std::string command = "qvfavoruser -q ";
  if (kind == 0) {
    xq_msg(XQ_MSG, &XQ_MSG_FAVORING_USERS, list);
  } else if (kind == 1) {
    command += "-u ";
    xq_msg(XQ_MSG, &XQ_MSG_UNFAVORING_USERS, list);
  } else {
    xq_msg(XQ_MSG, &XQ_MSG_BAD_ORDER, static_cast<long>(kind));
    return;
  }
  // Each listed user is one word of its own.
  cmdSendJobCommand(command + xq_shell_words(list), false, false, false, kAdministrator);
}

const XqPreemptEntry* xq_preempt_entry(int type) {
  for (const XqPreemptEntry& e : kPreempt)
    if (e.type == type) return &e;
  return nullptr;
}

bool cmdJobModifySend(int type) {
  const XqPreemptEntry* e = xq_preempt_entry(type);
  if (e == nullptr) return false;
  // Only the upper limit is checked here. With nothing selected the sender prints its own message,
  // and the result is still true: it says the entry was passed on, not that a command ran.
  if (type >= 3 && type <= 6 && cmd_SelectedItems.size() > 1) {
    xq_msg(XQ_MSG, &XQ_MSG_MORE_THAN_ONE_JOB);
    return false;
  }
  if (e->perStep)
    cmdSendJob1by1Command(e->command, true, true, false, kAdministrator);
  else
    cmdSendJobCommand(e->command, true, true, false, kAdministrator);
  return true;
}

// The comparisons are exact, so "Window" is taken as a file name and becomes "> 'Window' ".
std::string xq_user_output_suffix(const std::string& output) {
  if (output.empty() || output == "stdout") return "";
  if (output == "window") return "window";
  if (output == "none") return ">/dev/null ";
  return "> " + xq_shell_word(output.c_str()) + " ";
}

void UserMachineDefined(int n, const std::vector<string>& machines) {
  // Entries are numbered from 1 and stored from 0; the range check must precede the n - 1 below.
  if (n < 1 || n > 10) {
    xq_msg(XQ_MSG, &XQ_MSG_BAD_PULLDOWN, n);
    return;
  }
  const XqUserOption& o = UserMachineOptions[n - 1];
  cmdUserMachineCommand(o.command, o.parameter, xq_user_output_suffix(o.output), machines);
}

void UserJobDefined(int n) {
  if (n < 1 || n > 10) {
    xq_msg(XQ_MSG, &XQ_MSG_BAD_PULLDOWN, n);
    return;
  }
  const XqUserOption& o = UserJobOptions[n - 1];
  cmdUserJobCommand(o.command, o.parameter, xq_user_output_suffix(o.output));
}

void cmdUserMachineCommand(const std::string& command, bool appendNames, const std::string& suffix,
                           const std::vector<string>& machines) {
  // An empty list matters only when names are to be appended; an entry without the parameter runs
  // regardless of the selection.
  if (appendNames && machines.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_MACHINE_SELECTED);
    return;
  }
  std::string line = command;
  if (appendNames)
    for (const string& m : machines) line += " " + xq_shell_word(m.c_str());
  runUserLine(line + tail(suffix), suffix);
}

// The ids are added without check_status, so jobs of other users are included.
void cmdUserJobCommand(const std::string& command, bool appendIds, const std::string& suffix) {
  if (appendIds && cmd_SelectedItems.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_JOB_SELECTED);
    return;
  }
  std::string line = command;
  if (appendIds)
    for (int index : cmd_SelectedItems)
      if (const qproc* r = selected(index)) line += jobId(*r, true);
  runUserLine(line + tail(suffix), suffix);
}
