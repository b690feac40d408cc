/*
 * Turns the command line of qvprio, qvfavorjob or qvfavoruser into one parameter record, sends it
 * and maps the answer to messages and exit status 0 or 1. Each run is a Command subclass: bringUp
 * creates cmd_, prepare checks the configuration, the arguments fill the member fields, and work
 * builds the record from them. PrioRun reads its words itself, because +5 and -5 are values and
 * not option letters; FavorRun is handed parsed options and takes its differences from a
 * FavorKind. usageExit, refuse and finish do not return, and the code after them relies on that.
 */
#include "commands/lib/PrioFavorCommands.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/Commands.h"
#include "qvapi/api/GetOpt.h"
#include "qvapi/api/Query.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/QvFavorjobParms.h"
#include "qvapi/model/parms/QvFavoruserParms.h"
#include "qvapi/model/parms/QvPrioParms.h"
#include "qvapi/security/Dce.h"

namespace {

// Results of the send calls that have a message of their own. Any other value, the 0 that stays
// when there is no cmd_ included, is reported as not sent and exits 1.
constexpr int kSent = 1;
constexpr int kNotAuthorised = -1;

// Null for a list with no entry (the setters take an absent list then); frees an empty one.
char** nullIfEmpty(char** list) {
  // A null first entry marks an empty list. The caller must go on with the returned pointer, since
  // the one passed in may have been freed.
  if (list != nullptr && list[0] == nullptr) {
    FreeStrings(list);
    return nullptr;
  }
  return list;
}

// Whether name is this cluster (a request for it goes to the local central manager).
bool isLocalCluster(const string& name) {
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  // Without a current configuration the name counts as remote.
  if (cfg == nullptr) return false;
  // The answer is kept in a local because the reference to cfg is given back before returning.
  const bool local = cfg->cluster().isThisMyLocalCluster(name.c_str()) != 0;
  cfg->rel_ref(__PRETTY_FUNCTION__);
  return local;
}

// The caller passes the program name for both %1$s and %2$s. It is printed under -q too, as it
// gives the reason for a failure.
const char* const kNotAuthorisedText =
    "%1$s: You are not authorized to issue this command. Only the owner of the job or the Qorvane administrator "
    "may issue the %2$s command.\n";

// ---- qvprio ---------------------------------------------------------------------------------

const char* const kPrioUsage =
    "%1$s: Usage: qvprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n";
const char* const kPrioExtended =
    "%1$s: Usage: qvprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n"
    "Options:\n"
    "    -?           Provides a short usage message.\n"
    "    -H           Provides extended help information.\n"
    "    -v           Outputs the name of the command, release number, service level,\n"
    "                 service level date, and operating system used to build the command.\n"
    "    -q           Specifies quiet mode: the messages that tell whether the request was\n"
    "                 sent are not printed.\n"
    "    -X cluster_name  Changes the user priority in the remote cluster named.\n"
    "    +/- integer  Makes the current user priority higher (closer to execution) by adding\n"
    "                 the integer, or lower by subtracting it.\n"
    "    -p priority  The new absolute user priority. The valid range is 0 to 100 inclusive,\n"
    "                 0 the lowest and 100 the highest.\n"
    "    joblist      Blank-delimited job or step identifiers of the form host.jobid.stepid.\n"
    "                 host defaults to the local machine, jobid is required, stepid defaults\n"
    "                 to every step of the job.\n";

// options is null because PrioRun overrides readArguments. bringUp reads argv_[1] without a check,
// so minArgc 2 has to turn away a bare "qvprio" first.
const CommandSpec kPrioSpec = {
    .program = "qvprio", .options = nullptr, .minArgc = 2, .bringUpOutput = BringUpOutput::QUIET, .versionOs = kOsText};

// Whether every character of text is a decimal digit (and there is one).
bool allDigits(const char* text) {
  // The loop alone would pass an empty word, so it is refused here. A sign is not a digit, which
  // is why "-p -5" fails.
  if (*text == '\0') return false;
  for (const char* c = text; *c != '\0'; c++)
    if (!isdigit(static_cast<unsigned char>(*c))) return false;
  return true;
}

class PrioRun : public Command {
 public:
  PrioRun() : Command(kPrioSpec) {}
  ~PrioRun() override { release(); }

 private:
  void usage() override { dprintfx(kMsgMask, 13, 1, kPrioUsage, MyName.c_str()); }
  void extendedUsage() override { dprintfx(kMsgMask, 13, 2, kPrioExtended, MyName.c_str()); }
  // Pointers are cleared once freed, so a release before the destructor's own leaves nothing to be
  // freed twice.
  void release() override {
    cmd_.reset();
    FreeProcs(procs_);
    procs_ = nullptr;
  }
  // -?, -H and -v as the first word are answered before the process is brought up.
  void bringUp() override;
  // Needs the cmd_ that bringUp creates.
  void prepare() override { cmd_->verifyConfig(); }
  // The arguments are read one word at a time: options first, then the job list.
  void readArguments() override;
  void signedChange(const char* word);
  int work() override;

  std::unique_ptr<QvPrioCommand> cmd_;
  PROC_ID* procs_ = nullptr;
  // Starts as ABSOLUTE and so cannot tell whether a change was asked for at all; absolute_ and
  // relative_ record that.
  int type_ = QvPrioParms::ABSOLUTE;
  // The new priority with -p, or the signed amount to add: "-5" gives -5.
  int value_ = 0;
  bool absolute_ = false;
  bool relative_ = false;
  bool quiet_ = false;
  bool remote_ = false;
  string cluster_;
};

void PrioRun::bringUp() {
  // Only the first two characters count, so "-version" is answered like "-v". These answers come
  // before the QvPrioCommand is created and therefore work without a configuration.
  const char* first = argv_[1];
  if (first[0] == '-' && (first[1] == '?' || first[1] == 'H' || first[1] == 'v')) {
    printers().useMain();
    if (first[1] == '?') usage();
    if (first[1] == 'H') extendedUsage();
    if (first[1] == 'v') version();
    finish(0);
  }
  cmd_ = std::make_unique<QvPrioCommand>("qvprio");
}

void PrioRun::readArguments() {
  int i = 1;
  while (i < argc_) {
    const char* w = argv_[i];
    const char* next = i + 1 < argc_ ? argv_[i + 1] : nullptr;
    // strchr also finds the terminating null of its string, so a lone "-" must be kept out by the
    // test of w[1]. It goes on to signedChange instead, as do "-5" and unknown letters such as
    // "-z".
    if (w[0] == '-' && w[1] != '\0' && strchr("?HvXopq", w[1]) != nullptr) {
      switch (w[1]) {
        // No break is needed after the exits in this switch because usageExit and finish do not
        // come back; if they did, control would fall into the next option.
        case '?': usageExit(0);
        case 'H': extendedUsage(); finish(0);
        case 'v': version(); finish(0);
        case 'X':
          // A word starting with '-' is taken for the next option, not for a cluster name: "-X -q
          // -p 5 12" is refused here.
          if (next == nullptr || next[0] == '-')
            refuse({5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n"}, true);
          if (strcmp(next, "all") == 0 || strcmp(next, "any") == 0)
            refuse({1, 125, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n"}, true,
                   next);
          remote_ = true;
          cluster_ = next;
          i += 2;
          continue;
        case 'o': usageExit(1);
        case 'p': {
          // One change per command: a second -p, or -p after +5, is refused.
          if (absolute_ || relative_ || next == nullptr || !allDigits(next)) usageExit(1);
          int err = 0;
          // allDigits accepts a number of any length, so the conversion can still fail and err
          // must be looked at. The range 0 to 100 is not tested here: "-p 150" is sent as 150.
          const int v = atoi32x(next, &err);
          if (err != 0) usageExit(1);
          value_ = v;
          type_ = QvPrioParms::ABSOLUTE;
          absolute_ = true;
          i += 2;
          continue;
        }
        case 'q':
          quiet_ = true;
          i += 1;
          continue;
      }
    }
    // Reached by signed words that are not option letters; signedChange refuses the ones that are
    // not numbers.
    if (w[0] == '+' || w[0] == '-') {
      signedChange(w);
      i += 1;
      continue;
    }
    // The job list: this word and every one after it.
    char** cursor = argv_ + i;
    PROC_ID* got = nullptr;
    // Options are not recognised after the first job word: in "12 -p 5" the "-p" is read as a job
    // identifier and refused. The usage is not printed in that case, hence finish and not
    // usageExit.
    if (!GetProcs(&cursor, &got)) finish(1);
    procs_ = got;
    break;
  }
}

// A raise or lowering: the sign, then digits only.
void PrioRun::signedChange(const char* word) {
  if (absolute_ || relative_) usageExit(1);
  // In "+ 12" the shell passes the sign as a word of its own. The true makes refuse print the
  // usage after the message.
  if (word[1] == '\0')
    refuse({13, 5,
            "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
            "specification.\n"},
           true);
  // Starts after the sign, so "+5a" and "+-5" are both refused.
  if (!allDigits(word + 1)) usageExit(1);
  int err = 0;
  // The whole word is converted, sign included: "+5" gives 5 and "-5" gives -5, so the direction
  // of the change travels in value_.
  const int v = atoi32x(word, &err);
  if (err != 0) usageExit(1);
  value_ = v;
  type_ = QvPrioParms::RELATIVE;
  relative_ = true;
}

int PrioRun::work() {
  // A first entry with job number 0 counts as an empty list. "qvprio 12" fails for want of a
  // change, "qvprio -p 5" for want of a job.
  if (procs_ == nullptr || procs_[0].job_number == 0 || (!absolute_ && !relative_)) usageExit(1);
  char** steps = nullptr;
  char** jobs = nullptr;
  // Splits the identifiers by form: "12.0" goes to steps and "12" to jobs, both completed with the
  // local host name when they carry none.
  CreateSteplistJoblist(&steps, &jobs, procs_);
  steps = nullIfEmpty(steps);
  jobs = nullIfEmpty(jobs);
  auto* p = new QvPrioParms(CMD_FROM_USER);
  // This reference keeps the record alive through the send, and each path below must give it back.
  p->get_ref(__PRETTY_FUNCTION__);
  const int setRc = setQvPrioParms(*p, type_, value_, steps, jobs);
  // Freed before setRc is looked at, so that the refusal path, which does not return, has released
  // them too.
  FreeStrings(steps);
  FreeStrings(jobs);
  if (setRc != 0) {
    p->rel_ref(__PRETTY_FUNCTION__);
    usageExit(1);
  }
  int rc = 0;
  // -X naming the local cluster takes the same road as no -X at all.
  if (remote_ && !isLocalCluster(cluster_)) {
    // The other cluster's answer says why a request was not carried out; it is an error, so
    // it is printed under -q too.
    string failure;
    if (cmd_) rc = cmd_->sendRemoteCommand(p, cluster_.c_str(), &failure);
    // A refusal for lack of authority is left out because it gets its own message below and would
    // otherwise be explained twice.
    if (rc != kSent && rc != kNotAuthorised && failure.length() > 0)
      dprintfx(D_ALWAYS | D_NOHEADER, "%s", failure.c_str());
  } else if (cmd_) {
    rc = cmd_->sendTransaction(p, QUERY_CM, nullptr);
  }
  p->rel_ref(__PRETTY_FUNCTION__);
  // A central manager that answers 0 shows up here as kSent, not as 0.
  if (rc == kSent) {
    if (!quiet_)
      dprintfx(kMsgMask, 13, 3, "%1$s: Priority command has been sent to the central manager.\n", MyName.c_str());
    set_rc(0);
    return get_rc();
  }
  // The reason is printed whatever quiet_ says; -q silences just the sent and not-sent lines.
  if (rc == kNotAuthorised) dprintfx(kMsgMask, 1, 38, kNotAuthorisedText, MyName.c_str(), MyName.c_str());
  if (!quiet_)
    dprintfx(kMsgMask, 13, 4, "%1$s: 2512-243 Priority command has not been sent to the central manager.\n",
             MyName.c_str());
  set_rc(1);
  return get_rc();
}

// ---- qvfavorjob and qvfavoruser -------------------------------------------------------------

// What differs between the two favour commands.
struct FavorKind {
  bool jobs;  // operands are job identifiers (qvfavorjob), else user names
  int set;    // catalogue set of the command's own messages
  const CommandSpec& spec;
  // The texts are printf formats with the program name as %1$s. notAdminGroup takes three more:
  // the mechanism, the kind of group and the group's name.
  const char* usage;
  // Holds just the lines that follow the common options; extendedUsage puts usage and
  // kFavorOptionsText in front.
  const char* extended;
  const char* sent;
  const char* notSent;
  const char* notAdminGroup;  // 2512-193 as the command words it
};

// -?, -H and -v are listed but must not reach FavorRun::option, whose default branch would turn
// them into a usage refusal with status 1.
const OptionTable kFavorOptions = {"?Hvqu", {}};
const CommandSpec kFavorjobSpec = {.program = "qvfavorjob",
                                   .options = &kFavorOptions,
                                   .minArgc = 2,
                                   .bringUpOutput = BringUpOutput::QUIET,
                                   .versionOs = kOsText};
const CommandSpec kFavoruserSpec = {.program = "qvfavoruser",
                                    .options = &kFavorOptions,
                                    .minArgc = 2,
                                    .bringUpOutput = BringUpOutput::QUIET,
                                    .versionOs = kOsText};

// Becomes part of a format string in extendedUsage, so a literal percent sign added here would
// have to be doubled.
const char* const kFavorOptionsText =
    "Options:\n"
    "    -?           Provides a short usage message.\n"
    "    -H           Provides extended help information.\n"
    "    -v           Outputs the name of the command, release number, service level,\n"
    "                 service level date, and operating system used to build the command.\n"
    "    -q           Specifies quiet mode: the messages that tell whether the request was\n"
    "                 sent are not printed.\n";

const FavorKind kFavorjob = {
    true,
    10,
    kFavorjobSpec,
    "%1$s: Usage: qvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n",
    "    -u           Unfavors previously favored jobs: they are queued again by the\n"
    "                 priorities they had before.\n"
    "    joblist      Blank-delimited job or step identifiers of the form host.jobid.stepid.\n"
    "                 host defaults to the local machine, jobid is required, stepid defaults\n"
    "                 to every step of the job. The steps are given the highest priority.\n",
    "%1$s: Favorjob command has been sent to the central manager.\n",
    "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n",
    "%1$s: 2512-193 %2$s is enabled for this Qorvane cluster. Only members of the %3$s group %4$s are permitted "
    "to issue this command.\n",
};

// The doubled blanks in the 2512-193 text are part of this command's output and differ from the
// qvfavorjob wording.
const FavorKind kFavoruser = {
    false,
    11,
    kFavoruserSpec,
    "%1$s: Usage: qvfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n",
    "    -u           Unfavors previously favored users: their jobs are ordered again by the\n"
    "                 priorities they had before.\n"
    "    userlist     Blank-delimited user names. The jobs of these users are given the\n"
    "                 highest priority (or unfavored with -u).\n",
    "%1$s: Favoruser command has been sent to the central manager.\n",
    "%1$s: 2512-225 Favoruser command has not been sent to the central manager.\n",
    "%1$s: 2512-193  %2$s is enabled for this Qorvane cluster. Only members of the  %3$s group %4$s are "
    "permitted to issue this command.\n",
};

class FavorRun : public Command {
 public:
  // kind is kept by reference and must outlive the run; the two file-level constants do.
  explicit FavorRun(const FavorKind& kind) : Command(kind.spec), kind_(kind) {}
  ~FavorRun() override { release(); }

 private:
  void usage() override { dprintfx(kMsgMask, kind_.set, 1, kind_.usage, MyName.c_str()); }
  void extendedUsage() override {
    string text;
    // Joining with %s copies the pieces unread, so the %1$s inside kind_.usage survives and is
    // filled by the dprintfx call.
    text.sprintf("%s%s%s", kind_.usage, kFavorOptionsText, kind_.extended);
    dprintfx(kMsgMask, kind_.set, 2, text.c_str(), MyName.c_str());
  }
  void release() override {
    cmd_.reset();
    FreeStrings(users_);
    FreeProcs(procs_);
    users_ = nullptr;
    procs_ = nullptr;
  }
  void bringUp() override;
  // The administrator checks, before any option is read.
  void prepare() override;
  int security();
  void option(const OptionStep& step) override;
  int work() override;

  const FavorKind& kind_;
  std::unique_ptr<QvCommand> cmd_;
  string adminGroup_;  // the administrator group read by the checks ("" when none)
  char** users_ = nullptr;
  PROC_ID* procs_ = nullptr;
  // The record carries the opposite sense: type_ 0 arrives as favor 1 and type_ 1 as favor 0.
  int type_ = 0;  // 0 favour, 1 unfavour
  bool quiet_ = false;
};

void FavorRun::bringUp() {
  if (kind_.jobs)
    cmd_ = std::make_unique<QvFavorjobCommand>(kind_.spec.program);
  else
    cmd_ = std::make_unique<QvFavoruserCommand>(kind_.spec.program);
}

void FavorRun::prepare() {
  // Runs ahead of the options, so a caller who is refused gets that refusal even for -? or -v.
  if (security() != 0) finish(1);
  if (cmd_) cmd_->verifyConfig();
}

// Returns 0 when the command may go on, or 1 after printing the reason. The settings choose
// between three tests: DCE, then HXSEC, then the plain administrator test. Their values are
// compared without regard to case.
int FavorRun::security() {
  const string mechanism = configValue("SECURITY_MECHANISM");
  const string dce = configValue("DCE_ENABLEMENT");
  const char* groupMsg =
      "%1$s: 2512-191 %2$s is enabled for this Qorvane cluster. The %3$s keyword of the configuration file must "
      "be assigned a value.\n";
  // Tested first, so with DCE_ENABLEMENT true the DCE checks apply whatever SECURITY_MECHANISM
  // says; the mechanism then just selects the keyword that names the group.
  if (strcasecmp(dce.c_str(), "true") == 0) {
    const char* keyword = strcasecmp(mechanism.c_str(), "DCE") == 0 ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
    string name, uuid;
    // The name and uuid are not used further; the call serves to find out whether the caller has a
    // DCE identity.
    if (get_my_dce_identity(name, uuid) != 0) {
      dprintfx(kMsgMask, 8, 28,
               "%1$s: 2512-190 DCE is enabled for this Qorvane cluster. However, %2$s is unable to determine your "
               "DCE identity. Your DCE credentials may have expired.\n",
               MyName.c_str(), MyName.c_str());
      return 1;
    }
    // Kept in the member because refusals name the group, here and later in work.
    adminGroup_ = configValue(keyword);
    if (adminGroup_.length() == 0) {
      dprintfx(kMsgMask, 8, 35, groupMsg, MyName.c_str(), "DCE", keyword);
      return 1;
    }
    if (!user_is_qv_administrator()) {
      dprintfx(kMsgMask, 8, 36, kind_.notAdminGroup, MyName.c_str(), "DCE", "DCE", adminGroup_.c_str());
      return 1;
    }
    // 299 seconds is refused and 300, the full five minutes, passes.
    if (remaining_dce_cred_life() <= 299) {
      dprintfx(kMsgMask, 8, 32,
               "%1$s: 2512-194 The requested operation did not complete since the remaining lifetimes of your DCE "
               "credentials are less than 5 minutes.\n",
               MyName.c_str());
      return 1;
    }
    return 0;
  }
  if (strcasecmp(mechanism.c_str(), "HXSEC") == 0) {
    // An empty group stops the command here. Otherwise the caller is not tested locally, and the
    // name is kept for the message work prints on a refusal.
    adminGroup_ = configValue("SEC_ADMIN_GROUP");
    if (adminGroup_.length() == 0) {
      dprintfx(kMsgMask, 8, 35, groupMsg, MyName.c_str(), "HXSEC", "SEC_ADMIN_GROUP");
      return 1;
    }
    // The central manager decides on the authenticated identity.
    return 0;
  }
  if (!user_is_qv_administrator()) {
    dprintfx(kMsgMask, 1, 18, "%1$s: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n",
             MyName.c_str());
    return 1;
  }
  return 0;
}

void FavorRun::option(const OptionStep& step) {
  switch (step.letter) {
    case 'q': quiet_ = true; break;
    // Sets and does not toggle, so repeating -u changes nothing.
    case 'u': type_ = 1; break;
    case QvGetOpt::kOperands: {
      char** cursor = step.words;
      if (kind_.jobs) {
        PROC_ID* got = nullptr;
        if (!GetProcs(&cursor, &got)) finish(1);
        // A list from an earlier call is released before it is replaced; a failed GetProcs has
        // already ended the command by then.
        FreeProcs(procs_);
        procs_ = got;
      } else {
        char** got = GetStrings(&cursor);
        FreeStrings(users_);
        users_ = got;
      }
      break;
    }
    default: usageExit(1);
  }
}

int FavorRun::work() {
  CmdParms* parms = nullptr;
  int setRc = 0;
  if (kind_.jobs) {
    char** steps = nullptr;
    char** jobs = nullptr;
    // Without operands both lists stay null, the setter reports an error and the usage is printed,
    // as for "qvfavorjob -q".
    if (procs_ != nullptr) CreateSteplistJoblist(&steps, &jobs, procs_);
    steps = nullIfEmpty(steps);
    jobs = nullIfEmpty(jobs);
    auto* p = new QvFavorjobParms(CMD_FROM_USER);
    setRc = setQvFavorjobParms(*p, type_, steps, jobs);
    FreeStrings(steps);
    FreeStrings(jobs);
    parms = p;
  } else {
    auto* p = new QvFavoruserParms(CMD_FROM_USER);
    // Must be stored back: nullIfEmpty may free the array, and release would free it again through
    // the old pointer.
    users_ = nullIfEmpty(users_);
    setRc = setQvFavoruserParms(*p, type_, users_);
    parms = p;
  }
  parms->get_ref(__PRETTY_FUNCTION__);
  if (setRc != 0) {
    // Given back first, because usageExit does not return.
    parms->rel_ref(__PRETTY_FUNCTION__);
    usageExit(1);
  }
  const int rc = cmd_ ? cmd_->sendTransaction(parms, QUERY_CM, nullptr) : 0;
  parms->rel_ref(__PRETTY_FUNCTION__);
  if (rc == kSent) {
    if (!quiet_) dprintfx(kMsgMask, kind_.set, 3, kind_.sent, MyName.c_str());
    set_rc(0);
    return get_rc();
  }
  if (rc == kNotAuthorised)
    dprintfx(kMsgMask, 8, 36, kind_.notAdminGroup, MyName.c_str(), "HXSEC", "UNIX", adminGroup_.c_str());
  if (!quiet_) dprintfx(kMsgMask, kind_.set, 4, kind_.notSent, MyName.c_str());
  set_rc(1);
  return get_rc();
}

}  // namespace

// The inner block destroys the run, and so calls release, before the status is returned.
int qvprioMain(int argc, char** argv) {
  int rc;
  {
    PrioRun r;
    rc = r.main(argc, argv);
  }
  return rc;
}

int qvfavorjobMain(int argc, char** argv) {
  int rc;
  {
    FavorRun r(kFavorjob);
    rc = r.main(argc, argv);
  }
  return rc;
}

int qvfavoruserMain(int argc, char** argv) {
  int rc;
  {
    FavorRun r(kFavoruser);
    rc = r.main(argc, argv);
  }
  return rc;
}
