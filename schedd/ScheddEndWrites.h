// ScheddEndWrites: the writes that record the end of a step or a job (the step's final
// record in the job queue, the job's history record, the job's removal from the job queue),
// kept in the order they were asked for while they cannot be made, and made in that order
// once they can.
//
// A write that fails (a full spool, above all) is not lost: it stays at the head, every later
// end write queues behind it, and retry() (the schedd's periodic timer) tries again from the
// head. So the history record of a job is always written before its removal from the queue,
// and a restart never finds a removed job without its record. One line is logged when the
// writes start failing and one when they are all made again.
//
// An ORDER entry is no write but an order that may go only once the writes before it are
// made: the order to the startds to remove an ended step's files, which hold the step's end
// until the schedd has stored it (a schedd that restarts before then learns the end from the
// startds again).
//
// Thread safety: thread-safe. One thread at a time makes the writes; a thread that adds a
// write while another is writing leaves it to that one and returns at once. The attempt is
// called without the list's mutex held.
#ifndef QV_SCHEDD_SCHEDDENDWRITES_H
#define QV_SCHEDD_SCHEDDENDWRITES_H

#include <deque>
#include <functional>
#include <string>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"

class Job;

class ScheddEndWrites {
 public:
  struct Write {
    enum Kind { STEP, HISTORY, REMOVAL, ORDER };
    Kind kind = STEP;
    int key = 0;                  // the job's queue key (STEP, REMOVAL)
    int step = 0;                 // the step's number (STEP)
    std::string bytes;            // the step's record as stored (STEP)
    Job* record = nullptr;        // the job as its history record carries it; one reference (HISTORY)
    string what;                  // the step's or job's identifier, for the log
    std::function<void()> order;  // sends the order (ORDER); what it holds goes with the entry
  };
  // Makes one write: 0 made (or nothing left to make), else the errno of the failure.
  using Attempt = std::function<int(const Write&)>;

  ScheddEndWrites() = default;
  ScheddEndWrites(const ScheddEndWrites&) = delete;
  ScheddEndWrites& operator=(const ScheddEndWrites&) = delete;
  // Releases the records of writes never made.
  ~ScheddEndWrites();

  // Queues w behind the writes kept (taking over its record's reference) and makes what can
  // be made now, in order, unless another thread is making them.
  void add(Write w, const Attempt& attempt);
  // Makes the kept writes, in order, up to the first that fails again.
  void retry(const Attempt& attempt);
  // Writes kept and not yet made.
  int pending() const;

 private:
  // Makes the writes from the head on; drops mu_ around each attempt and holds it again on return.
  void drain(const Attempt& attempt) REQUIRES(mu_);
  static const char* kindName(Write::Kind k);

  mutable Mutex mu_;
  std::deque<Write> writes_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;     // a thread is making writes
  bool failing_ GUARDED_BY(mu_) = false;  // the head failed and was kept
  int made_ GUARDED_BY(mu_) = 0;          // writes made since they started failing
};

#endif
