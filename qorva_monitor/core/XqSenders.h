// The job command senders (every job action ends in one of them), the favour actions, the job
// window's one-job preemption controls, and the user-defined entries of the job and machine
// windows (commands named in the application resources).
//
// A sender puts the ids of the selected jobs (cmd_SelectedItems, in selection order) behind a
// command prefix, each job only after its access check (check_status, which reports a job
// that fails); ids are shell words ('host.job.step'). A prefix that carries a typed value gets
// it through xq_shell_word (xq_job_command_prefix), so the value reaches the command as one
// argument. The commands of the user-defined entries are the resources' own text, run as the
// user wrote them.
//
// Thread safety: owned by the front end's event thread; the user entries are plain globals the
// toolkit layer fills at start-up.
#ifndef QV_MONITOR_CORE_XQSENDERS_H
#define QV_MONITOR_CORE_XQSENDERS_H

#include <string>
#include <vector>

#include "lib/string.h"
#include "qorva_monitor/core/XqCommands.h"

// One command for all selected jobs: prefix, X_option, then (with appendIds) each job that
// passes check_status(kind). needIds with no id appended: 2539-083 and nothing runs. With
// capture, the output in pieces of 80 characters; without, the command runs for the message
// area and the result is empty.
XqLines cmdSendJobCommand(const std::string& prefix, bool appendIds, bool needIds, bool capture, int kind);
// With perJob, one command per selected job that passes the check: prefix, X_option and its
// step id. needSelection with nothing selected: 2539-083. Captured output of all commands
// together.
XqLines cmdSendJob1by1Command(const std::string& prefix, bool perJob, bool needSelection, bool capture, int kind);
// As cmdSendJob1by1Command with the job id ('host.job') and without X_option.
XqLines cmdSendJob1by1(const std::string& prefix, bool perJob, bool needSelection, bool capture, int kind);

// base followed by value as one shell word ("qvmodify -C " and 'small').
std::string xq_job_command_prefix(const char* base, const char* value);
// The priority action's prefix: "qvprio " and the value when it starts with "+" or "-", else
// "qvprio -p " and the value.
std::string xq_priority_prefix(const char* value);

// Favour (0) or unfavour (1) the selected jobs / the given users (administrators only).
void cmdJobOrderProc(int kind);
void cmdJobOrderUser(const char* users, int kind);

// A preemption control of the job window (JobModify types 1-6, 10-14).
struct XqPreemptEntry {
  int type;
  int confirmText;  // set 34 number of the question
  const char* command;
  bool perStep;  // per step (cmdSendJob1by1Command) or one command for all
};
// The entry of type, null for an unknown type.
const XqPreemptEntry* xq_preempt_entry(int type);
// Sends the entry of type to the selected jobs (access 2). Types 3-6 act on one job only: with
// more than one selected, 2539-199 and nothing is sent. false when nothing was sent for that
// reason or the type is unknown.
bool cmdJobModifySend(int type);

// One user-defined entry, as the application resources give it.
struct XqUserOption {
  bool enabled = false;
  std::string command;
  bool parameter = false;  // append the selected ids or names
  std::string output;      // "stdout", "window", "none", or a file name; "" (also an unset
                           // resource) is "stdout"
};
extern XqUserOption UserJobOptions[10];      // userJob_Option1 ... 10
extern XqUserOption UserMachineOptions[10];  // userMachine_Option1 ... 10

// The suffix for an output setting: "" for "stdout" and "", "window" for "window", ">/dev/null "
// for "none", else "> ", the file as one shell word and a blank.
std::string xq_user_output_suffix(const std::string& output);
// Entry n (1-10) of the machine or job window; 2539-021 outside 1-10.
void UserMachineDefined(int n, const std::vector<string>& machines);
void UserJobDefined(int n);
// The line is command, the names / ids when appended (none selected: "No machine is selected."
// / "No job is selected." and nothing runs), " 2>&1 " and the suffix; "window" runs it in a
// window of its own.
void cmdUserMachineCommand(const std::string& command, bool appendNames, const std::string& suffix,
                           const std::vector<string>& machines);
void cmdUserJobCommand(const std::string& command, bool appendIds, const std::string& suffix);

#endif
