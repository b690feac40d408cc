/*
 * Turns startd answers about running job steps into printed text, by two routes that share the
 * same helpers. ProcessWlmStat puts one question to one host, while ProcessJobsForWlmStat first
 * fetches jobs from the central manager and then questions the machines of each running step in
 * turn. Both send their queries through ask, sort the outcome by returned object, count and error
 * code, and hand a good answer to DisplayWlmStatInfo. Answers stay with the query object, so they
 * are printed before freeObjs is called.
 */
#include "commands/lib/WlmListing.h"

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/Query.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/StepState.h"

namespace {

const char* const kStartd = "Qorva_startd";
const char* const kNegotiator = "Qorva_negotiator";

void noStatus() { dprintfx(kMsgMask, 14, 3, "%1$s: There is currently no job status to report.\n", MyName.c_str()); }

void receiveError(const char* daemon, const char* host) {
  dprintfx(kMsgMask, 15, 112,
           "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName.c_str(),
           daemon, host);
}

// The first call prints no newline, so the colon of the second one ends the same line.
void hostLine(const char* host) {
  dprintfx(kMsgMask, 14, 403, "%1$s", host);
  dprintfx(D_ALWAYS | D_NOHEADER, ":\n");
}

void notEnforced(const char* host) {
  hostLine(host);
  dprintfx(kMsgMask, 14, 437, "\tConsumable Resources are not being enforced.\n");
}

void stepHeading(const char* id) { dprintfx(kMsgMask, 14, 439, "=============== Job Step %1$s ===============\n", id); }

// A one-identifier list for the query (null-terminated, owned by the caller).
char** oneWord(const char* word) {
  // calloc zeroes both slots, so the second is already the terminator: "a.1" gives {"a.1",
  // nullptr}.
  char** l = static_cast<char**>(calloc(2, sizeof(char*)));
  if (l == nullptr) OutOfMemory();
  l[0] = strdup(word);
  if (l[0] == nullptr) OutOfMemory();
  return l;
}

// Asks the daemon of host with the library printer as the default one.
Element* ask(QvQuery& q, int daemon, const char* host, int* count, int* err, const Printer& library) {
  // The default printer is shared by the whole process, so it is swapped for this one call only
  // and put back before the caller prints its own messages.
  Printer previous = Printer::defPrinter();
  Printer::setDefPrinter(library);
  Element* e = q.getObjs(daemon, host, count, err);
  Printer::setDefPrinter(previous);
  return e;
}

}  // namespace

int DisplayWlmStatInfo(const char* host, const WlmStat* stat) {
  // Tested before the host line, so a null record, such as a failed dynamic_cast in a caller,
  // prints nothing.
  if (stat == nullptr) return -1;
  hostLine(host);
  dprintfx(kMsgMask, 14, 440, "\tResource: CPU\n");
  dprintfx(kMsgMask, 14, 441, "\t\tsnapshot: %1$d\n", stat->cpuSnapshot);
  // The cast makes the argument match %lld whatever the width of the field.
  dprintfx(kMsgMask, 14, 442, "\t\ttotal: %1$lld\n", static_cast<long long>(stat->cpuTotal));
  dprintfx(kMsgMask, 14, 443, "\tResource: Real Memory\n");
  dprintfx(kMsgMask, 14, 441, "\t\tsnapshot: %1$d\n", stat->memorySnapshot);
  dprintfx(kMsgMask, 14, 444, "\t\thigh water: %1$lld\n", static_cast<long long>(stat->memoryHighWater));
  return 0;
}

int ProcessWlmStat(const std::vector<string>& hosts, const std::vector<string>& steps, const Printer& library) {
  if (hosts.empty() || steps.empty()) return -1;
  const char* host = hosts[0].c_str();
  const char* step = steps[0].c_str();
  QvQueryWlmStat q;
  char** list = oneWord(step);
  q.setRequest(QUERY_STEPID, list, 0, 0);
  FreeStrings(list);
  int count = 0, err = 0;
  Element* answer = ask(q, QUERY_STARTD, host, &count, &err, library);
  // QUERY_NOTHING is kept out of the failures: it means an empty result and leads to the "no job
  // status" message with a return of 0.
  if (answer == nullptr && err < 0 && err != QUERY_NOTHING) {
    receiveError(kStartd, host);
    set_rc(1);
    return -1;
  }
  // The two kNot... codes may come without an object, so they pass this test and get their own
  // messages below.
  if (answer == nullptr && err != QvQueryWlmStat::kNotEnforced && err != QvQueryWlmStat::kNotRunningHere) {
    noStatus();
    return 0;
  }
  int rc = 0;
  if (count == 0 && err == QUERY_NOTHING) {
    noStatus();
  } else if (err == QvQueryWlmStat::kNotEnforced) {
    notEnforced(host);
  } else if (err == QvQueryWlmStat::kNotRunningHere) {
    hostLine(host);
    dprintfx(kMsgMask, 14, 438, "\tStep %1$s is not currently running.\n", step);
  } else if (err == 0 && answer != nullptr) {
    stepHeading(step);
    rc = DisplayWlmStatInfo(host, dynamic_cast<WlmStat*>(answer));
  }
  // Must follow the display, which reads the object that q still holds.
  q.freeObjs();
  return rc;
}

int ProcessJobsForWlmStat(QvQueryJobs* query, const char* cmHost, const Printer& library) {
  if (query == nullptr) {
    set_rc(1);
    return -1;
  }
  int count = 0, err = 0;
  Element* e = ask(*query, QUERY_CM, cmHost, &count, &err, library);
  // A central manager that did not answer is a failure, not an empty queue.
  if (e == nullptr && err < 0 && err != QUERY_NOTHING) {
    receiveError(kNegotiator, cmHost != nullptr ? cmHost : "");
    set_rc(1);
    return -1;
  }
  if (e == nullptr || count == 0) {
    noStatus();
    return 0;
  }
  bool anyRunning = false;
  // The first job came from ask; the rest come from nextObj on the same query until it returns
  // null.
  for (; e != nullptr; e = query->nextObj()) {
    Job* job = dynamic_cast<Job*>(e);
    if (job == nullptr) continue;
    StepList& list = job->stepList();
    // A fresh cursor for each job starts the walk at that job's first step.
    void* cursor = nullptr;
    for (Step* s = list.getFirstJobStep(cursor); s != nullptr; s = list.getNextJobStep(cursor)) {
      if (s->state() != STATE_RUNNING) continue;
      // Set before any machine is asked, so a running step whose machines all fail still
      // suppresses the closing "no job status" message.
      anyRunning = true;
      const string id = s->id();
      stepHeading(id.c_str());
      // A query of its own per step: a request's lists only grow.
      QvQueryWlmStat stats;
      char** words = oneWord(id.c_str());
      stats.setRequest(QUERY_STEPID, words, 0, 0);
      FreeStrings(words);
      // One request serves all machines of the step; only the host changes. Two running steps on
      // two machines and one machine give two headings and three queries.
      for (int i = 0; i < s->machineStatusList.count(); i++) {
        const string machine = s->machineStatusList.at(i)->machine();
        int n = 0, status = 0;
        Element* answer = ask(stats, QUERY_STARTD, machine.c_str(), &n, &status, library);
        if (answer == nullptr && n == 0 && status == QUERY_NOTHING) {
          noStatus();
        } else if (status == 0 && answer != nullptr) {
          DisplayWlmStatInfo(machine.c_str(), dynamic_cast<WlmStat*>(answer));
        } else if (status == QvQueryWlmStat::kNotEnforced) {
          // Unlike in ProcessWlmStat, kNotRunningHere has no branch here and ends in the error
          // below, since the central manager reported the step as running.
          notEnforced(machine.c_str());
        } else {
          receiveError(kStartd, machine.c_str());
          set_rc(1);
        }
        // Drops this machine's answer before the same query object is used for the next one.
        stats.freeObjs();
      }
    }
  }
  if (!anyRunning) noStatus();
  // A failed startd shows only in the exit status set above, not in this return value.
  return 0;
}
