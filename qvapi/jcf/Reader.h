// Reading a job command file into its statements.
//
// A statement is a line "# @ keyword = value" (any blanks around "#", "@" and "="); "# @ queue"
// closes a step; other "#" lines are comments; every other line is a script line. A statement
// ending in "\" continues on the next line, whose leading "# @" is dropped. NQS job scripts
// carry their settings as "#QSUB -option value" lines instead.
//
// Thread safety: the functions are reentrant; a FILE is used by one caller at a time.
#ifndef QV_JCF_READER_H
#define QV_JCF_READER_H

#include <cstdio>
#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/jcf/JcfError.h"

// File kinds type_of_input_file tells apart.
enum JcfFileKind : int {
  JCF_KIND_QORVANE = 0,  // "# @ keyword = value"
  JCF_KIND_TOVLAN = 1,   // the foreign job file format: "#@keyword = value", same keywords
  JCF_KIND_NQS = 2,      // "#QSUB -option value"
};

struct JcfStatement {
  string keyword;  // as written (NQS: the option, "-o")
  string value;    // trimmed; empty for a queue statement
  int line = 0;    // 1-based line where the statement starts
  bool queue = false;
};

struct JcfFile {
  int kind = JCF_KIND_QORVANE;
  std::vector<JcfStatement> statements;
  std::vector<string> script;  // the lines that are neither statements nor comments
};

// Reads one line of any length into line, without its line end. Returns its length, or -1 at
// the end of the file when nothing was read.
int qv_getline(FILE* f, string& line);

// 1 when line is a comment: its first non-blank character is "#" and it is neither a statement
// ("# @", "#@") nor an NQS option line ("#QSUB"). 0 otherwise (blank lines included).
int ckcommentln(const char* line);

// The kind of the file, decided by its first statement line; JCF_KIND_QORVANE when it has
// none. Rewinds the file before returning.
int type_of_input_file(FILE* f);

// The longest statement (continuation lines joined) the parser takes, in bytes. No keyword
// value needs more (an argument word the kernel takes is at most 128 KiB, a path 4 KiB); a
// longer statement is a bad statement of its first line.
constexpr int kJcfMaxStatement = 131072;

// Splits the file (read from its current position) into statements and script lines. Every
// malformed statement is recorded in errors against path and its line; reading goes on so that
// all of them are reported. Returns 0, or -1 when errors were recorded.
int read_statements(FILE* f, int kind, const char* path, JcfFile& out, JcfErrors& errors);

// The flat keyword/value list of the builder: keyword, value, keyword, value, ..., then one
// empty keyword. A queue statement has an empty value slot. Null when the file cannot be read
// or holds a malformed statement. flags is reserved (0).
std::unique_ptr<std::vector<string>> read_tovlan_file(FILE* f, int kind, int flags);
std::unique_ptr<std::vector<string>> read_nqs_file(FILE* f, int flags);

#endif
