// The road of a job out of its cluster: RemoteJob (137) from an outbound schedd to an inbound
// schedd of the target cluster, ForwardRemoteJob (138) from any other schedd to one of its own
// cluster's outbound schedds for the target, and sendRemoteJob, which starts the first.
//
//   137  the job record | first ack (1 accepted; 2 invalid copy, 3 not inserted, 4 not found,
//        5 not an inbound schedd for our cluster, 6 drained; anything else refused) | the
//        spooled executables and the job command file | second ack (0 error) | the cluster
//        input files
//   138  the job record | first ack (1) | the executables | the job command file flag (int 1)
//        | the job command file | second ack (0 error): the exchange a submit command has
//        with its schedd for JobArrived (34)
//
// Retries (reInit): a destination gets six attempts (retryLimit 5) when the stream fails;
// then the next destination of the list (137: every inbound schedd in order; 138: every
// outbound schedd, skipping this one); then the job is given up with 2539-837, status -2. A
// refusal or error the other side reported is final: no other destination is tried. 137
// travels on the inter-cluster schedd queue of its destination (mutual TLS, expecting the
// target cluster: ScheddGateway); 138 stays within this cluster and goes on the destination's
// schedd queue (authenticated as every schedd-to-schedd transaction is).
//
// The job copy left here (cleanupJob): after a hand-over by 137 or a failure of either
// transaction it is removed from the spool, the trees and the job queue without a history
// record (the job lives on, or was refused, elsewhere); after a hand-over by 138 it stays.
// A moved job (ClusterInfo::moved) whose schedd host is this schedd is kept; when its move
// failed it is released from the move hold here, or its schedd host is told by RemoveMovedJob
// (144, status -1).
//
// Each information or error text for the submitter goes out by sendSubmitReturnData (relayed
// answers, return type 1) at once, before the exchange goes on.
//
// Thread safety: do_command, reInit and reQueueTx run on the sending thread of the queue that
// holds the transaction; 137 holds the job's lock for its exchange and releases it on every
// path. The job reference taken at construction keeps the job alive until destruction.
#ifndef QV_SCHEDD_REMOTEJOBOUTBOUND_H
#define QV_SCHEDD_REMOTEJOBOUTBOUND_H

#include <functional>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/transaction/OutboundTransAction.h"

class ClusterInfo;
class Job;
class Machine;
class QmDaemon;
class ScheddJob;

class RemoteJobOutboundTransaction : public OutboundTransAction {
 public:
  // Failed attempts on one destination before the next is tried: six attempts in all.
  static constexpr int kRetryLimit = 5;

  // number 137 or 138. Copies machines (taking a reference on each) and takes a reference on
  // job. commandName: "qvsubmit" or "qvmovejob", the prefix of the submitter's texts.
  RemoteJobOutboundTransaction(QmDaemon& daemon, int number, ScheddJob* job, const std::vector<Machine*>& machines,
                               const char* commandName);
  ~RemoteJobOutboundTransaction() override;

  // The retry decision after a failed attempt: 1 again on this destination, 2 queued on the
  // next one (this queue lets go), 0 given up (the submitter told, the job cleaned up).
  int reInit(int attempts) override;
  // Moves to the next destination: 2 when queued there, 0 when none is left.
  virtual int reQueueTx() { return 0; }
  // Settles the job copy left here; failed: non-zero after a refusal or give-up.
  void cleanupJob(int failed);

  // The destination the transaction is on (its index in the list) and the failed attempts
  // there; the last text for the submitter.
  int machineIndex() const { return machineIndex_; }
  int retriesHere() const { return retryCount_; }
  const string& message() const { return message_; }
  const string& jobId() const { return jobId_; }

  // Where the submitter's texts go (tests watch them); null restores sendSubmitReturnData.
  using SubmitterAnswer =
      std::function<void(Job& job, int returnType, int dataType, int command, int rc, const string& text)>;
  static void TEST_setSubmitterAnswer(SubmitterAnswer answer);

 protected:
  // Sends message_ to the submitter: information (data type 0, rc 0) or an error (data type
  // 1, a negative rc), with command number command.
  void inform(int command);
  void fail(int command, int rc);
  // The destination at machineIndex_, or null past the list.
  Machine* current() const;
  bool isOwnMachine(const Machine* m) const;

  QmDaemon& d_;
  int retryCount_ = 0;
  const int retryLimit_ = kRetryLimit;
  int machineIndex_ = 0;
  std::vector<Machine*> machineList_;  // one reference each
  ScheddJob* scheddJob_;               // one reference
  Job* job_;
  ClusterInfo* clusterInfo_;  // the job's, may be null
  string commandName_;
  string message_;
  string jobId_;
  string remoteSchedd_;
  int replyCommand_;
};

// 137 to an inbound schedd of the target cluster (element 0 of the requested clusters).
class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
 public:
  SubmitRemoteJobOutboundTransaction(QmDaemon& daemon, ScheddJob* job, const std::vector<Machine*>& machines,
                                     const char* commandName, const string& targetCluster);
  void do_command() override;
  int reQueueTx() override;

 private:
  // The end of an attempt that the other side settled: logged, the job cleaned up, unlocked.
  void settled(int failed) RELEASE_GENERIC(scheddJob_);

  string target_;
};

// 138 to an outbound schedd of this cluster for the job's target.
class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
 public:
  ForwardRemoteJobOutboundTransaction(QmDaemon& daemon, ScheddJob* job, const std::vector<Machine*>& machines,
                                      const char* commandName);
  void do_command() override;
  int reQueueTx() override;
  int reInit(int attempts) override;

 private:
  // 2512-374 to the submitter, the job cleaned up as failed.
  void errorReport();
  // Set once the job has been cleaned up here: a retry would send a job that is gone.
  bool cleanedUp_ = false;
};

// Sends text to the job's submitter (sendSubmitReturnData, or the test hook of
// RemoteJobOutboundTransaction when one is set). A relayed answer (RETURN_VIA_SCHEDD) of a job
// whose sending cluster is the local cluster goes straight to the command: no schedd of
// another cluster stands between them.
void answerSubmitter(Job& job, int returnType, int dataType, int command, int rc, const string& text);

// Queues 137 for the job's target cluster (element 0 of info's requested clusters) on the
// inter-cluster queue of its first inbound schedd, after adding this machine to the job's
// outbound schedds, and tells the submitter "Job %s assigned to local outbound Schedd %s.".
// A target that is the local cluster takes the local road on this schedd instead
// (RemoteOnLocalOutboundTransaction on its own machine's local queue), while multicluster
// work is on here. 0 when queued; 1 without cluster information (logged); the library's
// non-zero answer, or 1, when the target has no inbound schedd or cannot be reached from here
// (the submitter is answered with the reason, code -4). On a non-zero result the caller
// removes the job.
int sendRemoteJob(QmDaemon& daemon, ClusterInfo* info, ScheddJob* job, const char* prefix);

// The road of a job that arrived here carrying cluster information (from a submit command
// that names other clusters, or forwarded by 138): a metric request goes to the cluster
// metric's thread (ClusterMetric.h), which routes the job once it has chosen; a job for the
// local cluster takes the local road here and an outbound schedd for its target sends it,
// both with sendRemoteJob; any other schedd forwards it with 138 to the first outbound schedd
// of its own cluster for the target (not itself). 1 when the job is on its road (it stays
// until its transaction ends); 0 when it was refused: the submitter answered, the job removed
// without history.
int routeRemoteJob(QmDaemon& daemon, ScheddJob* record);

#endif
