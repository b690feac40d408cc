#include "qvapi/log/Printer.h"

#include "qvapi/base/Mutex.h"
#include "qvapi/log/Catalog.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {
Mutex g_defMu;
std::shared_ptr<QvPrinter>& defSlot() REQUIRES(g_defMu) {
  static auto* slot = new std::shared_ptr<QvPrinter>();  // outlives static destructors
  return *slot;
}
}  // namespace

Printer Printer::defPrinter() {
  MutexLock l(g_defMu);
  std::shared_ptr<QvPrinter>& slot = defSlot();
  if (!slot) slot = std::make_shared<QvPrinter>(new PrinterToStderr, D_ALWAYS);
  return Printer(slot);
}

void Printer::setDefPrinter(Printer printer) {
  std::shared_ptr<QvPrinter> old;
  {
    MutexLock l(g_defMu);
    old = std::move(defSlot());
    defSlot() = std::move(printer.p_);
  }
  // old is released here, outside the lock.
}

void Printer::disablePrint() { defPrinter()->disablePrint(); }
void Printer::enablePrint() { defPrinter()->enablePrint(); }
int Printer::switchPrinting(int on) {
  Printer p = defPrinter();
  const bool wasOn = p->printEnabled();
  if (wasOn && on == 0) {
    dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
    p->disablePrint();
  } else if (!wasOn && on != 0) {
    p->enablePrint();
    dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
  }
  return wasOn ? 1 : 0;
}

int Printer::set_debug_flags(const char* names) { return defPrinter()->set_debug_flags(names); }

int Printer::catalog(const char* name, const char* program, int flags) {
  dprintf_set_command(program);
  return Catalog::standard().open(name, program, flags);
}
int Printer::flushPrint() { return defPrinter()->flushPrint(); }
