/*
 * Formats a message in printf form, however long, and files it with its result code as one more
 * report line.
 */
#include "qvapi/model/ScheduleResult.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void StepScheduleResult::storeGlobalScheduleResult(int result, const char* format, ...) {
  code = result;
  va_list ap;
  va_start(ap, format);
  va_list again;
  // Measuring uses up ap, so the formatting pass needs its own copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  string line;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, again);
    size_t len = static_cast<size_t>(n);
    if (buf[len - 1] == '\n') len--;
    line = string(buf.data(), static_cast<int>(len));
  }
  va_end(again);
  messages.push_back(line);
}
