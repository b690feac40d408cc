#include "commands/lib/CommandFrame.h"

#include <unistd.h>

#include "qvapi/base/QvError.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/security/Identity.h"

CommandPrinters::CommandPrinters(Kind kind, const char* program) {
  if (kind == STDOUT_AND_QUIET) {
    main_ = Printer(new QvPrinter(new PrinterToStdout(), D_ALWAYS));
    other_ = Printer(new QvPrinter(new PrinterToFile("/dev/null"), D_ALWAYS));
  } else {
    main_ = Printer(new QvPrinter(new PrinterToStderr(), D_ALWAYS));
    other_ = Printer(new QvPrinter(new PrinterToStdout(), D_ALWAYS));
  }
  Printer::catalog("qorva.cat", program, 0);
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

int explainToUser(const QvError* err, int minSeverity) {
  int n = 0;
  for (const QvError* e = err; e != nullptr; e = e->next()) {
    if (e->severity() < minSeverity) continue;
    // Catalogued texts bring their line end, free ones do not; each text is a line of its own.
    const string& text = e->text();
    if (text.length() == 0) continue;
    const bool ended = text[text.length() - 1] == '\n';
    dprintfx(D_ALWAYS | D_NOHEADER, ended ? "%s" : "%s\n", text.c_str());
    ++n;
  }
  return n;
}
