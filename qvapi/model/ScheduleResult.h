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

  int phase = 0;
  int code = 0;
  std::vector<string> messages;
};

#endif
