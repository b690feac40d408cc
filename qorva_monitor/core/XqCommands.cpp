#include "qorva_monitor/core/XqCommands.h"

#include <cstring>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqRunner.h"
#include "qvapi/base/hostname.h"

namespace {

constexpr size_t kPiece = 80;
constexpr size_t kWidePiece = 1023;

std::string word(const string& s) { return xq_shell_word(s.c_str()); }

// " 'host.job.step'" for each row.
std::string ids(const std::vector<const qproc*>& jobs) {
  std::string out;
  for (const qproc* r : jobs) {
    if (r == nullptr) continue;
    std::string id =
        std::string(r->host.c_str()) + "." + std::to_string(r->job_number) + "." + std::to_string(r->step_number);
    out += " " + xq_shell_word(id.c_str());
  }
  return out;
}

// " 'name'" for each machine.
std::string names(const std::vector<string>& machines) {
  std::string out;
  for (const string& m : machines) out += " " + word(m);
  return out;
}

XqLines capture(const std::string& line, size_t width, XqLines into = XqLines()) {
  std::string output;
  if (xq_runner().capture(line, output)) {
    XqLines pieces = xq_split_output(output, width);
    into.insert(into.end(), pieces.begin(), pieces.end());
  }
  return into;
}

// With a remote cluster, the suffix and -h before the machine names.
std::string remoteHost() { return XCluster.length() > 0 ? X_option() + "-h " : ""; }

}  // namespace

std::string X_option() { return XCluster.length() > 0 ? " -X " + word(XCluster) + " " : ""; }

XqLines xq_split_output(const std::string& text, size_t width) {
  XqLines out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    size_t stop = end == std::string::npos ? text.size() : end + 1;
    if (stop - i > width) stop = i + width;
    out.push_back(text.substr(i, stop - i));
    i = stop;
  }
  return out;
}

XqLines cmdJobDetails(const std::vector<const qproc*>& jobs) {
  return capture("qvq -l " + ids(jobs) + X_option(), kPiece);
}

XqLines cmdFormatExStatus(const std::vector<const qproc*>& jobs, bool longForm) {
  return capture(std::string("qvq -x ") + (longForm ? "-l " : "   ") + ids(jobs), kPiece);
}

XqLines cmdJobResUse(const std::vector<const qproc*>& jobs, const char* host) {
  if (host == nullptr || *host == '\0') return capture("qvq -w " + ids(jobs), kPiece);
  XqLines lines;
  for (const qproc* r : jobs) lines = capture("qvq -w " + ids({r}) + " -h " + xq_shell_word(host), kPiece, lines);
  return lines;
}

XqLines cmdJobStatusReport(const std::vector<const qproc*>& jobs, const char* host) {
  std::string line =
      host != nullptr && *host != '\0' ? "qvq -h " + xq_shell_word(host) + " -s " + ids(jobs) : "qvq -s " + ids(jobs);
  return capture(line + " 2>/dev/null", kPiece);
}

XqLines cmdJobStatusGF(const std::vector<const qproc*>& jobs) {
  std::string line = "qvq -b " + ids(jobs) + X_option();
  xqorva_dprintf(XQ_TRACE, 0, "The command to be called is %s\n", line.c_str());
  return capture(line, kPiece);
}

XqLines cmdHostStatusLong(const std::vector<string>& machines) {
  XqLines lines;
  for (const string& m : machines) lines = capture("qvstatus -l " + remoteHost() + word(m), kPiece, lines);
  return lines;
}

XqLines cmdMachineAdapters(const std::vector<string>& machines) {
  return capture("qvstatus -a " + remoteHost() + names(machines), kPiece);
}

XqLines cmdMachineMCMs(const std::vector<string>& machines) {
  return capture("qvstatus -M " + remoteHost() + names(machines), kPiece);
}

XqLines cmdHostFloatingResources() { return capture("qvstatus -F " + X_option(), kWidePiece); }

XqLines cmdHostResources(const std::vector<string>& machines) {
  return capture("qvstatus -R " + remoteHost() + names(machines), kWidePiece);
}

XqLines cmdHostStatusX() { return capture("qvstatus -X all ", kWidePiece); }

XqLines cmdHostClusters() { return capture("qvstatus -C " + X_option(), kWidePiece); }

XqLines cmdMachineGF(const char* prefix) {
  std::string line = std::string(prefix != nullptr ? prefix : "") + X_option();
  xqorva_dprintf(XQ_TRACE, 0, "The command to be called is %s\n", line.c_str());
  return capture(line, kPiece);
}

XqLines cmdHostVersion(const std::vector<string>& machines) {
  XqLines lines;
  for (const string& m : machines) lines = capture("qvctl -h " + word(m) + " version 2>&1", kPiece, lines);
  return lines;
}

XqLines cmdClassDetails(const char* className) {
  return capture("qvclass -l " + xq_shell_word(className) + " 2>&1", kPiece);
}

std::string xq_control_verb(int code, const std::vector<string>& args) {
  auto words = [&args] {
    std::string out;
    for (const string& a : args) out += " " + word(a);
    return out;
  };
  switch (code) {
    case 16: return " drain schedd";
    case 17: return " drain startd";
    case 18: return " resume schedd";
    case 19: return " resume startd";
    case 38: return " capture" + (args.empty() ? std::string(" ''") : " " + word(args[0]));
    case 70: return " drain";
    case 72: return " flush";
    case 74: return " reconfig";
    case 75: return " recycle";
    case 76: return " stop";
    case 82: return " resume";
    case 85: return " suspend";
    case 115: return " drain startd" + words();
    case 116: return " resume startd" + words();
    case 119: return " start drained";
    default: return "";
  }
}

void hostReallyControl(int code, const std::vector<string>& args, const std::vector<string>& machines) {
  cmdHostControl(code, xq_control_verb(code, args), machines);
}

void cmdHostControl(int code, const std::string& verb, const std::vector<string>& machines) {
  constexpr int kStart = 69, kReconfig = 74, kRecycle = 75;
  if (machines.empty() && code != kReconfig) return;
  std::vector<string> targets = machines;
  const bool everyMachine = targets.empty();
  if (everyMachine) targets.push_back("");
  XqRunner& runner = xq_runner();
  for (const string& m : targets) {
    if (!Is_Tovlan_Administrator) {
      xq_msg(XQ_MSG, &XQ_MSG_CONTROL_NOT_ADMIN);
      break;
    }
    const string official = OfficialHostname();
    xqorva_dprintf(XQ_TRACE, 0, "host = %s OfficialHostname = %s\n", m.c_str(), official.c_str());
    if (code == kStart) {
      if (config_info.master_path.length() == 0) {
        xq_msg(XQ_MSG, &XQ_MSG_NO_MASTER_PATH);
        continue;
      }
      if (std::strcmp(m.c_str(), official.c_str()) == 0)
        runner.system(word(config_info.master_path));
      else
        runner.system("rsh " + word(m) + " -n " + word(config_info.master_path));
      xq_msg(XQ_MSG, &XQ_MSG_RESTARTING, m.c_str());
    } else if (everyMachine) {
      runner.system("qvctl " + verb);
    } else {
      runner.system("qvctl -h " + word(m) + verb);
    }
  }
  if (code == kStart || code == kReconfig || code == kRecycle) xq_machine_list_hooks().reconfigure();
  xq_machine_list_hooks().scheduleHostRefresh(5000);
}

void cmdHostPurge(const std::vector<string>& machines) {
  if (!Is_Tovlan_Administrator) {
    xq_msg(XQ_MSG, &XQ_MSG_CONTROL_NOT_ADMIN);
    return;
  }
  if (machines.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_MACHINES_PURGED);
    return;
  }
  for (const string& m : machines) xq_runner().system("qvctl -h " + word(m) + " purgeschedd ");
}
