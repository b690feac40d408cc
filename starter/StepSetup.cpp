/*
 * Turns text into set-up values: a permission mask, a file path and the variables a prolog prints.
 * UePrologReader collects arbitrary chunks in a fixed buffer, cuts them at newlines and hands each
 * complete line to line(), which calls onVar_ for valid assignments. Call feed as data arrives and
 * finish once at the end of the output.
 */
#include "starter/StepSetup.h"

#include <ctype.h>
#include <string.h>

#include "qvapi/log/dprintf.h"
#include "starter/Starter.h"

mode_t umaskFromText(const char* text) {
  mode_t mask = 0;
  // The position alone picks the bit: in "-W--W--W-" the indexes 1, 4 and 7 give 0200, 020 and 02,
  // so 0222. Null or empty text gives 0.
  for (int i = 0; i < 9 && text != nullptr && text[i] != '\0'; i++)
    if (text[i] == 'R' || text[i] == 'W' || text[i] == 'X') mask |= static_cast<mode_t>(0400 >> i);
  return mask;
}

string stdFilePath(const string& initialDir, const string& name) {
  if (name.length() > 0 && name.c_str()[0] == '/') return name;
  return initialDir + "/" + name;
}

namespace {
bool isWordChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }
}  // namespace

void UePrologReader::line(const char* text) {
  dprintfx(D_STARTER, "%s Command from user environment prolog : %s\n", Starter::step_id, text);
  if (strncmp(text, "env", 3) != 0) {
    dprintfx(D_ALWAYS, "%s Unknown command from user environment prolog: %s\n", Starter::step_id, text);
    return;
  }
  // The command word runs as far as word characters go, so "envX=1" names no variable.
  const char* p = text;
  while (isWordChar(*p)) p++;
  while (*p == ' ' || *p == '\t') p++;
  const char* var = p;
  while (isWordChar(*p)) p++;
  if (*p != '=') {
    dprintfx(D_ALWAYS, "%s env command syntax error (expecting id=value) : %s\n", Starter::step_id, text);
    return;
  }
  // var points into the line and runs to its end, so the value keeps its blanks ("X_1=a b"). The
  // text sits in the reader's buffer and is overwritten later; a callback that needs it longer
  // must copy it.
  onVar_(var);
}

void UePrologReader::feed(const char* data, int len) {
  while (len > 0) {
    if (dropping_) {
      const char* nl = static_cast<const char*>(memchr(data, '\n', len));
      if (nl == nullptr) return;
      dropping_ = false;
      len -= static_cast<int>(nl + 1 - data);
      data = nl + 1;
      continue;
    }
    // One byte stays free for the terminator finish() writes. A full buffer is emptied below, so
    // room is at least 1 here and the loop always advances.
    int room = kBufferSize - 1 - fill_;
    int n = len < room ? len : room;
    memcpy(buf_ + fill_, data, n);
    fill_ += n;
    data += n;
    len -= n;
    int start = 0;
    for (int i = 0; i < fill_; i++) {
      if (buf_[i] != '\n') continue;
      buf_[i] = '\0';
      line(buf_ + start);
      start = i + 1;
    }
    // The unfinished tail moves to the front, so the next chunk continues it; the regions may
    // overlap, hence memmove.
    memmove(buf_, buf_ + start, fill_ - start);
    fill_ -= start;
    // Reached only when the buffer holds no newline at all, because any complete line has just
    // been removed.
    if (fill_ == kBufferSize - 1) {
      // A line that does not fit is dropped whole; the lines after it are still read.
      dprintfx(D_ALWAYS, "%s A line of more than %d bytes from the user environment prolog is dropped.\n",
               Starter::step_id, kBufferSize - 1);
      fill_ = 0;
      dropping_ = true;
    }
  }
}

void UePrologReader::finish() {
  if (fill_ > 0) {
    buf_[fill_] = '\0';
    dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d %s\n", Starter::step_id, fill_, buf_);
  }
  fill_ = 0;
  dropping_ = false;
}
