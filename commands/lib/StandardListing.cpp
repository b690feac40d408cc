/*
 * Turns job step records into fixed-width text rows and prints them in order of importance.
 * DisplayStepStandard prints headings and builds each row from the status, identifier and machine
 * helpers. Extended rows go out at once, while standard and Gridframe rows wait in
 * query_status_lines together with their sort keys. DisplayQueryStatusLines sorts, prints and
 * empties that global, so it must run after the last step or the collected rows stay unprinted.
 * Headings bypass the collection and appear as soon as they are requested.
 */
#include "commands/lib/StandardListing.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "commands/lib/CommandFrame.h"
#include "qvapi/base/enumtext.h"
#include "qvapi/base/hostname.h"
#include "qvapi/base/strformat.h"
#include "qvapi/base/timetext.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/model/Step.h"

std::vector<QVQ_STATUS_LINE> query_status_lines;

namespace {

// The hold rule: the short code or long name from the hold bits; states without a hold bit
// are idle, except the hold state itself.
string holdText(int state, int flags, int form) {
  const bool user = (flags & QVQ_USER_HOLD) != 0;
  // A move hold counts as a system hold even without the system bit, so user plus move gives "HS".
  // The short codes do not show the move; only the long names do.
  const bool system = (flags & QVQ_SYSTEM_HOLD) != 0 || (flags & QVQ_MOVE_HOLD) != 0;
  const bool move = (flags & QVQ_MOVE_HOLD) != 0;
  const bool lng = form == 1;
  if (user && system) return lng ? (move ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
  if (user) return lng ? "User Hold" : "H";
  if (system) return lng ? (move ? "System Hold (MoveJob)" : "System Hold") : "S";
  // Reached only when no hold bit is set: the hold state itself then still reads as a user hold.
  if (state == STATE_HOLD) return lng ? "User Hold" : "H";
  return lng ? "Idle" : "I";
}

// A negative n counts as 0, and an n at or past the end returns s whole.
string copyPrefix(const string& s, int n) {
  if (n < 0) n = 0;
  if (n >= s.length()) return s;
  return string(s.c_str(), n);
}

// s cut to n characters with "-" as the last one.
string cutWithDash(const string& s, int n) {
  // The dash takes one of the n places: "1234567.0" cut to 5 gives "1234-". It is added without
  // checking the length of s, so callers pass only text longer than n.
  if (n <= 0) return string();
  return copyPrefix(s, n - 1) + "-";
}

}  // namespace

// The clamps differ only in what a negative a becomes: 0 here and in p_dmax, -1 in z_imax, which
// keeps a negative value distinguishable from a real 0.
int p_imax(int a, int b) { return a < 0 ? 0 : std::min(a, b); }
int z_imax(int a, int b) { return a < 0 ? -1 : std::min(a, b); }
double p_dmax(double a, double b) { return a < 0 ? 0 : std::min(a, b); }

string trunc_string(const char* text, int n) {
  if (text == nullptr) return string();
  const int len = static_cast<int>(strlen(text));
  // Text shorter than n returns whole, so the 4095 limit applies only when a cut is made.
  if (len < n) return string(text);
  return string(text, std::min(n, 4095));
}

// Both counters start at 0 and are set only by the states that count as active or idle, so
// finished and most pending-change states report 0 for both. Either pointer may be null.
// preemptText matters only for the long names of the two preemption states.
string GetStepStatus(int state, int flags, int form, int* active, int* inactive, const string& preemptText) {
  int a = 0, in = 0;
  const bool lng = form == 1;
  string out;
  switch (state) {
    case STATE_PENDING:
      out = lng ? "Pending" : "P";
      a = 1;
      break;
    case STATE_STARTING:
      out = lng ? "Starting" : "ST";
      a = 1;
      break;
    case STATE_RUNNING:
      // The checkpoint bit is looked at for a running step only; other states ignore it.
      if (flags & QVQ_CKPT_IN_PROGRESS)
        out = lng ? "Checkpointing" : "CK";
      else
        out = lng ? "Running" : "R";
      a = 1;
      break;
    case STATE_COMPLETE_PENDING: out = lng ? "Complete Pending" : "CP"; break;
    case STATE_REJECT_PENDING: out = lng ? "Reject Pending" : "XP"; break;
    case STATE_REMOVE_PENDING: out = lng ? "Remove Pending" : "RP"; break;
    case STATE_VACATE_PENDING: out = lng ? "Vacate Pending" : "VP"; break;
    case STATE_COMPLETED: out = lng ? "Completed" : "C"; break;
    case STATE_REJECTED: out = lng ? "Rejected" : "X"; break;
    case STATE_REMOVED: out = lng ? "Removed" : "RM"; break;
    case STATE_VACATED: out = lng ? "Vacated" : "V"; break;
    case STATE_CANCELED: out = lng ? "Canceled" : "CA"; break;
    case STATE_NOTRUN: out = lng ? "Not Run" : "NR"; break;
    case STATE_TERMINATED: out = lng ? "Terminated" : "TX"; break;
    case STATE_SUBMISSION_ERR: out = lng ? "Submission Error" : "SX"; break;
    case STATE_DEFERRED: out = lng ? "Deferred" : "D"; break;
    case STATE_NOTQUEUED: out = lng ? "Not Queued" : "NQ"; break;
    case STATE_PREEMPTED:
      if (!lng)
        out = "E";
      else if (preemptText.length() == 0)
        out = "Preempted (user-initiated)";
      else
        out = string("Preempted (system-initiated-") + preemptText + ")";
      break;
    case STATE_PREEMPT_PENDING:
      if (!lng)
        out = "EP";
      else
        out = preemptText.length() == 0 ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)";
      break;
    case STATE_RESUME_PENDING: out = lng ? "Resume Pending" : "MP"; break;
    default:
      // Codes above the last known state are unknown. Whatever else lands here falls through to
      // the hold rule and counts as inactive, so a new state placed below that limit would show as
      // idle until it gets its own case.
      if (state > STATE_RESUME_PENDING) {
        out = lng ? "Unknown" : "?";
      } else {
        // Idle, unexpanded, hold and any state without a row of its own.
        out = holdText(state, flags, form);
        in = 1;
      }
  }
  if (active != nullptr) *active = a;
  if (inactive != nullptr) *inactive = in;
  return out;
}

string CreateIdString(const QVQ_STEP* step, int width, int hostMax, int numberMax) {
  string host = step->schedd_host != nullptr ? string(step->schedd_host) : string();
  // The domain goes before the lengths are measured, so it never uses up room in the column.
  trim_domain(host, 1);
  string number = formatText("%d.%d", step->job_number, step->step_number);
  const int hl = host.length(), nl = number.length();
  // One place is reserved for the dot between the parts; host and number totalling exactly width -
  // 1 still fit uncut.
  if (hl + nl > width - 1) {
    // Callers pass limits where hostMax + 1 + numberMax equals width (18 + 1 + 5 = 24, 12 + 1 + 4
    // = 17). That makes the double cut fill the column exactly and guarantees that a part cut
    // alone keeps at least its own maximum.
    if (hl > hostMax && nl > numberMax) {
      host = cutWithDash(host, hostMax);
      number = cutWithDash(number, numberMax);
    } else if (nl > numberMax) {
      // The host is within its maximum here, so the number takes all the room left: a 5-character
      // host in width 24 leaves 18.
      number = cutWithDash(number, width - hl - 1);
    } else {
      host = cutWithDash(host, width - nl - 1);
    }
  }
  string id = host + "." + number;
  return trunc_string(id.c_str(), 1023);
}

string RunningOnText(const QVQ_STEP* step, bool keepDomain) {
  string out;
  if (step->hosts == nullptr || step->hosts[0] == nullptr || step->hosts[0]->name == nullptr ||
      step->hosts[0]->name[0] == '\0')
    return out;
  int active = 0, inactive = 0;
  // Called only for the two flags; the returned status text is dropped.
  GetStepStatus(step->state, step->flags, 2, &active, &inactive, step->preempt_text);
  if (active) {
    out = step->hosts[0]->name;
    if (!keepDomain) trim_domain(out, 1);
  } else if (inactive) {
    out = "(alloc)";
  }
  return out;
}

// The cases are raw state codes. Running (3) ranks highest at 15, then starting, pending and idle;
// completed (8) is last at 1. States without a case share the middle class 6.
int sortClassOf(int state) {
  switch (state) {
    case 0: return 12;
    case 1: return 13;
    case 2: return 14;
    case 3: return 15;
    case 6: return 3;
    case 8: return 1;
    case 10: return 2;
    case 15: return 11;
    case 17: return 10;
    case 19: return 9;
  }
  return 6;
}

void DisplayStepStandard(int kind, const QVQ_STEP* step, int mode) {
  // Headings are handled before the null check, so kinds 1 and 2 may pass a null step.
  if (kind == 1 || kind == 2) {
    const bool heading = kind == 1;
    if (mode == QVQ_EXTENDED) {
      if (heading)
        dprintfx(kMsgMask, 14, 6, "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n");
      else
        dprintfx(kMsgMask, 14, 8, "----------------- --------- ----------- -- --- -------- ---------- -------------\n");
    } else if (mode == QVQ_GRIDFRAME_MODE) {
      if (heading)
        dprintfx(kMsgMask, 14, 314,
                 "Id                       Owner      Submitted   QV GF PT Partition        Size  \n");
      else
        dprintfx(kMsgMask, 14, 315,
                 "________________________ __________ ___________ __ __ __ ________________ ______\n");
    } else {
      if (heading)
        dprintfx(kMsgMask, 14, 5, "Id                       Owner      Submitted   ST PRI Class        Running On \n");
      else
        dprintfx(kMsgMask, 14, 7, "------------------------ ---------- ----------- -- --- ------------ -----------\n");
    }
    return;
  }
  if (step == nullptr || step->job == nullptr) return;
  // Gridframe mode leaves out steps of other types. The row code below dereferences step->step on
  // the strength of this check.
  if (mode == QVQ_GRIDFRAME_MODE && (step->step == nullptr || step->step->type != Step::GRIDFRAME)) return;

  int active = 0, inactive = 0;
  const string status = GetStepStatus(step->state, step->flags, 2, &active, &inactive, step->preempt_text);
  time_t queued = static_cast<time_t>(step->job->queue_date);
  struct tm tm = {};
  localtime_r(&queued, &tm);
  string runningOn = RunningOnText(step, false);
  const char* owner = step->job->owner != nullptr ? step->job->owner : "";
  const char* cls = step->class_name != nullptr ? step->class_name : "";
  string row;
  if (mode == QVQ_EXTENDED) {
    // The width must match the %-17s below, which pads but does not cut.
    string id = CreateIdString(step, 17, 12, 4);
    // Exactly 13 characters, the width of the CPU column.
    string cpu = "none recorded";
    if (step->usage != nullptr) {
      const rusage64& u = step->usage->step_rusage;
      // The library keeps whole times in microseconds.
      double seconds = 0.000001 * static_cast<double>(u.utime_usec + u.stime_usec);
      cpu = format_time(seconds);
    }
    row = formatText("%-17s %-9.9s %2d/%-2d %02d:%02d %-2s %-3d %-8.8s %-10.10s %-13.13s", id.c_str(), owner,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, status.c_str(), step->user_priority, cls,
                     runningOn.c_str(), cpu.c_str());
  } else if (mode == QVQ_GRIDFRAME_MODE) {
    string id = CreateIdString(step, 24, 18, 5);
    string jobState, partState, partition, size;
    const Step* s = step->step;
    // Idle and held steps, and those without a partition id, leave these columns blank.
    if (!inactive && s->gfPartitionId.length() > 0) {
      jobState = copyPrefix(enum_to_string(static_cast<gf_job_state_t>(s->gfJobState)), 2);
      partState = copyPrefix(enum_to_string(static_cast<gf_partition_state_t>(s->gfPartitionState)), 2);
      partition = s->gfPartitionId;
      size = string(s->gfAllocatedSize);
    }
    row = formatText("%-24s %-10.10s %2d/%-2d %02d:%02d %-2s %-2s %-2s %-16.16s %s", id.c_str(), owner, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, status.c_str(), jobState.c_str(), partState.c_str(),
                     partition.c_str(), size.c_str());
  } else {
    string id = CreateIdString(step, 24, 18, 5);
    row = formatText("%-24s %-10.10s %2d/%-2d %02d:%02d %-2s %-3d %-12.12s %-s", id.c_str(), owner, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, status.c_str(), step->user_priority, cls, runningOn.c_str());
  }
  if (mode & QVQ_EXTENDED) {
    // The row is passed as an argument, not as the format, so a percent sign in a name prints as
    // it is.
    dprintfx(kMsgMask, 15, 6, "%1$s\n", row.c_str());
    return;
  }
  query_status_lines.push_back({sortClassOf(step->state), step->q_sysprio, step->job->queue_date, row});
}

void DisplayQueryStatusLines() {
  // The sort runs over keys saved with each row: a running step (15) precedes an idle one (12)
  // whatever their priorities, and among equals the earlier queue date comes first.
  std::stable_sort(query_status_lines.begin(), query_status_lines.end(),
                   [](const QVQ_STATUS_LINE& a, const QVQ_STATUS_LINE& b) {
                     if (a.sort_class != b.sort_class) return a.sort_class > b.sort_class;
                     if (a.q_sysprio != b.q_sysprio) return a.q_sysprio > b.q_sysprio;
                     return a.queue_date < b.queue_date;
                   });
  for (const QVQ_STATUS_LINE& l : query_status_lines) dprintfx(kMsgMask, 15, 6, "%1$s\n", l.text.c_str());
  // Without this, a second call would print the same rows again.
  query_status_lines.clear();
}
