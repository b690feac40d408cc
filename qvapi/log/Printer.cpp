#include "qvapi/log/Printer.h"

#include "qvapi/base/Mutex.h"
#include "qvapi/log/Catalog.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

#include <atomic>

namespace {
Mutex g_defMu;
// The default printer's selectMask(), written under g_defMu. The printer made when none is
// set takes D_ALWAYS only.
std::atomic<uint64_t> g_defMask{D_ALWAYS};
std::shared_ptr<QvPrinter>& defSlot() REQUIRES(g_defMu) {
  static auto* slot = new std::shared_ptr<QvPrinter>();  // outlives static destructors
  return *slot;
}
// The printer whose lock the fork handlers hold; the slot cannot change while they hold
// g_defMu, so the raw pointer stays good until they give it back.
QvPrinter* g_forkPrinter = nullptr;
}  // namespace

// The analysis cannot follow a lock taken in one handler and released in another.
void Printer::lockForFork() NO_THREAD_SAFETY_ANALYSIS {
  g_defMu.lock();
  g_forkPrinter = defSlot().get();
  if (g_forkPrinter) g_forkPrinter->lockForFork();
  Catalog::standard().lockForFork();
}

// Gives back in the parent the holds lockForFork took.
void Printer::unlockAfterFork() NO_THREAD_SAFETY_ANALYSIS {
  Catalog::standard().unlockAfterFork();
  if (g_forkPrinter) g_forkPrinter->unlockAfterFork();
  g_forkPrinter = nullptr;
  g_defMu.unlock();
}

// Gives back the child's copies of the holds lockForFork took.
void Printer::unlockInForkChild() NO_THREAD_SAFETY_ANALYSIS {
  Catalog::standard().unlockAfterFork();
  if (g_forkPrinter) g_forkPrinter->unlockInForkChild();
  g_forkPrinter = nullptr;
  g_defMu.unlock();
}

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
    const QvPrinter* now = defSlot().get();
    g_defMask.store(now ? now->selectMask() : D_ALWAYS, std::memory_order_relaxed);
  }
  // old is released here, outside the lock.
}

uint64_t Printer::defSelectMask() { return g_defMask.load(std::memory_order_relaxed); }

void Printer::selectMaskChanged(const QvPrinter* printer) {
  MutexLock l(g_defMu);
  if (defSlot().get() == printer) g_defMask.store(printer->selectMask(), std::memory_order_relaxed);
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
void Printer::catalogOnFirstUse(const char* name, const char* program, int flags) {
  dprintf_set_command(program);
  Catalog::standard().openOnFirstUse(name, program, flags);
}
int Printer::flushPrint() { return defPrinter()->flushPrint(); }
