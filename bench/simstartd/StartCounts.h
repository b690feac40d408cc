// The counts of JobStart orders the simulated startd answered, the moves of steps between
// machines, and the status lines it prints them in, which the negotiation_cycle benchmark
// reads back.
//
// Thread safety: plain values and functions.
#ifndef QV_BENCH_SIMSTARTD_STARTCOUNTS_H
#define QV_BENCH_SIMSTARTD_STARTCOUNTS_H

#include <string>
#include <vector>

namespace bench {

struct StartCounts {
  int orders = 0;              // JobStart orders answered (an order without a step counts here only)
  int steps = 0;               // distinct step identifiers among them
  int repeats = 0;             // orders for a step to the machine it was last sent to
  int elsewhere = 0;           // orders that moved a step to another machine
  std::string firstElsewhere;  // the first such step, "" when none

  bool operator==(const StartCounts&) const = default;
};

// The status line the simulated startd prints for counts: "jobstart orders=<n> steps=<n>
// repeats=<n> elsewhere=<n>[ first_elsewhere=<step>]". parseStartCounts reads the last such
// line of a text; false when there is none.
std::string startCountsLine(const StartCounts& c);
bool parseStartCounts(const std::string& text, StartCounts* c);

// One order that moved a step: the machine it was last sent to and the one it was sent to then.
struct MovedStep {
  std::string step, from, to;
  bool operator==(const MovedStep&) const = default;
};

// The line the simulated startd prints for each move, before the counts line that counts it:
// "jobstart moved step=<step> from=<machine> to=<machine>". parseMovedSteps reads every such
// line of a text, in order.
std::string movedStepLine(const MovedStep& m);
std::vector<MovedStep> parseMovedSteps(const std::string& text);

// The moves the negotiator's log does not explain. A machine whose reports stop for longer
// than the machine update interval is marked down, and one monitoring pass later the
// negotiator tells the schedd of each step on it that the machine is lost, logging
// "cm_step <step> added to to_be_added_steps, mode <n>" at every debug level; the schedd
// vacates the step and it is placed again, on another machine most often. A move of a step
// without that line is a step dispatched twice.
std::vector<MovedStep> unexplainedMoves(const std::vector<MovedStep>& moved, const std::string& negotiatorLog);
// Whether that line names step within [begin, end) of the negotiator's log (end npos: to its end).
bool machineOfStepLost(const std::string& negotiatorLog, const std::string& step, size_t begin,
                       size_t end = std::string::npos);

}  // namespace bench

#endif
