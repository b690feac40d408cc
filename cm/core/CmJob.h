// cmJob: the negotiator's record of a job it holds steps of. Adds to the library job the two
// counters that decide when a finished job leaves: steps initialized and not yet terminated,
// and steps not yet completed.
//
// Thread safety: the counters change under the job's lock (lock()/unlock()); the process
// object's job path and inactive queue have their own locks.
#ifndef QV_CM_CMJOB_H
#define QV_CM_CMJOB_H

#include "qvapi/model/Job.h"

class cmJob : public Job {
 public:
  cmJob() = default;
  static Context* alloc();

  // A step of the job was initialized: the job is active again.
  void job_new();
  // A step ended; returns the steps still active. At 0 the job enters the inactive queue.
  int job_completed();
  // A step was terminated; the last one takes the job out of the job path.
  void job_terminated();

  int step_count = 0;
  int active_steps = 0;
  // When the job entered the inactive queue.
  time_t inactive_since = 0;
};

// Orders of jobs: against a string id key, and of two jobs, both by id text.
int job_id_compare(void* a, void* b);
int job_compare(void* a, void* b);

#endif
