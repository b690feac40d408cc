// The job builder's job command file reader: fills the step records and the Build a Job form
// from a job command file (Restore), an NQS job script or a file of the Tovlan batch system, or
// from the builder's defaults file (Set Field Defaults).
//
// The library splits the file into statements (read_nqs_file for an NQS script, looked up by
// the NQS option names of keytab exactly as written; read_tovlan_file for every other kind,
// looked up by keyword after lower-casing). Each keyword's code (keytab's) chooses what the
// statement sets. While the first step is read ("live") each value is also shown in the form's
// field; the statements of later steps go to their records only. Every problem is reported per
// statement and the statement skipped; reading goes on.
//
// Thread safety: owned by the front end's event thread, as the BuilderJob it changes; the sorted
// keyword views are built once and immutable afterwards.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERREADER_H
#define QV_MONITOR_BUILDER_CORE_BUILDERREADER_H

#include <cstdio>

#include "qorva_monitor/builder/core/BuilderProc.h"
#include "qvapi/jcf/Keytab.h"

// The code a keyword falls back on when the table does not hold it; no statement knows it.
constexpr int kBuildUnknownKeyword = TOVLAN_KEYTAB_SIZE + 100;

// keytab's entry for a keyword (lower case, compared byte for byte), or null.
const KeytabEntry* build_find_keyword(const char* keyword);
// keytab's entry for an NQS option (exactly as written), or null.
const KeytabEntry* build_find_nqs(const char* option);

// Reads path into the builder. defaults 0 reads a job command file for Restore: the caller has
// started a new job, the statements fill the steps (a queue statement starts the next one), the
// file's script lines become the job's script and the first step is shown. defaults 1 reads the
// defaults file into the current step: only the statements before the first queue statement
// are applied. Returns 1 when the file was read and applied, 0 otherwise: 2539-131 when it
// cannot be opened, nothing more when the library cannot read it, 2512-005 when its script
// lines cannot be read (the statements already applied stay).
int build_restore(BuilderJob& job, const char* path, int defaults);

// Reports every line of f that is not a comment and holds characters outside ASCII
// (2539-159 with the line). The file is rewound; returns the number of such characters.
int nls_check_file(FILE* f);

// Restore from File without losing the job held: the steps are set aside, a new job is started
// (its job type kept) and the file read into it. On success the old steps are freed and 1
// returned. On failure the new steps are dropped, the old ones put back and shown again
// (Set_Fields), the error dialog "Error reading input file, <path>." is shown in the builder
// window and 0 returned.
int build_restore_job(BuilderJob& job, const char* path);

#endif
