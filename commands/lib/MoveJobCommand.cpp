#include "commands/lib/MoveJobCommand.h"

#include <unistd.h>

#include <cstring>

#include "commands/lib/CommandFrame.h"
#include "qvapi/api/JobCalls.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/log/dprintf.h"

namespace {

const CommandSpec kSpec = {.program = "qvmovejob",
                           .options = nullptr,
                           .asciiCheck = false,
                           .bringsUpItself = true,
                           .minArgc = 1,
                           .versionOs = kOsText};

const char* const kUsage = "Usage: qvmovejob { -? | -H | -v | -C cluster_name -j job_id }\n";

// The help lists -q although the command has no such option.
const char* const kHelp =
    "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
    " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating "
    "system used to build the command.\n\n -q  Specifies quiet mode: print no messages other than error "
    "messages.\n\n"
    " -C cluster_name\n\n     Specifies a single cluster name that the job will be moved to.\n\n"
    " -j job_id\n\n     Specifies a job id to be moved.\n.\n\n";

class MoveJob : public Command {
 public:
  MoveJob() : Command(kSpec) {}

 private:
  void usage() override { dprintfx(kMsgMask, 38, 1, kUsage); }
  void extendedUsage() override {
    usage();
    dprintfx(kMsgMask, 38, 2, kHelp);
  }

  void readArguments() override {
    // The "-?" scan looks at every word, the program name included.
    for (int i = 0; i < argc_; i++)
      if (std::strncmp(argv_[i], "-?", 2) == 0) {
        usage();
        finish(0);
      }
    opterr = 0;
    optind = 1;
    for (int c; (c = getopt(argc_, argv_, "v?HC:j:")) != -1;) {
      switch (c) {
        case 'C': cluster_ = optarg; break;
        case 'j': job_ = optarg; break;
        case 'v': version(); finish(0);
        case 'H': extendedUsage(); finish(0);
        default: usageExit(1);
      }
    }
    if (cluster_.length() == 0 || job_.length() == 0) usageExit(1);
  }

  int work() override {
    QV_MOVE_PARAM move{const_cast<char*>(cluster_.c_str()), const_cast<char*>(job_.c_str())};
    QV_MOVE_PARAM* moves[] = {&move, nullptr};
    QvError* err = nullptr;
    // What the library prints during the call (the process object's start included) goes to
    // standard error; the texts that come back are printed afterwards, on standard output.
    printers().useOther();
    try {
      bringUp();
    } catch (QvError* e) {
      printers().useMain();
      if (haveConfig()) explainToUser(e, 1);
      delete e;
      return 1;
    }
    const int rc = qv_move_job(QV_API_VERSION, &err, moves);
    printers().useMain();
    if (err != nullptr) explainToUser(err, 0);
    qv_error(&err, 0);
    return rc == 0 ? 0 : 1;
  }

  string cluster_;
  string job_;
};

}  // namespace

int qvmovejobMain(int argc, char** argv) {
  int rc;
  {
    MoveJob m;
    rc = m.main(argc, argv);
  }
  return rc;
}
