// One problem found while reading a configuration or administration file, with the file and
// line it belongs to.
//
// Thread safety: a value type; needs external locking when shared.
#ifndef QV_CONFIG_CONFIGDIAG_H
#define QV_CONFIG_CONFIGDIAG_H

#include <vector>

#include "lib/string.h"

struct ConfigDiag {
  string file;
  int line = 0;  // the first physical line of the statement; 0 = the file as a whole
  string text;

  // "<program>: configuration error in <file>, line <n>: <text>"
  string errorLine(const char* program) const;
  // "<program>: configuration warning in <file>, line <n>: <text>"
  string warningLine(const char* program) const;
};

using ConfigDiags = std::vector<ConfigDiag>;

#endif
