// The trace and message calls every program uses.
//
// dprintfx(mask, fmt, ...) prints fmt (printf form; positional "%1$s" arguments allowed) to the
// default printer when the mask, less its modifier bits, shares a bit with the printer's
// flags. D_ALWAYS always prints. Unless D_NOHEADER is in the mask each line starts with the
// moment of the call ("mm/dd hh:mm:ss ").
//
// dprintfx(mask, set, number, fmt, ...) is the catalogue form: with D_NLS in the mask the
// catalogue's text for (set, number) replaces fmt when the catalogue has one; fmt is the
// default text.
//
// Thread safety: thread-safe; each line is written in one piece under the printer's lock.
#ifndef QV_LOG_DPRINTF_H
#define QV_LOG_DPRINTF_H

#include <cstdarg>
#include <cstdint>
#include <string>

#include "lib/string.h"
#include "qvapi/base/funclabel.h"  // QV_FUNC, QV_FUNC_NAME: labels for the traces
#include "qvapi/log/debug.h"

void dprintfx(uint64_t mask, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dprintfx(uint64_t mask, int set, int number, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// The two-word form: the mask's low and high 32 bits given apart (high is usually 0).
void dprintfx(uint64_t low, int high, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void vdprintfx(uint64_t mask, int set, int number, const char* fmt, va_list ap);

// Formats into out (replacing its contents) whatever the printer's flags say; the time header
// comes first unless the mask holds D_NOHEADER. The catalogue form takes the catalogue's text
// for (set, number) when the mask holds D_NLS and the catalogue has one. Returns the length.
int dprintfToBuf(string& out, uint64_t mask, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int dprintfToBuf(string& out, uint64_t mask, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The time header for the header format fmt at the current time (qv_time(), local time), as
// every printed line starts with it: %m %d %H %M %S %y %Y with an optional 0 flag and width
// (default "02"), %% a percent, any other text copied; at most 14 characters. Null gives "".
// The front end's printer stamps its message area with it.
std::string dprintf_format_header(const char* fmt);

// Whether a dprintfx call with this mask (low word, high word) would print on the default
// printer.
bool dprintf_flag_is_set(uint64_t mask, int high = 0);

// The program name catalogued messages give as their first argument (set by
// Printer::catalog or dprintf_set_command; "" until then).
const char* dprintf_command();
void dprintf_set_command(const char* program);

// An output routine that takes every selected piece instead of the printers (the front end's
// message area). Each call gets one piece, NUL-terminated, in ExternDprintfBuffer: the time
// header and the message arrive as two pieces. A piece longer than the buffer is cut.
// Both must be set, once, before other threads print.
constexpr int QV_DPRINTF_BUFFER_SIZE = 24832;
extern void (*ExternDprintfRoutine)(char* piece);
extern char* ExternDprintfBuffer;  // at least QV_DPRINTF_BUFFER_SIZE bytes

#endif
