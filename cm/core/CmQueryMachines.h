// The read-only machine questions: the machine query (32), the cluster query (18) and the
// master's list of active schedds (14). Each answer ends with the administrator integer.
//
//   QueryMachines  all or hosts bit: the machines (those named, with the hosts bit) routed
//                  under 0x38000020; runs without the thread-control lock.
//   QueryClusters  all bit: the cluster's configuration record under 0x38000012, naming this
//                  machine as the cluster's active central manager and carrying what is
//                  left now of each floating resource.
//   GetActiveScheddsInboundTransaction  reads nothing; one string element per machine
//                  whose schedd state is 0 (running).
//
// Thread safety: each object is owned by the connection's thread.
#ifndef QV_CM_CMQUERYMACHINES_H
#define QV_CM_CMQUERYMACHINES_H

#include "cm/core/CmUserCmd.h"
#include "qvapi/transaction/OutboundTransAction.h"

class QvMachine;

class QueryMachines : public UserCommand {
 public:
  static constexpr unsigned kRouteWord = routeWord(kOriginNegotiator, kOriginTool, tx::QueryMachines);
  QueryMachines(QvStream& stream, Machine* machine) : UserCommand(stream, machine) { takeRemoteCommands(); }
  void do_command() override;
  int set_thread_control() override;
  // 1 to go on with the next machine, 0 after a routing failure.
  int send_status_all(QvMachine* m);
};

class QueryClusters : public UserCommand {
 public:
  static constexpr unsigned kRouteWord = routeWord(kOriginNegotiator, kOriginTool, tx::QueryClusters);
  QueryClusters(QvStream& stream, Machine* machine) : UserCommand(stream, machine) { takeRemoteCommands(); }
  void do_command() override;
};

class GetActiveScheddsInboundTransaction : public UserCommand {
 public:
  GetActiveScheddsInboundTransaction(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  void do_command() override;
};

#endif
