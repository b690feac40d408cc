// StepReportOutboundTransaction: the starter's reports of its step to the local startd, the
// step's status (StarterStatus 63), the master task's start with its pid (MasterTaskStarted
// 116) and the end of the user's tasks (UserTasksTerminated 117). Every report is the same
// exchange: the step identifier, the report's own content (the encoded step, the pid, or
// nothing), the end of the record and the startd's acknowledgement. A failed part of the
// exchange is logged with the report's own line and ends the try; the retry rule is
// StarterOutboundTransaction's (three tries for 63 and 116, ten for 117).
//
// Thread safety: each transaction runs on the starter's one thread.
#ifndef QV_STARTER_STEPREPORTS_H
#define QV_STARTER_STEPREPORTS_H

#include "lib/string.h"
#include "qvapi/stream/datum.h"
#include "starter/StarterTransactions.h"

class Step;

class StepReportOutboundTransaction : public StarterOutboundTransaction {
 public:
  // 63: the step as it is now, encoded at once, so every try sends the same bytes however the
  // step changes afterwards. A step that cannot be encoded is logged and sends nothing.
  static StepReportOutboundTransaction* stepStatus(Step* step);
  // 116: the master task runs, with its pid.
  static StepReportOutboundTransaction* masterTaskStarted(const string& stepId, int pid);
  // 117: the user's tasks are over.
  static StepReportOutboundTransaction* userTasksTerminated(const string& stepId);

  void do_command() override;

 private:
  // The parts of the exchange, in order; each has its failure line.
  enum Part { STEP_ID, CONTENT, END_OF_RECORD, ACKNOWLEDGEMENT };

  StepReportOutboundTransaction(int number, int retryLimit, const string& stepId);
  // Sends what follows the step identifier: the encoded step (63) or the pid (116).
  int sendContent();
  void logSending() const;
  void logFailure(Part part) const;

  string id_;
  // 63 only: the state's name for the log and the encoded step (unusable when !buffered_).
  const char* stateName_ = "UNKNOWN";
  datum buffer_;
  bool buffered_ = true;
  // 116 only.
  int pid_ = -1;
};

#endif
