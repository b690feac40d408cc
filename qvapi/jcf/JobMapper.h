// Turns a ParsedJob into the job data model and back into the view verification works on.
//
// A step becomes one Step with its StepVars and one Node. A serial (or Gridframe) step's node
// runs one plain task; a parallel step's node runs a master task (one instance, which never
// consumes ConsumableCpus: it only starts the others) and a parallel task whose instances
// are the step's tasks. Network statements become the step's adapter requirements; the
// task geometry is kept as its text. Everything is copied: the model job shares nothing with
// the ParsedJob.
//
// Thread safety: reentrant; the job made is owned by the caller.
#ifndef QV_JCF_JOBMAPPER_H
#define QV_JCF_JOBMAPPER_H

#include "lib/string.h"
#include "qvapi/jcf/ParsedJob.h"
#include "qvapi/model/Job.h"

struct JobMapContext {
  string submit_host;  // the machine the job is submitted from
  string schedd_host;  // "" while no schedd has been chosen
  int jobnum = -1;     // -1 while the schedd has not numbered the job
  string submit_dir;
  string home;  // the caller's home directory
};

// A new job (one reference held by the caller) holding every step of parsed.
Job* parsed_to_job(const ParsedJob& parsed, const JobMapContext& ctx);

// The task geometry as written in a job command file: "{(0,1) (2,3)}"; "" for none.
string format_task_geometry(const std::vector<std::vector<int>>& groups);

// Replaces in view the values the configuration checks look at with those the model job
// holds now (class, group, limits, names, expressions, dependencies, resources, the
// caller's user and group), keeping the view's lines and its record of which statements were
// given. view must have as many steps as job; returns -1 (view unchanged) otherwise.
int overlay_job_on_view(Job& job, ParsedJob& view);

// A view made from the model job alone, for a job that carries no job command file text:
// no lines are known (refusals name line 0), and node and task counts are taken as given
// when the model holds them.
void job_to_view(Job& job, ParsedJob& view);

#endif
