// Keyword values of the configuration in force.
//
// Thread safety: thread-safe (each call holds the configuration in force for its duration).
#ifndef QV_CONFIG_PARAM_H
#define QV_CONFIG_PARAM_H

#include "lib/string.h"

// The value of name (case ignored) in out: 1 when the configuration file sets it, 0 when it is
// the keyword's built-in default (also before any configuration is in force), -1 when the
// keyword is unknown and unset (out is then "").
int param(const char* name, string& out);
// The value, or "" when there is none.
string param(const char* name);
// 1 when the value of name equals value without regard to case, else 0.
int param_has_value_ic(const char* name, const char* value);

// The value of name as a whole decimal integer (optional sign); fallback when it has no value
// or its value is not one (or does not fit in an int).
int paramInt(const char* name, int fallback);
// The value of name as a boolean (true/yes/on/1 or false/no/off/0, case ignored); fallback
// when it has no value or its value is neither.
bool paramBool(const char* name, bool fallback);
// The port that keyword names: its value when that is a port number (1 to 65535), else the
// keyword table's default for it (0 for a keyword with none).
int paramPort(const char* keyword);

#endif
