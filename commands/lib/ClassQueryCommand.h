// qvclass: the job classes the central manager knows, one line a class (or every setting of
// each with -l), and the notes on the classes whose slot counts the MAX_STARTERS or MAXJOBS
// limits hold down.
//
// Thread safety: owned by the command's main thread.
#ifndef QV_COMMANDS_CLASSQUERYCOMMAND_H
#define QV_COMMANDS_CLASSQUERYCOMMAND_H

#include <cstdint>

#include "lib/string.h"

// The standard listing's line of one class: the name (15 wide, a longer one cut to 14 and
// "-"), both CPU limits (undefined, abbreviated, or unlimited), the free and maximum slots
// (0 for negative, "9999+" from 10000) and the description (256 wide, cut to 255 and "-").
string FormatClassShortRecord(const char* name, int64_t jobCpu, int64_t procCpu, int freeSlots, int maxSlots,
                              const char* comment);

// text without a leading double quote and, after one, without a trailing one ("" for null).
string RemoveQuotes(const char* text);

// "User " and name right-aligned in width columns, cut at width characters.
string pad_class_user_name(const char* name, int width);

// Runs the whole command and returns its exit status (refusals exit at once).
int qvclassMain(int argc, char** argv);

#endif
