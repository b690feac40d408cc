// The library's own entries of a command table: what every daemon answers whatever its
// program (36 ProtocolReset, 111 and 112 the master's on/off orders). The process framework
// calls this before the program fills its own entries, so a program's entry for one of these
// numbers replaces the library's.
//
// Thread safety: as CommandTable (fill before sharing).
#ifndef QV_TRANSACTION_LIB_LIBRARYCOMMANDS_H
#define QV_TRANSACTION_LIB_LIBRARYCOMMANDS_H

class CommandTable;

// Returns the number of entries filled, or -1 when one could not be.
int registerLibraryCommands(CommandTable& table);

#endif
