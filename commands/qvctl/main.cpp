// qvctl: the administrator's command for the daemons of this machine, of a named machine or
// of every machine of the cluster. It starts the system through the remote shell, prints
// the masters' versions, sends control orders to the masters (and purge to the schedds), and
// runs the purge tool for a schedd that is gone.
//
// The master and the schedd decide on the authenticated identity of the connection; the
// administrator check here only spares a round trip. The remote shell and the master are
// run from an argument vector, never through a shell.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "lib/string.h"
#include "qvapi/api/ControlCommand.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/ClusterMachines.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/process/Process.h"
#include "qvapi/security/Dce.h"

namespace {

const CommandSpec kSpec = {.program = "qvctl", .bringsUpItself = true, .versionOs = kOsText};

const CommandMessage kFullUsage = {
    8, 16,
    "%1$s: Usage: qvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n\t-H means \"display usage\"\n\t-v "
    "means \"display command version\"\n\t-q means \"display error messages only\"\n\t-g means \"send command to "
    "all machines in the cluster\"\n\t-h means \"send command to <hostname>\"\n\n\tWhere <keyword> is one "
    "of\n\t\t\"version\"\n\t\t\"start [drained]\"\n\t\t\"stop\"\n\t\t\"recycle\"\n\t\t\"reconfig\"\n\t\t\"flush\"\n\t"
    "\t\"suspend\"\n\t\t\"drain [schedd | startd [<classlist> | allclasses]]\"\n\t\t\"resume [schedd | startd "
    "[<classlist> | allclasses]]\"\n\t\t\"purge <machinelist>\"\n\t\t\"capture <eventname>\"\n\t\t\"purgeschedd\"\n"};
const CommandMessage kShortUsage = {8, 7, "%1$s: Usage: qvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"};
const CommandMessage kNoConfig = {1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n"};
const CommandMessage kNoAdmins = {
    1, 8,
    "%1$s: 2512-007 QORVA_ADMIN not specified in configuration file!\nNo administrator commands are permitted.\n"};
const CommandMessage kNotAdmin = {
    1, 18, "%1$s: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n"};
const CommandMessage kNotInGroup = {8, 36,
                                    "%1$s: 2512-193 %2$s is enabled for this Qorvane cluster. Only members of the %3$s "
                                    "group %4$s are permitted to issue this command.\n"};
const CommandMessage kNoDceIdentity = {
    8, 28,
    "%1$s: 2512-190 DCE is enabled for this Qorvane cluster. However, %2$s is unable "
    "to determine your DCE identity. Your DCE credentials may have expired.\n"};
const CommandMessage kGroupUnset = {8, 35,
                                    "%1$s: 2512-191 %2$s is enabled for this Qorvane cluster. The %3$s keyword of the "
                                    "configuration file must be assigned a value.\n"};
const CommandMessage kNoPurgeList = {8, 8,
                                     "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n"};
const CommandMessage kBadKeyword = {8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n"};
const CommandMessage kNoEvent = {8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n"};
const CommandMessage kSendError = {8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n"};
const CommandMessage kSent = {8, 3, "%1$s: Sent %2$s command to host %3$s\n"};
const CommandMessage kNoShell = {26, 181,
                                 "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" "
                                 "is not found on the system.  Please verify that the full path name of the "
                                 "executable is specified.\n"};
const CommandMessage kAttempting = {8, 2, "%1$s: Attempting to start Qorvane on host %2$s\n"};
const CommandMessage kNotListed = {8, 5, "%s: Host name %s not in machine list.\n"};
const CommandMessage kNoPurgeTool = {0, 0, "%1$s: The purge tool %2$s cannot be run.\n"};
const CommandMessage kNotStarting = {8, 6, "%s: Not starting Qorvane on %s.\n"};
const CommandMessage kClassRefused = {0, 0, "%1$s: The %2$s command was not sent: %3$s.\n"};

constexpr int kStart = 0, kReconfig = 3, kRecycle = 2, kDrainClass = 7, kPurge = 9, kResumeClass = 14, kVersion = 16,
              kPurgeSchedd = 17, kStartDrained = 18;
constexpr int kClassCheckFailed = 22;

void doNothing(int) {}

void pause100ms() {
  struct timespec t = {0, 100000000};
  nanosleep(&t, nullptr);
}

bool isTrue(const string& v) { return Keyword::boolValue(v.c_str()) == 1; }

// Runs argv[0] with argv and waits for it; its wait status, or -1 when it could not start.
// Descriptors above 2 are closed across the exec (Process marks them close-on-exec).
int runAndWait(const std::vector<string>& words) {
  std::vector<char*> argv;
  for (const string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  Process p;
  p.setManaged(false);
  Printer::flushPrint();
  if (p.spawnv(nullptr, -1, nullptr, argv[0], argv.data()) != 0) return -1;
  return p.wait();
}

class Qvctl : public Command {
 public:
  Qvctl() : Command(kSpec) {}

 private:
  void usage() override { say(kShortUsage); }
  void extendedUsage() override { fullUsage(); }
  void fullUsage() {
    if (!silent_) say(kFullUsage);
  }
  [[noreturn]] void fullUsageExit(int rc) {
    fullUsage();
    finish(rc);
  }

  void readArguments() override {
    for (int i = 1; i < argc_; i++)
      if (strncmp(argv_[i], "-?", 2) == 0) fullUsageExit(0);
    opterr = 0;
    optind = 1;
    // Options end at the first word that is not one: the keyword and its words follow.
    for (int c; (c = getopt(argc_, argv_, "+h:avgqs?H")) != -1;) {
      switch (c) {
        case 'H': fullUsageExit(0);
        case 'v': version(); finish(0);
        case 'q': silent_ = true; break;
        case 'g': all_ = true; break;
        case 'h': host_ = optarg; break;
        case 'a':
        case 's': fullUsageExit(1);
        default: usageExit(1);
      }
    }
    first_ = optind;
    if (first_ >= argc_ || strcmp(argv_[first_], "-") == 0) fullUsageExit(1);
    for (int i = first_ + 1; i < argc_; i++)
      if (argv_[i][0] == '-') fullUsageExit(1);
    keyword_ = argv_[first_];
  }

  // The command object. What the library says while reading the configuration goes to
  // standard error, so that standard output holds the command's own lines.
  void buildControlCommand() {
    Printer errPrinter(new QvPrinter(new PrinterToStderr(), D_ALWAYS));
    Printer::setDefPrinter(errPrinter);
    QvError* failure = nullptr;
    try {
      ctl_ = std::make_unique<ControlCommand>("qvctl");
    } catch (QvError* e) {
      failure = e;
    }
    printers().useMain();
    if (failure != nullptr) {
      // Without a configuration the administrator check below names what is missing.
      if (haveConfig()) {
        explainToUser(failure, QvError::kInformational);
        delete failure;
        finish(1);
      }
      delete failure;
      ctl_ = nullptr;
    }
  }

  void checkSecurity() {
    const string mechanism = configValue("SECURITY_MECHANISM");
    if (isTrue(configValue("DCE_ENABLEMENT"))) {
      // DCE is never in force in this system: no caller has a DCE identity.
      string name, uuid;
      if (get_my_dce_identity(name, uuid) != 0) refuse(kNoDceIdentity, false, MyName.c_str());
    }
    if (mechanismIsHxSec(mechanism.c_str()))
      for (const char* k : {"SEC_ADMIN_GROUP", "SEC_SERVICES_GROUP"})
        if (configValue(k).length() == 0) refuse(kGroupUnset, false, "HXSEC", k);
  }

  void checkAdministrator() {
    const int rc = ctl_ != nullptr ? ctl_->verifyConfig() : -1;
    switch (rc) {
      case 0: return;
      case -1: refuse(kNoConfig, false);
      case -2: refuse(kNoAdmins, false);
      case -3:
        if (keyword_ == "start") return;
        refuse(kNotAdmin, false);
      case -4: refuse(kNotInGroup, false, "DCE", "DCE", configValue("DCE_ADMIN_GROUP").c_str());
      default: finish(1);
    }
  }

  void parseKeyword() {
    switch (setCtlParms(parms_, argc_, argv_, first_)) {
      case 0: return;
      case -1: say(kNoPurgeList); break;
      case -3: say(kNoEvent); break;
      default: say(kBadKeyword, keyword_.c_str()); break;
    }
    fullUsageExit(1);
  }

  // Drain and resume with classes: every class (and for a resume the -h machine) must be
  // configured. A refusal is told with its reason and ends the command with 22.
  void checkClasses() {
    const int code = parms_.operation;
    if ((code != kDrainClass && code != kResumeClass) || parms_.allClasses()) return;
    int rc;
    string why;
    // The library logs the reason as well; the command tells it as its own line below.
    printers().useOther();
    if (code == kDrainClass) {
      rc = ctl_->verifyClasses(&parms_, 0, nullptr, &why);
    } else if (host_.length() > 0) {
      char* hosts[2] = {const_cast<char*>(host_.c_str()), nullptr};
      rc = ctl_->verifyClasses(&parms_, 1, hosts, &why);
    } else {
      rc = ctl_->verifyClasses(&parms_, 1, nullptr, &why);
    }
    printers().useMain();
    if (rc > 0) return;
    if (rc == -2)
      say(kNoConfig);
    else
      say(kClassRefused, keyword_.c_str(), why.c_str());
    finish(kClassCheckFailed);
  }

  std::vector<string> hostList() {
    if (!all_) return {target_};
    std::vector<string> names;
    const int code = parms_.operation;
    if (code == kStart || code == kStartDrained) {
      getClusterMachineNames(names, nullptr, nullptr, 0);
    } else {
      getClusterMachineNames(names, nullptr, nullptr, 1);
      if (names.empty()) getClusterMachineNames(names, nullptr, nullptr, 0);
    }
    return names;
  }

  void remoteShell() {
    const string configured = configValue("QV_RSH_COMMAND");
    if (configured.length() == 0 || configured == "default") {
      rsh_ = "/usr/bin/rsh";
      return;
    }
    struct stat st;
    if (stat(configured.c_str(), &st) != 0)
      refuse(kNoShell, false, "QV_RSH_COMMAND", configured.c_str(), configured.c_str());
    rsh_ = configured;
  }

  // The machine names of the cluster, for the MACHINE_AUTHENTICATE check of a start.
  bool listed(const string& host) {
    std::vector<string> names;
    getClusterMachineNames(names, nullptr, nullptr, 0);
    const string full = formFullHostname(host.c_str());
    for (const string& n : names)
      if (n == full) return true;
    return false;
  }

  void startOn(const string& host, bool onlyHost) {
    if (!silent_) say(kAttempting, host.c_str());
    if (isTrue(configValue("MACHINE_AUTHENTICATE")) && !listed(host)) {
      say(kNotListed, host.c_str());
      say(kNotStarting, host.c_str());
      return;
    }
    std::vector<string> words;
    if (!(onlyHost && host == localHost_)) words = {rsh_, host, "-n"};
    words.push_back(masterPath_);
    if (silent_) words.push_back("-q");
    if (parms_.operation == kStartDrained) words.push_back("-d");
    const string alt = configValue("QV_ALT_CONFIG_PATH");
    if (alt.length() > 0 && alt != "/tmp") {
      words.push_back("-C");
      words.push_back(alt);
    }
    const int status = runAndWait(words);
    // A master or remote shell that did not run, or ended with an error, started nothing.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      say(kNotStarting, host.c_str());
      errors_++;
    }
    pause100ms();
  }

  void versionOn(const string& host) {
    if (host == localHost_)
      runAndWait({masterPath_, "-V"});
    else
      runAndWait({rsh_, host, "-n", masterPath_, "-V"});
  }

  void sendTo(const string& host) {
    const bool purge = parms_.operation == kPurge;
    // The library's own explanations stay out of the command's output.
    printers().useOther();
    const int rc =
        ctl_->sendTransaction(&parms_, purge ? ControlCommand::kSchedd : ControlCommand::kMaster, host.c_str());
    printers().useMain();
    const int status = ctl_->status();
    if (rc != 0 && status == 0) {
      if (!silent_) say(kSent, keyword_.c_str(), host.c_str());
    } else {
      if (!purge && status == ControlCommand::kNotAdministrator) {
        if (mechanismIsHxSec(configValue("SECURITY_MECHANISM").c_str()))
          say(kNotInGroup, "HXSEC", "UNIX", configValue("SEC_ADMIN_GROUP").c_str());
        else
          say(kNotAdmin);
      } else {
        say(kSendError, keyword_.c_str(), host.c_str());
      }
      errors_++;
      ctl_->setStatus(0);
    }
    if (parms_.operation == kRecycle || parms_.operation == kReconfig) pause100ms();
  }

  int purgeSchedd() {
    string dir = masterPath_;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? string(".") : dir.substr(0, slash);
    const string tool = dir + "/qvpurgeschedd";
    if (access(tool.c_str(), X_OK) != 0) {
      say(kNoPurgeTool, tool.c_str());
      return 1;
    }
    const int status = runAndWait({tool, "-h", target_});
    if (status < 0) {
      say(kNoPurgeTool, tool.c_str());
      return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }

  int work() override {
    buildControlCommand();
    checkSecurity();
    checkAdministrator();
    localHost_ = formFullHostname(ApiSettings::current().localHost.c_str());
    target_ = host_.length() > 0 ? formFullHostname(host_.c_str()) : localHost_;
    parseKeyword();
    masterPath_ = configValue("MASTER");
    const int code = parms_.operation;
    if (code == kPurgeSchedd) return purgeSchedd();
    checkClasses();
    const std::vector<string> hosts = hostList();
    if (code != kPurge && code != kVersion && code != kStartDrained) {
      struct sigaction sa = {};
      sa.sa_handler = doNothing;
      sigfillset(&sa.sa_mask);
      sigaction(SIGINT, &sa, nullptr);
    }
    remoteShell();
    for (const string& h : hosts) {
      if (code == kStart || code == kStartDrained)
        startOn(h, hosts.size() == 1);
      else if (code == kVersion)
        versionOn(h);
      else
        sendTo(h);
    }
    return errors_ > 0 ? 1 : 0;
  }

  bool silent_ = false, all_ = false;
  string host_, keyword_, localHost_, target_, rsh_, masterPath_;
  int first_ = 1;
  int errors_ = 0;
  CtlParms parms_{CMD_FROM_USER};
  std::unique_ptr<ControlCommand> ctl_;
};

}  // namespace

int main(int argc, char** argv) {
  Qvctl command;
  return command.main(argc, argv);
}
