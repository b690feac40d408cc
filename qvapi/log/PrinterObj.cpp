#include "qvapi/log/PrinterObj.h"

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
  size_t n = std::fwrite(text, 1, static_cast<size_t>(len), fp);
  std::fflush(fp);
  return n == static_cast<size_t>(len) ? len : -1;
}

int PrinterObj::flushPrint() {
  FILE* fp = get_fp();
  return fp && std::fflush(fp) == 0 ? 0 : -1;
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
  // A buffer larger than any line, so each line leaves in one write.
  std::setvbuf(fp_, nullptr, _IOFBF, 1 << 16);
  std::fseek(fp_, 0, SEEK_END);
  size_ = std::ftell(fp_);
  if (size_ < 0) size_ = 0;
  return 0;
}

void PrinterToFile::close() {
  if (fp_) std::fclose(fp_);
  fp_ = nullptr;
}

int PrinterToFile::write(const char* text, int len) {
  if (!fp_ && open() < 0) return -1;
  int n = PrinterObj::write(text, len);
  if (n > 0) size_ += n;
  return n;
}
