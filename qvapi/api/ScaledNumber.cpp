#include "qvapi/api/ScaledNumber.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

string ScaledNumber::format(int unitType) const {
  if (std::isnan(value_)) return string("nan");
  const double base = unitType == kDecimal ? 1000.0 : 1024.0;
  static const char kPrefixes[] = "KMGTPE";
  double v = value_;
  int prefix = -1;
  const int lastPrefix = int(sizeof kPrefixes) - 2;
  // Scaled on the printed (rounded) value, so 1023.7 B prints "1 KB", never "1024 B".
  auto rounded = [&](double x) { return prefix < 0 ? std::round(x) : std::round(x * 100) / 100; };
  while (std::fabs(rounded(v)) >= base && prefix < lastPrefix) {
    v /= base;
    ++prefix;
  }
  char buf[64];
  if (prefix < 0) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", v);
    // "1.50" -> "1.5", "2.00" -> "2": the decimals only where they say something.
    char* end = buf + std::strlen(buf);
    while (end > buf && end[-1] == '0') *--end = '\0';
    if (end > buf && end[-1] == '.') *--end = '\0';
  }
  string out(buf);
  const bool label = prefix >= 0 || units_.length() > 0;
  if (label) out += " ";
  if (prefix >= 0) {
    char p[2] = {kPrefixes[prefix], '\0'};
    out += p;
  }
  out += units_;
  return out;
}

ScaledNumber::operator long long() const {
  if (std::isnan(value_)) return 0;
  if (value_ >= 9.2233720368547758e18) return LLONG_MAX;
  if (value_ <= -9.2233720368547758e18) return LLONG_MIN;
  return std::llround(value_);
}
