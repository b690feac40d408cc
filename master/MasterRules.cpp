/*
 * Holds the master's decision rules as functions that work from their arguments and keep no state
 * between calls: option parsing, restart and heartbeat arithmetic, merging of results, daemon
 * command lines, environment checks and the administrator list. One pairing has to be kept:
 * splitAdminList preserves empty entries, and adminRecipients treats an empty entry as the end of
 * the list.
 */
#include "master/MasterRules.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "qvapi/config/Keyword.h"

// Takes at most five words after the program name. The switch looks only at the letter after the
// dash, so -dx counts as -d. On a bad word the result is -1 and out keeps what was set before it.
int parseMasterOptions(int argc, char** argv, MasterOptions& out) {
  out = MasterOptions();
  if (argc > 6) return -1;
  // background is cleared only by -f as the first word; further on, -f sets foreground alone.
  if (argc > 1 && strncmp(argv[1], "-f", 2) == 0) out.background = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] != '-') return -1;
    switch (a[1]) {
      case 'f': out.foreground = true; break;
      case 'C':
        // The following word is the configuration name; a trailing -C names nothing.
        if (i + 1 < argc) {
          out.hasConfigName = true;
          out.configName = argv[++i];
        }
        break;
      case 'd': out.startdDebug = true; break;
      case 'n': out.noDaemons++; break;
      case 'q': out.quiet = true; break;
      case 'r': out.restart++; break;
      case 't': out.terminal++; break;
      case 'v': out.printVersion = true; break;
      case 'V': out.versionAll++; break;
      default: return -1;
    }
  }
  return 0;
}

int capRestartsPerHour(int perHour, bool* reduced) {
  if (reduced) *reduced = perHour > 120;
  if (perHour > 120) return 120;
  return perHour < 0 ? 0 : perHour;
}

// 120 an hour gives 30000 ms; zero or less gives 32767 instead of a division by zero.
int restartIntervalMs(int perHour) { return perHour <= 0 ? 32767 : 3600000 / perHour; }

// The timeout is a count of heartbeats: inputs 0 and 0 give 300 and 1800, while 60 and 3 give 60
// and 180.
CmTimes cmTimes(int heartbeat, int timeoutIntervals) {
  CmTimes t;
  t.heartbeat = heartbeat;
  if (heartbeat < 1) {
    t.heartbeat = 300;
    t.heartbeatDefaulted = true;
  }
  if (timeoutIntervals < 1) {
    t.timeout = 6 * t.heartbeat;
    t.timeoutDefaulted = true;
  } else {
    t.timeout = timeoutIntervals * t.heartbeat;
  }
  return t;
}

int cmrIntervalFor(bool primary, bool alternate, const CmTimes& t, int current) {
  if (primary) return t.heartbeat;
  if (alternate) return t.timeout;
  return current;
}

// 1 stands for no result yet, 0 gives way only to a negative value, and anything else stays. Over
// 0, 5, -2, -3 combineResults gives -2; an empty list gives 1.
int combineResult(int sofar, int value) {
  if (sofar == 1) return value;
  if (sofar == 0) return value < 0 ? value : 0;
  return sofar;
}

int combineResults(const std::vector<int>& values) {
  int r = 1;
  for (int v : values) r = combineResult(r, v);
  return r;
}

// Only the startd gets -C before -c, and only it can get -d.
std::vector<string> daemonArgv(bool isStartd, const char* name, const char* comm, const char* cValue,
                               bool startdDebug) {
  std::vector<string> v = {name, "-f"};
  bool withC = cValue != nullptr && *cValue != '\0';
  if (isStartd) {
    if (startdDebug) v.push_back("-d");
    if (withC) {
      v.push_back("-C");
      v.push_back(cValue);
    }
    v.push_back("-c");
    v.push_back(comm);
  } else {
    v.push_back("-c");
    v.push_back(comm);
    if (withC) {
      v.push_back("-C");
      v.push_back(cValue);
    }
  }
  return v;
}

bool mallocTypeAccepted(const char* malloctype, const char* qvMalloctype) {
  if (malloctype == nullptr || *malloctype == '\0') return true;
  return qvMalloctype != nullptr && strcmp(malloctype, qvMalloctype) == 0;
}

bool ldrCntrlAccepted(const char* ldrCntrl) {
  if (ldrCntrl == nullptr || *ldrCntrl == '\0') return true;
  return strcasecmp(ldrCntrl, "large_page_data=y") != 0 && strcasecmp(ldrCntrl, "large_page_data=m") != 0;
}

string deathText(const char* name, const char* host, int waitStatus, bool withRestart) {
  char buf[512];
  const char* tail = withRestart ? ", attempting to restart" : "";
  if (deathSignal(waitStatus) != 0)
    snprintf(buf, sizeof buf, "\"%s\" on \"%s\" died due to signal %d%s", name, host, deathSignal(waitStatus), tail);
  else
    snprintf(buf, sizeof buf, "\"%s\" on \"%s\" exited with status %d%s", name, host, exitStatusOf(waitStatus), tail);
  return string(buf);
}

namespace {
bool cleanName(const string& n) {
  if (n.length() == 0) return false;
  for (const char* p = n.c_str(); *p; p++)
    if (isspace(static_cast<unsigned char>(*p)) || iscntrl(static_cast<unsigned char>(*p))) return false;
  return true;
}
}  // namespace

// For the entries op1, "x y", op2, an empty one and op3 the result is "op1 op2 ", with "x y" put
// in dropped and op3 not reached.
string adminRecipients(const std::vector<string>& admins, std::vector<string>* dropped) {
  string out;
  if (admins.empty() || admins[0].length() == 0) return out;
  for (const string& a : admins) {
    if (a.length() == 0) break;
    if (!cleanName(a)) {
      if (dropped) dropped->push_back(a);
      continue;
    }
    out += a;
    out += " ";
  }
  return out;
}

std::vector<string> splitAdminList(const string& text) {
  std::vector<string> out;
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '\0') return out;
  for (;;) {
    const char* comma = strchr(p, ',');
    string piece = comma ? string(p, static_cast<int>(comma - p)) : string(p);
    std::vector<string> words = Keyword::listWords(piece.c_str());
    // A piece without words is kept as an empty string, so with "a,,b" adminRecipients stops after
    // a.
    if (words.empty()) out.push_back(string());
    for (const string& w : words) out.push_back(w);
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

// mode must carry the file type bits as well as the permissions. A regular file owned by uid 0
// with 0644 passes, and with 0664 it does not.
bool runControlFileTrusted(unsigned mode, unsigned owner, unsigned adminUid) {
  if (!S_ISREG(mode)) return false;
  if (owner != 0 && owner != adminUid) return false;
  return (mode & (S_IWGRP | S_IWOTH)) == 0;
}
