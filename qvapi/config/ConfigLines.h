// The lexical layer shared by the configuration file and the administration file: turns a file
// into logical lines. A line whose first non-blank character is '#' is a comment, blank lines
// are skipped, and a line ending in '\' continues on the next physical line (the '\' is dropped
// and the pieces are joined with one blank). A continuation at the end of the file is an error.
//
// Thread safety: stateless functions; safe from any thread.
#ifndef QV_CONFIG_CONFIGLINES_H
#define QV_CONFIG_CONFIGLINES_H

#include <vector>

#include "lib/string.h"
#include "qvapi/config/ConfigDiag.h"

struct LogicalLine {
  string text;  // trimmed
  int line;     // first physical line
};

namespace ConfigLines {

// Splits text (the contents of file) into logical lines. Returns 0, or -1 with the problem
// appended to errors (the lines read so far are kept).
int split(const char* text, const char* file, std::vector<LogicalLine>& out, ConfigDiags& errors);

// Reads path whole and splits it. A file that cannot be read is an error at line 0.
int readFile(const char* path, std::vector<LogicalLine>& out, ConfigDiags& errors);

// Trims blanks and tabs at both ends.
string trim(const string& s);
// Splits a list value on blanks and tabs.
std::vector<string> words(const char* text);

}  // namespace ConfigLines

#endif
