#include "qorva_monitor/core/XqDprintf.h"

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvapi/log/Catalog.h"
#include "qvapi/log/dprintf.h"

XqDebugFlags DebugFlags = {static_cast<uint32_t>(D_ALWAYS), 0};
FILE* DebugFP = nullptr;

namespace {
// The time stamp's catalogue entry and its default.
constexpr int kStampSet = 32;
constexpr int kStampNumber = 1;
constexpr const char* kStampFormat = "%m/%d %02H:%02M:%02S";

// The output routine's buffer: never smaller than the library's fixed size (its dprintfx cuts
// pieces there), grown when one of ours is longer.
std::vector<char>& outputBuffer() {
  static std::vector<char> buffer(QV_DPRINTF_BUFFER_SIZE);
  return buffer;
}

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

void emit(const std::string& piece) {
  if (ExternDprintfRoutine != nullptr && ExternDprintfBuffer != nullptr) {
    std::vector<char>& buf = outputBuffer();
    size_t n = piece.size();
    if (ExternDprintfBuffer == buf.data()) {
      if (n + 1 > buf.size()) {
        buf.resize(n + 1);
        ExternDprintfBuffer = buf.data();
      }
    } else if (n > static_cast<size_t>(QV_DPRINTF_BUFFER_SIZE - 1)) {
      // A buffer someone else installed is only known to hold the library's size.
      n = QV_DPRINTF_BUFFER_SIZE - 1;
    }
    std::memcpy(ExternDprintfBuffer, piece.data(), n);
    ExternDprintfBuffer[n] = '\0';
    ExternDprintfRoutine(ExternDprintfBuffer);
    return;
  }
  FILE* fp = DebugFP != nullptr ? DebugFP : stderr;
  std::fwrite(piece.data(), 1, piece.size(), fp);
  std::fflush(fp);
}
}  // namespace

namespace {
// One call: the mask test, the signal block, the two pieces. fmt is the default text of
// (set, number) when catalogued.
void print(uint32_t lo, uint32_t hi, bool catalogued, int set, int number, const char* fmt, va_list ap) {
  if ((lo & DebugFlags.low) == 0 && (hi & DebugFlags.high) == 0) return;

  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGHUP);
  sigdelset(&all, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &all, &old);

  const Catalog& cat = Catalog::standard();
  const char* stampFormat = kStampFormat;
  if (catalogued) {
    fmt = cat.message(set, number, fmt);
    stampFormat = cat.get(kStampSet, kStampNumber, kStampFormat);
  }
  if (fmt == nullptr) fmt = "";
  if (((lo | DebugFlags.low) & D_NOHEADER) == 0) emit(dprintf_format_header(stampFormat) + " ");
  std::string text;
  if (vformat(text, fmt, ap)) emit(text);

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
}  // namespace

void vxqorva_dprintf(int low, int high, va_list ap) {
  const uint32_t lo = static_cast<uint32_t>(low);
  if ((lo & D_NLS) == 0) {
    const char* fmt = va_arg(ap, const char*);
    print(lo, static_cast<uint32_t>(high), false, 0, 0, fmt, ap);
    return;
  }
  // The catalogue name only names the front end's one catalogue, the process's own.
  (void)va_arg(ap, const char*);
  const int set = va_arg(ap, int);
  const int number = va_arg(ap, int);
  const char* fmt = va_arg(ap, const char*);
  print(lo, static_cast<uint32_t>(high), true, set, number, fmt, ap);
}

void xqorva_dprintf(int low, int high, ...) {
  va_list ap;
  va_start(ap, high);
  vxqorva_dprintf(low, high, ap);
  va_end(ap);
}

void xq_msg(int low, const XqMessage* m, ...) {
  va_list ap;
  va_start(ap, m);
  print(static_cast<uint32_t>(low) | static_cast<uint32_t>(D_NLS), 0, true, m->set, m->number, m->text, ap);
  va_end(ap);
}

const char* xq_program_name() {
  const char* name = dprintf_command();
  return name != nullptr && *name ? name : "xqorva";
}

void xq_set_output_routine(void (*routine)(char* piece)) {
  ExternDprintfRoutine = routine;
  ExternDprintfBuffer = routine != nullptr ? outputBuffer().data() : nullptr;
}
