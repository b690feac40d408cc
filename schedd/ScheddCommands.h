// The schedd's command table: the 54 transactions it answers, by number, name and handler
// class. The handlers are built by later issues; until then each entry runs a stand-in that
// logs the entry's number, name and handler class as not built and closes the connection
// without an answer.
//
// Thread safety: immutable.
#ifndef QV_SCHEDD_SCHEDDCOMMANDS_H
#define QV_SCHEDD_SCHEDDCOMMANDS_H

struct ScheddCommand {
  int number;
  const char* name;
  const char* handler;  // the handler class that will serve it
};

// The table, in number order, and its length (54).
extern const ScheddCommand kScheddCommands[];
extern const int kScheddCommandCount;

#endif
