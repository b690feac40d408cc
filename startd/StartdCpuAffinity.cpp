/*
 * Keeps a table of CPU entries that steps reserve, are bound to and give back, and supplies the
 * startd's CPU and multi-chip-module managers. A step's claim starts as a record in reserved_ and
 * moves into an entry once its starter is bound; available_ drops when the claim is made and rises
 * when it ends, not when it moves. The first reservation builds the table, and later ones try
 * again while available_ is negative. One mutex guards the table, while binding a starter and
 * reading its mask run outside it.
 */
#include "startd/StartdCpuAffinity.h"

#include "qvapi/platform/Numa.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "qvapi/config/QvConfig.h"
#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"

namespace {

constexpr uint64_t D_AFF_DETAIL = D_FULLDEBUG | D_AFFINITY;

// Holds no state of its own; whatever a call reports comes straight from the kernel or the
// processor.
class LinuxCpuProbe : public CpuProbe {
 public:
  int onlineCpus() override { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }
  int getAffinity(pid_t pid, cpu_set_t* mask) override { return sched_getaffinity(pid, sizeof(cpu_set_t), mask); }
  int setAffinity(pid_t pid, const cpu_set_t& mask) override {
    // Binds the calling thread alone, which is what the table build needs to move itself from CPU
    // to CPU.
    if (pid == 0) return sched_setaffinity(0, sizeof(cpu_set_t), &mask);
    // A thread keeps the mask it had when another thread of its process is bound, and a
    // child takes the mask of the thread that forked it: every thread of the starter is
    // bound, so whatever thread starts the job, the job inherits the step's CPU.
    if (sched_setaffinity(pid, sizeof(cpu_set_t), &mask) != 0) return -1;
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/task", static_cast<int>(pid));
    DIR* d = opendir(dir);
    // The main thread is bound by now, so a task directory that cannot be opened still counts as
    // success.
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long tid = strtol(e->d_name, &end, 10);
      // Skips "." and "..", which are not numbers, and the main thread, which was bound above.
      if (end == e->d_name || *end != '\0' || tid == pid) continue;
      // A thread that ended meanwhile is nothing to bind.
      sched_setaffinity(static_cast<pid_t>(tid), sizeof(cpu_set_t), &mask);
    }
    closedir(d);
    return 0;
  }
  // Off x86 both results stay 0, which getAPIC takes for an unknown vendor: LOGICAL tables still
  // build, PHYSICAL ones do not.
  void cpuid(unsigned leaf, unsigned* eax, unsigned* ebx) override {
    unsigned a = 0, b = 0, c = 0, d = 0;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid(leaf, a, b, c, d);
#endif
    (void)c;
    (void)d;
    *eax = a;
    *ebx = b;
  }
};

bool sameMask(const cpu_set_t& a, const cpu_set_t& b) { return CPU_EQUAL(&a, &b); }

}  // namespace

// The static is constructed once, on the first call, and lives until the program ends, so a table
// may keep the pointer it gets as its default argument.
CpuProbe& linuxCpuProbe() {
  static LinuxCpuProbe probe;
  return probe;
}

string configuredCpuAffinity(const string& machine) {
  string value = param("CPU_AFFINITY");
  QvConfigRef stanza(QvConfig::get_stanza(machine.c_str(), STANZA_MACHINE), "configuredCpuAffinity");
  // A BUILT_IN origin means the stanza did not set the keyword itself; taking that value would
  // hide the one from the configuration file.
  if (stanza && stanza->origin("CPU_AFFINITY") != QvConfig::BUILT_IN) value = stanza->value("CPU_AFFINITY");
  return value;
}

StartdLinuxCpuAffinity::StartdLinuxCpuAffinity(CpuProbe* probe) : probe_(probe) {}

// A table already built keeps its entries, because reserveCpu builds only while available_ is
// negative. on() and setAffinity see the new setting at once.
void StartdLinuxCpuAffinity::setMode(const string& mode) {
  MutexLock g(mu_);
  mode_ = mode;
}

string StartdLinuxCpuAffinity::mode() const {
  MutexLock g(mu_);
  return mode_;
}

// The match is exact and case-sensitive, so "logical" counts as off.
bool StartdLinuxCpuAffinity::on() const {
  MutexLock g(mu_);
  return strcmp(mode_.c_str(), "PHYSICAL") == 0 || strcmp(mode_.c_str(), "LOGICAL") == 0;
}

int StartdLinuxCpuAffinity::cpuCount() const {
  MutexLock g(mu_);
  return cpuCount_;
}

// A value of 0 means every CPU is taken; -1 means there is no usable table.
int StartdLinuxCpuAffinity::available() const {
  MutexLock g(mu_);
  return available_;
}

// Returns a copy, so the caller can walk it without the lock while steps come and go.
std::vector<StartdLinuxCpuAffinity::Entry> StartdLinuxCpuAffinity::entries() const {
  MutexLock g(mu_);
  return entries_;
}

int StartdLinuxCpuAffinity::initialize() {
  // cpuCount_ first carries the on-line count into initAffinityTable, then takes the number of
  // entries built. With four CPUs in two packages, PHYSICAL turns 4 into 2; a failed build leaves
  // -1.
  cpuCount_ = probe_->onlineCpus();
  cpuCount_ = initAffinityTable();
  dprintfx(D_AFF_DETAIL, "%s: Total Cpu Count is %d.\n", __PRETTY_FUNCTION__, cpuCount_);
  const bool usable = strcmp(mode_.c_str(), "PHYSICAL") == 0 || strcmp(mode_.c_str(), "LOGICAL") == 0;
  // With any other setting the count is -1 even if entries were built, so the step is refused and
  // the next reservation builds again.
  available_ = usable && cpuCount_ > 0 ? cpuCount_ : -1;
  reserved_.clear();
  dprintfx(D_AFFINITY, "%s: Available Cpu Count is %d.\n", __PRETTY_FUNCTION__, available_);
  return available_;
}

// Moves the calling thread through the CPUs one by one, because CPUID describes the CPU it runs
// on. The thread's own mask is saved first and put back at the end or when a bind fails.
int StartdLinuxCpuAffinity::initAffinityTable() {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (probe_->getAffinity(0, &own) != 0) {
    // Nothing can be bound without the startd's own mask to come back to: the table stays
    // unusable and steps are refused a CPU, while the startd goes on.
    dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d\n", __PRETTY_FUNCTION__, errno);
    entries_.clear();
    return -1;
  }
  entries_.clear();
  const int count = cpuCount_;
  // A cpu_set_t has no bit for CPUs from CPU_SETSIZE up, so the walk stops there.
  for (int i = 0; i < count && i < CPU_SETSIZE; i++) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(i, &one);
    if (probe_->setAffinity(0, one) != 0) {
      dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", __PRETTY_FUNCTION__, errno);
      probe_->setAffinity(0, own);
      entries_.clear();
      return -1;
    }
    Entry e;
    e.lcpu = i;
    e.pcpu = discoverPhysicalCpu();
    e.pid = 0;
    e.mask = one;
    entries_.push_back(e);
    dprintfx(D_AFF_DETAIL, "%s: Inserting entry into Affinity Table with lcpu=%d, pcpu=%d, pid=%d, mask=%s\n",
             __PRETTY_FUNCTION__, e.lcpu, e.pcpu, e.pid, printLocked(e.mask).c_str());
  }
  if (probe_->setAffinity(0, own) != 0) {
    dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", __PRETTY_FUNCTION__, errno);
    entries_.clear();
    return -1;
  }
  // Folds the entries by package. With packages 0, 0, 1, 1 for CPUs 0 to 3, the result is lcpu 0
  // with mask {0,1} and lcpu 2 with mask {2,3}.
  if (strcmp(mode_.c_str(), "PHYSICAL") == 0) {
    std::vector<Entry> folded;
    for (const Entry& e : entries_) {
      // One CPU without a known package spoils the whole build, since it cannot be put in any
      // group.
      if (e.pcpu < 0) {
        entries_.clear();
        return -1;
      }
      // Points into folded, so it is used before a push_back can move the elements.
      Entry* into = nullptr;
      for (Entry& f : folded)
        if (f.pcpu == e.pcpu) into = &f;
      if (into != nullptr) {
        CPU_SET(e.lcpu, &into->mask);
      } else {
        Entry copy = e;
        copy.pid = 0;
        folded.push_back(copy);
      }
    }
    entries_ = folded;
  }
  return static_cast<int>(entries_.size());
}

// Returns the APIC id of the current CPU, or -1 for an unknown vendor, in which case *nlogical is
// left as the caller set it.
int StartdLinuxCpuAffinity::getAPIC(int* nlogical) {
  unsigned eax = 0, ebx = 0;
  probe_->cpuid(0, &eax, &ebx);
  if (ebx == 0x68747541) {
    dprintfx(D_AFF_DETAIL, "%s: This is an AuthenticAMD Processor. Registers EBX=0x%x:EAX=0x%x\n", __PRETTY_FUNCTION__,
             ebx, eax);
  } else if (ebx == 0x756e6547) {
    dprintfx(D_AFF_DETAIL, "%s: This is an GenuineIntel Processor. Registers EBX=0x%x:EAX=0x%x\n", __PRETTY_FUNCTION__,
             ebx, eax);
  } else {
    dprintfx(D_ALWAYS, "%s: This is not a currently supported processor. Registers EBX=0x%x:EAX=0x%x\n",
             __PRETTY_FUNCTION__, ebx, eax);
    return -1;
  }
  // In leaf 1, EBX holds the logical processor count in bits 16 to 23 and the APIC id in bits 24
  // to 31, so both lie between 0 and 255.
  probe_->cpuid(1, &eax, &ebx);
  *nlogical = static_cast<int>((ebx >> 16) & 0xff);
  const int apic = static_cast<int>((ebx >> 24) & 0xff);
  dprintfx(D_AFF_DETAIL, "%s: nlogical_cpus: 0x%x; apic_id is 0x%x\n", __PRETTY_FUNCTION__, *nlogical, apic);
  return apic;
}

// Drops the low APIC bits that number the logical CPUs inside a package. The shift is the smallest
// with 2^shift >= n: for n=3 and APIC id 5 it is 2, giving package 1. For an unknown vendor n
// stays 0, the shift is 0 and -1 comes through unchanged.
int StartdLinuxCpuAffinity::discoverPhysicalCpu() {
  int n = 0;
  const int apic = getAPIC(&n);
  int mask = 0xff, shift = 0;
  dprintfx(D_AFF_DETAIL, "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n",
           __PRETTY_FUNCTION__, n, apic, mask, shift);
  while ((1 << shift) < n) shift++;
  // The mask serves the log lines only; the package number comes from the shift.
  mask = (0xff << shift) & 0xff;
  dprintfx(D_AFF_DETAIL, "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n",
           __PRETTY_FUNCTION__, n, apic, mask, shift);
  const int physical = apic >> shift;
  dprintfx(D_AFF_DETAIL, "%s: Logical Cpu ID is: 0x%x; Physical Cpu ID is: 0x%x\n", __PRETTY_FUNCTION__, apic & ~mask,
           physical);
  return physical;
}

// A result of 0 is a success that took the last CPU; only a negative one is a refusal.
int StartdLinuxCpuAffinity::reserveCpu(const string& step) {
  bool built = false;
  int result;
  {
    MutexLock g(mu_);
    if (available_ < 0) {
      initialize();
      built = true;
    }
    // The claim may be a record or, once the starter is bound, an entry. Both are checked so that
    // a repeated call does not count the step twice.
    bool holds = reserved_.count(step) != 0;
    for (const Entry& e : entries_) holds = holds || (e.pid != 0 && e.step == step);
    if (holds) {
      result = available_;
    } else if (available_ <= 0) {
      result = -1;
    } else {
      available_--;
      reserved_[step] = 1;
      dprintfx(D_AFFINITY, "%s: CPU reserved for step %s. Available cpu count after reservation is %d\n",
               __PRETTY_FUNCTION__, step.c_str(), available_);
      result = available_;
    }
  }
  // showAffinityTable takes mu_ itself, so it is called after the block has let go of it.
  if (built) showAffinityTable(__PRETTY_FUNCTION__);
  return result;
}

// Raises the count unconditionally, so callers must pass an entry that is taken; each checks the
// pid first. The CPU numbers and mask stay for the next step.
void StartdLinuxCpuAffinity::freeEntry(Entry& e) {
  e.pid = 0;
  e.step = string();
  available_++;
}

int StartdLinuxCpuAffinity::releaseCpu(const string& step) {
  MutexLock g(mu_);
  // The record is tried first, and an entry is searched only if there was none, so one call gives
  // back at most one CPU.
  bool released = reserved_.erase(step) != 0;
  if (released) {
    available_++;
  } else {
    for (Entry& e : entries_) {
      if (e.pid != 0 && e.step == step) {
        freeEntry(e);
        released = true;
        break;
      }
    }
  }
  if (released)
    dprintfx(D_AFFINITY, "%s: CPU reserved for step %s has been released. Available CPU count is %d after release.\n",
             __PRETTY_FUNCTION__, step.c_str(), available_);
  return available_;
}

int StartdLinuxCpuAffinity::setAffinity(const string& step, pid_t pid) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  string maskText;
  {
    MutexLock g(mu_);
    if (available_ < 0) {
      dprintfx(D_AFFINITY, "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count is %d\n",
               __PRETTY_FUNCTION__, step.c_str(), static_cast<int>(pid), available_);
      return -2;
    }
    if (strcmp(mode_.c_str(), "PHYSICAL") != 0 && strcmp(mode_.c_str(), "LOGICAL") != 0) return -1;
    // The reservation becomes the entry (findNextAvailableCpu). A step bound without one
    // takes its count here.
    const bool reserved = reserved_.erase(step) != 0;
    // A reserved step goes on even at 0, as its CPU is already counted. On a one-CPU machine the
    // reservation takes the count from 1 to 0, and the bind then uses the free entry without
    // lowering it again.
    if (!reserved && available_ <= 0) {
      dprintfx(D_AFFINITY, "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count is %d\n",
               __PRETTY_FUNCTION__, step.c_str(), static_cast<int>(pid), available_);
      return -1;
    }
    if (!reserved) available_--;
    bool found = false;
    for (Entry& e : entries_) {
      if (e.pid == 0) {
        e.pid = pid;
        e.step = step;
        mask = e.mask;
        found = true;
        break;
      }
    }
    if (!found) {
      // Nothing free to bind to: the step's count is given back (it holds no record now).
      available_++;
      dprintfx(D_ALWAYS, "%s: errno: %d for %s, pid %d\n", __PRETTY_FUNCTION__, EINVAL, step.c_str(),
               static_cast<int>(pid));
      return -1;
    }
    maskText = printLocked(mask);
  }
  dprintfx(D_AFF_DETAIL, "%s: Setting affinity using the mask %s\n", __PRETTY_FUNCTION__, maskText.c_str());
  if (probe_->setAffinity(pid, mask) != 0) {
    // Saved before logging, which could overwrite errno.
    const int err = errno;
    dprintfx(D_ALWAYS, "%s: errno: %d for %s, pid %d\n", __PRETTY_FUNCTION__, err, step.c_str(), static_cast<int>(pid));
    MutexLock g(mu_);
    // The lock was released during the bind, so the entry is looked up again by pid and step. If
    // clearAffinity freed it meanwhile, nothing matches and the CPU is not counted twice.
    for (Entry& e : entries_) {
      if (e.pid == pid && e.step == step) {
        freeEntry(e);
        break;
      }
    }
    return -1;
  }
  cpu_set_t now = getAffinity(step, pid);
  dprintfx(D_AFFINITY, "%s: CPU affinity set for %s, pid %d; Current mask is %s\n", __PRETTY_FUNCTION__, step.c_str(),
           static_cast<int>(pid), printCpuMask(now).c_str());
  showAffinityTable(__PRETTY_FUNCTION__);
  return 0;
}

int StartdLinuxCpuAffinity::recoverCpu(const string& step, pid_t pid) {
  // An unreadable mask comes back empty and matches no entry, since each entry has at least one
  // CPU.
  cpu_set_t now = getAffinity(step, pid);
  int result;
  {
    MutexLock g(mu_);
    for (Entry& e : entries_) {
      // Only a free entry with exactly the same CPUs will do. The record is dropped without
      // touching available_, because the claim just moves into the entry. With no match the record
      // stays, and the CPU remains counted as taken.
      if (e.pid == 0 && sameMask(e.mask, now)) {
        e.pid = pid;
        e.step = step;
        reserved_.erase(step);
        break;
      }
    }
    result = available_;
  }
  showAffinityTable(__PRETTY_FUNCTION__);
  return result;
}

int StartdLinuxCpuAffinity::clearAffinity(const string& step, pid_t pid) {
  const bool any = strcmp(step.c_str(), "UNSPEC") == 0;
  int result = -1;
  {
    MutexLock g(mu_);
    for (Entry& e : entries_) {
      // Free entries have pid 0, so without the pid > 0 test a call with "UNSPEC" and pid 0 would
      // "free" one of them and push the count too high.
      if (pid > 0 && e.pid == pid && (any || e.step == step)) {
        freeEntry(e);
        dprintfx(D_AFFINITY, "%s: CPU affinity cleared for %s, pid %d\n", __PRETTY_FUNCTION__, step.c_str(),
                 static_cast<int>(pid));
        result = available_;
        break;
      }
    }
    // A step that leaves before its starter was bound still holds its reservation.
    if (result < 0 && !any && reserved_.erase(step) != 0) {
      available_++;
      dprintfx(D_AFFINITY, "%s: CPU affinity cleared for %s, pid %d\n", __PRETTY_FUNCTION__, step.c_str(),
               static_cast<int>(pid));
      result = available_;
    }
  }
  if (result >= 0) showAffinityTable(__PRETTY_FUNCTION__);
  return result;
}

cpu_set_t StartdLinuxCpuAffinity::getAffinity(const string& step, pid_t pid) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (probe_->getAffinity(pid, &mask) != 0) {
    dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d for %s, pid %d\n", __PRETTY_FUNCTION__, errno,
             step.c_str(), static_cast<int>(pid));
    CPU_ZERO(&mask);
  }
  return mask;
}

// Finds the leftmost position first, then writes down to CPU 0. With a count of 2, mask {0} gives
// "001", and mask {4} widens the text to "10000".
string StartdLinuxCpuAffinity::printLocked(const cpu_set_t& mask) const {
  int top = cpuCount_ < 0 ? 0 : cpuCount_;
  for (int i = CPU_SETSIZE - 1; i > top; i--) {
    if (CPU_ISSET(i, &mask)) {
      top = i;
      break;
    }
  }
  std::string digits;
  for (int i = top; i >= 0; i--) digits += CPU_ISSET(i, &mask) ? '1' : '0';
  return string(digits.c_str());
}

string StartdLinuxCpuAffinity::printCpuMask(const cpu_set_t& mask) const {
  MutexLock g(mu_);
  return printLocked(mask);
}

void StartdLinuxCpuAffinity::showAffinityTable(const char* title) const {
  dprintfx(D_AFFINITY, "%s: Current Linux Cpu Affinity Table:\n", title);
  dprintfx(D_NOHEADER | D_AFFINITY, " LCPU      PCPU      PID       MASK\n");
  dprintfx(D_NOHEADER | D_AFFINITY, "======    ======    ======    ======\n");
  MutexLock g(mu_);
  for (const Entry& e : entries_)
    dprintfx(D_NOHEADER | D_AFFINITY, "%6d    %6d    %6d    %s\n", e.lcpu, e.pcpu, static_cast<int>(e.pid),
             printLocked(e.mask).c_str());
}

// Probes nothing and changes nothing; it logs and returns 0.
int StartdCpuManager::evaluate() {
  dprintfx(D_NEGOTIATE, "%s : CPU management is not supported on Linux\n", __PRETTY_FUNCTION__);
  return 0;
}

string StartdCpuManager::getCpuDeviceName() const {
  dprintfx(D_NEGOTIATE, "%s : CPU management is not supported on Linux\n", __PRETTY_FUNCTION__);
  return string();
}

int StartdMcmManager::evaluate() {
  std::vector<NumaNode> nodes = readNumaNodes(dir_);
  // Rewrites the modules held as NumaNode values, CPUs ascending, so they can be compared with
  // what was just read.
  std::vector<NumaNode> held;
  for (const QvMcm* m : mcms()) {
    NumaNode n;
    n.id = m->mcmId();
    for (int cpu = 0; cpu < m->cpus().length(); ++cpu)
      if (m->cpus().test(cpu)) n.cpus.push_back(cpu);
    held.push_back(n);
  }
  // The vectors compare element by element, so a different order of nodes also counts as a change.
  if (nodes == held) return 0;
  // The modules are replaced as a whole, not patched; if no nodes were read, none remain and the
  // result is still 1.
  clearMcms();
  for (const NumaNode& n : nodes) {
    QvMcm* m = QvMcm::allocate();
    m->setMcmId(n.id);
    BitArray set;
    for (int cpu : n.cpus) set.set(cpu);
    m->setCpus(set);
    addMcm(m);
  }
  dprintfx(D_NEGOTIATE, "%s : %d multi-chip modules (NUMA nodes of %s)\n", __PRETTY_FUNCTION__,
           static_cast<int>(nodes.size()), dir_.c_str());
  return 1;
}

// The device name is ignored: no device is assigned to a module, here or in the physical variant
// below.
int StartdMcmManager::getDeviceMcmId(const char* /*device*/) const { return -1; }

int StartdMcmManager::getDevicePhysicalMcmId(const char* /*device*/) const { return -1; }
