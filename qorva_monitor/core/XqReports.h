// The machine window's administrator entries that gather information: the accounting and
// reservation history collection (qvacctmrg), the accounting report (qvsummary), the daemons'
// versions (qvctl version) and fair share (qvfs: show, save, restore, reset).
//
// Every typed value reaches its command as shell words of its own (xq_shell_word; the lists of
// users, groups and input files one word per blank-separated entry), so a value cannot add a
// command or a redirection. The lines are std::string and grow to fit whatever is typed.
//
// What an entry shows or asks goes through the action sink (XqActionSink.h); the commands run
// through the runner (XqRunner.h).
//
// Thread safety: owned by the front end's event thread; the report slots, the fair-share lists
// and the remembered save directory and restore file are plain globals.
#ifndef QV_MONITOR_CORE_XQREPORTS_H
#define QV_MONITOR_CORE_XQREPORTS_H

#include <string>
#include <vector>

#include "lib/string.h"
#include "qorva_monitor/core/XqCommands.h"
#include "qorva_monitor/core/XqDprintf.h"

// The titles and questions of these entries (set 34).
inline constexpr XqMessage XQ_TITLE_COLLECT_ACCT{34, 58, "Collect Account Data"};
inline constexpr XqMessage XQ_TITLE_VERSIONS{34, 100, "Versions"};
inline constexpr XqMessage XQ_TITLE_COLLECT_RES{34, 132, "Collect Reservation Data"};
inline constexpr XqMessage XQ_TITLE_FS_SHOW{34, 170, "Show Fair Share Historic Data"};
inline constexpr XqMessage XQ_TITLE_FS_SAVE{34, 171, "Save Fair Share Historic Data"};
inline constexpr XqMessage XQ_TITLE_FS_RESTORE{34, 172, "Restore Fair Share Historic Data"};
inline constexpr XqMessage XQ_TITLE_FS_RESET{34, 173, "Resetting Fair Share Historic Data"};
inline constexpr XqMessage XQ_ASK_FS_RESET{34, 174, "Resetting Fair Share Historic Data. Are you sure?"};

// The report settings: fifteen option slots (each "" or an option with its value, already in
// shell words) and the format code (0 standard, 1 long, 2 long extended).
struct XqReportSlots {
  std::string format, start, startTo, end, endTo, input, output, user, job_class, group, unix_group, host, jobid, type,
      section;
  int formatCode = 0;
};
extern XqReportSlots Summary_Commands;

// The setters of the report window's fields; null or "" clears the slot.
void cmdSetReportStart(const char* text);
void cmdSetReportStartTo(const char* text);
void cmdSetReportEnd(const char* text);
void cmdSetReportEndTo(const char* text);
void cmdSetReportInput(const char* text);  // blank-separated history files
void cmdSetReportOutput(const char* text);
void cmdSetReportUser(const char* text);
void cmdSetReportClass(const char* text);
void cmdSetReportQorvaGroup(const char* text);
void cmdSetReportUnixGroup(const char* text);
void cmdSetReportHost(const char* text);
void cmdSetReportJobid(const char* text);
void cmdSetReportType(const char* text);
void cmdSetReportSection(const char* text);
void cmdSetReportFormat(int code);

// The qvsummary line of the slots, each slot followed by one blank but the last; clears the
// fifteen text slots (the format code stays). A format code other than 0, 1, 2 keeps the
// format slot as it was.
std::string cmdReport();
// "qvacctmrg -h " with each machine and a blank, then "-d " and the directory when one is typed.
std::string cmdCollectAcctMrg(const std::vector<string>& machines, const char* directory);
// "qvacctmrg -R ", " -h " and each machine with a blank when there are machines, then "-d " and
// the directory when one is typed.
std::string cmdCollectAcctRes(const std::vector<string>& machines, const char* directory);

// The fair-share user and group lists (blank-separated); null or "" clears a list.
void cmdSetFSSUser(const char* users);
void cmdSetFSSGroup(const char* groups);
// "qvfs " with " -u " and the users and " -g " and the groups for the lists that are set, and
// both lists cleared; "" (nothing to run) when neither is set.
std::string cmdSetFSS_UG();
// The output of "qvfs " / of line, in pieces of 80 characters; empty when it printed nothing.
XqLines cmdFairShareShowALL();
XqLines cmdFairShareShowUG(const std::string& line);

// The remembered fair-share save directory and restored file ("" before the first use).
extern std::string FairShareSaveDir;
extern std::string FairShareRestoreFile;

// The menu entries; machines is the machine list's selection.
void HostVersion(const std::vector<string>& machines);
void HostCollectData(const std::vector<string>& machines);
void HostCollectResData(const std::vector<string>& machines);
// The report window's OK: the fields have been put into the slots; runs the report.
void HostReportCb();
void HostFairShareShowALL();
// Shows the output of a cmdSetFSS_UG line (2539-119 when there is none).
void HostReallySetFairShareUG(const std::string& line);
void HostFairShareSave();
void HostFairShareRestore();
void HostFairShareReset();
// The OK handlers of the prompts (the typed text).
void HostCollectCb(const std::vector<string>& machines, const char* directory);
void HostCollectResCb(const std::vector<string>& machines, const char* directory);
void FairShareSaveCb(const char* directory);
void FairShareRestoreCb(const char* file);

#endif
