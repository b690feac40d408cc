// The library's own entries of a command table. registerLibraryCommands fills what every
// daemon answers whatever its program (36 ProtocolReset, 111 and 112 the master's on/off
// orders); registerLibraryCommandSet adds the library handlers of one daemon's role. The
// process framework calls these before the program fills its own entries, so a program's
// entry for one of these numbers replaces the library's.
//
// Thread safety: as CommandTable (fill before sharing).
#ifndef QV_TRANSACTION_LIB_LIBRARYCOMMANDS_H
#define QV_TRANSACTION_LIB_LIBRARYCOMMANDS_H

class CommandTable;

// The library handlers by the daemon that answers them.
enum LibraryCommandSet {
  kStartdGangCommands = 1,       // 104, 105, 106, 109: matrices and cancellations for the startd
  kMasterHierarchyCommands = 2,  // 102, 103: the masters' fan-out tree
  kNegotiatorGangCommands = 3,   // 107: a matrix that could not be delivered
};

// Returns the number of entries filled, or -1 when one could not be.
int registerLibraryCommands(CommandTable& table);
int registerLibraryCommandSet(CommandTable& table, LibraryCommandSet set);

#endif
