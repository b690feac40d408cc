// The purge tool's transactions:
//   PurgeJob (16) to a startd: step id, this tool's port, end of record; one int answer (0:
//     the startd does not know the step). Four attempts in all, then the machine is declared
//     removed.
//   RmStartdFiles (17) to a startd: step id, end of record; no answer; four attempts.
//   JobRemoved (8) to the central manager: step id, dispatch time 0, end of record, then one
//     int answer that is not used; tried until it is sent.
//   JobStatus (63) from a startd: step id, dispatch time, the routed Status; answered 1 when
//     taken, -1 otherwise. Only an authenticated daemon may send it.
//
// Thread safety: each object is owned by the queue thread or the connection that runs it.
#ifndef QV_COMMANDS_PURGE_SCHEDD_PURGECOMMANDS_H
#define QV_COMMANDS_PURGE_SCHEDD_PURGECOMMANDS_H

#include <string>

#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

class PurgeJobOutboundTransaction : public OutboundTransAction {
 public:
  PurgeJobOutboundTransaction(const std::string& stepId, const std::string& machine, int port);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  std::string stepId_, machine_;
  int port_;
  int tries_ = 0;
  static constexpr int kMaxTries = 3;
};

class RmStartdFilesOutboundTransaction : public OutboundTransAction {
 public:
  RmStartdFilesOutboundTransaction(const std::string& stepId, const std::string& machine);
  ~RmStartdFilesOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;

 private:
  std::string stepId_, machine_;
  int tries_ = 0;
  static constexpr int kMaxTries = 3;
};

class JobStatusOutboundTransaction : public OutboundTransAction {
 public:
  explicit JobStatusOutboundTransaction(const std::string& stepId);
  void do_command() override;

 private:
  std::string stepId_;
  bool counted_ = false;  // the completion was counted: a resend does not count it again
};

class StatusUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // An authenticated daemon of a cluster machine; the step's machines are checked per report.
  int commandFilter() override;
  // Runs without the thread control: it only reaches the tool's own locked records.
  int set_thread_control() override;
  void do_command() override;
};

#endif
