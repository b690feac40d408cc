/*
 * Appends accounting history to disk: jobs as framed binary records, reservations as text. An
 * append writes under lock_, first reopening the file if needed, so a file renamed or removed
 * under its path is left for a new one. With options_.sync set, noteWrittenLocked() gives it a
 * ticket while lock_ is held, and waitSynced() waits for that ticket after lock_ is released, so
 * one fdatasync can serve several appends. Where both locks are held, lock_ is taken before
 * syncMu_. init() and complete() bracket outside work on the file by holding lock_ from one to the
 * other.
 */
#include "qvapi/files/HistoryFile.h"

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qvapi/base/funclabel.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/files/SafeOpen.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/FileRecordStream.h"
#include "qvapi/base/Mutex.h"

namespace {

// Makes the text of a reservation record. While it is null, ReservationHistoryFile::append() fails
// with EINVAL.
std::atomic<ReservationHistoryFile::HistoryTextFn> g_historyText{nullptr};

void traceUsage(const char* title, const Rusage& starter, const Rusage& step) {
  const rusage64& a = starter.usage();
  const rusage64& b = step.usage();
  // Times are split into seconds and a six-digit rest: 1000042 microseconds print as 1.000042.
  dprintfx(D_ACCOUNT,
           "%s -\n starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = %6d.%6.6d, utime = "
           "%6d.%6.6d\n",
           title, int(a.stime_usec / 1000000), int(a.stime_usec % 1000000), int(a.utime_usec / 1000000),
           int(a.utime_usec % 1000000), int(b.stime_usec / 1000000), int(b.stime_usec % 1000000),
           int(b.utime_usec / 1000000), int(b.utime_usec % 1000000));
}

}  // namespace

// ---- HistoryFile ----

HistoryFile::HistoryFile(const char* path, Options options) : path_(path ? path : ""), options_(std::move(options)) {}

HistoryFile::~HistoryFile() {
  ExclusiveHold h(lock_);
  closeLocked();
  MutexLock s(syncMu_);
  // A duplicate made by noteWrittenLocked(), so closing file_ does not close it.
  if (syncFd_ >= 0) ::close(syncFd_);
}

// Without an accountingOn function accounting counts as on.
bool HistoryFile::acctEnabled() const { return !options_.accountingOn || options_.accountingOn(); }

// Turns a nine-letter text as ls shows it into mode bits; letter i sets bit 8 - i, so "rw-rw----"
// gives 0660. Null or empty text gives the default 0660; a wrong length or a letter out of its
// place gives -1.
int HistoryFile::permissionMode(const char* text) {
  if (text == nullptr || *text == '\0') return 0660;
  if (std::strlen(text) != 9) return -1;
  static const char kLetters[] = "rwx";
  int mode = 0;
  for (int i = 0; i < 9; ++i) {
    char c = text[i];
    if (c == kLetters[i % 3]) {
      mode |= 1 << (8 - i);
    } else if (c != '-') {
      return -1;
    }
  }
  // A history file others may write to could be filled with forged accounting records.
  return mode & ~0002;
}

int HistoryFile::open() {
  ExclusiveHold h(lock_);
  return reopenLocked();
}

void HistoryFile::close() {
  ExclusiveHold h(lock_);
  closeAllLocked();
}

namespace {

// Makes path as a new file that has mode from the moment it appears: the file is created
// under a private temporary name in the same directory (0600, exclusive), given the mode,
// then linked to path. 0 made (or someone else made it first: EEXIST), -1 with errno set.
int createWithMode(const string& path, mode_t mode) {
  // The temporary file must be in the target's directory because link() cannot cross file systems.
  // "history" gives ".", "/history" gives "/".
  string dir = ".";
  const char* slash = std::strrchr(path.c_str(), '/');
  if (slash != nullptr) dir = string(path.c_str(), int(slash - path.c_str()));
  if (dir.length() == 0) dir = "/";
  string temp;
  int fd = makeTempFile(dir.c_str(), ".qvhist.", &temp);
  if (fd < 0) return -1;
  int rc = 0;
  // link() does not replace an existing name, so a file made by someone else in the meantime is
  // kept and errno is EEXIST. fchmod() sets the mode untouched by the umask.
  if (fchmod(fd, mode) != 0 || link(temp.c_str(), path.c_str()) != 0) rc = -1;
  // close() and unlink() may change errno, and the caller decides by it.
  int saved = errno;
  ::close(fd);
  // Drops only the temporary name; after a successful link the file lives on under path.
  unlink(temp.c_str());
  errno = saved;
  return rc;
}

}  // namespace

int HistoryFile::openLocked() {
  // Closing first means that any -1 from here on leaves file_ null, which the append methods test.
  closeLocked();
  if (options_.shuttingDown && options_.shuttingDown()) return -1;
  const int mode = options_.mode;
  dprintfx(D_ACCOUNT, "%s: Attempting to open %s with permission %03o\n", qvexcept_program(), path_.c_str(),
           unsigned(mode));
  // O_NOFOLLOW: a link planted under the name is not written through.
  const int flags = O_RDWR | O_APPEND | O_NOFOLLOW;
  // No O_CREAT yet: this finds an existing file only, so a new one can be made with its mode
  // already set.
  file_ = FileDesc::open(path_.c_str(), flags, 0);
  bool created = false;
  if (file_ == nullptr && errno == ENOENT) {
    // With EEXIST created stays false, so the file that someone else made gets the configured mode
    // below.
    if (createWithMode(path_, mode_t(mode)) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      // A directory without hard links: plain exclusive create, the mode set right after.
      dprintfx(D_ACCOUNT, "%s: cannot link a new %s (errno %d); creating it in place\n", qvexcept_program(),
               path_.c_str(), errno);
    }
    file_ = FileDesc::open(path_.c_str(), flags | O_CREAT, mode);
  }
  if (file_ == nullptr) {
    dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", path_.c_str(), errno);
    return -1;
  }
  // An existing file gets the configured mode too, whatever it had before.
  if (!created && fchmod(file_->fd(), mode_t(mode)) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%03o", unsigned(mode));
    dprintfx(D_ALWAYS | D_NLS, 1, 23, "%1$s: 2512-031 Cannot change mode on file %2$s to %3$s.\n", qvexcept_program(),
             path_.c_str(), octal);
  }
  return 0;
}

// Gives callers one way out: it replaces a zero error by EIO, so a failure is not reported as 0.
// lastErrno_ is shared by all calls on the object, while err belongs to this one.
int HistoryFile::failed(int error, int* err) {
  if (error == 0) error = EIO;
  lastErrno_.store(error);
  if (err != nullptr) *err = error;
  return -1;
}

// Leaves syncFd_ open on purpose of the sync path: records written through file_ can still be
// synced after it is closed.
void HistoryFile::closeLocked() {
  if (file_ == nullptr) return;
  file_->close();
  delete file_;
  file_ = nullptr;
}

namespace {
// Inode numbers are unique only within one device, so both are compared.
bool sameInode(const struct stat& x, const struct stat& y) { return x.st_dev == y.st_dev && x.st_ino == y.st_ino; }

bool sameFile(int a, int b) {
  struct stat x, y;
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && sameInode(x, y);
}
}  // namespace

int HistoryFile::TEST_syncCount() const {
  MutexLock s(syncMu_);
  return syncCount_;
}

int HistoryFile::TEST_syncWaiters() const {
  MutexLock s(syncMu_);
  return syncWaiters_;
}

// Notes that tickets first to last, both included, were not made durable. An empty range is
// ignored.
void HistoryFile::recordFailure(int64_t first, int64_t last, int error) {
  if (first > last) return;
  failedSyncs_.push_back({first, last, error != 0 ? error : EIO});
  // A waiter looks at its group right after it ended; older groups need not be kept long.
  if (failedSyncs_.size() > 64) failedSyncs_.erase(failedSyncs_.begin());
}

// synced_ also moves past tickets whose sync failed, so this is what tells a waiter which of the
// two happened.
int HistoryFile::failureOf(int64_t ticket) const {
  for (const FailedSyncs& f : failedSyncs_)
    if (ticket >= f.first && ticket <= f.last) return f.error;
  return 0;
}

// Call with lock_ held, after the write. Returns a ticket from 1 upwards, 0 when no sync is
// wanted, which waitSynced() accepts at once, or -1 with errno set.
int64_t HistoryFile::noteWrittenLocked() {
  if (!options_.sync || file_ == nullptr) return 0;
  MutexLock s(syncMu_);
  // Reopening the same file keeps syncFd_; only another inode under the path gets past this test.
  if (syncFd_ < 0 || !sameFile(syncFd_, file_->fd())) {
    // The records not yet synced went to the file that was replaced: they are made durable
    // now, before anything goes to the new one.
    if (syncFd_ >= 0 && written_ > synced_) {
      ++syncCount_;
      if (fdatasync(syncFd_) != 0) recordFailure(synced_ + 1, written_, errno);
      // Moved on even after a failed sync; the failure is on record, and the waiters must not wait
      // for a file that is being left.
      synced_ = written_;
      syncCv_.signalAll();
    }
    if (syncFd_ >= 0) ::close(syncFd_);
    // A duplicate outlives file_, which may be closed before the waiter gets to its sync.
    syncFd_ = fcntl(file_->fd(), F_DUPFD_CLOEXEC, 0);
    if (syncFd_ < 0) return -1;
  }
  return ++written_;
}

// The first waiter to find no sync running does it for everyone. With synced_ 4 and written_ 7 it
// covers tickets 5 to 7 with one fdatasync; ticket 8, written meanwhile, needs the next round.
// Call without lock_, or other appends could not join in.
int HistoryFile::waitSynced(int64_t ticket) {
  if (ticket <= 0) return 0;
  MutexLock s(syncMu_);
  for (;;) {
    if (synced_ >= ticket) {
      const int e = failureOf(ticket);
      if (e == 0) return 0;
      errno = e;
      return -1;
    }
    if (syncing_) {
      // A sync is under way, but it may have begun before this record was written: wait for
      // it, then look again.
      ++syncWaiters_;
      syncCv_.wait();
      --syncWaiters_;
      continue;
    }
    syncing_ = true;
    const int64_t from = synced_ + 1, target = written_;
    // Its own duplicate, since noteWrittenLocked() may close syncFd_ while the mutex is released.
    const int fd = syncFd_ >= 0 ? fcntl(syncFd_, F_DUPFD_CLOEXEC, 0) : -1;
    ++syncCount_;
    s.unlock();
    if (testBeforeSync_) testBeforeSync_();
    int rc = fd >= 0 ? fdatasync(fd) : -1;
    // Taken before close(), which may change errno.
    const int e = rc == 0 ? 0 : (errno != 0 ? errno : EIO);
    if (fd >= 0) ::close(fd);
    s.lock();
    syncing_ = false;
    if (rc != 0) recordFailure(from, target, e);
    // noteWrittenLocked() may have moved synced_ further while the mutex was free, and it must not
    // go back.
    if (target > synced_) synced_ = target;
    // The loop then starts again and finds its own ticket covered, with the outcome in
    // failureOf().
    syncCv_.signalAll();
  }
}

// init() takes the lock and complete() gives it back, on the caller's behalf: a hold the
// analysis cannot follow across the two calls.
int HistoryFile::init() NO_THREAD_SAFETY_ANALYSIS {
  // Stays held on every return, also with -1 (empty file) and -2 (failure), so complete() has to
  // follow each init().
  lock_.p();
  if (reopenLocked() < 0 || file_ == nullptr) return -2;
  struct stat st;
  if (fstat(file_->fd(), &st) != 0) return -2;
  if (st.st_size == 0) return -1;
  lseek(file_->fd(), 0, SEEK_SET);
  // The result is an int, so a file of 3 GiB reports 2147483647.
  return st.st_size > 0x7fffffff ? 0x7fffffff : int(st.st_size);
}

void HistoryFile::complete(int truncate) NO_THREAD_SAFETY_ANALYSIS {  // see init()
  // The file is opened with O_APPEND, so the next write lands at the new end without a seek.
  if (truncate && file_ != nullptr && ftruncate(file_->fd(), 0) != 0) {
    dprintfx(D_ALWAYS, "%s: cannot empty %s: %s\n", qvexcept_program(), path_.c_str(), strerror(errno));
  }
  // With accounting off the file is not kept open between uses.
  if (!acctEnabled()) closeAllLocked();
  lock_.v();
}

// ---- JobHistoryFile ----

JobHistoryFile::JobHistoryFile(const char* path, Options options) : HistoryFile(path, std::move(options)) {
  ExclusiveHold h(lock_);
  // A failure is not reported here; append() tries again.
  openStreamLocked();
}

JobHistoryFile::~JobHistoryFile() {
  ExclusiveHold h(lock_);
  closeStreamLocked();
}

void JobHistoryFile::closeStreamLocked() {
  // The stream writes through file_, so it goes first.
  delete stream_;
  stream_ = nullptr;
  closeLocked();
}

// False when the path was renamed, removed or now names another file, and after a failed append,
// whose tail must be looked at again. The append then reopens.
bool JobHistoryFile::currentLocked() {
  if (stream_ == nullptr || file_ == nullptr || !tailChecked_) return false;
  if (options_.shuttingDown && options_.shuttingDown()) return false;
  struct stat open, named;
  return fstat(file_->fd(), &open) == 0 && ::stat(path_.c_str(), &named) == 0 && sameInode(open, named);
}

int JobHistoryFile::openStreamLocked() {
  closeStreamLocked();
  if (openLocked() < 0) return -1;
  // Walking the frames of the whole file is done at the first open and after a failed append, not
  // at each reopening.
  if (!tailChecked_) {
    // A crash in the middle of an append leaves part of a record at the end; appending after
    // it would make the next record unreadable too, so it goes first.
    struct stat st;
    if (fstat(file_->fd(), &st) == 0) {
      int records = 0;
      int64_t good = completeLength(file_->fd(), st.st_size, &records);
      if (good < st.st_size) {
        dprintfx(D_ALWAYS, "%s: dropped an incomplete last record of %lld bytes at offset %lld\n", path_.c_str(),
                 (long long)(st.st_size - good), (long long)good);
        // Returning here leaves file_ open but stream_ null, which append() reports as EIO.
        if (ftruncate(file_->fd(), off_t(good)) != 0) return -1;
      }
      tailChecked_ = true;
    }
  }
  stream_ = new FileRecordStream(file_, false, QvStream::ENCODE);
  return 0;
}

namespace {
Mutex appendFaultMu;
// A result of 0 lets the append go on; any other value becomes the errno of a failed append, and
// nothing is written.
std::function<int()> appendFault GUARDED_BY(appendFaultMu);
}  // namespace

void JobHistoryFile::TEST_setAppendFault(std::function<int()> fn) {
  MutexLock g(appendFaultMu);
  appendFault = std::move(fn);
}

int JobHistoryFile::append(Context* record, int* err) {
  if (err != nullptr) *err = 0;
  Job* job = dynamic_cast<Job*>(record);
  if (job == nullptr) return failed(EINVAL, err);
  display_job_usage(job);
  int rc = 0;
  int error = 0;  // this call's own, so a concurrent failure cannot change what is logged
  int64_t ticket = 0;
  {
    ExclusiveHold h(lock_);
    // The result is not needed: the checks below see from file_ and stream_ how far the opening
    // got.
    if (!currentLocked()) openStreamLocked();
    if (file_ == nullptr) {
      error = ENOENT;
    } else if (stream_ == nullptr) {
      dprintfx(D_ALWAYS, "%s: Failed to update job history file for job %s. historyStream = NULL.\n",
               qvexcept_program(), job->id().c_str());
      error = EIO;
    } else {
      // Cleared so that a failure that sets no errno is reported as EIO and not with a stale
      // value.
      errno = 0;
      int ok;
      int fault = 0;
      {
        MutexLock g(appendFaultMu);
        if (appendFault) fault = appendFault();
      }
      if (fault != 0) {
        ok = 0;
        errno = fault;
      } else {
        RouteWordScope scope(*stream_, kHistoryRoute);
        Element* e = job;
        // The record is closed only when the whole job was encoded.
        ok = stream_->route(e) && stream_->endofrecord(1);
      }
      if (!ok) {
        error = errno != 0 ? errno : EIO;
        // What reached the file may be part of a record: look at the tail again next time.
        tailChecked_ = false;
      }
      if (ok) {
        // Taken before the lock is released, so tickets follow the order of the records in the
        // file.
        ticket = noteWrittenLocked();
        if (ticket < 0) error = errno != 0 ? errno : EIO;
      }
    }
  }
  // Outside the lock: other threads can append meanwhile and share the sync.
  if (error == 0 && waitSynced(ticket) < 0) error = errno != 0 ? errno : EIO;
  if (error != 0) rc = failed(error, err);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", job->id().c_str(), job->name.c_str(),
             error);
  }
  return rc;
}

void JobHistoryFile::display_step_usage(Step* step) {
  dprintfx(D_ACCOUNT, "Job Step Id: %s\n", step->id().c_str());
  traceUsage("Overall Step", step->starterRusage, step->stepRusage);
  for (Status* st : step->machineStatusList) {
    dprintfx(D_ACCOUNT, "Machine %s\n", st->machine().c_str());
    DispatchUsage* d = st->dispatchUsage();
    // A machine without dispatch usage prints its name line only.
    if (d == nullptr) continue;
    string title;
    title.sprintf("Dispatch %d", d->dispatchNumber);
    traceUsage(title.c_str(), d->starterUsage, d->stepUsage);
    for (EventUsage* ev : d->events) {
      title.sprintf("Event %s", ev->name.c_str());
      traceUsage(title.c_str(), ev->starterUsage, ev->stepUsage);
    }
  }
}

void JobHistoryFile::display_job_usage(Job* job) {
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); ++i) display_step_usage(steps.step(i));
}

// Walks the frames without decoding them. A frame is a 4-byte big-endian word and its data: the
// top bit marks the last frame of a record, the other 31 bits give the length, so 0x80000064 is a
// last frame of 100 bytes. Returns the offset after the last complete record: 104 for a file of
// 250 bytes whose second frame is cut off.
int64_t JobHistoryFile::completeLength(int fd, int64_t size, int* records) {
  int64_t pos = 0, recordEnd = 0;
  int count = 0;
  while (pos + 4 <= size) {
    unsigned char h[4];
    if (pread(fd, h, 4, off_t(pos)) != 4) break;
    uint32_t word = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
    int64_t len = word & 0x7fffffff;
    if (pos + 4 + len > size) break;
    pos += 4 + len;
    // Whole frames without a closing one do not count, so a record cut between frames is dropped
    // entirely.
    if (word & 0x80000000u) {
      recordEnd = pos;
      ++count;
    }
  }
  if (records) *records = count;
  return recordEnd;
}

// Returns the number of jobs given to fn, or -1 when the file cannot be opened. An incomplete tail
// is only passed over; the file is not changed.
int JobHistoryFile::readJobs(const char* path, const std::function<void(Job*)>& fn) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int records = 0;
  // When fstat() fails, size and record count are both 0 and nothing is read.
  int64_t good = fstat(fd, &st) == 0 ? completeLength(fd, st.st_size, &records) : 0;
  if (good < st.st_size) {
    dprintfx(D_ALWAYS, "%s: dropped an incomplete last record of %lld bytes at offset %lld\n", path,
             (long long)(st.st_size - good), (long long)good);
  }
  FileRecordStream in(new FileDesc(fd), true, QvStream::DECODE);
  int count = 0;
  for (int i = 0; i < records; ++i) {
    ElementPtr e = Element::route_decode(in);
    Job* job = element_cast<Job>(e).release();
    if (job == nullptr) {
      dprintfx(D_ALWAYS, "%s: history record %d cannot be read; skipped\n", path, i + 1);
    } else {
      // Held only around fn, which needs a reference of its own to keep the job.
      job->get_ref(QV_FUNC_NAME);
      ++count;
      fn(job);
      job->rel_ref(QV_FUNC_NAME);
    }
    // Goes to the next record even where decoding stopped midway, so one unreadable record does
    // not hide those after it.
    if (!in.skiprecord()) break;
  }
  return count;
}

// ---- ReservationHistoryFile ----

void ReservationHistoryFile::setHistoryText(HistoryTextFn fn) { g_historyText.store(fn); }

ReservationHistoryFile::ReservationHistoryFile(const char* path, Options options)
    : HistoryFile(path, std::move(options)) {
  ExclusiveHold h(lock_);
  openLocked();
}

ReservationHistoryFile::~ReservationHistoryFile() = default;

namespace {

// How a failure line names a record: a reservation by its identifier; any other record by
// the first line of its dump.
string recordName(Context* record) {
  if (auto* r = dynamic_cast<Reservation*>(record)) return r->id();
  string dump;
  record->to_string(dump);
  const char* text = dump.c_str();
  const char* nl = std::strchr(text, '\n');
  return nl == nullptr ? dump : string(text, int(nl - text));
}

}  // namespace

int ReservationHistoryFile::append(Context* record, int* err) {
  if (err != nullptr) *err = 0;
  // Loaded once, so the pointer tested is the one called, even if setHistoryText() runs meanwhile.
  HistoryTextFn fn = g_historyText.load();
  if (record == nullptr || fn == nullptr) return failed(EINVAL, err);
  int error = 0;
  // appendText() has already gone through failed(), so here the error is only passed on and
  // logged.
  int rc = appendText(fn(record), &error);
  if (rc < 0) {
    if (err != nullptr) *err = error;
    dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n", recordName(record).c_str(),
             error);
  }
  return rc;
}

int ReservationHistoryFile::appendText(const string& text, int* err) {
  if (err != nullptr) *err = 0;
  int error = 0;
  int64_t ticket = 0;
  {
    ExclusiveHold h(lock_);
    // Reopened for each text, so a file moved away is followed by a new one under the path.
    openLocked();
    if (file_ == nullptr) return failed(ENOENT, err);
    errno = 0;
    // A short write counts as a failure. An empty text writes nothing, yet the file is still
    // opened, and created if absent.
    if (text.length() > 0 && file_->write(text.c_str(), text.length(), -1) != text.length()) {
      error = errno != 0 ? errno : EIO;
    }
    if (error == 0 && (ticket = noteWrittenLocked()) < 0) error = errno != 0 ? errno : EIO;
  }
  if (error == 0 && waitSynced(ticket) < 0) error = errno != 0 ? errno : EIO;
  return error != 0 ? failed(error, err) : 0;
}
