// StepScheduleResult: why the scheduler did or did not start a step — the phase it reached
// (0-4), a result code (709, 711-715) and the messages it gathered.
//
// Thread safety: needs external locking (the owning step's lock).
#ifndef QV_MODEL_SCHEDULERESULT_H
#define QV_MODEL_SCHEDULERESULT_H

#include "qvapi/model/ModelContext.h"

class StepScheduleResult : public ModelContext {
 public:
  int sub_type() const override { return QV_StepScheduleResult; }
  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_SSR_PHASE, phase);
    v.field(QV_SPEC_SSR_CODE, code);
    v.field(QV_SPEC_SSR_MESSAGES, messages);
  }
  // The messages one per line, each ending with a newline ("" with none).
  string getReport() const {
    string r;
    for (const string& m : messages) {
      r += m;
      r += '\n';
    }
    return r;
  }

  // The step-wide results of the backfill scheduler's limit checks.
  enum GlobalCode {
    NOT_ENOUGH_MACHINES = 709,  // not enough machines or class initiators
    LIMITS_EXCEEDED = 711,      // user, group or schedd limits
    MAX_TASK_LIMITS = 712,      // max_task limits
  };
  // A new decision on the step: phase 0, no code, no messages.
  void setupScheduleResult() {
    phase = 0;
    code = 0;
    messages.clear();
  }
  // Files a step-wide result: the code, and the message (printf form) as the report's next
  // line (a trailing newline is dropped; getReport ends each line with one).
  void storeGlobalScheduleResult(int result, const char* format, ...) __attribute__((format(printf, 3, 4)));

  int phase = 0;
  int code = 0;
  std::vector<string> messages;
};

#endif
