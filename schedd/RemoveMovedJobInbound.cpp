/*
 * Ends this schedd's copy of a job that was transferred to another cluster, or releases it from
 * hold when the move failed. Both handlers read and acknowledge the request first, then look up
 * the job, so the sender's ack says nothing about what happened to the job. A move notice is acted
 * on only while the job still carries the marks of a move. Cancelling mails the user first and
 * then removes the steps one by one under their locks. The handler keeps its reference to the job
 * record until all of that is done.
 */
#include "schedd/RemoveMovedJobInbound.h"

#include <time.h>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddNotify.h"
#include "schedd/ScheddStep.h"

namespace {

constexpr const char* kCanceller = "qorva";

// Reads the job id (and, for 144, the status) and answers 1, or -1 when the record is cut or
// undecodable. false when nothing more is to be done.
bool readRequest(QvStream& s, const char* fn, string& jobId, int* status) {
  s.decode();
  if (!s.route(jobId)) {
    dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", fn);
    QmDaemon::send_ack(s, -1);
    return false;
  }
  // A null status means the record carries the job id alone, as in the duplicate request.
  if (status != nullptr && !s.route(*status)) {
    dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", fn);
    QmDaemon::send_ack(s, -1);
    return false;
  }
  s.skiprecord();
  // Sent before the job is looked up, so an unknown job, or one that is not being moved, is still
  // answered 1.
  QmDaemon::send_ack(s, 1);
  return true;
}

// The job of id with a reference, or null (logged).
ScheddJob* jobOf(QmDaemon& d, const char* fn, const string& jobId) {
  ScheddJob* record = d.findJob(jobId);
  if (record == nullptr) dprintfx(D_ALWAYS, "%s: Job %s not found.\n", fn, jobId.c_str());
  return record;
}

}  // namespace

int RemoveMovedJobInboundTransaction::commandFilter() {
  const Identity* id = identity();
  // Zero lets the command run and 1 refuses it; a connection without an identity is refused too.
  if (id != nullptr && peerIsDaemon(*id) == kFilterAccept) return 0;
  dprintfx(D_ALWAYS, "RemoveMovedJobInboundTransaction: refused from %s: only a daemon of this cluster may send it\n",
           id != nullptr ? id->getIdentity().c_str() : "an unauthenticated peer");
  return 1;
}

void RemoveMovedJobInboundTransaction::do_command() {
  const char* fn = "RemoveMovedJobInboundTransaction::do_command";
  dprintfx(D_CONVOY, "%s: Received RemoveMovedJob command.\n", fn);
  string jobId;
  int status = -1;
  if (!readRequest(*stream_, fn, jobId, &status)) {
    status_ = 0;
    return;
  }
  QmDaemon* d = QmDaemon::receiving(*this);
  ScheddJob* record = d != nullptr ? jobOf(*d, fn, jobId) : nullptr;
  // No reference was obtained here, so there is none to release; the request was already
  // acknowledged.
  if (record == nullptr) return;
  ClusterInfo* info = record->job->clusterInfo();
  // Being moved: the move's cluster information and a step still marked by the move (a move
  // that already ended, released or not, has none).
  bool marked = false;
  // One step with MOVE_HOLD is enough to mark the whole job; empty slots in the list are skipped.
  StepList& steps = record->job->stepList();
  for (int i = 0; i < steps.size(); i++)
    if (steps.step(i) != nullptr && (steps.step(i)->flags & Step::MOVE_HOLD)) marked = true;
  // All three conditions guard against late or repeated notices. If a first notice with status -1
  // had the job released and its steps no longer carry MOVE_HOLD, a second one with status 0 is
  // ignored instead of cancelling the job.
  if (info == nullptr || info->moved != 1 || !marked) {
    // Only a move's own end may cancel or release a job: any other job is left alone.
    dprintfx(D_ALWAYS, "%s: Job %s is not being moved; RemoveMovedJob with status %d is ignored.\n", fn, jobId.c_str(),
             status);
  } else if (status != 0) {
    dprintfx(D_CONVOY, "%s: Remove job failed for job %s. The job will be released from hold.\n", fn, jobId.c_str());
    // The reference taken here keeps the parameters alive across sendHoldCmd and is dropped right
    // after it.
    auto* release = new QvHoldParms(CMD_FROM_DAEMON);
    release->get_ref(fn);
    release->jobList.push_back(jobId);
    d->sendHoldCmd(release, QvHoldParms::SYSTEM_RELEASE);
    release->rel_ref(fn);
  } else {
    cancelTransferredJob(*d, record, TransferredJobKind::Moved);
  }
  ScheddJob::traceRelease(fn, jobId, record->rel_ref(fn));
}

// This record has no status to choose by, so a job that is found goes straight to
// cancelTransferredJob.
void RemoveDuplicateRemoteJobInboundTransaction::do_command() {
  const char* fn = "RemoveDuplicateRemoteJobInboundTransaction::do_command";
  dprintfx(D_CONVOY, "%s: Received RemoveDuplicateRemoteJob command.\n", fn);
  string jobId;
  if (!readRequest(*stream_, fn, jobId, nullptr)) {
    status_ = 0;
    return;
  }
  QmDaemon* d = QmDaemon::receiving(*this);
  ScheddJob* record = d != nullptr ? jobOf(*d, fn, jobId) : nullptr;
  if (record == nullptr) return;
  cancelTransferredJob(*d, record, TransferredJobKind::Duplicate);
  ScheddJob::traceRelease(fn, jobId, record->rel_ref(fn));
}

// The caller must hold a reference on record throughout, since the job is read up to the last
// step. Missing cluster information is tolerated: the cluster names then stay empty and the mail
// is still sent.
void cancelTransferredJob(QmDaemon& d, ScheddJob* record, TransferredJobKind kind) {
  const char* fn = "cancelTransferredJob";
  const bool moved = kind == TransferredJobKind::Moved;
  Job* job = record->job;
  const string jobId = job->id();
  ClusterInfo* info = job->clusterInfo();
  const string destination = info != nullptr ? info->destinationCluster : string();
  const string commandCluster = info != nullptr ? info->commandCluster : string();
  string cluster = info != nullptr ? info->submittingCluster : string();

  // The recipient is settled in order: the submitting user, the credential's user name if that is
  // empty, and finally the notify user, which replaces either one when it is acceptable.
  string user = info != nullptr ? info->submittingUser : string();
  if (user.length() == 0 && job->credential() != nullptr) user = job->credential()->userName;
  string host = job->submitHost;
  // Only the first step's notify user is consulted, even when the job has several steps.
  Step* first = job->stepList().size() > 0 ? job->stepList().step(0) : nullptr;
  const string notifyUser = first != nullptr ? static_cast<const string&>(first->stepVars().notifyUser) : string();
  if (notifyUser.length() > 0) {
    if (ScheddNotify::acceptableNotifyUser(notifyUser)) {
      user = notifyUser;
      // An accepted notify user is a complete mail address, so the submit host must not be
      // combined with it.
      host = "";
    } else {
      dprintfx(D_ALWAYS, "%s: Job %s: the notify user \"%s\" is not a mail address; the owner is mailed instead\n", fn,
               jobId.c_str(), notifyUser.c_str());
    }
  }

  string text, line;
  dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 20, 1, "\nQorvane Job step: %s\n", jobId.c_str());
  if (moved)
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 54, 3, "Your job has been moved to cluster %s.\n",
                 destination.c_str());
  else
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 54, 6,
                 "This job has been submitted to cluster %s, but there is already a job with the same name on that "
                 "cluster.\n",
                 destination.c_str());
  text += line;
  // The copy that goes away depends on the kind. For a move with destination west and
  // commandCluster east, the mail says the job moved to west and is cancelled on east; for a
  // duplicate sent to west, both sentences name west.
  dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 54, 4, "The job will be cancelled on cluster %s.\n",
               moved ? commandCluster.c_str() : destination.c_str());
  text += line;
  dprintfx(D_CONVOY, "(CONVOY) %s: %s", fn, text.c_str());
  string subject = job->name;
  d.sendRemoteMail(cluster, user, host, subject, &text);
  if (moved)
    dprintfx(D_CONVOY, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", fn, jobId.c_str(),
             destination.c_str());
  else
    dprintfx(D_ALWAYS, "%s", text.c_str());

  const int steps = job->stepList().size();
  for (int i = 0; i < steps; i++) {
    Step* listed = job->stepList().step(i);
    if (listed == nullptr) continue;
    // The listed step only supplies the id; the work is done on the schedd's own step record. A
    // step without one is skipped and the loop goes on. A record that is found must be given back
    // with rel_stepRef.
    ScheddStep* s = d.findStep(listed->id(), fn);
    if (s == nullptr) continue;
    // The lock covers both the message change and the removal, and is released before the
    // reference, so the record is still held when it is unlocked.
    s->Lock(fn);
    Step* st = s->step;
    if (job->type == Job::INTERACTIVE) {
      char when[64];
      time_t now = qv_time();
      // ctime_r needs room for at least 26 bytes and ends its text with a newline. If it fails,
      // the buffer is emptied and the note is written without a time.
      if (ctime_r(&now, when) == nullptr) when[0] = '\0';
      string note;
      dprintfToBuf(note, D_ALWAYS | D_NOHEADER | D_NLS, 20, 47, "The job step was cancelled by %s at: %s\n", kCanceller,
                   when);
      st->message += note;
      dprintfx(D_CONVOY, "(CONVOY) %s: %s", fn, note.c_str());
    } else {
      // Steps of other job types get just the canceller's name appended, with no sentence or time.
      st->message += kCanceller;
    }
    // Called after the message is extended, so the step already names its canceller when the
    // removal starts.
    d.doJobRemoveCommand(s);
    s->UnLock(fn);
    s->rel_stepRef(fn);
  }
}
