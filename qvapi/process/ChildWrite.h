// Messages from a forked child before exec: write(2) only.
//
// Between fork and exec a child of a multi-threaded daemon must not log (the printer's lock
// may have been held by another thread at the fork) or allocate. These helpers format a
// message from static texts and numbers on the stack and write it with one write(2) call.
//
// Thread safety: async-signal-safe; no shared state.
#ifndef QV_PROCESS_CHILDWRITE_H
#define QV_PROCESS_CHILDWRITE_H

// Writes the concatenation of the parts to fd: each part is a text (nullptr ends the
// list). Cut at 1024 bytes. Returns what write(2) returned.
int childWrite(int fd, const char* a, const char* b = nullptr, const char* c = nullptr, const char* d = nullptr,
               const char* e = nullptr, const char* f = nullptr);

// Writes all of text to fd, going on after a partial write or an interrupted one; nothing
// for fd < 0 or a null text. 0 when all was written, -1 when write(2) failed (errno kept).
int childWriteAll(int fd, const char* text);

// Formats v in decimal into buf (at least 24 bytes) and returns buf.
const char* childNumber(long v, char* buf);

#endif
