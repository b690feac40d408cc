// The top dog's availability space: everything that gives machines back in the future (the
// running steps and the reservations), ordered by the time it ends, with equal end times one
// entry. Moving the space's index forward counts the entries up to it as ended in the
// reckoning's virtual space (space 1), moving it back takes them out again; a test at an
// index tries a whole placement of the step at that entry's end time. The iterator lets a
// standard lower bound find the first index at which the step fits.
//
// What counting an entry does: a running step's container marks the step as ended in the
// scheduler's VirtualReleases, which the placement reads in space 1 instead of the step's end
// time; a reservation's container changes nothing and only marks its end as a moment to try.
//
// Thread safety: the backfill cycle's, under "Update Queues" and the cycle's locks.
#ifndef QV_CM_CLUSTERAVAILABILITYSPACE_H
#define QV_CM_CLUSTERAVAILABILITYSPACE_H

#include <cstdint>
#include <ctime>
#include <iterator>
#include <list>
#include <map>
#include <set>
#include <vector>

#include "lib/string.h"

class cmStep;
class cmGfPartition;
class cmMachine;
class cmReservation;
class Hard;
class StartingCMStepContainer;

// The steps the reckoning's space counts as ended. A step it holds no container for (one
// started later in the cycle) is judged by its own expected end time.
struct VirtualReleases {
  std::set<const cmStep*> known;
  std::set<const cmStep*> released;
  // Steps without a container of their own counted as ended with a parked step that takes
  // over what they hold (each once, however many parked steps wait for it).
  std::set<const cmStep*> handed_over;
  // Steps counted as ended whose holdings a step parked since then took over: the counters
  // hold them again for it.
  std::set<const cmStep*> taken_over;
  void clear() {
    known.clear();
    released.clear();
    handed_over.clear();
    taken_over.clear();
  }
  // Whether s still holds its machines at t in the reckoning's space.
  bool stillRuns(const cmStep* s, time_t t) const;
};

// The step's expected end as the reckoning counts it: unknown (0) runs on.
int expectedEndOf(const cmStep* s);
// A parked step's end as the reckoning counts it: now plus its hard wall-clock limit (without
// one it runs on; clamped at INT_MAX).
int parkedEndOf(const cmStep* s, int64_t now);

class ResourceUpdatingContainer {
 public:
  enum Type { LIST = 0, CM_STEP = 1, STARTING_CM_STEP = 2, CM_RESERVATION = 3 };
  explicit ResourceUpdatingContainer(time_t end) : expected_end_time(end) {}
  virtual ~ResourceUpdatingContainer() = default;
  ResourceUpdatingContainer(const ResourceUpdatingContainer&) = delete;
  ResourceUpdatingContainer& operator=(const ResourceUpdatingContainer&) = delete;

  time_t getExpectedEndTime() const { return expected_end_time; }
  // Counts the container as ended in the space (once); nothing while not enabled. A step's
  // container changes the spaces from the current one to the last interfering one, or the
  // current one only when its end is not later than the last interfering space's time.
  virtual void increaseVirtualResources() = 0;
  // Takes back what increaseVirtualResources counted.
  virtual void decreaseVirtualResources() = 0;
  virtual string name() const = 0;
  virtual int type() const = 0;
  // Traces the container (D_NEGOTIATE).
  virtual void dprintfMe() const = 0;

  bool enabled = true;
  time_t expected_end_time;
};

// A running step of the global step path. Holds a reference on the step.
class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingCMStepContainer(cmStep* step, time_t end, VirtualReleases* space);
  ~ResourceUpdatingCMStepContainer() override;
  void increaseVirtualResources() override;
  void decreaseVirtualResources() override;
  string name() const override;
  int type() const override { return CM_STEP; }
  void dprintfMe() const override;
  cmStep* step() const { return step_; }

 protected:
  cmStep* step_;
  VirtualReleases* space_;
};

// A step parked until the steps it preempts are gone (JobStartPreemptCollection): it takes
// the machines of its placement as soon as it starts, and the reckoning counts them held until
// its expected end (now plus its hard limit). Counted like a running step, with its booking
// as what it holds. Wraps the step's starting entry (its step, and its method for the extra).
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingCMStepContainer {
 public:
  // The step's starting entry is looked up (none when it is not parked: nothing moves then).
  ResourceUpdatingStartingCMStepContainer(cmStep* step, time_t end, VirtualReleases* space);
  // entry: not null, with its step.
  ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* entry, time_t end, VirtualReleases* space);
  ~ResourceUpdatingStartingCMStepContainer() override;
  // A parked step holds what its booking holds, and what the steps it waits for still hold
  // (its own once they are gone; being preempted, they have no container): counting it as
  // ended gives both back, taking it back claims both again. The booking moves as the step's
  // extra (PreemptResourcesTracker's extra operations with the entry's method, no step held).
  void increaseVirtualResources() override;
  void decreaseVirtualResources() override;
  int type() const override { return STARTING_CM_STEP; }
  void dprintfMe() const override;
  // The wrapped entry (null when the step was not parked) and its method.
  StartingCMStepContainer* entry() const { return entry_; }
  int method() const { return method_; }

 private:
  // Gives back (release) or claims the entry's extra; nothing once the entry is gone.
  void moveExtra(bool release);
  StartingCMStepContainer* entry_;
  int method_;
  std::vector<cmStep*> handed_;  // the waited-for steps this container gave back (referenced)
};

// A reservation: counting it changes nothing; its end is a moment at which to try.
class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingCMReservationContainer(const string& id, time_t end) : ResourceUpdatingContainer(end), id_(id) {}
  void increaseVirtualResources() override {}
  void decreaseVirtualResources() override {}
  string name() const override { return id_; }
  int type() const override { return CM_RESERVATION; }
  void dprintfMe() const override;

 private:
  string id_;
};

// Several containers with one end time, counted together. Owns its members.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
 public:
  explicit ResourceUpdatingContainerList(time_t end) : ResourceUpdatingContainer(end) {}
  ~ResourceUpdatingContainerList() override;
  void increaseVirtualResources() override;
  void decreaseVirtualResources() override;
  string name() const override { return "ResourceUpdatingContainerList"; }
  int type() const override { return LIST; }
  void dprintfMe() const override;
  std::list<ResourceUpdatingContainer*> members;
};

class ClusterAvailabilitySpace;

// A position in a space; dereferencing it moves the space's index there and answers whether
// the step fits there (1) or not (0).
class ClusterAvailabilitySpaceIter {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = int;
  using difference_type = int;
  using pointer = void;
  using reference = int;

  ClusterAvailabilitySpaceIter() = default;
  ClusterAvailabilitySpaceIter(int index, ClusterAvailabilitySpace* space) : index(index), space(space) {}
  int operator*() const;
  ClusterAvailabilitySpaceIter& operator++() {
    ++index;
    return *this;
  }
  ClusterAvailabilitySpaceIter operator++(int) {
    ClusterAvailabilitySpaceIter old = *this;
    ++index;
    return old;
  }
  ClusterAvailabilitySpaceIter& operator--() {
    --index;
    return *this;
  }
  ClusterAvailabilitySpaceIter& operator+=(int n) {
    index += n;
    return *this;
  }
  ClusterAvailabilitySpaceIter& operator-=(int n) {
    index -= n;
    return *this;
  }
  ClusterAvailabilitySpaceIter operator+(int n) const { return {index + n, space}; }
  ClusterAvailabilitySpaceIter operator-(int n) const { return {index - n, space}; }
  int operator-(const ClusterAvailabilitySpaceIter& o) const { return index - o.index; }
  int operator[](int n) const { return *(*this + n); }
  bool operator==(const ClusterAvailabilitySpaceIter& o) const { return index == o.index; }
  bool operator!=(const ClusterAvailabilitySpaceIter& o) const { return index != o.index; }
  bool operator<(const ClusterAvailabilitySpaceIter& o) const { return index < o.index; }

  int index = 0;
  ClusterAvailabilitySpace* space = nullptr;
};

// The best placement a space found: the machines in order, the node requirement each serves
// and, for a Gridframe step, the partition its placement found (null: none), which the
// placement keeps a reference to until it is deleted.
struct SpacePlacement {
  SpacePlacement(std::vector<cmMachine*> machines, std::map<const cmMachine*, int> nodes, cmGfPartition* partition);
  ~SpacePlacement();
  SpacePlacement(const SpacePlacement&) = delete;
  SpacePlacement& operator=(const SpacePlacement&) = delete;

  std::vector<cmMachine*> machines;
  std::map<const cmMachine*, int> nodes;
  cmGfPartition* partition = nullptr;
};

class ClusterAvailabilitySpace {
 public:
  ClusterAvailabilitySpace(cmStep* step, Hard* scheduler) : step(step), scheduler(scheduler) {}
  virtual ~ClusterAvailabilitySpace();
  ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
  ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;

  void initialize() { retrieveResourceContainers(); }
  // Counts the containers up to index i (-1: none) as ended; nothing for an empty space.
  virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it);
  // Takes every counted container back.
  virtual void reset() { setCurrentIndex(ClusterAvailabilitySpaceIter(-1, this)); }
  // A placement attempt of the step at the current index: 1 when it fits.
  virtual int solutionExistsAtCurrentIndex();
  virtual void retrieveResourceContainers() = 0;
  // From it on, the first entry that does not end before t (count when none).
  ClusterAvailabilitySpaceIter nextInterference(ClusterAvailabilitySpaceIter it, time_t t) const;

  ClusterAvailabilitySpaceIter begin() { return {0, this}; }
  ClusterAvailabilitySpaceIter end() { return {count, this}; }

  std::vector<ResourceUpdatingContainer*> containers;
  int empty = 0;
  cmStep* step;
  int current_index = -1;
  int last_tested_index = -1;
  int best_index = 100000000;
  time_t best_end_time = 0;
  SpacePlacement* best_placement = nullptr;
  Hard* scheduler;
  int count = 0;

 protected:
  void deleteContainers();
};

// Everything that ends: the steps parked to start once their preemptions are done (but those
// being removed), the running steps (states Pending, Starting, Running, Remove Pending and
// Resume Pending whose resources were not given back) and the reservations.
class ClusterAvailabilityTDSpace : public ClusterAvailabilitySpace {
 public:
  ClusterAvailabilityTDSpace(cmStep* step, Hard* scheduler, VirtualReleases* releases)
      : ClusterAvailabilitySpace(step, scheduler), releases_(releases) {}
  ~ClusterAvailabilityTDSpace() override;
  // As the base; the current space's time becomes the end time of the entry reached.
  void setCurrentIndex(ClusterAvailabilitySpaceIter it) override;
  void retrieveResourceContainers() override;
  void printResourceContainers() const;

  int total_containers = 0;
  int unique_end_times = 0;

 private:
  VirtualReleases* releases_;
};

#endif
