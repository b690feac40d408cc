/*
 * Decides which cluster a job goes to by running the cluster metric, then sends the job there or
 * hands it to another schedd. processClusterMetric checks the request and invokeClusterMetric
 * starts a thread, on which metricProcess does the work. The submitter's request may thus be over
 * before the outcome is known, so later failures are reported through giveUp, which also removes
 * the job. A record reference and a workThreads entry travel with the work and are given back when
 * it ends.
 */
#include "schedd/ClusterMetric.h"

#include <vector>

#include "qvapi/base/funclabel.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Destinations.h"
#include "schedd/QmConvoy.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoteJobOutbound.h"
#include "schedd/ScheddJob.h"

namespace {

constexpr uint64_t kMessage = D_ALWAYS | D_NLS | D_NOHEADER;

// The end of a failed decision: the submitter told (an error, code -1), the job's spool
// cleared and the job removed without history.
void giveUp(QmDaemon& d, ScheddJob* record, const string& message) {
  Job* job = record->job;
  // The job is terminated last because the answer and the spool clearing still use it.
  answerSubmitter(*job, RETURN_DIRECT, RETURN_OUTCOME, -1, -1, message);
  d.clearSpoolDirectory(job);
  d.terminateJob(job, 0);
}

// Takes over the record reference and the workThreads entry that invokeClusterMetric acquired, and
// gives back both, whether it runs on a new thread or is called directly.
void metricThread(void* daemon, void* job) {
  auto* d = static_cast<QmDaemon*>(daemon);
  auto* record = static_cast<ScheddJob*>(job);
  const char* fn = "metricThread";
  // The id is copied now because the trace needs it after rel_ref, when the record may no longer
  // exist.
  const string id = record->job != nullptr ? record->job->id() : string();
  dprintfx(D_CONVOY, "(CONVOY) metricThread: Calling metricProcess.\n");
  metricProcess(*d, record);
  ScheddJob::traceRelease(fn, id, record->rel_ref(fn));
  // Leaving comes last, after the final use of the daemon's data and the record.
  d->workThreads().leave();
}

}  // namespace

// Returns 0 once the decision was handed on, which does not mean that it succeeded, and 3 when the
// check or the start failed. On 3 the job is left in place and giveUp is not called, so the caller
// has to deal with it.
int processClusterMetric(QmDaemon& daemon, ScheddJob* record, string& message) {
  const char* fn = "processClusterMetric";
  Job* job = record->job;
  job->lock();
  const string id = job->id();
  job->unlock();
  if (QmConvoy(daemon).checkClusterMetric(id, message) != 0) return 3;
  dprintfx(D_CONVOY, "(CONVOY) processClusterMetric: Invoking cluster metric\n");
  if (invokeClusterMetric(daemon, record) == 0) {
    dprintfx(D_CONVOY, "(CONVOY) processClusterMetric: invokeClusterMetric returned 0.\n");
    return 0;
  }
  dprintfToBuf(message, kMessage, 56, 2,
               "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s installation "
               "exit.\n",
               "qvsubmit: ", id.c_str(), "cluster_metric", "cluster_metric");
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message.c_str());
  return 3;
}

// Returns 0 when metricThread was started or has already run here, and 1 when nothing ran. On 1 no
// reference or workThreads entry is left held.
int invokeClusterMetric(QmDaemon& daemon, ScheddJob* record) {
  const char* fn = "invokeClusterMetric";
  if (record == nullptr || record->job == nullptr) {
    dprintfx(D_ALWAYS, "(CONVOY) invokeClusterMetric: ScheddJob is not valid. Cannot invoke CLUSTER_METRIC.\n");
    return 1;
  }
  const string id = record->job->id();
  // The thread works on the trees and the spool: a schedd shutting down starts none.
  if (!daemon.workThreads().enter()) {
    dprintfx(D_ALWAYS, "(CONVOY) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
             id.c_str(), -1);
    return 1;
  }
  // The reference must be taken before the start, since the new thread may finish and drop it
  // before Thread::start even returns.
  record->get_ref(fn);
  const int rc = Thread::start(ThreadAttrs(), &metricThread, &daemon, record, 0, "metricThread");
  if (rc == Thread::NO_THREAD) {
    // No thread can be had here: the decision is made on this thread instead.
    metricThread(&daemon, record);
    return 0;
  }
  if (rc < 0) {
    dprintfx(D_ALWAYS, "(CONVOY) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
             id.c_str(), rc);
    // No thread took over, so the reference and the entry are both given back here; otherwise the
    // record would stay referenced and the entry would stay counted.
    ScheddJob::traceRelease(fn, id, record->rel_ref(fn));
    daemon.workThreads().leave();
    return 1;
  }
  dprintfx(D_CONVOY, "(CONVOY) invokeClusterMetric: Thread TI-%d successfully started.\n", rc);
  return 0;
}

// Runs without the record locked except for two short spans, one to copy the request and one to
// store the decision, so the metric does not hold up other users of the record. Each failure ends
// in giveUp, after which the job must not be touched.
void metricProcess(QmDaemon& d, ScheddJob* record) {
  const char* fn = "metricProcess";
  Job* job = record->job;
  string id;
  std::vector<string> requested;
  record->Lock(fn);
  ClusterInfo* info = job->clusterInfo();
  id = job->id();
  if (info != nullptr) requested = info->requestedClusters;
  record->UnLock(fn);
  string message;
  if (info == nullptr) {
    message.sprintf("%s: Internal error, job does not have a clusterInfo object.  Cannot process it as a remote job.\n",
                    "qvsubmit");
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message.c_str());
    giveUp(d, record, message);
    return;
  }

  QvCluster* c = QvConfig::this_cluster;
  // The reference held through mc is released on each path below, once its last use is past.
  // Without a multicluster the requested names serve as candidates unchanged and the local name
  // stays empty.
  QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
  const string localName = mc != nullptr ? mc->name() : string();
  const std::vector<string> candidates = mc != nullptr ? QmConvoy::metricCandidates(*mc, requested) : requested;
  string cluster;
  const int ran = QmConvoy(d).runClusterMetric(id, candidates, cluster, message);
  if (ran != 0) {
    if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
    giveUp(d, record, message);
    return;
  }

  // The decision: from here the job names exactly one cluster and asks for no metric.
  record->Lock(fn);
  // The decision is stored under one lock, so another thread that locks the record sees either the
  // old request or the complete result. With requested clusters {a, b} and b chosen, the list
  // becomes {b} and schedulingCluster is b.
  info->metricRequest = 0;
  info->schedulingCluster = cluster;
  info->submittingCluster = localName;
  info->sendingCluster = localName;
  info->requestedClusters.clear();
  info->requestedClusters.push_back(cluster);
  record->UnLock(fn);

  const bool local = mc != nullptr && mc->isThisMyLocalCluster(cluster.c_str()) != 0;
  QvMachine* own = d.localMachine();
  // The job is sent from here when the chosen cluster is this one or when this machine is an
  // outbound schedd for it.
  if (local || (own != nullptr && own->amIOutboundMachine(cluster.c_str()) != 0)) {
    if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
    // sendRemoteJob takes the local road for this cluster itself.
    if (sendRemoteJob(d, info, record, "qvsubmit") == 0) return;
    dprintfToBuf(message, kMessage, 2, 183, "%1$s: 2512-374 Error occured processing remote job %2$s.\n", "qvsubmit",
                 id.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message.c_str());
    giveUp(d, record, message);
    return;
  }

  // Any other schedd hands the job to an outbound schedd of this cluster for the answer.
  std::vector<string> names;
  // Without a multicluster there is no list to ask for, and the 1 leads to the "not configured"
  // failure below.
  const int listed = mc != nullptr ? mc->getLocalOutboundScheddList(cluster.c_str(), names) : 1;
  if (mc != nullptr) mc->rel_ref(QV_FUNC_NAME);
  std::vector<Machine*> machines;
  // This machine is left out so that the job is not forwarded back to itself. If it is s1, the
  // list {s1, s2} gives {s2}, while {s1} alone gives no machine and the job is given up.
  for (const string& n : names)
    if (own == nullptr || nameCompare(n.c_str(), own->name().c_str()) != 0)
      machines.push_back(Machine::get_machine(n.c_str()));
  if (listed != 0 || machines.empty()) {
    for (Machine* m : machines) m->rel_ref(fn);
    dprintfToBuf(message, kMessage, 1, 120,
                 "%1$s: 2512-256 An outbound schedd for cluster \"%2$s\" is not configured.\n", "qvsubmit",
                 cluster.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message.c_str());
    giveUp(d, record, message);
    return;
  }
  auto* forward = new ForwardRemoteJobOutboundTransaction(d, record, machines, "qvsubmit");
  // The transaction knows the whole list but is queued at its first machine, which exists because
  // an empty list returned above. The references from get_machine are dropped only after queueing.
  const int queued = queueSchedd(machines[0], forward);
  for (Machine* m : machines) m->rel_ref(fn);
  if (queued != 0) {
    dprintfToBuf(message, kMessage, 2, 183, "%1$s: 2512-374 Error occured processing remote job %2$s.\n", "qvsubmit",
                 id.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, message.c_str());
    giveUp(d, record, message);
  }
}
