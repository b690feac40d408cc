// One machine played by the simulated startd: the startd's own machine record, filled with a
// fixed report set (state Idle, one starter, architecture, operating system, memory, and the
// configuration stamp taken when the machine is made, as a real startd stamps its configuration
// once and reports that stamp until it is reconfigured), and the
// two reports a startd sends its central manager's collector, each on a connection of its own
// that leaves from the machine's own loopback address and carries a MUNGE credential like
// every daemon connection:
//   SendAllAdapters (120): route word 0x43000078 | record end | the machine record encoded
//     under 0x43000078 as one opaque (length word, bytes) | record end; the answer is a list of (int
//     specification, element) pairs ended by the specification 4001, then the record is skipped.
//   SendContext (20): route word 0x43000014 | record end | the machine record encoded under
//     0x43000014 (the changed attributes) as one opaque (length word, bytes) | record end; no
//     answer.
// Every connection ends with the control word 0.
//
// Thread safety: needs external locking; the simulated startd gives each machine to one
// sending thread.
#ifndef QV_BENCH_SIMSTARTD_SIMMACHINE_H
#define QV_BENCH_SIMSTARTD_SIMMACHINE_H

#include <cstdint>
#include <string>
#include <vector>

class Authenticator;

namespace bench {

struct SimTarget {
  std::string cmHost;  // the central manager as dialled (its name in the cluster)
  int collectorPort = 0;
  Authenticator* auth = nullptr;  // not owned
};

class SimMachine {
 public:
  // address: the loopback address the machine's connections leave from; name: its name in
  // the cluster (what the host table maps that address to).
  SimMachine(std::string address, std::string name);
  // The same with a given configuration stamp (seconds, microseconds), for tests.
  SimMachine(std::string address, std::string name, int configTime, int configMicrosec);

  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }

  // The machine record encoded for a report (route word 0x43000078 or 0x43000014). 0 or -1.
  int encodeReport(unsigned routeWord, std::vector<char>* out) const;

  // Sends one report; for 120 the answer is read too. 0, or -1 with *error.
  int sendAllAdapters(const SimTarget& t, std::string* error);
  int sendContext(const SimTarget& t, std::string* error);

  // The scheduler type the central manager answered to the last SendAllAdapters (-1: none).
  int cmSchedulerType() const { return cmSchedulerType_; }

 private:
  int send(const SimTarget& t, int number, unsigned routeWord, bool readAnswer, std::string* error);

  std::string address_, name_;
  // What the reports carry as the startd's configuration time. Never 0: the central manager
  // takes a zero stamp as a new configuration on every report, and judges every step on the
  // machine afresh each time.
  int configTime_ = 0, configMicrosec_ = 0;
  int cmSchedulerType_ = -1;
};

// Connects from the local address `from` to host:port (blocking, with timeoutMs for the
// connection). The descriptor, or -1 with *error.
int connectFrom(const std::string& from, const std::string& host, int port, int timeoutMs, std::string* error);

}  // namespace bench

#endif
