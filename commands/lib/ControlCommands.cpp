#include "commands/lib/ControlCommands.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/Commands.h"
#include "qvapi/api/GetOpt.h"
#include "qvapi/api/Query.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/model/parms/QvHoldParms.h"

namespace {

// What differs between the two commands.
struct ControlKind {
  bool cancel;
  const char* name;
  const CommandSpec& spec;
  int set;  // catalogue set of its usage and outcome messages
  const char* usage;
  const char* extended;
  const char* sent;
  int notSentNumber;
  const char* notSent;
  const char* hostlistNeeded;
};

// -X names one cluster.
const OptionRule kClusterRule = {
    'X', {}, {5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n"}};

const OptionTable kCancelOptions = {"?Hvqf^h^u^o:X:", {kClusterRule}};
const OptionTable kHoldOptions = {"?Hvqsrh^u^o:X:", {kClusterRule}};

// Both print the short usage when given no word at all and keep the library's start-up talk
// quiet; qvcancel goes on without a configuration (its request then says it was not sent).
const CommandSpec kCancelSpec = {.program = "qvcancel",
                                 .options = &kCancelOptions,
                                 .minArgc = 2,
                                 .bringUpOutput = BringUpOutput::QUIET,
                                 .goOnWithoutConfig = true,
                                 .versionOs = kOsText};
const CommandSpec kHoldSpec = {.program = "qvhold",
                               .options = &kHoldOptions,
                               .minArgc = 2,
                               .bringUpOutput = BringUpOutput::QUIET,
                               .versionOs = kOsText};

const ControlKind kCancel = {
    true,
    "qvcancel",
    kCancelSpec,
    5,
    "%1$s: Usage: qvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
    "<hostlist>] [<joblist>] }\n",
    "%1$s: Usage: qvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
    "<hostlist>] [<joblist>] }\n"
    "Options:\n"
    "    -?           Provides a short usage message.\n"
    "    -H           Provides extended help information.\n"
    "    -v           Outputs the name of the command, release number, service level,\n"
    "                 service level date, and operating system used to build the command.\n"
    "    -f hostlist  Vacates all jobs running on the listed machines and marks the machines\n"
    "                 \"Down\". This is meant for administrators, after a machine crashed for good\n"
    "                 or left the cluster before its work ended. Clear the spool and execute\n"
    "                 directories of such a machine before it rejoins the cluster.\n"
    "    -q           Specifies quiet mode: the messages that tell whether the request was\n"
    "                 sent are not printed.\n"
    "    -X cluster_name  Sends the request to the named cluster.\n"
    "    -u userlist  Alone, selects the listed users' jobs monitored by the machine issuing\n"
    "                 the command; with -h, the listed users' jobs on the listed machines.\n"
    "    -h hostlist  Selects all jobs monitored on the listed machines.\n"
    "    joblist      Blank-delimited job or step identifiers of the form host.jobid.stepid.\n"
    "                 host defaults to the local machine, jobid is required, stepid defaults\n"
    "                 to every step of the job.\n"
    "    Note: -h given by an administrator cancels only that administrator's jobs unless\n"
    "    -u is given too.\n",
    "%1$s: Cancel command has been sent to the central manager.\n",
    5,
    "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n",
    "%1$s: The hostlist must be specified when the cluster name and the userlist are specified.\n",
};

const ControlKind kHold = {
    false,
    "qvhold",
    kHoldSpec,
    12,
    "%1$s: Usage: qvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n",
    "%1$s: Usage: qvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n"
    "Options:\n"
    "    -?           Provides a short usage message.\n"
    "    -H           Provides extended help information.\n"
    "    -v           Outputs the name of the command, release number, service level,\n"
    "                 service level date, and operating system used to build the command.\n"
    "    -q           Specifies quiet mode: the messages that tell whether the request was\n"
    "                 sent are not printed.\n"
    "    -s           Puts the jobs on system hold. Only an administrator may use it.\n"
    "    -r           Releases the jobs from hold. A job in both system and user hold must be\n"
    "                 released twice, once from each; only an administrator may release from\n"
    "                 system hold.\n"
    "    -X cluster_name  Sends the request to the named cluster.\n"
    "    -u userlist  Alone, selects the listed users' jobs monitored by the machine issuing\n"
    "                 the command; with -h, the listed users' jobs on the listed machines.\n"
    "    -h hostlist  Selects all jobs monitored on the listed machines.\n"
    "    joblist      Blank-delimited job or step identifiers of the form host.jobid.stepid.\n"
    "                 host defaults to the local machine, jobid is required, stepid defaults\n"
    "                 to every step of the job.\n",
    "%1$s: Hold command has been sent to the central manager.\n",
    6,
    "%1$s: 2512-231 Hold command has not been sent to the central manager.\n",
    "%1$s: The hostlist is not specified when the cluster name and the userlist are specified.\n",
};

constexpr int kSent = 1;
constexpr int kNotAuthorised = -1;

class ControlRun : public Command {
 public:
  ControlRun(const ControlKind& kind) : Command(kind.spec), kind_(kind) {}
  ~ControlRun() override { release(); }

 private:
  void usage() override { dprintfx(kMsgMask, kind_.set, 1, kind_.usage, MyName.c_str()); }
  void extendedUsage() override { dprintfx(kMsgMask, kind_.set, 2, kind_.extended, MyName.c_str()); }
  void release() override {
    cmd_.reset();
    FreeStrings(users_);
    FreeStrings(hosts_);
    FreeProcs(procs_);
    users_ = hosts_ = nullptr;
    procs_ = nullptr;
  }
  // Builds the command object, which brings up the process.
  void bringUp() override;
  // qvhold's security settings; the official host name.
  void prepare() override;
  int holdSecurity();
  void option(const OptionStep& step) override;
  int work() override;
  int send();
  void report(int result);

  const ControlKind& kind_;
  std::unique_ptr<QvCommand> cmd_;  // null when it could not be built without a configuration
  string official_;
  string adminGroup_;  // the HXSEC or DCE administrator group, for the refusal text
  bool securityMechanism_ = false;
  char** users_ = nullptr;
  char** hosts_ = nullptr;
  PROC_ID* procs_ = nullptr;
  bool selection_ = false;
  bool force_ = false;
  int holdType_ = QvHoldParms::USER_HOLD;
  bool quiet_ = false;
  bool remote_ = false;
  string cluster_;
};

void ControlRun::bringUp() {
  if (kind_.cancel)
    cmd_ = std::make_unique<QvCancelCommand>(kind_.name);
  else
    cmd_ = std::make_unique<QvHoldCommand>(kind_.name);
}

void ControlRun::prepare() {
  if (!kind_.cancel) {
    if (holdSecurity() != 0) finish(1);
    if (cmd_) cmd_->verifyConfig();
  }
  official_ = OfficialHostname();
}

// The administrator group settings qvhold needs before it sends anything.
int ControlRun::holdSecurity() {
  if (!haveConfig()) {
    dprintfx(kMsgMask, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName.c_str());
    return 1;
  }
  string mechanism = configValue("SECURITY_MECHANISM");
  string dce = configValue("DCE_ENABLEMENT");
  const char* groupMsg =
      "%1$s: 2512-191 %2$s is enabled for this Qorvane cluster. The %3$s keyword of the configuration file must "
      "be assigned a value.\n";
  if (strcasecmp(dce.c_str(), "true") == 0) {
    const char* keyword = strcasecmp(mechanism.c_str(), "DCE") == 0 ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
    adminGroup_ = configValue(keyword);
    securityMechanism_ = true;
    if (adminGroup_.length() == 0) {
      dprintfx(kMsgMask, 8, 35, groupMsg, MyName.c_str(), "DCE", keyword);
      return 1;
    }
  } else if (strcasecmp(mechanism.c_str(), "HXSEC") == 0) {
    adminGroup_ = configValue("SEC_ADMIN_GROUP");
    securityMechanism_ = true;
    if (adminGroup_.length() == 0) {
      dprintfx(kMsgMask, 8, 35, groupMsg, MyName.c_str(), "HXSEC", "SEC_ADMIN_GROUP");
      return 1;
    }
  }
  return 0;
}

void ControlRun::option(const OptionStep& step) {
  const int c = step.letter;
  switch (c) {
    case 'q': quiet_ = true; break;
    case 'u':
    case 'h':
    case 'f': {
      char** cursor = step.words;
      char** got = c == 'u' ? GetStrings(&cursor) : GetHosts(&cursor);
      char**& into = c == 'u' ? users_ : hosts_;
      FreeStrings(into);
      into = got;
      selection_ = true;
      if (c == 'f') force_ = true;
      break;
    }
    case 's':
      holdType_ = QvHoldParms::SYSTEM_HOLD;
      if (!user_is_qv_administrator()) {
        dprintfx(kMsgMask, 12, 4,
                 "%1$s: 2512-229 Only a Qorvane administrator is permitted to use the -s option of this "
                 "command.\n",
                 MyName.c_str());
        finish(1);
      }
      break;
    case 'r': holdType_ = QvHoldParms::RELEASE; break;
    case 'X': {
      cluster_ = step.words[0];
      if (cluster_ == "all" || cluster_ == "any") {
        dprintfx(kMsgMask, 1, 125, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 MyName.c_str(), cluster_.c_str());
        usageExit(1);
      }
      remote_ = true;
      break;
    }
    case QvGetOpt::kOperands: {
      if (selection_) {
        dprintfx(kMsgMask, 1, 13,
                 "%1$s: 2512-019 Job ids must not be specified when host or user names are also specified.\n",
                 MyName.c_str());
        finish(1);
      }
      char** cursor = step.words;
      PROC_ID* got = nullptr;
      int ok = GetProcs(&cursor, &got);
      if (!ok) finish(1);
      FreeProcs(procs_);
      procs_ = got;
      break;
    }
    default:  // -o or a stray word
      usageExit(1);
  }
}

// 1 when the named cluster is this one (then the request goes to the local central manager).
bool isLocalCluster(const string& name) {
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  if (cfg == nullptr) return false;
  bool local = cfg->cluster().isThisMyLocalCluster(name.c_str()) != 0;
  cfg->rel_ref(__PRETTY_FUNCTION__);
  return local;
}

int ControlRun::send() {
  bool remote = remote_ && !isLocalCluster(cluster_);
  if (remote && users_ != nullptr && hosts_ == nullptr) {
    dprintfx(D_ALWAYS, kind_.hostlistNeeded, MyName.c_str());
    usageExit(1);
  }
  bool noJobs = procs_ == nullptr || procs_[0].job_number == 0;
  if (noJobs) {
    if (!selection_) {
      dprintfx(kind_.cancel ? 0x81 : kMsgMask, 5, 4,
               "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n", MyName.c_str());
      usageExit(1);
    }
    if (users_ == nullptr) {
      if (kind_.cancel && hosts_ == nullptr) usageExit(1);
      struct passwd* pw = getpwuid(getuid());
      if (pw == nullptr) {
        dprintfx(kMsgMask, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", MyName.c_str(),
                 static_cast<int>(getuid()));
        finish(1);
      }
      // qvcancel narrows to the caller's own jobs; qvhold leaves the choice to the central
      // manager. Either way the list is a selection, not a claim of identity.
      if (kind_.cancel) {
        char* one[] = {pw->pw_name, nullptr};
        char** cursor = one;
        users_ = GetStrings(&cursor);
      }
    }
    if (hosts_ == nullptr) {
      char* one[] = {const_cast<char*>(official_.c_str()), nullptr};
      char** cursor = one;
      hosts_ = GetStrings(&cursor);
    }
  }
  if (force_) {
    MyName = "qvcancel -f";
    if (hosts_ == nullptr || hosts_[0] == nullptr) usageExit(1);
    if (!user_is_qv_administrator()) {
      dprintfx(kMsgMask, 1, 18, "%1$s: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n",
               MyName.c_str());
      finish(1);
    }
    std::vector<string> hosts;
    for (char** h = hosts_; *h != nullptr; h++) hosts.push_back(string(*h));
    int rc = cmd_ ? static_cast<QvCancelCommand*>(cmd_.get())->sendTransaction(hosts) : 0;
    if (rc == kNotAuthorised)
      dprintfx(kMsgMask, 1, 18, "%1$s: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n",
               MyName.c_str());
    report(rc);
    return rc == kSent ? 0 : 1;
  }
  char** steps = nullptr;
  char** jobs = nullptr;
  CreateSteplistJoblist(&steps, &jobs, procs_);
  char** nullIfEmpty[] = {steps, jobs};
  for (char**& l : nullIfEmpty)
    if (l != nullptr && l[0] == nullptr) {
      FreeStrings(l);
      l = nullptr;
    }
  steps = nullIfEmpty[0];
  jobs = nullIfEmpty[1];
  CmdParms* parms = nullptr;
  int setRc;
  if (kind_.cancel) {
    auto* p = new QvCancelParms(CMD_FROM_USER);
    setRc = setQvCancelParms(*p, users_, hosts_, steps, jobs);
    parms = p;
  } else {
    auto* p = new QvHoldParms(CMD_FROM_USER);
    setRc = setQvHoldParms(*p, holdType_, users_, hosts_, steps, jobs);
    parms = p;
  }
  parms->get_ref(__PRETTY_FUNCTION__);
  FreeStrings(steps);
  FreeStrings(jobs);
  if (setRc != 0) {
    parms->rel_ref(__PRETTY_FUNCTION__);
    usageExit(1);
  }
  int rc = 0;
  if (remote && cmd_) {
    // The other cluster's answer says why a request was not carried out; it is an error, so
    // it is printed under -q too.
    string failure;
    rc = cmd_->sendRemoteCommand(parms, cluster_.c_str(), &failure);
    if (rc != kSent && rc != kNotAuthorised && failure.length() > 0)
      dprintfx(D_ALWAYS | D_NOHEADER, "%s", failure.c_str());
  } else if (cmd_) {
    rc = cmd_->sendTransaction(parms, QUERY_CM, nullptr);
  }
  parms->rel_ref(__PRETTY_FUNCTION__);
  if (rc == kNotAuthorised) {
    if (!kind_.cancel && securityMechanism_ && !remote)
      dprintfx(kMsgMask, 8, 36,
               "%1$s: 2512-193 %2$s is enabled for this Qorvane cluster. Only members of the %3$s group %4$s are "
               "permitted to issue this command.\n",
               MyName.c_str(), "HXSEC", "UNIX", adminGroup_.c_str());
    else
      dprintfx(kMsgMask, 1, 38,
               "%1$s: You are not authorized to issue this command. Only the owner of the job or the Qorvane "
               "administrator may issue the %2$s command.\n",
               MyName.c_str(), MyName.c_str());
  }
  report(rc);
  return rc == kSent ? 0 : 1;
}

void ControlRun::report(int result) {
  if (quiet_) return;
  if (result == kSent)
    dprintfx(kMsgMask, kind_.set, 3, kind_.sent, MyName.c_str());
  else
    dprintfx(kMsgMask, kind_.set, kind_.notSentNumber, kind_.notSent, MyName.c_str());
}

int ControlRun::work() {
  int rc = send();
  set_rc(rc);
  return get_rc();
}

}  // namespace

int qvcancelMain(int argc, char** argv) {
  int rc;
  {
    ControlRun r(kCancel);
    rc = r.main(argc, argv);
  }
  return rc;
}

int qvholdMain(int argc, char** argv) {
  int rc;
  {
    ControlRun r(kHold);
    rc = r.main(argc, argv);
  }
  return rc;
}
