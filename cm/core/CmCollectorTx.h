// The collector reports that take a daemon down or refresh a machine's adapters:
//   ScheddShutdown (24)   no body, no answer: the schedd is disconnected and, when marked up,
//                         taken down (its queued idle steps leave the scheduling queues).
//   StartdShutdown (27)   no body, no answer: the startd is marked down ("Down") and the
//                         machine leaves the server path.
//   SendAllAdapters (120) the startd's machine record as one opaque buffer, applied on the
//                         machine's local queue; a startd above version 90 is answered with
//                         field 17038 + int element (scheduler type), field 17080 + int element
//                         (preemption setting), then 4001 and the end of the record.
// All three are taken only from an authenticated cluster daemon of a configured machine.
//
// Thread safety: inbound objects are owned by their connection's thread; the local one by
// the machine's local queue thread.
#ifndef QV_CM_CMCOLLECTORTX_H
#define QV_CM_CMCOLLECTORTX_H

#include "cm/core/CmCollector.h"
#include "qvapi/stream/datum.h"
#include "qvapi/transaction/OutboundTransAction.h"

class ScheddShutdownCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
};

class StartdShutdownCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
};

class SendAllAdaptersInboundTransaction : public InboundColTransAction {
 public:
  static constexpr int kSchedulerTypeField = 17038;
  static constexpr int kPreemptionField = 17080;
  static constexpr int kEndMarker = 4001;
  using InboundColTransAction::InboundColTransAction;
  int set_thread_control() override;
  void do_command() override;
};

// Applies a report read off the wire to the machine record. It runs under thread control, as
// the schedd's does: the negotiation cycle reads machine records under control alone.
class SendAllAdaptersLocalTransaction : public OutboundTransAction {
 public:
  SendAllAdaptersLocalTransaction(cmMachine* machine, datum&& buffer);
  void do_command() override;
  int reInit(int) override { return _reinit_rc = 0; }

 private:
  cmMachine* machine_;
  datum buffer_;
};

#endif
