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

#endif
