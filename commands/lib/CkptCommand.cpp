/*
 * Asks for a checkpoint of one job step and turns the result into messages and an exit status.
 * readArguments stores the options and the step name in the fields, and work then reads them, so
 * the arguments must be read first. Before sending anything, work checks the configuration, the
 * multicluster setting and the enabling keyword, and stops at the first obstacle. The request goes
 * out through qv_ckpt, which either waits for the outcome or just starts the checkpoint, and the
 * two modes judge its return code differently.
 */
#include "commands/lib/CkptCommand.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/CkptCall.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ApiProcess.h"

namespace {

// Two paths in work use 1 instead: a bring-up that did not succeed, and a checkpoint that
// completed without status information.
constexpr int kFailed = 255;  // every error: -1 as an exit status

// The ASCII check and the bring-up are done by this command itself, in readArguments and work,
// which is what these two flags reflect.
const CommandSpec kSpec = {.program = "qvckpt",
                           .options = nullptr,
                           .asciiCheck = false,
                           .bringsUpItself = true,
                           .minArgc = 1,
                           .versionOs = kOsText};

const char* const kUsage = "Usage: qvckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n";

const char* const kHelp =
    "Usage: qvckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n\n\t        Options:\n\n\t"
    "        -?  Provides a short usage message.\n\n\t        -H  Provides extended help information.\n\n\t"
    "        -v  Outputs the name of the command, release number, service level,\n\t        service level date, "
    "and operating system used to build the command.\n\n\t        -k  Specifies that the job step is to be "
    "terminated after a successful\n\t        checkpoint.\n\n\t        -u  Specifies that the job step is to be put "
    "on user hold after a\n\t        successful checkpoint.\n\n\t        -r  Used to specify that the command is "
    "to return without waiting for\n\t        the checkpoint to complete. When using this flag no "
    "success/failure\n\t        information will be available to the command.\n\n\t        -q  Specifies quiet "
    "mode: print no messages other than error messages.\n\n\t        -X cluster_name\n\n\t        Specifies a "
    "remote cluster that will perform the request for a remote command.\n\n\t        jobstep\n\n\t        Is the "
    "name of a job step to be checkpointed using the\n\t        form host.jobid.stepid\n\t        host   : the name "
    "of machine to which the job was submitted.\n\t        The default is the local machine.\n\t        jobid  : "
    "the job ID assigned to the job when it was submitted\n\t        using the qvsubmit command. jobid is "
    "required.\n\t        stepid : the step ID assigned to the job when it was submitted\n\t        using the "
    "qvsubmit command. stepid is required.\n";

// Callers pass the texts for %2$s and %3$s, the option just read first and the earlier one second.
const CommandMessage kNotCompatible = {1, 30,
                                       "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n"};

class Ckpt : public Command {
 public:
  Ckpt() : Command(kSpec) {}

 private:
  void usage() override { dprintfx(kMsgMask, 6, 22, kUsage); }
  void extendedUsage() override { dprintfx(kMsgMask, 6, 23, kHelp); }

  void readArguments() override {
    if (NLS_CommandLineCheck(argc_, argv_, MyName.c_str()) != 0) {
      say({15, 89,
           "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
           "Exiting.\n"});
      finish(kFailed);
    }
    // Searched for ahead of getopt, because getopt also returns '?' for an unknown option and the
    // switch could not tell the two apart. So "qvckpt -z -?" prints the usage and exits 0, while
    // "-k?" is not matched here and ends in the default case with 255.
    for (int i = 1; i < argc_; i++)
      if (std::strcmp(argv_[i], "-?") == 0) {
        usage();
        finish(0);
      }
    // Silences getopt's own messages, so bad options are reported through usageExit alone.
    opterr = 0;
    optind = 1;
    for (int c; (c = getopt(argc_, argv_, "kurvq?HX:")) != -1;) {
      switch (c) {
        case 'k':
        case 'u': {
          const int mine = c == 'k' ? QV_CKPT_TERMINATE : QV_CKPT_HOLD;
          const int other = c == 'k' ? QV_CKPT_HOLD : QV_CKPT_TERMINATE;
          // Compares with the opposite action, so repeating -k is harmless. With "-k -u", action_
          // is already QV_CKPT_TERMINATE when -u arrives, and the message names -u first, then -k.
          if (action_ == other) {
            say(kNotCompatible, c == 'k' ? "-k" : "-u", c == 'k' ? "-u" : "-k");
            usageExit(kFailed);
          }
          action_ = mine;
          break;
        }
        case 'r': wait_ = 0; break;
        case 'q': quiet_ = true; break;
        case 'X':
          // Both reserved words are refused in upper or lower case, before any configuration is
          // read.
          if (strcasecmp(optarg, "all") == 0 || strcasecmp(optarg, "any") == 0) {
            say({1, 125, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n"}, optarg);
            usageExit(kFailed);
          }
          // Just the presence of -X is kept, not the cluster name, since work ends each remote
          // request with an error.
          remote_ = true;
          break;
        // This case and the next have no break: they rely on finish not returning, or -v would run
        // on into the help text.
        case 'v': version(); finish(0);
        case 'H': extendedUsage(); finish(0);
        // Also reached when -X has no value, because getopt then returns '?'.
        default: usageExit(kFailed);
      }
    }
    // Exactly one word must remain after the options. "qvckpt -k" leaves none and two step names
    // leave two; both end with the usage.
    if (argc_ - optind != 1) usageExit(kFailed);
    step_ = argv_[optind];
  }

  // The order of the checks decides which message a user sees. With -X, a missing multicluster is
  // reported first, then the disabled keyword, and the Linux restriction last.
  int work() override {
    if (!bringUpQuietly()) finish(1);
    if (!haveConfig()) {
      say({1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n"});
      finish(kFailed);
    }
    if (remote_ && !haveMulticluster()) {
      // Nothing was done: that is a failure, whatever the request was.
      say({15, 137, "%1$s: No multicluster environment found.\n"});
      finish(kFailed);
    }
    if (!paramBool("KRESTLINE_ENABLEMENT", false)) {
      say({26, 173,
           "%1$s: 2512-622 This command is not available since the value of the KRESTLINE_ENABLEMENT configuration "
           "keyword is FALSE.\n"});
      finish(kFailed);
    }
    if (remote_) {
      say({29, 50, "%1$s: 2539-779 The -X option is unavailable when using checkpoint on Linux.\n"});
      finish(kFailed);
    }
    const char* id = step_.c_str();
    if (!quiet_) {
      if (wait_)
        dprintfx(kMsgMask, 6, 25,
                 "%1$s: The %2$s command will wait for the results of the checkpoint operation on job step %3$s "
                 "before returning.\n",
                 MyName.c_str(), MyName.c_str(), id);
      else
        dprintfx(kMsgMask, 6, 24,
                 "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s to complete before "
                 "returning.\n",
                 MyName.c_str(), MyName.c_str(), id);
    }
    // Zeroed so that the error codes and msg have defined values even if the call fills in
    // nothing.
    QV_CKPT_RESULT result{};
    QV_CKPT_REQUEST req{};
    req.version = QV_API_VERSION;
    // The request gets its own heap copy, which is freed at the end of this method; id keeps
    // pointing into step_ for the messages.
    req.step_id = strdup(id);
    req.ckpt_action = action_;
    req.wait = wait_;
    req.origin = 2;
    req.result = &result;
    const int rc = qv_ckpt(&req);
    // putenv keeps the pointer instead of copying the text, so the string must outlive this call,
    // as a literal does.
    putenv(const_cast<char*>("QV_CLUSTER_LIST="));
    // Replaces a null message, because the error texts below print it with a string format.
    const char* msg = result.msg != nullptr ? result.msg : "";
    int status = 0;
    if (wait_) {
      // Success needs both values: rc 0 with a nonzero ckpt_status falls through to the failure
      // branch and gives 255.
      if (rc == 0 && req.ckpt_status == 0) {
        if (!quiet_)
          dprintfx(kMsgMask, 6, 27, "%1$s: Checkpoint of job step %2$s completed successfully.\n", MyName.c_str(), id);
      } else if (rc == 1) {
        if (!quiet_)
          // This line alone starts without the program name.
          dprintfx(kMsgMask, 6, 28, "Checkpoint of job step %1$s completed. No status information is available.\n", id);
        status = 1;
      } else {
        // Printed even with -q, which suppresses progress and completion messages but not errors.
        dprintfx(kMsgMask, 6, 18,
                 "%1$s: Checkpoint FAILED for job step %2$s, with the following error: primary error code = %3$d, "
                 "secondary error code = %4$08x/%5$08x, error msg len = %6$d \n%7$s\n",
                 MyName.c_str(), id, result.primary_error, result.secondary_error[0], result.secondary_error[1],
                 result.msg_len, msg);
        status = kFailed;
      }
    } else if (rc == 0) {
      // Status 0 here means that the request was sent; it says nothing about how the checkpoint
      // ends.
      if (!quiet_)
        dprintfx(kMsgMask, 6, 26, "%1$s: Sending request for checkpoint of job step %2$s to the schedd machine.\n",
                 MyName.c_str(), id);
    } else {
      // Without waiting, each nonzero rc is a failure, including 1, which has a meaning of its own
      // in the waiting branch.
      dprintfx(kMsgMask, 6, 19,
               "%1$s: Initialization of checkpoint for job step %2$s has been unsuccessful. \n %3$s \n", MyName.c_str(),
               id, msg);
      status = kFailed;
    }
    std::free(req.step_id);
    // Freed after the last message, since msg may point at this same text. A null pointer is
    // allowed here.
    std::free(result.msg);
    return status;
  }

  // Tells whether a multicluster object can be obtained. Each reference taken is given back before
  // returning, and the caller gets a plain yes or no instead of a pointer it would have to
  // release.
  static bool haveMulticluster() {
    ConfigSet* cfg = ConfigSet::acquireCurrent();
    if (cfg == nullptr) return false;
    QvMCluster* mc = cfg->cluster().multicluster() ? cfg->cluster().getMCluster() : nullptr;
    // Released before mc is tested, so the early return below does not leave the configuration
    // held.
    cfg->rel_ref(__PRETTY_FUNCTION__);
    if (mc == nullptr) return false;
    mc->rel_ref(__PRETTY_FUNCTION__);
    return true;
  }

  // The defaults describe a run without options: the step continues after the checkpoint, and the
  // command waits and reports.
  int action_ = QV_CKPT_CONTINUE;
  int wait_ = 1;
  bool quiet_ = false;
  bool remote_ = false;
  string step_;
};

}  // namespace

int qvckptMain(int argc, char** argv) {
  int rc;
  {
    // The inner block destroys the command object before the status is returned, which is why rc
    // is declared outside it.
    Ckpt c;
    rc = c.main(argc, argv);
  }
  return rc;
}
