// QmJob: the schedd's job object, the library's Job as the schedd decodes it (installed as
// the job builder by QmDaemon, so every job decoded in the schedd is a QmJob). The job's
// cluster-file flag word (clusterFileFlags, attribute 22022) travels only under the job
// queue store's route word, as the library's Job already routes it; QmJob adds the schedd's
// whole-job questions and the staging of the job's cluster files through qvuserproxy.
//
// Thread safety: as Job (the reference count is thread-safe; the rest needs the job lock).
#ifndef QV_SCHEDD_QMJOB_H
#define QV_SCHEDD_QMJOB_H

#include <atomic>

#include "lib/Vector.h"
#include "lib/string.h"
#include "qvapi/model/Job.h"

class ClusterFile;
class Credential;
class QmDaemon;
class QvStream;
class UserProxyProcess;

class QmJob : public Job {
 public:
  // clusterFileFlags bits. CF_REWRITE is not needed here: every change of the other two is
  // written to the job queue at once (see the staging members).
  enum { CF_REWRITE = 0x1, CF_INPUT_COPIES = 0x2, CF_OUTPUT_COPIES = 0x4 };

  QmJob();
  ~QmJob() override;

  // The job builder for the element factory: a new QmJob, flags 0, no reference taken.
  static Context* createQmJob();

  // 1 as soon as a step's notification is anything but error (1) or never (3); 0 when
  // every step has 1 or 3, or there are no steps.
  int jobNotification();

  // The re-parse of a job from another cluster: starts qvuserproxy as the job's owner on the
  // job command file in daemon's spool ("job%06d.jcf" of the queue key) and merges the re-parsed
  // steps into this job (UserProxyProcess::mergeJobObjects). With cluster input files the
  // parse argument carries fileMode ("-w" for a job that arrived, "-rw" for a remote job run
  // here) and the child is left running for the caller's file road; without them the child
  // is ended here. proxy is set as soon as the handle exists, also on failure, holding one
  // reference for the caller to release. A parse argument field that is empty or holds white
  // space, or an argument over 1023 characters, is never passed: 2539-876 and a line naming
  // the field, -2. The job must carry its ClusterInfo and owner credential (else -2).
  // The merge gives the job new Step objects: a filed job's step records are filed again with
  // them (QmDaemon::refileSteps), whatever the result, so every record holds a step of this job.
  // 0, or the failing step's code (-1, -2, -3).
  int startUserProxy(QmDaemon& daemon, string& msg, UserProxyProcess*& proxy, const char* fileMode);
  // The same with the spool, program directory and host name given (the schedd's own above);
  // daemon: whose step records the re-parse restores the steps' task variables from (null:
  // none is found).
  int startUserProxy(const char* spoolDir, const char* binDir, const char* hostName, string& msg,
                     UserProxyProcess*& proxy, const char* fileMode, QmDaemon* daemon = nullptr);

  // ---- cluster file staging ---------------------------------------------------------------
  // Every member runs qvuserproxy as the job's owner (its credential) for the file work, on
  // the caller's thread, writing its failure into msg (a catalogued text replaces msg, the
  // proxy's own text follows). 0 on success and when there is nothing to do (no child is then
  // started); otherwise the proxy road's -1 or -2, or -2 for a job queue failure. Flags
  // CF_INPUT_COPIES and CF_OUTPUT_COPIES record what this schedd staged; each change is
  // written to the job's job-queue record at once when the job is stored there, so a restart
  // still knows what to delete. Only the input files this schedd put in place are marked
  // (ClusterFile::placed) and deleted later: a name the proxy never wrote, or a user's own
  // file, is left alone. The caller holds the job's lock.
  //
  // Sends the input files over tx ("-r": the local names for a job whose sending cluster is
  // its submitting cluster, else the remote names this cluster holds). Flags untouched.
  int sendClusterInputFiles(QvStream& tx, string& msg);
  // Receives the input files over tx into their remote names, through proxy: the child the
  // re-parse left waiting for its write list. Sets CF_INPUT_COPIES before any file moves.
  int receiveClusterInputFiles(UserProxyProcess* proxy, QvStream& tx, string& msg);
  // Copies each input file from its local to its remote name where they differ: through
  // proxy (the re-parse child, "-rw") or, when null, a new "-rw" child. Remote names are
  // resolved for the owner first; a name that is not absolute is refused (-2, naming it).
  int copyLocalClusterInputFiles(UserProxyProcess* proxy, string& msg);
  // Sends the output files (remote names) over tx; on success sets CF_OUTPUT_COPIES.
  int sendClusterOutputFiles(QvStream& tx, string& msg);
  // Receives the output files over tx into localNames (the names this cluster recorded for
  // the job when it sent it away, never names the peer chose), as credential's user.
  int receiveClusterOutputFiles(QvStream& tx, const Vector<string>& localNames, const Credential* credential,
                                string& msg);
  // Copies each output file from its remote to its local name where they differ; on
  // success sets CF_OUTPUT_COPIES.
  int copyLocalClusterOutputFiles(string& msg);
  // Deletes what was staged here: the placed input copies (CF_INPUT_COPIES) and the delivered
  // outputs' remote names (CF_OUTPUT_COPIES), leaving out, for a job of this cluster, every
  // file whose remote name is its local name. Both flags are cleared whatever the result; a
  // second call starts no child.
  int deleteClusterFiles(string& msg);

  // Whether the job was submitted on this cluster (no cluster information, or its submitting
  // cluster is the local one).
  bool submittedHere() const;
  // The remote name this cluster uses for f: its resolved name, or the name as written.
  static const string& remoteName(const ClusterFile& f);

  // Where the proxy program lies and the name of this machine for its texts (the schedd's
  // own machine record unless a test set them).
  static void TEST_setProxyPlace(const char* binDir, const char* hostName);

  // Live QmJob objects in this process (tests check that a job was deleted).
  static std::atomic<int> TEST_live;

 private:
  // Rewrites the job's job-queue record when it is stored there; 0, or -1 when that failed.
  int storeStagingFlags();
  // Sets CF_INPUT_COPIES and stores it; -2 with "Cannot update job %s in JobQueue." in msg
  // (the flag taken back) when the record cannot be rewritten.
  int startInputStaging(const char* kind, string& msg);
  // Sets CF_OUTPUT_COPIES and stores it (a failed rewrite is only logged).
  void outputDelivered();
};

#endif
