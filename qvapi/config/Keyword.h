// The keyword registry (keywords.def) as a lookup table: which keywords exist, where they may be
// written, what type their values have and their built-in defaults. Every default in the system
// comes from this table, so tests and listings never carry copies.
//
// Thread safety: immutable after static initialisation; safe from any thread.
#ifndef QV_CONFIG_KEYWORD_H
#define QV_CONFIG_KEYWORD_H

#include <cstdint>
#include <vector>

#include "lib/string.h"

namespace Keyword {

enum Type { String, Int, Float, Bool, List, Expr, Refused };

// Where a keyword may be written: the configuration file, or a stanza of the administration file.
enum Scope : unsigned {
  CFG = 1u << 0,
  MACHINE = 1u << 1,
  CLASS = 1u << 2,
  USER = 1u << 3,
  GROUP = 1u << 4,
  ADAPTER = 1u << 5,
  CLUSTER = 1u << 6,
  SUBSTANZA = 1u << 7,  // the class-user substanza of a class stanza
};

struct Info {
  const char* name;  // the fixed spelling
  unsigned scopes;
  Type type;
  const char* defaultValue;
  const char* readers;
};

// The row for name (case ignored; a "[subscript]" suffix is ignored), or null when unknown.
const Info* find(const char* name);
// The built-in default of name, or "" when the keyword is unknown or has none.
const char* defaultOf(const char* name);
// Every row, in table order; count() rows.
const Info* table();
int count();

// Whether text is a valid value of type t ("" is valid for every type: it means "not set").
// On failure why names what was expected.
bool valueFits(Type t, const char* text, string* why);

// Boolean spelling: true/yes/on/1 and false/no/off/0, case ignored. Returns 1, 0 or -1 (neither).
int boolValue(const char* text);
// Whole-text integer (optional sign); false when text is not one or does not fit in 64 bits.
bool intValue(const char* text, int64_t* out);
// The words of a list value: blanks, tabs and commas separate them, empty words are dropped.
std::vector<string> listWords(const char* text);

const char* typeName(Type t);

}  // namespace Keyword

#endif
