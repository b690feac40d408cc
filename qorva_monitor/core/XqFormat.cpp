/*
 * Turns job and machine rows into fixed-width text lines and keeps the two lists sorted.
 * cmdResortJobList and cmdResortMachineList drive the work: they store the wanted sort codes, look
 * the codes up in job_compare or machine_compare, sort the rows and then rebuild the line texts
 * with format_proc_gui or format_status_gui. Column widths and labels are globals that the heading
 * and the rows share, which is what keeps them aligned. The formatters return the heading when
 * given a null row.
 */
#include "qorva_monitor/core/XqFormat.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qvapi/base/hostname.h"

// Entry i is the line of the i-th row of cmd_ProcList once cmdResortJobList has run. Changing
// rows, their order or the column widths leaves these texts stale until it runs again.
std::vector<string> cmd_ProcStrings;
// Paired in the same way with cmd_StatusList, and rebuilt by cmdResortMachineList.
std::vector<string> cmd_StatusStrings;

namespace {

// Bits of a job row's flags. Both hold bits together (0x18) read as "HS" in states 0, 15 and 17.
constexpr int kUserHold = 0x10;
constexpr int kSystemHold = 0x08;
// Moves a step ahead of others in the same state in cmdJobDispatchCompare, for states 0 and 19
// only.
constexpr int kDispatchFirst = 0x04;
// Applied in idColumn before the fit is worked out, so a longer step name counts as 99 characters
// there.
constexpr size_t kStepNameMax = 99;

std::string printfText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printfText(const char* fmt, ...) {
  // vsnprintf runs twice, first to measure and then to write. The first run uses up ap, so the
  // second needs a copy of its own.
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // A negative n means a formatting error and gives an empty string, the same as an empty result.
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size includes the terminator, which lands on the string's own closing null; without the +
  // 1 the last character would be lost.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

// " " and the text left-justified in n, cut to n.
std::string left(const char* text, int n) { return printfText(" %-*.*s", n, n, text != nullptr ? text : ""); }
// " " and the text left-justified and padded to n, never cut.
std::string padded(const char* text, int n) { return printfText(" %-*s", n, text != nullptr ? text : ""); }
// n is a minimum: a longer number is written whole and pushes the columns after it to the right.
// 12345 in width 3 gives a blank and five digits.
std::string rightInt(long long v, int n) { return printfText(" %*lld", n, v); }
// One blank more than n, standing in for a column's leading blank and its n characters: n = 5
// gives six. A negative n counts as 0.
std::string blanks(int n) { return std::string(static_cast<size_t>(n > 0 ? n : 0) + 1, ' '); }

// " %2d/%-2d %02d:%02d" of the local time: a blank and eleven characters, then n - 11 blanks.
std::string date(time_t t, int n) {
  struct tm tm;
  localtime_r(&t, &tm);
  // 3 January, 04:05, in width 14 becomes "  1/3  04:05" and three more blanks, 15 characters with
  // the leading one.
  std::string out = printfText(" %2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  if (n > 11) out.append(static_cast<size_t>(n - 11), ' ');
  return out;
}
// A time below 1 counts as not set and leaves the column empty instead of showing a date at the
// epoch.
std::string dateOrBlank(time_t t, int n) { return t < 1 ? blanks(n) : date(t, n); }

// The state text and whether Running On shows the first machine ("(alloc)" marks a held or
// idle step that has one).
const char* holdText(int flags) {
  const bool user = (flags & kUserHold) != 0, system = (flags & kSystemHold) != 0;
  return user && system ? "HS" : user ? "H" : system ? "S" : "I";
}

// Returns the status code and hands back the Running On text through runningOn. That is cleared
// first, so states that do not set it leave the column blank.
std::string stateText(const qproc& row, std::string& runningOn) {
  runningOn.clear();
  std::string machine = row.first_machine.c_str();
  // Only a name too wide for the column goes through trim_domain. If it is still too wide, left
  // cuts it when format_proc_gui writes the column.
  if (static_cast<int>(machine.size()) > JobHostLen) {
    string trimmed = machine.c_str();
    trim_domain(trimmed, 1);
    machine = trimmed.c_str();
  }
  switch (row.state) {
    case 0:
    case 15:
      if (!row.first_machine.empty()) runningOn = "(alloc)";
      return holdText(row.flags);
    case 1: runningOn = machine; return "P";
    case 2: runningOn = machine; return "ST";
    case 3: runningOn = machine; return row.checkpointing == 1 ? "CK" : "R";
    case 4: return "CP";
    case 5: return "XP";
    case 6: return "RP";
    case 7: return "VP";
    case 8: return "C";
    case 9: return "X";
    case 10: return "RM";
    case 11: return "V";
    case 12: return "CA";
    case 13: return "NR";
    case 14: return "X";
    case 16: return "SX";
    case 17: {
      const bool user = (row.flags & kUserHold) != 0, system = (row.flags & kSystemHold) != 0;
      // With neither hold bit set this gives "H", where holdText would give "I".
      return system && !user ? "S" : system && user ? "HS" : "H";
    }
    case 18: return "D";
    case 19: return "NQ";
    case 20: runningOn = machine; return "E";
    case 21: runningOn = machine; return "EP";
    case 22: runningOn = machine; return "MP";
    default: return "?";
  }
}

// The id column: host.job.step in W characters, cut with "-" marks when it does not fit.
std::string idColumn(const qproc& row) {
  const int w = JobIdLen;
  // The limits for host.job (a) and the step (b) when both are too long. They add up to w - 1,
  // which leaves one place for the dot between them: 18 + 5 at width 24, while width 30 gives e =
  // 3, a = 21 and b = 8.
  int a = 18, b = 5;
  if (w > 24) {
    const int e = (w - 24) / 2;
    a = 18 + e;
    b = w - e - 19;
  }
  std::string step = row.step_name.c_str();
  if (step.size() > kStepNameMax) step.resize(kStepNameMax);
  string host = row.host;
  const std::string job = std::to_string(row.job_number);
  // Shortening the host is tried before any cutting, and only when the full text does not fit. The
  // + 1 is the dot between host and job; the dot before the step is accounted for by w - 1.
  if (w - 1 < host.length() + 1 + static_cast<int>(job.size()) + static_cast<int>(step.size())) trim_domain(host, 1);
  std::string s = std::string(host.c_str()) + "." + job;
  // A shortened text is exactly keep characters long, the last one being the "-". The floor of 1
  // stops keep - 1 from going negative, which would turn into a huge size_t and leave the text
  // uncut.
  auto cut = [](std::string& text, long keep) {
    if (keep < 1) keep = 1;
    if (static_cast<long>(text.size()) > keep) text = text.substr(0, static_cast<size_t>(keep - 1)) + "-";
  };
  const long ls = static_cast<long>(s.size()), lt = static_cast<long>(step.size());
  if (ls + lt > w - 1) {
    // When both parts are over their limits, each is cut to its own. Otherwise one part stays
    // whole and the other gets the remaining room. At width 24 with a host.job of 20 characters
    // and a step of 4, host.job is cut to 24 - 4 - 1 = 19, and the column is filled by 19 + 1 + 4
    // = 24.
    if (ls > a && lt > b) {
      cut(s, a);
      cut(step, b);
    } else if (lt > b) {
      cut(step, w - ls - 1);
    } else {
      cut(s, w - lt - 1);
    }
  }
  return printfText("%-*s", w, (s + "." + step).c_str());
}

// Of each heading piece only the first n + 1 characters are kept.
std::string headingPiece(const char* label, int n, bool right) {
  // A printf width pads but does not shorten, so a long label is cut afterwards and loses its end,
  // even when right-justified. "Status" in width 4 gives a blank and "Stat".
  std::string piece = right ? printfText(" %*s", n, label) : printfText(" %-*s", n, label);
  if (static_cast<int>(piece.size()) > n + 1) piece.resize(static_cast<size_t>(n + 1));
  return piece;
}

template <class T>
int cmp(T a, T b) {
  // Comparing avoids the overflow that subtracting values far apart could cause. For bool, false
  // comes first.
  return a < b ? -1 : a > b ? 1 : 0;
}

int textCompare(const string& a, const string& b) { return std::strcmp(a.c_str(), b.c_str()); }
// Used for host and machine names, so names that differ only in case tie; textCompare would keep
// them apart.
int caseCompare(const string& a, const string& b) { return strcasecmp(a.c_str(), b.c_str()); }

// Sorts rows by primary, then each run of rows primary finds equal by secondary.
template <class Row, class Compare>
void sortRows(std::vector<Row*>& rows, Compare primary, Compare secondary) {
  // stable_sort needs a less-than test while the comparators return a sign. Only a negative result
  // may count as less: reporting equal rows as less would break the strict ordering the sort
  // relies on.
  auto less = [](Compare c) { return [c](const Row* x, const Row* y) { return c(x, y) < 0; }; };
  std::stable_sort(rows.begin(), rows.end(), less(primary));
  if (secondary == nullptr) return;
  size_t start = 0;
  // i runs one past the last index so that the final run is closed too. With keys 5, 5, 7, the run
  // [0, 2) is sorted at i = 2 and start becomes 2; at i = 3 the remaining run has one row and
  // needs nothing.
  for (size_t i = 1; i <= rows.size(); ++i) {
    if (i < rows.size() && primary(rows[start], rows[i]) == 0) continue;
    if (i - start > 1)
      std::stable_sort(rows.begin() + static_cast<long>(start), rows.begin() + static_cast<long>(i), less(secondary));
    start = i;
  }
}

// The comparator of a code, or null (also for codes outside the table).
template <class Compare, size_t N>
Compare lookup(const Compare (&table)[N], int code) {
  // N is taken from the array itself, so the bounds check follows the table when it grows.
  return code >= 0 && code < static_cast<int>(N) ? table[code] : nullptr;
}

// The primary and secondary comparators after the messages; false when the primary code is
// unknown (the order then stays).
template <class Compare, size_t N>
bool comparators(const Compare (&table)[N], int primary, int secondary, const XqMessage* badPrimary,
                 const XqMessage* badSecondary, Compare& first, Compare& second) {
  first = lookup(table, primary);
  second = nullptr;
  if (first == nullptr) {
    // The code travels through the variable arguments as a long, so the texts passed in here need
    // a conversion that takes a long.
    xq_msg(XQ_MSG, badPrimary, static_cast<long>(primary));
    return false;
  }
  // Both values mean that no second key is wanted, so neither is reported as an error.
  if (secondary == -1 || secondary == XQ_NO_SORT) return true;
  if (lookup(table, secondary) == nullptr) {
    // An unknown second code is reported, but the sort still goes ahead on the primary alone.
    xq_msg(XQ_MSG, badSecondary, static_cast<long>(secondary));
  } else if (secondary == primary) {
    // Rows in one run already tie under the primary, so the same comparator could not order them
    // any further.
    xqorva_dprintf(XQ_TRACE, 0, "Primary = Secondary (Ignored)\n");
  } else {
    second = lookup(table, secondary);
  }
  return true;
}

}  // namespace

// ---- lines ------------------------------------------------------------------------------------

string format_proc_gui(const qproc* row) {
  std::string line;
  // pieces has to list the columns in the order in which the row code below writes them, or labels
  // would stand over the wrong data.
  if (row == nullptr) {
    line = printfText("%-*s", JobIdLen, JobIdLabel.c_str());
    const struct {
      int n;
      const string& label;
      bool right;
    } pieces[] = {{JobNameLen, JobNameLabel, false},
                  {JobOwnerLen, JobOwnerLabel, false},
                  {JobSTimeLen, JobSTimeLabel, false},
                  {JobDhLen, JobDhLabel, false},
                  {JobDdLen, JobDdLabel, false},
                  {JobDsLen, JobDsLabel, false},
                  {JobStatLen, JobStatLabel, false},
                  {JobPrioLen, JobPrioLabel, false},
                  {JobClassLen, JobClassLabel, false},
                  {JobGroupLen, JobGroupLabel, false},
                  {JobJtLen, JobJtLabel, false},
                  {JobHostLen, JobHostLabel, false},
                  {JobNhLen, JobNhLabel, true},
                  {JobNwLen, JobNwLabel, true},
                  {JobDcLen, JobDcLabel, false},
                  {JobCcLen, JobCcLabel, true},
                  {JobALen, JobALabel, false},
                  {JobGuLen, JobGuLabel, false},
                  {JobIsLen, JobIsLabel, true},
                  {JobRidLen, JobRidLabel, false},
                  {JobSchedulingClusterLen, JobSchedulingClusterLabel, false},
                  {JobSubmittingClusterLen, JobSubmittingClusterLabel, false},
                  {JobSendingClusterLen, JobSendingClusterLabel, false},
                  {JobRequestedClusterLen, JobRequestedClusterLabel, false},
                  {JobSubmittingUserLen, JobSubmittingUserLabel, false}};
    for (const auto& p : pieces) {
      if (p.n > 0) line += headingPiece(p.label.c_str(), p.n, p.right);
    }
    return line.c_str();
  }

  std::string runningOn;
  const std::string state = stateText(*row, runningOn);
  line = idColumn(*row);
  // A width of 0 removes the column together with its leading blank, so the line gets shorter and
  // the later columns move left.
  if (JobNameLen) line += left(row->job_name.c_str(), JobNameLen);
  if (JobOwnerLen) line += left(row->owner.c_str(), JobOwnerLen);
  if (JobSTimeLen) line += date(row->q_date, JobSTimeLen);
  if (JobDhLen) line += dateOrBlank(row->hold_until, JobDhLen);
  if (JobDdLen) line += dateOrBlank(row->dispatch_time, JobDdLen);
  if (JobDsLen) line += dateOrBlank(row->start_time, JobDsLen);
  // Padded but not cut, so a code such as "CK" stays whole even in a column one character wide.
  if (JobStatLen) line += padded(state.c_str(), JobStatLen);
  if (JobPrioLen) line += printfText(" %-*d", JobPrioLen, row->prio);
  if (JobClassLen) line += left(row->job_class.c_str(), JobClassLen);
  if (JobGroupLen) line += left(row->group.c_str(), JobGroupLen);
  if (JobJtLen) line += left(row->job_type.c_str(), JobJtLen);
  // Running On is written on every line, as one blank when its width is 0.
  line += left(runningOn.c_str(), JobHostLen);
  if (JobNhLen) line += rightInt(row->host_count, JobNhLen);
  // -1 leaves the column blank; other values, 0 included, are printed.
  if (JobNwLen) line += row->window_count == -1 ? blanks(JobNwLen) : rightInt(row->window_count, JobNwLen);
  if (JobDcLen) line += dateOrBlank(row->completion_date, JobDcLen);
  // Tied to the completion date by the same test that dateOrBlank makes, so the code appears only
  // for a step whose date is set.
  if (JobCcLen) line += row->completion_date < 1 ? blanks(JobCcLen) : rightInt(row->completion_code, JobCcLen);
  if (JobALen) line += left(row->account.c_str(), JobALen);
  if (JobGuLen) line += left(row->unix_group.c_str(), JobGuLen);
  if (JobIsLen) line += rightInt(row->image_size, JobIsLen);
  if (JobRidLen) line += left(row->reservation_id.c_str(), JobRidLen);
  if (JobSchedulingClusterLen) line += left(row->scheduling_cluster.c_str(), JobSchedulingClusterLen);
  if (JobSubmittingClusterLen) line += left(row->submitting_cluster.c_str(), JobSubmittingClusterLen);
  if (JobSendingClusterLen) line += left(row->sending_cluster.c_str(), JobSendingClusterLen);
  if (JobRequestedClusterLen) line += left(row->requested_cluster.c_str(), JobRequestedClusterLen);
  if (JobSubmittingUserLen) line += left(row->submitting_user.c_str(), JobSubmittingUserLen);
  return line.c_str();
}

string format_status_gui(gui_status_line* row) {
  std::string line;
  if (row == nullptr) {
    // Cut as well as padded, like the machine name in the rows; the job id heading is only padded.
    line = printfText("%-*.*s", MachNameLen, MachNameLen, MachNameLabel.c_str());
    const struct {
      int n;
      const string& label;
      bool right;
    } pieces[] = {{MachCpuLen, MachCpuLabel, true},
                  {MachSchedStateLen, MachSchedStateLabel, false},
                  {MachScaLen, MachScaLabel, true},
                  {MachInQLen, MachInQLabel, true},
                  {MachActLen, MachActLabel, false},
                  {MachStartdStateLen, MachStartdStateLabel, false},
                  {MachStaLen, MachStaLabel, true},
                  {MachRunLen, MachRunLabel, true},
                  {MachLdAvgLen, MachLdAvgLabel, false},
                  {MachIdleLen, MachIdleLabel, false},
                  {MachArchLen, MachArchLabel, false},
                  {MachOpSysLen, MachOpSysLabel, false},
                  {MachMtLen, MachMtLabel, true},
                  {MachNfwLen, MachNfwLabel, true},
                  {MachDLen, MachDLabel, true},
                  {MachMLen, MachMLabel, true},
                  {MachVLen, MachVLabel, true},
                  {MachCmLen, MachCmLabel, true},
                  {MachLocalClusterLen, MachLocalClusterLabel, false}};
    for (const auto& p : pieces) {
      if (p.n > 0) line += headingPiece(p.label.c_str(), p.n, p.right);
    }
    return line.c_str();
  }

  // The cap is written back into the row, which is why the parameter is not const. After
  // formatting, cmdMachineKbdIdleCompare finds rows that were above 9999 equal.
  if (row->keyboard_idle > 9999) row->keyboard_idle = 9999;
  line = printfText("%-*.*s", MachNameLen, MachNameLen, row->name.c_str());
  if (MachCpuLen) line += rightInt(row->cpus, MachCpuLen);
  if (MachSchedStateLen) line += left(status_shorten(row->schedd_state.c_str()), MachSchedStateLen);
  if (MachScaLen) line += rightInt(row->schedd_avail, MachScaLen);
  if (MachInQLen) line += rightInt(row->schedd_queued, MachInQLen);
  if (MachActLen) line += rightInt(row->schedd_running, MachActLen);
  if (MachStartdStateLen) line += left(status_shorten(row->startd_state.c_str()), MachStartdStateLen);
  if (MachStaLen) line += rightInt(row->startd_avail, MachStaLen);
  if (MachRunLen) line += rightInt(row->startd_running, MachRunLen);
  if (MachLdAvgLen) line += printfText(" %*.2f", MachLdAvgLen, row->load_average);
  if (MachIdleLen) line += rightInt(row->keyboard_idle, MachIdleLen);
  if (MachArchLen) line += left(row->arch.c_str(), MachArchLen);
  if (MachOpSysLen) line += left(row->opsys.c_str(), MachOpSysLen);
  if (MachMtLen) line += rightInt(row->max_tasks, MachMtLen);
  // Any negative count is left blank here, whereas the job line tests for -1 alone.
  if (MachNfwLen) line += row->window_count < 0 ? blanks(MachNfwLen) : rightInt(row->window_count, MachNfwLen);
  if (MachDLen) line += rightInt(row->free_disk, MachDLen);
  if (MachMLen) line += rightInt(row->memory, MachMLen);
  if (MachVLen) line += rightInt(row->swap, MachVLen);
  if (MachCmLen) line += rightInt(row->custom, MachCmLen);
  if (MachLocalClusterLen) line += left(row->cluster.c_str(), MachLocalClusterLen);
  return line.c_str();
}

// ---- comparators ------------------------------------------------------------------------------

int cmdJobNameCompare(const qproc* a, const qproc* b) { return textCompare(a->owner, b->owner); }
int cmdJobDateCompare(const qproc* a, const qproc* b) { return cmp(a->q_date, b->q_date); }
// Finds all rows equal. As primary it leaves the list as one single run, so the secondary orders
// the whole of it, or the order stays as it was when there is no secondary.
int cmdJobUsageCompare(const qproc*, const qproc*) { return 0; }
int cmdJobClassCompare(const qproc* a, const qproc* b) { return textCompare(a->job_class, b->job_class); }
int cmdJobMachineCompare(const qproc* a, const qproc* b) { return caseCompare(a->host, b->host); }
int cmdJobPriorityCompare(const qproc* a, const qproc* b) { return cmp(a->prio, b->prio); }
// Goes by the raw state number; the ranks of state_order are used by cmdJobDispatchCompare only.
int cmdJobStateCompare(const qproc* a, const qproc* b) { return cmp(a->state, b->state); }
int cmdJobGroupCompare(const qproc* a, const qproc* b) { return textCompare(a->group, b->group); }

// A row without a first machine sorts before one that has it, and two without tie, so only two
// real names reach the text comparison.
int cmdJobRunMachineCompare(const qproc* a, const qproc* b) {
  const bool ha = !a->first_machine.empty(), hb = !b->first_machine.empty();
  if (!ha || !hb) return cmp(ha, hb);
  return caseCompare(a->first_machine, b->first_machine);
}

// Rank of a state in dispatch order, lowest first. States 3 and 20 to 22 have rank 0, followed by
// 2, 1, 0, 19 and 13 with ranks 1 to 5. State 23 and codes outside the table get 99 and go last.
int state_order(int state) {
  static const int kRank[24] = {3, 2, 1, 0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 5, 8, 9, 9, 7, 6, 4, 0, 0, 0, 99};
  return state >= 0 && state < 24 ? kRank[state] : 99;
}

int cmdJobDispatchCompare(const qproc* a, const qproc* b) {
  // States 0 and 19 are the only ones with ranks 3 and 4, and that must stay so. Another state
  // sharing one of these ranks would tie with rows that this branch puts in order, and stable_sort
  // would no longer get the consistent ordering it requires.
  if (a->state == b->state && (a->state == 0 || a->state == 19)) {
    const bool fa = (a->flags & kDispatchFirst) != 0, fb = (b->flags & kDispatchFirst) != 0;
    if (fa != fb) return fa ? -1 : 1;
    return cmp(b->dispatch_key, a->dispatch_key);  // the larger key first
  }
  return cmp(state_order(a->state), state_order(b->state));
}

int cmdMachineNameCompare(const gui_status_line* a, const gui_status_line* b) { return caseCompare(a->name, b->name); }
int cmdMachinePriorityCompare(const gui_status_line* a, const gui_status_line* b) {
  return cmp(a->machine_prio, b->machine_prio);
}
int cmdMachineRunCompare(const gui_status_line* a, const gui_status_line* b) {
  return cmp(a->startd_running, b->startd_running);
}
int cmdMachineActiveCompare(const gui_status_line* a, const gui_status_line* b) {
  return cmp(a->schedd_running, b->schedd_running);
}
// Compares the stored state, not the status_shorten text that the line shows.
int cmdMachineStateCompare(const gui_status_line* a, const gui_status_line* b) {
  return textCompare(a->startd_state, b->startd_state);
}
int cmdMachineLdavgCompare(const gui_status_line* a, const gui_status_line* b) {
  return cmp(a->load_average, b->load_average);
}
int cmdMachineKbdIdleCompare(const gui_status_line* a, const gui_status_line* b) {
  return cmp(a->keyboard_idle, b->keyboard_idle);
}
int cmdMachineArchCompare(const gui_status_line* a, const gui_status_line* b) { return textCompare(a->arch, b->arch); }
int cmdMachineOpsysCompare(const gui_status_line* a, const gui_status_line* b) {
  return textCompare(a->opsys, b->opsys);
}
int cmdMachineQueueCompare(const gui_status_line* a, const gui_status_line* b) {
  return cmp(a->schedd_queued, b->schedd_queued);
}
int cmdMachineScheddCompare(const gui_status_line* a, const gui_status_line* b) {
  return textCompare(a->schedd_state, b->schedd_state);
}

// The index is the sort code, so moving an entry changes what stored codes mean. Null slots are
// codes that comparators reports as unknown. Code 0 orders by owner and code 4 by host.
const XqJobCompare job_compare[19] = {cmdJobNameCompare,
                                      cmdJobDateCompare,
                                      cmdJobUsageCompare,
                                      cmdJobClassCompare,
                                      cmdJobMachineCompare,
                                      cmdJobPriorityCompare,
                                      nullptr,
                                      nullptr,
                                      cmdJobStateCompare,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      cmdJobRunMachineCompare,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      cmdJobGroupCompare,
                                      cmdJobDispatchCompare};

// Indexed by the machine sort code, which is a numbering of its own: code 6 is valid here but not
// for jobs, and 17 is valid for jobs but not here.
const XqMachineCompare machine_compare[18] = {cmdMachineNameCompare,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              cmdMachinePriorityCompare,
                                              cmdMachineRunCompare,
                                              cmdMachineActiveCompare,
                                              cmdMachineStateCompare,
                                              cmdMachineLdavgCompare,
                                              cmdMachineKbdIdleCompare,
                                              cmdMachineArchCompare,
                                              cmdMachineOpsysCompare,
                                              nullptr,
                                              cmdMachineQueueCompare,
                                              cmdMachineScheddCompare,
                                              nullptr,
                                              nullptr};

// ---- re-sorts ---------------------------------------------------------------------------------

void cmdResortJobList(int primary, int secondary) {
  // -1 keeps the stored code, so a call with -1 for both repeats the last sort. Codes are stored
  // before they are checked, so an unknown one is reported again by later calls that keep it.
  if (primary != -1) JobSortParametersPrimary = primary;
  if (secondary != -1) JobSortParametersSecondary = secondary;
  std::vector<qproc*> rows;
  // The sort works on plain pointers, while cmd_ProcList keeps ownership until the new order is
  // final.
  for (const auto& r : cmd_ProcList) rows.push_back(r.get());
  // An empty list skips the lookup as well, so an unknown code is not reported then.
  if (!rows.empty() && JobSortParametersPrimary != XQ_NO_SORT) {
    XqJobCompare first = nullptr, second = nullptr;
    if (comparators(job_compare, JobSortParametersPrimary, JobSortParametersSecondary, &XQ_MSG_BAD_JOB_PRIMARY,
                    &XQ_MSG_BAD_JOB_SECONDARY, first, second)) {
      sortRows(rows, first, second);
      // The list owns the rows in the sorted order: hand each over to its new place.
      for (auto& owned : cmd_ProcList) owned.release();
      // The old owners must have released their rows by now, or clearing the list would delete
      // what the pointers in rows refer to.
      cmd_ProcList.clear();
      for (qproc* r : rows) cmd_ProcList.emplace_back(r);
    }
  }
  // Done whether or not a sort took place, since the texts also depend on the row contents and the
  // column widths.
  cmd_ProcStrings.clear();
  for (const auto& r : cmd_ProcList) cmd_ProcStrings.push_back(format_proc_gui(r.get()));
}

// Follows the same steps as the job list, but cmd_StatusList holds plain pointers and is sorted in
// place with no change of ownership. There is no test for an empty list, so an unknown primary
// code is reported even then.
void cmdResortMachineList(int primary, int secondary) {
  if (primary != -1) MachineSortParametersPrimary = primary;
  if (secondary != -1) MachineSortParametersSecondary = secondary;
  if (MachineSortParametersPrimary != XQ_NO_SORT) {
    XqMachineCompare first = nullptr, second = nullptr;
    if (comparators(machine_compare, MachineSortParametersPrimary, MachineSortParametersSecondary,
                    &XQ_MSG_BAD_MACHINE_PRIMARY, &XQ_MSG_BAD_MACHINE_SECONDARY, first, second))
      sortRows(cmd_StatusList, first, second);
  }
  cmd_StatusStrings.clear();
  // Formatting follows the sort, so a sort by idle time still sees the values of newly filled rows
  // before format_status_gui caps them.
  for (gui_status_line* r : cmd_StatusList) cmd_StatusStrings.push_back(format_status_gui(r));
}
