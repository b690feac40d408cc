/*
 * Keeps the books of consumable resources: how much of each total is held per level, by which
 * step, now and in the scheduler's virtual spaces. Steps take amounts through consume() and return
 * them through removeStepUsage(), while a placement pass books tentatively in separate counters. A
 * resources statement is parsed into specs, which configure() merges into the list without
 * disturbing amounts still held. Resources that lost their configuration stay until
 * scrubResourceList() finds them unused. Most calls without a level argument work on the current
 * level, so that level has to be selected first.
 */
#include "qvapi/machine/QvResource.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

// levels is a count and ensureLevel() takes an index: 3 gives levels 0 to 2. A count of 0 or less
// still gives level 0, so the current level is there from the start.
QvResource::QvResource(const string& name, uint64_t total, int levels) : name_(name), total_(total) {
  ensureLevel(levels > 0 ? levels - 1 : 0);
}

// The comparison has to come before the assignment. Held amounts stay as they are, so the total
// may drop below what is in use; the available calls then answer 0.
void QvResource::initial(uint64_t total) {
  if (total != total_) flags_ |= CHANGED;
  total_ = total;
}

// used_ and resolved_ grow together, so an index valid in one is valid in the other. Growing can
// move the counters, so a reference from usedAt() must not be kept across a call that may add a
// level.
void QvResource::ensureLevel(int level) {
  if (level < 0) level = 0;
  while (static_cast<int>(used_.size()) <= level) {
    used_.emplace_back(AMOUNT_USED);
    resolved_.push_back(0);
  }
}

void QvResource::set_mpl_id(int level) {
  mplId_ = level < 0 ? 0 : level;
  ensureLevel(mplId_);
}

// A negative level means level 0 here, whereas the const queries answer 0 for it.
ResourceUsed& QvResource::usedAt(int level) {
  ensureLevel(level);
  return used_[level < 0 ? 0 : level];
}

// Cannot grow the vector, so a level not reached yet reads as nothing in use.
uint64_t QvResource::usedNow(int level) const { return level >= 0 && level < levels() ? used_[level].real() : 0; }

uint64_t QvResource::availableNow(int level) const {
  uint64_t u = usedNow(level);
  // The amounts are unsigned: with 1000 in use of a total of 512, a plain subtraction would wrap
  // to a huge number.
  return u > total_ ? 0 : total_ - u;
}

uint64_t QvResource::usedVirtual(int level) const {
  if (level < 0 || level >= levels()) return 0;
  const ResourceAmountTime& t = ResourceAmountTime::get();
  int from = t.currentVirtualSpace;
  // If the last interfering space lies before the current one, the window shrinks to the current
  // space instead of running backwards.
  int to = t.lastInterferingVirtualSpace < from ? from : t.lastInterferingVirtualSpace;
  return used_[level].getVirtual(from, to);
}

uint64_t QvResource::availableVirtual(int level) const {
  uint64_t u = usedVirtual(level);
  return u > total_ ? 0 : total_ - u;
}

uint64_t QvResource::get_max_used() const {
  uint64_t m = 0;
  for (const ResourceUsed& u : used_) m = u.real() > m ? u.real() : m;
  return m;
}

// Does not compare the amount with what is available; the caller decides whether it fits. Amount 0
// returns before steps_[stepId] could create an empty entry.
int QvResource::consume(uint64_t amount, const string& stepId) {
  if (amount == 0) return 0;
  used().claimReal(amount);
  std::vector<uint64_t>& held = steps_[stepId];
  // The record reaches only as far as the highest level the step has used: a first claim of 2 at
  // level 1 gives {0, 2}.
  if (static_cast<int>(held.size()) <= mplId_) held.resize(mplId_ + 1, 0);
  held[mplId_] += amount;
  return 0;
}

// Works from the recorded amounts, whatever the current level is. The entry is erased at the end,
// so a second call finds nothing and returns 0.
uint64_t QvResource::removeStepUsage(const string& stepId) {
  auto it = steps_.find(stepId);
  if (it == steps_.end()) return 0;
  const int last = ResourceAmountTime::get().lastInterferingVirtualSpace;
  uint64_t total = 0;
  for (int level = 0; level < static_cast<int>(it->second.size()); ++level) {
    uint64_t a = it->second[level];
    if (a == 0) continue;
    // The mirror of consume's claim for real: free now and in the spaces up to the last
    // interfering one; later spaces already counted the step as gone.
    usedAt(level).decreaseReal(a, last);
    total += a;
  }
  steps_.erase(it);
  return total;
}

uint64_t QvResource::stepUsage(const string& stepId, int level) const {
  auto it = steps_.find(stepId);
  if (it == steps_.end() || level < 0 || level >= static_cast<int>(it->second.size())) return 0;
  return it->second[level];
}

// Adds up a step's levels: {1, 2} held by a.1 prints as "a.1=3". scrubResourceList() reads an
// empty result as no step holding anything.
string QvResource::usageString() const {
  string out;
  for (const auto& [step, held] : steps_) {
    uint64_t sum = 0;
    for (uint64_t a : held) sum += a;
    if (sum == 0) continue;
    if (out.length() > 0) out += " ";
    out += step;
    out += "=";
    out += string(static_cast<unsigned long long>(sum));
  }
  return out;
}

uint64_t QvResource::resolved(int level) const {
  return level >= 0 && level < static_cast<int>(resolved_.size()) ? resolved_[level] : 0;
}

void QvResource::addResolved(int level, uint64_t amount) {
  ensureLevel(level);
  resolved_[level < 0 ? 0 : level] += amount;
}

void QvResource::subtractResolved(int level, uint64_t amount) {
  ensureLevel(level);
  uint64_t& r = resolved_[level < 0 ? 0 : level];
  // Stops at 0, since an unsigned subtraction below it would wrap.
  r = amount > r ? 0 : r - amount;
}

void QvResource::initResolve() {
  for (uint64_t& r : resolved_) r = 0;
}

void QvResource::initFuture() {
  const int n = ResourceAmountTime::get().numberVirtualSpaces;
  for (ResourceUsed& u : used_) {
    // Runs to the larger of the configured number of spaces and the changes already recorded, so
    // no old change survives beyond a reduced number of spaces.
    for (int k = 0; k < n || k < u.changes().size(); ++k) u.setChange(k, 0);
  }
}

// Touches the virtual spaces only; the real amount and the step's record stay. Nothing notes that
// the release took place, so a second call for the same step would release its amount again.
void QvResource::releaseFuture(const string& stepId) {
  auto it = steps_.find(stepId);
  if (it == steps_.end()) return;
  for (int level = 0; level < static_cast<int>(it->second.size()); ++level) {
    if (it->second[level] != 0) usedAt(level).releaseVirtual(it->second[level]);
  }
}

void QvResource::subtractRequirement(uint64_t q) {
  uint64_t r = used().requirement();
  used().setRequirement(q > r ? 0 : r - q);
}

void QvResource::initializeVirtualFromSpace(int s) {
  if (s < 0) s = 0;
  const int n = ResourceAmountTime::get().numberVirtualSpaces;
  // A space reads the real amount plus the changes up to it, so zeroing the changes from s on
  // carries the value of s - 1 forward. Changes before s are kept.
  for (ResourceUsed& u : used_)
    for (int k = s; k < n || k < u.changes().size(); ++k) u.setChange(k, 0);
}

// The values come in the fixed order total, available, used, whichever flags are set, and describe
// the current level.
int QvResource::display(string& text, int flags) const {
  text += name_;
  if ((flags & (SHOW_TOTAL | SHOW_AVAILABLE | SHOW_USED)) == 0) return 0;
  text += "(";
  bool first = true;
  auto add = [&](uint64_t v) {
    if (!first) text += ",";
    text += string(static_cast<unsigned long long>(v));
    first = false;
  };
  if (flags & SHOW_TOTAL) add(total_);
  if (flags & SHOW_AVAILABLE) add(availableNow(mplId_));
  if (flags & SHOW_USED) add(usedNow(mplId_));
  text += ")";
  return 0;
}

// ---- statement parsing ------------------------------------------------------------------------

int parseResourceSpecs(const char* text, std::vector<ResourceSpec>& out, string& error) {
  // Entries collect here and reach out only after the whole text has parsed, so a bad entry late
  // in the text leaves the caller's list untouched.
  std::vector<ResourceSpec> specs;
  const char* p = text ? text : "";
  while (*p) {
    while (*p && (isspace(static_cast<unsigned char>(*p)) || *p == ',')) ++p;
    if (!*p) break;
    const char* nameStart = p;
    while (*p && *p != '(' && !isspace(static_cast<unsigned char>(*p)) && *p != ',') ++p;
    // The name ends at a blank, a comma or the parenthesis. Blanks before the parenthesis are
    // skipped next, so "Licenses (3)" is accepted.
    string name(nameStart, static_cast<int>(p - nameStart));
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p != '(' || name.length() == 0) {
      error = "resource \"";
      error += name;
      error += "\" has no amount in parentheses";
      return -1;
    }
    ++p;
    const char* valStart = p;
    while (*p && *p != ')') ++p;
    if (*p != ')') {
      error = "resource \"";
      error += name;
      error += "\" lacks its closing parenthesis";
      return -1;
    }
    string value(valStart, static_cast<int>(p - valStart));
    value.strip();
    ++p;
    ResourceSpec spec;
    spec.name = name;
    if (strcasecmp(value.c_str(), "ALL") == 0) {
      // "ALL" stands for the machine's CPUs, so only the CPU resource may say it.
      if (strcasecmp(name.c_str(), "ConsumableCpus") != 0) {
        error = "resource \"";
        error += name;
        error += "\": ALL is allowed for ConsumableCpus only";
        return -1;
      }
      spec.all = true;
    } else {
      char* end = nullptr;
      // strtoull reports overflow only through errno and does not clear it on success, so an older
      // error would otherwise look like a bad amount.
      errno = 0;
      const char* v = value.c_str();
      unsigned long long amount = strtoull(v, &end, 10);
      // strtoull accepts a sign and turns "-1" into a huge value, so signs are refused here. The
      // end check catches trailing text such as "12x", and the length check catches "()".
      if (value.length() == 0 || *v == '-' || *v == '+' || errno != 0 || end == nullptr || *end != '\0') {
        error = "resource \"";
        error += name;
        error += "\" has a bad amount \"";
        error += value;
        error += "\"";
        return -1;
      }
      spec.amount = amount;
    }
    for (const ResourceSpec& s : specs) {
      if (s.name == spec.name) {
        error = "resource \"";
        error += name;
        error += "\" is given twice";
        return -1;
      }
    }
    specs.push_back(spec);
  }
  out = specs;
  return static_cast<int>(out.size());
}

// ---- the list ---------------------------------------------------------------------------------

int QvResourceList::configure(const std::vector<ResourceSpec>& specs, int cpus) {
  // Clears every mark first; the loop below sets it again for the names in specs, and what stays
  // cleared is left for scrubResourceList().
  for (QvResource* r : items_) r->setConfigured(false);
  for (const ResourceSpec& s : specs) {
    uint64_t total = s.all ? static_cast<uint64_t>(cpus < 0 ? 0 : cpus) : s.amount;
    QvResource* r = find(s.name);
    if (r == nullptr) {
      r = new QvResource(s.name, total);
      items_.push_back(r);
    } else {
      r->initial(total);
    }
    r->setConfigured(true);
    // Set or cleared on each pass, so a resource changed from ALL to a number no longer follows
    // setAllCpus().
    r->setFlags(s.all ? (r->flags() | QvResource::ALL_CPUS) : (r->flags() & ~QvResource::ALL_CPUS));
  }
  // Includes resources that are no longer configured but not yet scrubbed: going from A, B, C to A
  // alone still returns 3.
  return size();
}

void QvResourceList::setAllCpus(int cpus) {
  for (QvResource* r : items_) {
    if (r->flags() & QvResource::ALL_CPUS) r->initial(static_cast<uint64_t>(cpus < 0 ? 0 : cpus));
  }
}

QvResource* QvResourceList::find(const string& name) const {
  for (QvResource* r : items_) {
    if (r->name() == name) return r;
  }
  return nullptr;
}

// Changes the resource as well as finding it: later consume() and requirement calls work at this
// level until another is selected.
QvResource* QvResourceList::getResource(const string& name, int level) {
  QvResource* r = find(name);
  if (r != nullptr) r->set_mpl_id(level);
  return r;
}

// The list has a single cursor, so a walk started inside another one moves the outer walk too.
QvResource* QvResourceList::getFirstResource() {
  cursor_ = 0;
  return getNextResource();
}

QvResource* QvResourceList::getNextResource() {
  if (cursor_ >= size()) return nullptr;
  return items_[cursor_++];
}

// Deletes the dropped resources, so pointers to them obtained earlier become invalid. CHANGED is
// lost here as well, so it has to be read before this call.
int QvResourceList::scrubResourceList() {
  int dropped = 0;
  for (size_t i = 0; i < items_.size();) {
    QvResource* r = items_[i];
    // A resource dropped from the configuration stays while steps still hold it, so their
    // release finds it.
    if (!r->configured() && r->get_max_used() == 0 && r->usageString().length() == 0) {
      delete r;
      items_.erase(items_.begin() + static_cast<long>(i));
      ++dropped;
      // The next resource has moved into position i, so i must not advance.
      continue;
    }
    r->setFlags(r->flags() & ~QvResource::CHANGED);
    ++i;
  }
  // Erasing shifts the positions, so a walk has to start again from the beginning.
  cursor_ = 0;
  return dropped;
}

void QvResourceList::initResolveResources() {
  for (QvResource* r : items_) r->initResolve();
}

void QvResourceList::initFuture() {
  for (QvResource* r : items_) r->initFuture();
}

void QvResourceList::clear() {
  for (QvResource* r : items_) delete r;
  items_.clear();
  cursor_ = 0;
}

string QvResourceList::display(int flags) const {
  string out;
  for (const QvResource* r : items_) {
    if (out.length() > 0) out += " ";
    r->display(out, flags);
  }
  return out;
}
