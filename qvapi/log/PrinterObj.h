// Destinations of log lines. A PrinterObj receives finished lines (header and text) from a
// QvPrinter and writes each with one call, so lines from different threads never mix.
//
// Thread safety: needs external locking; QvPrinter calls every operation under its printer
// lock.
#ifndef QV_LOG_PRINTEROBJ_H
#define QV_LOG_PRINTEROBJ_H

#include <cstdio>
#include <deque>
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
  virtual int flushPrint();

  // While disabled, lines wait in a queue; enabling writes them out in order.
  void disablePrint() { disabled_ = true; }
  void enablePrint();
  bool printDisabled() const { return disabled_; }
  // Writes the queued lines; returns how many were written.
  int dequeueMsgList();
  // Lines dropped because the queue was full.
  long droppedLines() const { return dropped_; }

 protected:
  // Writes text to the destination; the default writes to get_fp() and flushes.
  virtual int write(const char* text, int len);

 private:
  bool disabled_ = false;
  std::deque<std::string> queued_;
  long dropped_ = 0;
};

// A log file, opened for appending (or truncated when asked).
class PrinterToFile : public PrinterObj {
 public:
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

  string path_;
  bool truncate_;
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
