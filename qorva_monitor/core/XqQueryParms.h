// The job selection: the Select menu's thirteen selections (JobSelectionParameters 0..12) and
// the texts typed for them, turned into the request the job query sends (QuParms) and the
// filters the job list applies to the rows (the owner and group patterns); the words that
// describe the selection; and the two pattern routines the selections and list filters use.
//
// A selection text that begins with "(" is an extended regular expression; any other text is
// a list of blank-separated words. The lists have no fixed size limits.
//
// Thread safety: owned by the front end's event thread; the selection state is plain globals.
#ifndef QV_MONITOR_CORE_XQQUERYPARMS_H
#define QV_MONITOR_CORE_XQQUERYPARMS_H

#include <functional>
#include <vector>

#include "lib/string.h"

// The request flags of QuParms.
constexpr int XQ_QUERY_ALL = 1;
constexpr int XQ_QUERY_STEPS = 4;
constexpr int XQ_QUERY_USERS = 8;
constexpr int XQ_QUERY_HOSTS = 64;

// One job or step id of a selection; step_number < 0 stands for the whole job.
struct XqProcId {
  int job_number = 0;
  int step_number = -1;
  string host;
};

struct XqQueryParms {
  // XQ_QUERY_*. 0 (nothing selected yet) asks for every job. XQ_QUERY_HOSTS with no host
  // (a machine pattern that matched no machine) asks for nothing: the job list shows no jobs.
  int flags = 0;
  std::vector<string> users;
  std::vector<string> hosts;
  std::vector<XqProcId> procs;
};

extern XqQueryParms QuParms;
// The ids of QuParms.procs as the request carries them: host.job.step, or host.job.
extern std::vector<string> QuParms_procstring;
// The group pattern of selections 10 to 12.
extern string JobGroupCompareString;

extern int JobSelectionParameters;
extern string JobUserSelectionString;
extern string JobHostSelectionString;
extern string JobGroupSelectionString;
extern string JobSelectionString;

// The names of the whole machine list (kept by the machine list refresh), matched by a machine
// pattern and used to complete host names.
extern std::vector<string> MachineList;

// The step number of the job list's row of job number job whose step name is stepName, or -1
// when there is none. Installed by the job list; the default knows no rows.
using XqStepLookup = std::function<int(int job, const char* stepName)>;
extern XqStepLookup xq_step_number_of;

// Empties QuParms and the id texts.
void xq_clear_query_parms();

// Builds the request of the current selection code from text. 1 usable, 0 not (the caller
// keeps its old list; the list the code replaces has been dropped).
int cmdParseQueryParms(const char* text);
// Describes the current selection in the message area.
void cmdShowQueryParms();

// text with every job id that ends in a step name ("host.12.mystep") given its step number
// instead, looked up with xq_step_number_of; an id whose step is not found is left out. Every
// word is followed by one blank.
string convert_stepname(const char* text);

// 0 when text matches pattern (extended, no sub-matches), 1 when not, the compile error code
// (reported, 2539-086) for a pattern that does not compile.
int regmatch(const char* text, const char* pattern);
// 0 for a pattern that compiles, else the compile error code (reported with the system's text,
// 2539-087, or by number when there is none).
int regcheck(const char* pattern);

#endif
