// Gee: the startd's gang execution engine. It keeps the gang matrices the central manager
// sends, ordered highest identifier first (then latest commit time); the head is the current
// matrix. At every time-slice boundary of the current matrix it stops the steps that the
// slice does not name for this machine and resumes the ones it names. Two threads of its own
// do the work: the context-switch thread (woken by the switch event: a new head, a new step,
// the slice timer) and the commit thread (woken by the commit timer, it drops the committed
// matrices that a newer committed one replaced; the head always stays).
//
// Time slices: the matrix gives each CPU of a node its slices; they take turns, slice_seconds
// each, from the matrix's commit time (slice 0 until then). The current slice of a CPU is
// (seconds since commit / slice_seconds) modulo the CPU's slice count.
//
// A step the engine stops is not suspended on this platform: its wall-clock watch pauses and
// it is marked stopped (StartdStep::stop). A stop or resume failing for adapter windows or
// process state (results 1, 2) vacates the step; a failed stop skips that switch's resumes.
//
// Steps reach the engine through GeeStep (StartdGeeStep wraps a StartdStep), so the engine
// can be driven by fakes. Gee::get makes the one engine of the process.
//
// Thread safety: thread-safe. Lock order: the step list lock, then a step's lock; the matrix
// list lock is never held while the step list lock is taken; the slice timer lock may be
// taken under the matrix list lock, never the other way round. Every timer runs on the
// installed Clock.
#ifndef QV_STARTD_GEE_H
#define QV_STARTD_GEE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/thread/Event.h"
#include "qvapi/thread/Timer.h"

class StartdStep;

// A step as the engine sees it. stop and resume take the step's own lock and answer the
// step's stop/resume result (0 done, 1 adapter windows, 2 process state, 3 terminated).
class GeeStep {
 public:
  virtual ~GeeStep() = default;
  virtual string geeId() const = 0;
  // 1 when the step was already recorded (the flag is then left set).
  virtual int markRecorded() = 0;
  virtual int stop() = 0;
  virtual int resume() = 0;
  // 1 while the step is stopped.
  virtual int isStopped() const = 0;
  // 1 once the step has ended (or is about to): the engine then lets it go.
  virtual int isTerminated() const = 0;
  virtual void vacate() = 0;
};

// The engine's handle on a startd step (one step reference while it lives).
class StartdGeeStep : public GeeStep {
 public:
  explicit StartdGeeStep(StartdStep* step);
  ~StartdGeeStep() override;
  StartdGeeStep(const StartdGeeStep&) = delete;
  StartdGeeStep& operator=(const StartdGeeStep&) = delete;
  string geeId() const override;
  int markRecorded() override;
  int stop() override;
  int resume() override;
  int isStopped() const override;
  int isTerminated() const override;
  void vacate() override;

 private:
  StartdStep* step_;
};

class Gee {
 public:
  static constexpr int kNoMatrixSeconds = 10;

  // The engine of machine node, with time slices of sliceSeconds (at least 1). With threads
  // false no thread is started: switchContextOnce and commitPass are called by hand (tests).
  Gee(const string& node, int sliceSeconds, bool threads = true);
  ~Gee();
  Gee(const Gee&) = delete;
  Gee& operator=(const Gee&) = delete;

  // The engine of the process, made on the first call with these settings; every call takes
  // a reference (give it back with rel_ref).
  static Gee* get(const string& node, int sliceSeconds);
  // The slice length from now on (at least 1); the slice timer is armed again for it.
  void setSliceSeconds(int sliceSeconds);
  int sliceSeconds() const { return sliceSeconds_.load(); }
  // Hands step to the engine of the process on a thread of its own (newStep there), so the
  // caller waits for no engine lock. The thread holds a reference on the step and on the
  // engine found now; nothing is done when there is none. Returns 0, or -1 when the thread
  // could not be started.
  static int newStepThread(StartdStep* step);
  int get_ref(const char* caller);
  // Deletes the engine when the count reaches 0; below 0 ends the program.
  int rel_ref(const char* caller);
  int display_ref() const;

  // A step the startd started: recorded once in the started list; it counts as running
  // (its starter runs it) until a slice that does not name it stops it. Wakes the switch.
  void newStep(const std::shared_ptr<GeeStep>& step);
  // Records the step without marking it or waking the switch.
  void activeStep(const std::shared_ptr<GeeStep>& step);
  // Takes m into the list (the engine takes its own reference); null is ignored.
  void newGangSchedulingMatrix(GangSchedulingMatrix* m);
  // Drops the pending matrix with this identifier (a committed one stays).
  void cancelGangSchedulingMatrix(int64_t id);

  // One context switch: the next one armed, then the current slice's steps resumed and the
  // others stopped.
  void switchContextOnce();
  // One commit pass over the list.
  void commitPass();

  // For tests and logs.
  std::vector<int64_t> matrixIds();
  std::vector<string> runningSteps();
  std::vector<string> startedSteps();
  // Switch rounds done, and a wait (real time) until at least n are.
  int switches() const;
  bool awaitSwitches(int n, int64_t timeoutMs) const;
  // Whether a switch was asked for since the last call (the request is taken, as the
  // switch thread takes it).
  bool takeSwitchRequest() {
    const bool posted = switchEvent_.isPosted();
    switchEvent_.reset();
    return posted;
  }
  // Seconds the slice timer was last armed for (-1: cancelled or never).
  int nextSwitchSeconds() const;
  // The step ids the current matrix names for this node now, in CPU order without repeats.
  std::vector<string> currentSlice();

 private:
  // Seconds to the next slice boundary of m (at least 1).
  int64_t tsTimeLeft(const GangSchedulingMatrix& m) const;
  void changeCurrentMatrix(GangSchedulingMatrix* from, GangSchedulingMatrix* to);
  void scheduleContextSwitch();
  void suspendContextSwitch();
  std::vector<string> sliceOf(const GangSchedulingMatrix& m) const;
  GangSchedulingMatrix* head();  // with a reference, or null
  void switchLoop();
  void commitLoop();
  void record(const std::shared_ptr<GeeStep>& step, bool running);
  // Lets go of the steps that have ended (both lists).
  void forgetEnded() REQUIRES(stepMu_);

  const string node_;
  std::atomic<int> sliceSeconds_;

  mutable Mutex refMu_;
  int refCount_ GUARDED_BY(refMu_) = 0;

  Mutex stepMu_;  // "Gee Step List"
  std::map<string, std::shared_ptr<GeeStep>> started_ GUARDED_BY(stepMu_);
  std::map<string, std::shared_ptr<GeeStep>> running_ GUARDED_BY(stepMu_);

  Mutex matrixMu_;                                                     // "Gee Matrix List"
  std::vector<GangSchedulingMatrix*> matrices_ GUARDED_BY(matrixMu_);  // one reference each

  mutable Mutex sliceTimerMu_;  // "Time Slice Timer"
  Timer sliceTimer_ GUARDED_BY(sliceTimerMu_);
  int nextSwitch_ GUARDED_BY(sliceTimerMu_) = -1;
  Mutex commitTimerMu_;
  Timer commitTimer_ GUARDED_BY(commitTimerMu_);
  bool commitArmed_ GUARDED_BY(commitTimerMu_) = false;

  Event switchEvent_;
  Event commitEvent_;
  std::atomic<bool> running_flag_{true};

  mutable Mutex countMu_;
  mutable CondVar countCv_{&countMu_};
  int switches_ GUARDED_BY(countMu_) = 0;

  std::thread switchThread_;
  std::thread commitThread_;
};

#endif
