// RemoteOnLocalOutboundTransaction: the road of a job whose target is the local cluster
// (named by the job, chosen by the cluster metric, or a move to this cluster). Numbered 137
// as RemoteJob, but nothing crosses a wire: it runs on the in-process local queue of this
// schedd's own machine and performs here the acceptance an inbound schedd performs for a job
// from another cluster:
//   1. the user mapper exit (when CLUSTER_USER_MAPPER is set) for the owner and the job's
//      submitting cluster, before the job is locked;
//   2. a job without cluster information is refused (2539-840);
//   3. the job's local credential: a job that came from another cluster, or any job when a
//      mapper is set, is mapped as every remote job is (QmConvoy::mapUserCredential); a job
//      submitted on this cluster keeps the credential its submission was authenticated with;
//   4. the local cluster's user include and exclude lists;
//   5. this schedd joins the job's schedd history and the remote cluster file names are
//      resolved for the owner;
//   6. qvuserproxy re-parses the job command file as the owner ("-rw");
//   7. this schedd becomes the job's schedd host (the job keeps its id);
//   8. the cluster input files are copied from their local to their remote names as the owner;
//   9. "Job %s assigned to remote inbound Schedd %s." goes to the submitter, then the job is
//      admitted (QmConvoy::processRemoteJob: stored, reported to the central manager, and the
//      submitter's outcome "has been submitted to cluster").
// The information text of step 9 goes before the admission so the submitter hears the road
// in the order the road to another cluster gives it (an outcome ends the submitter's wait).
// Every refusal answers the submitter (an error, status -1) and settles the job copy as a
// failed hand-over (cleanupJob(-1)): the job is removed without history, or, for a job being
// moved whose schedd is this one, released from the move hold.
//
// The attempt never fails on a stream (there is none): its status is success from the start,
// so it is never retried. Should the queue still give up on it, the give-up names this
// machine.
//
// Thread safety: do_command runs on the local queue's thread; the job's lock is held around
// the checks and updates, not while the user mapper or the user proxy runs.
#ifndef QV_SCHEDD_REMOTEONLOCALOUTBOUND_H
#define QV_SCHEDD_REMOTEONLOCALOUTBOUND_H

#include "schedd/RemoteJobOutbound.h"

class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction {
 public:
  // localMachine: this schedd's own machine record (a reference is taken); the transaction
  // goes on its local queue (queueLocal).
  RemoteOnLocalOutboundTransaction(QmDaemon& daemon, ScheddJob* job, const char* commandName, Machine* localMachine);
  ~RemoteOnLocalOutboundTransaction() override;

  void do_command() override;

 private:
  // The end of a refused road: message_ to the submitter, the job copy settled as failed.
  void refused();

  Machine* localMachine_;
};

// Queues the local road for job on this schedd's own machine. 0 when queued, -1 when there is
// no machine record for this schedd (nothing queued).
int queueRemoteOnLocal(QmDaemon& daemon, ScheddJob* job, const char* commandName);

#endif
