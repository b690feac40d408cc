// Helper calls of the public interface that need no daemon: job and step identifiers, number
// checks and the central manager record the master keeps.
//
// Thread safety: reentrant; each call works on its arguments alone.
#ifndef QV_API_CALLS_H
#define QV_API_CALLS_H

// One job or step identifier: the job number, the step number (-1 for the whole job) and
// the host the job was submitted to.
struct PROC_ID {
  int job_number;
  int step_number;
  char* host;
};

// Parses one word of the form [host.]job[.step]. The host may hold dots: the last one or two
// dotted parts that are numbers are the job (and step) numbers. A word without a host names
// this machine (OfficialHostname). Returns a new record whose host text is its own (each call
// makes a new one; both stay valid until the caller frees them with free()), or null for a
// word that is no identifier (empty parts, no job number, a job number of 0 or less, numbers
// out of range).
PROC_ID* ConvertToProcId(const char* word);

// The decimal integer of text: optional blanks, an optional sign, digits, optional blanks.
// *err (when given) gets 0, or 1 for no digits or other characters, 2 for a value outside
// 32 bits (the result is then 0).
int atoi32x(const char* text, int* err);

// 1 when text is an optional sign followed by at least one decimal digit and nothing else.
int isint(const char* text);

// The name of the active central manager as the master noted it in dir/"Qorva_CM": at most
// its first 256 bytes, taken as they stand. A new malloc'ed text, or null when the file
// cannot be read.
char* read_cm_rec(const char* dir);

// Notes name as the active central manager in dir/"Qorva_CM": the name alone (no newline, at
// most its first 256 bytes), written to a new file of dir that is then renamed over the
// record (mode 0644), so a reader sees the old record or the new one, never a part. 0, or -1
// with errno when the record could not be written (the old one is left as it was).
int write_cm_rec(const char* dir, const char* name);

#endif
