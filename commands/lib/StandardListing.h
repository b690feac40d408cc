// The job query command's one-line-per-step tables (standard, extended and Gridframe), and
// the small text services every job listing uses: step status names, the identifier column,
// the length guard and the clamps that keep numbers inside fixed-width columns.
//
// The texts come back as owned strings (no shared buffers), so a long preemption text or
// host name cannot overflow anything.
//
// Thread safety: owned by the command's main thread (the collected rows are a process global).
#ifndef QV_COMMANDS_STANDARDLISTING_H
#define QV_COMMANDS_STANDARDLISTING_H

#include <cstdint>
#include <vector>

#include "commands/lib/QvqRecords.h"
#include "lib/string.h"

// Display modes of the job query command.
enum QvqDisplayMode { QVQ_NORMAL = 1, QVQ_EXTENDED = 2, QVQ_ANALYSIS = 4, QVQ_WLMSTAT = 64, QVQ_GRIDFRAME_MODE = 128 };

// One collected row of the standard or Gridframe listing.
struct QVQ_STATUS_LINE {
  int sort_class;
  int q_sysprio;
  int64_t queue_date;
  string text;
};

// The rows collected since the last DisplayQueryStatusLines.
extern std::vector<QVQ_STATUS_LINE> query_status_lines;

// The status text of a state code with the record flags; form 1 the long name, else the
// short code. *active is 1 for pending, starting and running; *inactive for the idle and
// hold names of the default row.
string GetStepStatus(int state, int flags, int form, int* active, int* inactive, const string& preemptText);

// host.job.step shortened to at most width characters ("-" marks each cut; a shortened
// result is exactly width long).
string CreateIdString(const QVQ_STEP* step, int width, int hostMax, int numberMax);

// text when it is shorter than n characters, else its first n (at most 4095).
string trunc_string(const char* text, int n);

int p_imax(int a, int b);
int z_imax(int a, int b);
double p_dmax(double a, double b);

// The Running On column: the first machine of a pending, starting or running step (without
// its domain unless keepDomain), "(alloc)" for an idle or held step that has machines, else
// empty.
string RunningOnText(const QVQ_STEP* step, bool keepDomain);

// Kind 1 the heading, 2 the underline, any other kind one step (printed at once in the
// extended mode, else collected into query_status_lines).
void DisplayStepStandard(int kind, const QVQ_STEP* step, int mode);

// The sort class of a step state (the order rows are listed in, higher first).
int sortClassOf(int state);
// Orders the collected rows (sort class and priority descending, queue date ascending; equal
// keys stay in answer order), prints them and empties the collection.
void DisplayQueryStatusLines();

#endif
