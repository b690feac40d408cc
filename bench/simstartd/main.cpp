// qv_bench_startd MACHINES CM_HOST COLLECTOR_PORT INTERVAL_S [STARTD_PORT]: the simulated
// startds. MACHINES
// is a file of "<loopback address> <machine name>" lines; each machine sends SendAllAdapters
// (120) once, then SendContext (20) every INTERVAL_S seconds, from its own address, until
// SIGTERM. The configuration (QORVA_CONFIG) provides the authentication service, so every
// connection carries a MUNGE credential as a real startd's does.
//
// Prints "ready <n>" on standard output once every machine's SendAllAdapters was answered;
// failures go to standard error (a machine that cannot report is retried at the next poll).
// With STARTD_PORT every machine also listens there on its own address and answers JobStart
// (3) with 1, doing nothing further; the line of bench::startCountsLine ("jobstart orders=<n>
// steps=<n> ...") is printed whenever the counts of answered orders change, after a line of
// bench::movedStepLine for each order that moved a step to another machine since the last one.
// A sending thread whose round of reports takes longer than two intervals says so on standard
// error, once for each new longest round.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/simstartd/SimMachine.h"
#include "bench/simstartd/SimStartPort.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/QvError.h"
#include "qvapi/process/ApiProcess.h"

namespace {

std::atomic<bool> stopping{false};
void onTerm(int) { stopping.store(true); }

constexpr int kSenders = 8;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: qv_bench_startd <machines file> <cm host> <collector port> <interval s> [<startd port>]\n");
    return 2;
  }
  std::vector<bench::SimMachine> machines;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string addr, name;
    if (w >> addr >> name) machines.emplace_back(addr, name);
  }
  int interval = atoi(argv[4]);
  if (machines.empty() || interval < 1) {
    fprintf(stderr, "qv_bench_startd: no machines in %s, or a bad interval\n", argv[1]);
    return 2;
  }
  try {
    ApiProcess::create(1);
  } catch (QvError* e) {
    string text;
    e->explainTo(text, 0);
    fprintf(stderr, "qv_bench_startd: no configuration: %s\n", text.c_str());
    delete e;
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  bench::SimStartPort startPort;
  if (argc == 6) {
    std::vector<std::string> addresses;
    for (const bench::SimMachine& m : machines) addresses.push_back(m.address());
    std::string error;
    if (startPort.start(addresses, atoi(argv[5]), &error) != 0) {
      fprintf(stderr, "qv_bench_startd: %s\n", error.c_str());
      return 1;
    }
  }

  bench::SimTarget target;
  target.cmHost = argv[2];
  target.collectorPort = atoi(argv[3]);
  target.auth = ApiSettings::current().authenticator;

  // Each sending thread owns every kSenders-th machine.
  std::atomic<int> announced{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; t++) {
    senders.emplace_back([&, t] {
      std::vector<bool> adapters(machines.size(), false);
      bench::StartCounts reported;
      size_t movesPrinted = 0;
      // Prints the counts when they changed, each move first, so a reader never finds more
      // moves counted than listed.
      auto printCounts = [&] {
        std::vector<bench::StartMove> moves;
        bench::StartCounts now = startPort.counts(&moves);
        if (now == reported) return;
        for (; movesPrinted < moves.size(); movesPrinted++) {
          const bench::StartMove& m = moves[movesPrinted];
          printf("%s\n", bench::movedStepLine({m.step, machines[static_cast<size_t>(m.from)].name(),
                                               machines[static_cast<size_t>(m.to)].name()})
                             .c_str());
        }
        reported = now;
        printf("%s\n", bench::startCountsLine(now).c_str());
        fflush(stdout);
      };
      int64_t longestRoundMs = 0;
      while (!stopping.load()) {
        const int64_t start = Clock::get().monotonicMs();
        int64_t next = start + interval * 1000LL;
        size_t sent = 0;
        for (size_t i = t; i < machines.size() && !stopping.load(); i += kSenders, sent++) {
          std::string error;
          int rc = adapters[i] ? machines[i].sendContext(target, &error) : machines[i].sendAllAdapters(target, &error);
          if (rc != 0) {
            fprintf(stderr, "qv_bench_startd: %s\n", error.c_str());
          } else if (!adapters[i]) {
            adapters[i] = true;
            if (announced.fetch_add(1) + 1 == static_cast<int>(machines.size())) {
              printf("ready %zu\n", machines.size());
              fflush(stdout);
            }
          }
        }
        // A round longer than two intervals leaves its machines' last reports that old: a
        // central manager whose MACHINE_UPDATE_INTERVAL is as short marks them down. Each new
        // longest such round is told.
        const int64_t roundMs = Clock::get().monotonicMs() - start;
        if (roundMs > 2 * interval * 1000LL && roundMs > longestRoundMs) {
          longestRoundMs = roundMs;
          fprintf(stderr, "qv_bench_startd: a round of reports of %zu machines took %lld ms\n", sent,
                  static_cast<long long>(roundMs));
        }
        // The counts are printed after every round too: a round longer than the interval
        // leaves no wait below.
        if (t == 0) printCounts();
        while (!stopping.load() && Clock::get().monotonicMs() < next) {
          Clock::get().sleepFor(50);
          if (t == 0) printCounts();
        }
      }
    });
  }
  for (std::thread& s : senders) s.join();
  return 0;
}
