// A counted handle on a QvPrinter, and the process's default printer that dprintfx writes to.
// Until a program sets one, the default printer writes D_ALWAYS lines to standard error.
//
// Thread safety: thread-safe. Replacing the default printer while other threads print is
// safe: a thread that already holds the old printer finishes its line on it.
#ifndef QV_LOG_PRINTER_H
#define QV_LOG_PRINTER_H

#include <memory>

#include "qvapi/log/QvPrinter.h"

class Printer {
 public:
  Printer() = default;
  // Takes ownership of printer.
  explicit Printer(QvPrinter* printer) : p_(printer) {}
  explicit Printer(std::shared_ptr<QvPrinter> printer) : p_(std::move(printer)) {}

  QvPrinter* operator->() const { return p_.get(); }
  QvPrinter* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

  // The default printer (never empty).
  static Printer defPrinter();
  // Makes printer the default; an empty handle restores the standard-error printer.
  static void setDefPrinter(Printer printer);
  // The default printer's selectMask(), read without a lock: a line sharing no bit with it
  // goes nowhere, and dprintfx turns it away before it takes the default printer's slot.
  static uint64_t defSelectMask();
  // Called by a printer after its flags or destinations changed; renews defSelectMask() when
  // that printer is the default.
  static void selectMaskChanged(const QvPrinter* printer);

  // Shortcuts on the default printer.
  static void disablePrint();
  static void enablePrint();
  static int set_debug_flags(const char* names);
  // A daemon's logging switch (the master's order 111, the file-system monitor): on while
  // printing is off enables it, then logs "Resuming logs"; off while it is on logs "Logs being
  // turned off", then disables it; otherwise nothing. Returns 1 when printing was on before
  // the call, else 0.
  static int switchPrinting(int on);
  // Opens the standard catalogue (see Catalog::open) and remembers program as the name that
  // catalogued messages give as their first argument (dprintf_command()).
  static int catalog(const char* name, const char* program, int flags);
  // As catalog(), but the catalogue is opened by the first catalogued message printed (see
  // Catalog::openOnFirstUse): a command that prints one line does not search for it at start.
  static void catalogOnFirstUse(const char* name, const char* program, int flags);
  static int flushPrint();

  // The fork handlers of the logging layer: take the default printer's slot, the printer's
  // own lock and the catalogue's, and give them back in the parent and in the child. A child
  // of a threaded daemon or test logs before it execs, and without these it could start with
  // a lock that another thread held at the fork and that nobody in the child will release.
  static void lockForFork();
  static void unlockAfterFork();
  // The child's side: also drops the printer's holds (QvPrinter::unlockInForkChild).
  static void unlockInForkChild();

 private:
  std::shared_ptr<QvPrinter> p_;
};

// Holds the default printer's lines for a scope (QvPrinter::holdLines): the lines printed
// meanwhile, by any thread, leave in few writes. The hold ends on the printer that was the
// default when it began, whatever the default is by then. Thread safety: owned by the thread
// that made it.
class PrintHold {
 public:
  PrintHold() : printer_(Printer::defPrinter()) { printer_->holdLines(); }
  ~PrintHold() { printer_->releaseLines(); }
  PrintHold(const PrintHold&) = delete;
  PrintHold& operator=(const PrintHold&) = delete;

 private:
  Printer printer_;
};

#endif
