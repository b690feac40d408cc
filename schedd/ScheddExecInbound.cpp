#include "schedd/ScheddExecInbound.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qvapi/base/hostname.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

namespace {

QmDaemon& daemon() { return *QmDaemon::theQmDaemon; }

string peerName(Machine* m) { return m != nullptr ? m->name() : string("unknown"); }

bool activeThere(int c) { return (c >= 1 && c <= 4) || (c >= 18 && c <= 20); }

// The step of id when the sender of tx, on the machine named peer, may ask about it, with a
// reference for the caller; otherwise null, with the refusal logged by peer name (the caller
// logs its own "unknown" text). Only a daemon account (the startd or starter) of one of the
// step's machines may: a user on that machine gets nothing of another user's job.
ScheddStep* stepForPeer(InboundTransAction& tx, const string& id, const string& peer, bool active, const char* label) {
  if (!InboundCmTransAction::fromStepDaemon(tx, label)) return nullptr;
  ScheddStep* s = daemon().findStep(id, label);
  if (s == nullptr) return nullptr;
  s->ShareLock(label);
  const bool ok = s->step != nullptr && peerHoldsStep(s, peer, active);
  s->UnLock(label);
  if (ok) return s;
  dprintfx(D_ALWAYS, "%s: %s asked for step %s, which it does not hold; treated as unknown.\n", label, peer.c_str(),
           id.c_str());
  s->rel_stepRef(label);
  return nullptr;
}

// Routes the step's job under word, holding the job's lock.
int routeJob(QvStream& s, ScheddStep* step, unsigned word) {
  Job* job = step->step->job();
  if (job == nullptr) return 0;
  s.encode();
  RouteWordScope scope(s, word);
  job->lock();
  Element* e = job;
  int ok = s.route(e) && s.endofrecord(1);
  job->unlock();
  return ok;
}

}  // namespace

bool peerHoldsStep(ScheddStep* step, const string& peer, bool active) {
  Step* st = step->step;
  for (int i = 0; i < st->machineStatusList.count(); i++) {
    Status* m = st->machineStatusList.at(i);
    if (m == nullptr || nameCompare(m->machine().c_str(), peer.c_str()) != 0) continue;
    return !active || activeThere(m->state());
  }
  return false;
}

// ---- SendJobObject (115) and SendJobStep (88) ----------------------------------------------

void SendJobObjectInboundTransaction::do_command() {
  const char* label = QV_FUNC;
  QvStream& s = *stream_;
  s.decode();
  if (!(status_ = s.route(stepId_))) {
    dprintfx(D_ALWAYS, "SEND_JOB_OBJECT: Error receiving step id from Startd. errno = %d.\n", errno);
    return;
  }
  s.skiprecord();
  peer_ = peerName(machine());
  ScheddStep* step = stepForPeer(*this, stepId_, peer_, false, label);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "SEND_JOB_OBJECT: Cannot find the data for step %s.\n", stepId_.c_str());
    send_ack(s, 0);
    return;
  }
  if (send_ack(s, 1) <= 0)
    dprintfx(D_ALWAYS, "SEND_JOB_OBJECT: Error sending ack to Startd for step %s.\n", stepId_.c_str());
  first_ = step->step->getFirstMachine();
  if (!(status_ = routeJob(s, step, routeWord(kOriginSchedd, kOriginStartd, tx::JobStart)))) {
    dprintfx(D_ALWAYS, "SEND_JOB_OBJECT: Error sending job to Startd for step %s.\n", stepId_.c_str());
  } else {
    int answer = 0;
    if (!recv_ack(s, answer))
      dprintfx(D_ALWAYS, "SEND_JOB_OBJECT: cannot receive ack from Startd for step %s.\n", stepId_.c_str());
  }
  step->rel_stepRef(label);
}

int SendJobObjectInboundTransaction::enableRoute(Element* e) const {
  switch (e->sub_type()) {
    case QV_QvMachine: {
      string n;
      e->to_string(n);
      return nameCompare(n.c_str(), peer_.c_str()) == 0;
    }
    case QV_Node: {
      auto* node = dynamic_cast<Node*>(e);
      // A node that names no machine yet (no usages recorded) says nothing about where it
      // runs: it goes along rather than leave the startd without its tasks.
      if (node == nullptr || (node->machines.count() > 0 && node->machineUsage(peer_.c_str()) == nullptr)) return 0;
      dprintfx(D_SCHEDD, "SEND_JOB_OBJECT: Step %s sending node %s to Startd on %s.\n", stepId_.c_str(),
               node->name.c_str(), peer_.c_str());
      return 1;
    }
    case QV_Step: {
      auto* st = dynamic_cast<Step*>(e);
      if (st == nullptr || st->id() != stepId_) return 0;
      dprintfx(D_SCHEDD, "SEND_JOB_OBJECT: Sending step %s to Startd on %s.\n", stepId_.c_str(), peer_.c_str());
      return 1;
    }
    case QV_Task: {
      auto* t = dynamic_cast<Task*>(e);
      if (t != nullptr && t->kind == Task::MASTER) {
        if (nameCompare(first_.c_str(), peer_.c_str()) != 0) return 0;
        dprintfx(D_SCHEDD, "SEND_JOB_OBJECT: Step %s sending the Master task to Startd on %s.\n", stepId_.c_str(),
                 peer_.c_str());
        return 1;
      }
      dprintfx(D_SCHEDD, "SEND_JOB_OBJECT: Step %s sending the slave task to Startd on %s.\n", stepId_.c_str(),
               peer_.c_str());
      return 1;
    }
    default: return 1;
  }
}

void SendJobStepInboundTransaction::do_command() {
  const char* label = "virtual void SendJobStepInboundTransaction::do_command()";
  QvStream& s = *stream_;
  s.decode();
  if (!(status_ = s.route(stepId_))) {
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n", errno);
    return;
  }
  s.skiprecord();
  ScheddStep* step = stepForPeer(*this, stepId_, peerName(machine()), false, label);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", stepId_.c_str());
    send_ack(s, 0);
    return;
  }
  if (send_ack(s, 1) <= 0)
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", stepId_.c_str());
  if (!(status_ = routeJob(s, step, routeWord(kOriginSchedd, kOriginStarter, tx::SendJobStepCmd)))) {
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", stepId_.c_str());
  } else {
    int answer = 0;
    if (!recv_ack(s, answer))
      dprintfx(D_ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n", stepId_.c_str());
  }
  step->rel_stepRef(label);
}

int SendJobStepInboundTransaction::enableRoute(Element* e) const {
  if (e->sub_type() != QV_Step) return 1;
  auto* st = dynamic_cast<Step*>(e);
  if (st == nullptr || st->id() != stepId_) return 0;
  dprintfx(D_SCHEDD, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", stepId_.c_str(),
           const_cast<SendJobStepInboundTransaction*>(this)->machine() != nullptr
               ? const_cast<SendJobStepInboundTransaction*>(this)->machine()->name().c_str()
               : "unknown");
  return 1;
}

// ---- SendExecutable (59) ----------------------------------------------------------------------

void SendExecutableInboundTransaction::do_command() {
  const char* label = "SendExCmd::do_command->findStep";
  QvStream& s = *stream_;
  s.decode();
  string id;
  if (!(status_ = s.route(id))) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
    return;
  }
  ScheddStep* step = stepForPeer(*this, id, peerName(machine()), false, label);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", id.c_str());
    return;
  }
  // The spool files are named by the job's queue key (which the job number need not be).
  step->ShareLock(label);
  Job* job = step->step->job();
  Task* master = step->step->masterTask();
  const int index = master != nullptr ? master->taskVars().spoolIndex : 0;
  const int key = job != nullptr ? JobQueue::queueKeyOf(job) : -1;
  step->UnLock(label);
  string path = daemon().spoolFile("%s/job%06d.ickpt.%d", key, index);
  dprintfx(D_LOCKING, "%s: Getting share of executable lock, value = %d\n", label, 1);
  dprintfx(D_LOCKING, "%s: Got share of executable lock, value = %d\n", label, 0);
  struct stat sb;
  int answer = 0;
  if (stat(path.c_str(), &sb) != 0) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", id.c_str());
  } else {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
      answer = 1;
      close(fd);
    }
  }
  s.skiprecord();
  s.encode();
  if (s.route(answer) && s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", id.c_str());
    if (answer == 1) {
      int64_t n = NetFile::send(s, path.c_str());
      if (n < 0) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n", id.c_str(), path.c_str(),
                 errno);
        status_ = 0;
      } else {
        dprintfx(D_SCHEDD, "SEND_EXECUTABLE: Step %s sent exectuable file (%d bytes).\n", id.c_str(),
                 static_cast<int>(n));
      }
    } else {
      dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n", id.c_str(), path.c_str(),
               "");
    }
  } else {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", id.c_str());
    status_ = 0;
  }
  dprintfx(D_LOCKING, "%s: Releasing executable lock, value = %d\n", label, 0);
  step->rel_stepRef(label);
}

// ---- SendCredentials (81) ---------------------------------------------------------------------

void SendCredentialsInboundTransaction::do_command() {
  const char* label = "SendCredCmd::do_command->findStep";
  QvStream& s = *stream_;
  const string peer = peerName(machine());
  s.decode();
  string id;
  if (!(status_ = s.route(id))) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n", peer.c_str(), errno);
    return;
  }
  s.skiprecord();
  ScheddStep* step = stepForPeer(*this, id, peer, true, label);
  // A refusal sends nothing; the connection is closed (a failed transaction) so that the
  // requester, which waits for the credential, learns of it at once.
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", id.c_str(), peer.c_str());
    status_ = 0;
    return;
  }
  Job* job = step->step->job();
  Credential* cred = job != nullptr ? job->credential() : nullptr;
  if (cred == nullptr) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", peer.c_str(), id.c_str());
    step->rel_stepRef(label);
    status_ = 0;
    return;
  }
  s.encode();
  {
    RouteWordScope scope(s, routeWord(kOriginSchedd, kOriginStarter, tx::SendCredentials));
    job->lock();
    Element* e = cred;
    status_ = s.route(e) && s.endofrecord(1);
    job->unlock();
  }
  if (!status_)
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", peer.c_str(), id.c_str());
  step->rel_stepRef(label);
}

// ---- MachineFailure (2) -----------------------------------------------------------------------

int MachineFailureInboundTransaction::storeStep(ScheddStep* step) {
  return daemon().storeStep(step->step, "MachineFailureInboundTransaction::updateStatusObjects");
}

int MachineFailureInboundTransaction::sendAnswer(int value) {
  QvStream& s = *stream_;
  s.encode();
  return s.route(value) && s.endofrecord(1);
}

void MachineFailureInboundTransaction::restore() {
  for (Status* st : changed_) {
    st->revertState();
    st->state(st->state());
    st->clearMessages();
  }
}

int MachineFailureInboundTransaction::updateStatusObjects(ScheddStep* step) {
  Step* st = step->step;
  changed_.clear();
  lastFailed_ = string();
  for (const string& name : failed_) {
    Machine* m = Machine::find_machine(name.c_str());
    Status* status = st->machineStatus(name.c_str());
    if (m == nullptr || status == nullptr) {
      if (m != nullptr) m->rel_ref("MACH_FAILURE");
      dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n", name.c_str(),
               step->stepId.c_str());
      return -1;
    }
    m->rel_ref("MACH_FAILURE");
    if (!status->isTerminated() && status->state() != Status::NONE && status->state() != Status::UNKNOWN) {
      changed_.push_back(status);
      lastFailed_ = status->machine();
    }
  }
  if (changed_.empty()) return -2;
  for (Status* s : changed_) s->state(Status::VACATED);
  Status* last = st->machineStatus(lastFailed_.c_str());
  last->setPendingStore(1);
  string text("The following machines failed while attempting to run the job step:\n");
  for (const string& name : failed_) text += string("\t") + name + "\n";
  last->setMessage(text.c_str(), Status::MSG_ERROR);
  int rc = 1;
  if (storeStep(step) < 0) {
    restore();
    rc = 0;
  }
  for (Status* s : changed_) s->setPendingStore(0);
  return rc;
}

int MachineFailureInboundTransaction::saveOldState(ScheddStep* step) {
  if (step->step == nullptr) {
    dprintfx(D_FULLDEBUG, "MACH_FAILURE: Could not find corresponding step for %s.\n", step->stepId.c_str());
    return -1;
  }
  dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding step for %s.\n", step->stepId.c_str());
  return updateStatusObjects(step);
}

void MachineFailureInboundTransaction::do_command() {
  const char* label = "MachineFailureInboundTx";
  QvStream& s = *stream_;
  const string from = peerName(machine());
  s.decode();
  string id;
  ElementPtr e = Element::route_decode(s);
  if (e == nullptr) {
    dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n", from.c_str());
    status_ = 0;
    return;
  }
  e->to_string(id);
  dprintfx(D_SCHEDD, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n", id.c_str(), from.c_str());
  e = Element::route_decode(s);
  auto* list = dynamic_cast<ArrayElement*>(e.get());
  if (list == nullptr || list->to_values(failed_) < 0) {
    dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n", from.c_str());
    status_ = 0;
    return;
  }
  e.reset();
  s.skiprecord();
  string names;
  for (const string& n : failed_) names += string(" ") + n;
  dprintfx(D_SCHEDD, "MACH_FAILURE: Received %d failed machines:%s\n", static_cast<int>(failed_.size()), names.c_str());

  ScheddStep* step = daemon().findStep(id, label);
  int outcome = -1;
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", id.c_str());
  } else {
    dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", id.c_str());
    step->Lock(label);
    outcome = saveOldState(step);
  }
  const bool sent = sendAnswer(outcome);
  if (!sent) dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", id.c_str());
  if (step == nullptr) return;
  if (outcome == 1) {
    if (sent) {
      Machine* m = Machine::find_machine(lastFailed_.c_str());
      daemon().jobStatusCommand(m, step);
      if (m != nullptr) m->rel_ref(label);
    } else {
      // The central manager does not know the report was taken: nothing of it may stay.
      restore();
      storeStep(step);
    }
  }
  step->UnLock(label);
  step->rel_stepRef(label);
}

// ---- CompleteJob (89) -------------------------------------------------------------------------

bool CompleteJobInboundTransaction::mayComplete(const string& jobId) {
  ScheddJob* j = daemon().findJob(jobId);
  if (j == nullptr) return true;  // completeJobCommand answers an unknown job itself
  const char* fn = QV_FUNC_NAME;
  bool ok = false;
  const string peer = peerName(machine());
  const Identity* who = stream_->identity().get();
  j->ShareLock(fn);
  Job* job = j->job;
  if (job == nullptr || job->type != Job::INTERACTIVE) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Job %s is not interactive; refused from %s.\n", jobId.c_str(), peer.c_str());
  } else if (nameCompare(peer.c_str(), job->submitHost.c_str()) != 0 &&
             (job->launcherHost.length() == 0 || nameCompare(peer.c_str(), job->launcherHost.c_str()) != 0)) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Job %s refused from %s: neither its submitting nor its launcher host.\n",
             jobId.c_str(), peer.c_str());
  } else if (who == nullptr || !who->authenticated()) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Job %s refused from %s: the connection is not authenticated.\n", jobId.c_str(),
             peer.c_str());
  } else {
    Credential* c = job->credential();
    const uid_t admin = daemon().adminUid();
    ok = who->uid() == 0 || (admin != static_cast<uid_t>(-1) && who->uid() == admin) ||
         (c != nullptr && c->uid >= 0 && static_cast<uid_t>(c->uid) == who->uid());
    if (!ok)
      dprintfx(D_ALWAYS, "CompleteJobCmd: Job %s refused for user %s: not its owner, root or the administrator.\n",
               jobId.c_str(), who->userName().c_str());
  }
  j->UnLock(fn);
  ScheddJob::traceRelease(fn, jobId, j->rel_ref(fn));
  return ok;
}

void CompleteJobInboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.decode();
  string id;
  int answer = -1;
  int64_t submitted = 0;
  bool read = s.route(id) != 0;
  if (!read) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job id from API.\n");
  } else if (remoteVersion() < 80) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s from API.\n", id.c_str());
  } else {
    int t = 0;
    read = s.route(t) != 0;
    submitted = t;
    if (!read)
      dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job submission time from API.\n");
    else
      dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s submission time %d from API.\n", id.c_str(), t);
  }
  if (read) {
    s.skiprecord();
    if (mayComplete(id)) answer = daemon().completeJobCommand(id, submitted);
  }
  s.encode();
  status_ = s.route(answer) && s.endofrecord(1);
}
