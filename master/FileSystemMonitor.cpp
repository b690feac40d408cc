/*
 * Measures free space and free inodes and turns the numbers into warnings, drain orders and a
 * shutdown. FileSystemMonitor::create groups directories by file system id, so one read serves
 * those that share it. A timer round calls check() on the monitors, which refreshes the status,
 * computes one value and hands it to the thresholds; those compare it with their bounds and call
 * the owner. Add the thresholds to a monitor before setting the directory roles, because a role
 * reaches only the thresholds present at that moment.
 */
#include "master/FileSystemMonitor.h"

#include <errno.h>
#include <string.h>
#include <sys/vfs.h>

#include <climits>

#include "qvapi/api/ScaledNumber.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/jcf/Values.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"

namespace {

Mutex g_statMu;
FsStatFunction& statFunction() REQUIRES(g_statMu) {
  static auto* fn = new FsStatFunction();  // outlives static destructors
  return *fn;
}

string printed(int64_t v, const char* units) {
  return ScaledNumber(static_cast<double>(v), units).format(ScaledNumber::kBinary);
}

}  // namespace

int systemStatFs(const char* path, FsStatus* out) {
  struct statfs st;
  if (::statfs(path, &st) != 0) return -1;
  out->blockSize = static_cast<int64_t>(st.f_bsize);
  out->freeBlocks = static_cast<uint64_t>(st.f_bfree);
  out->freeInodes = static_cast<uint64_t>(st.f_ffree);
  int words[2];
  static_assert(sizeof words == sizeof st.f_fsid, "fsid is two words");
  // The members of fsid_t have no portable names, so the two words are copied as bytes; the
  // assertion above stops the build where the sizes differ.
  memcpy(words, &st.f_fsid, sizeof words);
  out->fsid[0] = words[0];
  out->fsid[1] = words[1];
  out->type = static_cast<int64_t>(st.f_type);
  return 0;
}

namespace {
bool fsCount(const string& word, bool bytes, int64_t* out) {
  // A plain integer is tried first, so "100" works for bytes and inodes alike; "1gb" gets to
  // parse_bytes only when bytes is set and is refused for inodes.
  if (Keyword::intValue(word.c_str(), out)) return true;
  return bytes && parse_bytes(word.c_str(), out) == 0;
}
}  // namespace

bool parseFsThresholdPair(const char* text, bool bytes, int64_t* low, int64_t* high) {
  std::vector<string> words = Keyword::listWords(text != nullptr ? text : "");
  // An empty text yields a pair that takes no low action, because a measured value is 0 or more
  // and so never below -1.
  if (words.empty()) {
    *low = *high = -1;
    return true;
  }
  int64_t l = 0, h = 0;
  // Both words go into locals first, so with a bad second word, as in "100 lots", the caller's
  // values stay as they were.
  if (words.size() != 2 || !fsCount(words[0], bytes, &l) || !fsCount(words[1], bytes, &h)) return false;
  *low = l;
  *high = h;
  return true;
}

string historyDirectory(const string& path) {
  if (path.length() == 0) return "";
  int slash = path.rfind('/');
  if (slash < 0) return ".";
  // The slash is kept, so "/var/qv/history" (last slash at index 7) gives "/var/qv/" and
  // "/history" gives "/" instead of an empty path.
  return path.substr(0, slash + 1);
}

// ---- thresholds ------------------------------------------------------------------------------

Threshhold::Threshhold(FsMonitorOwner* master, const char* name, const char* units, int64_t low, int64_t high)
    : master_(master),
      name_(name),
      units_(units),
      low_(low),
      high_(high),
      previous_(low == INT64_MAX ? low : low + 1) {}

void Threshhold::check(int64_t value, const string& description) {
  // Stored before any action runs, since text() prints current_ as the present value.
  current_ = value;
  // With bounds 100 and 200, the values 150, 99, 50, 200, 201 give the low action at 99, nothing
  // at 50 or 200, and the high action at 201. At most one action is taken per call, so a jump from
  // 50 to 300 is just the undo.
  if (state_ == 1 && previous_ >= low_ && value < low_) {
    lowAction(description);
    state_ = 0;
  } else if (state_ == 0 && previous_ <= high_ && value > high_) {
    highAction(description);
    state_ = 1;
  }
  previous_ = value;
}

// Call it before the first check(). An old state of 0 with new bounds -1 -1 sets previous_ to -1,
// so the first value, even 0, brings the high action and lifts a suspension. The flags of a
// suspend threshold are not copied: the undo covers the roles set on the new object.
void Threshhold::takeStateOf(const Threshhold& old) {
  state_ = old.state_;
  // Below: the next value above high is a crossing. Above: as a new threshold.
  if (state_ == 0)
    previous_ = high_;
  else
    previous_ = low_ == INT64_MAX ? low_ : low_ + 1;
}

void Threshhold::tellAdministrator(const char* subject, const string& text) {
  master_->mail_to_admin(subject, text.c_str(), 0);
}

string Threshhold::text(const string& description, const char* phrase, int64_t bound) const {
  string t = description;
  t += "\n";
  t += name_;
  t += phrase;
  t += printed(bound, units_.c_str());
  t += "\nit is currently at ";
  t += printed(current_, units_.c_str());
  return t;
}

void NotifyThreshhold::lowAction(const string& description) {
  string subject = name() + " Low";
  string t = text(description, " has fallen below the specified lower Notify threshhold of ", low());
  dprintfx(D_ALWAYS, "%s\n", t.c_str());
  tellAdministrator(subject.c_str(), t);
}

void NotifyThreshhold::highAction(const string& description) {
  string t = text(description, " has recovered and is now above specified upper Notify threshhold of ", high());
  dprintfx(D_ALWAYS, "%s\n", t.c_str());
  tellAdministrator("Filesystem Space recovered", t);
}

void SuspendThreshhold::lowAction(const string& description) { act(description, true); }
void SuspendThreshhold::highAction(const string& description) { act(description, false); }

// With flags_ at 0 the mail and the log line still go out. The drain and resume orders are sent
// while the text is being put together; the switches follow after the mail.
void SuspendThreshhold::act(const string& description, bool down) {
  string t = down ? text(description, " has fallen below the specified lower Suspend threshhold of ", low())
                  : text(description, " has risen above the upper Suspend threshhold of ", high());
  if (flags_ & kLogs) t += down ? "\nQorvane logs are being stopped" : "\nQorvane logs are being resumed";
  if (flags_ & kSavelogs) t += down ? "\nQorvane savelogs are being stopped" : "\nQorvane savelogs are being resumed";
  if (flags_ & kSchedd) {
    t += down ? "\nSchedd is being drained" : "\nSchedd is being resumed";
    if (down)
      master_->sendDrainCommand(1);
    else
      master_->sendResumeCommand(1);
  }
  if (flags_ & kStartd) {
    t += down ? "\nStartd is being drained" : "\nStartd is being resumed";
    if (down)
      master_->sendDrainCommand(2);
    else
      master_->sendResumeCommand(2);
  }
  if (flags_ & kHistory) t += down ? "\nAccounting is being turned off" : "\nAccounting is being turned on";
  if (flags_ & kReservationHistory)
    t += down ? "\nReservation accounting is being turned off" : "\nReservation accounting is being turned on";
  // Logged while the logs are still on (going down) or before they come back (going up):
  // the resume text waits in the printer and comes out when the logs resume.
  dprintfx(D_ALWAYS, "%s\n", t.c_str());
  tellAdministrator(down ? "Qorvane suspended" : "Qorvane resumed", t);
  const int on = down ? 0 : 1;
  if (flags_ & kLogs) master_->enableLogs(on);
  if (flags_ & kSavelogs) master_->enableSavelogs(on);
  if (flags_ & kHistory) master_->enableAccounting(on);
  if (flags_ & kReservationHistory) master_->enableReservationAccounting(on);
}

// There is no high action to match: when the value rises above the upper bound, the state goes
// back to 1 in silence and a later fall terminates again.
void TerminateThreshhold::lowAction(const string& description) {
  string t = "Qorvane is being terminated because ";
  t += text(description, " has fallen below the specified lower Terminate threshhold of ", low());
  // The reason reaches the log even while the logs are off; they go back to what they were.
  int was = master_->enableLogs(1);
  dprintfx(D_ALWAYS, "%s\n", t.c_str());
  master_->enableLogs(was);
  tellAdministrator("Qorvane terminated", t);
  master_->sigShutdown();
}

// ---- monitors --------------------------------------------------------------------------------

void FileSystemMonitor::setStatFunction(FsStatFunction fn) {
  MutexLock g(g_statMu);
  statFunction() = std::move(fn);
}

int FileSystemMonitor::statFs(const char* path, FsStatus* out) {
  // The function is copied under the lock and called outside it, so a slow statfs does not hold up
  // setStatFunction(). A call already under way can therefore still use the previous function
  // after a replacement.
  FsStatFunction fn;
  {
    MutexLock g(g_statMu);
    fn = statFunction();
  }
  return fn ? fn(path, out) : systemStatFs(path, out);
}

FileSystemMonitor::FileSystemMonitor(const string& dir, const FsStatus& st) : fsStatus_(st) {
  directories_.push_back(dir);
}

FileSystemMonitor* FileSystemMonitor::create(Kind kind, const string& dir, FsMonitorList& list) {
  const bool size = kind == kSize;
  FsStatus st;
  if (statFs(dir.c_str(), &st) != 0) {
    int e = errno;
    dprintfx(D_ALWAYS,
             size ? "%s: statfs failed trying to locate a FileSystemSizeMonitor for %s.\nError was %s\n"
                  : "%s: statfs failed trying to locate a FileSystemInodeMonitor for %s.\nError was %s\n",
             __PRETTY_FUNCTION__, dir.c_str(), strerror(e));
    return nullptr;
  }
  if (!size && st.type == kReiserMagic) {
    dprintfx(D_ALWAYS,
             "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem which does not limit "
             "the number of inodes.\n",
             dir.c_str());
    return nullptr;
  }
  if (size)
    dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x\n", __PRETTY_FUNCTION__, dir.c_str(),
             static_cast<unsigned>(st.fsid[0]), static_cast<unsigned>(st.fsid[1]));
  else
    dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", __PRETTY_FUNCTION__, dir.c_str(),
             static_cast<unsigned>(st.fsid[0]), static_cast<unsigned>(st.fsid[1]), static_cast<unsigned>(st.type));
  for (auto& m : list) {
    // The kind is compared too, so one list can hold the size and the inode monitor of the same
    // file system.
    if (m->kind() == kind && m->fsStatus_.sameFileSystem(st)) {
      m->addDir(dir);
      return m.get();
    }
  }
  dprintfx(D_FULLDEBUG, size ? "%s: creating new FileSystemSizeMonitor\n" : "%s: creating new FileSystemInodeMonitor\n",
           __PRETTY_FUNCTION__);
  if (size)
    list.push_back(std::make_unique<FileSystemSizeMonitor>(dir, st));
  else
    list.push_back(std::make_unique<FileSystemInodeMonitor>(dir, st));
  return list.back().get();
}

void FileSystemMonitor::addDir(const string& dir) {
  for (const string& d : directories_)
    if (d == dir) return;
  directories_.push_back(dir);
}

int FileSystemMonitor::refresh() {
  if (directories_.empty()) return 1;
  // One directory is enough, as create() adds the others only for an equal file system id.
  return statFs(directories_[0].c_str(), &fsStatus_) == 0 ? 1 : 0;
}

void FileSystemMonitor::setLogs(int v) {
  for (auto& t : thresholds_) t->setLogs(v);
}
void FileSystemMonitor::setSavelogs(int v) {
  for (auto& t : thresholds_) t->setSavelogs(v);
}
void FileSystemMonitor::setSchedd(int v) {
  for (auto& t : thresholds_) t->setSchedd(v);
}
void FileSystemMonitor::setStartd(int v) {
  for (auto& t : thresholds_) t->setStartd(v);
}
void FileSystemMonitor::setHistory(int v) {
  for (auto& t : thresholds_) t->setHistory(v);
}
void FileSystemMonitor::setReservationHistory(int v) {
  for (auto& t : thresholds_) t->setReservationHistory(v);
}

Threshhold* FileSystemMonitor::threshold(Threshhold::Action a) const {
  for (auto& t : thresholds_)
    if (t->action() == a) return t.get();
  return nullptr;
}

void FileSystemMonitor::check() {
  if (!refresh()) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
             __PRETTY_FUNCTION__, directories_.empty() ? "" : directories_[0].c_str(), strerror(e));
    return;
  }
  // Built at the first successful check and then kept, so a directory added later does not appear
  // in the mails.
  if (description_.length() == 0) {
    string d = "Filesystem ID = ";
    char id[32];
    snprintf(id, sizeof id, "%x %x", static_cast<unsigned>(fsStatus_.fsid[0]),
             static_cast<unsigned>(fsStatus_.fsid[1]));
    d += id;
    d += "\nDirectory(ies) =";
    for (size_t i = 0; i < directories_.size(); i++) {
      if (i > 0) d += ", ";
      d += directories_[i];
    }
    description_ = d;
  }
  const int64_t v = value();
  dprintfx(D_FULLDEBUG, valueFormat(), __PRETTY_FUNCTION__, description_.c_str(), printed(v, units()).c_str());
  for (auto& t : thresholds_) t->check(v, description_);
}

int64_t FileSystemSizeMonitor::value() const {
  const FsStatus& st = fsStatus();
  // Also keeps the next division from dividing by zero; such a file system counts as having
  // nothing free.
  if (st.blockSize <= 0) return 0;
  const uint64_t bs = static_cast<uint64_t>(st.blockSize);
  // The test divides because the product itself could wrap. For 4096-byte blocks the limit is 2^51
  // - 1: with 2^51 blocks the product would be 2^63, one more than INT64_MAX, so INT64_MAX is
  // returned.
  if (st.freeBlocks > static_cast<uint64_t>(INT64_MAX) / bs) return INT64_MAX;
  return static_cast<int64_t>(st.freeBlocks * bs);
}

int64_t FileSystemInodeMonitor::value() const {
  const uint64_t n = fsStatus().freeInodes;
  return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
}

// ---- the timer -------------------------------------------------------------------------------

FileSystemIntervalTimer::FileSystemIntervalTimer(FsMonitorList monitors, int minutes, bool checkNow)
    : intervalMs_(minutes * 60000), monitors_(std::move(monitors)) {
  if (checkNow) work();
  update_interval(intervalMs_);
}

void FileSystemIntervalTimer::work() {
  // The checks run without thread control: their actions take the daemon slots' lock and
  // the queues', and mail.
  const int released = Thread::loseControl();
  {
    MutexLock g(roundMu_);
    if (!retired_)
      for (auto& m : monitors_) m->check();
  }
  // Control is taken back only if loseControl() reported 1, and after roundMu_ is free: a thread
  // waiting for control with the lock held would also keep retire() waiting.
  if (released == 1) Thread::gainControl();
}

void FileSystemIntervalTimer::retire() {
  // The interval goes to 0 first so that no further round is scheduled; taking the lock then waits
  // for a running one, and the flag stops a direct call of work() that comes later.
  update_interval(0);
  MutexLock g(roundMu_);
  retired_ = true;
}

void FileSystemIntervalTimer::destroy(void* timer) {
  auto* t = static_cast<FileSystemIntervalTimer*>(timer);
  // A round that is due may be waiting for the configuration lock behind a reconfiguration:
  // this thread's shared hold must not keep it (and so the reconfiguration) waiting.
  ConfigHoldReleaser lent;
  t->update_interval(0);
  t->wait_till_inactive();
  t->retire();  // also waits for a first round its owner ran directly
  delete t;
}
