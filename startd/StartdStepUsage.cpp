// StartdStep: the usage the startd samples for a running step, its task CPU limits and the
// periodic accounting totals sent to the step's schedd.
#include <signal.h>

#include "qvapi/base/Clock.h"
#include "qvapi/files/UsageFile.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/transaction/Destinations.h"
#include "startd/JobUsage.h"
#include "startd/ProcessTable.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StartdStepOutbound.h"

namespace {

// Splits a microsecond count for the "%d.%06d" log format: 2500000 becomes 2 here and 500000 in
// usecOf, printed as 2.500000.
int secOf(int64_t usec) { return static_cast<int>(usec / 1000000); }
int usecOf(int64_t usec) { return static_cast<int>(usec % 1000000); }

// The job's schedd: the job's host, else the host part of the step id.
string scheddHostOf(StartdStep* s) {
  // An empty host on the job counts as no host and falls through to the step id.
  if (s->job() != nullptr && s->job()->scheddHost().length() > 0) return s->job()->scheddHost();
  std::string id = s->stepId().c_str();
  size_t dot = id.rfind('.');
  // Cuts the last two dot-separated parts: "localhost.1.0" gives "localhost", and dots inside the
  // host name survive. An id with a single dot finds no second one and is returned whole.
  if (dot != std::string::npos) dot = id.rfind('.', dot - 1);
  return string(id.substr(0, dot == std::string::npos ? id.size() : dot).c_str());
}

}  // namespace

// Replaces the stored starter and step usage with a new sample instead of adding to it, and files
// a copy as an event when one is named.
void StartdStep::calc_job_usage(ProcessTable& table, int kind, const char* event) {
  // Once this flag is set the stored usage is final: later calls neither sample nor add an event.
  if (flags_ & USAGE_SAVED) return;
  dprintfx(D_ACCOUNT_DETAIL, "STARTD: collecting job usage for %s\n", id_.c_str());
  Rusage own, job;
  // The previous sample stays in place and no event is recorded.
  if (table.collect_job_usage(starterPid_, own, job) != 0) return;  // not in the snapshot
  const rusage64& o = own.usage();
  const rusage64& j = job.usage();
  dprintfx(D_ACCOUNT | D_ACCOUNT_DETAIL,
           "STARTD: cpu usage after scaling for %s (PID=%d)\n starter stime = %d.%06d, utime = %d.%06d\n job stime "
           "= %d.%06d, utime = %d.%06d\n",
           id_.c_str(), static_cast<int>(starterPid_), secOf(o.stime_usec), usecOf(o.stime_usec), secOf(o.utime_usec),
           usecOf(o.utime_usec), secOf(j.stime_usec), usecOf(j.stime_usec), secOf(j.utime_usec), usecOf(j.utime_usec));
  usage_.starterUsage.setUsage(o);
  usage_.stepUsage.setUsage(j);
  // A null or empty name only refreshes the totals.
  if (event != nullptr && *event != '\0') {
    EventUsage* e = new EventUsage();
    e->event = kind;
    e->name = event;
    e->time = qv_time();
    e->starterUsage.setUsage(o);
    e->stepUsage.setUsage(j);
    // A new record has no reference yet: the list's is its only one.
    usage_.events.append(e);
  }
}

// Takes no sample of its own: the event copies the totals last stored by calc_job_usage, so that
// must run first if the event is to show current figures.
void StartdStep::recordEvent(int kind, const char* name) {
  EventUsage* e = new EventUsage();
  e->event = kind;
  e->name = name;
  e->time = qv_time();
  e->starterUsage.setUsage(usage_.starterUsage.usage());
  e->stepUsage.setUsage(usage_.stepUsage.usage());
  usage_.events.append(e);
}

void StartdStep::last_acct_event() {
  // Without a status object the event is still recorded, under the name for UNKNOWN.
  int code = machineStatus_ != nullptr ? machineStatus_->state() : Status::UNKNOWN;
  dprintfx(D_STARTD, "LAST_EVENT: Job %s Process %d Status = %s\n", id_.c_str(), static_cast<int>(starterPid_),
           Status::stateName(code));
  recordEvent(1, acctEventName(code).c_str());
}

int StartdStep::jobLimits() const { return ::jobLimits(cpuHardLimit_, cpuSoftLimit_); }

int StartdStep::job_limit_check() {
  int64_t used = jobCpuSeconds(usage_.stepUsage);
  const QvLimit& record = stepVars().stepCpuLimit;
  // The check only sets bits; they are added to the word in one operation.
  int flags = flags_.load();
  // The shared check decides which limits are reached and calls back for them; the lambda adds
  // this step's limit record before passing them to redline_cpu.
  const int rc =
      ::job_limit_check(flags, used, cpuHardLimit_, cpuSoftLimit_,
                        [&](int kind, const char* label, int64_t limit) { redline_cpu(kind, label, limit, record); });
  flags_ |= flags;
  return rc;
}

void StartdStep::send_acct_totals() {
  // A step that has ended or has a purge port gets neither the usage file nor the update.
  if (isTerminated() || purgePort_ >= 0) return;
  UsageFile file(Startd::theStartd->executeDirectory().c_str(), id_.c_str());
  // A failed write is only logged, since the update below is built from the usage in memory.
  if (file.fileWrite(&usage_) != 0)
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot write its usage file %s.\n", id_.c_str(), file.fileName().c_str());
  string host = scheddHostOf(this);
  // Only a registered machine is a known schedd host.
  Machine* m = host.length() > 0 ? Machine::find_machine(host.c_str()) : nullptr;
  // By now the usage file has been written; only the update to the schedd is dropped.
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n", id_.c_str(), host.c_str());
    return;
  }
  if (machineStatus_ == nullptr)
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", id_.c_str(),
             Startd::theStartd->machineName().c_str());
  AcctUpdateOutboundTransaction* tx = new AcctUpdateOutboundTransaction(this, machineStatus_, &usage_);
  tx->setUsage(usage_.stepUsage, usage_.starterUsage);
  queueSchedd(m, tx);
  // Gives back the reference held since the lookup, after the last use of m. The early return has
  // none to release.
  m->rel_ref(__PRETTY_FUNCTION__);
}
