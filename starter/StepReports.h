// The starter's reports of its step to the local startd: the step's status (StarterStatus
// 63), the master task's start with its pid (MasterTaskStarted 116) and the end of the user's
// tasks (UserTasksTerminated 117). Each sends the step identifier first and waits for the
// startd's acknowledgement; a failed step of the exchange is logged and ends the try (the
// retry rule is StarterOutboundTransaction's).
//
// Thread safety: each transaction runs on the starter's one thread.
#ifndef QV_STARTER_STEPREPORTS_H
#define QV_STARTER_STEPREPORTS_H

#include "lib/string.h"
#include "qvapi/stream/datum.h"
#include "starter/StarterTransactions.h"

class Step;

// 63: the step as it was when the report was made, encoded once at construction, so every
// try sends the same bytes however the step changes afterwards.
class StarterStatusOutboundTransaction : public StarterOutboundTransaction {
 public:
  explicit StarterStatusOutboundTransaction(Step* step);
  void do_command() override;

 private:
  string id_;
  const char* stateName_;
  datum buffer_;
  bool buffered_ = true;
};

// 116: the master task runs, with its pid.
class MasterTaskStartedOutboundTransaction : public StarterOutboundTransaction {
 public:
  MasterTaskStartedOutboundTransaction(const string& id, int pid);
  void do_command() override;

 private:
  string id_;
  int pid_;
};

// 117: the user's tasks are over.
class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
 public:
  explicit UserTasksTerminatedOutboundTransaction(const string& id);
  void do_command() override;

 private:
  string id_;
};

#endif
