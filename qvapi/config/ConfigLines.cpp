#include "qvapi/config/ConfigLines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qvapi/base/FullIo.h"

namespace ConfigLines {

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

string trim(const string& s) {
  int b = 0, e = s.length();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<string> words(const char* text) {
  std::vector<string> out;
  if (text == nullptr) return out;
  const char* p = text;
  while (*p) {
    while (*p && isBlank(*p)) ++p;
    const char* start = p;
    while (*p && !isBlank(*p)) ++p;
    if (p > start) out.emplace_back(start, static_cast<int>(p - start));
  }
  return out;
}

int split(const char* text, const char* file, std::vector<LogicalLine>& out, ConfigDiags& errors) {
  string pending;
  int pendingLine = 0;
  bool continuing = false;
  int lineNo = 0;
  const char* p = text ? text : "";
  while (*p) {
    const char* eol = std::strchr(p, '\n');
    int len = eol ? static_cast<int>(eol - p) : static_cast<int>(std::strlen(p));
    ++lineNo;
    string line = trim(string(p, len));
    p += len + (eol ? 1 : 0);

    // A comment inside a continued statement neither ends it nor becomes part of it.
    if (line.length() > 0 && line[0] == '#') continue;
    bool more = line.length() > 0 && line[line.length() - 1] == '\\';
    if (more) line = trim(line.substr(0, line.length() - 1));

    if (!continuing) {
      pending = line;
      pendingLine = lineNo;
    } else if (line.length() > 0) {
      if (pending.length() > 0) pending += ' ';
      pending += line;
    }
    continuing = more;
    if (!continuing) {
      if (pending.length() > 0) out.push_back({pending, pendingLine});
      pending.clear();
    }
  }
  if (continuing) {
    errors.push_back({file, pendingLine, "continuation at end of file"});
    return -1;
  }
  return 0;
}

int readFile(const char* path, std::vector<LogicalLine>& out, ConfigDiags& errors) {
  // Read with the descriptor calls, not a file stream: a stream sets up the C++ locale, which
  // nothing else a command runs needs, and every command reads the configuration.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    string why;
    why.sprintf("cannot open the file: %s", std::strerror(errno));
    errors.push_back({path, 0, why});
    return -1;
  }
  // A read that fails part way (a directory) ends the text where it stopped.
  std::string text;
  readToEnd(fd, &text);
  ::close(fd);
  if (text.find('\0') != std::string::npos) {
    errors.push_back({path, 0, "the file holds a NUL byte"});
    return -1;
  }
  return split(text.c_str(), path, out, errors);
}

}  // namespace ConfigLines
