#include "commands/lib/SubmitCommand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/ParsedJobDump.h"
#include "qvapi/api/Submit.h"
#include "qvapi/base/QvError.h"
#include "qvapi/files/SafeOpen.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/process/ApiProcess.h"

namespace {

const char* kUsage = "%1$s: Usage: qvsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n";
const char* kExtended =
    "%1$s: Usage: qvsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n"
    "Options:\n"
    "    -H       Provides extended help information.\n"
    "    -?       Provides a short usage message.\n"
    "    -v       Outputs the name of the command, release number, service level,\n"
    "             service level date, and operating system used to build the command.\n"
    "    -q       Specifies quiet mode: only error messages are printed.\n"
    "    -X cluster_list | any\n"
    "             A blank-delimited list of cluster names, or the reserved word \"any\".\n"
    "             One name sends the job to that cluster; with several, the installation\n"
    "             exit CLUSTER_METRIC chooses one of them; with \"any\" it chooses among all\n"
    "             clusters.\n"
    "    cmdfile  The name of the job command file holding Qorvane commands.\n"
    "    -        The commands are read from standard input, ended with Ctrl-D.\n"
    "\n"
    "    qvsubmit submits a job to be dispatched by the requirements in the job command\n"
    "    file. NQS jobs can be submitted too: their job command file holds the shell\n"
    "    script to be submitted to the NQS node.\n";

// The interface reads the configuration through the process object, which it does not bring
// up for a submission itself. 0, or 1 after the reason was explained.
int bringUpProcess() {
  try {
    ApiProcess::create(1);
  } catch (QvError* e) {
    explainToUser(e, QvError::kError);
    delete e;
    return 1;
  }
  return 0;
}

bool dash(const char* w) { return w != nullptr && w[0] == '-'; }

// One option word of the main scan or of the cluster list. false ends the scan with out's
// action set.
bool option(const char* w, SubmitScan& out) {
  switch (w[1]) {
    case '\0':
    case ' ':
    case '\n': out.fromStdin = true; return true;
    case '?':
      out.action = SubmitScan::USAGE;
      out.status = 0;
      return false;
    case 'H':
      out.action = SubmitScan::EXTENDED_USAGE;
      out.status = 0;
      return false;
    case 'P': out.dump = true; return true;
    case 'q': out.quiet = true; return true;
    default:
      out.action = SubmitScan::USAGE;
      out.status = 1;
      return false;
  }
}

SubmitScan usage(SubmitScan s, int status) {
  s.action = SubmitScan::USAGE;
  s.status = status;
  return s;
}

}  // namespace

SubmitScan scanSubmitArgs(int argc, char** argv) {
  SubmitScan out;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-p") == 0) {
      i++;
      continue;
    }
    if (argv[i][0] == '-' && argv[i][1] == 'v') {
      out.action = SubmitScan::VERSION;
      return out;
    }
  }
  if (argc > 10 || argc < 2) return usage(out, 1);
  int i = 1;
  for (; i < argc; i++) {
    const char* w = argv[i];
    if (!dash(w)) {
      out.file = w;
      continue;
    }
    if (w[1] == 'X') break;
    if (!option(w, out)) return out;
  }
  if (i < argc) {  // the cluster list after -X
    out.remote = true;
    if (i + 1 >= argc || dash(argv[i + 1])) return usage(out, 1);
    int names = 0;
    for (int k = i + 1; k < argc; k++) {
      const char* w = argv[k];
      if (!dash(w)) {
        if (k == argc - 1) {
          out.file = w;
        } else {
          out.clusterList += w;
          out.clusterList += " ";
          names++;
        }
        continue;
      }
      if (w[1] == 'X') return usage(out, 1);
      if (!option(w, out)) return out;
    }
    if (names == 0) return usage(out, 1);
  }
  return out;
}

namespace {

// qvsubmit reads its command line by hand (see scanSubmitArgs), takes any word as a file name
// and brings the process up only once the job command file is there.
const CommandSpec kSpec = {.program = "qvsubmit",
                           .printers = CommandPrinters::STDERR_AND_STDOUT,
                           .asciiCheck = false,
                           .bringsUpItself = true,
                           .versionOs = kOsText};

class Submission : public Command {
 public:
  Submission() : Command(kSpec) {}

 private:
  void usage() override { dprintfx(kMsgMask, 2, 1, kUsage, MyName.c_str()); }
  void extendedUsage() override { dprintfx(kMsgMask, 2, 138, kExtended, MyName.c_str()); }
  void version() override {
    printers().useOther();
    Command::version();
  }
  void readArguments() override { scan_ = scanSubmitArgs(argc_, argv_); }
  int work() override;
  // Hands the file to the schedd and reports the outcome; the exit status.
  int submit(const string& file);

  SubmitScan scan_;
};

int Submission::work() {
  switch (scan_.action) {
    case SubmitScan::VERSION: version(); return 0;
    case SubmitScan::USAGE: usage(); return scan_.status;
    case SubmitScan::EXTENDED_USAGE: extendedUsage(); return 0;
    case SubmitScan::SUBMIT: break;
  }
  // A list inherited from the caller's environment plays no part.
  static char emptyList[] = "QV_CLUSTER_LIST=";
  putenv(emptyList);

  char* tempName = nullptr;
  string file = scan_.file;
  if (scan_.fromStdin) {
    tempName = write_stdin();
    if (tempName == nullptr) return 255;
    if (!scan_.quiet)
      dprintfx(kMsgMask, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", MyName.c_str(), tempName);
    file = tempName;
  } else if (file.length() == 0) {
    usage();
    return 1;
  }
  const int rc = submit(file);
  if (tempName != nullptr) {
    rm_temp_file(tempName);
    delete[] tempName;
  }
  return rc;
}

int Submission::submit(const string& file) {
  // putenv keeps the text itself: it lives until the process ends.
  static string clusterEnv;
  int rc;
  Job* job = nullptr;
  JobManagement* jm = nullptr;
  QvError* err = nullptr;
  clusterEnv = scan_.clusterList;
  if (scan_.remote && putenv(const_cast<char*>(clusterEnv.c_str())) != 0) {
    dprintfx(kMsgMask, 2, 181, "%1$s: 2512-372 Error processing the -X flag.\n", MyName.c_str());
    rc = -1;
  } else if (bringUpProcess() != 0) {
    rc = 1;
  } else {
    rc = qv_submit_xtnd(file.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
  }
  if (err != nullptr) {
    // Each text once: the informational ones on standard output (unless -q), the errors on
    // standard error, where the user looks for why the job was not taken.
    if (!scan_.quiet) {
      printers().useOther();
      explainToUser(err, QvError::kInformational, QvError::kInformational);
      printers().useMain();
    }
    explainToUser(err, QvError::kError);
    delete err;
  }
  if (rc == SUBMIT_OUTCOME_UNKNOWN && job != nullptr) {
    // Not 2512-051: the job may well be queued, and a user told otherwise would submit it again.
    dprintfx(kMsgMask, 2, 300,
             "%1$s: 2512-990 The schedd did not confirm the job \"%2$s.%3$d\"; it may have been submitted. "
             "Check with \"qvq %2$s.%3$d\" before submitting it again.\n",
             MyName.c_str(), job->scheddHost().c_str(), job->number());
  } else if (rc != 0) {
    dprintfx(kMsgMask, 2, 19, "%1$s: 2512-051 This job has not been submitted to Qorvane.\n", MyName.c_str());
  } else if (job != nullptr) {
    printers().useOther();
    if (scan_.dump) {
      // The dump goes to standard output directly, before the success line. It is made in a
      // string stream rather than written to std::cout: no other part of the program uses the
      // standard streams, and setting them up costs every run, dump or not, a locale.
      Printer::flushPrint();
      std::ostringstream dump;
      print_job(dump, job);
      const std::string text = dump.str();
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    if (!scan_.quiet) {
      int steps = job->stepList().size();
      if (steps <= 1)
        dprintfx(kMsgMask, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", MyName.c_str(),
                 job->scheddHost().c_str(), job->number());
      else
        dprintfx(kMsgMask, 2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n",
                 MyName.c_str(), job->scheddHost().c_str(), job->number(), steps);
    }
    printers().useMain();
  }
  if (job != nullptr) job->rel_ref(__PRETTY_FUNCTION__);
  delete jm;
  return rc;
}

}  // namespace

int qvsubmitMain(int argc, char** argv) {
  Submission s;
  return s.main(argc, argv);
}
