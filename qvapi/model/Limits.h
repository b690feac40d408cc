// QvLimit: one resource limit of a step (kind, hard and soft values); ProcessLimit: a limit
// the starter applies to the user's processes with setrlimit.
//
// Values: -1 = not set (no limit requested: the process keeps what it inherits);
// INT64_MAX = unlimited; a limit is in force when it is > 0 and not unlimited.
// Kinds: the Linux resource numbers for process limits (0 cpu, 1 file, 2 data, 3 stack,
// 4 core, 5 rss); 11 step CPU, 12 wall clock, 13 checkpoint time for step limits.
//
// Thread safety: needs external locking (the owning step's lock).
#ifndef QV_MODEL_LIMITS_H
#define QV_MODEL_LIMITS_H

#include <cstdint>
#include <limits>

#include "qvapi/model/ModelContext.h"

class QvLimit : public ModelContext {
 public:
  static constexpr int64_t NOT_SET = -1;
  static constexpr int64_t UNLIMITED = std::numeric_limits<int64_t>::max();
  enum Kind {
    CPU = 0,
    FILE_SIZE = 1,
    DATA = 2,
    STACK = 3,
    CORE = 4,
    RSS = 5,
    STEP_CPU = 11,
    WALL_CLOCK = 12,
    CKPT_TIME = 13,
  };

  explicit QvLimit(int kind = 0) : kind_(kind) {}
  int sub_type() const override { return QV_QvLimit; }
  void visitFields(FieldVisitor& v) override;

  int kind() const { return kind_; }
  int64_t hard() const { return hard_; }
  int64_t soft() const { return soft_; }
  void setHard(int64_t v) { hard_ = v; }
  void setSoft(int64_t v) { soft_ = v; }
  // The labels of the kind: keyword name ("cpu_limit", "unknown_limit" for a kind without
  // one) and unit ("seconds", "bytes"). Derived from the kind, so a decoded limit has them.
  const char* name() const;
  const char* units() const;

  // Whether a value (hard or soft) is a limit that applies.
  static bool inForce(int64_t v) { return v > 0 && v != UNLIMITED; }

 private:
  int kind_;
  int64_t hard_ = NOT_SET;
  int64_t soft_ = NOT_SET;
};

class ProcessLimit : public QvLimit {
 public:
  explicit ProcessLimit(int kind = 0) : QvLimit(kind) {}

  // Applies the limit to the calling process (the starter's child, before exec). A limit
  // not set leaves the inherited one; unlimited is RLIM_INFINITY; a soft value not set
  // takes the hard one and never exceeds it. Returns 0, or -1 with errText saying why
  // (naming the step and program).
  int set(const char* stepId, const char* program, string& errText) const;
};

#endif
