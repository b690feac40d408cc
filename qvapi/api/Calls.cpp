/*
 * Parses the job names and numbers that commands are given, and keeps the small file in which the
 * active central manager is recorded. The parsers refuse a malformed word as a whole rather than
 * use its leading part. The record is written to a temporary file and renamed into place, so a
 * reader opens either the old record or the new one.
 */
#include "qvapi/api/Calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"

namespace {

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The number of a dotted part, or -1 when it is no number or does not fit.
long partNumber(const std::string& s) {
  // Ten digits are enough for INT_MAX; longer parts are refused even when the extra digits are
  // leading zeros.
  if (!allDigits(s) || s.size() > 10) return -1;
  long v = std::strtol(s.c_str(), nullptr, 10);
  return v > INT_MAX ? -1 : v;
}

}  // namespace

PROC_ID* ConvertToProcId(const char* word) {
  if (word == nullptr || word[0] == '\0') return nullptr;
  std::vector<std::string> parts;
  std::string cur;
  for (const char* p = word; *p != '\0'; p++) {
    if (*p == '.') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  parts.push_back(cur);
  for (const std::string& part : parts)
    if (part.empty()) return nullptr;

  // From the end: a step number after a job number, or a job number alone. A numeric part
  // too large for a number is refused, not taken as a host name.
  const size_t n = parts.size();
  // "m1.example.org.12.3" gives last 3 and prev 12: job 12, step 3, host "m1.example.org". In
  // "m1.12" prev is -1, so 12 is the job, the step stays -1 and the host is "m1".
  const long last = partNumber(parts[n - 1]);
  const long prev = n >= 2 ? partNumber(parts[n - 2]) : -1;
  if (last < 0) return nullptr;
  // "m1.99999999999.3" stops here; otherwise job 3 on host "m1.99999999999" would result.
  if (n >= 2 && allDigits(parts[n - 2]) && prev < 0) return nullptr;
  long job = last, step = -1;
  size_t hostParts = n - 1;
  if (prev >= 0) {
    job = prev;
    step = last;
    hostParts = n - 2;
  }
  if (job <= 0) return nullptr;

  std::string host;
  for (size_t i = 0; i < hostParts; i++) host += (i > 0 ? "." : "") + parts[i];
  if (host.empty()) host = OfficialHostname().c_str();

  // The struct and its host are separate malloc blocks, so both have to be released with free().
  PROC_ID* id = static_cast<PROC_ID*>(std::malloc(sizeof(PROC_ID)));
  if (id == nullptr) return nullptr;
  id->job_number = static_cast<int>(job);
  id->step_number = static_cast<int>(step);
  id->host = strdup(host.c_str());
  if (id->host == nullptr) {
    std::free(id);
    return nullptr;
  }
  return id;
}

int atoi32x(const char* text, int* err) {
  int dummy = 0;
  if (err == nullptr) err = &dummy;
  *err = 1;
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
  if (!isdigit(static_cast<unsigned char>(*digits))) return 0;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(p, &end, 10);
  while (*end == ' ' || *end == '\t') end++;
  // Trailing text is tested before the range, so "99999999999x" reports 1 while "99999999999"
  // reports 2.
  if (*end != '\0') return 0;
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
    *err = 2;
    return 0;
  }
  *err = 0;
  return static_cast<int>(v);
}

int isint(const char* text) {
  if (text == nullptr) return 0;
  const char* p = (*text == '+' || *text == '-') ? text + 1 : text;
  // Only the form is checked, not the range: "99999999999" passes here although atoi32x refuses
  // it.
  return allDigits(p) ? 1 : 0;
}

char* read_cm_rec(const char* dir) {
  if (dir == nullptr) return nullptr;
  std::string path = std::string(dir) + "/Qorva_CM";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  char buf[257];
  size_t got = 0;
  // Reads at most 256 bytes, the length write_cm_rec cuts a name to, which leaves the last byte of
  // buf for the terminator.
  while (got < 256) {
    ssize_t n = ::read(fd, buf + got, 256 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[got] = '\0';
  return strdup(buf);
}

int write_cm_rec(const char* dir, const char* name) {
  if (dir == nullptr || *dir == '\0' || name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string path = std::string(dir) + "/Qorva_CM";
  // The temporary file is in the same directory because rename() cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return -1;
  size_t len = strlen(name);
  if (len > 256) len = 256;
  size_t put = 0;
  // mkostemp creates the file readable by its owner alone; other users' commands need to read it
  // too.
  bool ok = ::fchmod(fd, 0644) == 0;
  while (ok && put < len) {
    ssize_t n = ::write(fd, name + put, len - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    put += static_cast<size_t>(n);
  }
  // The data is forced to disk before the rename, so that a crash does not leave the final name on
  // an unwritten file.
  if (ok) ok = ::fsync(fd) == 0;
  // Saved now because close() and unlink() may overwrite the errno that the caller is to see.
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return 0;
  if (ok) e = errno;
  ::unlink(temp.c_str());
  errno = e;
  return -1;
}
