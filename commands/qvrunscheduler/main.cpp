// qvrunscheduler: asks the central manager for one scheduling cycle now, which it runs when
// its negotiation interval is 0; the central manager decides who may ask.
#include "commands/lib/AdminUsage.h"
#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/JobCalls.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ApiProcess.h"

namespace {

const OptionTable kOptions = {"?qvHx:c:m:W:C:a:p:", {}};
const CommandSpec kSpec = {
    .program = "qvrunscheduler", .options = &kOptions, .bringsUpItself = true, .versionOs = kOsText};

class RunScheduler : public Command {
 public:
  RunScheduler() : Command(kSpec) {}

 private:
  void usage() override {
    const CommandMessage* s = kUsageStart;
    printUsagePieces(
        {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], {1, 40, " ["}, {1, 62, "-q"}, {1, 41, " ]"}, {1, 43, " }"}});
  }
  void extendedUsage() override {
    usage();
    dprintfx(kMsgMask, "\n");
    printCommonHelpItems();
    printHelpItem({{1, 63, " -q  Specifies quiet mode: print no messages other than error messages."}});
  }
  void prepare() override {
    if (asksForUsage(argc_, argv_)) usageExit(0);
  }
  // -q alone; every value option is refused with the usage.
  void option(const OptionStep& o) override {
    if (o.letter != 'q') usageExit(1);
    quiet_ = true;
  }

  int work() override {
    printers().useOther();
    try {
      ApiProcess::create(1);
    } catch (QvError* e) {
      delete e;  // the request below explains what is missing
    }
    printers().useMain();
    QvError* err = nullptr;
    if (qv_run_scheduler(QV_API_VERSION, &err) != 0) {
      explainToUser(err, QvError::kInformational);
      delete err;
      say({1, 68, "%1$s: request has not been sent to Qorvane.\n"});
      return 1;
    }
    qv_error(&err, 0);
    if (!quiet_) say({1, 67, "%1$s: request has been sent to Qorvane.\n"});
    return 0;
  }

  bool quiet_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  RunScheduler command;
  return command.main(argc, argv);
}
