#include "qvapi/process/TailLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qvapi/process/Mailer.h"

int tailLines(const char* path, int n, std::vector<string>& lines) {
  lines.clear();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  if (fstat(fd, &st) < 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  if (n <= 0 || st.st_size == 0) {
    ::close(fd);
    return 0;
  }

  // Read blocks from the end until the text holds n line ends before its last line's, or
  // the start of the file is reached.
  const off_t kBlock = 8192;
  off_t end = st.st_size;
  std::vector<char> tail;  // the bytes from 'end' to the end of the file
  int newlines = 0;
  bool lastHasEnd = false;
  bool first = true;
  while (end > 0) {
    off_t start = end > kBlock ? end - kBlock : 0;
    std::vector<char> block(static_cast<size_t>(end - start));
    ssize_t got = pread(fd, block.data(), block.size(), start);
    if (got < 0) {
      int err = errno;
      ::close(fd);
      return -err;
    }
    block.resize(static_cast<size_t>(got));
    if (first && !block.empty()) lastHasEnd = block.back() == '\n';
    first = false;
    for (char c : block) newlines += c == '\n';
    tail.insert(tail.begin(), block.begin(), block.end());
    end = start;
    // The last line's own end does not separate it from an earlier line.
    if (newlines - (lastHasEnd ? 1 : 0) >= n) break;
    if (got == 0) break;
  }
  ::close(fd);

  std::vector<string> all;
  size_t lineStart = 0;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] == '\n') {
      all.emplace_back(tail.data() + lineStart, static_cast<int>(i + 1 - lineStart));
      lineStart = i + 1;
    }
  }
  if (lineStart < tail.size()) {
    all.emplace_back(tail.data() + lineStart, static_cast<int>(tail.size() - lineStart));
  }
  // When reading stopped inside the file, the first piece may be part of a longer line; it
  // is dropped by taking only the last n.
  size_t from = all.size() > static_cast<size_t>(n) ? all.size() - n : 0;
  lines.assign(all.begin() + from, all.end());
  return static_cast<int>(lines.size());
}

int tailLogIntoMail(Mailer& mailer, const char* path, int n) {
  std::vector<string> lines;
  int rc = tailLines(path, n, lines);
  if (rc < 0) return rc;
  for (const string& line : lines) mailer.append(line.c_str());
  return rc;
}
