// One whole configuration: the configuration file, the stanzas of the administration file and
// the cluster settings, read together and put in force together. A re-read builds a new
// ConfigSet and swaps it in; whoever still holds the old one (a reference) keeps reading the
// old values, and its records answer isCurrent() = 0.
//
// Programs that need more (QvConfigSchedd, QvConfigStart, QvConfigMaster, QvConfigApi) derive
// from it and hand a factory to ConfigLoader.
//
// Thread safety: load() runs on one thread before the set is published; afterwards the set is
// immutable except addStanza(), which is thread-safe (internal lock, never held across I/O).
// current()/install() are thread-safe.
#ifndef QV_CONFIG_CONFIGSET_H
#define QV_CONFIG_CONFIGSET_H

#include <sys/types.h>

#include <vector>

#include "lib/string.h"
#include "qvapi/config/AdminFile.h"
#include "qvapi/config/ConfigDiag.h"
#include "qvapi/config/ConfigFile.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/base/Mutex.h"

class ConfigSet : public QvConfig {
 public:
  ConfigSet();
  ~ConfigSet() override;
  const char* type_name() const override { return "ConfigSet"; }

  // Reads the configuration file at path, the local files it names and its ADMIN_FILE; builds
  // the cluster settings, then the program's own (readProgramSettings). macros, when given,
  // fixes the predefined macros. Returns 0, or -1 when errors() is not empty (the set must then
  // not be installed).
  int load(const char* path, const PredefinedMacros* macros = nullptr);

  // The value of a keyword of the configuration file, else its built-in default; the typed
  // forms fall back to the built-in default when the file's text does not parse.
  string fileValue(const char* keyword) const;
  int fileInt(const char* keyword) const;
  bool fileBool(const char* keyword) const;

  const ConfigFile& file() const { return file_; }
  const QvCluster& cluster() const { return cluster_; }
  QvCluster& cluster() { return cluster_; }
  const ConfigDiags& errors() const { return errors_; }
  const ConfigDiags& warnings() const { return warnings_; }

  // The stanza name of type, or null. Referenced.
  QvConfig* findStanza(const char* name, int type) const;
  // The stanza name of type, else the type's "default" stanza. Referenced; null only for a type
  // that has no table.
  QvConfig* getStanza(const char* name, int type) const;
  // Finds or makes the stanza (made ones take the type's default values). Referenced.
  QvConfig* addStanza(const char* name, int type);
  // The stanza names of a type (the "default" stanza included), sorted by table key.
  std::vector<string> select_tree(int type) const;

  // Every machine stanza's name with its aliases and its adapters' names and addresses, for
  // the peer binding.
  std::vector<ClusterMachineNames> clusterMachineNames() const;

  // 1 when no file read for this set has changed (existence, modification time, size).
  int isUptoDate() const override;
  void saveConfigFileStatus() override;

  // The configuration in force, referenced (caller releases), or null before the first.
  static ConfigSet* acquireCurrent();
  // Puts set in force: gives it and all its records the next generation, points
  // QvConfig::this_cluster at its cluster, and drops the library's reference to the old set.
  // Takes a reference on set. Run under the process's configuration lock held exclusive.
  static void install(ConfigSet* set);
  // Drops the configuration in force (tests and shutdown).
  static void TEST_uninstall();

 protected:
  // Reads what one program keeps of the configuration, after the files and the cluster settings
  // are read (the stanza calls of this set work here). Problems go to errors. Default: nothing.
  virtual void readProgramSettings(ConfigDiags& /*errors*/) {}

 private:
  struct FileStatus {
    string path;
    bool exists;
    struct timespec mtime;
    off_t size;
  };
  void finishStanzas();
  void setGenerationAll(int g);

  ConfigFile file_;
  QvCluster cluster_;
  ConfigDiags errors_;
  ConfigDiags warnings_;
  std::vector<FileStatus> status_;
  std::vector<string> paths_;  // every file read
  mutable Mutex mu_;
  StanzaTables tables_ GUARDED_BY(mu_);  // once published
};

#endif
