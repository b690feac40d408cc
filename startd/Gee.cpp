/*
 * Runs gang scheduling from two event-driven loops over shared lists. Callers hand in steps and
 * matrices, which are filed under separate locks and followed by a posted event; the loops do the
 * stopping, resuming and pruning. A switch pass works out the current slice afresh from the clock
 * and the head matrix, so several posts may collapse into one pass without losing anything.
 * Matrices are reference counted by hand, while steps are held through shared handles. One engine
 * can be published process-wide through a pointer that holds no reference of its own, so lookup
 * and last release share a lock.
 */
#include "startd/Gee.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "qvapi/base/Clock.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/Thread.h"
#include "startd/StartdStep.h"

namespace {

constexpr uint64_t kGee = D_FULLDEBUG;

Mutex g_theGeeMu;
// Holds no reference: rel_ref clears it when the last caller lets go, and a later get then builds
// a new engine.
Gee* g_theGee GUARDED_BY(g_theGeeMu) = nullptr;

}  // namespace

// ---- the startd step behind the engine -----------------------------------------------------

StartdGeeStep::StartdGeeStep(StartdStep* step) : step_(step) { step_->get_ref(QV_FUNC_NAME); }

// The started and running lists share one handle, so the step reference goes back when the last
// shared_ptr to it is dropped.
StartdGeeStep::~StartdGeeStep() { step_->rel_ref(QV_FUNC_NAME); }

// This identifier is the key of both step lists and is compared with the step names in the matrix
// slices, so the two must be spelled alike.
string StartdGeeStep::geeId() const { return step_->stepId(); }

// Reads and sets the flag within one hold of the step lock; with two holds, two threads handing
// over the same step could both be told it was new.
int StartdGeeStep::markRecorded() {
  const char* me = QV_FUNC_NAME;
  Step::writeLock(step_, me);
  const int was = step_->gangRecorded();
  step_->setGangRecorded();
  Step::unlock(step_, me);
  return was;
}

// The result passes through unchanged because switchContextOnce branches on it: 0 takes the step
// off the running list, 1 and 2 vacate it, and 3 leaves it listed.
int StartdGeeStep::stop() {
  const char* me = QV_FUNC_NAME;
  Step::writeLock(step_, me);
  const int rc = step_->stop(SIGUSR1);
  Step::unlock(step_, me);
  return rc;
}

int StartdGeeStep::resume() {
  const char* me = QV_FUNC_NAME;
  Step::writeLock(step_, me);
  const int rc = step_->resume();
  Step::unlock(step_, me);
  return rc;
}

int StartdGeeStep::isStopped() const {
  const char* me = QV_FUNC_NAME;
  Step::writeLock(step_, me);
  const int stopped = step_->stopped();
  Step::unlock(step_, me);
  return stopped;
}

int StartdGeeStep::isTerminated() const {
  const char* me = QV_FUNC_NAME;
  Step::writeLock(step_, me);
  const int ended = step_->isTerminated() ? 1 : 0;
  Step::unlock(step_, me);
  return ended;
}

void StartdGeeStep::vacate() {
  const char* me = QV_FUNC_NAME;
  Step::writeLock(step_, me);
  step_->vacate_order(SIGTSTP);
  Step::unlock(step_, me);
}

// ---- the engine ----------------------------------------------------------------------------

Gee::Gee(const string& node, int sliceSeconds, bool threads) : node_(node), sliceSeconds_(std::max(1, sliceSeconds)) {
  // The members are already initialised when the body runs, so both loops can use them from their
  // first instruction.
  if (!threads) return;
  switchThread_ = std::thread([this] { switchLoop(); });
  commitThread_ = std::thread([this] { commitLoop(); });
}

Gee::~Gee() {
  dprintfx(kGee, "%s: deleting Gee\n", QV_FUNC_NAME);
  {
    MutexLock g(g_theGeeMu);
    // The comparison matters for an engine built directly rather than through get: deleting it
    // must not unpublish the process's engine.
    if (g_theGee == this) g_theGee = nullptr;
  }
  // The flag is cleared before the events are posted, so a loop woken by them sees it and leaves.
  // Posted first, a loop could wake, find the flag still set and wait again, and the join would
  // hang.
  running_flag_.store(false);
  switchEvent_.post_ready();
  commitEvent_.post_ready();
  // Joined before the timers are cancelled, since a pass still in progress may arm either timer
  // again.
  if (switchThread_.joinable()) switchThread_.join();
  if (commitThread_.joinable()) commitThread_.join();
  {
    MutexLock g(sliceTimerMu_);
    sliceTimer_.cancel();
  }
  {
    MutexLock g(commitTimerMu_);
    commitTimer_.cancel();
  }
  MutexLock g(matrixMu_);
  for (GangSchedulingMatrix* m : matrices_) m->rel_ref(QV_FUNC_NAME);
  matrices_.clear();
}

Gee* Gee::get(const string& node, int sliceSeconds) {
  MutexLock g(g_theGeeMu);
  // A new engine starts at count 0 and the get_ref below makes it 1. When an engine exists, both
  // arguments are ignored.
  if (g_theGee == nullptr) g_theGee = new Gee(node, sliceSeconds);
  g_theGee->get_ref(QV_FUNC_NAME);
  return g_theGee;
}

void Gee::setSliceSeconds(int sliceSeconds) {
  const int s = std::max(1, sliceSeconds);
  // exchange stores the new length and yields the old one, so an unchanged length causes no
  // switch. A request of 0 becomes 1, which keeps the slice divisions away from zero.
  if (sliceSeconds_.exchange(s) == s) return;
  dprintfx(kGee, "%s: time slices of %d seconds\n", QV_FUNC_NAME, s);
  switchEvent_.post_ready();
}

namespace {

struct NewStepArg {
  Gee* gee;
  StartdStep* step;
};

void newStepMain(void* arg) {
  auto* a = static_cast<NewStepArg*>(arg);
  // The handle takes its own step reference, so the one carried in arg can be released below
  // whether or not the engine kept the handle.
  a->gee->newStep(std::make_shared<StartdGeeStep>(a->step));
  // This may be the last reference and delete the engine, joining its loops from this thread; the
  // engine must not be touched afterwards.
  a->gee->rel_ref("Gee::newStepThread");
  a->step->rel_ref("Gee::newStepThread");
  delete a;
}

}  // namespace

int Gee::newStepThread(StartdStep* step) {
  if (step == nullptr) return 0;
  Gee* gee = nullptr;
  {
    MutexLock g(g_theGeeMu);
    gee = g_theGee;
    // Taken while the global lock is held, so the engine cannot reach count 0 between being found
    // and being referenced.
    if (gee != nullptr) gee->get_ref(QV_FUNC_NAME);
  }
  if (gee == nullptr) return 0;
  step->get_ref(QV_FUNC_NAME);
  // Once the thread starts, it owns arg and both references. If the start fails, the branch below
  // gives all three back.
  auto* arg = new NewStepArg{gee, step};
  if (Thread::start(ThreadAttrs(), &newStepMain, arg, 0, "Gee::newStepThread") < 0) {
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread for step %s\n", QV_FUNC_NAME, step->stepId().c_str());
    delete arg;
    step->rel_ref(QV_FUNC_NAME);
    gee->rel_ref(QV_FUNC_NAME);
    return -1;
  }
  return 0;
}

int Gee::get_ref(const char* /*caller*/) {
  MutexLock g(refMu_);
  return ++refCount_;
}

int Gee::rel_ref(const char* caller) {
  int left = 0;
  {
    // The process's engine stops being found in the same step as its last reference goes,
    // so no one takes a reference on an engine that is being deleted (a reference is only
    // taken from the pointer under this lock).
    MutexLock t(g_theGeeMu);
    {
      MutexLock g(refMu_);
      left = --refCount_;
    }
    if (left == 0 && g_theGee == this) g_theGee = nullptr;
  }
  if (left < 0) {
    dprintfx(D_ALWAYS, "%s: Gee reference count below zero (%s)\n", QV_FUNC_NAME, caller);
    abort();
  }
  // Deleted after both locks are released: the destructor takes the global lock again, and refMu_
  // is a member that dies with the engine. The return value is a local for the same reason.
  if (left == 0) delete this;
  return left;
}

int Gee::display_ref() const {
  MutexLock g(refMu_);
  return refCount_;
}

// ---- steps ---------------------------------------------------------------------------------

void Gee::record(const std::shared_ptr<GeeStep>& step, bool running) {
  const string id = step->geeId();
  MutexLock g(stepMu_);
  // The first handle for an identifier is kept; a later one under the same identifier does not
  // replace it.
  if (started_.find(id) == started_.end()) started_[id] = step;
  // A step the startd just started is running whatever the current slice says; the next
  // switch stops it when its slice is not the current one.
  if (running && step->isStopped() == 0) running_.emplace(id, step);
}

void Gee::newStep(const std::shared_ptr<GeeStep>& step) {
  if (!step) return;
  const string id = step->geeId();
  dprintfx(kGee, "%s: Step %s (%p) received by Gee\n", QV_FUNC_NAME, id.c_str(), static_cast<void*>(step.get()));
  // The flag lives on the step itself, so a second handle to the same step is also recognised. A
  // repeat still wakes the switch below.
  if (step->markRecorded()) {
    dprintfx(kGee, "%s: Step %s is already recorded by Gee.\n", QV_FUNC_NAME, id.c_str());
  } else {
    record(step, true);
    dprintfx(kGee, "%s: Step %s recorded by Gee, added to started list.\n", QV_FUNC_NAME, id.c_str());
  }
  switchEvent_.post_ready();
}

void Gee::activeStep(const std::shared_ptr<GeeStep>& step) {
  // Not being on the running list, the step is not stopped by a switch until a slice has named it
  // and resumed it.
  if (step) record(step, false);
}

// ---- matrices ------------------------------------------------------------------------------

namespace {

// Whether a sorts before b: higher identifier first, then the later commit time.
bool before(const GangSchedulingMatrix* a, const GangSchedulingMatrix* b) {
  // Equal keys answer true, placing a newcomer ahead of its equal. That suits the linear insertion
  // scan but is not the strict order std::sort requires.
  if (a->id() != b->id()) return a->id() > b->id();
  return a->commitTime() >= b->commitTime();
}

string dateOf(int64_t t) {
  string s;
  s.sprintf("%lld", static_cast<long long>(t));
  return s;
}

}  // namespace

void Gee::newGangSchedulingMatrix(GangSchedulingMatrix* m) {
  if (m == nullptr) return;
  const char* me = QV_FUNC_NAME;
  string text;
  // Becomes the list's reference. The caller's own must last until this method returns, because m
  // is still read after the list lock is released, when a cancel could already have dropped the
  // list's.
  m->get_ref(me);
  GangSchedulingMatrix* oldHead = nullptr;
  bool atHead = false;
  {
    MutexLock g(matrixMu_);
    dprintfx(kGee, "\n\n  %s:\n%s\n\n", me, m->to_string(text).c_str());
    dprintfx(kGee, "%s: Matrix list size = %d\n", me, static_cast<int>(matrices_.size()));
    // A matrix sent again under its identifier replaces the copy that was kept.
    for (auto it = matrices_.begin(); it != matrices_.end(); ++it)
      if ((*it)->id() == m->id() && *it != m) {
        (*it)->rel_ref(me);
        matrices_.erase(it);
        break;
      }
    // Looked up after the replaced copy is gone: resending the sole matrix leaves the list empty,
    // so oldHead stays null and the log shows 0 as its time. The extra reference keeps the old
    // head readable after unlocking.
    if (!matrices_.empty()) {
      oldHead = matrices_.front();
      oldHead->get_ref(me);
    }
    // With identifiers 3 and 1 listed, 2 passes 3 and stops at 1, giving 3, 2, 1. It is not at the
    // head, so no switch is requested.
    auto at = matrices_.begin();
    while (at != matrices_.end() && !before(m, *at)) ++at;
    if (at == matrices_.end())
      dprintfx(kGee, "%s: inserting new matrix at end of list\n", me);
    else
      dprintfx(kGee, "%s: inserting new matrix before matrix at %s\n", me, dateOf((*at)->commitTime()).c_str());
    atHead = at == matrices_.begin();
    matrices_.insert(at, m);  // the list keeps the reference taken above
  }
  if (atHead) changeCurrentMatrix(oldHead, m);
  {
    MutexLock g(commitTimerMu_);
    // If a pass is already armed, this matrix waits for it, as commitPass picks the next deadline
    // from the whole list. If the timer cannot be armed, the event is posted directly and that
    // pass clears the flag.
    if (!commitArmed_) {
      const int64_t s = std::max<int64_t>(0, m->timeUntilCommit());
      commitArmed_ = true;
      if (commitTimer_.enable(s * 1000, &commitEvent_) != 1) commitEvent_.post_ready();
    }
  }
  if (oldHead != nullptr) oldHead->rel_ref(me);
}

void Gee::cancelGangSchedulingMatrix(int64_t id) {
  const char* me = QV_FUNC_NAME;
  GangSchedulingMatrix* removed = nullptr;
  GangSchedulingMatrix* newHead = nullptr;
  bool wasHead = false;
  bool emptied = false;
  {
    MutexLock g(matrixMu_);
    auto it = std::find_if(matrices_.begin(), matrices_.end(), [id](GangSchedulingMatrix* m) { return m->id() == id; });
    if (it == matrices_.end()) {
      dprintfx(kGee, "%s: Couldn't find matrix\n", me);
      return;
    }
    dprintfx(kGee, "%s: Found matrix, time until commit is %d\n", me, static_cast<int>((*it)->timeUntilCommit()));
    if ((*it)->timeUntilCommit() <= 0) return;  // committed: it stays
    // The list's reference moves to this pointer and is released at the end, so the matrix can
    // still be logged as the old head.
    removed = *it;
    wasHead = it == matrices_.begin();
    matrices_.erase(it);
    if (wasHead) {
      if (matrices_.empty()) {
        emptied = true;
      } else {
        newHead = matrices_.front();
        newHead->get_ref(me);
      }
    }
    // Done before the list lock is released: otherwise a matrix arriving in between could have its
    // switch armed and then cancelled here.
    if (emptied) suspendContextSwitch();  // the slice timer lock may nest in the list lock
  }
  if (newHead != nullptr) {
    changeCurrentMatrix(removed, newHead);
    newHead->rel_ref(me);
  }
  removed->rel_ref(me);
}

void Gee::changeCurrentMatrix(GangSchedulingMatrix* from, GangSchedulingMatrix* to) {
  const char* me = QV_FUNC_NAME;
  dprintfx(kGee, "%s: Current matrix changing from %s to %s\n", me,
           dateOf(from != nullptr ? from->commitTime() : 0).c_str(), dateOf(to->commitTime()).c_str());
  switchEvent_.post_ready();
  dprintfx(kGee, "%s: Matrix changed\n", me);
}

void Gee::commitPass() {
  const char* me = QV_FUNC_NAME;
  MutexLock g(matrixMu_);
  // Keep every pending matrix and the newest committed one; the head always stays.
  while (matrices_.size() >= 2 && matrices_[matrices_.size() - 2]->timeUntilCommit() <= 0) {
    matrices_.back()->rel_ref(me);
    matrices_.pop_back();
  }
  MutexLock t(commitTimerMu_);
  commitArmed_ = false;
  // Walks from the back, so the timer is set for the pending matrix with the lowest identifier.
  // With none pending the flag stays false, and the next new matrix arms the timer.
  for (auto it = matrices_.rbegin(); it != matrices_.rend(); ++it) {
    const int64_t s = (*it)->timeUntilCommit();
    if (s > 0) {
      commitArmed_ = commitTimer_.enable(s * 1000, &commitEvent_) == 1;
      break;
    }
  }
}

GangSchedulingMatrix* Gee::head() {
  MutexLock g(matrixMu_);
  if (matrices_.empty()) return nullptr;
  // The reference lets the caller use the matrix after the list lock is gone; the caller must
  // release it.
  matrices_.front()->get_ref(QV_FUNC_NAME);
  return matrices_.front();
}

// ---- time slices ---------------------------------------------------------------------------

int64_t Gee::tsTimeLeft(const GangSchedulingMatrix& m) const {
  const int64_t now = static_cast<int64_t>(qv_time());
  if (now < m.commitTime()) return m.commitTime() - now;
  const int64_t slice = sliceSeconds_.load();
  // Ranges from 1 to the slice length. With 4-second slices, 5 seconds after commit leaves 4 - 1 =
  // 3; exactly on a boundary a full 4 remain.
  return slice - (now - m.commitTime()) % slice;
}

std::vector<string> Gee::sliceOf(const GangSchedulingMatrix& m) const {
  std::vector<string> out;
  const int cpus = m.cpuCount(node_);
  const int64_t now = static_cast<int64_t>(qv_time());
  // Counts whole slices since commit, and each CPU wraps it by its own slice count. At 25 seconds
  // with 10-second slices the turn is 2: a CPU with two slices is on slice 0, one with three on
  // slice 2.
  const int64_t turn = now < m.commitTime() ? 0 : (now - m.commitTime()) / sliceSeconds_.load();
  for (int i = 0; i < cpus; i++) {
    const int count = m.getTimeSliceCount(node_, i);
    if (count <= 0) continue;
    TimeSlice* ts = nullptr;
    if (m.getTimeSlice(node_, static_cast<int>(turn % count), i, ts) != 0 || ts == nullptr) continue;
    if (ts->stepId.length() > 0) {
      dprintfx(kGee, "%s: Step %s running on cpu %d\n", QV_FUNC_NAME, ts->stepId.c_str(), i);
      // A step spanning several CPUs is listed once, so a switch resumes it once.
      if (std::find(out.begin(), out.end(), ts->stepId) == out.end()) out.push_back(ts->stepId);
    }
    delete ts;
  }
  return out;
}

std::vector<string> Gee::currentSlice() {
  GangSchedulingMatrix* m = head();
  if (m == nullptr) return {};
  std::vector<string> out = sliceOf(*m);
  m->rel_ref(QV_FUNC_NAME);
  return out;
}

void Gee::scheduleContextSwitch() {
  const char* me = QV_FUNC_NAME;
  dprintfx(kGee, "%s: scheduling next context switch\n", me);
  int64_t seconds = kNoMatrixSeconds;
  {
    // The list lock is held until the timer is armed, so a cancel that empties the list cannot
    // slip between reading the head and arming for it.
    MutexLock g(matrixMu_);
    if (matrices_.empty())
      dprintfx(kGee, "%s: ATTENTION :Got a NULL matrix, setting time_to_next_switch to %d Sec \n", me,
               kNoMatrixSeconds);
    else
      seconds = tsTimeLeft(*matrices_.front());
    MutexLock t(sliceTimerMu_);
    dprintfx(kGee, "%s: schedule next context switch for %d seconds in the future\n", me, static_cast<int>(seconds));
    nextSwitch_ = static_cast<int>(seconds);
    // Without a timer nothing would wake the loop at the boundary, so a failed arming requests
    // another pass at once.
    if (sliceTimer_.enable(seconds * 1000, &switchEvent_) != 1) switchEvent_.post_ready();
  }
}

void Gee::suspendContextSwitch() {
  MutexLock t(sliceTimerMu_);
  dprintfx(kGee, "%s: suspending context switching\n", QV_FUNC_NAME);
  sliceTimer_.cancel();
  nextSwitch_ = -1;
}

int Gee::nextSwitchSeconds() const {
  MutexLock t(sliceTimerMu_);
  return nextSwitch_;
}

void Gee::switchContextOnce() {
  const char* me = QV_FUNC_NAME;
  dprintfx(kGee, "%s: got context switch request\n", me);
  // Armed before the steps are handled, so time spent stopping and resuming them does not delay
  // the next boundary.
  scheduleContextSwitch();
  GangSchedulingMatrix* m = head();
  if (m != nullptr) {
    // The names are copied out and the matrix released before the step list lock is taken, which
    // keeps the two list locks from nesting.
    const std::vector<string> slice = sliceOf(*m);
    m->rel_ref(me);
    auto inSlice = [&slice](const string& id) { return std::find(slice.begin(), slice.end(), id) != slice.end(); };

    MutexLock g(stepMu_);
    // Goes first so that ended steps are neither stopped nor resumed; a slice still naming one
    // then treats it as not arrived.
    forgetEnded();
    int failed = 0;
    // Stops come before resumes, so a step is not resumed while the one it replaces on the CPU is
    // still to be stopped. A failure does not end the loop: the remaining steps are still tried.
    for (auto it = running_.begin(); it != running_.end();) {
      std::shared_ptr<GeeStep> s = it->second;
      if (inSlice(it->first)) {
        dprintfx(kGee, "Step %s will continue running\n", it->first.c_str());
        ++it;
        continue;
      }
      const int rc = s->stop();
      StartdStep::explainStopResumeRC(rc, it->first);
      if (rc == 0) {
        it = running_.erase(it);
        continue;
      }
      // The step stays on the running list, so the next switch tries to stop it again unless it
      // has ended or its slice has come. Result 3 also leaves it listed but does not count as a
      // failure, so the resumes go ahead.
      if (rc == 1 || rc == 2) {
        s->vacate();
        failed++;
      }
      ++it;
    }
    if (failed > 0) {
      dprintfx(kGee | D_ALWAYS, "The following %d step(s) could not be suspended\n", static_cast<int>(running_.size()));
      for (const auto& r : running_) dprintfx(kGee | D_ALWAYS, "\t%s\n", r.first.c_str());
    } else {
      for (const string& id : slice) {
        auto found = started_.find(id);
        if (found == started_.end()) {
          dprintfx(kGee, "Step %s has not arrived\n", id.c_str());
          continue;
        }
        std::shared_ptr<GeeStep> s = found->second;
        // Also called for named steps that kept running; emplace then leaves their existing entry
        // alone. After result 3 the step is neither added nor vacated.
        const int rc = s->resume();
        StartdStep::explainStopResumeRC(rc, id);
        if (rc == 0)
          running_.emplace(id, s);
        else if (rc == 1 || rc == 2)
          s->vacate();
      }
    }
  }
  MutexLock c(countMu_);
  // Counts passes that found no matrix too, and is raised after the step work, so a waiter
  // released by it sees the finished lists.
  switches_++;
  countCv_.signalAll();
}

void Gee::forgetEnded() {
  // Scanning the started list is enough, because a step enters the running list only when it is
  // also in this one.
  for (auto it = started_.begin(); it != started_.end();) {
    if (it->second->isTerminated() == 0) {
      ++it;
      continue;
    }
    dprintfx(kGee, "Step %s has ended; Gee lets it go\n", it->first.c_str());
    // Must precede the erase below, since the key passed here belongs to the entry that erase
    // destroys.
    running_.erase(it->first);
    it = started_.erase(it);
  }
}

void Gee::switchLoop() {
  const char* me = "Gee::contextSwitchThread";
  dprintfx(kGee, "%s: context switching manager\n", me);
  while (running_flag_.load()) {
    dprintfx(kGee, "%s: waiting for context switch request\n", me);
    switchEvent_.wait();
    // Reset before the pass, not after, so a request made during the pass leaves the event posted
    // and brings another one.
    switchEvent_.reset();
    // The destructor posts the event just to end the wait; this check keeps that wake-up from
    // running a pass.
    if (!running_flag_.load()) break;
    switchContextOnce();
  }
  dprintfx(kGee, "%s: context switching no longer alive\n", me);
}

void Gee::commitLoop() {
  while (running_flag_.load()) {
    commitEvent_.wait();
    // As in the switch loop, resetting first preserves a commit that falls due while the pass is
    // running.
    commitEvent_.reset();
    if (!running_flag_.load()) break;
    commitPass();
  }
}

// ---- for tests -----------------------------------------------------------------------------

std::vector<int64_t> Gee::matrixIds() {
  MutexLock g(matrixMu_);
  std::vector<int64_t> out;
  for (GangSchedulingMatrix* m : matrices_) out.push_back(m->id());
  return out;
}

std::vector<string> Gee::runningSteps() {
  MutexLock g(stepMu_);
  std::vector<string> out;
  for (const auto& r : running_) out.push_back(r.first);
  return out;
}

std::vector<string> Gee::startedSteps() {
  MutexLock g(stepMu_);
  std::vector<string> out;
  for (const auto& r : started_) out.push_back(r.first);
  return out;
}

int Gee::switches() const {
  MutexLock g(countMu_);
  return switches_;
}

bool Gee::awaitSwitches(int n, int64_t timeoutMs) const {
  MutexLock g(countMu_);
  // n is compared with the total since the engine was built, so waiting for one more pass means
  // passing switches() + 1. Returns at once if the total is already reached.
  return countCv_.waitFor(std::chrono::milliseconds(timeoutMs), [&]() REQUIRES(countMu_) { return switches_ >= n; });
}
