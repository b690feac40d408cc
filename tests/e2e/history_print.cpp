// qv_history_print FILE: prints each record of a job history file, read through the library's
// reader, one line per job and one per step:
//   job <job id> steps <count>
//   step <step id> state <STATE> completion <code> exit <status>
// where <status> is the program's exit status, "signal <n>" when a signal ended it, or "-" when
// the step never ran. With -e, each step line is followed by one line per accounting event of
// its dispatches:
//   event <machine> <name> time <seconds> usage <utime+stime of the starter and the step, in us>
// With -u, each step line is followed by one line per machine usage of its dispatch:
//   usage <machine> dispatch <number> step <utime+stime in us> starter <utime+stime in us>
// Exits 0 when the file was read (even empty), 1 when it cannot be opened.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "qvapi/files/HistoryFile.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Usage.h"

namespace {

std::string exitText(const Step& s) {
  if (s.state() != STATE_COMPLETED || s.completionCode < 0) return "-";
  int code = s.completionCode;
  if (WIFEXITED(code)) return std::to_string(WEXITSTATUS(code));
  if (WIFSIGNALED(code)) return "signal " + std::to_string(WTERMSIG(code));
  return "-";
}

// The state's name in capitals ("COMPLETED"), as the header above promises.
std::string upper(const char* name) {
  std::string out(name != nullptr ? name : "");
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

int64_t cpuOf(const Rusage& r) { return r.usage().utime_usec + r.usage().stime_usec; }

void printEvents(Step* s) {
  for (Status* st : s->machineStatusList) {
    DispatchUsage* d = st->dispatchUsage();
    if (d == nullptr) continue;
    for (EventUsage* ev : d->events)
      printf("event %s %s time %lld usage %lld\n", st->machine().c_str(), ev->name.c_str(),
             static_cast<long long>(ev->time), static_cast<long long>(cpuOf(ev->starterUsage) + cpuOf(ev->stepUsage)));
  }
}

void printUsages(Step* s) {
  for (Status* st : s->machineStatusList) {
    DispatchUsage* d = st->dispatchUsage();
    if (d == nullptr) continue;
    printf("usage %s dispatch %d step %lld starter %lld\n", st->machine().c_str(), d->dispatchNumber,
           static_cast<long long>(cpuOf(d->stepUsage)), static_cast<long long>(cpuOf(d->starterUsage)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool events = false, usages = false;
  int i = 1;
  for (; i < argc - 1; i++) {
    if (strcmp(argv[i], "-e") == 0)
      events = true;
    else if (strcmp(argv[i], "-u") == 0)
      usages = true;
    else
      break;
  }
  if (argc < 2 || i != argc - 1) {
    fprintf(stderr, "usage: qv_history_print [-e] [-u] <history file>\n");
    return 2;
  }
  const char* file = argv[argc - 1];
  int n = JobHistoryFile::readJobs(file, [events, usages](Job* job) {
    StepList& steps = job->stepList();
    printf("job %s steps %d\n", job->id().c_str(), steps.size());
    for (int i = 0; i < steps.size(); i++) {
      Step* s = steps.step(i);
      printf("step %s state %s completion %d exit %s\n", s->id().c_str(), upper(s->stateName()).c_str(),
             s->completionCode, exitText(*s).c_str());
      if (events) printEvents(s);
      if (usages) printUsages(s);
    }
  });
  if (n < 0) {
    fprintf(stderr, "qv_history_print: cannot open %s\n", file);
    return 1;
  }
  return 0;
}
