// Destinations of log lines. A PrinterObj receives finished lines (header and text) from a
// QvPrinter and writes each with one call, so lines from different threads never mix.
//
// Held output: a destination whose stream has a buffer of its own (holdCapacity() > 0, a log
// file) can hold lines in that buffer instead of flushing each one. A held line that would not
// fit behind the lines already waiting sends those first, so a line never leaves in two writes
// and another process appending to the same file never lands inside one of ours.
//
// Thread safety: needs external locking; QvPrinter calls every operation under its printer
// lock.
#ifndef QV_LOG_PRINTEROBJ_H
#define QV_LOG_PRINTEROBJ_H

#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "lib/string.h"

class PrinterObj {
 public:
  // Lines held while printing is disabled; beyond this the oldest are dropped (and counted).
  static constexpr size_t kMaxQueued = 4096;

  virtual ~PrinterObj() = default;

  // (Re)opens the destination. Returns 0, or <0 when it cannot be opened.
  virtual int open() { return 0; }
  // Writes one finished piece of text. Returns the bytes written or <0. While printing is
  // disabled the text is queued instead and 0 is returned.
  int dprintfx(const char* text, int len);
  // Appends the contents of the file at path. Returns the bytes copied or <0.
  virtual int dcopy(const char* path);
  virtual const char* getName() const = 0;
  // The stream written to, or null when the destination is closed.
  virtual FILE* get_fp() = 0;
  // Sends what the stream holds. Returns 0, or -1 when there is no stream or it fails.
  virtual int flushPrint();

  // Holds lines in the stream's buffer (on) or flushes each again (off, which also sends what
  // was held). A destination whose holdCapacity() is 0 keeps flushing each line.
  void holdOutput(bool on);
  bool outputHeld() const { return held_; }
  // Bytes written to the stream since it was last flushed.
  size_t heldBytes() const { return heldBytes_; }

  // While disabled, lines wait in a queue; enabling writes them out in order.
  void disablePrint() { disabled_ = true; }
  void enablePrint();
  bool printDisabled() const { return disabled_; }
  // Writes the queued lines; returns how many were written.
  int dequeueMsgList();
  // Lines dropped because the queue was full.
  long droppedLines() const { return dropped_; }

 protected:
  // Writes text to the destination; the default writes to get_fp() and flushes, unless the
  // output is held and the text fits in the stream's buffer beside what waits there.
  virtual int write(const char* text, int len);
  // The bytes the stream's own buffer takes, 0 when its buffering is not known: then lines are
  // never held. A text at least this long is written by itself in one write(2).
  virtual size_t holdCapacity() const { return 0; }

 private:
  bool held_ = false;
  size_t heldBytes_ = 0;
  bool disabled_ = false;
  std::deque<std::string> queued_;
  long dropped_ = 0;
};

// A log file, opened for appending (or truncated when asked).
class PrinterToFile : public PrinterObj {
 public:
  // The stream's buffer: larger than any line, so each line (or a held run of them) leaves in
  // one write.
  static constexpr size_t kBufferBytes = 1 << 16;

  PrinterToFile(const char* path, bool truncate = false);
  ~PrinterToFile() override;

  int open() override;
  const char* getName() const override { return path_.c_str(); }
  FILE* get_fp() override { return fp_; }
  void close();
  // Bytes in the file as far as this printer knows (its size at open plus what it wrote).
  long size() const { return size_; }

 protected:
  int write(const char* text, int len) override;
  size_t holdCapacity() const override { return fp_ != nullptr ? kBufferBytes : 0; }

  string path_;
  bool truncate_;
  std::unique_ptr<char[]> buffer_;  // the stream's buffer, kBufferBytes; outlives fp_
  FILE* fp_ = nullptr;
  long size_ = 0;
};

// Standard output; never closed.
class PrinterToStdout : public PrinterObj {
 public:
  const char* getName() const override { return "stdout"; }
  FILE* get_fp() override { return stdout; }
};

// Standard error; never closed.
class PrinterToStderr : public PrinterObj {
 public:
  const char* getName() const override { return "stderr"; }
  FILE* get_fp() override { return stderr; }
};

#endif
