#include "commands/lib/CommandFrame.h"

#include <unistd.h>

#include <cstdlib>

#include "commands/lib/CmdHelpers.h"

#include "qvapi/base/QvError.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/log/versionline.h"
#include "qvapi/process/ApiProcess.h"
#include "qvapi/security/Identity.h"

CommandPrinters::CommandPrinters(Kind kind, const char* program) {
  if (kind == STDOUT_AND_QUIET) {
    main_ = Printer(new QvPrinter(new PrinterToStdout(), D_ALWAYS));
    other_ = Printer(new QvPrinter(new PrinterToFile("/dev/null"), D_ALWAYS));
  } else {
    main_ = Printer(new QvPrinter(new PrinterToStderr(), D_ALWAYS));
    other_ = Printer(new QvPrinter(new PrinterToStdout(), D_ALWAYS));
  }
  // Opened by the first catalogued message: most runs print one line, or none.
  Printer::catalogOnFirstUse("qorva.cat", program, 0);
  useMain();
}

CommandPrinters::~CommandPrinters() {
  Printer::flushPrint();
  Printer::setDefPrinter(Printer());
}

void CommandPrinters::useMain() { Printer::setDefPrinter(main_); }
void CommandPrinters::useOther() { Printer::setDefPrinter(other_); }

int user_is_qv_administrator() {
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  if (cfg == nullptr) return 0;
  string me = userNameOf(getuid());
  int yes = 0;
  for (const string& a : cfg->cluster().admin_list())
    if (a == me) yes = 1;
  cfg->rel_ref(__PRETTY_FUNCTION__);
  return yes;
}

string configValue(const char* keyword) {
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  if (cfg == nullptr) return string();
  string v = cfg->fileValue(keyword);
  cfg->rel_ref(__PRETTY_FUNCTION__);
  return v;
}

bool haveConfig() {
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  if (cfg == nullptr) return false;
  cfg->rel_ref(__PRETTY_FUNCTION__);
  return true;
}

int explainToUser(const QvError* err, int minSeverity, int maxSeverity) {
  int n = 0;
  for (const QvError* e = err; e != nullptr; e = e->next()) {
    if (e->severity() < minSeverity || e->severity() > maxSeverity) continue;
    // Catalogued texts bring their line end, free ones do not; each text is a line of its own.
    const string& text = e->text();
    if (text.length() == 0) continue;
    const bool ended = text[text.length() - 1] == '\n';
    dprintfx(D_ALWAYS | D_NOHEADER, ended ? "%s" : "%s\n", text.c_str());
    ++n;
  }
  return n;
}

Command::Command(const CommandSpec& spec)
    : spec_(spec),
      printers_(spec.printers, spec.program),
      chatter_(new QvPrinter(new PrinterToStderr(), 1ull << 31)),
      diag_(new QvPrinter(new PrinterToStderr(), D_ALWAYS)) {}

Command::~Command() = default;

int Command::main(int argc, char** argv) {
  argc_ = argc;
  argv_ = argv;
  MyName = spec_.program;
  printers_.useMain();
  checkAscii();
  if (argc_ < spec_.minArgc) usageExit(1);
  if (!spec_.bringsUpItself) {
    bringUpExplained();
    checkConfiguration();
  }
  prepare();
  readArguments();
  checkOptions();
  const int rc = work();
  Printer::flushPrint();
  return rc;
}

void Command::checkAscii() {
  if (!spec_.asciiCheck || NLS_CommandLineCheck(argc_, argv_, MyName.c_str()) == 0) return;
  refuse({15, 89,
          "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
          "Exiting.\n"},
         false);
}

void Command::bringUp() { ApiProcess::create(1); }

void Command::bringUpExplained() {
  if (spec_.bringUpOutput == BringUpOutput::QUIET)
    printers_.useOther();
  else
    Printer::setDefPrinter(chatter_);
  if (!bringUpCaught()) finish(1);
}

bool Command::bringUpQuietly() {
  printers_.useOther();
  return bringUpCaught();
}

bool Command::bringUpCaught() {
  bool failed = false;
  try {
    bringUp();
  } catch (QvError* e) {
    printers_.useMain();
    // Without any configuration the command says so in the next step; any other failure ends it.
    if (haveConfig()) {
      explainToUser(e, 1);
      failed = true;
    }
    delete e;
  }
  printers_.useMain();
  return !failed;
}

void Command::checkConfiguration() {
  if (haveConfig()) return;
  say({1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n"});
  if (!spec_.goOnWithoutConfig) finish(1);
}

void Command::readArguments() {
  if (spec_.options == nullptr) return;
  reader_ = std::make_unique<OptionReader>(*spec_.options, argc_, argv_);
  if (!reader_->valid()) InternalErrors();
  for (OptionStep step = reader_->next(); step.kind != OptionStep::END; step = reader_->next()) {
    switch (step.kind) {
      case OptionStep::UNKNOWN: usageExit(1);
      case OptionStep::REFUSED: refuse(*step.message, step.withUsage, step.args[0], step.args[1], step.args[2]);
      case OptionStep::OPTION:
        if (step.letter == '?') {
          usage();
          finish(0);
        }
        if (step.letter == 'H') {
          extendedUsage();
          finish(0);
        }
        if (step.letter == 'v') {
          version();
          finish(0);
        }
        option(step);
        break;
      case OptionStep::END: break;
    }
  }
}

void Command::version() { printVersionLine(MyName.c_str(), spec_.versionDate, spec_.versionOs); }

void Command::finish(int rc) {
  release();
  Printer::flushPrint();
  exit(rc);
}

void Command::usageExit(int rc) {
  usage();
  finish(rc);
}

void Command::refuse(const CommandMessage& m, bool withUsage, const char* a, const char* b, const char* c) {
  say(m, a, b, c);
  if (withUsage) usage();
  finish(1);
}

void Command::say(const CommandMessage& m, const char* a, const char* b, const char* c) {
  dprintfx(kMsgMask, m.set, m.number, m.text, MyName.c_str(), a, b, c);
}
