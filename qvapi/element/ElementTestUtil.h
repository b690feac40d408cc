// Helpers shared by the element tests: a printer that keeps every log line, hex text of
// encoded bytes, and small record classes with their own attribute tables.
//
// Thread safety: test-only, single-threaded.
#ifndef QV_ELEMENT_ELEMENTTESTUTIL_H
#define QV_ELEMENT_ELEMENTTESTUTIL_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/element/Context.h"
#include "qvapi/element/Factory.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/stream/MemoryStream.h"

namespace element_test {

class CapturePrinter : public PrinterObj {
 public:
  explicit CapturePrinter(std::vector<std::string>* lines) : lines_(lines) {}
  const char* getName() const override { return "capture"; }
  FILE* get_fp() override { return nullptr; }

 protected:
  int write(const char* text, int len) override {
    lines_->emplace_back(text, static_cast<size_t>(len));
    return len;
  }

 private:
  std::vector<std::string>* lines_;
};

// Installs a capturing default printer with the given flags for its lifetime.
class LogCapture {
 public:
  explicit LogCapture(uint64_t flags = D_ALWAYS) {
    printer_ = std::make_shared<QvPrinter>(new CapturePrinter(&lines_), flags);
    Printer::setDefPrinter(Printer(printer_));
  }
  ~LogCapture() { Printer::setDefPrinter(Printer()); }
  void setFlags(uint64_t flags) { printer_->setFlags(flags); }
  // How many captured lines contain text.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  std::shared_ptr<QvPrinter> printer_;
};

// "0000001D 00000003": the bytes in 4-byte groups, upper-case hex.
inline std::string hex(const char* bytes, int len) {
  std::string out;
  char buf[4];
  for (int i = 0; i < len; i++) {
    if (i > 0 && i % 4 == 0) out += ' ';
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  return out;
}
inline std::string hex(const MemoryStream& s) { return hex(s.bytes(), s.size()); }

// Parses "0000001D 00000003" back into bytes.
inline std::vector<char> unhex(const std::string& text) {
  std::vector<char> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Registers a builder for a sub_type and puts the previous one back at the end of the scope.
class FactoryScope {
 public:
  FactoryScope(int subType, Factory::AllocFn fn) : subType_(subType), previous_(Factory::registerAlloc(subType, fn)) {}
  ~FactoryScope() { Factory::registerAlloc(subType_, previous_); }

 private:
  int subType_;
  Factory::AllocFn previous_;
};

}  // namespace element_test

#endif
