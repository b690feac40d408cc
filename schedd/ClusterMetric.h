// The cluster metric decision: a job that asks the system to choose its cluster (two or more
// clusters named, or "any") arrives like any job; the schedd checks the metric exit
// (CLUSTER_METRIC) and runs it in a thread of its own per job, "metricThread", so no
// transaction waits for it. The exit gets the job id, the number of candidate clusters and
// the candidates (each requested name once; "any" stands for every member this cluster can
// send jobs to); the first line of its answer names the cluster (QmConvoy::runClusterMetric).
//
// After a decision the job's cluster information no longer requests a metric: its scheduling
// cluster and its only requested cluster are the answer, its submitting and sending cluster
// this one. Then the job goes on its road from this schedd: to this cluster itself (the local
// road, RemoteOnLocalOutbound.h), sent by this schedd when it is an outbound schedd for the
// answer (sendRemoteJob, 137), or forwarded (138) to the first outbound schedd of this cluster
// for it. Every failure answers the submitter (an error, code -1), clears the job's spool and
// removes the job without history: the 2539-828 refusal before any thread, 2539-827 (the
// exit not started, killed at CLUSTER_EXIT_TIMEOUT or ending with a non-zero status; what it
// printed is then not used), "The cluster_metric installation exit returned NULL cluster
// name." (with its double blank after the prefix) for an empty answer, 2512-374 when the job
// cannot be sent, 2512-256 when no outbound schedd of this cluster serves the answer.
//
// Thread safety: processClusterMetric and invokeClusterMetric run on the caller's thread (the
// job's arrival); metricProcess runs on the metric thread, which holds a reference on the job
// from before it starts until it ends and is registered with the daemon's work threads. The
// job's lock is held only while its cluster information changes, never while the exit runs.
#ifndef QV_SCHEDD_CLUSTERMETRIC_H
#define QV_SCHEDD_CLUSTERMETRIC_H

#include "lib/string.h"

class QmDaemon;
class ScheddJob;

// Checks the metric exit and starts the metric thread for job. 0 when the thread was started
// (the job is on its road); 3 with the refusal in message, which the caller sends to the
// submitter before removing the job.
int processClusterMetric(QmDaemon& daemon, ScheddJob* job, string& message);
// Starts the metric thread for job (runs metricProcess inline where no thread can be made).
// 0 when started, 1 otherwise (logged).
int invokeClusterMetric(QmDaemon& daemon, ScheddJob* job);
// Runs the metric exit for job, applies its answer and sends or forwards the job; on any
// failure answers the submitter and removes the job.
void metricProcess(QmDaemon& daemon, ScheddJob* job);

#endif
