// The startd port of every simulated machine: a listener on each machine's own address at
// the cluster's startd port. A connection must open with a valid MUNGE credential made by
// root (the schedd runs as root) for this port; then each JobStart (3), the job with its
// steps under the schedd's route word, is read and answered with 1 and nothing further
// happens. Any other transaction closes the connection unanswered.
//
// One thread accepts; each connection is served on a thread of its own, as a real startd
// serves its peers, so a slow or silent peer never holds up the orders to other machines.
//
// The schedd sends an order again when it did not read the answer in time (its retry
// policy), so the orders answered can outnumber the steps: counts() tells orders, distinct
// steps, repeats of a step to the machine it was last sent to, and orders that moved a step to
// another machine (which no retry explains). Each such move is kept with its two machines: a
// step the central manager took back from a machine it found down (its reports stopped for
// longer than the machine update interval) is placed again, most often on another machine;
// such a move is told from a step dispatched twice only by what the central manager logged.
//
// Thread safety: start() and stop() from the owning thread; counts() from any thread.
#ifndef QV_BENCH_SIMSTARTD_SIMSTARTPORT_H
#define QV_BENCH_SIMSTARTD_SIMSTARTPORT_H

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/simstartd/StartCounts.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"

class FileDesc;

namespace bench {

// An order that moved a step: the listener indexes of the machine it was last sent to and of
// this one.
struct StartMove {
  std::string step;
  int from = -1, to = -1;
  bool operator==(const StartMove&) const = default;
};

class SimStartPort {
 public:
  SimStartPort() = default;
  ~SimStartPort() { stop(); }
  SimStartPort(const SimStartPort&) = delete;
  SimStartPort& operator=(const SimStartPort&) = delete;

  // Listens on every address at port and starts serving. 0, or -1 with *error (nothing left
  // listening).
  int start(const std::vector<std::string>& addresses, int port, std::string* error);
  // Ends every connection being served and joins all threads.
  void stop();
  // The counts and, when moves is not null, every move so far in order (as many as
  // counts().elsewhere), both read at one time.
  StartCounts counts(std::vector<StartMove>* moves = nullptr) const;

 private:
  void run();
  void serve(FileDesc* c, int machine);
  void record(const std::vector<std::string>& steps, int machine);

  // Constant while serving.
  std::vector<FileDesc*> listeners_;
  int port_ = 0;

  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Owned by the accepting thread; joined when it ends.
  std::vector<std::thread> workers_;

  mutable Mutex mu_;
  // Descriptors being served, shut down by stop() to wake their threads.
  std::set<int> open_ GUARDED_BY(mu_);
  std::map<std::string, int> machineOf_ GUARDED_BY(mu_);  // step -> listener index it was last sent to
  StartCounts counts_ GUARDED_BY(mu_);
  std::vector<StartMove> moves_ GUARDED_BY(mu_);
};

}  // namespace bench

#endif
