// Small helper calls of the public interface used by the commands: word lists, keyword
// assignments, preemption method words, resource names and the printed forms of limits and
// byte amounts.
//
// Thread safety: reentrant; each call works on its arguments alone.
#ifndef QV_API_HELPERS_H
#define QV_API_HELPERS_H

#include <cstdint>
#include <vector>

#include "lib/string.h"

struct PROC_ID;

// The preemption method of a word, ignoring case: "su" 0 (suspend), "vc" 1 (vacate), "rm" 2
// (remove), "sh" 3 (system hold), "uh" 4 (user hold); -1 for any other word or null.
int preemptMethodEnum(const char* word);

// Splits "keyword=value" (blanks around either part dropped) into two new malloc'ed texts the
// caller frees. 0, or -1 (nothing allocated) when there is no "=" or either part is empty.
int get_keyword_value_pair(const char* word, char** keyword, char** value);

// Splits text in place at blanks and tabs into at most max-1 words; argv gets pointers into
// text and a null after the last. Returns the word count, or -1 when text holds more words
// than fit (argv then holds none: a request is never cut short silently).
int mkargv(char* text, char** argv, int max);

// A new null-terminated copy of a null-terminated list (each text malloc'ed; free it with
// free_strings). Null for a null list.
char** get_strings(char** list);

// 1 when name can be a consumable resource: a letter first, then letters, digits and "_",
// at most 64 characters; else 0.
int IsAValidConsumableResourceName(const char* name);

// Byte amounts in the largest unit that keeps the number at least 1: "512 b", "1.5 kb",
// "2 gb". Form 2 keeps up to three decimals, form 3 up to one. INT64_MAX is "unlimited", a
// negative amount "undefined".
string AbbreviatedByteFormat2(int64_t bytes);
string AbbreviatedByteFormat3(int64_t bytes);

// A limit pair as the class and job listings print it: "hard, soft". Time limits as
// [[hh:]mm:]ss with the seconds after it ("01:00:00 (3600 seconds)"); byte limits by
// AbbreviatedByteFormat2 with the byte count after it ("2 mb (2097152 bytes)"). INT64_MAX is
// "unlimited" and -1 "undefined".
string FormatTimeLimits(int64_t hard, int64_t soft);
string FormatByteLimits(int64_t hard, int64_t soft);
// One limit of the pair, in the same form.
string FormatTimeLimit(int64_t seconds);
string FormatByteLimit(int64_t bytes);

// A soft limit may not exceed its hard limit, and a soft limit not set follows the hard one:
// soft is set to hard in either case. Returns 1 when soft changed, else 0.
int AdjustSoftLimit64(int64_t hard, int64_t* soft);
int AdjustSoftLimit32(int hard, int* soft);

// Host names for a null-terminated word list, in order, as a new null-terminated list (free
// it with free_strings). machines (null-terminated, may be null) are the names of the known
// machines: a word naming one of them, in full or by its first dotted part when only one
// machine has that part, becomes that machine's name as listed. Any other word is blank-
// stripped and lower-cased and, when nameService is non-zero, qualified with the local
// domain (adjustHostName). Null for a null word list; an empty word list gives an empty list.
char** get_hosts(char** words, char** machines, int nameService);

// Job and step identifiers ([host.]job[.step], ConvertToProcId) for a null-terminated word
// list, as a new array ended by an entry whose job_number is 0 (free it with free_procs).
// Host parts are resolved against machines as get_hosts does. Null for a null list or when
// any word is no identifier (*bad, when given, then points at that word).
PROC_ID* get_procs(char** words, char** machines, int nameService, const char** bad = nullptr);
// Frees an array of get_procs and its host texts; null is accepted.
void free_procs(PROC_ID* procs);

// The strings of v in order, separator between two of them, in at most limit characters: a
// string that would take the text past limit (with its separator) ends the join, and nothing
// after it is added. An empty vector gives "".
string VectorStringToChar4(const std::vector<string>& v, const char* separator, int limit);

// The number of characters of word outside ASCII; a multi-byte UTF-8 sequence counts once.
// 0 for null or a plain text.
// program names the caller; the check prints nothing (the caller reports).
int nls_verify_string(const char* program, const char* word);

#endif
