// The gang matrices the negotiator has sent and that still matter: newest first, each with
// the set of machines (by index number) it names. A committed matrix that newer committed
// ones cover for every node it names is dropped; every matrix not yet committed is kept. The
// manager answers which schedule a node has now (the newest matrix naming it) and finds a
// matrix by its identifier.
//
// Thread safety: thread-safe; one reader-writer lock guards both lists and the name table.
// The manager holds one reference on each managed matrix.
#ifndef QV_CM_GANGMATRIXMANAGER_H
#define QV_CM_GANGMATRIXMANAGER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/string.h"
#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/thread/Semaphore.h"

// A copy of the schedule the caller may keep after the lock that guards s is let go, with one
// reference for the caller.
NodeSchedule* copyNodeSchedule(const NodeSchedule& s);

class MatrixManager {
 public:
  MatrixManager() = default;
  ~MatrixManager();
  MatrixManager(const MatrixManager&) = delete;
  MatrixManager& operator=(const MatrixManager&) = delete;

  // Stores the machine's name at its index number, growing the table as needed.
  void registerMachine(int index, const string& name);
  // Takes a reference on m, puts it at the front, marks the registered machines it names and
  // prunes. A null matrix is ignored.
  void addMatrix(GangSchedulingMatrix* m);
  // Drops every committed matrix that newer committed matrices cover node for node.
  void processList();
  // The node's schedule in the newest managed matrix that has it, or null (owned by the
  // matrix, which the manager keeps while it is managed).
  NodeSchedule* getExpandedNodeSchedule(const string& node);
  // A copy of that schedule, made under the lock, with one reference for the caller (the
  // managed matrix may be dropped as soon as the lock is let go); null when none has it.
  NodeSchedule* copyExpandedNodeSchedule(const string& node);
  // The managed matrix with this identifier with a reference taken for the caller, or null.
  GangSchedulingMatrix* locate(int64_t id);
  // Takes the matrix with this identifier off the list; the manager's reference passes to
  // the caller. Null when absent.
  GangSchedulingMatrix* remove(int64_t id);
  // Runs f over the managed matrices, newest first, under the read lock (so the list cannot
  // change while f encodes them).
  void withManaged(const std::function<void(const std::vector<GangSchedulingMatrix*>&)>& f);
  // The identifiers of the managed matrices, newest first.
  std::vector<int64_t> ids();

 private:
  struct Entry {
    GangSchedulingMatrix* matrix;
    std::vector<bool> nodes;  // by machine index: the matrix names that machine
  };
  void pruneLocked() REQUIRES(lock_);

  Semaphore lock_{1, 0};
  std::vector<Entry> list_ GUARDED_BY(lock_);    // newest first
  std::vector<string> names_ GUARDED_BY(lock_);  // by machine index
};

#endif
