// The frame the user commands share: their printers, the administrator test and the settings
// they read from the configuration in force.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_COMMANDFRAME_H
#define QV_COMMANDS_COMMANDFRAME_H

#include "lib/string.h"
#include "qvapi/log/Printer.h"

class QvError;

// The mask of a user message: always printed, no time header, catalogued.
constexpr uint64_t kMsgMask = 0x83;

// The platform the commands of this delivery name in their version line.
constexpr const char* kOsText = "SLES  9.0";

// The two printers of a command. Message printing goes to standard output (the command-object
// commands) or standard error (qvsubmit); the other printer is the quiet one ("/dev/null") or
// standard output. The destructor makes standard error the default again.
class CommandPrinters {
 public:
  enum Kind { STDOUT_AND_QUIET, STDERR_AND_STDOUT };
  CommandPrinters(Kind kind, const char* program);
  ~CommandPrinters();
  CommandPrinters(const CommandPrinters&) = delete;
  CommandPrinters& operator=(const CommandPrinters&) = delete;

  // STDOUT_AND_QUIET: the message printer (stdout). STDERR_AND_STDOUT: stderr.
  void useMain();
  // STDOUT_AND_QUIET: the quiet printer. STDERR_AND_STDOUT: stdout.
  void useOther();

 private:
  Printer main_, other_;
};

// 1 when the calling user is in the configuration's administrator list, else 0 (also with no
// configuration). Only an early refusal: the daemons decide on the authenticated identity.
int user_is_qv_administrator();

// Prints the texts of err's chain whose severity is at least minSeverity on the default
// printer as a command's own lines: without the time stamp a daemon log line carries, each
// ended by a line end (empty texts are left out). Returns the number printed.
int explainToUser(const QvError* err, int minSeverity);

// A keyword of the configuration in force; "" when there is none.
string configValue(const char* keyword);
// Whether a configuration is in force.
bool haveConfig();

#endif
