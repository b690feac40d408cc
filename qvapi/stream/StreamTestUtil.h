// Helpers shared by this folder's tests: hex forms of byte strings and raw socket reads.
#ifndef QV_STREAM_STREAMTESTUTIL_H
#define QV_STREAM_STREAMTESTUTIL_H

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

namespace streamtest {

// "80000004 00000001" -> the bytes (blanks ignored).
inline std::vector<char> fromHex(const std::string& hex) {
  std::vector<char> out;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Bytes as upper-case hex in groups of four bytes, the form the wire tables use.
inline std::string toHex(const char* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    unsigned char b = static_cast<unsigned char>(p[i]);
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}
inline std::string toHex(const std::vector<char>& v) { return toHex(v.data(), v.size()); }

// Every byte readable on fd right now (waits up to timeoutMs for the first one).
inline std::vector<char> drain(int fd, int timeoutMs = 2000) {
  std::vector<char> out;
  pollfd p{fd, POLLIN, 0};
  int wait = timeoutMs;
  while (poll(&p, 1, wait) == 1) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    wait = 0;
  }
  return out;
}

}  // namespace streamtest

#endif
