/*
 * Holds, per node, which step runs on each CPU in each time slice, and edits, copies and queries
 * that table. A NodeSchedule keeps all its CPUs' slices end to end in one flat vector and finds
 * where a CPU begins by adding up the counts before it, so counts and steps must change together.
 * The matrix looks schedules up by node name and reads them through slice(), which turns a bad CPU
 * or slice number into null. Compression and expansion both start from the length of the longest
 * CPU.
 */
#include "qvapi/model/GangSchedulingMatrix.h"

#include <algorithm>

#include "qvapi/base/Clock.h"

// Negative counts are refused one by one because the sum alone could hide them: counts {3, -1}
// with two steps would add up.
int NodeSchedule::verify_content() {
  long total = 0;
  for (int c : sliceCounts) {
    if (c < 0) return -1;
    total += c;
  }
  return total == static_cast<long>(steps.size()) ? 1 : -1;
}

// Does no range check, so callers go through slice() first. With counts {3, 1}, CPU 1 starts at 3.
int NodeSchedule::offset(int cpu) const {
  int off = 0;
  for (int i = 0; i < cpu; i++) off += sliceCounts[i];
  return off;
}

// Appending at the end of both vectors leaves the offsets of earlier CPUs unchanged. An empty list
// still takes an index, with a count of 0.
int NodeSchedule::addCpu(const std::vector<string>& slices) {
  sliceCounts.push_back(static_cast<int>(slices.size()));
  steps.insert(steps.end(), slices.begin(), slices.end());
  return cpuCount() - 1;
}

int NodeSchedule::sliceCount(int cpu) const { return cpu >= 0 && cpu < cpuCount() ? sliceCounts[cpu] : -1; }

// For a bad CPU sliceCount() is -1, which no number from 0 up is below, so the one test covers
// both arguments. The pointer leads into steps and lasts only until that vector is resized or
// swapped, as addCpu() and compress() do.
const string* NodeSchedule::slice(int cpu, int number) const {
  if (number < 0 || number >= sliceCount(cpu)) return nullptr;
  const size_t at = static_cast<size_t>(offset(cpu) + number);
  // Counts may claim more than steps holds, as in a damaged record, so the position is checked as
  // well.
  return at < steps.size() ? &steps[at] : nullptr;
}

int NodeSchedule::setSlice(int cpu, int number, const string& step) {
  if (slice(cpu, number) == nullptr) return -1;
  steps[offset(cpu) + number] = step;
  return 0;
}

GangSchedulingMatrix::GangSchedulingMatrix(int configValue, int64_t id) : id_(id), config_(configValue) {}

GangSchedulingMatrix::GangSchedulingMatrix(const GangSchedulingMatrix& other, int expand)
    : ModelContext(),
      sendAttempts(other.sendAttempts),
      id_(other.id_),
      config_(other.config_),
      commitTime_(other.commitTime_) {
  const int longest = other.longestCpu();
  for (NodeSchedule* n : other.nodes_) {
    auto* copy = new NodeSchedule(n->nodeName);
    copy->firstSent = n->firstSent;
    for (int c = 0; c < n->cpuCount(); c++) {
      std::vector<string> slices;
      const int count = n->sliceCount(c);
      // A CPU without slices stays empty, which also keeps s % count from dividing by zero. With a
      // longest length of 3, [a b] becomes [a b a] and [b] becomes [b b b].
      const int want = (expand && count > 0) ? longest : count;
      for (int s = 0; s < want; s++) slices.push_back(*n->slice(c, s % count));
      copy->addCpu(slices);
    }
    nodes_.append(copy);
  }
}

void GangSchedulingMatrix::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_GSM_ID, id_);
  v.field(QV_SPEC_GSM_CONFIG, config_);
  v.field(QV_SPEC_GSM_COMMIT, commitTime_);
  v.field(QV_SPEC_GSM_ATTEMPTS, sendAttempts);
  v.list(QV_SPEC_GSM_NODES, nodes_);
}

int GangSchedulingMatrix::addNode(NodeSchedule* s) {
  if (s == nullptr) return -1;
  s->get_ref(__PRETTY_FUNCTION__);  // keeps s alive if removeNode drops its last holder
  // Removing before appending keeps one schedule per name, which the lookup by name relies on. A
  // replaced node moves to the end of the order.
  removeNode(s->nodeName);
  nodes_.append(s);
  s->rel_ref(__PRETTY_FUNCTION__);
  return 0;
}

int GangSchedulingMatrix::removeNode(const string& node) {
  NodeSchedule* s = getNodeSchedule(node);
  return s == nullptr ? -1 : nodes_.remove(s);
}

void GangSchedulingMatrix::getNodeList(std::vector<string>& out) const {
  out.clear();
  for (NodeSchedule* n : nodes_) out.push_back(n->nodeName);
}

NodeSchedule* GangSchedulingMatrix::getNodeSchedule(const string& node) const {
  for (NodeSchedule* n : nodes_) {
    if (n->nodeName == node) return n;
  }
  return nullptr;
}

int GangSchedulingMatrix::markFirstSent(const string& node) {
  NodeSchedule* n = getNodeSchedule(node);
  if (n == nullptr) return -1;
  n->firstSent = 1;
  return 0;
}

int GangSchedulingMatrix::cpuCount(const string& node) const {
  NodeSchedule* n = getNodeSchedule(node);
  return n == nullptr ? -1 : n->cpuCount();
}

int GangSchedulingMatrix::getTimeSliceCount(const string& node, int cpu) const {
  NodeSchedule* n = getNodeSchedule(node);
  return n == nullptr ? -1 : n->sliceCount(cpu);
}

// The slice comes before the CPU here, while NodeSchedule::slice() takes the CPU first.
int GangSchedulingMatrix::getTimeSlice(const string& node, int slice, int cpu, TimeSlice*& out) const {
  NodeSchedule* n = getNodeSchedule(node);
  const string* step = n == nullptr ? nullptr : n->slice(cpu, slice);
  if (step == nullptr) return -1;
  out = step->empty() ? new IdleTimeSlice(*step, slice, cpu) : new TimeSlice(*step, slice, cpu);
  return 0;
}

int GangSchedulingMatrix::longestCpu() const {
  int longest = 0;
  for (NodeSchedule* n : nodes_) {
    for (int c = 0; c < n->cpuCount(); c++) longest = std::max(longest, n->sliceCount(c));
  }
  return longest;
}

// Works from the top level down: dropping a level moves only the levels above it, which have been
// looked at already, so the next lower index still fits. With [a - -] [b] on one node and [- - c]
// on another, level 2 stays for c, level 1 goes and level 0 stays.
int GangSchedulingMatrix::compress() {
  int changed = 0;
  for (int level = longestCpu() - 1; level >= 0; level--) {
    bool idle = true;
    for (NodeSchedule* n : nodes_) {
      for (int c = 0; c < n->cpuCount() && idle; c++) {
        const string* s = n->slice(c, level);
        // A CPU too short to reach this level gives null and counts as idle, so it does not hold
        // the level back.
        if (s != nullptr && !s->empty()) idle = false;
      }
    }
    if (!idle) continue;
    // Every CPU long enough loses this level, so the levels above move down together.
    // Every CPU's slices are read at their old places before any count changes.
    for (NodeSchedule* n : nodes_) {
      std::vector<string> steps;
      std::vector<int> counts = n->sliceCounts;
      for (int c = 0; c < n->cpuCount(); c++) {
        const int count = n->sliceCount(c);
        for (int s = 0; s < count; s++) {
          if (s != level) steps.push_back(*n->slice(c, s));
        }
        // Shorter CPUs lose nothing. If every slice of the matrix is idle, all levels go and the
        // CPUs remain with a count of 0.
        if (count > level) counts[c] = count - 1;
      }
      n->steps.swap(steps);
      n->sliceCounts.swap(counts);
    }
    changed = 1;
  }
  return changed;
}

int GangSchedulingMatrix::maxExpansionFactor() const {
  const int longest = longestCpu();
  int factor = 1;
  for (NodeSchedule* n : nodes_) {
    for (int c = 0; c < n->cpuCount(); c++) {
      const int count = n->sliceCount(c);
      // Adding count - 1 rounds the division up: a longest length of 3 over 2 slices gives 4 / 2 =
      // 2. CPUs without slices are skipped, as they would divide by zero.
      if (count > 0) factor = std::max(factor, (longest + count - 1) / count);
    }
  }
  return factor;
}

// While no commit time is set it is 0, and the result is the current time negated.
int64_t GangSchedulingMatrix::timeUntilCommit() const { return commitTime_ - static_cast<int64_t>(qv_time()); }

// Appends to s without clearing it. A node's line reads like "n1: [a - -] [b]", indented by two
// blanks, with a dash for an idle slice.
string& GangSchedulingMatrix::to_string(string& s) const {
  string t;
  t.sprintf("GangSchedulingMatrix %lld: %d nodes, commit %lld\n", static_cast<long long>(id_), nodes_.count(),
            static_cast<long long>(commitTime_));
  s += t;
  for (NodeSchedule* n : nodes_) {
    s += "  ";
    s += n->nodeName;
    s += ":";
    for (int c = 0; c < n->cpuCount(); c++) {
      s += " [";
      for (int sl = 0; sl < n->sliceCount(c); sl++) {
        if (sl > 0) s += " ";
        const string* st = n->slice(c, sl);
        s += st->empty() ? string("-") : *st;
      }
      s += "]";
    }
    s += "\n";
  }
  return s;
}
