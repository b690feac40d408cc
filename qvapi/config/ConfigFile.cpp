/*
 * Turns configuration text into a table of keywords with fully expanded values. Reading runs in
 * three stages: statement() stores raw text, readLocalFiles() lets the files named by LOCAL_CONFIG
 * override it, and finish() expands and type-checks the final result. Expansion is recursive and
 * memoised: expandText() finds the macros, expandEntry() expands the entry behind each one, and
 * the state field of an entry both saves repeated work and reveals cycles. Problems collect in
 * errors_ and warnings_ while reading goes on, so one run can report several of them.
 */
#include "qvapi/config/ConfigFile.h"

#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "qvapi/config/ConfigLines.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/log/dprintf.h"

namespace {

// Deep enough for any sensible chain of macros; a deeper one is almost surely a mistake and
// must not exhaust the stack.
constexpr int kMaxMacroDepth = 64;

// The cast matters: isalnum() is undefined for a negative char, which a byte above 127 can be.
bool keywordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
bool subscriptChar(char c) { return keywordChar(c) || c == '-' || c == '+'; }

// predefined() compares against lower-case names, so $(HOST) and $(host) mean the same.
string lower(const char* s) {
  string out(s);
  out.toLower();
  return out;
}

// Fills just the fields that are still empty, so names given through setPredefined() win.
// "node1.lab.example" gives host and hostname "node1" and domain "lab.example"; a name without a
// dot leaves domain empty.
void splitHostName(const string& full, PredefinedMacros& m) {
  int dot = full.find('.');
  string shortName = dot < 0 ? full : full.substr(0, dot);
  if (m.full_hostname.empty()) m.full_hostname = full;
  if (m.host.empty()) m.host = shortName;
  if (m.hostname.empty()) m.hostname = shortName;
  if (m.domain.empty() && dot >= 0) m.domain = full.substr(dot + 1);
}

// Prefers the resolver's canonical name, but accepts it only if it contains a dot; otherwise the
// plain gethostname() result stands. Returns "" when even that fails.
string systemFullHostName() {
  char name[256] = {0};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that fills
  // it.
  if (gethostname(name, sizeof name - 1) != 0) return string();
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  string full(name);
  if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res != nullptr) {
    if (res->ai_canonname != nullptr && std::strchr(res->ai_canonname, '.') != nullptr) full = res->ai_canonname;
    freeaddrinfo(res);
  }
  return full;
}

// Returns "" for an unknown account: getpwnam_r() reports that as success with found left null,
// hence both tests.
string homeOf(const char* account) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwnam_r(account, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return string();
  return string(pw.pw_dir);
}

}  // namespace

ConfigFile::ConfigFile() = default;

// Accepts the whole name or nothing. "preempt_class[Small]" becomes "PREEMPT_CLASS[Small]", while
// "9LIVES", "A[]" and "A[x]y" give "". Since statement() refuses an empty key, "" can also be
// looked up and finds nothing.
string ConfigFile::keyOf(const char* name) {
  if (name == nullptr || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return string();
  const char* p = name;
  while (keywordChar(*p)) ++p;
  string key(name, static_cast<int>(p - name));
  key.toUpper();
  if (*p == '\0') return key;
  if (*p != '[') return string();
  const char* sub = ++p;
  while (subscriptChar(*p)) ++p;
  if (p == sub || *p != ']' || p[1] != '\0') return string();
  key += '[';
  key += string(sub, static_cast<int>(p - sub));
  key += ']';
  return key;
}

int ConfigFile::read(const char* path) {
  // Listed before it is opened, so that errors about an unreadable file can still be ranked by
  // finish().
  files_.emplace_back(path);
  std::vector<LogicalLine> lines;
  ConfigLines::readFile(path, lines, errors_);
  for (const LogicalLine& l : lines) statement(l.text, path, l.line);
  readLocalFiles();
  finish();
  return errors_.empty() ? 0 : -1;
}

int ConfigFile::readText(const char* text, const char* file) {
  files_.emplace_back(file);
  parseLines(file, text, false, false);
  readLocalFiles();
  finish();
  return errors_.empty() ? 0 : -1;
}

// Shared by in-memory text and local files. With local set, a LOCAL_CONFIG statement is dropped
// with a warning before it reaches statement(), where it would replace the main file's entry.
int ConfigFile::parseLines(const char* file, const char* text, bool fromFile, bool local) {
  std::vector<LogicalLine> lines;
  int rc = fromFile ? ConfigLines::readFile(file, lines, errors_) : ConfigLines::split(text, file, lines, errors_);
  for (const LogicalLine& l : lines) {
    if (local) {
      int eq = l.text.find('=');
      if (eq > 0 && keyOf(ConfigLines::trim(l.text.substr(0, eq))) == "LOCAL_CONFIG") {
        warnings_.push_back({file, l.line, "LOCAL_CONFIG in a local configuration file is ignored"});
        continue;
      }
    }
    if (statement(l.text, file, l.line) < 0) rc = -1;
  }
  return rc;
}

// Splits at the first '=', so a value may hold more of them: "A = b=c" gives "b=c". An '=' in the
// first column leaves no keyword and is an error.
int ConfigFile::statement(const string& text, const char* file, int line) {
  int eq = text.find('=');
  string key = eq > 0 ? keyOf(ConfigLines::trim(text.substr(0, eq))) : string();
  if (key.empty()) {
    string why;
    why.sprintf("not a statement: \"%s\"", text.c_str());
    errors_.push_back({file, line, why});
    return -1;
  }
  string name = ConfigLines::trim(text.substr(0, eq));
  string raw = ConfigLines::trim(text.substr(eq + 1));
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    dprintfx(D_STANZAS, "%s in %s, line %d replaces the value of %s, line %d\n", name.c_str(), file, line,
             it->second.file.c_str(), it->second.line);
    // A replacement keeps the first spelling and the place in order_, but takes the new file and
    // line, so later messages point at the statement in force.
    it->second.raw = raw;
    it->second.state = 0;
    it->second.file = file;
    it->second.line = line;
    return 0;
  }
  ConfigEntry e;
  e.name = name;
  e.raw = raw;
  e.file = file;
  e.line = line;
  entries_.emplace(key, e);
  order_.push_back(key);
  return 0;
}

// LOCAL_CONFIG has to be expanded before the other values, because its result decides which files
// still contribute statements. If that expansion fails, no local file is read.
void ConfigFile::readLocalFiles() {
  auto it = entries_.find("LOCAL_CONFIG");
  if (it == entries_.end()) return;
  if (expandEntry(it->second, 0) < 0) return;
  // words() returns a separate list, so statements added to entries_ by parseLines() do not
  // disturb the loop.
  for (const string& path : ConfigLines::words(it->second.value)) {
    files_.push_back(path);
    parseLines(path, nullptr, true, true);
  }
}

void ConfigFile::finish() {
  // Reading LOCAL_CONFIG expanded some values early; a local file may since have replaced
  // what they were built from, so every value is expanded afresh against the final statements.
  // Problems found the first time are found again, so they are dropped first.
  for (auto& [key, e] : entries_) e.state = 0;
  // Host names and tilde may have been derived from a LOCAL_MACHINE or ADMIN_ACCOUNT that a local
  // file has since replaced, so they go back to the given values and are worked out again.
  predefined_ = givenPredefined_;
  systemNamesLoaded_ = false;
  ConfigDiags kept;
  // The prefixes must match the messages written by expandText(). A new expansion error with
  // another beginning would survive this filter and could be reported twice.
  for (const ConfigDiag& d : errors_)
    if (!d.text.startsWith("macro") && !d.text.startsWith("unterminated") && !d.text.startsWith("bad macro"))
      kept.push_back(d);
  errors_ = kept;
  ConfigDiags keptWarnings;
  for (const ConfigDiag& d : warnings_)
    if (!d.text.startsWith("undefined macro")) keptWarnings.push_back(d);
  warnings_ = keptWarnings;
  // Results can be ignored here, since failures are already in errors_. An entry expanded earlier
  // as part of another returns at once.
  for (const string& key : order_) expandEntry(entries_[key], 0);
  for (const string& key : order_) {
    const ConfigEntry& e = entries_[key];
    // Keywords without a row are user-defined names and go unchecked. The check uses the expanded
    // value, so N = 1x with SCHEDD_INTERVAL = $(N) is caught.
    const Keyword::Info* row = Keyword::find(e.name);
    if (row == nullptr) continue;
    string why;
    if (!Keyword::valueFits(row->type, e.value, &why)) {
      string text;
      text.sprintf("%s: %s", row->name, why.c_str());
      errors_.push_back({e.file, e.line, text});
    } else if ((row->scopes & Keyword::CFG) == 0) {
      string text;
      text.sprintf("%s belongs in a stanza of the administration file; ignored here", row->name);
      warnings_.push_back({e.file, e.line, text});
    }
  }
  // Report in reading order: by file, then by line.
  auto rank = [this](const ConfigDiag& d) {
    // A file's rank is its position in files_, which puts the main file before the local ones; a
    // name not listed there sorts last.
    for (size_t i = 0; i < files_.size(); ++i)
      if (files_[i] == d.file) return static_cast<int>(i);
    return static_cast<int>(files_.size());
  };
  auto byPlace = [&](const ConfigDiag& a, const ConfigDiag& b) {
    int ra = rank(a), rb = rank(b);
    return ra != rb ? ra < rb : a.line < b.line;
  };
  // The sort is stable, so problems on the same line stay in the order they were found.
  std::stable_sort(errors_.begin(), errors_.end(), byPlace);
  std::stable_sort(warnings_.begin(), warnings_.end(), byPlace);
}

// The reference e stays valid through the recursion because expansion adds no entries to the map.
// State 1 marks the entry as being on the current path; state 2 is set even after a failure, so a
// broken entry is reported once and not again for each use.
int ConfigFile::expandEntry(ConfigEntry& e, int depth) {
  if (e.state == 2) return 0;
  stack_.push_back(e.name);
  e.state = 1;
  string out;
  int rc = expandText(e.raw, out, e.file, e.line, depth, errors_, warnings_);
  e.value = out;
  e.state = 2;
  stack_.pop_back();
  return rc;
}

// After a read every entry is in state 2, so problems found here concern text itself and go to the
// caller's lists.
int ConfigFile::expand(const char* text, string& out, const char* file, int line, ConfigDiags& errors,
                       ConfigDiags& warnings) {
  return expandText(string(text), out, file, line, 0, errors, warnings);
}

int ConfigFile::expandText(const string& text, string& out, const char* file, int line, int depth, ConfigDiags& errors,
                           ConfigDiags& warnings) {
  // text is still read after this, so out must not be the same string.
  out.clear();
  if (depth > kMaxMacroDepth) {
    errors.push_back({file, line, "macros nested too deeply"});
    return -1;
  }
  int i = 0;
  const int n = text.length();
  while (i < n) {
    // A '$' without a following '(' is ordinary text.
    if (text[i] != '$' || i + 1 >= n || text[i + 1] != '(') {
      out += text[i++];
      continue;
    }
    // The name ends at the first ')', so macros cannot be nested inside a name: $(A$(B)) yields
    // the name "A$(B", which is refused.
    int close = text.find(')', i + 2);
    if (close < 0) {
      errors.push_back({file, line, "unterminated macro \"$(\""});
      return -1;
    }
    string name = ConfigLines::trim(text.substr(i + 2, close - i - 2));
    i = close + 1;
    string key = keyOf(name);
    if (key.empty()) {
      string why;
      why.sprintf("bad macro name \"$(%s)\"", name.c_str());
      errors.push_back({file, line, why});
      return -1;
    }
    auto it = entries_.find(key);
    // Statements of the file are tried before predefined macros, so a file that sets HOST
    // overrides $(host).
    if (it != entries_.end()) {
      ConfigEntry& ref = it->second;
      // The entry is already on the path being expanded. With A = $(B) and B = $(A), stack_ holds
      // A and B when A comes up again, and the message reads "A -> B -> A", placed at B's line.
      if (ref.state == 1) {
        string chain;
        for (const string& s : stack_) {
          chain += s;
          chain += " -> ";
        }
        chain += ref.name;
        string why;
        why.sprintf("macro cycle: %s", chain.c_str());
        errors.push_back({file, line, why});
        return -1;
      }
      if (expandEntry(ref, depth + 1) < 0) return -1;
      out += ref.value;
      continue;
    }
    string value;
    if (predefined(lower(name), value, depth)) {
      out += value;
      continue;
    }
    string why;
    why.sprintf("undefined macro $(%s) expands to \"\"", name.c_str());
    warnings.push_back({file, line, why});
  }
  return 0;
}

bool ConfigFile::predefined(const string& name, string& out, int depth) {
  bool hostMacro = name == "host" || name == "hostname" || name == "full_hostname" || name == "domain";
  if (hostMacro && !systemNamesLoaded_) {
    systemNamesLoaded_ = true;
    string full;
    auto it = entries_.find("LOCAL_MACHINE");
    // LOCAL_MACHINE may itself be built from $(host): then the system's name is the answer.
    if (it != entries_.end() && it->second.state != 1 && expandEntry(it->second, depth + 1) == 0 &&
        !it->second.value.empty())
      full = it->second.value;
    // Falls back to the system when LOCAL_MACHINE is unset, empty, failed or is itself being
    // expanded.
    if (full.empty()) full = systemFullHostName();
    splitHostName(full, predefined_);
  }
  if (name == "host")
    out = predefined_.host;
  else if (name == "hostname")
    out = predefined_.hostname;
  else if (name == "full_hostname")
    out = predefined_.full_hostname;
  else if (name == "domain")
    out = predefined_.domain;
  else if (name == "tilde") {
    if (predefined_.tilde.empty()) {
      // Uses the keyword's default account unless the file sets ADMIN_ACCOUNT and that entry can
      // be expanded now.
      string account(Keyword::defaultOf("ADMIN_ACCOUNT"));
      auto it = entries_.find("ADMIN_ACCOUNT");
      if (it != entries_.end() && it->second.state != 1 && expandEntry(it->second, depth + 1) == 0)
        account = it->second.value;
      predefined_.tilde = homeOf(account);
      // With no home directory found, $(tilde) is treated as an undefined macro: a warning and
      // empty text.
      if (predefined_.tilde.empty()) return false;
    }
    out = predefined_.tilde;
  } else {
    return false;
  }
  return true;
}

const ConfigEntry* ConfigFile::entry(const char* name) const {
  auto it = entries_.find(keyOf(name));
  return it == entries_.end() ? nullptr : &it->second;
}

// Null means the keyword is not set; a keyword set to nothing gives a pointer to "". The pointer
// leads into the map, so it lasts no longer than this object.
const string* ConfigFile::lookup(const char* name) const {
  const ConfigEntry* e = entry(name);
  return e ? &e->value : nullptr;
}

std::vector<const ConfigEntry*> ConfigFile::entries() const {
  std::vector<const ConfigEntry*> out;
  for (const string& key : order_) out.push_back(&entries_.at(key));
  return out;
}
