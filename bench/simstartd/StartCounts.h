// The counts of JobStart orders the simulated startd answered, and the status line it
// prints them in, which the negotiation_cycle benchmark reads back.
//
// Thread safety: plain values and functions.
#ifndef QV_BENCH_SIMSTARTD_STARTCOUNTS_H
#define QV_BENCH_SIMSTARTD_STARTCOUNTS_H

#include <string>

namespace bench {

struct StartCounts {
  int orders = 0;              // JobStart orders answered (an order without a step counts here only)
  int steps = 0;               // distinct step identifiers among them
  int repeats = 0;             // orders for a step already started on the same machine
  int elsewhere = 0;           // orders for a step already started on another machine
  std::string firstElsewhere;  // the first such step, "" when none

  bool operator==(const StartCounts&) const = default;
};

// The status line the simulated startd prints for counts: "jobstart orders=<n> steps=<n>
// repeats=<n> elsewhere=<n>[ first_elsewhere=<step>]". parseStartCounts reads the last such
// line of a text; false when there is none.
std::string startCountsLine(const StartCounts& c);
bool parseStartCounts(const std::string& text, StartCounts* c);

}  // namespace bench

#endif
