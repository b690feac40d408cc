/*
 * Runs an event loop on the calling thread: dispatcher() repeats runOnce() until stop() sets a
 * flag or a round fails. A round copies the registrations into a poll set, waits no longer than
 * the next timer deadline, then handles signals, ready descriptors and due timers in that order.
 * Other threads reach a waiting loop through the eventfd, which wakeup() writes and drainWake()
 * empties. Serial numbers tie each poll result to the registration it was taken from.
 */
#include "qvapi/thread/SingleThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Signals.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/Timer.h"

// Non-blocking mode is what ends drainWake(): a read takes the whole counter, and the next one
// fails instead of waiting.
SingleThread::SingleThread() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) {
    dprintfx(D_ALWAYS, "SingleThread: cannot make its wake descriptor: %s\n", strerror(errno));
  }
}

SingleThread::~SingleThread() {
  if (wakeFd_ >= 0) close(wakeFd_);
  if (signalFd_ >= 0) close(signalFd_);
}

SingleThread& SingleThread::process() {
  static SingleThread* st = new SingleThread;  // lives until exit: signals may stop it late
  return *st;
}

int SingleThread::register_fd(int fd, FdCallback cb, void* arg, short events) {
  if (fd < 0 || cb == nullptr) return -1;
  {
    MutexLock lk(mu_);
    fds_[fd] = Entry{cb, arg, events, nextSerial_++};
  }
  // A poll already under way works on a copy of the map, so without this it would not watch the
  // new descriptor until its wait ended.
  wakeup();
  return 0;
}

int SingleThread::unregister_fd(int fd) {
  MutexLock lk(mu_);
  // No wakeup is needed: if a running poll still reports fd, runFd() finds no matching entry and
  // skips it.
  return fds_.erase(fd) == 1 ? 1 : 0;
}

int SingleThread::registered() const {
  MutexLock lk(mu_);
  return static_cast<int>(fds_.size());
}

int SingleThread::enableSignals() {
  if (signalFd_ >= 0) return 0;
  int fd = Signals::openSignalFd();
  if (fd < 0) return fd;
  signalFd_ = fd;
  return 1;
}

void SingleThread::stop() {
  // Set before the wakeup, so that the loop finds the flag once the write ends its poll.
  stopRequested_.store(true);
  wakeup();
}

void SingleThread::wakeup() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  // Only write(2): this runs from signal context too. A full counter already wakes us.
  ssize_t rc = write(wakeFd_, &one, sizeof one);
  (void)rc;
}

void SingleThread::wakeHook(void* self) { static_cast<SingleThread*>(self)->wakeup(); }

void SingleThread::drainWake() {
  uint64_t count;
  while (read(wakeFd_, &count, sizeof count) > 0) {
  }
}

int SingleThread::dispatcher() {
  if (wakeFd_ < 0) return -EBADF;
  int rc = enableSignals();
  if (rc < 0) return rc;
  // An arming or cancel from a callback (or another thread) shortens or lengthens our wait.
  TimerMgr::instance().setWakeHook(&SingleThread::wakeHook, this);
  int result = 0;
  while (!stopRequested_.load()) {
    rc = runOnce(-1);
    if (rc < 0) {
      dprintfx(D_ALWAYS, "%s: poll failed: %s\n", QV_FUNC_NAME, strerror(-rc));
      result = rc;
      break;
    }
  }
  TimerMgr::instance().setWakeHook(nullptr, nullptr);
  // Re-arms the loop for a later call; a stop() made before this call skips the loop and is used
  // up here.
  stopRequested_.store(false);
  return result;
}

int SingleThread::runFd(int fd, uint64_t serial, short revents) {
  FdCallback cb;
  void* arg;
  {
    MutexLock lk(mu_);
    auto it = fds_.find(fd);
    // Unregistered or replaced by an earlier callback of this round: what we polled was
    // some other registration, perhaps of a descriptor since closed.
    if (it == fds_.end() || it->second.serial != serial) return 0;
    if (revents & POLLNVAL) {
      fds_.erase(it);
      dprintfx(D_ALWAYS,
               "SingleThread: descriptor %d was closed while registered; its callback is "
               "dropped\n",
               fd);
      return 0;
    }
    // Copied out so that mu_ is free during the callback, which may itself register or unregister
    // descriptors.
    cb = it->second.cb;
    arg = it->second.arg;
  }
  SemaphoreConfig& config = SemaphoreConfig::process();
  config.readLock(__PRETTY_FUNCTION__);
  Thread::gainControl();
  cb(fd, arg);
  Thread::loseControl();
  config.unlock(__PRETTY_FUNCTION__);
  return 1;
}

int SingleThread::runOnce(int64_t maxWaitMs) {
  if (wakeFd_ < 0) return -EBADF;
  // The round is ours: whatever the caller holds is given back for it, and each unit of
  // work takes what it needs.
  ThreadControlReleaser control;
  ConfigHoldReleaser configHold;

  std::vector<pollfd> pfds;
  std::vector<uint64_t> serials;
  pfds.push_back({wakeFd_, POLLIN, 0});
  if (signalFd_ >= 0) pfds.push_back({signalFd_, POLLIN, 0});
  // Is 1, or 2 with the signalfd open; in the latter case pfds[3] belongs to serials[1].
  const size_t firstFd = pfds.size();
  {
    MutexLock lk(mu_);
    for (const auto& [fd, e] : fds_) {
      pfds.push_back({fd, e.events, 0});
      serials.push_back(e.serial);
    }
  }

  int64_t wait = maxWaitMs;
  int64_t deadline = TimerMgr::instance().nextDeadline();
  if (deadline >= 0) {
    // With no caller limit, a deadline of 1500 at time 1200 gives a wait of 300; a caller limit of
    // 100 would stay 100, and an overdue timer gives 0.
    int64_t untilDue = deadline - Clock::get().monotonicMs();
    if (untilDue < 0) untilDue = 0;
    if (wait < 0 || untilDue < wait) wait = untilDue;
  }
  if (stopRequested_.load()) wait = 0;
  int timeout = wait < 0 ? -1 : (wait > INT_MAX ? INT_MAX : static_cast<int>(wait));

  int ready = poll(pfds.data(), pfds.size(), timeout);
  if (ready < 0) {
    // An interrupted poll counts as an empty round; due timers run in the next one.
    if (errno == EINTR) return 0;
    return -errno;
  }

  int ran = 0;
  // Drained before any callback runs, so a wakeup() made by one stays pending and ends the next
  // poll at once.
  if (pfds[0].revents != 0) drainWake();
  if (signalFd_ >= 0 && pfds[1].revents != 0) {
    int n = Signals::readSignalFd(signalFd_);
    if (n > 0) ran += n;
  }
  for (size_t i = firstFd; i < pfds.size(); ++i) {
    if (pfds[i].revents == 0) continue;
    ran += runFd(pfds[i].fd, serials[i - firstFd], pfds[i].revents);
  }
  ran += TimerMgr::instance().runDue();
  return ran;
}
