/*
 * Builds short messages on the stack and hands them to write(2), with numbers turned into text
 * first so they can be passed as parts.
 */
#include "qvapi/process/ChildWrite.h"

#include <unistd.h>

#include <cerrno>

int childWrite(int fd, const char* a, const char* b, const char* c, const char* d, const char* e, const char* f) {
  char buf[1024];
  int n = 0;
  const char* parts[] = {a, b, c, d, e, f};
  for (const char* p : parts) {
    if (p == nullptr) break;
    while (*p != '\0' && n < static_cast<int>(sizeof buf)) buf[n++] = *p++;
  }
  int saved = errno;  // callers report errno after the write
  int rc = static_cast<int>(::write(fd, buf, n));
  errno = saved;
  return rc;
}

int childWriteAll(int fd, const char* text) {
  if (fd < 0 || text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != '\0') n++;
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    // Nothing was written, so text and n still describe what is left.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    text += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

const char* childNumber(long v, char* buf) {
  char tmp[24];
  int n = 0;
  // Negated as unsigned, since the lowest long has no positive long counterpart.
  unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    // Lowest digit first: 120 is stored as 0, 2, 1 and copied out backwards.
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int i = 0;
  if (v < 0) buf[i++] = '-';
  while (n > 0) buf[i++] = tmp[--n];
  buf[i] = '\0';
  return buf;
}
