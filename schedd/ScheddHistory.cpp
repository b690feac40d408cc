/*
 * Appends finished jobs and reservations to their history files and switches a kind of accounting
 * off, with mail to the administrators, when its file cannot be written. configureScheddHistory()
 * gathers the daemon's settings and hands them to the single ScheddHistory, whose configure()
 * opens the files. The file pointers and mail hooks are shared under mu_, while the accounting
 * flags are atomic bits. Writing, mailing and closing happen outside the lock, on copies taken
 * under it.
 */
#include "schedd/ScheddHistory.h"

#include <errno.h>

#include "qvapi/base/hostname.h"
#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/process/LocalMailer.h"
#include "schedd/QmDaemon.h"

namespace {

// Registered with ReservationHistoryFile as its text source. A context that is not a reservation
// yields empty text instead of a bad cast.
string reservationHistoryText(Context* c) {
  auto* r = dynamic_cast<Reservation*>(c);
  return r != nullptr ? r->getHistory() : string();
}

}  // namespace

ScheddHistory& ScheddHistory::instance() {
  static ScheddHistory history;
  return history;
}

// A permission that does not parse comes back negative and falls back to 0660, read and write for
// owner and group.
int ScheddHistory::modeOf(const string& permission) {
  int mode = HistoryFile::permissionMode(permission.c_str());
  return mode < 0 ? 0660 : mode;
}

// Atomic operations change one bit without losing a simultaneous change to the other, so turning
// job accounting off leaves reservation accounting as it was.
void ScheddHistory::setBit(int bit, bool on) {
  if (on)
    flags_.fetch_or(bit);
  else
    flags_.fetch_and(~bit);
}

void ScheddHistory::configure(const Settings& s, const MailHooks& hooks) {
  ReservationHistoryFile::setHistoryText(&reservationHistoryText);
  // The mask drops any other accounting bits the daemon passes, so flags_ holds nothing but these
  // two.
  flags_.store(s.flags & (JOBS | RESERVATIONS));
  HistoryFile::Options jobOptions;
  jobOptions.mode = modeOf(s.permission);
  jobOptions.shuttingDown = s.shuttingDown;
  // Copied before accountingOn is set, so both files share mode and shutdown test while each gets
  // its own accounting test. Those tests read the live flag, not its value at configuration.
  HistoryFile::Options resOptions = jobOptions;
  jobOptions.accountingOn = [this] { return jobAccounting(); };
  resOptions.accountingOn = [this] { return reservationAccounting(); };

  // The old objects go before the new ones open the same paths; one still held by a
  // transfer lives until that transfer completes.
  std::shared_ptr<JobHistoryFile> oldJob;
  std::shared_ptr<ReservationHistoryFile> oldRes;
  {
    // From here until the new files are stored, jobFile() and reservationFile() return null and
    // appends return 0. Swapping into locals lets the old files close after the lock is released.
    MutexLock g(mu_);
    oldJob.swap(jobFile_);
    oldRes.swap(reservationFile_);
    hooks_ = hooks;
  }
  oldJob.reset();
  oldRes.reset();
  std::shared_ptr<JobHistoryFile> job;
  std::shared_ptr<ReservationHistoryFile> res;
  // Accounting with no path leaves the flag set but the file null, so appendJob() returns 0 rather
  // than reporting a failure.
  if ((s.flags & JOBS) && s.jobPath.length() > 0)
    job = std::make_shared<JobHistoryFile>(s.jobPath.c_str(), jobOptions);
  else if (s.flags & JOBS)
    dprintfx(D_ALWAYS, "%s: job accounting is on but HISTORY names no file; no job history is kept\n",
             hooks.program.c_str());
  if ((s.flags & RESERVATIONS) && s.reservationPath.length() > 0)
    res = std::make_shared<ReservationHistoryFile>(s.reservationPath.c_str(), resOptions);
  else if (s.flags & RESERVATIONS)
    dprintfx(D_ALWAYS,
             "%s: reservation accounting is on but RESERVATION_HISTORY names no file; no reservation history is kept\n",
             hooks.program.c_str());
  MutexLock g(mu_);
  jobFile_ = job;
  reservationFile_ = res;
}

// The locals outlive the inner block, so the files are let go after mu_ is released. A caller
// still holding a pointer from jobFile() keeps that file alive.
void ScheddHistory::closeAll() {
  std::shared_ptr<JobHistoryFile> job;
  std::shared_ptr<ReservationHistoryFile> res;
  {
    MutexLock g(mu_);
    job.swap(jobFile_);
    res.swap(reservationFile_);
  }
}

std::shared_ptr<JobHistoryFile> ScheddHistory::jobFile() const {
  MutexLock g(mu_);
  return jobFile_;
}

std::shared_ptr<ReservationHistoryFile> ScheddHistory::reservationFile() const {
  MutexLock g(mu_);
  return reservationFile_;
}

// Returns 1 when written, 0 when accounting is off or there is no file or job, -2 when the caller
// should keep the job for a later try, and -1 when the failure has turned job accounting off.
int ScheddHistory::appendJob(Job* job, bool keepWhenNoRoom) {
  if (job == nullptr || !jobAccounting()) return 0;
  std::shared_ptr<JobHistoryFile> f = jobFile();
  if (!f) return 0;
  // The library logs the failed write with the job's identifier, name and errno.
  int err = 0;
  if (f->append(job, &err) >= 0) return 1;
  // With keepWhenNoRoom, a full disk (ENOSPC) returns -2 and accounting stays on with no mail.
  // Without it, the same error goes on to disable accounting and returns -1.
  if (keepWhenNoRoom && (err == ENOSPC || err == EDQUOT || err == EFBIG)) return -2;
  // Switched off before the mail goes out, so later calls return 0 instead of failing and mailing
  // again for every job.
  setJobAccounting(false);
  string program;
  {
    // Copied under the lock because configure() may replace hooks_ at the same time.
    MutexLock g(mu_);
    program = hooks_.program;
  }
  string line;
  dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 52,
               "%s: Error appending job %s to the history file, errno = %d.\n", program.c_str(), job->name.c_str(),
               err);
  mailFailure(false, line);
  return -1;
}

// Works like appendJob() but has no -2 result: a full disk turns reservation accounting off like
// any other write error.
int ScheddHistory::appendReservation(Reservation* r) {
  if (r == nullptr || !reservationAccounting()) return 0;
  std::shared_ptr<ReservationHistoryFile> f = reservationFile();
  if (!f) return 0;
  // The text is written here rather than through append(), whose failure line would name
  // the reservation by its whole debug dump instead of its identifier.
  if (f->appendText(r->getHistory()) >= 0) return 1;
  int err = f->lastErrno();
  dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n", r->id().c_str(), err);
  setReservationAccounting(false);
  string program;
  {
    MutexLock g(mu_);
    program = hooks_.program;
  }
  string line;
  dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 57,
               "%s: Error appending reservation %s to the reservation history file, errno = %d.\n", program.c_str(),
               r->id().c_str(), err);
  mailFailure(true, line);
  return -1;
}

// Uses a copy of the hooks, so the administrators callback and the mailer run without mu_ held and
// may take their own locks.
void ScheddHistory::mailFailure(bool reservation, const string& firstLine) {
  MailHooks hooks;
  {
    MutexLock g(mu_);
    hooks = hooks_;
  }
  string to;
  // Names are joined with a space after each, so "root" and "ops" give "root ops ". With no
  // callback set the list stays empty.
  if (hooks.administrators)
    for (const string& a : hooks.administrators()) to += a + " ";
  string subject, second, third;
  dprintfToBuf(subject, D_ALWAYS | D_NOHEADER | D_NLS, 20, 51, "%s: Problem with history file.", hooks.program.c_str());
  if (reservation)
    dprintfToBuf(second, D_ALWAYS | D_NOHEADER | D_NLS, 20, 58,
                 "%s: Accounting for reservations has been disabled on machine: %s.\n", hooks.program.c_str(),
                 hooks.hostName.c_str());
  else
    dprintfToBuf(second, D_ALWAYS | D_NOHEADER | D_NLS, 20, 53, "%s: Accounting has been disabled on machine: %s.\n",
                 hooks.program.c_str(), hooks.hostName.c_str());
  dprintfToBuf(third, D_ALWAYS | D_NOHEADER | D_NLS, 20, 54,
               "%s: Re-enable with: qvctl -h %s reconfig or qvctl -h %s recycle.\n", hooks.program.c_str(),
               hooks.hostName.c_str(), hooks.hostName.c_str());
  LocalMailer mail;
  // A result of zero or less means the mail cannot be started; the failure is then only logged,
  // and accounting stays off.
  if (mail.initialize(to.c_str(), "", subject.c_str()) <= 0) {
    dprintfx(D_ALWAYS, "%s: no administrator to tell that the history file failed\n", hooks.program.c_str());
    return;
  }
  mail.append(firstLine.c_str());
  mail.append(second.c_str());
  mail.append(third.c_str());
  mail.send();
}

void configureScheddHistory(QmDaemon& d) {
  ScheddHistory::Settings s;
  s.flags = d.accountingFlags();
  s.jobPath = d.historyPath();
  s.reservationPath = param("RESERVATION_HISTORY");
  s.permission = param("HISTORY_PERMISSION");
  // The callbacks keep this pointer inside the process-wide history object, so the daemon must
  // outlive their use. Shutdown state and administrators are asked for at each call, whereas
  // program and host name are fixed until the next configuration.
  QmDaemon* daemon = &d;
  s.shuttingDown = [daemon] { return daemon->shuttingDownFlag() != 0; };
  ScheddHistory::MailHooks hooks;
  hooks.administrators = [daemon] { return daemon->administrators(); };
  hooks.program = d.myName();
  hooks.hostName = OfficialHostname();
  ScheddHistory::instance().configure(s, hooks);
}
