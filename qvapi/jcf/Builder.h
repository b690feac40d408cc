// Turns the statements of a job command file into a ParsedJob: statements before a queue
// statement apply to that step, and each new step starts as a copy of the one before it (its
// step name excepted, so that two steps never share a name by accident). Values are checked
// here, statement by statement; what needs the whole job or the configuration is checked by
// verify_parsed_job.
//
// Macros: $(home), $(host), $(domain), $(user), $(jobid), $(stepid), $(job_name),
// $(step_name), $(executable) and $(schedd_host) may appear in the file names and texts of a
// step. They are expanded when the step is queued; $(jobid) and $(stepid) only when the job
// number is known, $(schedd_host) when the number or the schedd is (else they stay for
// expand_job_macros). Any other $(name) is refused, so a misspelt macro cannot send output to
// a file named after the typo.
//
// Thread safety: reentrant.
#ifndef QV_JCF_BUILDER_H
#define QV_JCF_BUILDER_H

#include <ctime>

#include "lib/string.h"
#include "qvapi/jcf/JcfError.h"
#include "qvapi/jcf/ParsedJob.h"
#include "qvapi/jcf/Reader.h"

struct BuildContext {
  string file;          // the job command file's path, as named in messages
  string user, home;    // the submitting user
  string host, domain;  // the submitting machine
  string schedd_host;
  int jobnum = -1;    // -1 while the schedd has not numbered the job
  string submit_dir;  // the default initial directory; a relative one is taken below it
  int umask = -1;     // the submitter's file creation mask: a step's that gives none (-1: 0)
  string executable;  // the default executable; the job command file itself when empty
  time_t now = 0;     // for start dates without a day
};

// Fills job from file. Returns 0, or -1 with every refusal recorded in errors (job then holds
// what was read, but must not be used).
int build_parsed_job(const JcfFile& file, const BuildContext& ctx, ParsedJob& job, JcfErrors& errors);

// Expands $(jobid), $(stepid) and $(schedd_host) in every step's texts once the job number and
// its schedd are known.
void expand_job_macros(ParsedJob& job, const string& schedd_host, int jobnum);

// Whether a step's texts still hold $(jobid), $(stepid) or $(schedd_host), the macros
// expand_job_macros fills in: when none does, the job is the same whatever number and schedd
// it gets, and the schedd may number it itself.
bool job_macros_waiting(const ParsedJob& job);

#endif
