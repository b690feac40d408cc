/*
 * Turns a job step into the text of single columns and joins these into the formatted and raw
 * listings. One table ties each category word to its code, heading, underline and width.
 * GetUserFormatList reads the user's words through a check function into an array of codes, and
 * the display functions pass those codes one by one to FormatItem. There valueOf picks the value
 * by code in its short or raw form, and everything except the raw form is padded and cut to the
 * column's width.
 */
#include "commands/lib/FormatListing.h"

#include <cstring>
#include <ctime>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/StandardListing.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/base/strformat.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"

namespace {

// Each code is a single bit, with 0x80 left out, but the code here compares them whole and never
// combines them. Codes are stored in the caller's array, where -1 marks a word that was not
// recognized.
enum Category : int {
  CAT_JOB_NAME = 0x1,
  CAT_STEP_NAME = 0x2,
  CAT_ID = 0x4,
  CAT_OWNER = 0x8,
  CAT_STATUS = 0x10,
  CAT_QUEUE_DATE = 0x20,
  CAT_DISPATCH_DATE = 0x40,
  CAT_COMPLETION_DATE = 0x100,
  CAT_HOLD_UNTIL = 0x200,
  CAT_COMPLETION_CODE = 0x400,
  CAT_PRIORITY = 0x800,
  CAT_IMAGE_SIZE = 0x1000,
  CAT_TYPE = 0x2000,
  CAT_HOSTS = 0x4000,
  CAT_WINDOWS = 0x8000,
  CAT_CLASS = 0x10000,
  CAT_GROUP = 0x20000,
  CAT_UNIX_GROUP = 0x40000,
  CAT_ACCOUNT = 0x80000,
  CAT_RUNNING_ON = 0x100000,
  CAT_RESERVATION = 0x200000,
  CAT_SCHEDULING_CLUSTER = 0x400000,
  CAT_SUBMITTING_CLUSTER = 0x800000,
  CAT_REQUESTED_CLUSTER = 0x1000000,
  CAT_SUBMITTING_USER = 0x2000000,
  CAT_SENDING_CLUSTER = 0x4000000,
};

// One category: its word, code, heading message, underline message and column width.
struct CategoryRow {
  const char* word;
  int code;
  int headingNumber;
  const char* heading;
  int underlineNumber;
  const char* underline;
  int width;
};

// The array's size comes from the header, so a new row needs kQvqCategoryCount raised with it.
// Raised without a row, the last entry would have a null word, which CheckUserFormat would hand to
// strcmp. Each underline is as long as its width, because a shorter one would be filled up with
// blanks.
const CategoryRow kCategories[kQvqCategoryCount] = {
    {"jn", CAT_JOB_NAME, 146, "Job Name", 166, "--------------------", 20},
    {"sn", CAT_STEP_NAME, 147, "Step Name", 166, "--------------------", 20},
    {"id", CAT_ID, 148, "Step Id", 167, "------------------------", 24},
    {"o", CAT_OWNER, 149, "Owner", 168, "-----------", 11},
    {"st", CAT_STATUS, 150, "ST", 169, "--", 2},
    {"dq", CAT_QUEUE_DATE, 151, "Queue Date", 168, "-----------", 11},
    {"dd", CAT_DISPATCH_DATE, 152, "Disp. Date", 168, "-----------", 11},
    {"dc", CAT_COMPLETION_DATE, 153, "Comp. Date", 168, "-----------", 11},
    {"dh", CAT_HOLD_UNTIL, 154, "Hold Until", 168, "-----------", 11},
    {"cc", CAT_COMPLETION_CODE, 155, "CC", 170, "---", 3},
    {"p", CAT_PRIORITY, 156, "PRI", 170, "---", 3},
    {"is", CAT_IMAGE_SIZE, 157, "Im.Size", 168, "-----------", 11},
    {"jt", CAT_TYPE, 158, "Type", 171, "----", 4},
    {"nh", CAT_HOSTS, 159, "NM", 171, "----", 4},
    {"nw", CAT_WINDOWS, 160, "NW", 171, "----", 4},
    {"c", CAT_CLASS, 161, "Class", 173, "----------", 10},
    {"gl", CAT_GROUP, 162, "QV Group", 173, "----------", 10},
    {"gu", CAT_UNIX_GROUP, 163, "Unix Group", 173, "----------", 10},
    {"a", CAT_ACCOUNT, 164, "Account", 174, "--------", 8},
    {"h", CAT_RUNNING_ON, 165, "Running On", 167, "------------------------", 24},
    {"R", CAT_RESERVATION, 617, "Reservation ID", 167, "------------------------", 24},
    {"X", CAT_SCHEDULING_CLUSTER, 652, "Scheduling Cluster", 658, "------------------", 18},
    {"Xs", CAT_SUBMITTING_CLUSTER, 653, "Submitting Cluster", 658, "------------------", 18},
    {"Xk", CAT_REQUESTED_CLUSTER, 654, "User Requested Cluster", 167, "------------------------", 24},
    {"Xu", CAT_SUBMITTING_USER, 657, "Submitting User", 658, "------------------", 18},
    {"Xf", CAT_SENDING_CLUSTER, 676, "Sending Cluster", 658, "------------------", 18},
};

// Gives null for a code that is not in the table, including the -1 stored for an invalid word;
// FormatItem relies on that.
const CategoryRow* rowOf(int code) {
  for (const CategoryRow& r : kCategories)
    if (r.code == code) return &r;
  return nullptr;
}

string text(const char* s) { return s != nullptr ? string(s) : string(); }

// A date in the short (-f) or long (-r) form; empty when not above 0.
string dateText(int64_t t, bool raw) {
  if (t <= 0) return string();
  // The text goes into a string at once, because the next call to CreateTimeString rewrites its
  // static buffer.
  return string(CreateTimeString(&t, raw ? 1 : 2));
}

// The states whose completion date is shown, and those whose completion code is.
bool hasCompletionDate(int state) {
  switch (state) {
    case STATE_COMPLETED:
    case STATE_REJECTED:
    case STATE_REMOVED:
    case STATE_CANCELED:
    case STATE_NOTRUN:
    case STATE_TERMINATED: return true;
  }
  return false;
}
// Narrower than the list for dates: a rejected or not run step shows when it ended but no
// completion code.
bool hasCompletionCode(int state) {
  return state == STATE_COMPLETED || state == STATE_REMOVED || state == STATE_CANCELED || state == STATE_TERMINATED;
}

// Image sizes beyond this do not fit the 11-wide column and print in exponent form.
constexpr int64_t kImageSizeMax = 99999999999LL;

// The value of one item: formatted (-f, before padding) or raw (-r).
string valueOf(int code, const QVQ_STEP* s, bool raw) {
  const QVQ_JOB* job = s->job;
  // The pointer to member lets one helper read every text field of the job. A step without a job
  // and a field that is null both give an empty text.
  auto jobText = [job](char* QVQ_JOB::*field) { return job != nullptr ? text(job->*field) : string(); };
  switch (code) {
    case CAT_JOB_NAME: return jobText(&QVQ_JOB::job_name);
    case CAT_STEP_NAME: return text(s->step_name);
    case CAT_ID:
      // The raw id keeps the full host name and has no width limit. With a null host, job 12 and
      // step 0 it reads ".12.0".
      if (raw)
        return formatText("%s.%d.%d", s->schedd_host != nullptr ? s->schedd_host : "", s->job_number, s->step_number);
      return CreateIdString(s, 24, 18, 5);
    case CAT_OWNER: return jobText(&QVQ_JOB::owner);
    case CAT_STATUS: return GetStepStatus(s->state, s->flags, raw ? 8 : 4, nullptr, nullptr, s->preempt_text);
    case CAT_QUEUE_DATE: return dateText(job != nullptr ? job->queue_date : 0, raw);
    case CAT_DISPATCH_DATE: return dateText(s->dispatch_time, raw);
    // The state decides first, so a date left in a running step's record is not shown.
    case CAT_COMPLETION_DATE: return hasCompletionDate(s->state) ? dateText(s->completion_date, raw) : string();
    case CAT_HOLD_UNTIL: return dateText(s->hold_until, raw);
    case CAT_COMPLETION_CODE:
      if (!hasCompletionCode(s->state)) return string();
      // The value is limited before printing, since cutting to the 3-wide column would turn 1234
      // into "123", a wrong but believable code. Limited, it reads 999; the raw form keeps 1234.
      return raw ? formatText("%d", s->completion_code) : formatText("%-3d", z_imax(s->completion_code, 999));
    case CAT_PRIORITY:
      return raw ? formatText("%d", s->user_priority) : formatText("%-3d", z_imax(s->user_priority, 999));
    case CAT_IMAGE_SIZE:
      if (raw) return formatText("%lld", static_cast<long long>(s->image_size));
      // 100000000000 has 12 digits and would lose its last one in the column, so it prints as
      // "1.000e+11". The limit itself, eleven nines, still fits.
      if (s->image_size > kImageSizeMax) return formatText("%-11.3e", static_cast<double>(s->image_size));
      return formatText("%-11lld", static_cast<long long>(s->image_size));
    case CAT_TYPE:
      switch (s->step_type) {
        case 0: return raw ? "Serial" : "SER";
        case 1: return raw ? "General Parallel" : "PAR";
        case 2: return "PVM3";
        case 3: return raw ? "Serial" : "NQS";
      }
      return string();
    case CAT_HOSTS:
      // The raw form reports a negative count as 0, while the formatted one still lets it show as
      // negative.
      if (raw) return formatText("%d", s->host_count > 0 ? s->host_count : 0);
      return formatText("%-4d", z_imax(s->host_count, 9999));
    case CAT_WINDOWS:
      return raw ? formatText("%d", s->user_space_windows) : formatText("%-4d", z_imax(s->user_space_windows, 9999));
    case CAT_CLASS: return text(s->class_name);
    case CAT_GROUP: return text(s->group);
    case CAT_UNIX_GROUP: return jobText(&QVQ_JOB::unix_group);
    case CAT_ACCOUNT: return text(s->account);
    case CAT_RUNNING_ON: return RunningOnText(s, raw);
    case CAT_RESERVATION:
      if (s->reservation_id == nullptr || s->reservation_id[0] == '\0') return string();
      return raw ? text(s->reservation_id) : trunc_reservation_id(s->reservation_id, 24);
    case CAT_SCHEDULING_CLUSTER: return jobText(&QVQ_JOB::scheduling_cluster);
    case CAT_SUBMITTING_CLUSTER: return jobText(&QVQ_JOB::submitting_cluster);
    case CAT_REQUESTED_CLUSTER: return jobText(&QVQ_JOB::requested_cluster);
    case CAT_SUBMITTING_USER: return jobText(&QVQ_JOB::submitting_user);
    case CAT_SENDING_CLUSTER: return jobText(&QVQ_JOB::sending_cluster);
  }
  return string();
}

// text padded with blanks and cut to exactly width characters.
string column(const string& s, int width) { return formatText("%-*.*s", width, width, s.c_str()); }

}  // namespace

// Sets *code to -1 before anything else, so it is defined on every return, also for a null word.
int CheckUserFormat(const char* word, const int* codes, int count, int* code) {
  *code = -1;
  if (word == nullptr) return -1;
  for (const CategoryRow& r : kCategories) {
    if (strcmp(word, r.word) != 0) continue;
    *code = r.code;
    // *code is already set at this point, so a repeated word returns -2 together with its valid
    // code, which the caller stores.
    for (int i = 0; i < count; i++)
      if (codes[i] == r.code) return -2;
    return 0;
  }
  return -1;
}

int GetUserFormatList(char*** cursor, int* codes, int capacity, int* count) {
  return GetUserFormatList(cursor, codes, capacity, count, CheckUserFormat);
}

int GetUserFormatList(char*** cursor, int* codes, int capacity, int* count, CategoryCheck check) {
  *count = 0;
  char** p = cursor != nullptr ? *cursor : nullptr;
  // A null cursor, a null list and a list with no words left are treated alike, with *count
  // already 0.
  if (p == nullptr || *p == nullptr) return -1;
  int rc = 0;
  // The null test has to come before the look at the first character. When the capacity ends the
  // loop, the cursor stays on the first word not read. A first word without "%" gives 0 with no
  // codes, so callers have to look at the count as well.
  for (; *p != nullptr && (*p)[0] == '%' && *count < capacity; p++) {
    int code = -1;
    int found = check(*p + 1, codes, *count, &code);
    if (found == -1) {
      dprintfx(kMsgMask, 15, 88,
               "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
               MyName.c_str());
      rc = -1;
    } else if (found == -2) {
      dprintfx(kMsgMask, 15, 85,
               "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
               MyName.c_str());
      rc = -1;
    }
    // A bad word does not stop the reading, so one call reports all the bad words it reads: "%o
    // %nope %o" stores 0x8, -1, 0x8 and prints two messages.
    codes[(*count)++] = code;
  }
  *cursor = p;
  return rc;
}

string FormatItem(int code, int kind, const QVQ_STEP* step) {
  const CategoryRow* r = rowOf(code);
  // Raw values leave here without passing through column, so they are neither padded nor cut.
  if (kind == 8) return r != nullptr && step != nullptr ? valueOf(code, step, true) : string();
  if (r == nullptr) return string();
  string item;
  if (kind == 1)
    dprintfToBuf(item, kMsgMask, 14, r->headingNumber, "%s", r->heading);
  else if (kind == 2)
    dprintfToBuf(item, kMsgMask, 14, r->underlineNumber, "%s", r->underline);
  else if (step != nullptr)
    item = valueOf(code, step, false);
  // With a null step the item is empty and becomes a column of blanks. Longer values are cut:
  // "projectnumber9" in the 8-wide account column reads "projectn".
  return column(item, r->width);
}

void Display_F_Format(int kind, const QVQ_STEP* step, const int* codes, int count) {
  if (kind != 1 && kind != 2 && step == nullptr) return;
  // Every kind other than heading and underline becomes 4, so passing 8 here cannot put unpadded
  // raw values into the columns.
  const int itemKind = kind == 1 || kind == 2 ? kind : 4;
  string line;
  for (int i = 0; i < count; i++) {
    if (i > 0) line += " ";
    line += FormatItem(codes[i], itemKind, step);
  }
  dprintfx(kMsgMask, 15, 6, "%1$s\n", line.c_str());
}

void Display_R_Format(const QVQ_STEP* step, const int* codes, int count) {
  if (step == nullptr) return;
  string line;
  for (int i = 0; i < count; i++) {
    line += FormatItem(codes[i], 8, step);
    line += "!";
  }
  // Removes one character only: a last empty value after "R!" gives "R!!" and leaves "R!", so its
  // place stays visible. The length test keeps an empty code list from asking for -1 characters.
  if (line.length() > 0) line = string(line.c_str(), line.length() - 1);
  dprintfx(kMsgMask, 15, 6, "%1$s\n", line.c_str());
}

const char* CreateTimeString(const int64_t* t, int form) {
  static char buf[48];
  time_t when = static_cast<time_t>(*t);
  struct tm tm = {};
  // Uses the process's time zone. The month counts from 0 and the year from 1900, hence the
  // additions below.
  localtime_r(&when, &tm);
  if (form == 1)
    snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
             tm.tm_min);
  else
    snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}
