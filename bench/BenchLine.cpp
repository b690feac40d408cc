/*
 * Collects a result line in text_ and the first problem in error_; once that is set, further keys
 * are ignored and text() returns an empty string. The three adders pass through append(), which
 * checks key and value, and return the line for chaining. The ratio helper yields NaN when it has
 * no usable divisor, which decimal() then refuses.
 */
#include "bench/BenchLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

// isKey() and isWord() spell out the same character sets by hand, so a change to one side needs
// the same change to the other.
const char* const kLineRegex = "^BENCH [a-z][a-z0-9_]*( [a-z][a-z0-9_]*=[A-Za-z0-9_.+-]+)+$";

bool isKey(const std::string& s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool isWord(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '+' || c == '-';
  });
}

BenchLine::BenchLine(const std::string& name) : text_("BENCH " + name) {
  if (!isKey(name)) error_ = "bad benchmark name \"" + name + "\"";
}

void BenchLine::append(const std::string& key, const std::string& value) {
  if (!error_.empty()) return;
  if (!isKey(key)) {
    error_ = "bad key \"" + key + "\"";
    return;
  }
  if (!isWord(value)) {
    error_ = "bad value \"" + value + "\" for " + key;
    return;
  }
  text_ += " " + key + "=" + value;
}

BenchLine& BenchLine::word(const std::string& key, const std::string& value) {
  append(key, value);
  return *this;
}

BenchLine& BenchLine::integer(const std::string& key, long long value) {
  append(key, std::to_string(value));
  return *this;
}

BenchLine& BenchLine::decimal(const std::string& key, double value, int decimals) {
  // Has to be tested before formatting: "nan" and "inf" consist of letters and would pass
  // isWord().
  if (!std::isfinite(value)) {
    if (error_.empty()) error_ = "no finite figure for " + key;
    return *this;
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 9), value);
  append(key, buf);
  return *this;
}

std::string BenchLine::text() const {
  if (!error_.empty()) return "";
  // A line with no key at all does not match the line form either.
  return text_.find('=') == std::string::npos ? "" : text_;
}

double peerRatio(double ours, double peers, Better better) {
  double num = better == Better::kHigher ? ours : peers, den = better == Better::kHigher ? peers : ours;
  // Written as !(den > 0) so that a NaN divisor is refused too; den <= 0 would let it through.
  if (!(den > 0) || !std::isfinite(num)) return std::nan("");
  return num / den;
}

// The sample is taken by value, so sorting leaves the caller's order alone.
double percentile(std::vector<double> sample, double fraction) {
  if (sample.empty()) return 0;
  std::sort(sample.begin(), sample.end());
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Nearest rank: the smallest value with at least fraction of the sample at or below it.
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sample.size())));
  // A fraction of 0 gives rank 0, which would index before the first element; it is raised to the
  // minimum instead. For five values and 0.9, ceil(4.5) is rank 5, the largest.
  if (rank == 0) rank = 1;
  return sample[rank - 1];
}

}  // namespace bench
