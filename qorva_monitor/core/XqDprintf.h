// The monitor's printer: every user message, catalogued error and trace line of the front end
// goes through xqorva_dprintf. A call prints when its mask shares a bit with DebugFlags (two
// 32-bit words); unlike the library's dprintfx, D_ALWAYS is a flag like any other here, so the
// Debug2 menu can silence user messages too. A printed call emits a time stamp piece (unless
// D_NOHEADER is in the call or in DebugFlags) and then the message piece: to the output routine
// when one is installed (the message area), else to DebugFP.
//
// Call form, as the library's: xqorva_dprintf(low, high, fmt, ...) for an uncatalogued message;
// with D_NLS (0x80) in low, xqorva_dprintf(low, high, catalogue, set, number, fmt, ...), where
// fmt is the text printed when the catalogue has no entry. Texts of the monitor's own catalogue
// sets have symbols (XqMessage, below), printed with xq_msg.
//
// The time stamp piece is the library's line header (dprintf_format_header) for the catalogue's
// header format.
//
// The time stamp piece is the library's line header (dprintf_format_header) in the catalogue's
// header format.
//
// Thread safety: owned by the front end's event thread (the state is plain globals). Signals
// but SIGHUP and SIGQUIT are blocked while a call formats and emits, so a signal handler's
// trace cannot interleave with a message.
#ifndef QV_MONITOR_CORE_XQDPRINTF_H
#define QV_MONITOR_CORE_XQDPRINTF_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "qvapi/log/debug.h"

// The category mask. Starts as D_ALWAYS only.
struct XqDebugFlags {
  uint32_t low;
  uint32_t high;
};
extern XqDebugFlags DebugFlags;

// Where pieces go while no output routine is installed; null means standard error.
extern FILE* DebugFP;

// The call masks the front end uses.
constexpr int XQ_MSG = 0x81;        // catalogued, with time stamp
constexpr int XQ_MSG_NOHDR = 0x83;  // catalogued, without time stamp
constexpr int XQ_TEXT = 0x1;        // uncatalogued, with time stamp
constexpr int XQ_TEXT_NOHDR = 0x3;  // uncatalogued, without time stamp
constexpr int XQ_TRACE = 0x20000;   // trace (D_FULLDEBUG)
constexpr int XQ_TRACE_NOHDR = 0x20002;

// The catalogue the monitor's messages live in.
constexpr const char* XQ_CATALOG = "qorva.cat";

void xqorva_dprintf(int low, int high, ...);
void vxqorva_dprintf(int low, int high, va_list ap);

// Installs the output routine (the message area's appender): it is called once per piece with
// the piece in ExternDprintfBuffer, which from then on is the printer's own buffer, grown to
// fit a longer piece. The library's dprintfx reaches the same routine. Null uninstalls (pieces
// then go to DebugFP, and the library prints through its own printer again).
void xq_set_output_routine(void (*routine)(char* piece));

// A message of the monitor's catalogue sets: the default text compiled in with its number.
struct XqMessage {
  int set;
  int number;
  const char* text;
};
#define QV_MESSAGE(set, number, symbol, text) inline constexpr XqMessage symbol{set, number, text};
#include "qvapi/log/messages/xqorva.def"
#undef QV_MESSAGE

// xqorva_dprintf(low | D_NLS, 0, XQ_CATALOG, m->set, m->number, m->text, ...).
void xq_msg(int low, const XqMessage* m, ...);

// The program name catalogued messages start with: the name the printer was given
// (dprintf_set_command), else "xqorva".
const char* xq_program_name();

#endif
