// The message catalogue. Catalogued messages are looked up by (set, number); a missing
// catalogue or a missing entry gives the caller's default text, so every message still prints
// when no catalogue is installed.
//
// A catalogue text replaces the default only when its conversions agree with the default's
// (same argument types at the same positions, no gaps): a catalogue file is outside the
// program's control, and a mismatched "%s" would read an integer as a pointer.
//
// A program that prints few catalogued messages (a command) names its catalogue with
// openOnFirstUse(): nothing is read until the first look-up that needs a text, and when that
// open fails, the failure is remembered and the defaults serve from then on, without another
// search of the file system for every message.
//
// Thread safety: thread-safe. Texts returned stay valid for the life of the process: a
// catalogue that is replaced is kept open, since other threads may still hold its texts.
#ifndef QV_LOG_CATALOG_H
#define QV_LOG_CATALOG_H

#include <nl_types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvapi/base/Mutex.h"

class Catalog {
 public:
  // The file the front end falls back on for labels and help when the locale has none.
  static constexpr const char* kFallbackPath = "/usr/share/locale/C/LC_MESSAGES/qorva.cat";

  Catalog() = default;
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Opens name: a path when it holds a "/", else searched along NLSPATH for the locale of
  // LC_MESSAGES. program names the caller in the failure trace. flags is reserved (0).
  // Returns 0 when a catalogue was opened, -1 when none was found (defaults then serve).
  int open(const char* name, const char* program, int flags);
  // Remembers name, to be opened as open() would by the first look-up that needs a catalogue
  // text (get(), message(), isOpen()); that one attempt is the only one, opened or not. A
  // later open() or openOnFirstUse() replaces it.
  void openOnFirstUse(const char* name, const char* program, int flags);
  bool isOpen() const;

  // The catalogue's text for (set, number), or deflt when there is none. Does not check the
  // text's conversions; message() does.
  const char* get(int set, int number, const char* deflt) const;
  // As get(), but the catalogue text is taken only when its conversions fit deflt's.
  const char* message(int set, int number, const char* deflt) const;

  // The process's own catalogue, used by dprintfx.
  static Catalog& standard();

  // Held across fork() by the logging layer's fork handlers (see Printer::lockForFork).
  void lockForFork() ACQUIRE(mu_) { mu_.lock(); }
  void unlockAfterFork() RELEASE(mu_) { mu_.unlock(); }

  // For testing: how many times a catalogue was searched for (each open(), and each first use
  // of a name given to openOnFirstUse()).
  int TEST_openAttempts() const;

 private:
  // The catalogue in force, after opening the name waiting for its first use, if any.
  nl_catd current() const;

  mutable Mutex mu_;
  mutable nl_catd cat_ GUARDED_BY(mu_) = reinterpret_cast<nl_catd>(-1);
  mutable std::vector<nl_catd> retired_ GUARDED_BY(mu_);
  // The name openOnFirstUse() gave, until its first use; "" when none waits.
  mutable std::string pending_ GUARDED_BY(mu_);
  // Counts open() and openOnFirstUse() calls: a first use whose name was replaced meanwhile
  // does not install what it opened.
  mutable uint64_t generation_ GUARDED_BY(mu_) = 0;
  mutable int attempts_ GUARDED_BY(mu_) = 0;
};

#endif
