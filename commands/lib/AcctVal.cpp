/*
 * Looks the third argument up among the ones after it and answers through the exit status alone,
 * as the command frame calls work().
 */
#include "commands/lib/AcctVal.h"

#include <cstring>

#include "commands/lib/CommandFrame.h"

namespace {

constexpr int kRefused = 255;

const CommandSpec kSpec = {.program = "qvacctval", .asciiCheck = false, .bringsUpItself = true, .versionOs = kOsText};

class AcctVal : public Command {
 public:
  AcctVal() : Command(kSpec) {}

 private:
  void usage() override {}
  int work() override {
    if (argc_ == 2 && std::strcmp(argv_[1], "-v") == 0) {
      version();
      return 0;
    }
    // With fewer than five words, program name included, there is no permitted account to compare.
    if (argc_ < 5) return kRefused;
    for (int i = 4; i < argc_; i++)
      if (std::strcmp(argv_[3], argv_[i]) == 0) return 0;
    return kRefused;
  }
};

}  // namespace

int qvacctvalMain(int argc, char** argv) {
  AcctVal command;
  return command.main(argc, argv);
}

int SetSyscalls(int value) { return value; }
