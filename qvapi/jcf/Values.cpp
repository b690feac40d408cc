/*
 * Turns the text of job statements into codes, numbers and small structures. Statements made of
 * fixed words go through lookup with a table local to their parser; numbers are trimmed and read
 * by toInt, which the byte, time and range readers build on. The longer forms (network, resources,
 * geometry, shape) walk the text with their own cursor and hand the pieces to those same helpers.
 * Parsers collect their results in locals and store them after the last check, which is what keeps
 * the caller's values intact on a refusal. No state is shared between calls except constant
 * tables.
 */
#include "qvapi/jcf/Values.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "qvapi/model/Step.h"

namespace {

// One row of a lookup table. Several rows may carry the same code, which is how synonyms such as
// "n" and "no" are expressed.
struct Word {
  const char* word;
  int code;
};

// The table's length is deduced from the array reference, so a row can be added without a count or
// an end marker. Null is refused before a string is built from it.
template <size_t N>
int lookup(const char* v, const Word (&table)[N], int* code) {
  if (!v) return -1;
  string t(v);
  t.strip();
  for (const Word& w : table) {
    // The whole word must match, not a prefix: "completed" does not pass for "complete".
    if (strcasecmp(t.c_str(), w.word) == 0) {
      *code = w.code;
      return 0;
    }
  }
  return -1;
}

// An empty run is not a number. Callers rely on this to refuse missing fields, such as the middle
// one of "1::5".
bool isDigits(const char* s, int n) {
  if (n <= 0) return false;
  for (int i = 0; i < n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Decimal digits s[0..n) into *out; false on overflow or a non-digit.
bool toInt(const char* s, int n, int64_t* out) {
  if (!isDigits(s, n)) return false;
  int64_t v = 0;
  for (int i = 0; i < n; ++i) {
    int d = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With v = 922337203685477580 a
    // further digit 7 still fits and gives INT64_MAX, while an 8 lowers the bound to ...579 and is
    // refused.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Null becomes an empty text, which the parsers then refuse through their ordinary checks, so they
// need no null test of their own.
string trimmed(const char* v) {
  string t(v ? v : "");
  t.strip();
  return t;
}

// Splits "a,b" at the first comma; *hasSecond tells whether there was one.
void splitComma(const string& t, string* a, string* b, bool* hasSecond) {
  // Later commas stay in the second part: "1,2,3" gives "1" and "2,3", and the number readers
  // refuse the latter.
  int c = t.find(',');
  if (c < 0) {
    *a = t;
    *b = "";
    *hasSecond = false;
  } else {
    *a = t.substr(0, c);
    *b = t.substr(c + 1);
    // The caller stripped only the outer ends; this removes blanks around the comma, as in "2kb ,
    // 1kb".
    a->strip();
    b->strip();
    *hasSecond = true;
  }
}

// Reads digits, optional blanks and a unit. A sign is refused because the text must begin with a
// digit.
bool byteAmount(const string& t, bool allowUnlimited, int64_t* out) {
  if (allowUnlimited && strcasecmp(t.c_str(), "unlimited") == 0) {
    *out = JCF_UNLIMITED;
    return true;
  }
  const char* s = t.c_str();
  int n = 0;
  while (std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  int64_t v;
  if (!toInt(s, n, &v)) return false;
  string unit(s + n);
  unit.strip();
  // The empty unit makes a bare number a count of bytes. Units must match in full, so "12 parsecs"
  // finds no row and falls through to the refusal.
  static const struct {
    const char* u;
    int64_t mult;
  } kUnits[] = {{"", 1},           {"b", 1},          {"w", 4},         {"kb", 1LL << 10},
                {"mb", 1LL << 20}, {"gb", 1LL << 30}, {"tb", 1LL << 40}};
  for (const auto& u : kUnits) {
    if (strcasecmp(unit.c_str(), u.u) == 0) {
      // Division keeps the test itself from overflowing. For tb the largest count is 8388607, so
      // "9000000000000 tb" is refused.
      if (v > INT64_MAX / u.mult) return false;
      *out = v * u.mult;
      return true;
    }
  }
  return false;
}

// 0 with *out in seconds, -1 for a text that is not a time, -2 for a time longer than
// JCF_LONGEST_TIME_LIMIT (the seconds would not fit, or would read as "unlimited").
int timeAmount(const string& t, int64_t* out) {
  if (strcasecmp(t.c_str(), "unlimited") == 0) {
    *out = JCF_UNLIMITED;
    return 0;
  }
  // Up to three ":"-separated fields, the last of which may carry a fraction.
  string s = t;
  // The fraction is checked, then dropped: "00:01:00.5" is 60 seconds. At least one digit must
  // follow the dot, and a ":" after it is refused, so only the last field can have a fraction.
  int dot = s.find('.');
  if (dot >= 0) {
    if (!isDigits(s.c_str() + dot + 1, s.length() - dot - 1)) return -1;
    s = s.substr(0, dot);
  }
  int64_t fields[3];
  // Overflow is remembered instead of returned at once, because a later field may still be
  // malformed and that must give -1 rather than -2.
  bool overflow = false;
  int nf = 0;
  int start = 0;
  for (;;) {
    int c = s.find(':', start);
    int end = c < 0 ? s.length() : c;
    // The digit test comes first so that a failure of toInt below can only mean overflow. Testing
    // nf here also keeps a fourth field from being written past the array.
    if (nf == 3 || !isDigits(s.c_str() + start, end - start)) return -1;
    if (!toInt(s.c_str() + start, end - start, &fields[nf])) {
      overflow = true;
      // The largest value makes an oversized minutes or seconds field fail the below-60 test
      // later, while an oversized first field ends as -2.
      fields[nf] = INT64_MAX;
    }
    ++nf;
    if (c < 0) break;
    start = c + 1;
  }
  // Each step moves the earlier fields up by a factor of 60: "1:30:00" goes 1, 90, 5400, and "90"
  // alone stays 90.
  int64_t total = 0;
  for (int i = 0; i < nf; ++i) {
    // Minutes and seconds after a ":" must be below 60.
    if (i > 0 && fields[i] >= 60) return -1;
    if (overflow || total > (INT64_MAX - fields[i]) / 60) {
      overflow = true;
      // Goes on to the next field so that the remaining ones still get their range check.
      continue;
    }
    total = total * 60 + fields[i];
  }
  if (overflow || total > JCF_LONGEST_TIME_LIMIT) return -2;
  *out = total;
  return 0;
}

// The amounts' codes: 0, -1 not an amount, -2 (times only) longer than a limit can be.
int amount(const string& t, bool bytes, int64_t* out) {
  if (!bytes) return timeAmount(t, out);
  return byteAmount(t, true, out) ? 0 : -1;
}

int hardSoft(const char* v, bool bytes, int64_t* hard, int64_t* soft) {
  string t = trimmed(v);
  string a, b;
  bool two;
  splitComma(t, &a, &b, &two);
  int64_t h, s;
  const int rh = amount(a, bytes, &h);
  // A missing soft part counts as success here and takes the hard value below, once that is known
  // to be good.
  const int rs = two ? amount(b, bytes, &s) : 0;
  // A value that is no amount at all is the first thing to fix.
  if (rh == -1 || rs == -1) return -1;
  if (rh != 0 || rs != 0) return rh != 0 ? rh : rs;
  if (!two) s = h;
  // "unlimited" is the largest int64_t, so it needs no case of its own: "unlimited,4mb" passes and
  // "4mb,unlimited" is refused.
  if (s > h) return -1;
  *hard = h;
  *soft = s;
  return 0;
}

}  // namespace

int parse_notification(const char* v, int* code) {
  static const Word k[] = {{"always", 0}, {"error", 1}, {"start", 2}, {"never", 3}, {"complete", 4}};
  return lookup(v, k, code);
}

int parse_checkpoint(const char* v, int* code) {
  // Two pairs share a code: user_initiated is stored as yes, and system_initiated as interval. The
  // original word cannot be recovered from the code.
  static const Word k[] = {{"no", 2}, {"yes", 3}, {"interval", 5}, {"user_initiated", 3}, {"system_initiated", 5}};
  return lookup(v, k, code);
}

int parse_hold(const char* v, int* code) {
  static const Word k[] = {{"user", 1}, {"system", 2}, {"usersys", 3}};
  return lookup(v, k, code);
}

int parse_job_type(const char* v, int* stepType) {
  static const Word k[] = {{"serial", 0}, {"parallel", 1}, {"gridframe", 4}};
  return lookup(v, k, stepType);
}

int parse_node_usage(const char* v, int* code) {
  static const Word k[] = {
      {"shared", Step::SHARED}, {"not_shared", Step::NOT_SHARED}, {"slice_not_shared", Step::SLICE_NOT_SHARED}};
  return lookup(v, k, code);
}

int parse_large_page(const char* v, int* code) {
  static const Word k[] = {{"n", 0}, {"no", 0}, {"y", 1}, {"yes", 1}, {"m", 2}, {"mandatory", 2}};
  return lookup(v, k, code);
}

int parse_yes_no(const char* v, int* yes) {
  static const Word k[] = {{"yes", 1}, {"no", 0}};
  return lookup(v, k, yes);
}

int parse_env_copy(const char* v, int* code) {
  static const Word k[] = {{"master", 0}, {"all", 1}};
  return lookup(v, k, code);
}

int parse_gf_connection(const char* v, int* code) {
  static const Word k[] = {{"torus", 1}, {"mesh", 0}, {"prefer_torus", 3}};
  return lookup(v, k, code);
}

int parse_gf_node_mode(const char* v, int* code) {
  static const Word k[] = {{"CO", 0}, {"VN", 1}};
  return lookup(v, k, code);
}

int parse_gf_rotate(const char* v, int* code) {
  static const Word k[] = {{"true", 1}, {"false", 2}};
  return lookup(v, k, code);
}

// Accepts one optional sign, then digits only; both bounds are inclusive. "+5" reads as 5 and
// "--5" is refused, because toInt takes no sign.
int parse_int_range(const char* v, int64_t lo, int64_t hi, int64_t* out) {
  string t = trimmed(v);
  const char* s = t.c_str();
  bool neg = *s == '-';
  if (neg || *s == '+') ++s;
  int64_t x;
  if (!toInt(s, static_cast<int>(std::strlen(s)), &x)) return -1;
  // Cannot overflow: x lies in 0..INT64_MAX at this point.
  if (neg) x = -x;
  if (x < lo || x > hi) return -1;
  *out = x;
  return 0;
}

int parse_node(const char* v, int* min, int* max) {
  string t = trimmed(v);
  string a, b;
  bool two;
  splitComma(t, &a, &b, &two);
  // Covers both an empty value and a lone comma.
  if (a.empty() && b.empty()) return -1;
  // The -1 left in place is what the caller sees for a part not given: "2" yields 2 and -1, ",4"
  // yields -1 and 4.
  int64_t lo = -1, hi = -1;
  if (!a.empty() && parse_int_range(a, 1, INT32_MAX, &lo) != 0) return -1;
  if (two && !b.empty() && parse_int_range(b, 1, INT32_MAX, &hi) != 0) return -1;
  if (two && b.empty()) return -1;  // "2," names a maximum it does not give
  if (lo > 0 && hi > 0 && hi < lo) return -1;
  *min = static_cast<int>(lo);
  *max = static_cast<int>(hi);
  return 0;
}

// An oversized byte amount gives -1 like any other bad text; the -2 result comes from the time
// form alone.
int parse_byte_limit(const char* v, int64_t* hard, int64_t* soft) { return hardSoft(v, true, hard, soft); }
int parse_time_limit(const char* v, int64_t* hard, int64_t* soft) { return hardSoft(v, false, hard, soft); }

int parse_bytes(const char* v, int64_t* out) {
  int64_t x;
  // With unlimited not allowed, that word reaches the digit scan and is refused there.
  if (!byteAmount(trimmed(v), false, &x)) return -1;
  *out = x;
  return 0;
}

// Starts from the broken-down local time of now, overwrites the parts the text gives, and lets
// mktime turn the result into seconds.
int parse_startdate(const char* v, time_t now, time_t* when) {
  string t = trimmed(v);
  string date, clock;
  // A value without a blank is taken as a clock, so a lone "07/04/2025" is refused when its
  // slashes reach the digit check.
  int blank = t.find(' ');
  if (blank < 0) {
    clock = t;
  } else {
    date = t.substr(0, blank);
    clock = t.substr(blank + 1);
    clock.strip();
  }
  struct tm tm {};
  localtime_r(&now, &tm);
  if (!date.empty()) {
    // mm/dd/yy or mm/dd/yyyy
    int64_t f[3];
    int start = 0;
    for (int i = 0; i < 3; ++i) {
      int c = date.find('/', start);
      int end = c < 0 ? date.length() : c;
      // Demands exactly two slashes: one after each of the first two fields and none after the
      // third.
      if ((i < 2 && c < 0) || (i == 2 && c >= 0)) return -1;
      if (!toInt(date.c_str() + start, end - start, &f[i])) return -1;
      // The width is counted in characters, so "7/4/202" is refused instead of being read as the
      // year 202.
      if (i == 2 && end - start != 2 && end - start != 4) return -1;
      start = end + 1;
    }
    int64_t year = f[2];
    // Only a year written with two characters gets a century: "99" becomes 1999 and "03" becomes
    // 2003. "0003" stays 3 and fails the range check.
    if (date.length() - date.rfind('/') - 1 == 2) year += year >= 70 ? 1900 : 2000;
    if (f[0] < 1 || f[0] > 12 || f[1] < 1 || f[1] > 31 || year < 1970 || year > 9999) return -1;
    tm.tm_mon = static_cast<int>(f[0] - 1);
    tm.tm_mday = static_cast<int>(f[1]);
    tm.tm_year = static_cast<int>(year - 1900);
  }
  int64_t c[3] = {0, 0, 0};
  int nc = 0, start = 0;
  for (;;) {
    int k = clock.find(':', start);
    int end = k < 0 ? clock.length() : k;
    // The count is tested first, so toInt never writes past c[2]. One or two digits are accepted,
    // so "9:5" means 09:05.
    if (nc == 3 || !toInt(clock.c_str() + start, end - start, &c[nc]) || end - start > 2) return -1;
    ++nc;
    if (k < 0) break;
    start = k + 1;
  }
  // Hours alone are not a time. Seconds left out keep their initial 0.
  if (nc < 2 || c[0] > 23 || c[1] > 59 || c[2] > 59) return -1;
  tm.tm_hour = static_cast<int>(c[0]);
  tm.tm_min = static_cast<int>(c[1]);
  tm.tm_sec = static_cast<int>(c[2]);
  // localtime_r stored the daylight saving flag that applies now. The start may fall in the other
  // half of the year, so mktime must work the flag out itself or the hour could shift.
  tm.tm_isdst = -1;
  // Copies are needed because mktime normalizes the structure in place.
  int wantDay = tm.tm_mday, wantMon = tm.tm_mon;
  time_t r = mktime(&tm);
  // mktime moves 02/30 to March; such a date does not exist.
  if (r == static_cast<time_t>(-1) || tm.tm_mday != wantDay || tm.tm_mon != wantMon) return -1;
  if (r > JCF_LATEST_STARTDATE) return -2;
  *when = r;
  return 0;
}

// Fields are known by position, so empty pieces are kept while splitting: "en0,,IP" gives three
// pieces and leaves sharing at its default.
int parse_network(const char* protocol, const char* v, JcfNetwork* out) {
  string t = trimmed(v);
  std::vector<string> f;
  int start = 0;
  for (;;) {
    int c = t.find(',', start);
    string piece = t.substr(start, (c < 0 ? t.length() : c) - start);
    piece.strip();
    f.push_back(piece);
    if (c < 0) break;
    start = c + 1;
  }
  // The loop stores a piece before it can end, so f[0] exists even for an empty value.
  if (f.size() > 6 || f[0].empty()) return -1;
  for (int i = 0; i < f[0].length(); ++i) {
    char ch = f[0][i];
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' && ch != '.') return -1;
  }
  // A fresh structure supplies the defaults for fields left out, and replaces *out as a whole, so
  // nothing from an earlier parse survives in it.
  JcfNetwork n;
  n.protocol = protocol;
  n.adapter = f[0];
  int code;
  if (f.size() > 1 && !f[1].empty()) {
    static const Word k[] = {{"shared", 0}, {"not_shared", 1}};
    if (lookup(f[1], k, &code) != 0) return -1;
    n.sharing = code;
  }
  if (f.size() > 2 && !f[2].empty()) {
    static const Word k[] = {{"us", 1}, {"ip", 0}};
    if (lookup(f[2], k, &code) != 0) return -1;
    n.usage = code;
  }
  // Must follow the usage field, whose result is tested here. An empty usage keeps the default 1,
  // so "sn0,,,high" is accepted.
  if (f.size() > 3 && !f[3].empty()) {
    static const Word k[] = {{"low", 0}, {"average", 1}, {"high", 2}};
    if (lookup(f[3], k, &code) != 0) return -1;
    // A communication level means something only for user space.
    if (n.usage != 1) return -1;
    n.level = code;
  }
  for (size_t i = 4; i < f.size(); ++i) {
    if (f[i].empty()) continue;
    // The position fixes the keyword, so the two cannot be swapped. instances starts at 1, whereas
    // rcxtblocks may be 0.
    const char* want = i == 4 ? "instances=" : "rcxtblocks=";
    int wl = static_cast<int>(std::strlen(want));
    if (strncasecmp(f[i].c_str(), want, wl) != 0) return -1;
    int64_t x;
    if (parse_int_range(f[i].c_str() + wl, i == 4 ? 1 : 0, INT32_MAX, &x) != 0) return -1;
    (i == 4 ? n.instances : n.rcxtblocks) = static_cast<int>(x);
  }
  *out = n;
  return 0;
}

int parse_resources(const char* v, std::vector<JcfResource>* out) {
  string t = trimmed(v);
  std::vector<JcfResource> list;
  // p points into t's buffer, so t must stay unchanged for the whole loop.
  const char* p = t.c_str();
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    const char* n = p;
    while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
    // The name must be non-empty and touch its parenthesis: "A (1)" is refused.
    if (p == n || *p != '(') return -1;
    string name(n, static_cast<int>(p - n));
    const char* close = std::strchr(p, ')');
    if (!close) return -1;
    string amount(p + 1, static_cast<int>(close - p - 1));
    JcfResource r;
    r.name = name;
    if (parse_bytes(amount, &r.amount) != 0) return -1;
    for (const JcfResource& other : list)
      if (strcasecmp(other.name.c_str(), name.c_str()) == 0) return -1;
    list.push_back(r);
    p = close + 1;
    // Entries need a blank between them, so "A(1)B(2)" is refused.
    if (*p && *p != ' ' && *p != '\t') return -1;
  }
  if (list.empty()) return -1;
  *out = std::move(list);
  return 0;
}

int parse_task_geometry(const char* v, std::vector<std::vector<int>>* out) {
  string t = trimmed(v);
  int n = t.length();
  if (n < 2 || t[0] != '{' || t[n - 1] != '}') return -1;
  std::vector<std::vector<int>> groups;
  const char* p = t.c_str() + 1;
  // Points at the closing brace. The inner loops do not test it, but they cannot run past it: a
  // brace is no digit, blank, comma or parenthesis, so it ends the parse with -1.
  const char* end = t.c_str() + n - 1;
  while (p < end) {
    if (*p == ' ' || *p == '\t') {
      ++p;
      continue;
    }
    if (*p != '(') return -1;
    ++p;
    std::vector<int> g;
    for (;;) {
      while (*p == ' ') ++p;
      const char* d = p;
      while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
      int64_t id;
      // An empty digit run fails in toInt, which refuses "()" and "(0,)". The upper bound keeps
      // the cast to int exact.
      if (!toInt(d, static_cast<int>(p - d), &id) || id > 1000000) return -1;
      g.push_back(static_cast<int>(id));
      while (*p == ' ') ++p;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ')') {
        ++p;
        break;
      }
      return -1;
    }
    groups.push_back(std::move(g));
  }
  if (groups.empty()) return -1;
  // With total ids, all below total and none repeated, every number from 0 to total-1 must occur.
  // "{(0,2)}" has two ids, so 2 is out of range.
  size_t total = 0;
  for (const auto& g : groups) total += g.size();
  std::vector<bool> seen(total, false);
  for (const auto& g : groups)
    for (int id : g) {
      if (static_cast<size_t>(id) >= total || seen[id]) return -1;
      seen[id] = true;
    }
  *out = std::move(groups);
  return 0;
}

int parse_blocking(const char* v, int* factor) {
  string t = trimmed(v);
  if (strcasecmp(t.c_str(), "unlimited") == 0) {
    *factor = -1;
    return 0;
  }
  int64_t x;
  if (parse_int_range(t, 1, INT32_MAX, &x) != 0) return -1;
  *factor = static_cast<int>(x);
  return 0;
}

int parse_mcm_options(const char* v, int* mem, int* sni, int* alloc) {
  // The numbering matters: the group is worked out below from the code's range, so a new word must
  // keep each group's codes together.
  static const Word k[] = {{"mcm_mem_req", 0},  {"mcm_mem_pref", 1}, {"mcm_mem_none", 2},   {"mcm_sni_req", 3},
                           {"mcm_sni_pref", 4}, {"mcm_sni_none", 5}, {"mcm_distribute", 6}, {"mcm_accumulate", 7}};
  string t = trimmed(v);
  int got[3] = {-1, -1, -1};
  const char* p = t.c_str();
  int words = 0;
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    const char* w = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    int code;
    if (lookup(string(w, static_cast<int>(p - w)), k, &code) != 0) return -1;
    // For example, mcm_sni_pref has code 4 and falls in group 1. The slot stores the code itself,
    // not its place within the group.
    int group = code < 3 ? 0 : code < 6 ? 1 : 2;
    // Two words of one group contradict each other.
    if (got[group] >= 0) return -1;
    got[group] = code;
    ++words;
  }
  if (words == 0) return -1;
  *mem = got[0];
  *sni = got[1];
  *alloc = got[2];
  return 0;
}

int parse_shape(const char* v, int* x, int* y, int* z) {
  string t = trimmed(v);
  int64_t d[3];
  int start = 0;
  for (int i = 0; i < 3; ++i) {
    // The first separator of either case ends the extent.
    int c = t.find('x', start);
    int upper = t.find('X', start);
    // In "2X1x3" the lower case x is at 3 and the upper case one at 1, so the cut is made at 1.
    if (upper >= 0 && (c < 0 || upper < c)) c = upper;
    int end = c < 0 ? t.length() : c;
    if ((i < 2 && c < 0) || (i == 2 && c >= 0)) return -1;
    // Signs and blanks inside the value fail here too, since toInt accepts digits only.
    if (!toInt(t.c_str() + start, end - start, &d[i]) || d[i] < 1 || d[i] > 1000000) return -1;
    start = end + 1;
  }
  *x = static_cast<int>(d[0]);
  *y = static_cast<int>(d[1]);
  *z = static_cast<int>(d[2]);
  return 0;
}

int parse_umask(const char* v, int* mask) {
  string t = trimmed(v);
  // Four digits leave room for a leading zero, as in "0022"; the check after the loop refuses
  // "1777".
  if (t.empty() || t.length() > 4) return -1;
  int m = 0;
  for (int i = 0; i < t.length(); ++i) {
    if (t[i] < '0' || t[i] > '7') return -1;
    // "027" builds up as 0, 2, 23.
    m = m * 8 + (t[i] - '0');
  }
  if (m > 0777) return -1;
  *mask = m;
  return 0;
}

int parse_cluster_file(const string& v, string* local, string* remote) {
  const int comma = v.find(",", 0);
  if (comma < 0) return -1;
  string l = v.substr(0, comma), r = v.substr(comma + 1);
  l.strip();
  r.strip();
  // Tested after stripping, so a name made only of blanks counts as missing.
  if (l.length() == 0 || r.length() == 0) return -1;
  *local = l;
  *remote = r;
  return 0;
}
