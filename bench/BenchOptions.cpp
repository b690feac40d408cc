#include "bench/BenchOptions.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace bench {

int parseSizes(const std::vector<std::string>& args, const SizeTable& defaults, const SizeTable& quick, Sizes* out,
               std::string* error) {
  Sizes s;
  s.values = defaults;
  for (const std::string& a : args)
    if (a == "--quick") s.quick = true;
  if (s.quick)
    for (const auto& [k, v] : quick)
      if (s.values.count(k)) s.values[k] = v;
  for (const std::string& a : args) {
    if (a == "--quick") continue;
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "bad argument \"" + a + "\" (want key=value or --quick)";
      return -1;
    }
    std::string key = a.substr(0, eq), text = a.substr(eq + 1);
    if (!defaults.count(key)) {
      std::string known;
      for (const auto& [k, v] : defaults) known += (known.empty() ? "" : " ") + k;
      *error = "unknown size \"" + key + "\" (known: " + known + ")";
      return -1;
    }
    // A switch (its default 0 or 1) and a size whose quick value is 0 (a line left out) take 0;
    // a count takes no less than 1.
    const long long least = defaults.at(key) <= 1 || (quick.count(key) && quick.at(key) == 0) ? 0 : 1;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < least || v > 100000000) {
      *error =
          "bad value \"" + text + "\" for " + key + " (a whole number from " + std::to_string(least) + " to 100000000)";
      return -1;
    }
    s.values[key] = v;
  }
  *out = s;
  return 0;
}

int takePeer(std::vector<std::string>* args, std::string* peer, std::string* error) {
  std::vector<std::string> rest;
  std::string found;
  for (size_t i = 0; i < args->size(); i++) {
    if ((*args)[i] != "--peer") {
      rest.push_back((*args)[i]);
      continue;
    }
    if (i + 1 >= args->size() || (*args)[i + 1].empty() || (*args)[i + 1].rfind("--", 0) == 0) {
      *error = "--peer needs the name of a peer (e.g. --peer slurm)";
      return -1;
    }
    if (!found.empty()) {
      *error = "--peer given twice";
      return -1;
    }
    found = (*args)[++i];
  }
  *args = rest;
  *peer = found;
  return 0;
}

}  // namespace bench
