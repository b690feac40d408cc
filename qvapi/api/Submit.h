// Submission of a job command file: qv_submit_xtnd. (write_stdin and rm_temp_file, for a job
// typed on standard input, are in qvapi/files/SafeOpen.h.)
//
// qv_submit_xtnd, in this order:
//   1. reads and verifies the file against the configuration in force, once; any refusal
//      returns at once and nothing is sent to any daemon;
//   2. chooses the schedd: this machine's when it runs one, else the first public schedd the
//      local master names (GetScheddList);
//   3. when no step's texts name $(jobid), $(stepid) or $(schedd_host) and nothing is to be
//      prepared (submitPrepared), the job is the same whatever number it gets: it goes unnumbered (SubmitJob, the conversation of 4.), and
//      the schedd's first answer also carries the host and number it gave the job, which the
//      job then carries. A schedd that does not know SubmitJob closes the connection at it:
//      the job then takes steps 3a and 4 on a new connection (the schedd stores a job only
//      after its first answer, so a job that got none is not queued there);
//   3a. otherwise asks it for a job number (GetJobid): its host name (or "Drained") and the
//      number (-1 = refused);
//   4. fills that host and number into the job it verified ($(jobid), $(stepid) and
//      $(schedd_host); the file is not read again, so the job sent is the job verified) and
//      sends it on the same connection (JobArrived):
//        the Job; ack 1 or 0; one file per executable (batch jobs only); the job command file
//        flag 1 and the job command file; ack 1, 0, or 2 followed by the schedd's text; the
//        exported-credential record (an int 0: no credentials are exported here);
//      the records up to the job command file go in one flight and both answers are read
//      after it (the schedd reads the same records in the same order either way), so the
//      job costs one round trip after the job number's, and by SubmitJob one in all;
//   5. when the connection breaks after everything was sent and before the schedd's second
//      answer, the schedd may have queued the job: it is asked (a job query for that job,
//      tried again until the connect time-out has passed) and its queue decides: queued is a
//      submission (0), absent a failure; no answer at all gives SUBMIT_OUTCOME_UNKNOWN;
//   6. on any failure *err receives the chain of what went wrong (the submit command prints
//      its own "2512-051 This job has not been submitted" after it, or for
//      SUBMIT_OUTCOME_UNKNOWN its own line saying how to look for the job).
//
// A job for other clusters names them in QV_CLUSTER_LIST (qvsubmit -X; it wins) or in the
// file's cluster_list. It carries its cluster information (the clusters asked for, a metric
// request for two or more names or "any", this cluster as submitting and sending cluster,
// the submitting user) and the port this call waits on, and goes to the local schedd as any
// job; the schedds route it. Once the schedd has taken it, the call waits
// (REMOTE_COMMAND_WAIT) for the outcome: information texts ("Job ... assigned to ...") come
// first and become informational entries of *err in order, then the outcome, whose result is
// the call's (0 submitted there; negative the reason it was not, its text an error entry).
// No outcome in time gives SUBMIT_OUTCOME_UNKNOWN. Without a multicluster in force such a
// job is refused (SUBMIT_NOT_ROUTABLE) before anything is sent.
//
// Thread safety: reentrant; the calls share nothing but the configuration in force.
#ifndef QV_API_SUBMIT_H
#define QV_API_SUBMIT_H

#include <functional>

#include "lib/string.h"
#include "qvapi/base/QvError.h"

class Job;

// What a submission leaves for its caller besides the job: the schedd that took it.
// Thread safety: owned by the caller.
class JobManagement {
 public:
  JobManagement(Job* job, const char* scheddHost);
  ~JobManagement();
  JobManagement(const JobManagement&) = delete;
  JobManagement& operator=(const JobManagement&) = delete;

  Job* job() const { return job_; }
  const string& scheddHost() const { return scheddHost_; }

 private:
  Job* job_;  // one reference
  string scheddHost_;
};

// Results of qv_submit_xtnd (besides 0).
enum SubmitResult {
  SUBMIT_OK = 0,
  SUBMIT_BAD_FILE = -1,       // the file was refused; nothing was sent
  SUBMIT_NO_SCHEDD = -2,      // no schedd could be reached or named
  SUBMIT_NO_JOB_NUMBER = -3,  // the schedd is drained or gave no number
  SUBMIT_REFUSED = -4,        // the schedd refused the job
  SUBMIT_SEND_FAILED = -5,    // the conversation broke off (the job may be incomplete there)
  SUBMIT_NOT_ROUTABLE = -6,   // a job for other clusters without a multicluster in force
  // Everything was sent, the answer was lost, and the schedd did not answer again within the
  // connect time-out: the job may or may not be queued (*job is set; see below).
  SUBMIT_OUTCOME_UNKNOWN = -7,
};

// Submits file. On 0: *job (when given) holds the job with its schedd host, number and steps
// (one reference, the caller's) and *jm (when given) a new JobManagement the caller deletes.
// On failure: a SubmitResult < 0, *job and *jm null and *err a new chain the caller deletes;
// for SUBMIT_OUTCOME_UNKNOWN *job holds the job as numbered, so the caller can name it.
// monitor_program, monitor_arg, llpp_parms are reserved (null); job_version is 10;
// submit_flags is 1 (the job command file travels with the job).
int qv_submit_xtnd(const char* file, JobManagement** jm, Job** job, const char* monitor_program,
                   const char* monitor_arg, int job_version, const char* llpp_parms, QvError** err, int submit_flags);

// qv_submit_xtnd with prepare run on the numbered job before it is sent (the reservation
// calls mark its steps with it); for the library's own calls.
int submitPrepared(const char* file, JobManagement** jm, Job** job, QvError** err,
                   const std::function<void(Job&)>& prepare);

// Runs on the job right before JobArrived or SubmitJob sends it; for tests that need fixed
// bytes.
void TEST_set_submit_job_hook(std::function<void(Job&)> hook);

#endif
