// The parser's entry points: qvparseM reads a job command file into a job, qvparseV checks
// that job against the configuration. Submission parses and verifies before it asks a schedd
// for anything, so a malformed file sends nothing; the user proxy re-parses a remote job's
// file the same way.
//
// The job comes back as a ParsedJob; it is turned into the data model's Job (Steps, StepVars,
// Nodes, Tasks, TaskVars, Credential) by the submission layer.
//
// Thread safety: reentrant; see Verify.h for the configuration.
#ifndef QV_JCF_PARSE_H
#define QV_JCF_PARSE_H

#include "qvapi/base/QvError.h"
#include "qvapi/jcf/ParsedJob.h"

class ConfigSet;

// Reads file into a new job (*job; the caller deletes it). files is reserved (null); flags
// is the caller's mode word (210). jobnum is the job number when the schedd has given one,
// else -1 ($(jobid) and $(stepid) then stay for expand_job_macros). submit_dir is the default
// initial directory; executable, when not null or empty, the default executable (else the
// file itself). remote is 1 for a re-parse of a job that came from another cluster.
// The credential is the calling process's: uid, gid and their names.
// Returns 0; on failure a non-zero value, *job null and *err a new chain of every refusal
// (the caller explains and deletes it).
int qvparseM(const char* file, ParsedJob** job, char** files, int flags, int jobnum,
             const char* schedd_host, ConfigSet* config, QvError** err, int reserved,
             const char* submit_dir, const char* executable, int remote);

// 0 when job is consistent with config (the configuration in force); else -1 and *err a new
// chain of every fault found.
int qvparseV(const ParsedJob* job, ConfigSet* config, QvError** err, int reserved);

#endif
