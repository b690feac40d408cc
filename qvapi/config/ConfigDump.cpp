// The configuration-tree dumps of QvConfig (print_*_btree_info).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvapi/base/FullIo.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"

namespace {

const char* originName(QvConfig::Origin o) {
  switch (o) {
    case QvConfig::OWN: return "set";
    case QvConfig::FROM_DEFAULT: return "from default";
    case QvConfig::BUILT_IN: return "built-in";
  }
  return "";
}

// Writes one line per keyword with the origin of its value, such as "schedd_host = false (from
// default)" after the indent.
void dumpRecord(string& out, const QvConfig& rec, const char* indent) {
  for (const string& kw : rec.keywords()) {
    string line;
    line.sprintf("%s%s = %s (%s)\n", indent, kw.c_str(), rec.value(kw).c_str(), originName(rec.origin(kw)));
    out += line;
  }
}

// Stanzas appear grouped by type in the order of kTypes, each followed by its own keywords and
// then its substanzas, indented one tab deeper.
string dumpText(const ConfigSet& set) {
  static const int kTypes[] = {STANZA_MACHINE, STANZA_ADAPTER, STANZA_CLASS,   STANZA_USER,
                               STANZA_GROUP,   STANZA_CLUSTER, STANZA_FEATURE, STANZA_POOL};
  string out;
  for (int type : kTypes) {
    for (const string& name : set.select_tree(type)) {
      QvConfigRef rec(set.findStanza(name, type), "QvConfig::print_btree_info");
      if (!rec) continue;
      string head;
      head.sprintf("%s stanza %s:\n", stanzaTypeName(type), name.c_str());
      out += head;
      dumpRecord(out, *rec.get(), "\t");
      for (const string& subName : rec->substanzaNames()) {
        string sub;
        sub.sprintf("\tsubstanza %s:\n", subName.c_str());
        out += sub;
        dumpRecord(out, *rec->substanza(subName), "\t\t");
      }
    }
  }
  return out;
}

// Returns 0 when neither the common keyword nor the daemon's own one is true, 1 when the dump was
// written, and -1 on failure.
int printBtreeInfo(const char* program, const char* keyword, const char* dir) {
  if (!param_has_value_ic("print_btree_info", "true") && !param_has_value_ic(keyword, "true")) return 0;
  // This reference must outlive every use of set below, since the configuration in force may be
  // replaced while the dump is being built.
  QvConfigRef held(ConfigSet::acquireCurrent(), "QvConfig::print_btree_info");
  if (!held) return -1;
  // The downcast holds because the pointer came from acquireCurrent, which returns a ConfigSet.
  const ConfigSet& set = *static_cast<ConfigSet*>(held.get());
  string where = dir != nullptr ? string(dir) : set.fileValue("LOG");
  if (where.empty()) {
    dprintfx(D_ALWAYS, "%s: no LOG directory for the configuration dump\n", program);
    return -1;
  }
  // For program "CM" and directory "/tmp/d" the path is "/tmp/d/CM.QvConfig"; the program name
  // keeps the daemons' dumps apart in a shared directory.
  string path = where + "/" + program + ".QvConfig";
  // Never write through whatever someone planted under the name: remove it, then create the
  // file exclusively without following links, readable by the daemon's account only.
  if (::unlink(path) < 0 && errno != ENOENT) {
    dprintfx(D_ALWAYS, "%s: cannot replace %s, errno = %d\n", program, path.c_str(), errno);
    return -1;
  }
  // If the name reappears after the unlink, O_EXCL makes the open fail and the dump is given up
  // rather than written into that file.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: cannot create %s, errno = %d\n", program, path.c_str(), errno);
    return -1;
  }
  string err;
  bool ok = writeFull(fd, dumpText(set), path.c_str(), &err);
  // The close comes first in the condition, so the descriptor is released even after a failed
  // write. A close error counts only if the write succeeded, which keeps the first error's text
  // for the log.
  if (::close(fd) < 0 && ok) {
    ok = false;
    err.sprintf("%s: close failed: %s", path.c_str(), strerror(errno));
  }
  if (!ok) dprintfx(D_ALWAYS, "%s: cannot write the configuration dump: %s\n", program, err.c_str());
  return ok ? 1 : -1;
}

}  // namespace

// These entry points differ only in the program name, used for the file and the log, and in the
// keyword that enables them.
int QvConfig::print_CM_btree_info(const char* dir) { return printBtreeInfo("CM", "print_btree_info_cm", dir); }
int QvConfig::print_SCHEDD_btree_info(const char* dir) {
  return printBtreeInfo("SCHEDD", "print_btree_info_schedd", dir);
}
int QvConfig::print_STARTD_btree_info(const char* dir) {
  return printBtreeInfo("STARTD", "print_btree_info_startd", dir);
}
int QvConfig::print_MASTER_btree_info(const char* dir) {
  return printBtreeInfo("MASTER", "print_btree_info_master", dir);
}
