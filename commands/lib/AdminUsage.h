// The usage texts of the thin administrator commands (qvrunscheduler, qvclusterauth): a short
// usage printed piece by piece from the catalogue, and an extended help of items each followed
// by an empty line.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_ADMINUSAGE_H
#define QV_COMMANDS_ADMINUSAGE_H

#include <initializer_list>

#include "commands/lib/CommandOptions.h"

// Prints the pieces one after the other (each with the program name as %1$s), then a line end.
void printUsagePieces(std::initializer_list<CommandMessage> pieces);

// The pieces every such usage begins with: "Usage: <program> { -? | -H | -v |".
extern const CommandMessage kUsageStart[8];

// The items of the extended help every such command shares: "Options:", -?, -H and -v.
void printCommonHelpItems();
// One item of the extended help: its pieces, then a line end and an empty line.
void printHelpItem(std::initializer_list<CommandMessage> pieces);

// Whether any word of argv[1..argc) begins with "-?".
bool asksForUsage(int argc, char** argv);

#endif
