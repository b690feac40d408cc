// StartCommand (84): the external scheduler starts a step on the machines it names. Only a
// negotiator running the external (API) scheduler serves it, and only for an administrator
// (the connection's authenticated user). Request: a StartParms (the step, one machine name per
// task, and for switch jobs the adapter, protocol, mode, window and memory of each adapter
// usage). Answer: one int —
//    0 started                        -5 no such step
//   -6 the request could not be read  -7 the requester is not an administrator
//   -9 the step cannot be started     -10 a machine is unknown, not available or busy
//   -11 no initiator of the class     -12 requirements or adapters not met on a machine
//   -14 not the external scheduler    -13, -15, -21..-26, -1 the list checks (verifyUsage)
// An accepted Idle step is counted on its machines, moved to Pending and JOB_START goes to its
// schedd, as a step the internal schedulers place. A system-preempted step named in a start is
// resumed on its own machines instead (the request's machine list is not used): each is
// tested as for a start, the step takes its counts back, goes to Resume Pending and one
// ResumeJob (96) is queued to its schedd. A refusal leaves the step as it was: what a failed
// assignment counted is given back.
//
// Thread safety: owned by the connection's thread; the work runs under "Update Queues" and
// the step's write lock, one machine lock at a time.
#ifndef QV_CM_CMSTARTCMD_H
#define QV_CM_CMSTARTCMD_H

#include <cstdint>
#include <vector>

#include "cm/core/CmUserCmd.h"

class cmMachine;
class cmStep;
class Node;

class StartCommand : public UserCommand {
 public:
  // The answers.
  enum Result {
    API_OK = 0,
    API_LIST_ERROR = -1,
    API_NO_STEP = -5,
    API_INIT_FAILED = -6,
    API_NOT_ADMIN = -7,
    API_BAD_STATE = -9,
    API_MACHINE_UNAVAILABLE = -10,
    API_NO_INITIATOR = -11,
    API_REQ_NOT_MET = -12,
    API_BAD_TASK_LIST = -13,
    API_INTERNAL_SCHEDULER = -14,
    API_OUT_OF_ORDER = -15,
    API_NO_ADAPTER = -21,
    API_BAD_PROTOCOL_COUNT = -22,
    API_MIXED_MODES = -23,
    API_UNKNOWN_PROTOCOL = -24,
    API_PROTOCOL_NOT_ALONE = -25,
    API_BAD_MODE = -26,
  };

  // The request's adapter lists, one entry per adapter usage.
  struct AdapterLists {
    std::vector<string> adapters;
    std::vector<string> protocols;
    std::vector<string> modes;
    std::vector<int> windows;
    std::vector<int64_t> memory;
  };

  StartCommand(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  // Asks the negotiation thread for a cycle.
  ~StartCommand() override;
  void do_command() override;

  // Appends machine to accepted when it can take step (0), else -10, -11 or -12. Needs the
  // machine's lock.
  static int check_mach(cmStep* step, cmMachine* machine, std::vector<cmMachine*>* accepted);
  // check_mach under the machine's lock, traced as the start command takes it.
  static int check_mach_locked(cmStep* step, cmMachine* machine, std::vector<cmMachine*>* accepted);
  // The list checks before anything is assigned: task bounds, the grouping of each node
  // instance's tasks on one machine, the adapters named, the adapter service and the
  // protocols and modes. 0 or the first failure's code.
  static int verifyUsage(cmStep* step, const std::vector<cmMachine*>& machines, const AdapterLists& lists);
  // Counts, assigns and starts an Idle step on the accepted machines (one per task); a
  // Preempted step is resumed by reassign_step instead.
  static int start_step_ext(cmStep* step, const std::vector<cmMachine*>& machines, const AdapterLists& lists);
  // Puts a preempted step back on its old machines: 0, or -5 when it is not on the
  // system-preempted queue (then nothing changes). Its machine counts are taken back once,
  // the starters its machines kept as preempted are given back, and the step goes to Resume
  // Pending with one ResumeJob queued to its schedd (cmStep::resume). Needs "Update Queues"
  // and the step's write lock.
  static int reassign_step(cmStep* step);
};

#endif
