#include "qvapi/log/dprintf.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "qvapi/base/Clock.h"
#include "qvapi/base/LogSink.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/Catalog.h"
#include "qvapi/log/ErrorLog.h"
#include "qvapi/log/Printer.h"

void (*ExternDprintfRoutine)(char* piece) = nullptr;
char* ExternDprintfBuffer = nullptr;

namespace {
// The time header's catalogue entry and its default.
constexpr int kHeaderSet = 32;
constexpr int kHeaderNumber = 1;
constexpr const char* kHeaderFormat = "%m/%d %02H:%02M:%02S";
constexpr size_t kHeaderMax = 14;

// Only writers take g_commandMu: the name is set at start-up, before threads, and readers get
// the fixed array itself, which never dangles. So the array carries no GUARDED_BY.
Mutex g_commandMu;
char g_command[256];
Mutex g_externMu;  // one extern routine call sequence at a time, through ExternDprintfBuffer

uint64_t twoWords(uint64_t low, int high) { return low | (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32); }

// The header's own small format language: %[0][width] then m d H M S y Y, or %%. Anything else
// is copied as it stands. The result is cut at kHeaderMax characters.
std::string formatHeaderAt(const char* fmt, time_t now) {
  struct tm tm;
  localtime_r(&now, &tm);
  std::string out;
  for (const char* p = fmt; *p && out.size() < kHeaderMax; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      continue;
    }
    bool zero = *p == '0';
    if (zero) ++p;
    int width = 0;
    while (*p >= '0' && *p <= '9' && width < 10) width = width * 10 + (*p++ - '0');
    int value;
    switch (*p) {
      case 'm': value = tm.tm_mon + 1; break;
      case 'd': value = tm.tm_mday; break;
      case 'H': value = tm.tm_hour; break;
      case 'M': value = tm.tm_min; break;
      case 'S': value = tm.tm_sec; break;
      case 'y': value = tm.tm_year % 100; break;
      case 'Y': value = tm.tm_year + 1900; break;
      default:
        out.append(start, static_cast<size_t>(p - start) + (*p ? 1 : 0));
        if (!*p) --p;
        continue;
    }
    if (!width) {
      width = 2;
      zero = true;
    }
    char num[24];
    std::snprintf(num, sizeof num, zero ? "%0*d" : "%*d", width, value);
    out += num;
  }
  if (out.size() > kHeaderMax) out.resize(kHeaderMax);
  return out;
}

// Every line of one second has the same header: each thread keeps the last one it made, with
// the second, the format and the time zone (as tzset() last set it) it was made for, and makes
// it again only when one of them changes. A busy trace logs thousands of lines a second, and
// the time conversion is most of a short line's cost.
struct HeaderCache {
  time_t second = -1;
  long zone = 0;
  const char* zoneName = nullptr;
  std::string fmt;
  std::string text;
};
thread_local HeaderCache t_header;

const std::string& formatHeader(const char* fmt) {
  const time_t now = qv_time();
  HeaderCache& c = t_header;
  if (c.second != now || c.zone != timezone || c.zoneName != tzname[0] || c.fmt != fmt) {
    c.text = formatHeaderAt(fmt, now);
    c.second = now;
    c.zone = timezone;
    c.zoneName = tzname[0];
    c.fmt = fmt;
  }
  return c.text;
}

// Formats fmt with ap into a std::string (any length). Returns false on a format error.
bool vformat(std::string& out, const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(again);
    return false;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.assign(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  }
  va_end(again);
  return true;
}

// Builds the header piece and the message piece of one call.
bool build(uint64_t mask, int set, int number, const char* fmt, va_list ap, std::string& header, std::string& text) {
  bool catalogued = (mask & D_NLS) != 0;
  const Catalog& cat = Catalog::standard();
  if (catalogued) fmt = cat.message(set, number, fmt);
  if (!fmt) fmt = "";
  header.clear();
  if (!(mask & D_NOHEADER)) {
    const char* hf = catalogued ? cat.get(kHeaderSet, kHeaderNumber, kHeaderFormat) : kHeaderFormat;
    header = formatHeader(hf);
    header += ' ';
  }
  return vformat(text, fmt, ap);
}

void externPiece(const std::string& piece) REQUIRES(g_externMu) {
  size_t n = std::min(piece.size(), static_cast<size_t>(QV_DPRINTF_BUFFER_SIZE - 1));
  std::memcpy(ExternDprintfBuffer, piece.data(), n);
  ExternDprintfBuffer[n] = '\0';
  ExternDprintfRoutine(ExternDprintfBuffer);
}

void emit(uint64_t mask, int set, int number, const char* fmt, va_list ap) {
  if (!(mask & ~D_MODIFIERS & Printer::defSelectMask())) return;
  Printer printer = Printer::defPrinter();
  if (!printer->selects(mask)) return;
  std::string header, text;
  if (!build(mask, set, number, fmt, ap, header, text)) return;
  if (ExternDprintfRoutine && ExternDprintfBuffer) {
    MutexLock l(g_externMu);
    if (!header.empty()) externPiece(header);
    externPiece(text);
    return;
  }
  header += text;
  printer->print(mask, header.data(), static_cast<int>(header.size()));
}

int toBuf(string& out, uint64_t mask, int set, int number, const char* fmt, va_list ap) {
  std::string header, text;
  if (!build(mask, set, number, fmt, ap, header, text)) {
    out = "";
    return -1;
  }
  header += text;
  out = string(header.data(), static_cast<int>(header.size()));
  return out.length();
}

// Fatal errors and error explanations reach the logs once this layer is linked in.
void reportExcept(const char* line) {
  dprintfx(D_ALWAYS, "%s", line);
  NorvoErrorLog("EXCEPTION", "qvexcept", 0, "", "%s", line);
  Printer::defPrinter()->flushPrint();
}

void logSink(uint64_t mask, const char* text) { dprintfx(mask, "%s", text); }

// fork() copies only the calling thread: a lock another thread held at that moment would stay
// held in the child for ever, and the child's first line would wait on it. The handlers hold
// every lock a line takes across the fork, in the order a line takes them.
void forkPrepare() NO_THREAD_SAFETY_ANALYSIS {
  g_externMu.lock();
  Printer::lockForFork();
}
void forkRelease() NO_THREAD_SAFETY_ANALYSIS {
  Printer::unlockAfterFork();
  g_externMu.unlock();
}
void forkChild() NO_THREAD_SAFETY_ANALYSIS {
  Printer::unlockInForkChild();
  g_externMu.unlock();
}

struct InstallHooks {
  InstallHooks() {
    qvexcept_set_reporter(reportExcept);
    qv_set_log_sink(logSink);
    pthread_atfork(forkPrepare, forkRelease, forkChild);
  }
} g_installHooks;
}  // namespace

void vdprintfx(uint64_t mask, int set, int number, const char* fmt, va_list ap) { emit(mask, set, number, fmt, ap); }

void dprintfx(uint64_t mask, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(mask & ~D_NLS, 0, 0, fmt, ap);
  va_end(ap);
}

void dprintfx(uint64_t low, int high, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(twoWords(low, high) & ~D_NLS, 0, 0, fmt, ap);
  va_end(ap);
}

void dprintfx(uint64_t mask, int set, int number, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(mask, set, number, fmt, ap);
  va_end(ap);
}

int dprintfToBuf(string& out, uint64_t mask, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = toBuf(out, mask & ~D_NLS, 0, 0, fmt, ap);
  va_end(ap);
  return n;
}

int dprintfToBuf(string& out, uint64_t mask, int set, int number, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = toBuf(out, mask, set, number, fmt, ap);
  va_end(ap);
  return n;
}

bool dprintf_flag_is_set(uint64_t mask, int high) {
  const uint64_t both = twoWords(mask, high);
  if (!(both & ~D_MODIFIERS & Printer::defSelectMask())) return false;
  return Printer::defPrinter()->selects(both);
}

// Set once at start-up, before threads; the array lives as long as the process.
const char* dprintf_command() { return g_command; }

void dprintf_set_command(const char* program) {
  MutexLock l(g_commandMu);
  std::snprintf(g_command, sizeof g_command, "%s", program ? program : "");
}

std::string dprintf_format_header(const char* fmt) { return fmt != nullptr ? formatHeader(fmt) : std::string(); }
