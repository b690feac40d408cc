/*
 * Sends a finished log line to the destinations whose flags select it, and guards the destination
 * list and the hold count with one printer lock. Slot 0 is the main destination: the constructor
 * fills it, initialize swaps a daemon log into it, and it follows the printer's own flags. A
 * change of flags or destinations is passed on to Printer once the lock is free. A failed log save
 * is noted while a write holds the lock and reported after it is released.
 */
#include "qvapi/log/QvPrinter.h"

#include <cstring>

#include "qvapi/log/Printer.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

// Splits names at spaces, tabs, commas and newlines and ORs the bits of the known words. Unknown
// words are appended to unknown, one space between them, which set_debug_flags relies on to count
// them.
uint64_t debug_flags_from_names(const char* names, string* unknown) {
  uint64_t mask = 0;
  if (!names) return 0;
  const char* p = names;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\n') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '\n') ++p;
    // Only separators were left, as in a trailing comma: there is no word to look up.
    if (p == start) break;
    string word(start, static_cast<int>(p - start));
    uint64_t bit = debug_flag_by_name(word.c_str());
    if (bit) {
      mask |= bit;
    } else if (unknown) {
      if (!unknown->empty()) *unknown += " ";
      *unknown += word;
    }
  }
  return mask;
}

QvPrinter::QvPrinter(PrinterObj* obj, uint64_t flags) : flags_(flags | D_ALWAYS) {
  dests_.push_back(Dest{std::unique_ptr<PrinterObj>(obj ? obj : new PrinterToStderr), 0});
}

QvPrinter::~QvPrinter() = default;

// Owns log from the start, so a failed open deletes it and leaves the old destination in place.
int QvPrinter::initialize(uint64_t flags, DaemonLog* log) {
  std::unique_ptr<DaemonLog> owned(log);
  if (!log || log->open() < 0) return -1;
  uint64_t fromText = debug_flags_from_names(log->flagsText());
  {
    MutexLock l(mu_);
    // A log installed in mid-hold must join it, or its lines would be flushed one by one until the
    // hold ends.
    if (holds_ > 0) log->holdOutput(true);
    dests_[0].obj.reset(owned.release());
  }
  // Called with mu_ free: selectMaskChanged takes the default-printer lock, which the fork
  // handlers take before mu_, so the opposite order could deadlock.
  setFlags(flags | fromText);
  return 0;
}

void QvPrinter::setFlags(uint64_t flags) {
  flags_.store(flags | D_ALWAYS, std::memory_order_relaxed);
  Printer::selectMaskChanged(this);
}

void QvPrinter::addDestination(PrinterObj* obj, uint64_t destFlags) {
  if (!obj) return;
  {
    MutexLock l(mu_);
    if (holds_ > 0) obj->holdOutput(true);
    dests_.push_back(Dest{std::unique_ptr<PrinterObj>(obj), destFlags});
    extraFlags_.fetch_or(destFlags, std::memory_order_relaxed);
  }
  Printer::selectMaskChanged(this);
}

int QvPrinter::set_debug_flags(const char* names) {
  string unknown;
  uint64_t mask = debug_flags_from_names(names, &unknown);
  setFlags(mask);
  if (unknown.empty()) return 0;
  // Two unknown words are joined by one space, so 1 + 1 gives 2.
  int count = 1;
  for (int i = 0; i < unknown.length(); ++i) count += unknown[i] == ' ';
  // Logged through this printer itself: the caller may not have made it the default yet.
  string line;
  line.sprintf("Unknown debug flag(s) ignored: %s\n", unknown.c_str());
  print(D_ALWAYS, line.c_str(), line.length());
  return count;
}

// A destination with flags 0 follows the printer's current flags; any other value replaces them.
bool QvPrinter::destSelects(const Dest& d, uint64_t bits) const {
  uint64_t f = d.flags ? d.flags : flags();
  return (bits & f) != 0;
}

// The two atomic tests settle most of the work without the lock; the list is walked only when an
// added destination may want the line.
bool QvPrinter::selects(uint64_t mask) const {
  uint64_t bits = mask & ~D_MODIFIERS;
  if (bits & flags()) return true;
  if (!(bits & extraFlags_.load(std::memory_order_relaxed))) return false;
  MutexLock l(mu_);
  for (size_t i = 1; i < dests_.size(); ++i) {
    if (destSelects(dests_[i], bits)) return true;
  }
  return false;
}

// Returns how many destinations took the line; one that queues it while disabled returns 0 and
// counts too.
int QvPrinter::print(uint64_t mask, const char* text, int len) {
  uint64_t bits = mask & ~D_MODIFIERS;
  int n = 0;
  {
    MutexLock l(mu_);
    // A D_ALWAYS line (every error is one) is not kept back behind a hold, nor is what was
    // printed before it.
    const bool send = holds_ > 0 && (bits & D_ALWAYS) != 0;
    for (const Dest& d : dests_) {
      if (!destSelects(d, bits)) continue;
      if (d.obj->dprintfx(text, len) >= 0) ++n;
      if (send) d.obj->flushPrint();
    }
  }
  reportSaveFailure();
  return n;
}

void QvPrinter::reportSaveFailure() {
  std::function<void(const char*, int)> hook;
  string path;
  int err = 0;
  if (!saveFailed_.load(std::memory_order_acquire)) return;
  {
    MutexLock l(mu_);
    // Of several threads that saw the flag, the one that clears it here makes the report.
    if (!saveFailed_.exchange(false)) return;
    hook = saveFailureHook_;
    path = saveFailedPath_;
    err = saveFailedErr_;
  }
  // Runs without mu_, so the hook can itself print through this printer.
  if (hook) hook(path.c_str(), err);
}

int QvPrinter::setLogSaveFailureHook(std::function<void(const char* path, int err)> hook) {
  MutexLock l(mu_);
  auto* log = dynamic_cast<DaemonLog*>(dests_.front().obj.get());
  if (log == nullptr) return -1;
  saveFailureHook_ = std::move(hook);
  // The log calls this while a write holds the printer lock: the failure is only noted here.
  log->setSaveFailureHook([this](const char* path, int err) {
    saveFailedPath_ = path;
    saveFailedErr_ = err;
    saveFailed_.store(true, std::memory_order_release);
  });
  return 0;
}

int QvPrinter::dcopy(const char* path) {
  int rc;
  {
    MutexLock l(mu_);
    rc = dests_[0].obj->dcopy(path);
  }
  reportSaveFailure();
  return rc;
}

void QvPrinter::disablePrint() {
  MutexLock l(mu_);
  for (Dest& d : dests_) d.obj->disablePrint();
}

void QvPrinter::enablePrint() {
  MutexLock l(mu_);
  for (Dest& d : dests_) d.obj->enablePrint();
}

bool QvPrinter::printEnabled() const {
  MutexLock l(mu_);
  return !dests_.front().obj->printDisabled();
}

int QvPrinter::setLogSaveDir(const char* dir) {
  MutexLock l(mu_);
  auto* log = dynamic_cast<DaemonLog*>(dests_.front().obj.get());
  if (log == nullptr) return -1;
  log->setSaveDir(dir);
  return 0;
}

int QvPrinter::flushPrint() {
  MutexLock l(mu_);
  int rc = 0;
  for (Dest& d : dests_) {
    if (d.obj->flushPrint() < 0) rc = -1;
  }
  return rc;
}

void QvPrinter::holdLines() {
  MutexLock l(mu_);
  if (holds_++ == 0)
    for (Dest& d : dests_) d.obj->holdOutput(true);
}

void QvPrinter::releaseLines() {
  MutexLock l(mu_);
  // An unmatched release stops at the first test, so the count never drops below zero.
  if (holds_ == 0 || --holds_ != 0) return;
  for (Dest& d : dests_) d.obj->holdOutput(false);
}

bool QvPrinter::linesHeld() const {
  MutexLock l(mu_);
  return holds_ > 0;
}

// Keeps mu_ locked on return. Held lines are flushed first, since the child would inherit a copy
// of the buffer and write them again.
void QvPrinter::lockForFork() {
  mu_.lock();
  for (Dest& d : dests_) {
    if (d.obj->heldBytes() != 0) d.obj->flushPrint();
  }
}

void QvPrinter::unlockInForkChild() {
  // A PrintHold copied into the child then ends without effect.
  holds_ = 0;
  for (Dest& d : dests_) d.obj->holdOutput(false);
  mu_.unlock();
}

string QvPrinter::getName() const {
  MutexLock l(mu_);
  return string(dests_[0].obj->getName());
}
