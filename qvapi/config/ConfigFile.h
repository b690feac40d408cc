// The Qorva_config reader.
//
// One statement per logical line: KEYWORD = value. Keywords are letters, digits, '_' and '.',
// optionally followed by "[subscript]"; the keyword part matches without regard to case (the
// subscript, a class name, keeps its case) and the spelling first written is kept. Values are
// trimmed text; lists are blank-separated. A later statement replaces an earlier one.
// $(NAME) expands a keyword of the file or a predefined macro (host, hostname, full_hostname,
// domain, tilde); an undefined name expands to "" with a warning, a cycle is an error.
// LOCAL_CONFIG names files read after the main file, whose statements override it (they are not
// followed further: a LOCAL_CONFIG inside a local file is ignored, so files cannot loop).
//
// Thread safety: needs external locking while read() runs; immutable afterwards.
#ifndef QV_CONFIG_CONFIGFILE_H
#define QV_CONFIG_CONFIGFILE_H

#include <map>
#include <vector>

#include "lib/string.h"
#include "qvapi/config/ConfigDiag.h"

struct ConfigEntry {
  string name;   // as first written
  string raw;    // as written, macros not expanded
  string value;  // macros expanded
  string file;
  int line = 0;
  int state = 0;  // expansion: 0 not yet, 1 in progress, 2 done
};

// The predefined macros. Empty fields are filled from the system when first used: the host
// names from LOCAL_MACHINE when the file sets it, else from gethostname(); tilde from the home
// directory of ADMIN_ACCOUNT.
struct PredefinedMacros {
  string host;
  string hostname;
  string full_hostname;
  string domain;
  string tilde;
};

class ConfigFile {
 public:
  ConfigFile();

  // Tests and tools fix the predefined macros here; otherwise they come from the system.
  void setPredefined(const PredefinedMacros& macros) { givenPredefined_ = predefined_ = macros; }

  // Reads path and the LOCAL_CONFIG files it names, expands every value and checks the values
  // of known keywords against their types. Returns 0, or -1 when errors() is not empty; the
  // statements read stay available either way, but a caller must not use a failed read.
  int read(const char* path);
  // The same from text already in memory (named file in messages); LOCAL_CONFIG still reads files.
  int readText(const char* text, const char* file);

  // The expanded value of name (case ignored), or null when the file does not set it.
  const string* lookup(const char* name) const;
  const ConfigEntry* entry(const char* name) const;
  // Every statement, in the order first written.
  std::vector<const ConfigEntry*> entries() const;

  // Expands the macros of text against this file (used by the administration file).
  // Problems are reported against file and line. Returns 0 or -1.
  int expand(const char* text, string& out, const char* file, int line, ConfigDiags& errors, ConfigDiags& warnings);

  const ConfigDiags& errors() const { return errors_; }
  const ConfigDiags& warnings() const { return warnings_; }
  // Every file that was read, main file first.
  const std::vector<string>& files() const { return files_; }

  // The lookup key of a keyword: the keyword part upper-cased, the subscript as written.
  // Returns "" when name is not a valid keyword.
  static string keyOf(const char* name);

 private:
  int parseLines(const char* file, const char* text, bool fromFile, bool local);
  int statement(const string& text, const char* file, int line);
  int expandEntry(ConfigEntry& e, int depth);
  int expandText(const string& text, string& out, const char* file, int line, int depth, ConfigDiags& errors,
                 ConfigDiags& warnings);
  bool predefined(const string& lowerName, string& out, int depth);
  void readLocalFiles();
  void finish();

  std::map<string, ConfigEntry> entries_;  // by keyOf()
  std::vector<string> order_;              // keys in the order first written
  std::vector<string> stack_;              // names being expanded, for the cycle message
  PredefinedMacros givenPredefined_;
  PredefinedMacros predefined_;
  bool systemNamesLoaded_ = false;
  ConfigDiags errors_;
  ConfigDiags warnings_;
  std::vector<string> files_;
};

#endif
