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
