// The schedd's orders to the startd of one machine of a step, besides JobStart: InitiateExec
// (64), CompleteJob (89), RmStartdFiles (17), KillJob (53) and VacateJob (56).
//
// Wire, schedd to startd (route word 0x24000000 | number, except RmStartdFiles which keeps
// the queue's nibbles): the step id (string), end of record. InitiateExec, CompleteJob, KillJob
// and VacateJob then read one int answer in a record of its own; RmStartdFiles reads none.
//   64: negative means the startd could not start execution: the step is vacated.
//   89: 0 means the startd cannot find the step: the step is removed on that machine.
//   53: 0 means the startd does not know the step: the step is removed on that machine.
//   56: the value has no further effect.
// Retries: 64 without end; 89 six attempts then the step is removed; 53 two attempts (one when
// the machine's status is terminated or 14) then the step is removed; 56 without end, or four
// attempts for an order built when a machine's orders were purged (then the step goes idle
// there); 17 four attempts, then the startd's files stay.
//
// Each order names its machine by index in the step's machine list; the outcomes go to the
// daemon's force operations, which take the step lock themselves.
//
// Thread safety: owned by the queue's sending thread while queued.
#ifndef QV_SCHEDD_STARTDSTEPORDERS_H
#define QV_SCHEDD_STARTDSTEPORDERS_H

#include "schedd/OutboundStepTransAction.h"

class QmDaemon;

// The part every order with a machine index shares: the daemon and the target's index.
class StartdStepOrder : public OutboundStepTransAction {
 public:
  StartdStepOrder(int number, ScheddStep* step, int index, QmDaemon& daemon, Requeue mode = REQUEUE_NONE);
  int machineIndex() const { return index_; }
  // The startd's answer (-9 before one was read).
  int answer() const { return answer_; }

 protected:
  // Sends the step id and ends the record; non-zero on success.
  int sendStepId(const char* failText);
  // Reads the answer (preset preset); non-zero when it was read.
  int readAnswer(int preset);
  string machineName() const;

  const int index_;
  QmDaemon& daemon_;
  int answer_ = -9;
};

class InitiateExecOutboundTransaction : public StartdStepOrder {
 public:
  InitiateExecOutboundTransaction(ScheddStep* step, int index, QmDaemon& daemon)
      : StartdStepOrder(64, step, index, daemon) {}
  void do_command() override;
  void cancel_requeue() override;
};

class CompleteJobOutboundTransaction : public StartdStepOrder {
 public:
  static constexpr int kRetryLimit = 5;
  CompleteJobOutboundTransaction(ScheddStep* step, int index, QmDaemon& daemon)
      : StartdStepOrder(89, step, index, daemon) {}
  void do_command() override;
  int reInit(int attempts) override;
};

class StartdRemoveOutboundTransaction : public StartdStepOrder {
 public:
  static constexpr int kRetryLimit = 1;
  // Holds a reference on the step's job record for its life.
  StartdRemoveOutboundTransaction(ScheddStep* step, int index, QmDaemon& daemon);
  ~StartdRemoveOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;
  void cancel_requeue() override;
};

class StartdVacateOutboundTransaction : public StartdStepOrder {
 public:
  static constexpr int kRetryLimit = 3;
  StartdVacateOutboundTransaction(ScheddStep* step, int index, QmDaemon& daemon, Requeue mode = REQUEUE_NONE)
      : StartdStepOrder(56, step, index, daemon, mode) {}
  void do_command() override;
  int reInit(int attempts) override;
  void cancel_requeue() override;
};

// VerifyJob (55): step id and dispatch time; the answer 1 (known) changes nothing, 0
// (unknown) runs noVerification. Retried without end; while it exists the machine's flag
// VERIFY_IN_FLIGHT is set. A dropped order feeds the machine's status back: 1, 2, 7 or 10
// idle, 6 complete, 8 remove, any other remove (logged as invalid).
class VerifyJobOutboundTransaction : public StartdStepOrder {
 public:
  VerifyJobOutboundTransaction(ScheddStep* step, int index, QmDaemon& daemon);
  ~VerifyJobOutboundTransaction() override;
  void do_command() override;
  void cancel_requeue() override;
};

// JobPreempt (95) and JobResume (96): the step id, no answer; retried without end.
class StartdPreemptOutboundTransaction : public StartdStepOrder {
 public:
  StartdPreemptOutboundTransaction(ScheddStep* step, int index, QmDaemon& daemon)
      : StartdStepOrder(95, step, index, daemon) {}
  void do_command() override;
};

class StartdResumeOutboundTransaction : public StartdStepOrder {
 public:
  StartdResumeOutboundTransaction(ScheddStep* step, int index, QmDaemon& daemon)
      : StartdStepOrder(96, step, index, daemon) {}
  void do_command() override;
};

class RmStartdFilesOutboundTransaction : public OutboundStepTransAction {
 public:
  static constexpr int kRetryLimit = 3;
  explicit RmStartdFilesOutboundTransaction(ScheddStep* step)
      : OutboundStepTransAction(tx::RmStartdFilesTx, SOCKET_STREAM, step) {}
  void do_command() override;
  int reInit(int attempts) override;
};

// The stream port of the startds, from the configuration (9611 when unset or not a port).
int startdStreamPort();

#endif
