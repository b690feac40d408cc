// CopyOutputFiles (58, "CopyOutputFilesCmd"): the output files of a job that ran on this
// cluster for another one go back to the cluster it was submitted on.
//
//   executing side (CopyOutputFilesOutboundTx) -> submitting side (CopyOutputFilesInboundTx)
//     the job record (routed, with its cluster information), end of record
//     <- int 1 accepted, 2 refused
//     one relay exchange per cluster output file, in list order (the sender reads the remote
//     names, the receiver writes the local names, each side through its own qvuserproxy
//     child as the job's owner)
//     <- int 1 once every file arrived (not sent after a failed receipt)
//
// Where it goes: to the job's outbound schedds, the schedds of its submitting cluster that
// sent it away (its ClusterInfo), last first, on the inter-cluster queue (mutual TLS).
// Each schedd gets six attempts (try limit 5), then the next; after the last the owner is
// mailed that no schedd could be reached. Every ending of an exchange mails the owner the
// outcome through the multicluster mail (QmDaemon::sendRemoteMail) and ends the job here
// without a second history record (the job's end wrote it, as at any job end): its spool
// files and its staged cluster files go (the output files' copies here only once they were
// delivered). A refusal (reply 2) ends the exchange at once: no file is sent to a schedd that
// refused the job.
//
// Who may write where (the receiving side): only a gateway of the cluster the job was sent to,
// over its TLS link, for a job this schedd sent there (OutputReturns), and only to the local
// names and as the owner this schedd recorded when it sent the job: the names and the
// credential in the record that comes back are not used. The owner's credential is read from
// this machine's password database by name.
//
// Thread safety: the outbound transaction runs on the sending thread of the queue that holds
// it and holds the job's lock for the whole exchange; the inbound one runs on the connection's
// thread. OutputReturns is thread-safe.
#ifndef QV_SCHEDD_COPYOUTPUTFILES_H
#define QV_SCHEDD_COPYOUTPUTFILES_H

#include <map>
#include <string>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

class ClusterInfo;
class Job;
class Machine;
class QmDaemon;
class QmJob;
class ScheddJob;

// The jobs this schedd sent to another cluster whose output files are to come back. The
// records are kept in a file of the spool ("output_returns", rewritten whole through a synced
// temporary file at every change), so a restart does not turn the job's return away.
class OutputReturns {
 public:
  // Reads the records kept at path ("" memory only) once; later calls do nothing.
  void attach(const string& path);
  struct Expected {
    string cluster;                  // where the job went: only its gateways may send them
    string owner;                    // the owner's user name on this cluster
    std::vector<string> localNames;  // the output files' local names, in the job's order
  };
  // Records job (its id, its owner's name and its output files' local names) as sent to
  // cluster. Nothing for a job without output files.
  void expect(Job& job, const string& cluster);
  // The record of jobId, or false when there is none.
  bool find(const string& jobId, Expected* out) const;
  // Forgets jobId (its output files came back, or their return ended for good).
  void done(const string& jobId);
  int count() const;

 private:
  // Writes every record to path_ (a failure is logged: the records stay in memory).
  void saveLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, Expected> expected_ GUARDED_BY(mu_);
  bool attached_ GUARDED_BY(mu_) = false;
  string path_ GUARDED_BY(mu_);
};

class CopyOutputFilesOutboundTx : public OutboundTransAction {
 public:
  // Failed tries on one schedd beyond which the next is tried: six attempts in all.
  static constexpr int kTryLimit = 5;

  // Copies schedds (taking a reference on each) and takes a reference on job. history: the
  // history flag the job's end passes on (1 when its record is still to be written).
  CopyOutputFilesOutboundTx(QmDaemon& daemon, ScheddJob* job, const std::vector<Machine*>& schedds, int history = 0);
  ~CopyOutputFilesOutboundTx() override;

  void do_command() override;
  // After a failed try: 1 again on this schedd, 2 queued on the next one, 0 given up (the
  // owner mailed, the job ended here).
  int reInit(int attempts) override;

  int tries() const { return tries_; }
  int scheddIndex() const { return scheddIndex_; }
  const string& jobId() const { return jobId_; }

 private:
  // The mail to the job's submitting user on its submitting cluster, with text as body.
  void mailOwner(const string& text);
  // Ends the job here: spool, staged files, trees and job queue, without a second history
  // record.
  void cleanupJob() REQUIRES(scheddJob_);
  // Queues this transaction on the schedd at scheddIndex_; 0 queued.
  int queueOnCurrent();

  QmDaemon& d_;
  const int history_;
  // Held through each reInit: the transaction may already be on the next schedd's queue, whose
  // thread runs its next reInit, while the last one returns.
  Mutex retryMu_;
  int tries_ = 0;
  int scheddIndex_ = 0;
  std::vector<Machine*> schedds_;  // one reference each
  ScheddJob* scheddJob_;           // one reference
  QmJob* job_;
  string user_, submittingCluster_, submitHost_;
  string message_;
  string jobId_;
  string destination_;
};

// Hands the output files of a job from another cluster, whose steps have all ended, to 58,
// with the job's lock not held. True when the transaction now owns the job's end (ended with
// history, as the job's end would have); false when the job has no outbound schedd to go to
// (the owner is mailed; the caller ends the job).
bool returnOutputFiles(QmDaemon& daemon, ScheddJob* record, int history = 0);

class CopyOutputFilesInboundTx : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // Only a gateway of another cluster over its TLS link while multicluster work is on.
  int commandFilter() override;
  void do_command() override;
};

#endif
