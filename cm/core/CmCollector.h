// The machine reports a negotiator collects:
//   StartdInfo (20)   a startd's machine record as one opaque buffer, no answer. The buffer
//                     is applied later on the machine's local queue, so one machine's
//                     reports are applied one at a time, in the order they arrived.
//   ScheddInfo (19)   a schedd's machine record as one opaque buffer (applied likewise);
//                     from version 130 the fair-share interval is answered (one int).
//   ScheddInfoCommand (23) the schedd's machine record, applied at once.
//   ScheddReset (22)  an empty record, no answer: the schedd is marked up and asked for all
//                     its jobs (25) and reservations (131).
// 20, 19, 23 and 22 are taken only from an authenticated cluster daemon of that machine, and
// only when the machine has a stanza of its own in the configuration in force.
//
// Thread safety: inbound objects are owned by their connection's thread; local ones by the
// machine's local queue thread.
#ifndef QV_CM_CMCOLLECTOR_H
#define QV_CM_CMCOLLECTOR_H

#include "qvapi/stream/datum.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

class cmMachine;

class InboundColTransAction : public InboundTransAction {
 public:
  InboundColTransAction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
  void log_trans_start() override;

 protected:
  cmMachine* sender() const;
  // Whether the connection is a cluster daemon's (logged when not).
  bool fromDaemon(const char* what) const;
};

class StartdInfoInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  int set_thread_control() override;
  void do_command() override;
};

// Applies a report read off the wire to the machine record. It runs under thread control, as
// the schedd's does: the negotiation cycle reads machine records under control alone.
class StartdInfoLocalTransaction : public OutboundTransAction {
 public:
  StartdInfoLocalTransaction(cmMachine* machine, datum&& buffer);
  void do_command() override;
  int reInit(int) override { return _reinit_rc = 0; }

 private:
  cmMachine* machine_;
  datum buffer_;
};

class ScheddInfoInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  int set_thread_control() override;
  void do_command() override;
};

class ScheddInfoLocalTransaction : public OutboundTransAction {
 public:
  ScheddInfoLocalTransaction(cmMachine* machine, datum&& buffer);
  void do_command() override;
  int reInit(int) override { return _reinit_rc = 0; }

 private:
  cmMachine* machine_;
  datum buffer_;
};

class ScheddInfoCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
};

class ScheddResetCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void do_command() override;
};

#endif
