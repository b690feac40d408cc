/*
 * Splits and copies word lists, formats limits and byte amounts, and resolves host and job
 * identifier lists. The formatting calls are thin fronts for abbreviated(), oneTime() and
 * oneBytes(), so pairs and single limits print alike. get_hosts() and get_procs() both send their
 * names through resolveHost(), which tries the known machines before it falls back to the name
 * service or plain lower case. Lists are allocated zeroed with one spare entry, so a partly built
 * list already has its end mark and can be released on failure.
 */
#include "qvapi/api/Helpers.h"

#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvapi/api/Calls.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/hostname.h"

namespace {

constexpr int64_t kUnlimited = INT64_MAX;

// A newline is no blank here, so trimming and word splitting keep it as part of the text.
bool blank(char c) { return c == ' ' || c == '\t'; }

// text[from, to) without its blanks, as a new malloc'ed text; null when nothing is left.
char* trimmedCopy(const char* from, const char* to) {
  while (from < to && blank(*from)) from++;
  while (to > from && blank(to[-1])) to--;
  // Null tells get_keyword_value_pair() that a part was empty or held nothing but blanks.
  if (from == to) return nullptr;
  return strndup(from, static_cast<size_t>(to - from));
}

// Divides by 1024 until the number is below 1024, counting the units passed: 1536 becomes 1.5 with
// unit 1, is printed as "1.500" and ends as "1.5 kb". The two special values must be tested first,
// as they are not amounts.
string abbreviated(int64_t bytes, int decimals) {
  if (bytes == kUnlimited) return "unlimited";
  if (bytes < 0) return "undefined";
  static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
  double v = static_cast<double>(bytes);
  int unit = 0;
  // The bound on unit keeps the index inside kUnits, whose last entry is 6.
  while (v >= 1024.0 && unit < 6) {
    v /= 1024.0;
    unit++;
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", unit == 0 ? 0 : decimals, v);
  // Trailing zeros (and a bare point) say nothing.
  if (strchr(buf, '.') != nullptr) {
    // The test for a point protects whole numbers: "100" keeps its zeros, while "2.000" loses its
    // three zeros and then the point.
    size_t n = strlen(buf);
    while (n > 0 && buf[n - 1] == '0') buf[--n] = '\0';
    if (n > 0 && buf[n - 1] == '.') buf[--n] = '\0';
  }
  return string(buf) + " " + kUnits[unit];
}

// Hours are not folded into days and may take more than two digits. For 7265 the parts are 7265 /
// 3600 = 2, 121 % 60 = 1 and 7265 % 60 = 5, giving "02:01:05 (7265 seconds)".
string oneTime(int64_t s) {
  if (s == kUnlimited) return "unlimited";
  if (s < 0) return "undefined";
  char buf[64];
  snprintf(buf, sizeof buf, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 " (%" PRId64 " seconds)", s / 3600, s / 60 % 60,
           s % 60, s);
  return buf;
}

string oneBytes(int64_t b) {
  // The special words are printed without a byte count after them.
  if (b == kUnlimited || b < 0) return abbreviated(b, 3);
  char buf[48];
  snprintf(buf, sizeof buf, " (%" PRId64 " bytes)", b);
  return abbreviated(b, 3) + buf;
}

}  // namespace

int preemptMethodEnum(const char* word) {
  // The position in this table is the returned number, so the order must stay as it is, and the
  // loop bound must match the table's length.
  static const char* const kWords[] = {"su", "vc", "rm", "sh", "uh"};
  if (word == nullptr) return -1;
  for (int i = 0; i < 5; i++)
    if (strcasecmp(word, kWords[i]) == 0) return i;
  return -1;
}

int get_keyword_value_pair(const char* word, char** keyword, char** value) {
  if (word == nullptr || keyword == nullptr || value == nullptr) return -1;
  // The first "=" splits the word and later ones belong to the value: "x==y" gives "x" and "=y".
  const char* eq = strchr(word, '=');
  if (eq == nullptr) return -1;
  char* k = trimmedCopy(word, eq);
  char* v = trimmedCopy(eq + 1, word + strlen(word));
  // One part may have been allocated although the other is empty, so both are freed; free accepts
  // null. The caller's pointers are written on success alone.
  if (k == nullptr || v == nullptr) {
    free(k);
    free(v);
    return -1;
  }
  *keyword = k;
  *value = v;
  return 0;
}

int mkargv(char* text, char** argv, int max) {
  if (argv == nullptr || max < 1) return -1;
  argv[0] = nullptr;
  if (text == nullptr) return 0;
  int n = 0;
  char* p = text;
  for (;;) {
    while (blank(*p)) p++;
    if (*p == '\0') break;
    // The last slot is kept for the null. The test stands after blanks are skipped and a further
    // word is found, so trailing blanks do not count: with max 4, "a b c " fits and "a b c d" is
    // refused. By then text has already been cut in place.
    if (n >= max - 1) {
      argv[0] = nullptr;
      return -1;
    }
    argv[n++] = p;
    while (*p != '\0' && !blank(*p)) p++;
    // The last word ends at the text's own terminator; stepping past it would read beyond the
    // text.
    if (*p == '\0') break;
    *p++ = '\0';
  }
  argv[n] = nullptr;
  return n;
}

char** get_strings(char** list) {
  if (list == nullptr) return nullptr;
  size_t n = 0;
  while (list[n] != nullptr) n++;
  char** out = static_cast<char**>(calloc(n + 1, sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < n; i++) out[i] = strdup(list[i]);
  return out;
}

int IsAValidConsumableResourceName(const char* name) {
  if (name == nullptr || !isalpha(static_cast<unsigned char>(name[0]))) return 0;
  size_t n = 0;
  for (const char* p = name; *p != '\0'; p++, n++) {
    // The cast matters because isalnum is undefined for negative char values.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '_') return 0;
  }
  // The length is counted along the way and judged at the end, so exactly 64 characters still
  // pass.
  return n <= 64 ? 1 : 0;
}

string AbbreviatedByteFormat2(int64_t bytes) { return abbreviated(bytes, 3); }
string AbbreviatedByteFormat3(int64_t bytes) { return abbreviated(bytes, 1); }

string FormatTimeLimits(int64_t hard, int64_t soft) { return oneTime(hard) + ", " + oneTime(soft); }
string FormatByteLimits(int64_t hard, int64_t soft) { return oneBytes(hard) + ", " + oneBytes(soft); }
string FormatTimeLimit(int64_t seconds) { return oneTime(seconds); }
string FormatByteLimit(int64_t bytes) { return oneBytes(bytes); }

int AdjustSoftLimit64(int64_t hard, int64_t* soft) {
  // A negative hard limit sets no bound, so soft is left alone.
  if (soft == nullptr || hard < 0) return 0;
  // A negative soft limit counts as not set and takes the hard value: hard 100 turns both -1 and
  // 150 into 100.
  if (*soft >= 0 && *soft <= hard) return 0;
  *soft = hard;
  return 1;
}

int AdjustSoftLimit32(int hard, int* soft) {
  if (soft == nullptr) return 0;
  // Works on a widened copy. The result is either the old soft value or hard, both ints, so
  // narrowing it back loses nothing.
  int64_t s = *soft;
  const int changed = AdjustSoftLimit64(hard, &s);
  *soft = static_cast<int>(s);
  return changed;
}

namespace {

// The machine a word names: the listed name it equals, or the one listed name whose first
// dotted part it equals; "" when none (or several share that part).
string listedMachine(const char* word, char** machines) {
  if (machines == nullptr) return string();
  const size_t len = std::strlen(word);
  const char* shortMatch = nullptr;
  int shortMatches = 0;
  for (char** m = machines; *m != nullptr; ++m) {
    // A full match wins at once, even when several short matches were counted before it.
    if (strcasecmp(*m, word) == 0) return string(*m);
    const char* dot = std::strchr(*m, '.');
    // Comparing the length up to the dot first keeps "node" from matching "node1.example.org". A
    // listed name without a dot can match in full only.
    if (dot != nullptr && size_t(dot - *m) == len && strncasecmp(*m, word, len) == 0) {
      shortMatch = *m;
      ++shortMatches;
    }
  }
  return shortMatches == 1 ? string(shortMatch) : string();
}

string resolveHost(const char* word, char** machines, int nameService) {
  string name(word);
  name.strip();
  // The machine list goes first, so a known machine keeps its listed spelling and the name service
  // setting does not matter for it.
  string listed = listedMachine(name.c_str(), machines);
  if (listed.length() > 0) return listed;
  if (nameService != 0) {
    adjustHostName(name);
  } else {
    std::string lower(name.c_str());
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    name = string(lower.c_str());
  }
  return name;
}

}  // namespace

char** get_hosts(char** words, char** machines, int nameService) {
  if (words == nullptr) return nullptr;
  size_t n = 0;
  while (words[n] != nullptr) ++n;
  char** out = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    out[i] = strdup(resolveHost(words[i], machines, nameService).c_str());
    // The entry that failed is null and so ends the partial list handed to free_strings.
    if (out[i] == nullptr) {
      free_strings(out);
      return nullptr;
    }
  }
  return out;
}

PROC_ID* get_procs(char** words, char** machines, int nameService, const char** bad) {
  if (bad != nullptr) *bad = nullptr;
  if (words == nullptr) return nullptr;
  size_t n = 0;
  while (words[n] != nullptr) ++n;
  // The zeroed spare entry has job_number 0, the mark by which free_procs() and callers find the
  // end.
  PROC_ID* out = static_cast<PROC_ID*>(std::calloc(n + 1, sizeof(PROC_ID)));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PROC_ID* id = ConvertToProcId(words[i]);
    if (id == nullptr) {
      // Points at the caller's own word, not at a copy, so it needs no freeing and lives as long
      // as words does.
      if (bad != nullptr) *bad = words[i];
      // Entry i is still zero here, so the entries before it are released and the walk stops
      // there.
      free_procs(out);
      return nullptr;
    }
    out[i].job_number = id->job_number;
    out[i].step_number = id->step_number;
    // The host is replaced by its resolved form in a new text, so the identifier's own host and
    // struct are both freed below.
    out[i].host = strdup(resolveHost(id->host, machines, nameService).c_str());
    std::free(id->host);
    std::free(id);
    if (out[i].host == nullptr) {
      free_procs(out);
      return nullptr;
    }
  }
  return out;
}

void free_procs(PROC_ID* procs) {
  if (procs == nullptr) return;
  // The walk is steered by job_number, not by host, so an entry whose host is null does not end it
  // early.
  for (PROC_ID* p = procs; p->job_number != 0; ++p) std::free(p->host);
  std::free(procs);
}

int nls_verify_string(const char*, const char* word) {
  if (word == nullptr) return 0;
  int bad = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(word); *c != 0; ++c) {
    if (*c <= 0x7F) continue;
    // Counts the lead byte, and the loop below then skips its continuation bytes: e2 82 ac adds
    // one. A continuation byte with no lead before it adds one by itself. The terminator is no
    // continuation byte, so a sequence cut short cannot carry the loop past the end.
    ++bad;
    // The continuation bytes of a UTF-8 sequence belong to the character just counted.
    if (*c >= 0xC0) {
      while ((c[1] & 0xC0) == 0x80) ++c;
    }
  }
  return bad;
}

// A null separator joins the strings directly. The limit counts characters of text, with no room
// reserved for a terminator.
string VectorStringToChar4(const std::vector<string>& v, const char* separator, int limit) {
  string joined;
  const int sepLength = separator != nullptr ? static_cast<int>(strlen(separator)) : 0;
  for (size_t i = 0; i < v.size(); i++) {
    const int more = (i > 0 ? sepLength : 0) + v[i].length();
    // Ends the join rather than skipping one string, so the result is an unbroken run from the
    // start of v.
    if (joined.length() + more > limit) break;
    if (i > 0 && sepLength > 0) joined += separator;
    joined += v[i];
  }
  return joined;
}
