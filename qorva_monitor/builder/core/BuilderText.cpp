#include "qorva_monitor/builder/core/BuilderText.h"

#include <cstdarg>
#include <cstdio>

#include "qvapi/log/Catalog.h"

namespace {

std::string vformat(const XqMessage& m, va_list ap) {
  const char* fmt = Catalog::standard().message(m.set, m.number, m.text);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

}  // namespace

std::string builder_format(XqMessage m, ...) {
  va_list ap;
  va_start(ap, m);
  std::string out = vformat(m, ap);
  va_end(ap);
  return out;
}

void builder_print_line(XqMessage m, ...) {
  va_list ap;
  va_start(ap, m);
  std::string text = vformat(m, ap);
  va_end(ap);
  text += '\n';
  // The text is already the catalogue's: printed as it stands (a "%" in an argument is not a
  // conversion), with the time stamp a catalogued message gets.
  xqorva_dprintf(XQ_TEXT, 0, "%s", text.c_str());
}
