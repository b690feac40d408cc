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
    if (n < 4) continue;
    got.firstElsewhere = n == 5 ? first : "";
    *c = got;
    found = true;
  }
  return found;
}

}  // namespace bench
