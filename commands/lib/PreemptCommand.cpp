/*
 * Turns the command line of qvpreempt into a single preempt or resume request and sends it with
 * qv_preempt_jobs. readArguments passes each option to option(), which stores the method, the
 * resume flag and the name lists and counts the requests; checkOptions refuses a line that made
 * none, and work() builds the record from the stored fields. The lists belong to the command
 * object and must last until the call returns. Refusals and call results become exit statuses
 * through preemptExitStatus.
 */
#include "commands/lib/PreemptCommand.h"

#include <memory>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/Helpers.h"
#include "qvapi/api/JobCalls.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ApiProcess.h"

namespace {

constexpr int kRefused = -1;  // usage refusals: 255

// A letter added here also needs a case in option(); without one it ends in the default case as a
// usage refusal.
const OptionTable kOptions = {"?Hvqrm:h^u^", {}};
// readArguments makes the ASCII check itself, so that a failure exits with this command's own
// status, and work() creates the ApiProcess itself.
const CommandSpec kSpec = {
    .program = "qvpreempt", .options = &kOptions, .asciiCheck = false, .bringsUpItself = true, .versionOs = kOsText};

const char* const kUsage =
    "Usage: qvpreempt -? | -H | -v | [-q] [-r | -m method]\n        { [-u userlist] [-h hostlist] | [joblist] }\n";

const char* const kHelp =
    "Usage: qvpreempt -? | -H | -v | [-q] [-r | -m method]\n        { [-u userlist] [-h hostlist] | [joblist] }\n\n"
    "\t        Options:\n\n\t        -?  Provides a short usage message.\n\n\t        -H  Provides extended help "
    "information.\n\n\t        -v  Outputs the name of the command, release number, service level,\n\t        "
    "service level date, and operating system used to build the command.\n\n\t        -q  Specifies quiet mode: "
    "print no messages other than error messages.\n\n\t        -r  Resume the specified preempted job steps. This "
    "option is valid\n\t        only for job steps that were preempted with the suspend method.\n\n\t        -m  "
    "Specifies one of the following  preempt methods:\n\t        su - suspend (default)\n\t        vc - vacate\n\t "
    "       rm - remove\n\t        sh - system hold\n\t        uh - user hold\n\t        -u  userlist\n\n\t        "
    "Is a blank-delimited list of users. When used with\n\t        the -h option, only the user's jobs monitored on "
    "the\n\t        machines in the hostlist are preempted or resumed. When\n\t        used alone, only the user's "
    "jobs monitored by the machine\n\t        issuing the command are preempted or resumed.\n\n\t        -h  "
    "hostlist\n\n\t        Is a blank-delimited list of machine names. All jobs\n\t        monitored on machines in "
    "this list are preempted or resumed.\n\t        When issued with the -u option, the user list is used to\n\t  "
    "      further select jobs to be preempted or resumed.\n\n\t        joblist\n\n\t        Is a blank-delimited "
    "list of jobs of the form host.jobid.stepid .\n\n\t        host   : the name of machine to which the job was "
    "submitted.\n\t        The default is the local machine.\n\t        jobid  : the job ID assigned to the job "
    "when it was submitted\n\t        using the qvsubmit command. jobid is required.\n\t        stepid : the step "
    "ID assigned to the job when it was submitted\n\t        using the qvsubmit command. The default is to "
    "include\n\t        all the steps of the job.\n\n\t        NOTE: When the -h flag is specified, all jobs "
    "submitted by\n\t        this user are preempted or resumed, unless the -u option is\n\t        also specified, "
    "in which case all jobs both submitted by\n\t        users in user list and monitored on machines in host list "
    "are\n\t        are preempted or resumed.\n";

class Preempt : public Command {
 public:
  Preempt() : Command(kSpec) {}
  // Inside the destructor the virtual call runs this class's own release().
  ~Preempt() override { release(); }

 private:
  void usage() override { dprintfx(kMsgMask, 39, 2, kUsage); }
  void extendedUsage() override { dprintfx(kMsgMask, 39, 3, kHelp); }
  void release() override {
    FreeStrings(users_);
    FreeStrings(hosts_);
    FreeStrings(jobs_);
    // Clearing the pointers keeps a second call, such as the destructor's, from freeing the same
    // lists again.
    users_ = hosts_ = jobs_ = nullptr;
  }

  // The frame's reading, with this command's statuses: -? 1, a refusal 255.
  void readArguments() override {
    // The check comes before any option is read, so a non-ASCII argument is refused even on a line
    // that also has -? or -H.
    if (NLS_CommandLineCheck(argc_, argv_, MyName.c_str()) != 0) {
      say({15, 89,
           "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
           "Exiting.\n"});
      finish(preemptExitStatus(kRefused));
    }
    OptionReader reader(kOptions, argc_, argv_);
    if (!reader.valid()) InternalErrors();
    for (OptionStep step = reader.next(); step.kind != OptionStep::END; step = reader.next()) {
      if (step.kind != OptionStep::OPTION) usageExit(preemptExitStatus(kRefused));
      option(step);
    }
  }

  void option(const OptionStep& step) override {
    switch (step.letter) {
      // This case and the next two have no break: they rely on usageExit and finish not returning,
      // or control would run on into the following options.
      case '?': usageExit(1);
      case 'H': extendedUsage(); finish(0);
      case 'v': version(); finish(0);
      case 'q': quiet_ = true; break;
      case 'r':
        resume_ = 1;
        requests_++;
        break;
      case 'm': {
        // A missing word becomes -1 and so meets the same refusal as a name for which
        // preemptMethodEnum returns a negative number.
        const int m = step.words != nullptr && step.words[0] != nullptr ? preemptMethodEnum(step.words[0]) : -1;
        if (m < 0) usageExit(preemptExitStatus(kRefused));
        method_ = m;
        requests_++;
        break;
      }
      case 'u':
      case 'h':
      case QvGetOpt::kOperands: {
        char** cursor = step.words;
        // GetStrings gets the address of a local copy, so step.words itself keeps its value. A
        // missing or empty list is refused, after the empty one has been freed.
        char** got = cursor != nullptr ? GetStrings(&cursor) : nullptr;
        if (got == nullptr || got[0] == nullptr) {
          FreeStrings(got);
          usageExit(preemptExitStatus(kRefused));
        }
        // A reference to the member pointer, so the two lines below free and replace the right
        // list. Whatever is neither -u nor -h here is the operand list and goes to jobs_.
        char**& into = step.letter == 'u' ? users_ : step.letter == 'h' ? hosts_ : jobs_;
        // A repeated option replaces its earlier list and does not add to it: after -u with alice
        // and then -u with bob, only bob is left.
        FreeStrings(into);
        into = got;
        requests_++;
        break;
      }
      default: usageExit(preemptExitStatus(kRefused));
    }
  }

  void checkOptions() override {
    // -q is not counted, so -q alone is refused, while -r or -m alone is enough to get past this
    // point.
    if (requests_ == 0) usageExit(preemptExitStatus(kRefused));
  }

  int work() override {
    printers().useOther();
    try {
      ApiProcess::create(1);
    } catch (QvError* e) {
      // The error is thrown as a pointer, so the handler has to delete it. Since the exception
      // ends here, the main printers are restored below on both paths.
      delete e;  // the request below explains what is missing
    }
    printers().useMain();
    // The braces zero every field that is not set below. The record only borrows the three lists;
    // release() frees them later.
    QV_PREEMPT_PARAM record{};
    record.resume = resume_;
    record.method = method_;
    record.users = users_;
    record.hosts = hosts_;
    record.jobs = jobs_;
    // The call takes a list of record pointers that ends with a null; this command sends one
    // record.
    QV_PREEMPT_PARAM* records[] = {&record, nullptr};
    QvError* err = nullptr;
    const int rc = qv_preempt_jobs(QV_API_VERSION, &err, records);
    if (rc == 0) {
      qv_error(&err, 0);
      if (!quiet_) say({1, 67, "%1$s: request has been sent to Qorvane.\n"});
    } else {
      // Why the request was not sent is an error: on standard error, quiet or not. The
      // not-sent line after it is informational, on standard output.
      Printer::setDefPrinter(libraryPrinter(true));
      qv_error(&err, 1);
      printers().useMain();
      if (!quiet_) say({1, 68, "%1$s: request has not been sent to Qorvane.\n"});
    }
    return preemptExitStatus(rc);
  }

  int resume_ = 0;
  // Stays -1 when no -m was given, and goes into the record as it is.
  int method_ = -1;
  char** users_ = nullptr;
  char** hosts_ = nullptr;
  char** jobs_ = nullptr;
  int requests_ = 0;
  bool quiet_ = false;
};

}  // namespace

int preemptExitStatus(int rc) {
  if (rc == 0) return 0;
  // An exit status holds eight bits, so only the low byte is kept: -1 becomes 255 and -5 becomes
  // 251. A failure such as 256 has a low byte of 0 and would look like success, so it is reported
  // as 255.
  const int status = rc & 0xFF;
  return status == 0 ? 255 : status;
}

int qvpreemptMain(int argc, char** argv) {
  int rc;
  {
    // The inner block destroys the command, and with it frees the lists, before the status is
    // returned; rc is declared outside to outlive it.
    Preempt p;
    rc = p.main(argc, argv);
  }
  return rc;
}
