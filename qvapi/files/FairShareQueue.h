// FairShareQueue: the schedd's fair-share usage on disk ("<spool>/fair_share_queue"), one
// record "F:<fair-share key>" per user or group entry ("USER_<name>", "GROUP_<name>"). It
// is the stored copy behind the schedd's fair-share table: the table stores each entry it
// changes, reads them all back at start-up, and clears them when it is reset.
//
// The entries are records of the data model (fair-share data) routed under the store route;
// the queue does not look inside them.
//
// Thread safety: thread-safe; an entry passed in must not change while it is stored.
#ifndef QV_FILES_FAIRSHAREQUEUE_H
#define QV_FILES_FAIRSHAREQUEUE_H

#include <functional>
#include <memory>

#include "qvapi/files/KeyedQueue.h"

class Context;

class FairShareQueue : public KeyedQueue {
 public:
  // Opens or creates base.dir/base.pag. Throws a QvError* (severity 1) on failure.
  explicit FairShareQueue(const char* base);
  static std::unique_ptr<FairShareQueue> open(const char* base, QvError** err);

  // Stores (or replaces) the entry under key. 0 ok, <0 failure (-1 bad argument, -2 does
  // not encode, -3 write failure). sync 0 leaves the sync to a later call (a table storing
  // many entries syncs once at the end with sync()).
  int store(const char* key, Context* entry, int sync = 1);
  // Makes every change so far durable. 0 ok, -1 failure.
  int sync();
  // Removes one entry. 0 ok (also when absent), <0 failure.
  int eliminate(const char* key);
  // Removes every entry (a reset of the table). The number removed, or <0 on failure.
  int clear();

  // The stored entry with one reference for the caller, or null.
  Context* fetch(const char* key);
  // Calls fn once per entry in key order; the entry holds a reference for the call. An
  // unreadable entry is logged and left out. Returns the number passed to fn.
  int scan(const std::function<void(const char* key, Context* entry)>& fn);
};

#endif
