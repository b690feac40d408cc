// The accounting summary of qvsummary: reads job history files and prints report tables.
//
// qvsummary() reads every job of one history file (JobHistoryFile::readJobs) and keeps the
// steps that pass the filters; it accumulates across its calls, so the caller passes each
// file in turn and then calls display_lists() once, which prints the tables and forgets what
// was accumulated.
//
// Filters (an empty or null text filters nothing, a bound of 0 is no bound):
//   job level:  the user (the job credential's user), the UNIX group (its group), the job id
//               ("host.number"), the queue date within [startFrom, startTo] and the completion
//               date within [endFrom, endTo];
//   step level: the Qorvane group and the class of the step, and the allocated host: a step
//               passes when any machine it was given equals the host in its short or its long
//               form (no case).
// A job is kept when it passes its filters and has at least one step that passes; only the
// steps that pass count.
//
// Sections (keys of the tables; SUMMARY_SECTION_* bits): user, group, class, account, UNIX
// group, day ("YYYY-MM-DD"), week (ISO, "YYYY-Www") and month ("YYYY-MM") of the queue date in
// local time, job id, job name and allocated host (the step's first machine). A key that is
// empty prints as "(none)". A job counts once for each distinct key its kept steps give it.
//
// Reports (SUMMARY_REPORT_* bits): resource and the three throughput forms; numeric changes
// how times print. display_lists() prints, for each selected report (resource first, then
// throughput) and each selected section in bit order, one table:
//
//   <blank line>
//   <Report> by <Section>
//   <Section>          Jobs    Steps  <time columns>
//   <key>                 1        1  <times>          one row per key, in key order (bytes)
//   TOTAL                 2        2  <times>          every kept job and step once
//
// The key column is as wide as the longest key or heading (at least 16, at most width minus
// the other columns); a longer key is cut. Jobs and Steps are 8 wide; each time column is 15
// wide, right-aligned, two blanks before each number column.
//   resource:   "Job Cpu" (the steps' user plus system CPU) and "Starter Cpu" (the
//               starters' user plus system CPU); detail 3 adds "Wall Clock" (the steps'
//               completion minus start, for steps that started and completed).
//   throughput: for each of average, minimum, maximum that is selected, in that order, the
//               queue wait of the steps (start minus the job's queue date) and their run time
//               (completion minus start), headed "AvgQueue"/"AvgRun", "MinQueue"/"MinRun",
//               "MaxQueue"/"MaxRun"; only steps that started count (none: 0).
// Times print as hh:mm:ss (whole seconds, rounded), or with the numeric bit as plain seconds.
//
// With longForm the routine instead hands each kept job, as it reads it, to the job formatting
// function (format_job_long by default) and accumulates nothing; display_lists() then prints
// nothing.
//
// Thread safety: the accumulated tables are process-wide and guarded by a lock; a run is
// meant for one thread (the command's), and output goes to the FILE given.
#ifndef QV_API_SUMMARY_H
#define QV_API_SUMMARY_H

#include <cstdio>
#include <ctime>

class Job;

enum SummaryReport {
  SUMMARY_REPORT_NUMERIC = 1,
  SUMMARY_REPORT_RESOURCE = 2,
  SUMMARY_REPORT_AVGTHROUGHPUT = 4,
  SUMMARY_REPORT_MAXTHROUGHPUT = 8,
  SUMMARY_REPORT_MINTHROUGHPUT = 16,
  SUMMARY_REPORT_THROUGHPUT = 28,
  SUMMARY_REPORT_ALL = 31,
};

enum SummarySection {
  SUMMARY_SECTION_USER = 1,
  SUMMARY_SECTION_GROUP = 2,
  SUMMARY_SECTION_CLASS = 4,
  SUMMARY_SECTION_ACCOUNT = 8,
  SUMMARY_SECTION_UNIXGROUP = 16,
  SUMMARY_SECTION_DAY = 32,
  SUMMARY_SECTION_WEEK = 64,
  SUMMARY_SECTION_MONTH = 128,
  SUMMARY_SECTION_JOBID = 256,
  SUMMARY_SECTION_JOBNAME = 512,
  SUMMARY_SECTION_ALLOCATED = 1024,
  SUMMARY_SECTION_ALL = 2047,
};

// Prints one job (and its kept steps' details) to out.
using SummaryJobFormatter = void (*)(Job* job, FILE* out);

// The long-form block of one job: its id, name, owner, UNIX group, dates and, for each step,
// its id, class, group, account, first machine, state, times and CPU.
void format_job_long(Job* job, FILE* out);

// Reads file (empty or null: the configuration's HISTORY) and accumulates (or, with longForm,
// prints through fmt, null meaning format_job_long). detail is 2, or 3 for the wall-clock
// totals; width the widest line (210 by default, at least 80 is used). Returns the number of
// jobs kept; -1 when the file cannot be read (a line on standard error names it), -2 when no
// file is named and the configuration has no HISTORY.
int qvsummary(const char* file, SummaryJobFormatter fmt, int detail, const char* group, const char* unixGroup,
              const char* user, const char* jobClass, const char* allocated, const char* allocatedLong,
              const char* jobId, int reports, int sections, time_t startFrom, time_t startTo, time_t endFrom,
              time_t endTo, int width, int longForm);

// Prints the tables of what was accumulated to out (null: standard output) and starts over.
void display_lists(FILE* out = nullptr);

#endif
