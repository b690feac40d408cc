// qvacctmrg: collects the job (or, with -R, the reservation) history file of each schedd
// machine into one global history file, one request per machine, and reports each result.
//
// The exit status is 0 when every machine was collected or had nothing to collect (no history
// file, or an empty one), and 1 when any machine could not be collected, so that a script
// that runs it sees a transfer that did not happen.
#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/AcctMrgCommand.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/hostname.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/ClusterMachines.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/security/Dce.h"

namespace {

const OptionTable kOptions = {"?HvRh^d:", {}};
const CommandSpec kSpec = {.program = "qvacctmrg", .options = &kOptions, .bringsUpItself = true, .versionOs = kOsText};

constexpr const char* kUsage = "%1$s: Usage: qvacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
constexpr const char* kHelp =
    "%1$s: Usage: qvacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n"
    "\n"
    "  -?   Provides a short usage message.\n"
    "  -H   Provides extended help information.\n"
    "  -v   Outputs the name of the command, release number, service level,\n"
    "       service level date, and operating system used to build the command.\n"
    "  -R   Collect reservation history rather than job history.\n"
    "  -h   Specifies a blank delimited list of machines from which to collect data.\n"
    "     The default is all machines in the Qorvane cluster.\n"
    "  -d   Specifies the directory to hold the new global history file. If not\n"
    "     specified, the directory specified in the GLOBAL_HISTORY keyword in the\n"
    "     configuration file is used.\n"
    "\n"
    "qvacctmrg merges individual machine history files together into a single\n"
    "history file named globalhist.YYYYMMDDHHmm or, if -R is used,\n"
    "reservation_globalhist.YYYYMMDDHHmm. By default, it collects data from\n"
    "all the machines identified in the administration file. To override the\n"
    "default, specify a machine or a list of machines using the -h flag.\n";

const CommandMessage kGroupUnset = {
    8, 35,
    "%1$s: 2512-191 %2$s is enabled for this Qorvane cluster. The %3$s keyword of the configuration file "
    "must be assigned a value.\n"};
const CommandMessage kNotInGroup = {8, 36,
                                    "%1$s: 2512-193 %2$s is enabled for this Qorvane cluster. Only members of the "
                                    "%3$s group %4$s are permitted to issue this command.\n"};

class AcctMrg : public Command {
 public:
  AcctMrg() : Command(kSpec) {}

 private:
  void usage() override { say({3, 1, kUsage}); }
  void extendedUsage() override { say({3, 8, kHelp}); }

  // Any word that begins with "-?" asks for the short usage, before anything else is read.
  void prepare() override {
    for (int i = 1; i < argc_; i++)
      if (std::strncmp(argv_[i], "-?", 2) == 0) usageExit(0);
  }

  void option(const OptionStep& o) override {
    switch (o.letter) {
      case 'R': reservations_ = 1; break;
      case 'h': {
        // The host list ends at the first empty word; a word after it is a word left over.
        bool ended = false;
        for (char** w = o.words; w != nullptr && *w != nullptr; ++w) {
          if (**w == '\0') {
            ended = true;
          } else if (ended) {
            usageExit(1);
          } else {
            hosts_.push_back(*w);
          }
        }
        if (hosts_.empty()) usageExit(1);
        break;
      }
      case 'd':
        if (o.words == nullptr || o.words[0] == nullptr) usageExit(1);
        directory_ = o.words[0];
        haveDirectory_ = true;
        break;
      default: usageExit(1);
    }
  }

  // 2512-193 naming the group of a mechanism.
  static void notInGroup(const char* mechanism, const char* group) {
    dprintfx(kMsgMask, kNotInGroup.set, kNotInGroup.number, kNotInGroup.text, MyName.c_str(), mechanism, mechanism,
             group);
  }

  // Why a schedd refused the caller, in the terms of the cluster's security setting: the
  // group of the HXSEC or DCE administrators where one of them is in force, else the
  // administrator list.
  static void notAdministrator() {
    const string mechanism = configValue("SECURITY_MECHANISM");
    if (mechanismIsHxSec(mechanism.c_str()))
      notInGroup("HXSEC", configValue("SEC_ADMIN_GROUP").c_str());
    else if (dceEnabled())
      notInGroup("DCE", configValue(dceAdminGroupKeyword(mechanism)).c_str());
    else
      say({1, 18, "%1$s: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n"});
  }

  // The keyword that names the DCE administrator group.
  static const char* dceAdminGroupKeyword(const string& mechanism) {
    return strcasecmp(mechanism.c_str(), "DCE") == 0 ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
  }

  static bool dceEnabled() {
    ConfigSet* cfg = ConfigSet::acquireCurrent();
    if (cfg == nullptr) return false;
    const bool on = cfg->fileBool("DCE_ENABLEMENT");
    cfg->rel_ref(QV_FUNC_NAME);
    return on;
  }

  void checkSecurityGroups() {
    const string mechanism = configValue("SECURITY_MECHANISM");
    if (dceEnabled()) {
      const char* keyword = dceAdminGroupKeyword(mechanism);
      if (configValue(keyword).length() == 0) refuse(kGroupUnset, false, "DCE", keyword);
    }
    if (mechanismIsHxSec(mechanism.c_str()) && configValue("SEC_ADMIN_GROUP").length() == 0)
      refuse(kGroupUnset, false, "HXSEC", "SEC_ADMIN_GROUP");
  }

  void verify(AcctMrgCommand& cmd) {
    switch (cmd.verifyConfig()) {
      case -1: refuse({1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n"}, false);
      case -2:
        refuse({1, 8,
                "%1$s: 2512-007 QORVA_ADMIN not specified in configuration file!\nNo administrator commands are "
                "permitted.\n"},
               false);
      case -3:
        refuse({1, 18, "%1$s: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n"}, false);
      case -4: notInGroup("DCE", configValue("DCE_ADMIN_GROUP").c_str()); finish(1);
      default: break;
    }
  }

  std::vector<string> machines() {
    std::vector<string> out;
    if (!hosts_.empty()) {
      for (const string& h : hosts_) out.push_back(formFullHostname(h.c_str()));
      return out;
    }
    // The schedd machines hold the histories; a cluster that marks none is asked whole.
    if (getClusterMachineNames(out, nullptr, nullptr, 1) != 0 ||
        (out.empty() && getClusterMachineNames(out, nullptr, nullptr, 0) != 0) || out.empty())
      refuse({1, 17, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n"}, false);
    return out;
  }

  // Reports one machine's result; true when the machine's history was collected or it had
  // none to give.
  bool report(AcctMrgCommand& cmd, int result, const char* host) {
    switch (result) {
      case AcctMrgCommand::TRANSFERRED:
        dprintfx(kMsgMask, 3, 4, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n", MyName.c_str(),
                 host, static_cast<long>(cmd.bytes()));
        return true;
      case AcctMrgCommand::SEND_FAILED:
        say({1, 12, "%1$s: 2512-017 Command transmission to Qorva_schedd on host %2$s failed.\n"}, host);
        return false;
      case AcctMrgCommand::NO_SPACE:
        say({3, 5, "%1$s: 2512-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n"},
            cmd.fileName().c_str(), host);
        return false;
      case AcctMrgCommand::EMPTY_HISTORY:
        say({3, 3, "%1$s: History file has a length of 0 on host %2$s.\n"}, host);
        return true;
      case AcctMrgCommand::NO_HISTORY:
        say({3, 2, "%1$s: No history file is available on host %2$s.\n"}, host);
        return true;
      case AcctMrgCommand::RECEIVE_FAILED:
        say({3, 6, "%1$s: Error receiving history file from %2$s.\n"}, host);
        return false;
      case AcctMrgCommand::NOT_AUTHORIZED:
        say({3, 6, "%1$s: Error receiving history file from %2$s.\n"}, host);
        notAdministrator();
        return false;
      default: say({1, 15, "%1$s: 2512-021 Cannot connect to Qorva_schedd on host %2$s.\n"}, host); return false;
    }
  }

  int work() override {
    std::unique_ptr<AcctMrgCommand> cmd;
    printers().useOther();
    try {
      cmd = std::make_unique<AcctMrgCommand>(MyName.c_str(), reservations_);
    } catch (QvError* e) {
      printers().useMain();
      if (haveConfig())
        explainToUser(e, 1);
      else
        say({1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n"});
      delete e;
      finish(1);
    }
    printers().useMain();
    checkSecurityGroups();
    verify(*cmd);
    if (haveDirectory_) cmd->setDirectory(directory_.c_str());
    if (cmd->directory().length() == 0)
      refuse({3, 7,
              "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
              "directory.\n"},
             false);
    std::vector<string> hosts = machines();
    cmd->buildFileName();
    int failures = 0;
    for (const string& host : hosts) {
      // Each machine's result is told once, by its catalogued report on standard output; the
      // library's own account of a failure stays out of sight.
      Printer::setDefPrinter(libraryPrinter(false));
      const int result = cmd->sendTransaction(AcctMrgCommand::kSchedd, host.c_str());
      printers().useMain();
      if (!report(*cmd, result, host.c_str())) failures++;
    }
    return failures == 0 ? 0 : 1;
  }

  int reservations_ = 0;
  std::vector<string> hosts_;
  string directory_;
  bool haveDirectory_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  AcctMrg command;
  return command.main(argc, argv);
}
