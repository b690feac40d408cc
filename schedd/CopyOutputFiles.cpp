/*
 * Brings the output files of a job that ran for another cluster back to the cluster it was
 * submitted on, with both ends of the exchange here. The submitting schedd notes a departing job
 * in OutputReturns; when the job has ended elsewhere, returnOutputFiles queues an outbound
 * transaction that sends the job record, waits for a reply and then streams the files. The inbound
 * transaction checks the record against that note and writes only to the names and owner noted. A
 * failed try goes through reInit, which moves along the list of schedds until one takes the
 * transaction or the list ends. Whichever path ends the job on the executing side runs cleanupJob
 * under the job's lock.
 */
#include "schedd/CopyOutputFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qvapi/base/hostname.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ClusterFile.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/QmConvoy.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddJob.h"

namespace {

// Flags for the texts built with dprintfToBuf; these texts can also become the body of a mail.
constexpr uint64_t kMessage = D_ALWAYS | D_NLS | D_NOHEADER;

// False when no cluster configuration is loaded or it has no multicluster part, so a job is then
// refused as not submitted here.
bool isLocalCluster(const string& cluster) {
  QvCluster* c = QvConfig::this_cluster;
  QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
  if (mc == nullptr) return false;
  // The answer is taken before the reference on mc is released, since mc must not be used after
  // that.
  const bool local = mc->isThisMyLocalCluster(cluster.c_str()) != 0;
  mc->rel_ref(QV_FUNC_NAME);
  return local;
}

}  // namespace

// ---- OutputReturns --------------------------------------------------------------------------

namespace {

// A field of the records file: "%", blanks and line ends as %XX, so a field is one word.
std::string escapeField(const string& v) {
  // "/home/q/out put" becomes "/home/q/out%20put", and "100%" followed by a line end becomes
  // "100%25%0A". Escaping "%" itself is what makes the coding reversible.
  std::string out;
  for (const char* p = v.c_str(); *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '%' || c <= ' ') {
      // Room for "%", two hex digits and the closing NUL.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

string unescapeField(const std::string& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); i++) {
    // A "%" without two characters after it is kept as it stands, so substr never reads a cut-off
    // code. In "a%20b" the "%" is at 1, 1 + 2 < 5 holds, "20" is read as hex 32, a blank, and i
    // skips to the last digit.
    if (w[i] == '%' && i + 2 < w.size()) {
      out += static_cast<char>(std::strtol(w.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += w[i];
    }
  }
  return string(out.c_str());
}

}  // namespace

OutputReturns& QmDaemon::outputReturns() {
  const string& dir = spool();
  // Attached at each access, but only the first call has an effect: it fixes the path and loads
  // the records before a caller can look one up. Without a spool directory the path is empty and
  // the records live in memory alone.
  outputReturns_->attach(dir.length() > 0 ? string(dir + "/output_returns") : string());
  return *outputReturns_;
}

void OutputReturns::attach(const string& path) {
  MutexLock g(mu_);
  if (attached_) return;
  // Set before the path is looked at, so a memory-only store also counts as attached and a later
  // call with a real path changes nothing.
  attached_ = true;
  path_ = path;
  if (path_.length() == 0) return;
  std::ifstream in(path_.c_str());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, cluster, owner;
    int n = -1;
    // The three words and the count must be there, with the count from 0 to 65536; otherwise the
    // line is skipped and the other records still load.
    if (!(words >> id >> cluster >> owner >> n) || n < 0 || n > 1 << 16) continue;
    Expected e;
    e.cluster = unescapeField(cluster);
    e.owner = unescapeField(owner);
    std::string name;
    for (int i = 0; i < n && words >> name; i++) e.localNames.push_back(unescapeField(name));
    // A line cut short, say a count of 3 followed by two names, is dropped whole. A partial list
    // would pair the wrong local names with the files that arrive.
    if (static_cast<int>(e.localNames.size()) != n) continue;
    expected_[unescapeField(id).c_str()] = e;
  }
}

void OutputReturns::saveLocked() {
  if (path_.length() == 0) return;
  // The temporary file lies beside the real one, so the rename stays within one file system and
  // replaces the old file in one step. A reader finds either the old records or the new ones.
  const std::string tmp = std::string(path_.c_str()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool ok = fd >= 0;
  std::string text;
  for (const auto& r : expected_) {
    // One line per job: id, cluster, owner, number of names, then the names. Two names give "e1.9
    // west qvtest 2 /home/q/out%20put /home/q/b".
    text += escapeField(r.first.c_str()) + " " + escapeField(r.second.cluster) + " " + escapeField(r.second.owner) +
            " " + std::to_string(r.second.localNames.size());
    for (const string& n : r.second.localNames) text += " " + escapeField(n);
    text += "\n";
  }
  for (size_t done = 0; ok && done < text.size();) {
    // write may take only part of the text, so the loop goes on from done. An interrupted call is
    // repeated; a result of 0 counts as failure, which keeps the loop from spinning.
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  // The content must reach the disk before the rename: otherwise a crash could leave the real name
  // on an incomplete file. An error from close also stops the rename, so the previous file stays
  // in place.
  if (ok) ok = ::fsync(fd) == 0;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    dprintfx(D_ALWAYS,
             "(CONVOY) OutputReturns: Cannot write %s (errno %d); the records of returning output files "
             "are kept until this schedd ends.\n",
             path_.c_str(), errno);
    ::unlink(tmp.c_str());
  }
}

void OutputReturns::expect(Job& job, const string& cluster) {
  if (job.clusterOutputFiles.count() == 0) return;
  Expected e;
  e.cluster = cluster;
  Credential* owner = job.credential();
  // A job without a credential is recorded with an empty owner, for whom the inbound side writes
  // no files.
  e.owner = owner != nullptr ? owner->userName : string();
  for (int i = 0; i < job.clusterOutputFiles.count(); i++)
    e.localNames.push_back(job.clusterOutputFiles.at(i)->localFile);
  const string id = job.id();
  MutexLock g(mu_);
  // Sending the same job id again replaces its earlier record.
  expected_[id.c_str()] = e;
  saveLocked();
}

bool OutputReturns::find(const string& jobId, Expected* out) const {
  MutexLock g(mu_);
  auto it = expected_.find(jobId.c_str());
  if (it == expected_.end()) return false;
  // Copied out under the lock, so the caller can use the record while another thread changes the
  // map. A null out only asks whether the record exists.
  if (out != nullptr) *out = it->second;
  return true;
}

void OutputReturns::done(const string& jobId) {
  MutexLock g(mu_);
  // The file is rewritten only when a record was really removed.
  if (expected_.erase(jobId.c_str()) > 0) saveLocked();
}

int OutputReturns::count() const {
  MutexLock g(mu_);
  return static_cast<int>(expected_.size());
}

// ---- the executing side ---------------------------------------------------------------------

CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(QmDaemon& daemon, ScheddJob* job,
                                                     const std::vector<Machine*>& schedds, int history)
    : OutboundTransAction(tx::CopyOutputFilesCmd, SOCKET_STREAM),
      d_(daemon),
      history_(history),
      schedds_(schedds),
      scheddJob_(job),
      job_(job->job) {
  const char* fn = "CopyOutputFilesOutboundTx";
  // These references are the transaction's own; returnOutputFiles drops the ones it got from
  // get_machine right after construction.
  for (Machine* m : schedds_) m->get_ref(fn);
  jobId_ = job_->id();
  if (ClusterInfo* ci = job_->clusterInfo()) {
    user_ = ci->submittingUser;
    submittingCluster_ = ci->submittingCluster;
  }
  // The submitting credential stands in only when the cluster information names no user.
  if (user_.length() == 0 && job_->submittingCredential() != nullptr) user_ = job_->submittingCredential()->userName;
  submitHost_ = job_->submitHost;
  int n = scheddJob_->get_ref(fn);
  dprintfx(D_CONVOY, "%s: Job %s, jobRef count incremented to %d.\n", fn, jobId_.c_str(), n);
}

CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx() {
  const char* fn = "~CopyOutputFilesOutboundTx";
  for (Machine* m : schedds_) m->rel_ref(fn);
  int n = scheddJob_->rel_ref(fn);
  // The record may be gone at this point, so the log uses jobId_, the transaction's own copy, and
  // not job_.
  if (n == 0)
    dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, jobId_.c_str(), n);
  else
    dprintfx(D_CONVOY, "%s: Job %s, jobRef count decremented to %d.\n", fn, jobId_.c_str(), n);
}

void CopyOutputFilesOutboundTx::mailOwner(const string& text) {
  // The call is given local copies, so the members keep their values for a later mail.
  string cluster = submittingCluster_, user = user_, host = submitHost_, subject = jobId_, body = text;
  d_.sendRemoteMail(cluster, user, host, subject, &body);
}

void CopyOutputFilesOutboundTx::cleanupJob() {
  // The spool directory is cleared while the job is still whole; terminateJob comes last because
  // it ends the job.
  d_.clearSpoolDirectory(job_);
  d_.terminateJob(job_, history_);
}

int CopyOutputFilesOutboundTx::queueOnCurrent() {
  // Past the end of the list there is no schedd to queue on; the caller sees this like a refused
  // hand-over.
  if (scheddIndex_ < 0 || scheddIndex_ >= static_cast<int>(schedds_.size())) return -1;
  // Held across the hand-over: a queue that refuses it releases it, and so does this one.
  get_ref(nullptr);
  const int rc = d_.gateway().queueInterCluster(schedds_[scheddIndex_], submittingCluster_.c_str(), this);
  rel_ref(nullptr);
  return rc;
}

void CopyOutputFilesOutboundTx::do_command() {
  const char* fn = "CopyOutputFilesOutboundTx::do_command";
  destination_ = getQueueMachineName();
  const string local = d_.gateway().localClusterName();
  QvStream& s = *stream_;
  dprintfx(D_CONVOY, "(CONVOY) %s: Sending job %s to remote Schedd %s.\n", fn, jobId_.c_str(), destination_.c_str());
  // Held for the whole exchange, network waits included. Each return below has to give it back, or
  // the job stays locked for everyone else.
  scheddJob_->Lock(fn);
  s.encode();
  {
    RouteWordScope scope(s, routeFlag());
    Element* e = job_;
    status_ = s.route(e);
  }
  // Up to the first reply a failure leaves status_ at 0, which marks the try as failed, and the
  // job here is untouched and can be sent again.
  if (!status_) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending remote job %s to remote Schedd %s.\n", fn, jobId_.c_str(),
             destination_.c_str());
    scheddJob_->UnLock(fn);
    return;
  }
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending endofrecord.\n", fn);
    scheddJob_->UnLock(fn);
    return;
  }
  int reply = 0;
  if (!recv_ack(s, reply)) {
    status_ = 0;
    dprintfx(D_ALWAYS, "(CONVOY) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", fn,
             jobId_.c_str(), destination_.c_str());
    scheddJob_->UnLock(fn);
    return;
  }
  // The other side has spoken: this exchange is the last.
  status_ = 1;
  // Built before the outcome is known because two endings share it: a refusal by the other schedd
  // and a failure to send the files. Each adds its own reason behind it.
  string notCopied;
  dprintfToBuf(notCopied, kMessage, 54, 10,
               "All output files for job %s have not been copied from cluster %s to cluster %s Schedd %s.\n",
               jobId_.c_str(), local.c_str(), submittingCluster_.c_str(), destination_.c_str());
  if (reply != 1) {
    // A refusing schedd gets no file.
    string refusal;
    refusal.sprintf("The Schedd %s refused to take them (reply %d).\n", destination_.c_str(), reply);
    message_ = notCopied + refusal;
    dprintfx(D_ALWAYS, "%s: %s", fn, message_.c_str());
    mailOwner(message_);
    cleanupJob();
    scheddJob_->UnLock(fn);
    return;
  }
  message_ = "";
  // Three outcomes: -1 is logged and the job ended; another nonzero value also mails the owner the
  // text left in message_; 0 means the files went out and the receiver's final answer is still to
  // be read.
  const int sent = job_->sendClusterOutputFiles(s, message_);
  if (sent == -1) {
    dprintfx(D_ALWAYS, "%s: %s", fn, message_.c_str());
    cleanupJob();
  } else if (sent != 0) {
    const string text = notCopied + message_;
    dprintfx(D_ALWAYS, "%s: %s", fn, text.c_str());
    mailOwner(text);
    cleanupJob();
  } else {
    int done = 0;
    // The last record read was the receiver's ready flag: its answer is the next one.
    s.decode();
    s.skiprecord();
    if (!recv_ack(s, done)) {
      // Without the final answer it is unknown whether the files arrived, so the job is not ended
      // here and the try counts as failed.
      status_ = 0;
      dprintfx(D_ALWAYS, "(CONVOY) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", fn,
               jobId_.c_str(), destination_.c_str());
      scheddJob_->UnLock(fn);
      return;
    }
    if (done != 0) {
      dprintfToBuf(message_, kMessage, 54, 11,
                   "The output files for job %s have been successfully copied from cluster %s to cluster %s Schedd "
                   "%s.\n",
                   jobId_.c_str(), local.c_str(), submittingCluster_.c_str(), destination_.c_str());
      dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message_.c_str());
      mailOwner(message_);
    } else {
      dprintfx(D_ALWAYS,
               "(CONVOY) %s: Received an ack indicating the remote Schedd %s is not able to copy files for job %s.\n",
               fn, destination_.c_str(), jobId_.c_str());
    }
    cleanupJob();
  }
  scheddJob_->UnLock(fn);
}

int CopyOutputFilesOutboundTx::reInit(int /*attempts*/) {
  MutexLock g(retryMu_);
  tries_ += 1;
  // Failures 1 to 5 return 1 and stay on this schedd. The sixth makes tries_ 6, which is above
  // kTryLimit, and moves on: the first attempt and five repeats make six.
  if (tries_ <= kTryLimit) return _reinit_rc = 1;
  Machine* m = scheddIndex_ < static_cast<int>(schedds_.size()) ? schedds_[scheddIndex_] : nullptr;
  dprintfx(D_ALWAYS, "(CONVOY) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n",
           "CopyOutputFilesOutboundTx::reInit", jobId_.c_str(), m != nullptr ? m->name().c_str() : destination_.c_str(),
           tries_);
  // With two schedds, six failures on index 0 move to index 1 and restart the count; six more move
  // to index 2, which is the list's size, so the loop ends and the job is given up. A schedd whose
  // queue refuses the transaction is passed over at once.
  for (scheddIndex_ += 1; scheddIndex_ < static_cast<int>(schedds_.size()); scheddIndex_++) {
    tries_ = 0;
    if (queueOnCurrent() == 0) return _reinit_rc = 2;
  }
  dprintfToBuf(message_, kMessage, 54, 9,
               "The transaction to copy output files for job %s failed to connect to a remote Schedd for cluster "
               "%s.\n",
               jobId_.c_str(), submittingCluster_.c_str());
  dprintfx(D_ALWAYS, "%s: %s", "CopyOutputFilesOutboundTx::reInit", message_.c_str());
  mailOwner(message_);
  // The job's lock is taken while retryMu_ is held. do_command holds the job's lock but never
  // takes retryMu_, so the two cannot block each other; keep that order. The transaction's own
  // reference keeps the record valid for the UnLock after the job has ended.
  scheddJob_->Lock("CopyOutputFilesOutboundTx::reInit");
  cleanupJob();
  scheddJob_->UnLock("CopyOutputFilesOutboundTx::reInit");
  return _reinit_rc = 0;
}

bool returnOutputFiles(QmDaemon& daemon, ScheddJob* record, int history) {
  const char* fn = "returnOutputFiles";
  QmJob* job = record->job;
  ClusterInfo* ci = job->clusterInfo();
  std::vector<Machine*> schedds;
  // The schedds that sent the job away, the last one first: the one that keeps where the
  // files go.
  if (ci != nullptr)
    for (auto it = ci->outboundSchedds.rbegin(); it != ci->outboundSchedds.rend(); ++it)
      if (Machine* m = Machine::get_machine(it->c_str())) schedds.push_back(m);
  // Reached without cluster information, with an empty list, or when no name in it gave a Machine.
  // No transaction exists yet, so the mail is sent from here and the job is left to the caller.
  if (schedds.empty()) {
    string text;
    dprintfToBuf(text, kMessage, 54, 9,
                 "The transaction to copy output files for job %s failed to connect to a remote Schedd for cluster "
                 "%s.\n",
                 job->id().c_str(), ci != nullptr ? ci->submittingCluster.c_str() : "");
    dprintfx(D_ALWAYS, "%s: %s", fn, text.c_str());
    string cluster = ci != nullptr ? ci->submittingCluster : string();
    string user = ci != nullptr ? ci->submittingUser : string(), host = job->submitHost, subject = job->id();
    daemon.sendRemoteMail(cluster, user, host, subject, &text);
    return false;
  }
  auto* tx = new CopyOutputFilesOutboundTx(daemon, record, schedds, history);
  for (Machine* m : schedds) m->rel_ref(fn);
  // Keeps tx alive through the rest of this function: the queue may finish with it on another
  // thread, or release it on refusing it, before reInit is called below.
  tx->get_ref(fn);
  // ci cannot be null here, since schedds is filled only from its list.
  int rc = daemon.gateway().queueInterCluster(schedds[0], ci->submittingCluster.c_str(), tx);
  // Not queued on the first: the tries on it are used up at once and the next ones follow.
  if (rc != 0) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Job %s: no inter-cluster queue to %s for cluster %s.\n", fn, job->id().c_str(),
             schedds[0]->name().c_str(), ci->submittingCluster.c_str());
    // Five calls return 1 and the sixth tries the next schedd. The loop ends with 2 when one of
    // them took the transaction, or 0 when none did. The caller must not hold the job's lock,
    // because giving up takes it.
    while (tx->reInit(0) == 1) {
    }
  }
  tx->rel_ref(fn);
  // Also true when the loop above gave up: reInit has then mailed the owner and ended the job, so
  // the caller must not end it a second time.
  return true;
}

// ---- the submitting side ---------------------------------------------------------------------

int CopyOutputFilesInboundTx::commandFilter() {
  QmDaemon* d = QmDaemon::receiving(*this);
  const Identity* peer = identity();
  string why;
  if (d == nullptr || !d->gateway().on())
    why = d != nullptr ? d->gateway().offReason() : string("no schedd");
  else if (peer == nullptr || peer->remoteCluster().empty() ||
           peerIsRemoteSchedd(*peer, peer->remoteCluster()) != kFilterAccept)
    why = "output files of another cluster arrive only over its authenticated TLS link";
  // The reason is still empty only if there is a daemon with its gateway on and the peer was
  // accepted as a remote schedd of the cluster it belongs to. 0 lets the command through, 1
  // refuses it.
  if (why.length() == 0) return 0;
  dprintfx(D_ALWAYS, "(CONVOY) CopyOutputFilesInboundTx: CopyOutputFilesCmd from %s is refused: %s\n",
           peer != nullptr ? peer->getIdentity().c_str() : "an unauthenticated peer", why.c_str());
  return 1;
}

void CopyOutputFilesInboundTx::do_command() {
  const char* fn = "CopyOutputFilesInboundTx::do_command";
  QvStream& s = *stream_;
  QmDaemon* d = QmDaemon::receiving(*this);
  const Identity* peer = identity();
  const string who = peer != nullptr ? peer->getIdentity() : string("an unknown peer");
  const string peerCluster = peer != nullptr ? peer->remoteCluster() : string();
  const string localMachine = d != nullptr && d->localMachine() != nullptr ? d->localMachine()->name() : string();
  dprintfx(D_CONVOY, "(CONVOY) %s: Receiving remote job from %s.\n", fn, who.c_str());
  s.decode();
  ElementPtr e = Element::route_decode(s);
  // A record that decodes to something other than a job gives null here and is handled like one
  // that cannot be decoded.
  QmJob* job = element_cast<QmJob>(e).release();
  if (job == nullptr || d == nullptr) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Cannot receive job from Schedd %s.\n", fn, who.c_str());
    if (job != nullptr) {
      // Reached when a job was decoded but there is no daemon to take it; taking and dropping a
      // reference disposes of it.
      job->get_ref(fn);
      job->rel_ref(fn);
    }
    // Whatever followed the record cannot be told from a next request.
    status_ = 0;
    return;
  }
  job->get_ref(fn);
  const string jobId = job->id();

  // Only a job this schedd sent to the peer's cluster, submitted here, with as many output
  // files as it had when it left.
  OutputReturns::Expected expected;
  ClusterInfo* ci = job->clusterInfo();
  // Looked up by the id in the received record, but what was noted at departure decides: its
  // cluster must be the peer's and its number of names must match the record's files.
  const bool known = d->outputReturns().find(jobId, &expected);
  string why;
  if (ci == nullptr)
    why = "it has no cluster information";
  else if (!isLocalCluster(ci->submittingCluster))
    why = "it was not submitted on this cluster";
  else if (!known)
    why = "this Schedd did not send it to another cluster";
  else if (expected.cluster != peerCluster)
    why = "it was sent to another cluster than the sender's";
  else if (static_cast<int>(expected.localNames.size()) != job->clusterOutputFiles.count())
    why = "its output files are not the ones it left with";
  if (why.length() > 0) {
    // The sender stops at a reply other than 1 and sends no file, so nothing of this exchange is
    // left in the stream and status_ can stay as it is.
    send_ack(s, 2);
    dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s.\n", jobId.c_str(),
             localMachine.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: Job %s from %s (cluster %s) is refused: %s.\n", fn, jobId.c_str(), who.c_str(),
             peerCluster.c_str(), why.c_str());
    job->rel_ref(fn);
    return;
  }
  if (send_ack(s, 1) <= 0) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn, jobId.c_str());
    status_ = 0;
    job->rel_ref(fn);
    return;
  }
  // The owner this cluster knows, from its own password database; the record's credential
  // is the other cluster's.
  auto* owner = new Credential;
  owner->get_ref(fn);
  string message;
  // Reply 1 has already gone out, so an owner problem found from here on cannot be answered with
  // 2. It is kept as a nonzero rc, and the sender is stopped at its first file instead.
  int rc = 0;
  // The name comes from the note made at departure. A result of 1 is taken as an unknown user.
  if (expected.owner.length() == 0 || owner->getCredentials(expected.owner.c_str()) == 1) {
    message.sprintf("The owner %s of job %s is not a user of this cluster; its output files are not written.\n",
                    expected.owner.c_str(), jobId.c_str());
    rc = -2;
  } else if (owner->uid == 0 || owner->uid < QmConvoy::minJobUid()) {
    // Root and accounts below the lowest uid allowed for jobs are turned down even when the name
    // is known, so a returning file is never written with their rights.
    message.sprintf("The owner %s (uid %d) of job %s may not have files written by the Schedd.\n",
                    expected.owner.c_str(), owner->uid, jobId.c_str());
    rc = -2;
  }
  // Kept in the order of departure, since files are matched to names by position: the first file
  // sent goes to the first name.
  Vector<string> names;
  for (const string& n : expected.localNames) names.insert(n);
  if (rc == 0) {
    // Replaces the credential that came with the record before a file is received.
    job->setCredential(owner);
    rc = job->receiveClusterOutputFiles(s, names, owner, message);
  } else {
    // Not ready for the first file: the sender stops there and sends nothing more.
    int senderReady = 0;
    s.decode();
    s.skiprecord();
    // The sender announces each file with a ready flag and waits for the receiver's. Answering 0
    // to a nonzero flag makes it stop; a flag of 0 means it is not ready itself, so no answer is
    // sent.
    if (s.route(senderReady) && senderReady != 0) send_ack(s, 0);
  }
  owner->rel_ref(fn);
  if (rc == -1) {
    dprintfx(D_ALWAYS, "%s: %s", fn, message.c_str());
  } else if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: %s", fn, message.c_str());
    // The mail goes to the owner noted at departure, not to a user named in the received record.
    string cluster = ci->submittingCluster, user = expected.owner, host = job->submitHost, subject = jobId;
    d->sendRemoteMail(cluster, user, host, subject, &message);
    // This ending is final, so the record is dropped and a later attempt to return the same job is
    // refused as unknown.
    d->outputReturns().done(jobId);
    status_ = 0;  // the stream may hold file content nobody reads
  } else {
    if (send_ack(s, 1) <= 0)
      dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn, jobId.c_str());
    // Forgotten even if the last answer could not be sent, because the files are already in place
    // on this side.
    d->outputReturns().done(jobId);
  }
  job->rel_ref(fn);
}
