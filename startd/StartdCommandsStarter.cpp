// The transactions the step's starter sends the startd: SendJobStep (88), AvailableStarter
// (129), JobStatus (63), MasterTaskStarted (116), UserTasksTerminated (117) and
// SwitchTableFailure (92), plus the StepLimit order (90) of the central manager.
//
// The starter's numbers are taken only from a peer authenticated as root or the administrative
// account (the starter runs as root), on the startd's Unix socket or over TCP from this
// machine (the starter's fallback when the socket fails it); from any other peer they are
// refused with a log line and the connection ends.
#include <errno.h>
#include <string.h>

#include "qvapi/base/hostname.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/files/StatusFile.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/stream/datum.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/lib/StepLimit.h"
#include "startd/Startd.h"
#include "startd/LocalMachine.h"
#include "startd/StartdCommands.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StartdStepOutbound.h"

// The uid must be 0 or that of the administrative account. TovlanUid is -1 when there is no such
// account, and without the test for it a peer whose uid is also -1 would match.
int starterPeerCheck(const Identity* id, int number, const char* localHost) {
  bool ok = id != nullptr && id->authenticated() &&
            (id->uid() == 0 || (TovlanUid != static_cast<uid_t>(-1) && id->uid() == TovlanUid));
  // A Unix socket reaches only processes of this machine, so the peer's name matters for other
  // transports alone. There, a missing name on either side or a failed validation refuses the
  // peer. With localHost ex1, root from ex1 passes and root from ex2 does not.
  if (ok && id->transport() != Transport::Unix) {
    const PeerMachine& peer = id->peerMachine();
    ok = localHost != nullptr && localHost[0] != '\0' && !peer.failedValidation() && peer.name.length() > 0 &&
         nameCompare(peer.name.c_str(), localHost) == 0;
  }
  if (ok) return 0;
  dprintfx(D_ALWAYS, "Transaction %d refused: it is taken only from a starter of this machine, not from %s.\n", number,
           id != nullptr ? id->getIdentity().c_str() : "an unauthenticated peer");
  return 1;
}

int starterPeerCheck(const Identity* id, int number) {
  QvNetProcess* p = QvNetProcess::theQvNetProcess;
  // While there is no process object or it has no local machine, the name passed is null, and only
  // peers on the Unix socket can pass.
  QvMachine* self = p != nullptr ? p->localMachine() : nullptr;
  return starterPeerCheck(id, number, self != nullptr ? self->name().c_str() : nullptr);
}

namespace {

// The first word goes with the job handed to a starter. The second is set for decoding the step
// inside a JobStatus buffer, which is a record encoded apart from the connection's stream.
constexpr unsigned kRouteJobToStarter = routeWord(kOriginStartd, kOriginStarter, tx::SendJobStepCmd);
constexpr unsigned kRouteStepFromStarter = routeWord(kOriginStarter, kOriginStartd, tx::JobStatus);

// Base of the starter's transactions; always is whether it also runs during shutdown.
template <bool kAlways>
class FromStarter : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  // The sender is checked first in both variants, so running during shutdown never widens who may
  // send. With kAlways true the base filter, which refuses orders once shutdown has begun, is
  // skipped; the reports of ended tasks and of status use this, since steps can still end then.
  int commandFilter() override {
    // The transaction number is the low 24 bits of the control word. It serves only the log line
    // of a refusal.
    int number = static_cast<int>(stream_->controlWord() & 0x00FFFFFF);
    if (starterPeerCheck(identity(), number) != 0) return 1;
    return kAlways ? 0 : InboundStartd::commandFilter();
  }

 protected:
  // Reads the id but leaves the rest of the record on the stream, so the caller must read its
  // further fields or skip the record before answering.
  bool readId(string& id) {
    stream_->decode();
    status_ = stream_->route(id);
    if (!status_) dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", __PRETTY_FUNCTION__);
    return status_ != 0;
  }
};

}  // namespace

class SendJobStepInboundTransaction : public FromStarter<false> {
 public:
  using FromStarter::FromStarter;
  void do_command() override {
    stream_->decode();
    string id;
    status_ = stream_->route(id);
    if (status_) status_ = stream_->skiprecord();
    if (!status_) {
      dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n", errno);
      return;
    }
    StartdStep* s = Startd::theStartd->starterTable().getEntry(id);
    int answer = 1;
    // A terminated step is answered 0 like an unknown one. It still came with a reference from the
    // table, which is why the release below tests s and not answer.
    if (s == nullptr || s->isTerminated()) {
      dprintfx(D_ALWAYS, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", id.c_str());
      answer = 0;
    }
    status_ = send_ack(*stream_, answer);
    if (!status_)
      dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", __PRETTY_FUNCTION__, id.c_str());
    // The job follows only an answer of 1 that was really sent, as the starter reads the answer
    // before the job. answer == 1 also guarantees that s is not null.
    if (status_ && answer == 1) status_ = handJobToStarter(*stream_, s, kRouteJobToStarter, __PRETTY_FUNCTION__);
    if (s != nullptr) s->rel_ref(__PRETTY_FUNCTION__);
  }
};

class AvailableStarterInboundTransaction : public FromStarter<false> {
 public:
  using FromStarter::FromStarter;
  // The starter is known by its pid alone and gets no answer. The table is touched only after the
  // whole record has been read.
  void do_command() override {
    stream_->decode();
    int pid = 0;
    status_ = stream_->route(pid);
    if (status_) status_ = stream_->skiprecord();
    if (!status_) {
      dprintfx(D_ALWAYS, "SEND_STARTER_STATE: Cannot receive starter pid from Starter. errno = %d\n", errno);
      return;
    }
    Startd::theStartd->starterTable().makeAvailable(pid);
  }
};

// The starter could not unload or clean a switch table: the named switch adapter of this
// machine gets the windows failed and the startd handles the error. A name that is no switch
// adapter here changes nothing.
namespace {

// Finds the adapter under the machine's read lock, then works on it with that lock released. A
// null from get_adapter and an adapter of another kind both end as a null cast.
void failAdapterWindows(const string& name, const std::vector<int>& windows) {
  StartdMachine* m = localStartdMachine();
  QvSwitchAdapter* a = nullptr;
  if (m != nullptr) {
    m->readLock(__PRETTY_FUNCTION__);
    a = dynamic_cast<QvSwitchAdapter*>(m->get_adapter(name));
    // The reference must be taken before the unlock: from then on it alone keeps the adapter alive
    // if another thread drops it from the machine.
    if (a != nullptr) a->get_ref(__PRETTY_FUNCTION__);
    m->unlock(__PRETTY_FUNCTION__);
  }
  if (a == nullptr) {
    dprintfx(D_STARTD, "SWITCHTABLEFAILURE: adapter %s is not a switch adapter of this machine.\n", name.c_str());
    return;
  }
  // The startd's error handling starts only if at least one window was failed. An empty list or
  // window numbers foreign to this adapter just leave a log line.
  if (a->failWindows(windows) > 0)
    Startd::theStartd->adapterFailure(a);
  else
    dprintfx(D_STARTD, "SWITCHTABLEFAILURE: no window named is one of adapter %s.\n", name.c_str());
  a->rel_ref(__PRETTY_FUNCTION__);
}

}  // namespace

class SwitchTableFailureInboundTransaction : public FromStarter<false> {
 public:
  using FromStarter::FromStarter;
  void do_command() override {
    stream_->decode();
    string adapter;
    int count = 0;
    status_ = stream_->route(adapter);
    if (status_) status_ = stream_->route(count);
    string windows;
    std::vector<int> ids;
    // The bound keeps a bad count from driving the loop and the memory it fills. A count of 3 with
    // windows 4, 7 and 9 gives ids of those three and the log text "4 7 9 ". A count of 0 is valid
    // and gives an empty list.
    for (int i = 0; status_ && i < count && count < 100000; i++) {
      int w = 0;
      status_ = stream_->route(w);
      windows = windows + string(w) + " ";
      ids.push_back(w);
    }
    // A count that is negative or at least 100000 made the loop read nothing, so it is turned into
    // a failure here, before the leftover numbers could be skipped as if the message were good.
    if (status_ && (count < 0 || count >= 100000)) status_ = 0;
    if (status_) status_ = stream_->skiprecord();
    if (!status_) {
      dprintfx(
          D_ALWAYS,
          "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter. errno = %d\n",
          errno);
      return;
    }
    dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n", adapter.c_str(),
             windows.c_str());
    // The answer confirms receipt only. It goes out before the windows are failed, so the starter
    // does not wait for that work, and the work is done even if the answer cannot be sent.
    status_ = send_ack(*stream_, 0);
    if (!status_) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n", __PRETTY_FUNCTION__);
    failAdapterWindows(adapter, ids);
  }
};

class MasterTaskStartedInboundTransaction : public FromStarter<false> {
 public:
  using FromStarter::FromStarter;
  void do_command() override {
    string id;
    if (!readId(id)) return;
    // The table hands out a reference, so each way out below this lookup that has a step must
    // release it.
    StartdStep* s = Startd::theStartd->starterTable().getEntry(id);
    if (s == nullptr) {
      // Unknown: no more is read and nothing is answered; the connection ends, so the sender
      // sees a failure rather than waiting for an answer that never comes.
      status_ = 0;
      return;
    }
    int pid = 0;
    status_ = stream_->route(pid);
    if (status_) status_ = stream_->skiprecord();
    if (!status_) {
      dprintfx(D_ALWAYS, "MASTERTASKSTARTED: Cannot receive Master Task Pid from Starter. errno = %d\n", errno);
      s->rel_ref(__PRETTY_FUNCTION__);
      return;
    }
    status_ = send_ack(*stream_, 0);
    if (!status_) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing.\n", __PRETTY_FUNCTION__);
    dprintfx(D_ALWAYS, "Master Task Started received from Starter\n");
    s->rel_ref(__PRETTY_FUNCTION__);
  }
};

class UserTasksTerminatedInboundTransaction : public FromStarter<true> {
 public:
  using FromStarter::FromStarter;
  void do_command() override {
    string id;
    if (!readId(id)) return;
    status_ = stream_->skiprecord();
    if (!status_) return;
    // Answered before the lookup, so the starter gets 1 for an unknown step too and does not wait
    // for the step's write lock.
    status_ = send_ack(*stream_, 1);
    if (!status_) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing.\n", __PRETTY_FUNCTION__);
    StartdStep* s = Startd::theStartd->starterTable().getEntry(id);
    if (s == nullptr) return;
    dprintfx(D_ALWAYS, "Notification of user tasks termination received from Starter for job step %s\n", id.c_str());
    // The state changes under the step's write lock; the reference from the table keeps the step
    // alive until after the unlock.
    Step::writeLock(s, __PRETTY_FUNCTION__);
    s->change_state(StartdStep::ENDING);
    Step::unlock(s, __PRETTY_FUNCTION__);
    s->rel_ref(__PRETTY_FUNCTION__);
  }
};

class StatusUpdateInboundTransaction : public FromStarter<true> {
 public:
  using FromStarter::FromStarter;
  // Takes in the status of a running step. An unknown step does not end the exchange: its buffer
  // is still read, so that the record is complete and -1 can be answered. The answer is 1 for a
  // report that was applied and -1 for one that could not be decoded.
  void do_command() override {
    string id;
    if (!readId(id)) return;
    StartdStep* s = Startd::theStartd->starterTable().getEntry(id);
    int answer = 1;
    if (s == nullptr) {
      dprintfx(D_ALWAYS, "%s: Cannot locate step with id=%s for status update.\n", __PRETTY_FUNCTION__, id.c_str());
      answer = -1;
    }
    datum buffer;
    status_ = stream_->route(buffer);
    if (status_) status_ = stream_->skiprecord();
    if (!status_) {
      dprintfx(D_ALWAYS, "%s: Cannot receive step %s status buffer from starter.\n", __PRETTY_FUNCTION__, id.c_str());
      if (s != nullptr) s->rel_ref(__PRETTY_FUNCTION__);
      return;
    }
    if (s != nullptr) {
      // Taken before the step's write lock and held until the end of this block, including the
      // stretch below where the write lock is let go. Two reports for one step are thus handled
      // one after the other. Code that takes both locks must keep this order, or it can deadlock
      // with this method.
      ExclusiveHold statusHold(s->statusLock);
      Step::writeLock(s, __PRETTY_FUNCTION__);
      Status* mine = s->machineStatusEntry();
      bool applied = false;
      if (mine != nullptr) {
        // What the report saves to the status file is synced without thread control (the
        // locks held here are waited for without it), before the status goes on.
        StatusFile::DeferredSync reported;
        applied = applyReport(buffer, *mine);
        // A failed sync is logged and nothing more: the new status stays in memory, is passed on,
        // and the answer remains 1.
        if (reported.sync() != 0)
          dprintfx(D_ALWAYS, "%s: The status file of step %s could not be synced: %s\n", __PRETTY_FUNCTION__,
                   id.c_str(), strerror(errno));
      }
      if (mine == nullptr) {
        dprintfx(D_ALWAYS, "%s: No status object found for %s.\n", __PRETTY_FUNCTION__,
                 Startd::theStartd->machineName().c_str());
      } else if (applied) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Status %s, received from Step id %s.\n", Status::stateName(mine->state()),
                 id.c_str());
        dprintfx(D_STARTD, "Receive status for the step\n");
        // receive_status runs without the step's write lock, while statusHold still keeps the next
        // report out. The lock is taken again afterwards because the unlock below is shared by all
        // branches.
        Step::unlock(s, __PRETTY_FUNCTION__);
        Startd::theStartd->starterTable().receive_status(s);
        Step::writeLock(s, __PRETTY_FUNCTION__);
      } else {
        // The status keeps what it had: an undecodable report is refused.
        dprintfx(D_ALWAYS, "%s: Error routing step %s.\n", __PRETTY_FUNCTION__, id.c_str());
        answer = -1;
      }
      Step::unlock(s, __PRETTY_FUNCTION__);
    }
    if (s != nullptr) s->rel_ref(__PRETTY_FUNCTION__);
    // By now both locks and the reference have been given back, so a starter slow to read its
    // answer holds up no other thread.
    status_ = send_ack(*stream_, answer);
    if (!status_)
      dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", __PRETTY_FUNCTION__, id.c_str());
  }

 private:
  // Decodes the starter's step from buffer into a scratch record and, when that worked and
  // it carries this machine's status, takes that status's values into mine.
  static bool applyReport(datum& buffer, Status& mine) {
    MemoryStream in(&buffer, QvStream::DECODE);
    in.setRouteWord(kRouteStepFromStarter);
    // Decoding goes into a scratch step, so a buffer that breaks off halfway leaves the live step
    // untouched.
    Step* scratch = new Step();
    scratch->get_ref(__PRETTY_FUNCTION__);
    Step* target = scratch;
    // route gets the pointer itself, so the second test makes sure that it still names the scratch
    // step and not another object.
    bool ok = in.route(target) && target == scratch;
    Status* theirs = ok ? scratch->machineStatus(mine.machine().c_str()) : nullptr;
    // When no entry bears this machine's name, a sole entry is taken whatever its name is. With
    // two or more entries and no match it would be unclear which to use, so the report is refused.
    if (theirs == nullptr && ok && scratch->machineStatusList.count() == 1) theirs = scratch->machineStatusList.at(0);
    if (theirs != nullptr) {
      // The store is remembered and set again after the update, so that mine keeps writing to its
      // own status file whatever the update did to that pointer.
      StatusRecordStore* file = mine.statusFile();
      mine.update(*theirs);
      mine.setStatusFile(file);
    }
    scratch->rel_ref(__PRETTY_FUNCTION__);
    // The scratch step may be gone by now, and theirs with it; the pointer is only compared with
    // null, not followed.
    return theirs != nullptr;
  }
};

// StepLimit (90) from the central manager: the step's wall-clock limit has been reached.
class StepLimitCommand : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override {
    stream_->decode();
    string id;
    int type = 0;
    if (!(status_ = stream_->route(id))) {
      dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
      return;
    }
    if (!(status_ = stream_->route(type))) {
      dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
      return;
    }
    if (!(status_ = stream_->skiprecord())) return;
    string label = StepLimitOutboundTransaction::limitName(type);
    dprintfx(D_STARTD, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n", label.c_str(),
             id.c_str());
    // The sender is judged after the whole record has been read, so a refused one can still be
    // answered. It gets 0, just like a request for an unknown step.
    StartdStep* s = senderAllowed("StepLimit", false) ? Startd::theStartd->starterTable().getEntry(id) : nullptr;
    int answer = 0;
    if (s == nullptr) {
      dprintfx(D_ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", id.c_str());
    } else {
      answer = 1;
      // redline_cpu is given this local copy of the wall-clock limit, not the one in the step's
      // variables.
      QvLimit limit(QvLimit::WALL_CLOCK);
      const QvLimit& own = s->stepVars().wallClockLimit;
      limit.assignFrom(const_cast<QvLimit&>(own));
      // Type 2 selects the hard limit and any other type the soft one. With a soft limit of 3000
      // and a hard one of 3600, type 2 passes 3600 and type 1 passes 3000.
      int64_t value = type == 2 ? limit.hard() : limit.soft();
      Step::writeLock(s, __PRETTY_FUNCTION__);
      s->redline_cpu(type, label, value, limit);
      // Only the hard limit moves the step to ENDING; after a soft one its state is not changed
      // here. Both calls share one hold of the write lock, so no other holder of the lock sees the
      // step between them.
      if (type == 2) s->change_state(StartdStep::ENDING);
      Step::unlock(s, __PRETTY_FUNCTION__);
    }
    // Sent after the unlock, so a slow peer does not keep the step locked.
    status_ = send_ack(*stream_, answer);
    if (!status_) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
    if (s != nullptr) s->rel_ref(__PRETTY_FUNCTION__);
  }
};

// The drivers of this file's handler classes, which the table (StartdCommandTable.cpp) names.
QV_COMMAND_DRIVER(SendJobStepInboundTransaction)
QV_COMMAND_DRIVER(AvailableStarterInboundTransaction)
QV_COMMAND_DRIVER(SwitchTableFailureInboundTransaction)
QV_COMMAND_DRIVER(MasterTaskStartedInboundTransaction)
QV_COMMAND_DRIVER(UserTasksTerminatedInboundTransaction)
QV_COMMAND_DRIVER(StatusUpdateInboundTransaction)
QV_COMMAND_DRIVER(StepLimitCommand)
