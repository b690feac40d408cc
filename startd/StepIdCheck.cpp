/*
 * Splits an id from its right end, because the host may hold dots itself: the last dot opens the
 * step number, the dot before it the job number, and the rest is host.
 */
#include "startd/StepIdCheck.h"

#include <ctype.h>
#include <string.h>

namespace {

bool allDigits(const char* b, const char* e) {
  // Nine digits reach at most 999999999, which fits a 32-bit int; an empty part fails here too.
  if (b >= e || e - b > 9) return false;  // the numbers are ints
  for (const char* p = b; p < e; p++)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

bool isValidStepId(const char* id) {
  if (id == nullptr) return false;
  size_t n = strlen(id);
  if (n == 0 || n > 255) return false;
  const char* end = id + n;
  const char* lastDot = strrchr(id, '.');
  if (lastDot == nullptr) return false;
  const char* jobDot = nullptr;
  for (const char* p = lastDot - 1; p >= id; p--) {
    if (*p == '.') {
      jobDot = p;
      break;
    }
  }
  if (jobDot == nullptr || jobDot == id) return false;
  if (!allDigits(lastDot + 1, end) || !allDigits(jobDot + 1, lastDot)) return false;
  if (id[0] == '.' || id[0] == '-') return false;
  for (const char* p = id; p < jobDot; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!(isalnum(c) || c == '-' || c == '.')) return false;
    if (c == '.' && p + 1 < jobDot && p[1] == '.') return false;
  }
  // In "host..1.0" the second dot is the job dot, leaving "host." as host, which the loop's pair
  // check lets through.
  return jobDot[-1] != '.';
}

std::string stepIdHost(const char* id) {
  if (!isValidStepId(id)) return std::string();
  const char* lastDot = strrchr(id, '.');
  const char* p = lastDot - 1;
  while (*p != '.') p--;  // a valid id has its job dot before the step dot
  return std::string(id, static_cast<size_t>(p - id));
}
