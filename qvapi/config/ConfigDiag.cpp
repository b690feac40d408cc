/*
 * Formats a diagnostic as one line without a newline; the two forms differ only in the word error
 * or warning.
 */
#include "qvapi/config/ConfigDiag.h"

string ConfigDiag::errorLine(const char* program) const {
  string out;
  out.sprintf("%s: configuration error in %s, line %d: %s", program, file.c_str(), line, text.c_str());
  return out;
}

string ConfigDiag::warningLine(const char* program) const {
  string out;
  out.sprintf("%s: configuration warning in %s, line %d: %s", program, file.c_str(), line, text.c_str());
  return out;
}
