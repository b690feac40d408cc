// The helpers every command shares: the words after an option as host, word and identifier
// lists, the textual step and job lists the interface takes, the central manager record, the
// ASCII check of the command line, the -X cluster list, the exit status and the fatal exits.
//
// Lists are null-terminated malloc'ed arrays of strdupx'ed texts; the caller frees the texts
// and the array with free (FreeStrings does both). Messages go to the default printer with the
// command's program name (MyName) as their first argument.
//
// Thread safety: owned by the command's main thread (MyName and the exit status are process
// globals).
#ifndef QV_COMMANDS_CMDHELPERS_H
#define QV_COMMANDS_CMDHELPERS_H

#include <cstdio>
#include <vector>

#include "lib/string.h"
#include "qvapi/api/Calls.h"
#include "qvapi/api/Helpers.h"

class QvCluster;

// The command's name as its messages show it; each main sets it before any helper runs.
extern string MyName;

// Room of a new list and the growth step once it is full.
constexpr int kListInitial = 128;
constexpr int kListGrowth = 32;

// Word cursor: *cursor points into a null-terminated word vector and is moved past every word
// a collector takes. The collectors stop at a null word or at a word that begins with "-"
// (left under the cursor). A cursor on a null word gives null with no message; a cursor on an
// option word an empty list (count 0). Null after 2512-010 when memory runs out.
char** GetHosts(char*** cursor);  // names normalised by adjustHostName
char** GetHosts2(char*** cursor, int* count);
char** GetStrings(char*** cursor);  // words as given
char** GetStrings2(char*** cursor, int* count);

// Identifier words into a PROC_ID array ending with a job number of 0 (each host is the
// parser's own text; FreeProcs frees them). GetProcs converts every remaining word, option
// words included; GetProcs2 stops at a word beginning with "-". 1 on success; 0 after
// 2512-232 (a word that is no identifier) or 2512-010, with *out null.
int GetProcs(char*** cursor, PROC_ID** out);
int GetProcs2(char*** cursor, PROC_ID** out, int* count);
void FreeProcs(PROC_ID* procs);

// "host.job" for whole jobs and "host.job.step" for steps. Entries with a negative job, no
// host, a host of 256 characters or more, or a step below -1 are left out. 1 with both lists
// made; 0 (lists null) for an empty array or after 2512-010.
int CreateSteplistJoblist(char*** steps, char*** jobs, const PROC_ID* procs);
int CreateSteplistJoblist2(char*** steps, char*** jobs, const PROC_ID* procs, int* stepCount, int* jobCount);

void FreeStrings(char** list);

// dir/"Qorva_CM" opened with mode under umask 022; null for a null dir, a path of 4096 bytes
// or more, or a failed open.
FILE* OpenCmFile(const char* dir, const char* mode);
// At most the first 256 bytes of the record, taken as they stand (a line end stays). A new
// malloc'ed text, or null when the file cannot be read.
char* ReadCmRec(const char* dir);

// The first nonzero nls_verify_string result over argv[0..argc), else 0.
int NLS_CommandLineCheck(int argc, char** argv, const char* program);

// The cluster names after -X, stripped, each once in first-seen order. "all" adds the
// multicluster's own name and every member usable both ways, when cluster (may be null) has
// the multicluster set. "any" prints the reserved-word message and exits with status 1.
void GetClusters(char*** cursor, const QvCluster* cluster, std::vector<string>& names);

// The whole word w as a decimal int: true with out set; false for null, empty, trailing text
// or a value outside int (out unchanged).
bool WholeInt(const char* w, long& out);

void set_rc(int rc);
int get_rc();

[[noreturn]] void InternalErrors();  // 2512-176, status 1
[[noreturn]] void OutOfMemory();     // 2512-010, status 1
void NewLine();
void PrintBlankSpaces(int n);

#endif
