// QmJob: the schedd's job object, the library's Job as the schedd decodes it (installed as
// the job builder by QmDaemon, so every job decoded in the schedd is a QmJob). The job's
// cluster-file flag word (clusterFileFlags, attribute 22022) travels only under the job
// queue store's route word, as the library's Job already routes it; QmJob adds the schedd's
// whole-job questions and the cluster-file staging entry points.
//
// Thread safety: as Job (the reference count is thread-safe; the rest needs the job lock).
#ifndef QV_SCHEDD_QMJOB_H
#define QV_SCHEDD_QMJOB_H

#include <atomic>

#include "lib/string.h"
#include "qvapi/model/Job.h"

class Process;
class QmDaemon;
class UserProxyProcess;

class QmJob : public Job {
 public:
  // clusterFileFlags bits.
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
  // 0, or the failing step's code (-1, -2, -3).
  int startUserProxy(QmDaemon& daemon, string& msg, UserProxyProcess*& proxy, const char* fileMode);
  // The same with the spool, program directory and host name given (the schedd's own above);
  // daemon: whose step records the re-parse restores the steps' task variables from (null:
  // none is found).
  int startUserProxy(const char* spoolDir, const char* binDir, const char* hostName, string& msg,
                     UserProxyProcess*& proxy, const char* fileMode, QmDaemon* daemon = nullptr);

  // 0 at once for a job without cluster input files. Copying them is multicluster work that
  // is not built: logged, -1 with the reason in text.
  int copyLocalClusterInputFiles(Process* proxy, string& text);
  // Nothing while no copies were made (bits 0x2 and 0x4 clear); removing copies is not
  // built (logged, the bits stay so the copies are not forgotten).
  void deleteClusterFiles(string& text);

  // Live QmJob objects in this process (tests check that a job was deleted).
  static std::atomic<int> TEST_live;
};

#endif
