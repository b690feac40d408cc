// The message catalogue. Catalogued messages are looked up by (set, number); a missing
// catalogue or a missing entry gives the caller's default text, so every message still prints
// when no catalogue is installed.
//
// A catalogue text replaces the default only when its conversions agree with the default's
// (same argument types at the same positions, no gaps): a catalogue file is outside the
// program's control, and a mismatched "%s" would read an integer as a pointer.
//
// Thread safety: thread-safe. Texts returned stay valid for the life of the process: a
// catalogue that is replaced is kept open, since other threads may still hold its texts.
#ifndef QV_LOG_CATALOG_H
#define QV_LOG_CATALOG_H

#include <nl_types.h>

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

 private:
  mutable Mutex mu_;
  nl_catd cat_ GUARDED_BY(mu_) = reinterpret_cast<nl_catd>(-1);
  std::vector<nl_catd> retired_ GUARDED_BY(mu_);
};

#endif
