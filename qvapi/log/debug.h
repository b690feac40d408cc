// The debug-mask table: one 64-bit mask names every kind of trace. A dprintfx call prints
// when its mask (less the modifier bits D_NOHEADER and D_NLS) shares a bit with a printer's
// flags; D_ALWAYS is in every printer's flags.
//
// Thread safety: constants only.
#ifndef QV_LOG_DEBUG_H
#define QV_LOG_DEBUG_H

#include <cstdint>

constexpr uint64_t D_ALWAYS = 1ull << 0;    // always selected
constexpr uint64_t D_NOHEADER = 1ull << 1;  // modifier: no time stamp before the line
constexpr uint64_t D_TERMLOG = 1ull << 2;
constexpr uint64_t D_DAEMON = 1ull << 3;
constexpr uint64_t D_THREAD = 1ull << 4;  // thread traces
constexpr uint64_t D_LOCKING = 1ull << 5;
constexpr uint64_t D_STREAM = 1ull << 6;
constexpr uint64_t D_NLS = 1ull << 7;  // modifier: catalogue set and number precede the format
constexpr uint64_t D_SYSCALLS = 1ull << 8;
constexpr uint64_t D_CKPT = 1ull << 9;
constexpr uint64_t D_XDR = 1ull << 10;
constexpr uint64_t D_MALLOC = 1ull << 11;
constexpr uint64_t D_LOAD = 1ull << 12;
constexpr uint64_t D_EXPR = 1ull << 13;
constexpr uint64_t D_PROC = 1ull << 14;
constexpr uint64_t D_JOB = 1ull << 15;
constexpr uint64_t D_MACHINE = 1ull << 16;
constexpr uint64_t D_FULLDEBUG = 1ull << 17;
constexpr uint64_t D_FILES = 1ull << 18;
constexpr uint64_t D_STANZAS = 1ull << 19;
// Bit 20 is each program's own bit: every daemon and the front end trace their own work on it.
constexpr uint64_t D_NEGOTIATE = 1ull << 20;
constexpr uint64_t D_SCHEDD = D_NEGOTIATE;
constexpr uint64_t D_STARTD = D_NEGOTIATE;
constexpr uint64_t D_STARTER = D_NEGOTIATE;
constexpr uint64_t D_GUI_DEBUG = D_NEGOTIATE;
constexpr uint64_t D_HIERARCHICAL = 1ull << 21;
constexpr uint64_t D_DEVELOPMENT = 1ull << 22;
constexpr uint64_t D_SWITCH = 1ull << 23;
constexpr uint64_t D_NQS = 1ull << 24;
constexpr uint64_t D_ADAPTER = 1ull << 25;
constexpr uint64_t D_QUEUE = 1ull << 26;
constexpr uint64_t D_KERNEL = 1ull << 27;
constexpr uint64_t D_KVT = 1ull << 28;
constexpr uint64_t D_ACCOUNT = 1ull << 29;
constexpr uint64_t D_DCE = 1ull << 30;
constexpr uint64_t D_SEVERE = 1ull << 31;  // a command's stderr printer
constexpr uint64_t D_RESERVATION = 1ull << 32;
constexpr uint64_t D_REFCOUNT = 1ull << 33;
constexpr uint64_t D_RESOURCE = 1ull << 34;
constexpr uint64_t D_CONVOY = 1ull << 35;  // multicluster
constexpr uint64_t D_PCRED = 1ull << 36;
constexpr uint64_t D_FAIRSHARE = 1ull << 37;
constexpr uint64_t D_AFFINITY = 1ull << 38;        // CPU affinity
constexpr uint64_t D_ACCOUNT_DETAIL = 1ull << 39;  // process table
constexpr uint64_t D_SECURITY = 1ull << 40;
constexpr uint64_t D_SDO = 1ull << 41;

// The modifier bits: they change how a line prints, never whether it prints.
constexpr uint64_t D_MODIFIERS = D_NOHEADER | D_NLS;

// The mask of one debug name ("D_LOCKING" or "LOCKING", any case); 0 when the name is unknown.
uint64_t debug_flag_by_name(const char* name);
// The canonical name of a single bit ("D_LOCKING"); null when no name has that bit.
const char* debug_flag_name(uint64_t bit);

#endif
