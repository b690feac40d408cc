// UserCommand: the base of the negotiator's user and administrator commands and queries.
// One shape for all of them: decode the command's parameter record, bind it to the
// requester, copy its name lists, select steps (the scans below, each asking the subclass's
// check_step), answer, then change the accepted steps (process_step_list) under the Update
// Queues lock.
//
// The requester is the connection's authenticated identity: its user name replaces the one
// the request carries, and a request that claims another user is refused and logged (a
// daemon relaying for a user is the subclass's to allow through peerMayRelay).
//
// Commands of another cluster: cancel, hold, priority and modify (the subclasses that call
// takeRemoteCommands) also serve a request that carries remote command parameters. Such a
// request reaches the negotiator only through this cluster's inbound schedd, which mapped
// its user: it is taken only from the schedd daemon of a schedd machine of this cluster
// (MUNGE daemon identity, peer machine bound from the socket address) and is then judged as
// the user it names, with that user's owner and administrator rights; any other sender of
// such a record is refused and logged, and gets no answer. The answer is the command's usual
// reply, which the schedd turns into the waiting command's return data. Every other command
// and every request without remote parameters takes the road above.
//
// Ownership: step vectors filled by the scans hold one reference per entry; process_step_list
// and release_refs give them back. The command owns its lists.
//
// Thread safety: owned by the connection's thread. Steps are reached through
// CmUserCmdSource, which takes the index locks; no step lock is held across a scan.
#ifndef QV_CM_CMUSERCMD_H
#define QV_CM_CMUSERCMD_H

#include <type_traits>
#include <vector>

#include "cm/core/CmScanSteps.h"
#include "cm/core/CmUserCmdSource.h"
#include "lib/string.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/CmdParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/UserCommand.h"

class Job;
class Step;

class UserCommand : public QvUserCommand, public ScanSteps {
 public:
  UserCommand(QvStream& stream, Machine* machine) : QvUserCommand(stream, machine) { status_ = 1; }
  ~UserCommand() override = default;

  // The per-step decision (non-zero accepts) and action of the subclass. The negotiator's
  // step walks (cm::scan_steps) ask the same check_step.
  int check_step(Step* /*step*/) override { return 1; }
  virtual void process_step(Step* /*step*/) {}

  // Each adds the accepted steps it finds to out (one reference each).
  void scan_cmdjoblist(std::vector<Step*>* out);
  void scan_cmdsteplist(std::vector<Step*>* out);
  void scan_userlist(std::vector<Step*>* out);
  void scan_hostlist(std::vector<Step*>* out);
  // The remove and hold selection by the four lists: users (host filter on with hosts),
  // else hosts alone (every step of those schedds), else jobs then steps (host filter on
  // with hosts). 0 when every list is empty (an unknown request), else 1.
  int select_steps(std::vector<Step*>* out);
  // Routes each job of the selected steps once, in the order of its first selected step,
  // carrying only the selected steps. 1 when every job went out, 0 at the first failure.
  int route_joblist(std::vector<Step*>* steps, unsigned routeWord = kJobRouteWord);
  // The copy of job an answer is sent from (only the steps numbered in keep; every step when
  // keep is null), taken under "Update Queues", under which the negotiation thread and the
  // handlers change steps; the answer then goes out without it, so a slow reader holds no
  // lock. Null when the copy fails; the caller owns one reference.
  Job* answer_snapshot(Job* job, const std::vector<int>* keep, unsigned routeWord);
  // Adds step to list, with a reference, when scanner's check_step accepts it. A null step,
  // list or scanner is a broken caller and ends the daemon (qvexcept).
  static void update_step_list(Step* step, std::vector<Step*>* list, UserCommand* scanner);
  // Releases one reference of every step in steps; its size.
  int release_refs(std::vector<Step*>* steps);
  // check_step once more, process_step unless refused or Terminated; every reference is
  // released after its step's turn; the vector is emptied.
  void process_step_list(std::vector<Step*>* steps);

  // Takes the four selection lists of a request (its users, hosts, jobs and steps).
  template <class Parms>
  void takeLists(const Parms& parms) {
    userList = parms.userList;
    hostList = parms.hostNames;
    stepList = parms.stepList;
    jobList = parms.jobList;
  }

  // The route word of jobs in a job answer (mode 0x31, transaction 31).
  static constexpr unsigned kJobRouteWord = routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs);

  std::vector<string> userList;
  std::vector<string> hostList;
  std::vector<string> stepList;
  std::vector<string> jobList;
  std::vector<string> classList;
  std::vector<string> reservationList;
  std::vector<string> selectedStepList;
  int requestWord = 0;
  int requestValue = 0;
  int foundMark = 0;
  int hostFilter = 0;

 protected:
  // The requester is the connection's user; no daemon relays these commands, except this
  // cluster's schedd handing on a command of another cluster (remoteRelay).
  bool peerMayRelay() const override { return remoteRelay_; }

  // Decodes parms from the stream and binds it to the requester. Non-zero on success; 0
  // when the record could not be read, the sender is not authenticated, the request claims
  // a user other than the authenticated one, or it carries remote command parameters and
  // does not come from a schedd daemon of this cluster (logged).
  template <class Parms>
  int decodeRequest(Parms* parms) {
    stream_->decode();
    Element* e = parms;
    if (!Element::route_decode(*stream_, e) || e != parms) return 0;
    stream_->skiprecord();
    if constexpr (std::is_base_of_v<CmdParms, Parms>) {
      if (takesRemote_ && parms->remoteCmdParms() != nullptr)
        return bindRemoteRequester(parms->getUserName(), *parms->remoteCmdParms()) && initialize_for_usercommand(parms);
    }
    return bindRequester(parms->getUserName()) && initialize_for_usercommand(parms);
  }
  // 1 when claimed is empty or names the authenticated requester (or a relaying daemon is
  // allowed); else logs the refusal and answers 0.
  int bindRequester(const string& claimed);
  // A command of another cluster (remote names its road): 1, with remoteRelay set, when the
  // sender is the schedd daemon of a schedd machine of this cluster and claimed names a
  // user; else logs the refusal and answers 0.
  int bindRemoteRequester(const string& claimed, const RemoteCmdParms& remote);
  // Called by the constructors of the commands another cluster may send (cancel, hold,
  // priority, modify, and the job, machine, cluster and class queries).
  void takeRemoteCommands() { takesRemote_ = true; }
  // Whether the request being served is a command of another cluster relayed by this
  // cluster's schedd; it is judged as the user it names, never as the schedd.
  bool remoteRelay() const { return remoteRelay_; }
  // Sends value as one integer in its own record. The sending result.
  int reply(int value);
  // With the host filter on: 1 when the step's job belongs to no schedd of the host list.
  int hostFilterRefuses(Step* step) const;
  // The name a refusal log gives the requester.
  const char* requesterText() const { return userName_.c_str(); }
  // Whether userName() is in the cluster's administrator list.
  int requesterIsAdministrator() const { return isAdministrator(); }
  // The owner of the step's job ("" when unknown).
  static string ownerOf(Step* step);
  // The name of the peer machine ("" when none).
  string peerName() const;
  CmUserCmdSource& source() const { return CmUserCmdSource::current(); }

 private:
  bool takesRemote_ = false;
  bool remoteRelay_ = false;
};

// Whether state is one of Remove Pending, Completed, Removed, Canceled, Not Run.
bool cm_step_completed_or_removed(int state);

#endif
