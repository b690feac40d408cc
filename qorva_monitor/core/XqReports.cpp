#include "qorva_monitor/core/XqReports.h"

#include <unistd.h>

#include <climits>

#include "qorva_monitor/core/XqActionSink.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqRunner.h"

XqReportSlots Summary_Commands;
std::string FairShareSaveDir;
std::string FairShareRestoreFile;

namespace {

constexpr size_t kPiece = 80;

std::string g_fss_users, g_fss_groups;

bool empty(const char* text) { return text == nullptr || *text == '\0'; }

// The slot holds option and text as one shell word, or nothing.
void setSlot(std::string& slot, const char* option, const char* text) {
  slot = empty(text) ? std::string() : std::string(option) + xq_shell_word(text);
}

// The names, each one shell word followed by a blank.
std::string names(const std::vector<string>& machines) {
  std::string out;
  for (const string& m : machines) out += xq_shell_word(m.c_str()) + " ";
  return out;
}

XqLines capture(const std::string& line) {
  std::string output;
  if (!xq_runner().capture(line, output)) return {};
  return xq_split_output(output, kPiece);
}

}  // namespace

void cmdSetReportStart(const char* text) { setSlot(Summary_Commands.start, "-s ", text); }
void cmdSetReportStartTo(const char* text) { setSlot(Summary_Commands.startTo, "to ", text); }
void cmdSetReportEnd(const char* text) { setSlot(Summary_Commands.end, "-e ", text); }
void cmdSetReportEndTo(const char* text) { setSlot(Summary_Commands.endTo, "to ", text); }
void cmdSetReportInput(const char* text) { Summary_Commands.input = xq_shell_words(text); }
void cmdSetReportOutput(const char* text) { setSlot(Summary_Commands.output, "> ", text); }
void cmdSetReportUser(const char* text) { setSlot(Summary_Commands.user, "-u ", text); }
void cmdSetReportClass(const char* text) { setSlot(Summary_Commands.job_class, "-c ", text); }
void cmdSetReportQorvaGroup(const char* text) { setSlot(Summary_Commands.group, "-g ", text); }
void cmdSetReportUnixGroup(const char* text) { setSlot(Summary_Commands.unix_group, "-G ", text); }
void cmdSetReportHost(const char* text) { setSlot(Summary_Commands.host, "-a ", text); }
void cmdSetReportJobid(const char* text) { setSlot(Summary_Commands.jobid, "-j ", text); }
void cmdSetReportType(const char* text) { setSlot(Summary_Commands.type, "-r ", text); }
void cmdSetReportSection(const char* text) { setSlot(Summary_Commands.section, "-d ", text); }
void cmdSetReportFormat(int code) { Summary_Commands.formatCode = code; }

std::string cmdReport() {
  XqReportSlots& s = Summary_Commands;
  switch (s.formatCode) {
    case 0: s.format = "  "; break;
    case 1: s.format = "-l"; break;
    case 2: s.format = "-l -x"; break;
    default: break;
  }
  const std::string* order[] = {&s.format, &s.start,     &s.startTo, &s.end,        &s.endTo,
                                &s.user,   &s.job_class, &s.group,   &s.unix_group, &s.host,
                                &s.jobid,  &s.type,      &s.section, &s.input,      &s.output};
  std::string line = "qvsummary";
  for (const std::string* slot : order) line += " " + *slot;
  const int code = s.formatCode;
  s = XqReportSlots();
  s.formatCode = code;
  return line;
}

std::string cmdCollectAcctMrg(const std::vector<string>& machines, const char* directory) {
  std::string line = "qvacctmrg -h " + names(machines);
  if (!empty(directory)) line += "-d " + xq_shell_word(directory);
  return line;
}

std::string cmdCollectAcctRes(const std::vector<string>& machines, const char* directory) {
  std::string line = "qvacctmrg -R ";
  if (!machines.empty()) line += " -h " + names(machines);
  if (!empty(directory)) line += "-d " + xq_shell_word(directory);
  return line;
}

void cmdSetFSSUser(const char* users) { g_fss_users = xq_shell_words(users); }
void cmdSetFSSGroup(const char* groups) { g_fss_groups = xq_shell_words(groups); }

std::string cmdSetFSS_UG() {
  if (g_fss_users.empty() && g_fss_groups.empty()) return "";
  std::string line = "qvfs ";
  if (!g_fss_users.empty()) line += " -u " + g_fss_users;
  if (!g_fss_groups.empty()) line += " -g " + g_fss_groups;
  g_fss_users.clear();
  g_fss_groups.clear();
  return line;
}

XqLines cmdFairShareShowALL() { return capture("qvfs "); }

XqLines cmdFairShareShowUG(const std::string& line) {
  xqorva_dprintf(XQ_TRACE, 0, "cmdFairShareShowUG() run command=%s \n", line.c_str());
  return capture(line);
}

void HostVersion(const std::vector<string>& machines) {
  if (machines.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_HOST_VERSION);
    return;
  }
  XqLines lines = cmdHostVersion(machines);
  if (lines.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_VERSION);
    return;
  }
  xq_action_sink().showLines(XQ_TITLE_VERSIONS, 93, lines);
}

void HostCollectData(const std::vector<string>& machines) {
  if (machines.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_HOST_COLLECT);
    return;
  }
  xq_action_sink().prompt({XQ_TITLE_COLLECT_ACCT, 95, 96, "", false},
                          [machines](const std::string& text) { HostCollectCb(machines, text.c_str()); });
}

void HostCollectResData(const std::vector<string>& machines) {
  if (machines.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_HOST_COLLECT);
    return;
  }
  xq_action_sink().prompt({XQ_TITLE_COLLECT_RES, 95, 257, "", false},
                          [machines](const std::string& text) { HostCollectResCb(machines, text.c_str()); });
}

void HostCollectCb(const std::vector<string>& machines, const char* directory) {
  xq_runner().system(cmdCollectAcctMrg(machines, directory));
}

void HostCollectResCb(const std::vector<string>& machines, const char* directory) {
  const std::string line = cmdCollectAcctRes(machines, directory);
  xqorva_dprintf(XQ_TRACE, 0, "The command to be called is %s\n", line.c_str());
  xq_runner().system(line);
}

void HostReportCb() { xq_runner().system(cmdReport()); }

void HostFairShareShowALL() {
  XqLines lines = cmdFairShareShowALL();
  if (lines.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_FAIR_SHARE);
    return;
  }
  xq_action_sink().showLines(XQ_TITLE_FS_SHOW, 312, lines);
}

void HostReallySetFairShareUG(const std::string& line) {
  XqLines lines = line.empty() ? XqLines() : cmdFairShareShowUG(line);
  if (lines.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_FAIR_SHARE);
    return;
  }
  xq_action_sink().showLines(XQ_TITLE_FS_SHOW, 312, lines);
}

void HostFairShareSave() {
  std::string preset = FairShareSaveDir;
  if (preset.empty()) {
    std::string cwd(PATH_MAX, '\0');
    if (getcwd(cwd.data(), cwd.size()) != nullptr) preset = cwd.c_str();
  }
  xq_action_sink().prompt({XQ_TITLE_FS_SAVE, 307, 313, preset, false},
                          [](const std::string& text) { FairShareSaveCb(text.c_str()); });
}

void FairShareSaveCb(const char* directory) {
  if (empty(directory)) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_SAVE_DIR);
    return;
  }
  xq_runner().system("qvfs -s " + xq_shell_word(directory));
  FairShareSaveDir = directory;
}

void HostFairShareRestore() {
  xq_action_sink().prompt({XQ_TITLE_FS_RESTORE, 308, 314, FairShareRestoreFile, true},
                          [](const std::string& text) { FairShareRestoreCb(text.c_str()); });
}

void FairShareRestoreCb(const char* file) {
  if (empty(file)) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_RESTORE_FILE);
    return;
  }
  xq_msg(XQ_MSG, &XQ_MSG_FS_RESTORING, file);
  xq_runner().system("qvfs -r " + xq_shell_word(file));
  FairShareRestoreFile = file;
}

void HostFairShareReset() {
  auto reset = [] {
    xq_runner().system("qvfs -r ");
    xq_msg(XQ_MSG, &XQ_MSG_FS_RESETTING);
  };
  if (Prompt)
    xq_action_sink().confirm(XQ_TITLE_FS_RESET, XQ_ASK_FS_RESET, reset);
  else
    reset();
}
