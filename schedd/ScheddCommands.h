// The schedd's command table: one row per transaction the schedd answers (54 in all), with
// its number, the name it is traced under and the class that serves it. Rows made with
// QV_COMMAND run their handler class; the rows whose handler is not built run a stand-in
// that logs the row's number, name and handler class as not built yet and closes the
// connection without an answer. QmDaemon::initCommandTable fills the table.
//
// Thread safety: immutable.
#ifndef QV_SCHEDD_SCHEDDCOMMANDS_H
#define QV_SCHEDD_SCHEDDCOMMANDS_H

#include "qvapi/transaction/CommandTable.h"

// The rows, in number order, and their count.
extern const CommandRow kScheddCommands[];
extern const int kScheddCommandCount;

#endif
