/*
 * Filters the jobs of a history file and adds up their CPU, wait and run times per table key, then
 * prints the sums as text tables. Each qvsummary() call reads one file through a callback: a job
 * passes the job filters, its steps pass the step filters, and what is left is added to the
 * process-wide gAcc or, in long form, handed straight to a formatter. display_lists() later prints
 * gAcc with the settings of the latest call and resets it. Both functions hold gMu while they
 * touch gAcc. One section table drives both the gathering and the printing, so the two agree on
 * keys and order.
 */
#include "qvapi/api/Summary.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qvapi/base/Mutex.h"
#include "qvapi/base/timetext.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/files/HistoryFile.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"

namespace {

// Running sum, minimum, maximum and count of one kind of duration, in seconds. With no value
// added, min, max and avg() are all 0, which is what an empty table prints.
struct Extreme {
  int64_t sum = 0, min = 0, max = 0, count = 0;
  void add(int64_t v) {
    // The first value must replace the initial 0; otherwise waits of 60 and 100 would report a
    // minimum of 0.
    if (count == 0 || v < min) min = v;
    if (count == 0 || v > max) max = v;
    sum += v;
    count++;
  }
  double avg() const { return count > 0 ? static_cast<double>(sum) / static_cast<double>(count) : 0.0; }
};

// The figures behind one table row. CPU is in fractional seconds and is rounded only when printed,
// so small steps do not lose their fractions one by one; wall and the two Extremes hold whole
// seconds.
struct Totals {
  int64_t jobs = 0, steps = 0;
  double jobCpu = 0, starterCpu = 0;
  int64_t wall = 0;
  Extreme wait, run;
};

struct SectionInfo {
  int bit;
  const char* heading;
};

// The array order is the order of the tables in each report. A new section needs an entry here and
// a case in sectionKey(), or all its steps fall under "(none)".
constexpr SectionInfo kSections[] = {
    {SUMMARY_SECTION_USER, "User"},       {SUMMARY_SECTION_GROUP, "Group"},         {SUMMARY_SECTION_CLASS, "Class"},
    {SUMMARY_SECTION_ACCOUNT, "Account"}, {SUMMARY_SECTION_UNIXGROUP, "UnixGroup"}, {SUMMARY_SECTION_DAY, "Day"},
    {SUMMARY_SECTION_WEEK, "Week"},       {SUMMARY_SECTION_MONTH, "Month"},         {SUMMARY_SECTION_JOBID, "JobID"},
    {SUMMARY_SECTION_JOBNAME, "JobName"}, {SUMMARY_SECTION_ALLOCATED, "Allocated"},
};

// What the calls since the last display_lists() gathered, and the settings of the latest.
struct Accumulated {
  // Keyed by section bit, then by the row's key; std::map keeps the keys in the byte order in
  // which they print.
  std::map<int, std::map<std::string, Totals>> bySection;
  // Kept apart from the rows because a job may count in several rows of one table but must count
  // once here.
  Totals total;
  int reports = SUMMARY_REPORT_RESOURCE;
  // 15 is 1 + 2 + 4 + 8: the user, group, class and account tables.
  int sections = 15;
  int detail = 2;
  int width = 210;
};

Mutex gMu;
Accumulated gAcc GUARDED_BY(gMu);

std::string text(const char* s) { return s != nullptr ? s : ""; }

double cpuSeconds(const Rusage& r) { return static_cast<double>(r.usage().utime_usec + r.usage().stime_usec) / 1e6; }

// Formats a local date, giving "" for an unset (0 or negative) time or a failed conversion;
// accumulateJob() turns that into "(none)". A text that does not fit the 32 bytes makes strftime
// return 0 and ends the same way.
std::string localStamp(int64_t t, const char* fmt) {
  if (t <= 0) return "";
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char buf[32];
  if (localtime_r(&tt, &tm) == nullptr || strftime(buf, sizeof buf, fmt, &tm) == 0) return "";
  return buf;
}

// When the job ended. The schedd dates each job's record as the job ends; a record written
// without that date (by a schedd that did not give it) ended when its last step did.
int64_t completionDateOf(Job* job) {
  if (job->completionDate > 0) return job->completionDate;
  // Starting at 0 means a job with no completed step yields 0, the value for an unset date.
  int64_t latest = 0;
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); i++) latest = std::max(latest, steps.step(i)->completionTime);
  return latest;
}

bool hostMatches(const std::string& machine, const std::string& shortForm, const std::string& longForm) {
  if (machine.empty()) return false;
  return (!shortForm.empty() && strcasecmp(machine.c_str(), shortForm.c_str()) == 0) ||
         (!longForm.empty() && strcasecmp(machine.c_str(), longForm.c_str()) == 0);
}

struct Filters {
  std::string group, unixGroup, user, jobClass, allocated, allocatedLong, jobId;
  time_t startFrom = 0, startTo = 0, endFrom = 0, endTo = 0;

  // Both bounds are inclusive. An unset date of 0 fails a positive lower bound but passes when
  // only an upper bound is given.
  static bool within(int64_t t, time_t from, time_t to) {
    if (from != 0 && t < from) return false;
    if (to != 0 && t > to) return false;
    return true;
  }

  bool jobPasses(Job* job) const {
    Credential* c = job->credential();
    // A job without a credential fails a user filter, but passes when no user is asked for; the
    // UNIX group filter works the same way.
    if (!user.empty() && (c == nullptr || user != c->userName.c_str())) return false;
    if (!unixGroup.empty() && (c == nullptr || unixGroup != c->groupName.c_str())) return false;
    if (!jobId.empty() && jobId != job->id().c_str()) return false;
    return within(job->queueDate, startFrom, startTo) && within(completionDateOf(job), endFrom, endTo);
  }

  bool stepPasses(Step* s) const {
    StepVars& v = s->stepVars();
    if (!group.empty() && group != v.group.c_str()) return false;
    if (!jobClass.empty() && jobClass != v.jobClass.c_str()) return false;
    // No host filter is set, so even a step that was given no machine passes.
    if (allocated.empty() && allocatedLong.empty()) return true;
    for (Status* st : s->machineStatusList)
      if (hostMatches(st->machine().c_str(), allocated, allocatedLong)) return true;
    return false;
  }
};

std::string sectionKey(int bit, Job* job, Step* s) {
  Credential* c = job->credential();
  switch (bit) {
    case SUMMARY_SECTION_USER: return c != nullptr ? c->userName.c_str() : "";
    case SUMMARY_SECTION_GROUP: return s->stepVars().group.c_str();
    case SUMMARY_SECTION_CLASS: return s->stepVars().jobClass.c_str();
    case SUMMARY_SECTION_ACCOUNT: return s->stepVars().account.c_str();
    case SUMMARY_SECTION_UNIXGROUP: return c != nullptr ? c->groupName.c_str() : "";
    case SUMMARY_SECTION_DAY: return localStamp(job->queueDate, "%Y-%m-%d");
    // %G is the year the ISO week belongs to, which must go with %V: 2024-12-30 gives 2025-W01,
    // where %Y would give 2024-W01.
    case SUMMARY_SECTION_WEEK: return localStamp(job->queueDate, "%G-W%V");
    case SUMMARY_SECTION_MONTH: return localStamp(job->queueDate, "%Y-%m");
    case SUMMARY_SECTION_JOBID: return job->id().c_str();
    case SUMMARY_SECTION_JOBNAME: return job->name.c_str();
    case SUMMARY_SECTION_ALLOCATED: return s->getFirstMachine().c_str();
  }
  return "";
}

void addStep(Totals& t, Job* job, Step* s) {
  t.steps++;
  t.jobCpu += cpuSeconds(s->stepRusage);
  t.starterCpu += cpuSeconds(s->starterRusage);
  if (s->startTime > 0) {
    // A start before the queue date counts as a wait of 0, so differing clocks cannot pull the
    // sums below zero.
    if (job->queueDate > 0) t.wait.add(std::max<int64_t>(0, s->startTime - job->queueDate));
    // A step that started but has no completion adds to the wait figures only, so wait.count can
    // exceed run.count.
    if (s->completionTime > 0) {
      int64_t run = std::max<int64_t>(0, s->completionTime - s->startTime);
      t.run.add(run);
      t.wall += run;
    }
  }
}

// Adds one kept job to the grand total and to each table selected in acc.sections. A section
// gathers only from calls that select it, while the total takes in every call, so files meant for
// one report need the same sections.
void accumulateJob(Accumulated& acc, Job* job, const std::vector<Step*>& steps) {
  acc.total.jobs++;
  for (Step* s : steps) addStep(acc.total, job, s);
  for (const SectionInfo& sec : kSections) {
    if ((acc.sections & sec.bit) == 0) continue;
    std::map<std::string, Totals>& table = acc.bySection[sec.bit];
    // Keys this job has already been counted under. A job with a class A step and a class B step
    // adds 1 to Jobs in both rows but only 1 to the total, so the Jobs column can add up to more
    // than TOTAL.
    std::set<std::string> counted;
    for (Step* s : steps) {
      std::string key = sectionKey(sec.bit, job, s);
      if (key.empty()) key = "(none)";
      Totals& t = table[key];
      if (counted.insert(key).second) t.jobs++;
      addStep(t, job, s);
    }
  }
}

std::string timeText(double seconds, bool numeric) {
  // Rounds to whole seconds first, so both output forms show the same value: 2.5 becomes 3. Zero,
  // negative values and NaN all give 0.
  long long s = seconds > 0 ? std::llround(seconds) : 0;
  if (numeric) return std::to_string(s);
  return format_time(static_cast<double>(s)).c_str();
}

// A heading and the function that picks its value from a row. A plain function pointer is enough
// because the lambdas capture nothing.
struct Column {
  std::string heading;
  double (*value)(const Totals&);
};

std::vector<Column> resourceColumns(int detail) {
  std::vector<Column> cols = {
      {"Job Cpu", [](const Totals& t) { return t.jobCpu; }},
      {"Starter Cpu", [](const Totals& t) { return t.starterCpu; }},
  };
  if (detail >= 3) cols.push_back({"Wall Clock", [](const Totals& t) { return static_cast<double>(t.wall); }});
  return cols;
}

// The columns come as average, minimum, maximum, although the maximum bit (8) is lower than the
// minimum bit (16).
std::vector<Column> throughputColumns(int reports) {
  std::vector<Column> cols;
  if (reports & SUMMARY_REPORT_AVGTHROUGHPUT) {
    cols.push_back({"AvgQueue", [](const Totals& t) { return t.wait.avg(); }});
    cols.push_back({"AvgRun", [](const Totals& t) { return t.run.avg(); }});
  }
  if (reports & SUMMARY_REPORT_MINTHROUGHPUT) {
    cols.push_back({"MinQueue", [](const Totals& t) { return static_cast<double>(t.wait.min); }});
    cols.push_back({"MinRun", [](const Totals& t) { return static_cast<double>(t.run.min); }});
  }
  if (reports & SUMMARY_REPORT_MAXTHROUGHPUT) {
    cols.push_back({"MaxQueue", [](const Totals& t) { return static_cast<double>(t.wait.max); }});
    cols.push_back({"MaxRun", [](const Totals& t) { return static_cast<double>(t.run.max); }});
  }
  return cols;
}

constexpr int kCountWidth = 8;
constexpr int kTimeWidth = 15;

void printTable(FILE* out, const char* report, const SectionInfo& sec, const std::map<std::string, Totals>& table,
                const Totals& total, const std::vector<Column>& cols, bool numeric, int width) {
  // Each column takes its width plus the two blanks before it: with two time columns, 2 * 10 + 2 *
  // 17 = 54.
  int others = 2 * (kCountWidth + 2) + static_cast<int>(cols.size()) * (kTimeWidth + 2);
  int keyWidth = std::max<int>(16, static_cast<int>(std::strlen(sec.heading)));
  for (const auto& [key, t] : table) keyWidth = std::max<int>(keyWidth, static_cast<int>(key.size()));
  // With width 210 and two time columns a key gets at most 210 - 54 = 156 bytes. The outer max
  // keeps 16 even if nothing is left: width 80 with six time columns gives 80 - 122 = -42, so the
  // line then runs past the width.
  keyWidth = std::max(16, std::min(keyWidth, std::max(80, width) - others));
  fprintf(out, "\n%s by %s\n", report, sec.heading);
  fprintf(out, "%-*s  %*s  %*s", keyWidth, sec.heading, kCountWidth, "Jobs", kCountWidth, "Steps");
  for (const Column& c : cols) fprintf(out, "  %*s", kTimeWidth, c.heading.c_str());
  fputc('\n', out);
  auto row = [&](const std::string& key, const Totals& t) {
    // The cut affects only the printed text; two long keys with the same beginning stay separate
    // rows.
    std::string k = key.substr(0, static_cast<size_t>(keyWidth));
    fprintf(out, "%-*s  %*lld  %*lld", keyWidth, k.c_str(), kCountWidth, static_cast<long long>(t.jobs), kCountWidth,
            static_cast<long long>(t.steps));
    for (const Column& c : cols) fprintf(out, "  %*s", kTimeWidth, timeText(c.value(t), numeric).c_str());
    fputc('\n', out);
  };
  for (const auto& [key, t] : table) row(key, t);
  row("TOTAL", total);
}

}  // namespace

// Prints all the steps of the job, since the step filters are not known here. Labels are
// right-aligned in 17 columns, and a missing credential leaves the owner and UNIX group blank.
void format_job_long(Job* job, FILE* out) {
  Credential* c = job->credential();
  fprintf(out, "==================== Job %s ====================\n", job->id().c_str());
  fprintf(out, "%17s: %s\n", "Job Name", job->name.c_str());
  fprintf(out, "%17s: %s\n", "Owner", c != nullptr ? c->userName.c_str() : "");
  fprintf(out, "%17s: %s\n", "Unix Group", c != nullptr ? c->groupName.c_str() : "");
  fprintf(out, "%17s: %s\n", "Submitting Host", job->submitHost.c_str());
  fprintf(out, "%17s: %s\n", "Queue Date", dateTimeText(job->queueDate).c_str());
  fprintf(out, "%17s: %s\n", "Completion Date", dateTimeText(completionDateOf(job)).c_str());
  StepList& steps = job->stepList();
  fprintf(out, "%17s: %d\n", "Steps", steps.size());
  for (int i = 0; i < steps.size(); i++) {
    Step* s = steps.step(i);
    StepVars& v = s->stepVars();
    fprintf(out, "-------------------- Step %s --------------------\n", s->id().c_str());
    fprintf(out, "%17s: %s\n", "Class", v.jobClass.c_str());
    fprintf(out, "%17s: %s\n", "Group", v.group.c_str());
    fprintf(out, "%17s: %s\n", "Account", v.account.c_str());
    fprintf(out, "%17s: %s\n", "Allocated Host", s->getFirstMachine().c_str());
    fprintf(out, "%17s: %s\n", "Status", s->stateName());
    fprintf(out, "%17s: %s\n", "Started", dateTimeText(s->startTime).c_str());
    fprintf(out, "%17s: %s\n", "Completed", dateTimeText(s->completionTime).c_str());
    fprintf(out, "%17s: %s\n", "Step Cpu", timeText(cpuSeconds(s->stepRusage), false).c_str());
    fprintf(out, "%17s: %s\n", "Starter Cpu", timeText(cpuSeconds(s->starterRusage), false).c_str());
  }
}

int qvsummary(const char* file, SummaryJobFormatter fmt, int detail, const char* group, const char* unixGroup,
              const char* user, const char* jobClass, const char* allocated, const char* allocatedLong,
              const char* jobId, int reports, int sections, time_t startFrom, time_t startTo, time_t endFrom,
              time_t endTo, int width, int longForm) {
  std::string path = text(file);
  if (path.empty()) {
    ConfigSet* cfg = ConfigSet::acquireCurrent();
    if (cfg != nullptr) {
      // The value is copied into path before the reference to the configuration is given back.
      path = cfg->fileValue("HISTORY").c_str();
      cfg->rel_ref(__PRETTY_FUNCTION__);
    }
    if (path.empty()) {
      fprintf(stderr, "qvsummary: no history file is named and HISTORY is not set in the configuration.\n");
      // Returns before gMu is taken, so the settings and sums of earlier calls stay as they were.
      return -2;
    }
  }
  Filters f{text(group), text(unixGroup), text(user), text(jobClass), text(allocated), text(allocatedLong), text(jobId),
            startFrom,   startTo,         endFrom,    endTo};
  if (fmt == nullptr) fmt = format_job_long;
  int kept = 0;
  MutexLock lock(gMu);
  // The settings replace those of the previous call, while the sums carry on; long form stores
  // them too.
  gAcc.reports = reports;
  gAcc.sections = sections;
  gAcc.detail = detail;
  gAcc.width = width;
  // Unchecked: the reader runs under this function's hold of gMu, which a lambda cannot see.
  int n = JobHistoryFile::readJobs(path.c_str(), [&](Job* job) NO_THREAD_SAFETY_ANALYSIS {
    if (!f.jobPasses(job)) return;
    std::vector<Step*> steps;
    StepList& list = job->stepList();
    for (int i = 0; i < list.size(); i++)
      if (f.stepPasses(list.step(i))) steps.push_back(list.step(i));
    // A job whose steps were all turned away, or that has none, is not counted in the result.
    if (steps.empty()) return;
    kept++;
    if (longForm) {
      // The formatter runs with gMu held and gets the whole job, including the steps that did not
      // pass.
      fmt(job, stdout);
    } else {
      accumulateJob(gAcc, job, steps);
    }
  });
  if (n < 0) {
    fprintf(stderr, "qvsummary: cannot read the history file %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  // The count of jobs that passed the filters, not the reader's own result n, which is used only
  // for its sign.
  return kept;
}

// Printing and resetting happen under one hold of gMu, so no other thread's call can add jobs
// between the two that would be lost.
void display_lists(FILE* out) {
  if (out == nullptr) out = stdout;
  MutexLock lock(gMu);
  const bool numeric = (gAcc.reports & SUMMARY_REPORT_NUMERIC) != 0;
  struct ReportInfo {
    bool on;
    const char* name;
    std::vector<Column> cols;
  } reports[] = {
      {(gAcc.reports & SUMMARY_REPORT_RESOURCE) != 0, "Resource report", resourceColumns(gAcc.detail)},
      {(gAcc.reports & SUMMARY_REPORT_THROUGHPUT) != 0, "Throughput report", throughputColumns(gAcc.reports)},
  };
  for (const ReportInfo& r : reports) {
    if (!r.on) continue;
    for (const SectionInfo& sec : kSections) {
      if ((gAcc.sections & sec.bit) == 0) continue;
      // operator[] creates an empty table for a selected section that gathered nothing, so its
      // headings and a TOTAL row still print.
      printTable(out, r.name, sec, gAcc.bySection[sec.bit], gAcc.total, r.cols, numeric, gAcc.width);
    }
  }
  fflush(out);
  // This restores the default settings as well as clearing the sums: a second call in a row prints
  // the resource report for four sections, all zero.
  gAcc = Accumulated();
}
