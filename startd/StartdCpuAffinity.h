// StartdLinuxCpuAffinity: the machine's CPUs as the startd hands them to steps when the
// machine's CPU_AFFINITY setting is "PHYSICAL" (one entry per processor package, all its
// logical CPUs in one mask) or "LOGICAL" (one entry per logical CPU). Admission reserves a
// CPU for the step (a count only); the start binds the step's starter to the first free
// entry; rejection, removal and the reaper give it back. Any other setting leaves the table
// untouched (on() is false and callers skip it).
//
// The table is built on the first reservation, by binding the calling thread to each CPU in
// turn and reading the package from CPUID there. All system calls go through CpuProbe, so
// tests fill the table from a fake topology.
//
// Each step holds at most one reservation record, from reserveCpu until the first of
// releaseCpu, a failed bind or clearAffinity; a second release of the same step finds
// nothing. So available never rises above the CPU count.
//
// StartdCpuManager and StartdMcmManager are the startd's variants of the library's CPU and
// multi-chip-module managers: CPU management is not probed on Linux; the modules are the
// machine's NUMA nodes (qvapi/platform/Numa.h).
//
// Thread safety: thread-safe (one lock over the entries, the records and the counts).
#ifndef QV_STARTD_STARTDCPUAFFINITY_H
#define QV_STARTD_STARTDCPUAFFINITY_H

#include <sched.h>
#include <sys/types.h>

#include <map>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/McmManager.h"

// The system calls the table makes. pid 0 is the calling thread.
class CpuProbe {
 public:
  virtual ~CpuProbe() = default;
  // The number of processors on line.
  virtual int onlineCpus() = 0;
  // 0, or -1 with errno set.
  virtual int getAffinity(pid_t pid, cpu_set_t* mask) = 0;
  // Binds pid (every thread of it, for a process other than the caller) to mask: 0 or -1
  // with errno set.
  virtual int setAffinity(pid_t pid, const cpu_set_t& mask) = 0;
  // CPUID with EAX = leaf on the CPU the caller runs on; eax and ebx receive the results.
  virtual void cpuid(unsigned leaf, unsigned* eax, unsigned* ebx) = 0;
};

// The real system (sysconf, sched_*affinity, the CPUID instruction; no vendor off x86).
CpuProbe& linuxCpuProbe();

// The machine's CPU affinity setting: CPU_AFFINITY of machine's stanza when it sets one,
// else of the configuration file ("" when neither does).
string configuredCpuAffinity(const string& machine);

class StartdLinuxCpuAffinity {
 public:
  struct Entry {
    int lcpu = 0;    // logical CPU (the first of the package in PHYSICAL mode)
    int pcpu = 0;    // package, -1 when the vendor is not known
    pid_t pid = 0;   // the process bound here, 0 free
    cpu_set_t mask;  // the CPUs of the entry
    string step;     // the step whose starter is bound here
  };

  explicit StartdLinuxCpuAffinity(CpuProbe* probe = &linuxCpuProbe());
  StartdLinuxCpuAffinity(const StartdLinuxCpuAffinity&) = delete;
  StartdLinuxCpuAffinity& operator=(const StartdLinuxCpuAffinity&) = delete;

  // The machine's setting; takes effect for builds made after it.
  void setMode(const string& mode);
  string mode() const;
  // Whether the setting is "PHYSICAL" or "LOGICAL".
  bool on() const;

  // The available count after the reservation (a step holding one already keeps it), or -1
  // when no CPU is free or the table cannot be built.
  int reserveCpu(const string& step);
  // Gives back the step's CPU (reserved or bound): the available count. A step holding
  // none changes nothing.
  int releaseCpu(const string& step);
  // Binds pid to the first free entry: 0; -2 the table is not usable; -1 the setting is off
  // or the bind failed (the step's reservation is then given back).
  int setAffinity(const string& step, pid_t pid);
  // After a startd restart: the entry whose mask equals pid's current mask takes pid (the
  // reservation before it counted the CPU). The available count.
  int recoverCpu(const string& step, pid_t pid);
  // Frees the entry pid holds, or, for a named step ("UNSPEC": any) holding only an unbound
  // reservation, that reservation: the available count, or -1 when nothing was held.
  int clearAffinity(const string& step, pid_t pid);
  // pid's current mask (empty when it cannot be read).
  cpu_set_t getAffinity(const string& step, pid_t pid);

  // The mask as binary digits, from the table's CPU count down to 0 (wider when the mask
  // holds a higher CPU).
  string printCpuMask(const cpu_set_t& mask) const;
  void showAffinityTable(const char* title) const;

  int cpuCount() const;
  int available() const;
  std::vector<Entry> entries() const;

  // For testing: the package number of the CPU the caller runs on, as the build finds it.
  int TEST_discoverPhysicalCpu() { return discoverPhysicalCpu(); }

 private:
  int initialize() REQUIRES(mu_);
  int initAffinityTable() REQUIRES(mu_);
  int discoverPhysicalCpu();
  int getAPIC(int* nlogical);
  string printLocked(const cpu_set_t& mask) const REQUIRES(mu_);
  void freeEntry(Entry& e) REQUIRES(mu_);

  CpuProbe* const probe_;
  mutable Mutex mu_;
  string mode_ GUARDED_BY(mu_);
  int cpuCount_ GUARDED_BY(mu_) = -1;
  int available_ GUARDED_BY(mu_) = -1;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  // Steps holding a reservation not yet bound to an entry.
  std::map<string, int> reserved_ GUARDED_BY(mu_);
};

class StartdCpuManager : public CpuManager {
 public:
  static CpuManager* allocCpuMgr() { return new StartdCpuManager(); }
  int evaluate() override;
  string getCpuDeviceName() const override;
};

class StartdMcmManager : public McmManager {
 public:
  static McmManager* allocMcmMgr() { return new StartdMcmManager(); }
  // Where evaluate() reads the NUMA nodes (NUMA_NODE_DIR).
  void setNodeDirectory(const string& dir) { dir_ = dir; }
  // Makes the modules afresh from the NUMA nodes when they differ from the modules held:
  // 1 when they changed, else 0.
  int evaluate() override;
  int getDeviceMcmId(const char* device) const override;
  int getDevicePhysicalMcmId(const char* device) const override;

 private:
  string dir_ = "/sys/devices/system/node";
};

#endif
