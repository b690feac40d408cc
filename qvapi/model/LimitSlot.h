// LimitSlot: a limit member (QvLimit or ProcessLimit of a fixed kind) that almost every step
// leaves not set, held as one pointer. The limit is made at the first write (a value set, or a
// non-const reference or address taken) and reads as a fresh limit of its kind until then, so a
// queued step whose command file sets no limit carries none of them. It reads and writes as the
// limit it stands for: the accessors, a reference to the limit, and its address (& gives the
// limit's, the non-const form making it), so code written for a limit member reads it unchanged.
//
// Thread safety: as the owning record's other members (its lock).
#ifndef QV_MODEL_LIMITSLOT_H
#define QV_MODEL_LIMITSLOT_H

#include <memory>

#include "qvapi/model/Limits.h"

template <class L, int Kind>
class LimitSlot {
 public:
  LimitSlot() = default;
  LimitSlot(const LimitSlot&) = delete;
  LimitSlot& operator=(const LimitSlot&) = delete;

  int kind() const { return view().kind(); }
  int64_t hard() const { return l_ ? l_->hard() : QvLimit::NOT_SET; }
  int64_t soft() const { return l_ ? l_->soft() : QvLimit::NOT_SET; }
  // Setting "not set" on a limit not held makes nothing.
  void setHard(int64_t v) {
    if (l_ || v != QvLimit::NOT_SET) get().setHard(v);
  }
  void setSoft(int64_t v) {
    if (l_ || v != QvLimit::NOT_SET) get().setSoft(v);
  }
  const char* name() const { return view().name(); }
  const char* units() const { return view().units(); }
  // ProcessLimit::set for a process limit.
  int set(const char* stepId, const char* program, string& errText) const {
    return view().set(stepId, program, errText);
  }

  // The limit to read: a shared fresh one of the kind while none is held.
  const L& view() const { return l_ ? *l_ : fresh(); }
  // The limit to write, made on first use.
  L& get() {
    if (!l_) l_ = std::make_unique<L>(Kind);
    return *l_;
  }
  operator const L&() const { return view(); }
  operator L&() { return get(); }
  const L* operator&() const { return &view(); }
  L* operator&() { return &get(); }

  // Whether a limit is held (for the memory tests).
  bool holdsLimit() const { return l_ != nullptr; }
  // Gives the limit up when it reads as a fresh one (after a decode that made it).
  void dropIfFresh() {
    if (l_ && l_->kind() == Kind && l_->hard() == QvLimit::NOT_SET && l_->soft() == QvLimit::NOT_SET) l_.reset();
  }

 private:
  static const L& fresh() {
    static const L kFresh(Kind);
    return kFresh;
  }
  std::unique_ptr<L> l_;
};

#endif
