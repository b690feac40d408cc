// The startd port of every simulated machine: a listener on each machine's own address at
// the cluster's startd port, served by one thread. A connection must open with a valid MUNGE
// credential made by root (the schedd runs as root) for this port; then each JobStart (3),
// the job with its steps under the schedd's route word, is read and answered with 1 and
// nothing further happens. Any other transaction closes the connection unanswered.
//
// Thread safety: start() and stop() from the owning thread; started() from any thread.
#ifndef QV_BENCH_SIMSTARTD_SIMSTARTPORT_H
#define QV_BENCH_SIMSTARTD_SIMSTARTPORT_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class FileDesc;

namespace bench {

class SimStartPort {
 public:
  SimStartPort() = default;
  ~SimStartPort() { stop(); }
  SimStartPort(const SimStartPort&) = delete;
  SimStartPort& operator=(const SimStartPort&) = delete;

  // Listens on every address at port and starts serving. 0, or -1 with *error (nothing left
  // listening).
  int start(const std::vector<std::string>& addresses, int port, std::string* error);
  void stop();
  // JobStart orders answered so far.
  int started() const { return started_.load(); }

 private:
  void run();
  void serve(FileDesc* c);

  std::vector<FileDesc*> listeners_;
  std::vector<int> ports_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> started_{0};
  std::thread thread_;
};

}  // namespace bench

#endif
