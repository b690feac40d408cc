// QmConvoy: the schedd's multicluster operations that the sending and the receiving side of a
// job's travel between clusters share: the user mapper installation exit, the local
// credential of a job that came from another cluster, its admission, and the sending of a
// job's spooled executables.
//
// Who a remote job runs as is decided here, on this cluster, never by the peer:
//   - with a user mapper (CLUSTER_USER_MAPPER) the exit names the local user; its answer
//     counts only when it exits with 0 and its first line is a valid user name;
//   - without one, the local cluster stanza's include_users must name the user (an empty list
//     admits no remote user), who then runs under the same name on this cluster;
//   - either way the credential is read from this machine's password database by name (the
//     uid and gid the peer sent are never used), and uid 0 or a uid below MIN_JOB_UID is
//     refused.
// Refusal texts are the catalogue's set 56 texts where there is one; each is logged
// "(CONVOY) <operation>: <text>" and handed to the caller, which refuses the job or command.
//
// Thread safety: stateless apart from the daemon it is given; each call runs in its caller's
// thread (an inbound transaction), which the user mapper blocks until the exit ends. The job
// passed to mapUserCredential must be locked by the caller.
#ifndef QV_SCHEDD_QMCONVOY_H
#define QV_SCHEDD_QMCONVOY_H

#include <vector>

#include "lib/string.h"

class Job;
class QmDaemon;
class QvMCluster;
class QvStream;
class ScheddJob;

class QmConvoy {
 public:
  explicit QmConvoy(QmDaemon& daemon) : d_(daemon) {}

  // The configuration in force: the user mapper's path ("" none) and the exits' time limit
  // in seconds.
  static string userMapperPath();
  static int exitTimeout();
  // MIN_JOB_UID of the configuration in force (its built-in default when unset).
  static int minJobUid();
  // Whether name is a user name the mapper may answer: 1 to 32 characters of letters,
  // digits, "_", "." and "-", not beginning with "-" or ".".
  static bool validUserName(const string& name);

  // ---- the cluster metric exit (CLUSTER_METRIC) ----
  static string clusterMetricPath();
  // The clusters a metric decision chooses among: requested in order, each once, where "any"
  // stands for every member of mc the local cluster can send jobs to.
  static std::vector<string> metricCandidates(const QvMCluster& mc, const std::vector<string>& requested);
  // Whether the metric exit can be run for job jobId: 0; 3 with the refusal in message
  // (2539-828 not configured, 2539-826 cannot access), prefixed "qvsubmit: ".
  int checkClusterMetric(const string& jobId, string& message);
  // Runs the metric exit with the job id, the number of clusters and the clusters. 0 with
  // cluster set to the first line of its answer; -1 with the refusal in message (2539-827 not
  // started, killed at the time limit or a non-zero exit status; the NULL-cluster text for an
  // empty answer; empty for a failed read).
  int runClusterMetric(const string& jobId, const std::vector<string>& clusters, string& cluster, string& message);

  // Runs the user mapper for user of cluster. 0 with mapped set; -1 with the refusal in
  // message (2539-826 cannot access, 2539-830 not started or killed at the time limit,
  // 2539-831 no valid name on the first line, 2539-832 a non-zero exit status).
  int userMapperProcess(const string& user, const string& cluster, string& mapped, string& message);

  // Sets the job's credential for this cluster from the mapper's outcome (mapperRc, mapped and
  // mapperMessage from userMapperProcess; ignored without a mapper). Returns null when the
  // credential was set, else a new string holding the refusal, which the caller owns and
  // deletes; the job's credential is then unchanged.
  string* mapUserCredential(ScheddJob& job, int mapperRc, const string& mapped, const string& mapperMessage);

  // Admits a job received from another cluster (or handed back to its own), held locked by
  // the caller: the local stanza's class and group limits, the executables of checkpointing
  // steps, the store in the job queue, the answer to the submitter, the report to the central
  // manager (JobArrived, 7), the step count and the schedd's report wake-up. 0, or -1 with the
  // refusal in message (the job stays in the trees; the caller cleans up).
  int processRemoteJob(ScheddJob& job, string& message);

  // Writes each distinct spooled executable of job on s, once however many steps share it.
  // The last transfer's result: negative on failure (a step not in the trees, a missing
  // spool file, a failed send), else not negative; 0 for a job without steps.
  int sendExecutablesFromSpool(Job& job, QvStream& s);

 private:
  // The local cluster's multicluster record, referenced (the caller releases), or null.
  static QvMCluster* localMCluster();
  // A refusal logged under op and returned as a new string.
  static string* refusal(const char* op, const string& text);

  QmDaemon& d_;
};

#endif
