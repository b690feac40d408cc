// qvdbconvert: carries a schedd's queued jobs across an upgrade. Run in the schedd's spool
// directory while the schedd is stopped, it reads every job of "job_queue" through JobQueue
// (as schedd jobs, QmJob), optionally rewrites the OpSys tests of their requirements and
// preferences, stores them into a new queue "job_queue_out", then moves "job_queue" aside to
// "job_queue_in", "job_queue_out" into place as "job_queue", and "history" to "history_in".
//
// The run never touches the queue it reads: job_queue is opened to be read only, so
// job_queue_in is the queue as the schedd left it, and -d (which only prints the jobs)
// changes no file and no mode.
//
// Nothing is lost on the way: a job_queue_out left from an earlier run, and the backups of an
// earlier run (job_queue_in.dir, job_queue_in.pag, history_in: this run would write over
// them), are refused, naming them, before anything is read; a job that cannot be stored ends
// the run before any file moves (the partial job_queue_out is removed); a failed move leaves
// the old queue where it was (a failed ".pag" rename renames its ".dir" back, and a failed
// move of the new queue into place moves the old one back). Each of these ends with status 1.
// A queue that cannot be opened (missing, or held by a running schedd) ends with status 231
// before anything moves.
//
// Thread safety: owned by the program's one thread.
#ifndef QV_SCHEDD_DBCONVERT_H
#define QV_SCHEDD_DBCONVERT_H

#include <cstdio>
#include <functional>

#include "lib/string.h"

class Job;

namespace dbconvert {

// The release a queue comes from and the one it is converted to, as the texts show them.
constexpr const char* kPreviousRelease = "0.9.0.0";
const char* currentRelease();

constexpr int kCannotOpen = 231;

// Every OpSys test of expr (OpSys, blanks, one of != < <= > >= == =< =>, blanks, a quoted
// literal) gets replacement (a quoted text) as its right side; a name that only ends in OpSys,
// a single "=", and a right side that is not quoted are left alone. A literal without its
// closing quote is replaced up to the end. *count (when given) gets the number of rewrites.
string convertOpSys(const string& expr, const string& replacement, int* count = nullptr);
// Rewrites the requirements and preferences of every node of every step of job.
void makeCompatible(Job* job, const string& replacement);

// What the conversion changes in a job before it is stored: the OpSys tests (when replacement
// is not empty), a negative queue key becomes the job number, and the "waiting to be added"
// mark is cleared.
void prepareJob(Job* job, const string& replacement);

struct Options {
  string opsys;               // the -o value, unquoted ("" none)
  bool display = false;       // -d: print the jobs of the input queue only
  bool displayAfter = false;  // -D: convert, then print the jobs of the converted queue
};

// What the run does to files and where it prints jobs (tests replace them).
struct Hooks {
  std::function<int(const char* from, const char* to)> rename;  // null: ::rename
  std::function<bool(Job* job)> storeFails;                     // null: no store fails
  FILE* jobs = nullptr;                                         // -d and -D print the jobs here (null: stderr)
};

// Renames old.dir to new.dir, then old.pag to new.pag (a failure there renames the ".dir"
// back); message 15 for a failure. 0 done, -1 not (nothing moved).
int renameFiles(const char* oldBase, const char* newBase, const Hooks& hooks);

// The whole run in the current directory, messages on the default printer. The exit status.
int run(const Options& options, const Hooks& hooks);

// The program: options, then run(). The exit status.
int qvdbconvertMain(int argc, char** argv);

}  // namespace dbconvert

#endif
