// The schedd's command table: one row per transaction the schedd answers (54 in all), with
// its number, the name it is traced under and the class that serves it (QV_COMMAND rows run
// their handler class). QmDaemon::initCommandTable fills the table.
//
// Thread safety: immutable.
#ifndef QV_SCHEDD_SCHEDDCOMMANDS_H
#define QV_SCHEDD_SCHEDDCOMMANDS_H

#include "qvapi/transaction/CommandTable.h"

// The rows, in number order, and their count.
extern const CommandRow kScheddCommands[];
extern const int kScheddCommandCount;

#endif
