/*
 * Decides whether work fits on an adapter and records what is booked, by reading and changing one
 * set of counters per MPL level together with the window ids those counts stand for. A real
 * booking is sized, tested by refusal, given its windows, claimed on the counters and then listed
 * in booked_; unbook takes it back. The tracker operations instead add usages up into a
 * requirement and then release or claim that sum over the virtual spaces. The future view uses the
 * same spaces: initFuture has to come first, and releaseFuture and claimFuture then change what
 * moment FUTURE reads. A manager holds references to other adapters, passes service tests on to
 * them and refuses to be booked itself.
 */
#include "qvapi/base/funclabel.h"
#include "qvapi/machine/QvAdapter.h"

#include <algorithm>
#include <climits>
#include <type_traits>

#include "qvapi/config/QvConfig.h"

namespace {

// Reads the bounds of the backfill window from the shared ResourceAmountTime. The end is raised to
// the start when it lies before it, so the range covers at least one space: current space 3 with
// last interfering space 1 gives 3 to 3.
int windowWindow(int& from, int& to) {
  const ResourceAmountTime& t = ResourceAmountTime::get();
  from = t.currentVirtualSpace;
  to = t.lastInterferingVirtualSpace < from ? from : t.lastInterferingVirtualSpace;
  return 0;
}

// Picks the reading of one counter for a moment: zero for IDEAL, the amount over the backfill
// window for FUTURE, and the real amount for anything else, which is how PREEMPT and RESUME come
// to be judged as now. The value type follows the counter, so memory stays 64-bit unsigned while
// the other counters stay int.
template <class A>
auto momentValue(const A& a, int when) {
  using V = std::decay_t<decltype(a.real())>;
  if (when == QvAdapter::IDEAL) return V();
  if (when == QvAdapter::FUTURE) {
    int from, to;
    windowWindow(from, to);
    return V(a.getVirtual(from, to));
  }
  return V(a.real());
}

template <class A>
void zeroFrom(A& a, int space) {
  const int n = ResourceAmountTime::get().numberVirtualSpaces;
  // The loop runs to the larger of the configured number of spaces and the number of changes
  // recorded, so no old change is left behind when the two differ. With 4 spaces, 6 recorded
  // changes and space 2, entries 2 to 5 are set to 0. A negative space starts at 0.
  for (int k = space < 0 ? 0 : space; k < n || k < a.changes().size(); ++k) a.setChange(k, 0);
}

}  // namespace

string& QvAdapterUsage::to_string(string& s) const {
  s = adapterName;
  s += ": ";
  s += ipMode ? "IP" : "US";
  s += " protocol ";
  s += protocol;
  s += " tasks ";
  s += tasks;
  s += " windows ";
  s += windows;
  s += " memory ";
  s += string(static_cast<unsigned long long>(memory));
  if (exclusive) s += " exclusive";
  return s;
}

void QvAdapterUsage::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_AU_ADAPTER_NAME, adapterName);
  v.field(QV_SPEC_AU_PROTOCOL, protocol);
  v.field(QV_SPEC_AU_IP_MODE, ipMode);
  v.field(QV_SPEC_AU_INSTANCE, instance);
  v.field(QV_SPEC_AU_TASKS, tasks);
  v.field(QV_SPEC_AU_WINDOWS, windows);
  // The visitor gets a signed copy of the unsigned member, and the copy is stored back afterwards,
  // so a visitor that writes the field reaches memory as well as one that only reads it.
  int64_t mem = static_cast<int64_t>(memory);
  v.field(QV_SPEC_AU_MEMORY, mem);
  memory = static_cast<uint64_t>(mem);
  v.field(QV_SPEC_AU_EXCLUSIVE, exclusive);
  v.field(QV_SPEC_AU_MPL, mpl);
  v.field(QV_SPEC_AU_WINDOW_IDS, windowIds);
  v.field(QV_SPEC_AU_RCXT_BLOCKS, rcxtBlocks);
  v.field(QV_SPEC_AU_INTERFACE, interfaceAddress);
}

// Copies member by member, so a member added to the class needs a line here too. preempted is
// copied although visitFields does not visit it.
QvAdapterUsage* QvAdapterUsage::clone() const {
  auto* c = new QvAdapterUsage();
  c->adapterName = adapterName;
  c->protocol = protocol;
  c->ipMode = ipMode;
  c->instance = instance;
  c->tasks = tasks;
  c->windows = windows;
  c->memory = memory;
  c->exclusive = exclusive;
  c->mpl = mpl;
  c->preempted = preempted;
  c->windowIds = windowIds;
  c->rcxtBlocks = rcxtBlocks;
  c->interfaceAddress = interfaceAddress;
  return c;
}

// A new adapter is what the configuration in force knows of it: current.
QvAdapter::QvAdapter() : configCount_(QvConfig::global_config_count.load()) {}

QvAdapter::QvAdapter(const string& name, const string& networkType)
    : name_(name), networkType_(networkType), configCount_(QvConfig::global_config_count.load()) {}

// Tests for equality, not order: a count above the global one is as stale as one below it. Each
// change of the global count therefore makes the adapter stale until makeCurrent or setConfigCount
// brings the two together again.
int QvAdapter::isCurrent() const { return configCount_ == QvConfig::global_config_count.load() ? 1 : 0; }

void QvAdapter::makeCurrent() { configCount_ = QvConfig::global_config_count.load(); }

// Gives back the references held on the requirements taken on and on the bookings. The label
// matches the one book and bookNamed took their reference under.
QvAdapter::~QvAdapter() {
  clearReqs();
  for (QvAdapterUsage* u : booked_) u->rel_ref("QvAdapter::booked");
}

string QvAdapter::text() const {
  string s = name_;
  s += "(";
  s += networkType_;
  s += ")";
  if (failure_ != 0) {
    s += " failed: ";
    s += failureText_;
  }
  return s;
}

// Creates the levels up to mpl on demand: at(3) on a new adapter makes levels 0 to 3. Growing the
// vector can move its elements, so a Counters reference must not be kept across a call with a
// higher level. A negative level means level 0.
QvAdapter::Counters& QvAdapter::at(int mpl) {
  if (mpl < 0) mpl = 0;
  while (static_cast<int>(levels_.size()) <= mpl) levels_.emplace_back();
  return levels_[mpl];
}

// The const lookup never creates a level. It answers null for a level nobody has touched, which
// the readers below take as nothing used, and also for a negative level, which at() would turn
// into 0; the booking paths clamp the level before they get here.
const QvAdapter::Counters* QvAdapter::find(int mpl) const {
  return mpl >= 0 && mpl < static_cast<int>(levels_.size()) ? &levels_[mpl] : nullptr;
}

int QvAdapter::usedWindows(int when, int mpl) const {
  const Counters* c = find(mpl);
  return c ? momentValue(c->windows, when) : 0;
}

QvAdapter::CounterView QvAdapter::counterView(int mpl) const {
  CounterView v;
  const Counters* c = find(mpl);
  if (c == nullptr) return v;
  // Generic because the memory counter and its output array are 64-bit unsigned while the other
  // three are int.
  auto fill = [](const auto& amount, auto* out) {
    out[0] = amount.real();
    out[1] = amount.valueAt(0);
    out[2] = amount.valueAt(1);
  };
  fill(c->uses, v.uses);
  fill(c->exclusive, v.exclusive);
  fill(c->windows, v.windows);
  fill(c->memory, v.memory);
  return v;
}

int QvAdapter::freeWindows(int when, int mpl) const {
  int free = totalWindows() - usedWindows(when, mpl);
  // Held at 0 when more is used than the adapter has: 16 windows with 18 used reads as 0 free, so
  // callers can divide and compare without meeting a negative number.
  return free < 0 ? 0 : free;
}

uint64_t QvAdapter::usedMemory(int when, int mpl) const {
  const Counters* c = find(mpl);
  return c ? momentValue(c->memory, when) : 0;
}

bool QvAdapter::exclusiveInUse(int when, int mpl) const {
  const Counters* c = find(mpl);
  return c != nullptr && momentValue(c->exclusive, when) > 0;
}

std::vector<int> QvAdapter::usedWindowIds(int space) const { return virtualWindows_.at(space); }

// A usage with 4 windows and 1 id has 3 unnamed windows. The size is cast to int first so that
// more ids than windows gives a negative number, answered as 0, and not a huge unsigned one.
int QvAdapter::unnamedWindows(const QvAdapterUsage& u) {
  const int n = u.windows - static_cast<int>(u.windowIds.size());
  return n > 0 ? n : 0;
}

int QvAdapter::useCount(int mpl) const {
  const Counters* c = find(mpl);
  return c != nullptr ? c->uses.real() : 0;
}

bool QvAdapter::matches(const AdapterReq& req) const {
  // The length test keeps an adapter without a network type from matching, through that empty
  // type, a requirement whose network is empty too.
  return req.network == name_ || (networkType_.length() > 0 && req.network == networkType_);
}

// Fills u from the requirement but leaves its mpl alone, so the caller has to set the level. After
// false the usage is only partly filled and must not be booked. For example, 2 instances for 4
// tasks make 8 windows, and at 1024 bytes a window 8192 bytes of memory.
bool QvAdapter::sizeUsage(const AdapterReq& req, int tasks, QvAdapterUsage& u) const {
  u.adapterName = name_;
  u.protocol = req.protocol;
  u.ipMode = req.usage == AdapterReq::US ? 0 : 1;
  u.exclusive = req.sharing == AdapterReq::NOT_SHARED ? 1 : 0;
  u.tasks = tasks;
  u.windows = 0;
  u.memory = 0;
  u.rcxtBlocks = 0;
  // An IP usage ends here with no windows, memory or rCxt blocks, so its task count cannot make it
  // fail.
  if (u.ipMode) return true;
  int w = 0;
  // Negative counts are turned away before the multiplication, because the steps below cast the
  // window count to unsigned, where a negative value would become enormous.
  if (req.instances < 0 || tasks < 0 || __builtin_mul_overflow(req.instances, tasks, &w)) return false;
  u.windows = w;
  if (req.rcxtBlocks > 0 &&
      __builtin_mul_overflow(static_cast<uint64_t>(w), static_cast<uint64_t>(req.rcxtBlocks), &u.rcxtBlocks))
    return false;
  return !__builtin_mul_overflow(static_cast<uint64_t>(w), windowMemory(), &u.memory);
}

// Tests one usage against its own level's counters at the given moment and changes nothing. The
// first test that fails gives the reason, so a failed adapter is reported as failed whatever else
// is wrong. The caller owns the error returned.
QvError* QvAdapter::refusal(const QvAdapterUsage& u, int when) const {
  if (failure_ != 0)
    return new QvError(ERR_FAILED, QvError::kError, nullptr, "Adapter %s has failed: %s.", name_.c_str(),
                       failureText_.c_str());
  if (!u.ipMode && totalWindows() == 0)
    return new QvError(ERR_NOT_USER_SPACE, QvError::kError, nullptr,
                       "Adapter %s has no windows for user space communication.", name_.c_str());
  // An exclusive usage shuts out all others at its level, IP ones included. The test below is the
  // other direction: an exclusive request needs a level without any use.
  if (exclusiveInUse(when, u.mpl))
    return new QvError(ERR_EXCLUSIVE, QvError::kError, nullptr, "Adapter %s is in exclusive use.", name_.c_str());
  const Counters* c = find(u.mpl);
  if (u.exclusive && c != nullptr && momentValue(c->uses, when) > 0)
    return new QvError(ERR_EXCLUSIVE, QvError::kError, nullptr, "Adapter %s is in use and cannot be given exclusively.",
                       name_.c_str());
  int free = freeWindows(when, u.mpl);
  if (u.windows > free)
    return new QvError(ERR_NO_WINDOWS, QvError::kError, nullptr, "Adapter %s has %d free windows; %d are needed.",
                       name_.c_str(), free, u.windows);
  uint64_t used = usedMemory(when, u.mpl);
  // The amounts are unsigned, so the difference is taken only when it cannot wrap: 1200 used of
  // 1000 gives 0 free.
  uint64_t freeMem = used > totalMemory() ? 0 : totalMemory() - used;
  if (u.memory > freeMem)
    return new QvError(ERR_NO_MEMORY, QvError::kError, nullptr,
                       "Adapter %s has %llu bytes of window memory free; %llu are needed.", name_.c_str(),
                       static_cast<unsigned long long>(freeMem), static_cast<unsigned long long>(u.memory));
  return nullptr;
}

// Takes on the requirements that name this adapter, then works out how many tasks its free windows
// and memory allow. Repeated calls add to the list taken on at that level until clearReqs empties
// it, and this happens even when the answer is 0.
int QvAdapter::canService(const Node& node, const std::vector<AdapterReq*>& reqs, int when, int mpl, QvError** errors) {
  if (mpl < 0) mpl = 0;
  while (static_cast<int>(taken_.size()) <= mpl) taken_.emplace_back();
  int windowsPerTask = 0;
  bool exclusive = false, userSpace = false, any = false;
  for (AdapterReq* r : reqs) {
    if (r == nullptr || !matches(*r)) continue;
    // This reference keeps the requirement alive while it is listed in taken_; clearReqs gives it
    // back.
    r->get_ref(QV_FUNC_NAME);
    taken_[mpl].push_back(r);
    any = true;
    if (r->sharing == AdapterReq::NOT_SHARED) exclusive = true;
    if (r->usage == AdapterReq::US) {
      userSpace = true;
      windowsPerTask += r->instances > 0 ? r->instances : 0;
    }
  }
  if (!any) return INT_MAX;

  QvAdapterUsage probe;
  probe.mpl = mpl;
  probe.exclusive = exclusive ? 1 : 0;
  probe.ipMode = userSpace ? 0 : 1;
  int tasks = INT_MAX;
  if (userSpace && windowsPerTask > 0) {
    int free = freeWindows(when, mpl);
    // Windows set the first limit and memory can only lower it. With 10 windows free and 4 per
    // task, 2 tasks fit; if a task needs 4096 bytes and 5000 are free, memory brings that down to
    // 1.
    tasks = free / windowsPerTask;
    uint64_t perTask = static_cast<uint64_t>(windowsPerTask) * windowMemory();
    if (perTask > 0) {
      uint64_t used = usedMemory(when, mpl);
      uint64_t freeMem = used > totalMemory() ? 0 : totalMemory() - used;
      uint64_t byMem = freeMem / perTask;
      if (byMem < static_cast<uint64_t>(tasks)) tasks = static_cast<int>(byMem);
    }
  }
  // The node's own task count is what must fit; the answer is how many would.
  int wanted = node.initiatorCount > 0 ? node.initiatorCount : 1;
  // The probe asks for no more windows than were just found free, so too few windows for the
  // wanted tasks shows up in the comparison below and not in refusal. With 10 free, 4 per task and
  // 3 tasks wanted, the probe holds 8 windows and passes, and then 2 is less than 3. Its memory
  // stays 0 because the division above has already accounted for it.
  probe.windows = userSpace ? windowsPerTask * (wanted < tasks ? wanted : tasks) : 0;
  QvError* why = refusal(probe, when);
  if (why == nullptr && tasks < wanted)
    why = new QvError(ERR_NO_WINDOWS, QvError::kError, nullptr,
                      "Adapter %s has %d free windows; %d tasks need %d windows each.", name_.c_str(),
                      freeWindows(when, mpl), wanted, windowsPerTask);
  if (why == nullptr) return tasks;
  if (errors != nullptr) {
    // Reason under the headline; any earlier adapter's errors below both.
    QvError* reason = new QvError(why->code(), why->severity(), *errors, "%s", why->text().c_str());
    *errors = new QvError(why->code(), QvError::kError, reason, "Adapter %s cannot service %d tasks at mpl %d.",
                          name_.c_str(), wanted, mpl);
  }
  // The errors handed out are new ones built from its values, so this one is deleted whether or
  // not the caller wanted errors.
  delete why;
  return 0;
}

// Starts a walk over the requirements taken on. There is one cursor for all levels, so two walks
// cannot be interleaved, and the same mpl has to be passed to getNextAdapterReq throughout.
AdapterReq* QvAdapter::getFirstAdapterReq(int mpl) {
  reqCursor_ = 0;
  return getNextAdapterReq(mpl);
}

AdapterReq* QvAdapter::getNextAdapterReq(int mpl) {
  if (mpl < 0 || mpl >= static_cast<int>(taken_.size()) || reqCursor_ >= static_cast<int>(taken_[mpl].size()))
    return nullptr;
  return taken_[mpl][reqCursor_++];
}

int QvAdapter::reqsTaken(int mpl) const {
  return mpl >= 0 && mpl < static_cast<int>(taken_.size()) ? static_cast<int>(taken_[mpl].size()) : 0;
}

void QvAdapter::clearReqs() {
  for (auto& level : taken_) {
    for (AdapterReq* r : level) r->rel_ref(QV_FUNC_NAME);
    level.clear();
  }
  reqCursor_ = 0;
}

// The reference taken first becomes the caller's on success and is dropped on refusal. Nothing is
// counted until every test has passed, so a refusal has no counts to undo.
QvAdapterUsage* QvAdapter::book(const AdapterReq& req, int tasks, int mpl, QvError** error) {
  QvAdapterUsage* u = new QvAdapterUsage();
  u->get_ref(QV_FUNC_NAME);
  u->mpl = mpl < 0 ? 0 : mpl;
  QvError* why = nullptr;
  if (!sizeUsage(req, tasks, *u)) {
    why =
        new QvError(ERR_NO_WINDOWS, QvError::kError, nullptr,
                    "Adapter %s: %d tasks of %d instances are too many to count.", name_.c_str(), tasks, req.instances);
  } else {
    why = refusal(*u, NOW);
  }
  // Ids are assigned only to a usage that already fits, and before claimUsageReal, which hands
  // them to virtualWindows_.
  if (why == nullptr && !assignWindows(*u))
    why = new QvError(ERR_NO_WINDOWS, QvError::kError, nullptr, "Adapter %s has no %d usable window ids free.",
                      name_.c_str(), u->windows);
  // With error given, the reason becomes the next link of the chain and belongs to the caller
  // along with the headline; otherwise it is deleted here.
  if (why != nullptr) {
    if (error != nullptr) {
      *error = new QvError(why->code(), QvError::kError, why, "Adapter %s cannot book %d tasks for protocol %s.",
                           name_.c_str(), tasks, req.protocol.c_str());
    } else {
      delete why;
    }
    u->rel_ref(QV_FUNC_NAME);
    return nullptr;
  }
  claimUsageReal(*u);
  // A second reference, for booked_, apart from the caller's: the usage outlives whichever of the
  // two is given up first.
  u->get_ref("QvAdapter::booked");
  booked_.push_back(u);
  return u;
}

QvAdapterUsage* QvAdapter::bookNamed(const string& protocol, bool ip, int window, uint64_t memory, int instance,
                                     int mpl, QvError** error) {
  QvAdapterUsage* u = new QvAdapterUsage();
  u->get_ref(QV_FUNC_NAME);
  u->adapterName = name_;
  u->protocol = protocol;
  u->ipMode = ip ? 1 : 0;
  u->instance = instance;
  u->tasks = 1;
  u->windows = ip ? 0 : 1;
  u->memory = ip ? 0 : memory;
  u->mpl = mpl < 0 ? 0 : mpl;
  QvError* why = refusal(*u, NOW);
  // IP bookings skip the window step, so the window number passed for them is ignored. The reason
  // is handed out as it is, without the headline that book adds.
  if (why == nullptr && !ip && !assignNamedWindow(*u, window))
    why = new QvError(ERR_NO_WINDOWS, QvError::kError, nullptr, "Adapter %s has no free usable window %d.",
                      name_.c_str(), window);
  if (why != nullptr) {
    if (error != nullptr) {
      *error = why;
    } else {
      delete why;
    }
    u->rel_ref(QV_FUNC_NAME);
    return nullptr;
  }
  claimUsageReal(*u);
  u->get_ref("QvAdapter::booked");
  booked_.push_back(u);
  return u;
}

// Finds the booking by address, so an unknown or null usage is never dereferenced.
int QvAdapter::unbook(QvAdapterUsage* usage) {
  for (size_t i = 0; i < booked_.size(); ++i) {
    if (booked_[i] != usage) continue;
    // The counts and ids are released while the usage still carries them, before returnWindows is
    // given it to work on. The reference is dropped last, because the usage may be gone after
    // that.
    releaseUsageReal(*usage);
    returnWindows(*usage);
    booked_.erase(booked_.begin() + static_cast<long>(i));
    usage->rel_ref("QvAdapter::booked");
    return 0;
  }
  return -1;
}

// The release has to run before mpl is changed and the claim after it, since both find their
// counters through the usage's own level. A null usage is answered with -1.
int QvAdapter::moveUsage(QvAdapterUsage* usage, int mpl) {
  if (usage == nullptr || std::find(booked_.begin(), booked_.end(), usage) == booked_.end()) return -1;
  if (mpl < 0) mpl = 0;
  if (usage->mpl == mpl) return 0;
  releaseUsageReal(*usage);
  usage->mpl = mpl;
  claimUsageReal(*usage);
  return 0;
}

// ---- tracker operations ------------------------------------------------------------------------

void QvAdapter::initializeVirtualFromSpace(int space) {
  for (Counters& c : levels_) {
    zeroFrom(c.uses, space);
    zeroFrom(c.exclusive, space);
    zeroFrom(c.windows, space);
    zeroFrom(c.memory, space);
  }
  // The ids are reset from the same space as the counts, so that both go on describing the same
  // windows.
  virtualWindows_.resetFrom(space);
}

// The counters keep a requirement for each level, but the required ids and the number of unnamed
// windows are single totals over all levels, so they are cleared once, outside the loop.
void QvAdapter::clearRequirement() {
  for (Counters& c : levels_) {
    c.uses.setRequirement(0);
    c.exclusive.setRequirement(0);
    c.windows.setRequirement(0);
    c.memory.setRequirement(0);
  }
  requiredWindowIds_.clear();
  requiredUnnamedWindows_ = 0;
}

// Adds one usage to the sum without touching any virtual space; releaseRequirementVirtual and
// claimRequirementVirtual apply it. A usage of 4 windows with 1 id adds 4 to the window count, 1
// id to the list and 3 to the unnamed windows.
void QvAdapter::increaseRequirement(const QvAdapterUsage& u) {
  Counters& c = at(u.mpl);
  c.uses.setRequirement(c.uses.requirement() + 1);
  c.exclusive.setRequirement(c.exclusive.requirement() + u.exclusive);
  c.windows.setRequirement(c.windows.requirement() + u.windows);
  c.memory.setRequirement(c.memory.requirement() + u.memory);
  requiredWindowIds_.insert(requiredWindowIds_.end(), u.windowIds.begin(), u.windowIds.end());
  requiredUnnamedWindows_ += unnamedWindows(u);
}

void QvAdapter::decreaseRequirement(const QvAdapterUsage& u) {
  Counters& c = at(u.mpl);
  c.uses.setRequirement(c.uses.requirement() - 1);
  c.exclusive.setRequirement(c.exclusive.requirement() - u.exclusive);
  c.windows.setRequirement(c.windows.requirement() - u.windows);
  uint64_t m = c.memory.requirement();
  // Memory is unsigned, so taking off more than is there has to end at 0 and not wrap.
  c.memory.setRequirement(u.memory > m ? 0 : m - u.memory);
  for (int id : u.windowIds) {
    // Removes one occurrence for each id of the usage, so an id that another usage in the sum also
    // named stays listed for that one.
    auto it = std::find(requiredWindowIds_.begin(), requiredWindowIds_.end(), id);
    if (it != requiredWindowIds_.end()) requiredWindowIds_.erase(it);
  }
  const int unnamed = unnamedWindows(u);
  requiredUnnamedWindows_ = unnamed > requiredUnnamedWindows_ ? 0 : requiredUnnamedWindows_ - unnamed;
}

// Applies the whole requirement at every level and leaves it in place, so claimRequirementVirtual
// can later put back the same amounts. Calling this twice releases them twice.
void QvAdapter::releaseRequirementVirtual() {
  for (Counters& c : levels_) {
    c.uses.releaseVirtual(c.uses.requirement());
    c.exclusive.releaseVirtual(c.exclusive.requirement());
    c.windows.releaseVirtual(c.windows.requirement());
    c.memory.releaseVirtual(c.memory.requirement());
  }
  virtualWindows_.releaseVirtual(requiredWindowIds_);
  virtualWindows_.releaseUnnamed(requiredUnnamedWindows_);
}

void QvAdapter::claimRequirementVirtual() {
  for (Counters& c : levels_) {
    c.uses.claimVirtual(c.uses.requirement());
    c.exclusive.claimVirtual(c.exclusive.requirement());
    c.windows.claimVirtual(c.windows.requirement());
    c.memory.claimVirtual(c.memory.requirement());
  }
  virtualWindows_.claimVirtual(requiredWindowIds_);
  // Windows without ids still have to stand for some ids in the virtual spaces, so the claim is
  // given the good ids to choose from. The release needs no such list.
  virtualWindows_.claimUnnamed(requiredUnnamedWindows_, goodWindowIds());
}

void QvAdapter::releaseUsageVirtual(const QvAdapterUsage& u) {
  Counters& c = at(u.mpl);
  c.uses.releaseVirtual(1);
  c.exclusive.releaseVirtual(u.exclusive);
  c.windows.releaseVirtual(u.windows);
  c.memory.releaseVirtual(u.memory);
  virtualWindows_.releaseVirtual(u.windowIds);
  virtualWindows_.releaseUnnamed(unnamedWindows(u));
}

void QvAdapter::claimUsageVirtual(const QvAdapterUsage& u) {
  Counters& c = at(u.mpl);
  c.uses.claimVirtual(1);
  c.exclusive.claimVirtual(u.exclusive);
  c.windows.claimVirtual(u.windows);
  c.memory.claimVirtual(u.memory);
  virtualWindows_.claimVirtual(u.windowIds);
  virtualWindows_.claimUnnamed(unnamedWindows(u), goodWindowIds());
}

// Passes on only the ids the usage names. Windows without ids are counted here but get none,
// unlike in claimUsageVirtual.
void QvAdapter::claimUsageReal(const QvAdapterUsage& u) {
  Counters& c = at(u.mpl);
  c.uses.claimReal(1);
  c.exclusive.claimReal(u.exclusive);
  c.windows.claimReal(u.windows);
  c.memory.claimReal(u.memory);
  virtualWindows_.claimReal(u.windowIds);
}

void QvAdapter::releaseUsageReal(const QvAdapterUsage& u) {
  Counters& c = at(u.mpl);
  const int last = ResourceAmountTime::get().lastInterferingVirtualSpace;
  c.uses.decreaseReal(1, last);
  c.exclusive.decreaseReal(u.exclusive, last);
  c.windows.decreaseReal(u.windows, last);
  c.memory.decreaseReal(u.memory, last);
  virtualWindows_.releaseReal(u.windowIds);
}

// Judges u against what the window already holds plus the requirement gathered so far at its
// level, so usages planned together are tested together. A level never touched counts as empty.
bool QvAdapter::testScheduleWithRequirements(const QvAdapterUsage& u) const {
  const Counters* c = find(u.mpl);
  int usedW = c ? momentValue(c->windows, FUTURE) + c->windows.requirement() : 0;
  uint64_t usedM = c ? momentValue(c->memory, FUTURE) + c->memory.requirement() : 0;
  int excl = c ? momentValue(c->exclusive, FUTURE) + c->exclusive.requirement() : 0;
  int uses = c ? momentValue(c->uses, FUTURE) + c->uses.requirement() : 0;
  if (excl > 0 || (u.exclusive && uses > 0)) return false;
  if (!u.ipMode && usedW + u.windows > totalWindows()) return false;
  // A usage that needs no memory passes even where the memory is already overfull. Otherwise the
  // sum decides: 900 used and 200 more does not fit in 1000.
  return usedM + u.memory <= totalMemory() || u.memory == 0;
}

bool QvAdapter::plannedUsage(const AdapterReq& req, int tasks, int mpl, QvAdapterUsage& u) const {
  // sizeUsage leaves the level alone, so it is set here.
  u.mpl = mpl < 0 ? 0 : mpl;
  return sizeUsage(req, tasks, u);
}

// ---- future view ----------------------------------------------------------------------------

void QvAdapter::initFuture() {
  initializeVirtualFromSpace(0);
  // The list goes together with the changes it stands for: left in place, it would make
  // releaseFuture answer 1 for a usage whose release has just been undone.
  futureReleased_.clear();
}

// Looks the usage up by address among the bookings, then among those already released, so that one
// usage is never taken off the view twice. The real counters and the booking stay as they are.
int QvAdapter::releaseFuture(const QvAdapterUsage& u) {
  bool here = false;
  for (const QvAdapterUsage* b : booked_) here = here || b == &u;
  if (!here) return -1;
  for (const QvAdapterUsage* r : futureReleased_)
    if (r == &u) return 1;
  futureReleased_.push_back(&u);
  Counters& c = at(u.mpl);
  c.uses.releaseVirtual(1);
  c.exclusive.releaseVirtual(u.exclusive);
  c.windows.releaseVirtual(u.windows);
  // Never below what the level holds for real in the window: the amounts are unsigned.
  const uint64_t held = momentValue(c.memory, FUTURE);
  c.memory.releaseVirtual(u.memory > held ? held : u.memory);
  virtualWindows_.releaseVirtual(u.windowIds);
  return 0;
}

bool QvAdapter::claimFuture(const AdapterReq& req, int tasks, int mpl, QvError** error) {
  QvAdapterUsage u;
  u.mpl = mpl < 0 ? 0 : mpl;
  QvError* why = nullptr;
  if (!sizeUsage(req, tasks, u))
    why =
        new QvError(ERR_NO_WINDOWS, QvError::kError, nullptr,
                    "Adapter %s: %d tasks of %d instances are too many to count.", name_.c_str(), tasks, req.instances);
  else
    why = refusal(u, FUTURE);
  if (why != nullptr) {
    if (error != nullptr)
      *error = why;
    else
      delete why;
    return false;
  }
  Counters& c = at(u.mpl);
  c.uses.claimVirtual(1);
  c.exclusive.claimVirtual(u.exclusive);
  c.windows.claimVirtual(u.windows);
  c.memory.claimVirtual(u.memory);
  // The local usage has no window ids, since sizeUsage names none, so all its windows are claimed
  // as unnamed. Only the counts and ids in the virtual spaces outlive this call, and the next
  // claimFuture is tested against them.
  virtualWindows_.claimUnnamed(u.windows, goodWindowIds());
  return true;
}

// ---- manager ------------------------------------------------------------------------------------

QvAdapterManager::~QvAdapterManager() {
  for (QvAdapter* a : managed_) a->rel_ref("QvAdapterManager");
}

// Turning managers away keeps the managed list one level deep.
bool QvAdapterManager::accepts(const QvAdapter* a) const { return a != nullptr && !a->isA(QV_ADAPTER_MANAGER); }

void QvAdapterManager::manage(QvAdapter* a) {
  if (!accepts(a)) return;
  a->get_ref("QvAdapterManager");
  managed_.push_back(a);
}

int QvAdapterManager::traverse(const std::function<bool(QvAdapter*)>& fn) const {
  int n = 0;
  for (QvAdapter* a : managed_) {
    // Counted before the call, so the adapter that ends the walk is included: false on the second
    // of three gives 2.
    ++n;
    if (!fn(a)) break;
  }
  return n;
}

// Answers with the largest single answer, not the sum: 3 and 5 give 5. Every managed adapter is
// asked, so each takes on the requirements that name it, and *errors can hold refusals although
// the result is above 0.
int QvAdapterManager::canService(const Node& node, const std::vector<AdapterReq*>& reqs, int when, int mpl,
                                 QvError** errors) {
  int best = 0;
  for (QvAdapter* a : managed_) {
    int n = a->canService(node, reqs, when, mpl, errors);
    if (n > best) best = n;
  }
  return best;
}

QvAdapterUsage* QvAdapterManager::book(const AdapterReq& /*req*/, int /*tasks*/, int /*mpl*/, QvError** error) {
  if (error != nullptr)
    *error = new QvError(ERR_NOT_PHYSICAL, QvError::kError, nullptr,
                         "Adapter %s is not a physical adapter.  Only physical adapters can be assigned to a step",
                         name_.c_str());
  return nullptr;
}
