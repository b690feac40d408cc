// The job builder's writer: the steps of a BuilderJob as a job command file, and the
// submission of a job the builder wrote or of an existing file.
//
// The file is a Korn shell script. Line 1 is "#!/bin/ksh"; then the job-wide statements of the
// first step (job_name, cluster_list); then per step, from First_Proc along next, its
// statements in a fixed order, each "# @ keyword = value", closed by "# @ queue" and an empty
// line; after the last step one more empty line and the first step's script lines as stored.
// A field that is none writes nothing: no keyword is ever written with an empty value. The
// keywords and their spelling (the capitalised Cpu_Limit and its siblings included) are the
// contract with the library's parser (jcf_read_for_submit) and with the builder's reader:
// every text written here is read back unchanged by both, apart from what the cluster refuses
// to run (Gridframe steps, cluster_list) where that is not configured.
//
// Writing never cuts a file silently: every write, the flush and the close are checked, and a
// value that holds a line end (which would add statements of its own) stops the save before
// the file is touched, with an error dialog naming the keyword.
//
// Thread safety: owned by the front end's event thread, as the BuilderJob it reads.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERWRITER_H
#define QV_MONITOR_BUILDER_CORE_BUILDERWRITER_H

#include <string>

#include "qorva_monitor/builder/core/BuilderProc.h"

// What cmdSaveJob did.
enum BuilderSaveResult {
  BUILD_SAVE_FAILED = -1,  // nothing written (or the file is incomplete): its error dialog shown
  BUILD_SAVE_WRITTEN = 0,  // the whole job is in the file
  BUILD_SAVE_ASKED = 1,    // the job has errors: the user was asked, the answer saves (or not)
};

// Writes the whole job to path (created with mode 0666 less the creation mask, or truncated).
// quiet 0 is the user's Save: with found_errors set it first asks "Continue Save" (when the
// Prompt setting is on; the answer Yes saves again, No saves nothing) and at the end reports
// "File ... was written."; quiet 1 (the temporary files of Submit and View) does neither. A
// failure to open shows 2539-101, a failure to write, flush or close 2539-102; the current step
// stays the one it was.
int cmdSaveJob(BuilderJob& job, const char* path, int quiet);
// The same onto an open descriptor (the caller's own temporary file); path names it in the
// messages. The descriptor is closed in every case.
int cmdSaveJobToFd(BuilderJob& job, int fd, const char* path, int quiet);

// Makes the builder's temporary job file "/tmp/CON<pid>.<n>.cmd": the first n from 0 whose
// file can be created new (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600; an existing name, a link
// included, is passed over). Returns the open descriptor with *path set, or -1 (errno set).
int builder_temp_file(std::string* path);

// Submit: writes the job to a new temporary file and submits it (cmdSubmit quiet 1, temporary
// 1). When the writing found errors (found_errors) it first asks "Continue Submit"; No removes
// the temporary file and submits nothing. A file that could not be written in full is removed
// and nothing is submitted. Returns the temporary file's name, "" when none was made.
std::string cmdBuildJob(BuilderJob& job);

// The submit command line for path: "qvsubmit" and the path as one shell word; for a file not
// the builder's own (temporary 0) "qvsubmit -X <cluster> <path>" when submit_cluster is set.
std::string builder_submit_line(const BuilderJob& job, const char* path, int temporary);
// Runs the submit command for path through the form's runner (quiet 0 first reports
// "Submitting ..."); temporary 1 marks the builder's own file, removed when the command ends.
void cmdSubmit(BuilderJob& job, const char* path, int quiet, int temporary);

#endif
