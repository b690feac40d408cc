/*
 * Prints usage and help text for administrator commands as a sequence of catalogue messages sent
 * through dprintfx, and scans the arguments for a usage request.
 */
#include "commands/lib/AdminUsage.h"

#include <cstring>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/log/dprintf.h"

// The brace opened here is not closed, so the pieces a caller prints afterwards have to end with
// the closing one.
const CommandMessage kUsageStart[8] = {{1, 39, "Usage: %1$s"}, {1, 42, " {"}, {1, 46, " -?"}, {1, 45, " |"},
                                       {1, 44, " -H"},         {1, 45, " |"}, {1, 47, " -v"}, {1, 45, " |"}};

void printUsagePieces(std::initializer_list<CommandMessage> pieces) {
  // MyName goes to every piece, but it shows only where the text contains %1$s, as in the first
  // usage piece.
  for (const CommandMessage& m : pieces) dprintfx(kMsgMask, m.set, m.number, m.text, MyName.c_str());
  dprintfx(kMsgMask, "\n");
}

void printHelpItem(std::initializer_list<CommandMessage> pieces) {
  for (const CommandMessage& m : pieces) dprintfx(kMsgMask, m.set, m.number, m.text, MyName.c_str());
  dprintfx(kMsgMask, "\n\n");
}

void printCommonHelpItems() {
  printHelpItem({{1, 58, "Options:"}});
  printHelpItem({{1, 60, " -?  Provides a short usage message."}});
  printHelpItem({{1, 59, " -H  Provides extended help information."}});
  printHelpItem({{1, 108,
                  " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
                  "operating system used to build the command."}});
}

bool asksForUsage(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], "-?", 2) == 0) return true;
  return false;
}
