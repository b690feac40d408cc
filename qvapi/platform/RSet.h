// Resource sets: the CPUs a step's task instances are bound to. Linux has no resource sets of
// this kind, so a stand-in keeps them on a state directory of its own (RSET_STANDIN_DIR).
// Each set is one file, "<dir>/<name>": its owner on the first line, its CPUs as a CPU list
// ("0,2-3") on the second. A set is made with CPUs that no other set of the directory holds,
// all taken from one group (a NUMA node, or every CPU the maker may use), and a process is
// bound to it through its CPU affinity (sched_setaffinity); the children it starts afterwards
// inherit the binding. The administrator makes sets of his own by writing such a file.
//
// Set names are used only when they are plain (letters, digits, "._-", not starting with
// "."); any other name is refused. Makers in several processes are kept apart by a lock on
// "<dir>/.lock" (flock), so two starters never take the same CPU. Sets are made and freed
// only in a directory the caller owns and nobody else may write (others could plant sets or
// links there); in any other the calls are refused.
//
// Norvo and KX are operating-system services Linux does not have: qv_is_Norvo() is false and
// kvt_SetPag does nothing.
//
// Thread safety: thread-safe (the files are its only state; each change holds the lock file).
#ifndef QV_PLATFORM_RSET_H
#define QV_PLATFORM_RSET_H

#include <sys/types.h>

#include <functional>
#include <set>
#include <vector>

#include "lib/string.h"

class RSetStandIn {
 public:
  explicit RSetStandIn(const string& dir) : dir_(dir) {}

  // Makes set name for owner with count CPUs of one group (the first group, in the order
  // given, with that many CPUs that no set holds; within it the lowest free CPUs): 0 with the
  // CPUs in cpus. -1 with the reason in error when the name is not plain, the set exists,
  // count is below 1, no group has room, the directory is not the caller's own, or the file
  // cannot be written; nothing changes then.
  int make(const string& name, const string& owner, int count, const std::vector<std::vector<int>>& groups,
           std::vector<int>& cpus, string& error);
  // Makes set name for owner with exactly the CPUs wanted (a choice made elsewhere, such as
  // the negotiator's): 0 with them, ascending and once each, in cpus. -1 with the reason in
  // error when the name is not plain, the set exists, wanted is empty or names a negative
  // number, another set holds one of them, the directory is not the caller's own, or the file
  // cannot be written; nothing changes then.
  int make(const string& name, const string& owner, const std::vector<int>& wanted, std::vector<int>& cpus,
           string& error);
  // Frees set name: 0 when it is gone (or was never there); -1 with the reason when it
  // belongs to another owner (it stays), the directory is not the caller's own, or it cannot
  // be removed.
  int free(const string& name, const string& owner, string& error);
  // The CPUs of set name: 0, or -1 with the reason when there is no such set.
  int cpus(const string& name, std::vector<int>& out, string& error) const;
  // Binds process pid (0: the caller) to set name: 0, or -1 with the reason.
  int attach(const string& name, pid_t pid, string& error) const;
  // The names of the sets the directory holds, in name order.
  std::vector<string> names() const;
  const string& directory() const { return dir_; }

 private:
  string path(const string& name) const;
  // The common part of both makes: checks the name and the directory, and under the lock
  // lets choose pick the set's CPUs (false: refused, error set) from what other sets leave
  // free (taken holds their CPUs), then writes the set.
  int makeSet(const string& name, const string& owner, std::vector<int>& cpus, string& error,
              const std::function<bool(const std::set<int>&, std::vector<int>&)>& choose);
  // Whether the directory is the caller's and writable by nobody else; else the reason.
  bool ownDirectory(string& error) const;
  const string dir_;
};

class QvRSet {
 public:
  // The stand-in's directory (RSET_STANDIN_DIR); "" when none is configured.
  static string directory();
  // Frees the set name made for owner: 0 when it is gone; without a configured directory
  // there are no sets and the answer is 0.
  static int freeRSet(const string& name, const string& owner);
};

// The CPUs the calling process may run on, ascending (empty when they cannot be read).
std::vector<int> allowedCpus();
// Binds pid (0: the caller) to cpus: 0, or -1 with errno set (an empty list binds nothing: -1).
int bindCpus(pid_t pid, const std::vector<int>& cpus);
// cpus (ascending) as a CPU list: "0,2-3"; "" for none.
string cpuListText(const std::vector<int>& cpus);

// Whether this machine runs the Norvo operating system: never.
bool qv_is_Norvo();
// Sets the process's KX credential group: 0, there is none.
int kvt_SetPag(long pag);

#endif
