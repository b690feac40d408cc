// The master's rules that depend on nothing but their inputs: the command line, the timer
// periods derived from the configuration, the combining of per-daemon results, the daemon
// argument vectors, the environment checks and the death descriptions. Kept apart from the
// process object so each can be checked on its own.
//
// Thread safety: stateless functions; thread-safe.
#ifndef QV_MASTER_MASTERRULES_H
#define QV_MASTER_MASTERRULES_H

#include <vector>

#include "lib/string.h"

// What the command line asked for.
struct MasterOptions {
  bool background = true;     // no leading "-f": fork and detach
  bool foreground = false;    // "-f" anywhere
  bool startdDebug = false;   // "-d"
  int noDaemons = 0;          // count of "-n"
  bool quiet = false;         // "-q"
  int restart = 0;            // count of "-r"
  int terminal = 0;           // count of "-t"
  bool printVersion = false;  // "-v"
  int versionAll = 0;         // count of "-V"
  bool hasConfigName = false;
  string configName;  // the word after "-C"
};

// Reads argv[1..argc-1]. Only the character after the hyphen counts ("-foo" is "-f"). Returns
// 0, or -1 when the line must be refused with the usage line: more than five arguments, a
// word without a leading hyphen, or an unknown letter.
int parseMasterOptions(int argc, char** argv, MasterOptions& out);

// Restart budget: RESTARTS_PER_HOUR is capped at 120 (reduced is set when it was lowered).
// The restart timer's period in milliseconds: 3600000 / n, or 32767 for n = 0.
int capRestartsPerHour(int perHour, bool* reduced);
int restartIntervalMs(int perHour);

// Central-manager heartbeat interval (seconds, 300 when below 1) and time-out (in heartbeat
// intervals, 6 when below 1), as seconds.
struct CmTimes {
  int heartbeat = 0;
  int timeout = 0;
  bool heartbeatDefaulted = false;
  bool timeoutDefaulted = false;
};
CmTimes cmTimes(int heartbeat, int timeoutIntervals);
// The heartbeat timer's period in seconds: the heartbeat interval on the primary, the time-out
// on an alternate, otherwise unchanged.
int cmrIntervalFor(bool primary, bool alternate, const CmTimes& t, int current);

// Combines one daemon's result into the running result (which starts at 1): the first
// negative value wins, else any 0, else 1.
int combineResult(int sofar, int value);
int combineResults(const std::vector<int>& values);

// The argument vector of a daemon (argv[0] is its name). cValue empty: no "-C".
//   other kinds: name -f -c comm [-C value]
//   the startd:  name -f [-d] [-C value] -c comm
std::vector<string> daemonArgv(bool isStartd, const char* name, const char* comm, const char* cValue, bool startdDebug);

// MALLOCTYPE set and not empty must equal QV_MALLOCTYPE exactly (null = unset). true = accepted.
bool mallocTypeAccepted(const char* malloctype, const char* qvMalloctype);
// LDR_CNTRL must not be "large_page_data=y" or "large_page_data=m" (case ignored).
bool ldrCntrlAccepted(const char* ldrCntrl);

// The death of a daemon as the log and the obituary say it, from the raw wait status.
// withRestart adds ", attempting to restart". No line end.
string deathText(const char* name, const char* host, int waitStatus, bool withRestart);
// The low seven bits: the signal that ended the process (0 = it exited).
inline int deathSignal(int waitStatus) { return waitStatus & 0x7f; }
inline int exitStatusOf(int waitStatus) { return (waitStatus >> 8) & 0xff; }

// The administrators as mail recipients: every name up to the first empty one, each followed
// by one blank. A name with blanks or control characters is dropped (and reported in
// dropped). "" when the list is empty or its first name is empty.
string adminRecipients(const std::vector<string>& admins, std::vector<string>* dropped);

// Whether the administrator's run-control file may run as root: a regular file owned by root
// or by the administrative account (adminUid), not writable by group or others.
bool runControlFileTrusted(unsigned mode, unsigned owner, unsigned adminUid);

// The administrator list as written: entries between commas keep their place even when
// empty (",bob" has an empty first entry); blanks inside an entry separate further names.
std::vector<string> splitAdminList(const string& text);

#endif
