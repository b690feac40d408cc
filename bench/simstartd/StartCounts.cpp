/*
 * Writes counts and moves of steps as text lines and reads them back by matching the same wording,
 * so each format and its parser must change together. Moves read back can then be checked against
 * the negotiator's log.
 */
#include "bench/simstartd/StartCounts.h"

#include <stdio.h>

#include <sstream>

namespace bench {

std::string startCountsLine(const StartCounts& c) {
  std::string l = "jobstart orders=" + std::to_string(c.orders) + " steps=" + std::to_string(c.steps) +
                  " repeats=" + std::to_string(c.repeats) + " elsewhere=" + std::to_string(c.elsewhere);
  if (!c.firstElsewhere.empty()) l += " first_elsewhere=" + c.firstElsewhere;
  return l;
}

bool parseStartCounts(const std::string& text, StartCounts* c) {
  bool found = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    StartCounts got;
    char first[256] = {0};
    int n = sscanf(line.c_str(), "jobstart orders=%d steps=%d repeats=%d elsewhere=%d first_elsewhere=%255s",
                   &got.orders, &got.steps, &got.repeats, &got.elsewhere, first);
    // The optional step makes n 5 and its absence 4; "jobstart 12" gives 0. Fields land in got
    // first, so a partial match leaves *c as it was.
    if (n < 4) continue;
    got.firstElsewhere = n == 5 ? first : "";
    *c = got;
    found = true;
  }
  return found;
}

std::string movedStepLine(const MovedStep& m) {
  return "jobstart moved step=" + m.step + " from=" + m.from + " to=" + m.to;
}

std::vector<MovedStep> parseMovedSteps(const std::string& text) {
  std::vector<MovedStep> moved;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    char step[256] = {0}, from[256] = {0}, to[256] = {0};
    if (sscanf(line.c_str(), "jobstart moved step=%255s from=%255s to=%255s", step, from, to) == 3)
      moved.push_back(MovedStep{step, from, to});
  }
  return moved;
}

bool machineOfStepLost(const std::string& negotiatorLog, const std::string& step, size_t begin, size_t end) {
  // The spaces around step keep vm.12.0 from matching vm.12.01. The first hit from begin decides,
  // since later ones lie further on.
  const size_t at = negotiatorLog.find("cm_step " + step + " added to to_be_added_steps", begin);
  return at != std::string::npos && at < end;
}

// One line anywhere in the log accounts for every move of its step.
std::vector<MovedStep> unexplainedMoves(const std::vector<MovedStep>& moved, const std::string& negotiatorLog) {
  std::vector<MovedStep> left;
  for (const MovedStep& m : moved)
    if (!machineOfStepLost(negotiatorLog, m.step, 0)) left.push_back(m);
  return left;
}

}  // namespace bench
