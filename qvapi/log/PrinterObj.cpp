#include "qvapi/log/PrinterObj.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

int PrinterObj::dprintfx(const char* text, int len) {
  if (!text || len < 0) return -1;
  if (disabled_) {
    if (queued_.size() >= kMaxQueued) {
      queued_.pop_front();
      ++dropped_;
    }
    queued_.emplace_back(text, static_cast<size_t>(len));
    return 0;
  }
  return write(text, len);
}

void PrinterObj::enablePrint() {
  disabled_ = false;
  dequeueMsgList();
}

int PrinterObj::dequeueMsgList() {
  if (disabled_) return 0;
  int n = 0;
  while (!queued_.empty()) {
    std::string line = std::move(queued_.front());
    queued_.pop_front();
    if (write(line.data(), static_cast<int>(line.size())) >= 0) ++n;
  }
  return n;
}

int PrinterObj::write(const char* text, int len) {
  FILE* fp = get_fp();
  if (!fp) return -1;
  const size_t size = static_cast<size_t>(len);
  const size_t buffer = holdCapacity();
  if (buffer != 0 && size >= buffer) {
    // Longer than the stream's buffer, which stdio would send in two pieces: written by
    // itself, after what waits.
    flushPrint();
    for (size_t off = 0; off < size;) {
      ssize_t n = ::write(fileno(fp), text + off, size - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      off += static_cast<size_t>(n);
    }
    return len;
  }
  // Held lines stay below the buffer's size: stdio sends a full buffer by itself, and what
  // did not fit would follow in a second write, a line cut in two.
  const size_t room = held_ ? buffer : 0;
  if (heldBytes_ != 0 && heldBytes_ + size >= room) flushPrint();
  size_t n = std::fwrite(text, 1, size, fp);
  if (heldBytes_ + size < room) {
    heldBytes_ += size;
  } else {
    std::fflush(fp);
    heldBytes_ = 0;
  }
  return n == size ? len : -1;
}

int PrinterObj::flushPrint() {
  heldBytes_ = 0;
  FILE* fp = get_fp();
  return fp && std::fflush(fp) == 0 ? 0 : -1;
}

void PrinterObj::holdOutput(bool on) {
  if (held_ == on) return;
  held_ = on;
  if (!on && heldBytes_ != 0) flushPrint();
}

int PrinterObj::dcopy(const char* path) {
  if (!path) return -1;
  FILE* in = std::fopen(path, "r");
  if (!in) return -1;
  std::vector<char> buf(65536);
  int total = 0;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
    if (write(buf.data(), static_cast<int>(n)) < 0) {
      total = -1;
      break;
    }
    total += static_cast<int>(n);
  }
  if (std::ferror(in)) total = -1;
  std::fclose(in);
  return total;
}

PrinterToFile::PrinterToFile(const char* path, bool truncate) : path_(path), truncate_(truncate) {}

PrinterToFile::~PrinterToFile() { close(); }

int PrinterToFile::open() {
  close();
  fp_ = std::fopen(path_.c_str(), truncate_ ? "w" : "a");
  if (!fp_) return -1;
  // The buffer is given: without one stdio takes the file system's block size (4 KB) whatever
  // size is asked, and sends a longer run of lines, or a long line, in pieces.
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferBytes);
  std::setvbuf(fp_, buffer_.get(), _IOFBF, kBufferBytes);
  std::fseek(fp_, 0, SEEK_END);
  size_ = std::ftell(fp_);
  if (size_ < 0) size_ = 0;
  return 0;
}

void PrinterToFile::close() {
  // What the buffer holds leaves before the file closes (and the held count starts again).
  flushPrint();
  if (fp_) std::fclose(fp_);
  fp_ = nullptr;
}

int PrinterToFile::write(const char* text, int len) {
  if (!fp_ && open() < 0) return -1;
  int n = PrinterObj::write(text, len);
  if (n > 0) size_ += n;
  return n;
}
