// The master's side of the file-system monitor: building the monitors from the configuration,
// replacing the timer, and the four switches the suspend action uses.
#include <string.h>

#include "master/Master.h"
#include "qvapi/api/ScaledNumber.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/param.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/BinaryControl.h"

namespace {

constexpr int kSwitchRetries = 3;

// One threshold keyword's pair; a value that is not one is logged and never fires.
void readPair(const char* keyword, bool bytes, int64_t* low, int64_t* high) {
  // When the value does not parse, both ends are overwritten with -1, so the caller never works
  // with half a pair.
  string v = param(keyword);
  if (parseFsThresholdPair(v.c_str(), bytes, low, high)) return;
  dprintfx(D_ALWAYS, "%s = \"%s\" is not two %s; -1 -1 (never) is used\n", keyword, v.c_str(),
           bytes ? "byte counts" : "counts");
  *low = *high = -1;
}

// One row per watched directory: where it is, the log line for each outcome, and the
// FileSystemMonitor setter that marks a monitor as covering this role. An empty dir together with
// a skipLine means the role is not watched on this machine.
struct DirRole {
  string dir;
  const char* skipLine;  // null: never skipped (the log directory)
  const char* initLine;
  const char* sizeNew;
  const char* sizeFound;
  const char* inodeNew;
  const char* inodeFound;
  void (FileSystemMonitor::*setter)(int);
};

}  // namespace

// Rebuilds monitoring in a fixed order: detach and retire the old timer, build the new monitors,
// carry the threshold states over, publish the new timer, and only then give the old one up. The
// old timer must outlive the carry-over because its monitors are read there.
void Master::start_fs_monitor() {
  const char* fn = __PRETTY_FUNCTION__;
  FileSystemIntervalTimer* old = nullptr;
  {
    MutexLock g(fsMu_);
    old = fsTimer_;
    fsTimer_ = nullptr;
    firstCheckPending_ = false;
  }
  // The old timer checks nothing more from here on, so it can neither act twice beside the
  // new one nor change a state the new thresholds take over.
  if (old != nullptr) old->retire();

  // Zero or less turns monitoring off: fsTimer_ stays null, yet the old timer is still disposed of
  // at the end.
  const int minutes = paramInt("FS_MONITOR_INTERVAL", 0);
  if (minutes <= 0) {
    dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n", fn, minutes);
  } else {
    // Six low/high pairs: sizes fill v[0] to v[5] and inodes v[6] to v[11], each in the order
    // notify, suspend, terminate. The log line and the thresholds below index by this layout.
    int64_t v[12];
    readPair("FS_SIZE_NOTIFY", true, &v[0], &v[1]);
    readPair("FS_SIZE_SUSPEND", true, &v[2], &v[3]);
    readPair("FS_SIZE_TERMINATE", true, &v[4], &v[5]);
    readPair("FS_INODE_NOTIFY", false, &v[6], &v[7]);
    readPair("FS_INODE_SUSPEND", false, &v[8], &v[9]);
    readPair("FS_INODE_TERMINATE", false, &v[10], &v[11]);
    string p[12];
    for (int i = 0; i < 12; i++) p[i] = ScaledNumber(static_cast<double>(v[i]), i < 6 ? "B" : "").format(0);
    dprintfx(D_FULLDEBUG,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s bytes\n"
             "\tFilesystem Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes "
             "to %s bytes \n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s bytes "
             "to %s bytes \n\tInode Size Terminate range = %s bytes to %s bytes \n",
             fn, minutes, minutes == 1 ? "" : "s", p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str(),
             p[5].c_str(), p[6].c_str(), p[7].c_str(), p[8].c_str(), p[9].c_str(), p[10].c_str(), p[11].c_str());

    const bool scheddHere = paramBool("SCHEDD_RUNS_HERE", true);
    const bool startdHere = paramBool("STARTD_RUNS_HERE", true);
    const int acct = accountingFlags();
    QvMachine* self = localMachine();
    string logDir = self != nullptr ? self->logDir() : logDir_;
    // Left empty while savelogs are switched off, which makes the loop skip that role.
    // enableSavelogs sets the flag, and the monitors follow it when they are next built here.
    string saveDir = savelogEnabled_.load() == 1 ? param("SAVELOGS") : string();
    // The conditions are folded into dir: a daemon that does not run here, or accounting that is
    // off, leaves it empty. Each history role needs both a local schedd and its own accounting
    // flag.
    DirRole roles[] = {
        {logDir, nullptr, "Initializing file system monitor for log directory: %s\n",
         "Create filesystem object for log files\n", "Found existing filesystem object for log files\n",
         "Create inode object for log files\n", "Found existing inode object for log files\n",
         &FileSystemMonitor::setLogs},
        {saveDir, "savelogs is empty -- will not monitor\n",
         "Initializing file system monitor for savelogs directory: %s\n",
         "Create filesystem object for savelog files\n", "Found existing filesystem object for savelog files\n",
         "Create inode object for savelog files\n", "Found existing inode object for savelog files\n",
         &FileSystemMonitor::setSavelogs},
        {scheddHere ? spoolDirectory() : string(), "Schedd not running here -- will not monitor spool\n",
         "Initializing file system monitor for spool directory: %s\n", "Create filesystem object for spool\n",
         "Found existing filesystem object for spool\n", "Create inode object for spool\n",
         "Found existing inode object for spool\n", &FileSystemMonitor::setSchedd},
        {startdHere ? executeDirectory() : string(), "Startd not running here -- will not monitor execute directory\n",
         "Initializing file system monitor for execute directory: %s\n",
         "Create filesystem object for executable files\n", "Found existing filesystem object for executable files\n",
         "Create inode object for executable files\n", "Found existing inode object for executable files\n",
         &FileSystemMonitor::setStartd},
        {scheddHere && (acct & ACCT_JOBS) ? historyDirectory(historyPath()) : string(),
         "Accounting not enabled here -- will not monitor history file\n",
         "Initializing file system monitor for history directory: %s\n",
         "Create filesystem object for history directory\n", "Found existing filesystem object for history directory\n",
         "Create inode object for history directory\n", "Found existing inode object for history directory\n",
         &FileSystemMonitor::setHistory},
        {scheddHere && (acct & ACCT_RESERVATIONS) ? historyDirectory(param("RESERVATION_HISTORY")) : string(),
         "Reservation accounting not enabled here -- will not monitor reservation history file\n",
         "Initializing file system monitor for reservation history directory: %s\n",
         "Create filesystem object for reservation history directory\n",
         "Found existing filesystem object for reservation history directory\n",
         "Create inode object for reservation history directory\n",
         "Found existing inode object for reservation history directory\n", &FileSystemMonitor::setReservationHistory},
    };

    FsMonitorList sizes, inodes;
    for (const DirRole& r : roles) {
      // The log directory has no skipLine, so it goes on to create even with an empty path.
      if (r.skipLine != nullptr && r.dir.length() == 0) {
        dprintfx(D_FULLDEBUG, "%s", r.skipLine);
        continue;
      }
      dprintfx(D_FULLDEBUG, r.initLine, r.dir.c_str());
      for (int k = 0; k < 2; k++) {
        const bool size = k == 0;
        FsMonitorList& list = size ? sizes : inodes;
        // create may hand back a monitor already in the list, made for an earlier role on the same
        // file system, so growth of the list tells new from found.
        const size_t before = list.size();
        FileSystemMonitor* m =
            FileSystemMonitor::create(size ? FileSystemMonitor::kSize : FileSystemMonitor::kInode, r.dir, list);
        if (m == nullptr) continue;
        const bool made = list.size() != before;
        // Thresholds go on a new monitor only. When spool and execute directories share one, the
        // second pass adds its role through the setter and leaves the three thresholds as they
        // are, so one shortage is not acted on twice.
        if (made) {
          const char* name = size ? "File System Size" : "Available Inodes";
          const char* units = size ? "B" : "";
          // Shifting by 6 lets both kinds use the same offsets: for inodes, pv[4] and pv[5] are
          // v[10] and v[11], the terminate pair.
          const int64_t* pv = size ? v : v + 6;
          m->addThreshhold(std::make_unique<TerminateThreshhold>(this, name, units, pv[4], pv[5]));
          m->addThreshhold(std::make_unique<SuspendThreshhold>(this, name, units, pv[2], pv[3]));
          m->addThreshhold(std::make_unique<NotifyThreshhold>(this, name, units, pv[0], pv[1]));
        }
        (m->*r.setter)(1);
        dprintfx(D_FULLDEBUG, "%s", size ? (made ? r.sizeNew : r.sizeFound) : (made ? r.inodeNew : r.inodeFound));
      }
    }
    // The kinds stay in separate lists until here, so that each create call is given monitors of
    // its own kind only.
    for (auto& m : inodes) sizes.push_back(std::move(m));

    // A reconfiguration keeps where each threshold stands: a machine suspended for lack of
    // space is resumed when the space comes back, whatever the new bounds are.
    if (old != nullptr) {
      // Monitors are matched by kind and file system, not by directory, so a directory moved
      // within one file system keeps its state. The first match ends the search.
      for (auto& m : sizes) {
        for (const auto& om : old->monitors()) {
          if (om->kind() != m->kind() || !om->fsStatus().sameFileSystem(m->fsStatus())) continue;
          for (const auto& t : m->thresholds()) {
            const Threshhold* ot = om->threshold(t->action());
            if (ot != nullptr) t->takeStateOf(*ot);
          }
          break;
        }
      }
    }

    // False during start-up: the first check is then left to runFirstFsCheck, which does it once
    // the daemons are placed.
    bool now = false;
    {
      MutexLock g(fsMu_);
      now = daemonsPlaced_;
    }
    // Made without fsMu_ held: its first check gives up and takes back thread control, which
    // the reconfiguration holds when it takes fsMu_ (that order, never the other). Only this
    // function sets fsTimer_, on the configuration's thread, so nothing changes meanwhile.
    auto* made = new FileSystemIntervalTimer(std::move(sizes), minutes, now);
    MutexLock g(fsMu_);
    fsTimer_ = made;
    firstCheckPending_ = !now;
  }

  if (old == nullptr) return;
  // The old timer is destroyed on a thread of its own, so this function does not wait for it. In
  // both failure branches the pointer goes to retiredFsTimers_, so it is not lost.
  int rc = Thread::start(ThreadAttrs(), &FileSystemIntervalTimer::destroy, old, 0, "FileSystemIntervalTimer::destroy");
  if (rc == Thread::NO_THREAD) {
    // No thread to be had: the timer is retired and checks nothing; it goes with the master.
    MutexLock g(fsMu_);
    retiredFsTimers_.push_back(old);
  } else if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
             Thread::runningCount(), strerror(-rc));
    MutexLock g(fsMu_);
    retiredFsTimers_.push_back(old);
  } else if (Printer::defPrinter()->flags() & D_THREAD) {
    dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", fn, Thread::runningCount());
  }
}

// daemonsPlaced_ is set even when no check is pending, for instance with monitoring off, so that a
// timer made by a later reconfiguration is told to check at once.
void Master::runFirstFsCheck() {
  FileSystemIntervalTimer* t = nullptr;
  {
    MutexLock g(fsMu_);
    daemonsPlaced_ = true;
    if (!firstCheckPending_) return;
    firstCheckPending_ = false;
    // Only the pointer is taken under the lock; work() runs after the release, because the check
    // takes back thread control, which comes before fsMu_ in the lock order.
    t = fsTimer_;
  }
  // fsTimer_ changes only in start_fs_monitor, which runs on the configuration's thread under
  // the configuration lock, never while start-up is still placing the daemons.
  if (t != nullptr) t->work();
}

// Queues one command for each listed daemon whose slot is filled, in the order given, and passes
// over empty slots. The slot lock is held from the test to the queueing.
void Master::sendBinaryControl(int number, int on, std::initializer_list<int> order) {
  QvMachine* self = localMachine();
  MutexLock g(slots_.lock());
  for (int slot : order) {
    if (slots_.at(slot) == nullptr) continue;
    auto* tx = new BinaryControlCommand(number, on, kSwitchRetries);
    if (slot == CM_DAEMON) {
      queueNegotiator(tx);
    } else if (self == nullptr) {
      // No queue takes this command, so the pair of calls lets it go through its own count. The
      // negotiator is tested for first because its queue needs no local machine.
      tx->get_ref(QV_FUNC_NAME);
      tx->rel_ref(QV_FUNC_NAME);
    } else if (slot == STARTD_DAEMON) {
      queueStartd(self, tx);
    } else {
      queueSchedd(self, tx);
    }
  }
}

// The daemons' commands are queued before the master's own printing is switched, and the value
// returned is that of switchPrinting alone.
int Master::enableLogs(int on) {
  sendBinaryControl(tx::ControlLogging, on, {STARTD_DAEMON, SCHEDD_DAEMON, CM_DAEMON});
  return Printer::switchPrinting(on);
}

void Master::enableSavelogs(int on) {
  sendBinaryControl(tx::ControlSavelogs, on, {STARTD_DAEMON, SCHEDD_DAEMON, CM_DAEMON});
  dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
  // Reduced to 0 or 1 because start_fs_monitor compares it with 1.
  savelogEnabled_ = on != 0 ? 1 : 0;
}

// Only the schedd is told, and unlike enableSavelogs no flag is kept in the master.
void Master::enableAccounting(int on) { sendBinaryControl(tx::ControlAccounting, on, {SCHEDD_DAEMON}); }

void Master::enableReservationAccounting(int on) {
  sendBinaryControl(tx::ControlReservationAccounting, on, {SCHEDD_DAEMON});
}
