// The frame every user command runs in: its printers, its start-up (the ASCII check of the
// command line, the process the interface needs, the configuration check), its option table
// and its early ends.
//
// A command is its description, its option table, its own logic and one call:
//
//   const OptionTable kOptions = {"?Hvqu^", {{'u', {}, {14, 317, "%1$s: 2512-251 No userlist ...\n"}}}};
//   const CommandSpec kSpec = {.program = "qvexample", .options = &kOptions};
//
//   class Example : public Command {
//    public:
//     Example() : Command(kSpec) {}
//    private:
//     void usage() override { ... }                          // the short usage text
//     void option(const OptionStep& o) override { ... }      // -q, the words of -u ...
//     int work() override { ... return get_rc(); }           // the command's own logic
//   };
//   int qvexampleMain(int argc, char** argv) { Example e; return e.main(argc, argv); }
//
// main() runs these steps in order; every early end prints through the command's printers,
// calls release() and exits with the status named:
//   1. MyName is the program; the message printer is the default printer.
//   2. ASCII check (CommandSpec::asciiCheck): a word outside ASCII prints 2512-297, status 1.
//   3. Fewer words than CommandSpec::minArgc: the short usage, status 1.
//   4. Unless CommandSpec::bringsUpItself: bringUp() (default ApiProcess::create), its
//      chatter on the bring-up printer (CommandSpec::bringUpOutput). A QvError it throws is
//      explained and ends with status 1 when a configuration is in force; without one it is
//      dropped.
//   5. Unless CommandSpec::bringsUpItself, without a configuration: 2512-023, and status 1
//      unless CommandSpec::goOnWithoutConfig.
//   6. prepare(): what the command settles before its options (also without configuration
//      when it goes on without one).
//   7. readArguments(): by default the option table (the letters ?, H and v belong in its
//      option string for the usage options to be known). -? prints usage() and ends with 0, -H
//      extendedUsage() and 0, -v version() and 0; a letter the table or the command does not
//      know prints the short usage, status 1; a refusal of the table prints its message (and
//      the short usage when the row says so), status 1; every other option goes to option().
//   8. checkOptions(): the checks over all options together.
//   9. work(): its result is the exit status.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_COMMANDFRAME_H
#define QV_COMMANDS_COMMANDFRAME_H

#include <limits>
#include <memory>

#include "commands/lib/CommandOptions.h"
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
  Printer& main() { return main_; }
  Printer& other() { return other_; }

 private:
  Printer main_, other_;
};

// Where the library's chatter goes while the process is brought up.
enum class BringUpOutput {
  QUIET,   // the quiet printer
  STDERR,  // standard error
};

// What the frame does for one command before and around its own logic.
struct CommandSpec {
  const char* program;
  const OptionTable* options = nullptr;  // null: the command reads its arguments itself
  CommandPrinters::Kind printers = CommandPrinters::STDOUT_AND_QUIET;
  bool asciiCheck = true;
  // Steps 4 and 5 are left out: the command brings the process up itself, when its own logic
  // needs it, and answers for a missing configuration then.
  bool bringsUpItself = false;
  int minArgc = 1;  // argc below it: the short usage, status 1
  BringUpOutput bringUpOutput = BringUpOutput::STDERR;
  bool goOnWithoutConfig = false;
  // The version line's build date and platform (null: none printed).
  const char* versionDate = nullptr;
  const char* versionOs = nullptr;
};

// A user command in its frame. spec (and its option table) is kept by reference: a
// namespace-scope constant of the command's source.
class Command {
 public:
  explicit Command(const CommandSpec& spec);
  virtual ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Runs the steps above and returns the exit status (early ends exit at once).
  int main(int argc, char** argv);

 protected:
  // Steps a command may replace; the defaults are what most commands do.
  virtual void bringUp();
  virtual void prepare() {}
  virtual void readArguments();
  // One option that passed the table (its letter, its words).
  virtual void option(const OptionStep& step) {
    (void)step;
    usageExit(1);
  }
  virtual void checkOptions() {}
  virtual int work() = 0;
  // The short usage text (step 3, -?, refusals) and the help text of -H; both print only.
  virtual void usage() = 0;
  virtual void extendedUsage() { usage(); }
  // Prints the version line of -v.
  virtual void version();
  // Gives back what the command holds before an early end.
  virtual void release() {}

  // Ends the command: release(), the printers flushed, exit(rc).
  [[noreturn]] void finish(int rc);
  // The short usage, then finish(rc).
  [[noreturn]] void usageExit(int rc);
  // Prints m with the program name and args; with withUsage the short usage follows; status 1.
  [[noreturn]] void refuse(const CommandMessage& m, bool withUsage, const char* a = nullptr, const char* b = nullptr,
                           const char* c = nullptr);
  // Prints m with the program name and args.
  static void say(const CommandMessage& m, const char* a = nullptr, const char* b = nullptr, const char* c = nullptr);
  // Whether an option was given (read by the option table).
  bool seen(int letter) const { return reader_ != nullptr && reader_->seen(letter); }

  // bringUp() for a command that brings the process up itself (CommandSpec::bringsUpItself),
  // its chatter on the other printer (the quiet one of STDOUT_AND_QUIET), the message printer
  // the default again afterwards. false when it threw a QvError with a configuration in force:
  // the error is explained (step 4's words) and the caller ends the command. true when it came
  // up, or when its error was dropped for want of a configuration.
  bool bringUpQuietly();

  CommandPrinters& printers() { return printers_; }
  // The printer for the interface's own explanations during a query: standard error when
  // withDiagnostics (-D), else the other printer (the quiet one of STDOUT_AND_QUIET), so that
  // a user sees only the command's catalogued messages.
  Printer& libraryPrinter(bool withDiagnostics) { return withDiagnostics ? diag_ : printers_.other(); }

  // The command line main() was given.
  int argc_ = 0;
  char** argv_ = nullptr;

 private:
  void checkAscii();
  void bringUpExplained();
  // bringUp() on the printer in force; its QvError explained as step 4 says. false when that
  // error ends the command.
  bool bringUpCaught();
  void checkConfiguration();

  const CommandSpec& spec_;
  CommandPrinters printers_;
  Printer chatter_, diag_;                // standard error: bring-up chatter, diagnostics
  std::unique_ptr<OptionReader> reader_;  // from readArguments() on
};

// 1 when the calling user is in the configuration's administrator list, else 0 (also with no
// configuration). Only an early refusal: the daemons decide on the authenticated identity.
int user_is_qv_administrator();

// Prints the texts of err's chain whose severity lies between minSeverity and maxSeverity
// (both included) on the default printer as a command's own lines: without the time stamp a
// daemon log line carries, each ended by a line end (empty texts are left out). Returns the
// number printed. A command that splits its outcome over two streams calls it once per
// stream with ranges that do not overlap, so that no text is printed twice.
int explainToUser(const QvError* err, int minSeverity, int maxSeverity = std::numeric_limits<int>::max());

// A keyword of the configuration in force; "" when there is none.
string configValue(const char* keyword);
// Whether a configuration is in force.
bool haveConfig();

#endif
