#include "qorva_monitor/core/XqScripts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qorva_monitor/core/XqActionSink.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qvapi/jcf/Reader.h"

int cmd_Pending_Submits = 0;

namespace {

std::string g_script_file;

void removeAtExit() {
  if (!g_script_file.empty()) unlink(g_script_file.c_str());
}

// Every line of path, each with its line end; nothing when it cannot be opened. keep decides
// which lines are kept.
template <typename Keep>
std::optional<XqLines> readLines(const char* path, Keep keep) {
  FILE* f = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (f == nullptr) return std::nullopt;
  XqLines lines;
  string line;
  while (qv_getline(f, line) >= 0)
    if (keep(line)) lines.push_back(std::string(line.c_str()) + "\n");
  std::fclose(f);
  return lines;
}

bool writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Saves text to the temporary script file; false (message printed) when it could not.
bool saveScript(const char* text, size_t length) {
  if (g_script_file.empty()) {
    char name[] = "/tmp/xqorva_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
      xqorva_dprintf(XQ_TEXT, 0, "Unable to create a temporary file.\n");
      return false;
    }
    close(fd);
    g_script_file = name;
    static bool registered = false;
    if (!registered) registered = std::atexit(removeAtExit) == 0;
  }
  int fd = open(g_script_file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    xq_msg(XQ_MSG, &XQ_MSG_SCRIPT_TEMPFILE);
    return false;
  }
  bool ok = writeAll(fd, text, length);
  if (ok && (length == 0 || text[length - 1] != '\n')) ok = writeAll(fd, "\n", 1);
  if (close(fd) != 0) ok = false;
  if (!ok) xq_msg(XQ_MSG, &XQ_MSG_SCRIPT_SHORT);
  return ok;
}

}  // namespace

int cmdGetScript(const char* path, std::string& script) {
  std::optional<XqLines> lines = readLines(path, [](const string& l) { return l.length() > 0 && l.c_str()[0] != '#'; });
  if (!lines) return 0;
  script.clear();
  for (const std::string& l : *lines) script += l;
  return 1;
}

std::optional<XqLines> cmdReadScriptFile(const char* path, const char* text, size_t length) {
  if (text != nullptr) {
    if (!saveScript(text, length)) return std::nullopt;
    path = g_script_file.c_str();
  }
  return readLines(path, [](const string&) { return true; });
}

std::optional<XqLines> cmdViewJob(const char* path) {
  return readLines(path, [](const string&) { return true; });
}

const std::string& xq_script_file() { return g_script_file; }

void xq_remove_script_file() {
  removeAtExit();
  g_script_file.clear();
}

void cmdSubmit_Cleanup(XqSubmission* record) {
  if (record == nullptr) return;
  if (!record->file.empty() && unlink(record->file.c_str()) != 0 && errno != ENOENT)
    xqorva_dprintf(XQ_TRACE, 0, "Cannot remove %s: errno %d\n", record->file.c_str(), errno);
  cmdSubmit_Refresh(record);
}

void cmdSubmit_Refresh(XqSubmission* record) {
  const int running = cmd_Pending_Submits;
  if (cmd_Pending_Submits > 0) --cmd_Pending_Submits;
  delete record;
  if (running == 1) xq_action_sink().refreshJobs();
}
