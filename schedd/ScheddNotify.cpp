/*
 * Turns an event of a step into a Globus log line, a run of the tracker program and a mail, each
 * only where the step's settings and state call for it. Control enters at notifyUser, which
 * filters by state and hands end events to sendMail. That one asks wantsMail, settles the
 * recipient and the route, then lets a single body function append its text to one Mailer before
 * sending. The bodies share head for their opening lines, and the nonrestartable body finishes by
 * running the completion body. No state is kept here between calls, but building a mail can change
 * the step: its message may be emptied and a machine record may gain a message.
 */
#include "schedd/ScheddNotify.h"

#include <time.h>

#include <memory>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/process/QvNetProcess.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddRemoteMail.h"
#include "schedd/ScheddStep.h"
#include "schedd/ScheddTracker.h"

namespace {

constexpr uint64_t kMail = D_ALWAYS | D_NOHEADER | D_NLS;

// A catalogued mail line (message set 20), formatted and appended as plain text.
#define MAIL_LINE(mail, number, fmt, ...)                     \
  do {                                                        \
    string line_;                                             \
    dprintfToBuf(line_, kMail, 20, number, fmt, __VA_ARGS__); \
    (mail).append(line_.c_str());                             \
  } while (0)

// ctime_r's text of a moment (it ends with a line end).
string timeText(int64_t when) {
  char buf[64];
  time_t t = static_cast<time_t>(when);
  // The fallback ends in a line end as ctime_r's own text does, because formats such as "Submitted
  // at: %s" add none themselves.
  if (ctime_r(&t, buf) == nullptr) return string("?\n");
  return string(buf);
}

// Drops the fraction: 1999999 microseconds give 1.
int seconds(int64_t usec) { return static_cast<int>(usec / 1000000); }

// Writes the opening lines of a body. Without a master task there is no executable to name, so at
// most the interactive heading is written, and for a not-runnable step nothing at all; the caller
// goes on with its body either way.
void head(ScheddStep* s, Mailer& mail, bool notRunnable) {
  Task* master = s->step->masterTask();
  if (master == nullptr) {
    if (!notRunnable) MAIL_LINE(mail, 44, "\nInteractive Qorvane Job Step: %s\n", s->stepId.c_str());
    return;
  }
  if (notRunnable)
    MAIL_LINE(mail, 1, "\nQorvane Job step: %s\n", s->stepId.c_str());
  else
    MAIL_LINE(mail, 1, "\nQorvane Job Step: %s\n", s->stepId.c_str());
  TaskVars& v = master->taskVars();
  MAIL_LINE(mail, 10, "\tExecutable: %s\n", v.executable.c_str());
  MAIL_LINE(mail, 11, "\tExecutable arguments: %s\n", v.arguments.c_str());
}

}  // namespace

// For NOTIFY_ERROR a completion counts by the low seven bits of its code, where a wait status
// holds the terminating signal. A step killed by signal 9 is mailed, while one that exits with 3
// (code 0x300, low bits 0) is not, unless errorFlag is set. NOTIFY_COMPLETE takes every
// completion. Under both, a removed, rejected or vacated step is mailed only through its mail id
// or errorFlag.
bool ScheddNotify::wantsMail(int notification, int mailId, int state, int code, bool errorFlag) {
  switch (notification) {
    case StepVars::NOTIFY_ALWAYS: return true;
    case StepVars::NOTIFY_ERROR:
      return mailId == COMPLETE_NONRESTARTABLE || mailId == JOB_MAX_REJECTS ||
             (state == STATE_COMPLETED && (code & 0x7f) != 0) || state == STATE_NOTRUN || errorFlag;
    case StepVars::NOTIFY_COMPLETE:
      return mailId == COMPLETE_NONRESTARTABLE || mailId == JOB_MAX_REJECTS || state == STATE_COMPLETED ||
             state == STATE_NOTRUN || errorFlag;
    default: return false;
  }
}

int ScheddNotify::globusStateCode(int state) {
  switch (state) {
    case 2:
    case 3:
    case 4:
    case 21: return 2;
    case 6:
    case 10:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16: return 4;
    case 8: return 8;
    case 20:
    case 22: return 16;
    // States above 22 give 4; the ones not listed up to 22 give 1, so 23 gives 4 and 17 gives 1.
    default: return state > 22 ? 4 : 1;
  }
}

bool ScheddNotify::acceptableNotifyUser(const string& user) {
  const char* p = user.c_str();
  if (*p == '\0' || *p == '-') return false;
  for (; *p != '\0'; ++p) {
    // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and refused
    // along with the control characters.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

void ScheddNotify::mailFormatTime(Mailer& mail, const char* label, int secs) {
  // 93784 seconds print as 1 day and 02:03:04.
  mail.append_line("%25s %3d %02d:%02d:%02d\n", label, secs / 86400, (secs % 86400) / 3600, (secs % 3600) / 60,
                   secs % 60);
}

void ScheddNotify::mailJobCompletion(ScheddStep* s, Mailer& mail, int state) {
  Step* st = s->step;
  Job* job = st->job();
  head(s, mail, false);
  for (int i = 0; i < s->machineCount(); i++) {
    // An index beyond the stored records, or a null record, is skipped rather than read.
    Status* ms = i < static_cast<int>(s->machineStatus.size()) ? s->machineStatus[i] : nullptr;
    if (ms == nullptr || ms->messages().empty()) continue;
    MAIL_LINE(mail, 29, "\tState for machine: %s\n", ms->machine().c_str());
    for (const string& m : ms->messages()) mail.append_line("\t%s\n", m.c_str());
  }
  MAIL_LINE(mail, 30, "This job step was dispatched to run %d time(s).\n", st->dispatchCount);
  MAIL_LINE(mail, 31, "This job step was rejected by Starter %d time(s).\n", s->reject_count);
  const int64_t submitted = job != nullptr ? job->queueDate : 0;
  MAIL_LINE(mail, 13, "Submitted at: %s", timeText(submitted).c_str());
  if (st->startTime != 0) MAIL_LINE(mail, 14, "Started at: %s", timeText(st->startTime).c_str());
  // Reads the step's own state, not the state argument: a cancelled step is still remove-pending
  // here, and its message names who cancelled it.
  if (st->state() == STATE_REMOVE_PENDING) {
    MAIL_LINE(mail, 47, "The job step was canceled by %s at: %s\n", st->message.c_str(),
              timeText(st->completionTime).c_str());
    st->message = "";
  }
  if (st->completionTime != 0) {
    // The step keeps its last state until it is filed: the ending state comes from the event.
    if (state == STATE_COMPLETED)
      MAIL_LINE(mail, 15, "Completed at: %s", timeText(st->completionTime).c_str());
    else
      MAIL_LINE(mail, 16, "Exited at: %s", timeText(st->completionTime).c_str());
    string label;
    dprintfToBuf(label, kMail, 20, 17, "Real Time:");
    // Counted from submission, not from the start, so waiting time is included: submitted at 1000,
    // started at 4000 and completed at 4600 gives 01:00:00.
    mailFormatTime(mail, label.c_str(), static_cast<int>(st->completionTime - submitted));
  }
  // Each total is summed in microseconds before it is cut to seconds, so it can exceed the sum of
  // the printed rows: 1.6 s user and 1.6 s system print as 1 and 1, with a total of 3.
  const rusage64& step = st->stepRusage.usage();
  const rusage64& starter = st->starterRusage.usage();
  struct Row {
    int number;
    const char* text;
    int value;
  } rows[] = {
      {18, "Job Step User Time:", seconds(step.utime_usec)},
      {19, "Job Step System Time:", seconds(step.stime_usec)},
      {20, "Total Job Step Time:", seconds(step.utime_usec + step.stime_usec)},
      {21, "Starter User Time:", seconds(starter.utime_usec)},
      {22, "Starter System Time:", seconds(starter.stime_usec)},
      {23, "Total Starter Time:", seconds(starter.utime_usec + starter.stime_usec)},
  };
  for (int i = 0; i < 6; i++) {
    string label;
    dprintfToBuf(label, kMail, 20, rows[i].number, "%s", rows[i].text);
    mailFormatTime(mail, label.c_str(), rows[i].value);
    // A blank line follows each of the two totals.
    if (i == 2 || i == 5) mail.append("\n");
  }
}

// Puts the reason on the first machine's record, so that the completion body can print it among
// that machine's messages.
void ScheddNotify::mailCompleteNonrestartable(ScheddStep* s, Mailer& mail) {
  if (s->machineStatus.empty() || s->machineStatus[0] == nullptr) {
    // The step ran nowhere that reported: a record of its own carries the line.
    Status* made = s->step->addMachineStatus("");
    made->exitStatus(s->step->completionCode);
    if (s->machineStatus.empty())
      s->machineStatus.push_back(made);
    else
      s->machineStatus[0] = made;
  }
  s->machineStatus[0]->setMessage("Non restartable completion state.", Status::MSG_ERROR);
  // STATE_REMOVED makes the completion body write "Exited at" instead of "Completed at".
  mailJobCompletion(s, mail, STATE_REMOVED);
}

void ScheddNotify::mailJobNotRunnable(ScheddStep* s, Mailer& mail) {
  head(s, mail, true);
  mail.append("\n");
  mail.append(s->step->message.c_str());
}

// A removed state takes precedence over holdKind, both in the opening sentence and in the closing
// advice.
void ScheddNotify::mailJobMaxRejects(ScheddStep* s, Mailer& mail, int state, int holdKind) {
  head(s, mail, false);
  const char* program = dprintf_command();
  if (state == STATE_REMOVED)
    MAIL_LINE(mail, 49, "%s: Step %s has been canceled because it has been rejected %d time(s).\n", program,
              s->stepId.c_str(), s->reject_count);
  else if (holdKind != 0)
    MAIL_LINE(mail, 55, "%s: Step %s has been put on system hold because it has been rejected %d time(s).\n", program,
              s->stepId.c_str(), s->reject_count);
  else
    MAIL_LINE(mail, 50, "%s: Step %s has been put on user hold because it has been rejected %d time(s).\n", program,
              s->stepId.c_str(), s->reject_count);
  // The index is checked against the stored records; when it matches none, or the record has no
  // messages, the mail leaves out the reason.
  int idx = s->rejectMachineIndex;
  Status* ms = idx >= 0 && idx < static_cast<int>(s->machineStatus.size()) ? s->machineStatus[idx] : nullptr;
  if (ms != nullptr && !ms->messages().empty()) {
    const std::vector<string>& m = ms->messages();
    MAIL_LINE(mail, 12, "\nThe reason for the rejection is:\n\t%s", m[0].c_str());
    for (size_t i = 1; i < m.size(); i++) mail.append_line("\t%s", m[i].c_str());
    mail.append("\n");
  }
  if (state == STATE_REMOVED) {
    MAIL_LINE(mail, 24, "The job step was canceled at: %s\n", timeText(s->step->completionTime).c_str());
    MAIL_LINE(mail, 26, "%s", "Please resubmit the job.\n");
  } else {
    // A hold is stamped with the present time, whereas a cancellation above uses the step's
    // completion time.
    if (holdKind != 0)
      MAIL_LINE(mail, 43, "\nThe job step was put on system hold at: %s\n", timeText(qv_time()).c_str());
    else
      MAIL_LINE(mail, 25, "\nThe job step was put on user hold at: %s\n", timeText(qv_time()).c_str());
    MAIL_LINE(mail, 27, "%s", "Use qvhold to release the job.\n");
  }
  MAIL_LINE(mail, 28, "%s", "Or contact your System Administrator.\n");
}

int ScheddNotify::sendMail(ScheddStep* s, int mailId, int state, int holdKind) {
  Step* st = s->step;
  dprintfx(D_FULLDEBUG, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n", s->stepId.c_str(),
           mailId, state, st->completionCode);
  // Gathered before any body runs, so the message that mailCompleteNonrestartable adds has no part
  // in it; that mail passes wantsMail by its id.
  bool errorFlag = false;
  for (Status* ms : s->machineStatus) {
    if (ms == nullptr) continue;
    for (int level : ms->messageLevels())
      if (level > 1) errorFlag = true;
  }
  if (!wantsMail(st->stepVars().notification, mailId, state, st->completionCode, errorFlag)) return 0;
  Job* job = st->job();
  // A job from another cluster mails its submitting user there, through that cluster's schedds.
  auto* qj = dynamic_cast<QmJob*>(job);
  ClusterInfo* ci = job != nullptr ? job->clusterInfo() : nullptr;
  QvNetProcess* process = QvNetProcess::theQvNetProcess;
  // If any of these conditions fails, the mail goes out through LocalMailer.
  const bool remote = qj != nullptr && ci != nullptr && !qj->submittedHere() && process != nullptr;
  string owner = job != nullptr && job->credential() != nullptr ? job->credential()->userName : string();
  if (remote && ci->submittingUser.length() > 0) owner = ci->submittingUser;
  const string& notifyUser = st->stepVars().notifyUser;
  string to = owner, host = job != nullptr ? job->submitHost : string();
  if (notifyUser.length() > 0) {
    // A refused address ends the call; the mail does not fall back to the owner.
    if (!acceptableNotifyUser(notifyUser)) {
      dprintfx(D_ALWAYS, "sendMail: Step %s: the notify user \"%s\" is not a mail address; no mail is sent\n",
               s->stepId.c_str(), notifyUser.c_str());
      return -1;
    }
    to = notifyUser;
    // The submit host belongs to the owner's name, so it is not passed along with an explicit
    // address.
    host = "";
  }
  std::unique_ptr<Mailer> mailer;
  if (remote) {
    dprintfx(D_CONVOY,
             "(CONVOY) sendMail: Processing remote step, setting user for mail to submitting user and creating "
             "RemoteMailer object.\n");
    mailer = std::make_unique<RemoteMailer>(*process, ci->submittingCluster);
  } else {
    mailer = std::make_unique<LocalMailer>();
  }
  Mailer& mail = *mailer;
  // Must come before the bodies: a failure here returns while the step's message is still intact.
  if (mail.initialize(to.c_str(), host.c_str(), job != nullptr ? job->name.c_str() : "") <= 0) return -1;
  switch (mailId) {
    case COMPLETE_NONRESTARTABLE: mailCompleteNonrestartable(s, mail); break;
    case JOB_COMPLETION: mailJobCompletion(s, mail, state); break;
    case JOB_NOT_RUNNABLE: mailJobNotRunnable(s, mail); break;
    case JOB_MAX_REJECTS: mailJobMaxRejects(s, mail, state, holdKind); break;
    // An id without a body still reaches send; notifyUser keeps start events away by returning on
    // STATE_RUNNING.
    default: break;
  }
  return mail.send() >= 0 ? 1 : -1;
}

std::vector<string> ScheddNotify::globusSettings(ScheddStep* s) { return s->step->stepVars().rare().globusSettings; }

// The order of the checks decides who is told. The Globus line comes before the state filter, so
// it can be written for any state, and the tracker comes before the mail's own exclusions. The
// result of sendMail is dropped, so a failed mail does not reach the caller.
void ScheddNotify::notifyUser(ScheddStep* s, int mailId, int state, int holdKind) {
  Step* st = s->step;
  Job* job = st->job();
  if (job != nullptr && job->type == Job::INTERACTIVE) return;
  const string globus = ScheddTracker::globusLogPath(globusSettings(s));
  if (globus.length() > 0) ScheddTracker::writeGlobusLogFile(globus, s, state);
  const bool tracker = st->stepVars().tracker.length() > 0;
  if (state == STATE_RUNNING) {
    if (tracker) ScheddTracker::invokeTracker(s, state);
    return;
  }
  // Any other state ends here, with neither tracker nor mail.
  if (state != STATE_COMPLETED && state != STATE_REJECTED && state != STATE_REMOVED && state != STATE_VACATED &&
      state != STATE_NOTRUN)
    return;
  if (tracker) ScheddTracker::invokeTracker(s, state);
  // These steps get no mail, though their tracker has already been invoked.
  if ((s->stepFlags & ScheddStep::REMOVED_BEFORE_RUN) || st->type == Step::NQS) return;
  sendMail(s, mailId, state, holdKind);
}
