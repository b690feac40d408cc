// qvclusterauth -k: makes the keys, the certificate and the authorized-keys directory the
// clusters of a multicluster set authenticate one another with (the library's
// qv_cluster_auth), and reports what it did.
#include "commands/lib/AdminUsage.h"
#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/ClusterAuth.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ApiProcess.h"

namespace {

const OptionTable kOptions = {"?vHk", {}};
const CommandSpec kSpec = {
    .program = "qvclusterauth", .options = &kOptions, .bringsUpItself = true, .versionOs = kOsText};

const CommandMessage kKeyItem = {1, 118, " -k"};

class ClusterAuth : public Command {
 public:
  ClusterAuth() : Command(kSpec) {}

 private:
  void usage() override {
    const CommandMessage* s = kUsageStart;
    printUsagePieces({s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], kKeyItem, {1, 43, " }"}});
  }
  void extendedUsage() override {
    usage();
    dprintfx(kMsgMask, "\n");
    printCommonHelpItems();
    printHelpItem({kKeyItem,
                   {54, 5,
                    "  Creates a public and private key, a security certificate,\n     and a directory for authorized "
                    "keys."}});
  }
  void prepare() override {
    if (asksForUsage(argc_, argv_)) usageExit(0);
  }
  void option(const OptionStep& o) override {
    if (o.letter != 'k') usageExit(1);
    keys_++;
  }
  // -k exactly once.
  void checkOptions() override {
    if (keys_ != 1) usageExit(1);
  }

  int work() override {
    Printer::setDefPrinter(libraryPrinter(true));
    try {
      ApiProcess::create(1);
    } catch (QvError* e) {
      printers().useMain();
      explainToUser(e, 1);
      delete e;
      return 1;
    }
    QV_CLUSTER_AUTH_PARAM request = {QV_CLUSTER_AUTH_CREATE_KEYS, nullptr};
    QV_CLUSTER_AUTH_PARAM* list[] = {&request, nullptr};
    QvError* err = nullptr;
    // The outcome is told once, by the texts that come back: the library's log line of the
    // same stays out of sight.
    printers().useOther();
    const int rc = qv_cluster_auth(QV_API_VERSION, &err, list);
    printers().useMain();
    // The library's account, as the command's own lines (no time stamp).
    explainToUser(err, QvError::kInformational);
    delete err;
    return rc == 0 ? 0 : 1;
  }

  int keys_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ClusterAuth command;
  return command.main(argc, argv);
}
