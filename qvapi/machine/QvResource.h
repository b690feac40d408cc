// QvResource: one consumable resource of a machine (a machine stanza's "resources = ...")
// or of the cluster (FLOATING_RESOURCES): its name, its total, and what is in use per
// multiprogramming (MPL) level, with the record of which step uses how much.
//
// The amount in use at a level is a use counter over the backfill scheduler's virtual
// spaces (ResourceAmountUnsigned): its real amount is what running steps hold, its
// per-space changes are what a hypothetical schedule frees or claims, and its requirement
// is the scratch amount the resource tracker fills. The resolver's tentative bookings of
// one placement pass are kept apart (resolved()), so a failed pass leaves the real and
// virtual amounts untouched.
//
// QvResourceList holds a context's resources (owned) with the getFirst/getNext cursor.
//
// Thread safety: needs external locking (the owning machine's lock, or the negotiator's
// cycle for the floating resources).
#ifndef QV_MACHINE_QVRESOURCE_H
#define QV_MACHINE_QVRESOURCE_H

#include <cstdint>
#include <map>
#include <vector>

#include "lib/ResourceAmount.h"
#include "lib/string.h"

using ResourceUsed = ResourceAmountUnsigned<uint64_t, int64_t>;

class QvResource {
 public:
  // kind(): a resource the configuration marks preemptable (a preempted step gives it up).
  static constexpr int PREEMPTABLE = 2;
  // flags(): the total changed since the last scrub; the total was given as "ALL".
  static constexpr int CHANGED = 0x1;
  static constexpr int ALL_CPUS = 0x2;
  // display() selections.
  static constexpr int SHOW_TOTAL = 1;
  static constexpr int SHOW_AVAILABLE = 2;
  static constexpr int SHOW_USED = 4;

  explicit QvResource(const string& name, uint64_t total = 0, int levels = 1);

  const string& name() const { return name_; }
  uint64_t total() const { return total_; }
  // Sets the total (a re-read configuration or the CPU count behind "ALL"); marks CHANGED
  // when it differs.
  void initial(uint64_t total);
  int flags() const { return flags_; }
  void setFlags(int f) { flags_ = f; }
  int kind() const { return kind_; }
  void setKind(int k) { kind_ = k; }
  bool isPreemptable() const { return kind_ == PREEMPTABLE; }
  // False once a re-read configuration no longer names the resource.
  bool configured() const { return configured_; }
  void setConfigured(bool c) { configured_ = c; }

  // ---- MPL levels --------------------------------------------------------------------------
  int levels() const { return static_cast<int>(used_.size()); }
  // Grows the level vector to reach level (new levels hold nothing).
  void ensureLevel(int level);
  int mplId() const { return mplId_; }
  // Selects the level the level-less calls work on; a negative level selects 0.
  void set_mpl_id(int level);
  // The counter of a level (grown when needed) / of the current level.
  ResourceUsed& usedAt(int level);
  ResourceUsed& used() { return usedAt(mplId_); }

  // ---- amounts -----------------------------------------------------------------------------
  // What is in use now at level, and what is left of the total (0 when more is in use than
  // the total, as after a total was lowered under running steps).
  uint64_t usedNow(int level) const;
  uint64_t availableNow(int level) const;
  // The worst amount in use over the window of virtual spaces (current..last interfering).
  uint64_t usedVirtual(int level) const;
  uint64_t availableVirtual(int level) const;
  // The largest amount in use now over all levels.
  uint64_t get_max_used() const;

  // ---- use by steps --------------------------------------------------------------------------
  // The step takes amount at the current level for real (a use counter's claim for real).
  // amount 0 records nothing. Returns 0.
  int consume(uint64_t amount, const string& stepId);
  // Gives back everything the step holds, at every level. Returns the amount given back
  // (0 when the step holds nothing here).
  uint64_t removeStepUsage(const string& stepId);
  // What the step holds at level.
  uint64_t stepUsage(const string& stepId, int level) const;
  // "<step>=<amount> ..." for every step holding some, in step order ("" when none).
  string usageString() const;

  // ---- resolution (a placement pass) ---------------------------------------------------------
  // Tentative bookings of the pass at level.
  uint64_t resolved(int level) const;
  void addResolved(int level, uint64_t amount);
  // Takes back up to amount.
  void subtractResolved(int level, uint64_t amount);
  // Forgets every tentative booking (a new pass).
  void initResolve();
  // The future view starts equal to now: every virtual space of every level reads the real
  // amount in use again.
  void initFuture();
  // A running step is taken out of the future view: its use is released in the virtual
  // spaces of the window.
  void releaseFuture(const string& stepId);

  // ---- tracker operations on the current level ---------------------------------------------
  void clearRequirement() { used().setRequirement(0); }
  void addRequirement(uint64_t q) { used().setRequirement(used().requirement() + q); }
  // Takes q off the requirement, never below 0.
  void subtractRequirement(uint64_t q);
  void releaseRequirementVirtual() { used().releaseVirtual(used().requirement()); }
  void claimRequirementVirtual() { used().claimVirtual(used().requirement()); }
  // Every space from s on reads what space s - 1 reads (the real amount for s = 0), at every
  // level.
  void initializeVirtualFromSpace(int s);

  // Appends "name" with the selected values in parentheses ("ConsumableCpus(4,2)": total
  // and available at the current level); flags 0 appends the name alone. Returns 0.
  int display(string& text, int flags) const;

 private:
  string name_;
  uint64_t total_;
  int flags_ = 0;
  int kind_ = 0;
  int mplId_ = 0;
  bool configured_ = true;
  std::vector<ResourceUsed> used_;
  std::vector<uint64_t> resolved_;
  // step id -> amount held per level
  std::map<string, std::vector<uint64_t>> steps_;
};

// One "Name(amount)" entry of a resources statement.
struct ResourceSpec {
  string name;
  uint64_t amount = 0;
  bool all = false;  // given as "ALL" (the machine's CPU count)
};

// Parses "ConsumableCpus(4) ConsumableMemory(1024) ..." (entries separated by blanks or
// commas; "ALL" only for ConsumableCpus, case ignored). On a bad entry returns -1 with
// error naming it and out unchanged; else the entry count.
int parseResourceSpecs(const char* text, std::vector<ResourceSpec>& out, string& error);

class QvResourceList {
 public:
  QvResourceList() = default;
  ~QvResourceList() { clear(); }
  QvResourceList(const QvResourceList&) = delete;
  QvResourceList& operator=(const QvResourceList&) = delete;

  // Makes the list match specs: new names are added, kept names take their new total,
  // names no longer configured are marked for scrubbing (still holding their steps).
  // cpus is what "ALL" stands for. Returns the number of resources.
  int configure(const std::vector<ResourceSpec>& specs, int cpus);
  // Sets the totals given as "ALL" to cpus.
  void setAllCpus(int cpus);
  // The resource of that name (exact), at level (its current level becomes level), or null.
  QvResource* getResource(const string& name, int level);
  QvResource* find(const string& name) const;
  // Cursor walk in list order; null at the end.
  QvResource* getFirstResource();
  QvResource* getNextResource();
  // Drops resources no longer configured that no step uses, and clears CHANGED.
  int scrubResourceList();
  void initResolveResources();
  void initFuture();
  int size() const { return static_cast<int>(items_.size()); }
  QvResource* at(int i) const { return i >= 0 && i < size() ? items_[i] : nullptr; }
  // Takes ownership.
  void add(QvResource* r) { items_.push_back(r); }
  void clear();
  // Every resource's display(), separated by one blank.
  string display(int flags) const;

 private:
  std::vector<QvResource*> items_;
  int cursor_ = 0;
};

#endif
