// The parser's entry points: qvparseM reads a job command file into the data model's Job,
// qvparseV checks such a job against the configuration. Submission parses and verifies
// before it asks a schedd for anything, so a malformed file sends nothing; the user proxy
// re-parses a remote job's file the same way.
//
// Thread safety: reentrant; see Verify.h for the configuration.
#ifndef QV_JCF_PARSE_H
#define QV_JCF_PARSE_H

#include "qvapi/base/QvError.h"
#include "qvapi/jcf/ParsedJob.h"

class ConfigSet;
class Job;

// Reads file into a new job (*job, holding one reference the caller releases with rel_ref):
// its steps with their StepVars, nodes, tasks and TaskVars, the caller's Credential (uid,
// gid and their names, taken from the process, never from the file) and the file's text.
// files is reserved (null); flags is the caller's mode word (210). jobnum is the job number
// when the schedd has given one, else -1 ($(jobid) and $(stepid) then stay for
// expand_job_macros). schedd_host names the schedd when known. submit_dir is the default
// initial directory; executable, when not null or empty, the default executable (else the
// file itself). remote is 1 for a re-parse of a job that came from another cluster.
// Returns 0; on failure a non-zero value, *job null and *err a new chain of every refusal
// (the caller explains and deletes it).
int qvparseM(const char* file, Job** job, char** files, int flags, int jobnum, const char* schedd_host,
             ConfigSet* config, QvError** err, int reserved, const char* submit_dir, const char* executable,
             int remote);

// 0 when job is consistent with config (the configuration in force); else -1 and *err a new
// chain of every fault found. The values checked are the job's own, as they are now; the
// lines named in refusals come from the job command file text the job carries, and the file
// named is the one qvparseM read the job from (a job that did not come from qvparseM in this
// process is named by its job command file's job name, or "job command file").
int qvparseV(Job* job, ConfigSet* config, QvError** err, int reserved);

// A submission's two steps, which read the file once. jcf_read_for_submit reads file before
// any schedd is asked ($(jobid), $(stepid) and $(schedd_host) wait) and verifies it against
// config: 0 with *job set (the caller deletes it), else -1, *job null and *err a new chain of
// every refusal. Once schedd_host has numbered the job, jcf_numbered_job fills the waiting
// macros in (job is changed) and makes the model job of what was verified, the same job
// qvparseM with that number and schedd gives for the same text: one reference, the caller's.
// A file changed on disk in between changes nothing: the job sent is the job checked.
int jcf_read_for_submit(const char* file, ParsedJob** job, ConfigSet* config, const char* submit_dir, QvError** err);
Job* jcf_numbered_job(ParsedJob& job, const char* schedd_host, int jobnum, const char* submit_dir);

// The same two steps with the parser's own view of the job (one ParsedStep per step, with the
// line of every statement): what qvparseM and qvparseV are built on, for callers that need
// the lines themselves.
int jcf_parse_file(const char* file, ParsedJob** job, int jobnum, const char* schedd_host, const char* submit_dir,
                   const char* executable, QvError** err);
int jcf_verify_parsed(const ParsedJob* job, ConfigSet* config, QvError** err);

#endif
