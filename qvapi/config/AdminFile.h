// The administration file reader. Same lexical rules as the configuration file (comments,
// continuation, $(NAME) macros expanded against the configuration file).
//
//   name: type = machine | class | user | group | adapter | cluster
//       keyword = value
//   small: type = class
//       max_steps_running = 4
//       alice = { max_steps_running = 1  max_steps_queued = 2 }
//
// A stanza runs to the next header. In a class stanza "name = { keyword = value ... }" is a
// class-user substanza; it may span lines up to its '}'. A stanza or keyword given twice: the
// later one wins (traced).
//
// Thread safety: owned by the thread that reads; the tables it fills are handed over whole.
#ifndef QV_CONFIG_ADMINFILE_H
#define QV_CONFIG_ADMINFILE_H

#include <map>

#include "lib/string.h"
#include "qvapi/config/ConfigDiag.h"
#include "qvapi/config/ConfigLines.h"

class ConfigFile;
class QvConfig;

// Stanzas by type, then by table key (stanzaKey); each holds one reference.
using StanzaTables = std::map<int, std::map<string, QvConfig*>>;

// The table key of a stanza name: machine names ignore case (they are host names), the others
// are exact.
string stanzaKey(const char* name, int type);

class AdminFile {
 public:
  explicit AdminFile(ConfigFile& macros) : macros_(macros) {}

  // Reads path (or text, named file) into tables. Returns 0, or -1 with errors appended.
  int read(const char* path, StanzaTables& tables, ConfigDiags& errors, ConfigDiags& warnings);
  int readText(const char* text, const char* file, StanzaTables& tables, ConfigDiags& errors, ConfigDiags& warnings);

 private:
  int parse(const std::vector<LogicalLine>& lines, const char* file, StanzaTables& tables, ConfigDiags& errors,
            ConfigDiags& warnings);
  int keyword(QvConfig* stanza, const string& name, const string& value, const char* file, int line, unsigned scope,
              ConfigDiags& errors, ConfigDiags& warnings);
  int substanza(QvConfig* stanza, const string& name, const string& body, const char* file, int line,
                ConfigDiags& errors, ConfigDiags& warnings);

  ConfigFile& macros_;
};

#endif
