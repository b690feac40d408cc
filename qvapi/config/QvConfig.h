// A configuration record: one stanza of the administration file (a machine, class, user, group,
// adapter or cluster; a feature or pool registered by a machine; a class-user substanza), or the
// whole configuration (ConfigSet derives from it).
//
// A record holds keyword values already resolved: a keyword its stanza does not set was copied
// from the "default" stanza of its type when the file was read, and one set nowhere answers the
// keyword's built-in default, so every lookup has an answer. Records belong to one
// configuration generation; isCurrent() tells whether that is still the latest one.
//
// The static calls (find_stanza, get_stanza, ...) look in the configuration now in force
// (ConfigSet::current()); what they return is referenced and the caller releases it.
//
// Thread safety: a record is immutable once its configuration is published, except for its
// reference count (thread-safe). The static calls are thread-safe.
#ifndef QV_CONFIG_QVCONFIG_H
#define QV_CONFIG_QVCONFIG_H

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "lib/string.h"
#include "qvapi/config/ConfigContext.h"

class QvCluster;

// Stanza type codes (the element layer's QV_Type values for configuration records).
enum StanzaType : int {
  STANZA_CLASS = 2,
  STANZA_FEATURE = 4,
  STANZA_GROUP = 5,
  STANZA_MACHINE = 6,
  STANZA_POOL = 8,
  STANZA_USER = 9,
  STANZA_ADAPTER = 10,
  STANZA_CLUSTER = 11,
  STANZA_CLASS_USER = 143,
};

// "machine" -> STANZA_MACHINE ...; -1 for a word that names no stanza type of the file.
int stanzaTypeOf(const char* word);
const char* stanzaTypeName(int type);

class QvConfig : public ConfigContext {
 public:
  // Where a value came from.
  enum Origin { BUILT_IN = 0, FROM_DEFAULT = 1, OWN = 2 };

  QvConfig() = default;
  QvConfig(const string& name, int type);
  ~QvConfig() override;

  const char* type_name() const override { return "QvConfig"; }
  // A stanza's element type is its stanza type; the whole configuration is a plain context.
  int sub_type() const override { return type_ != 0 ? type_ : QV_CONTEXT; }
  int stanzaType() const { return type_; }

  // ---- values -------------------------------------------------------------------------------
  // Stores a value (keyword case ignored). Used while the configuration is built.
  void set(const string& keyword, const string& value, Origin origin, const string& file = "", int line = 0);
  // The value: the record's own or the "default" stanza's, else the keyword's built-in default
  // ("" when there is none).
  string value(const char* keyword) const;
  // Typed forms of value(); a value that does not parse gives the built-in default's, and 0
  // when that does not parse either.
  int64_t intValue(const char* keyword) const;
  double floatValue(const char* keyword) const;
  bool boolValue(const char* keyword) const;
  std::vector<string> listValue(const char* keyword) const;
  // OWN, FROM_DEFAULT or BUILT_IN.
  Origin origin(const char* keyword) const;
  // Copies every value of from that this record does not hold, marked FROM_DEFAULT.
  void inheritFrom(const QvConfig& from);
  // Keyword names held (lower case), sorted.
  std::vector<string> keywords() const;

  // ---- substanzas (class stanzas hold one per user, "default" among them) --------------------
  // Adds or replaces a substanza; takes a reference on it.
  void putSubstanza(QvConfig* sub);
  // The named substanza (not referenced), or null.
  QvConfig* substanza(const char* name) const;
  std::vector<string> substanzaNames() const;
  virtual void clearSubstanzas();
  virtual int select_substanza_list(int type) const {
    return type == STANZA_CLASS_USER ? static_cast<int>(subs_.size()) : 0;
  }

  // ---- generation ------------------------------------------------------------------------------
  int generation() const { return generation_; }
  void setGeneration(int g) { generation_ = g; }
  virtual int isCurrent() const { return generation_ == global_config_count.load(); }
  virtual int inUse() const { return display_ref() > 1; }
  virtual int refresh(QvConfig*) { return 0; }
  virtual int reInit() { return 1; }
  virtual int merge(QvConfig*) { return 1; }
  virtual int getDynamicMachine() { return 0; }
  // 1 when no file this configuration was read from has changed; a plain record answers 0.
  virtual int isUptoDate() const { return 0; }
  virtual void saveConfigFileStatus() {}

  // ---- the configuration in force -------------------------------------------------------------
  // Bumped by every configuration that is put in force.
  static std::atomic<int> global_config_count;
  // The cluster settings of the configuration in force (null before the first). Valid while the
  // caller holds the process's configuration lock shared: a re-read swaps it only under the
  // lock held exclusive.
  static QvCluster* this_cluster;
  // What the program keeps of the configuration: 2 = cluster, classes, users and groups; 3 = also
  // this machine's run policy. Points at a static int holding 3 at start.
  static int* categories;
  // Terse: no "default used" lines. Silent: warnings are not logged.
  static int Terse;
  static int Silent;

  // The stanza name of type, or null. Referenced.
  static QvConfig* find_stanza(const char* name, int type);
  // The stanza name of type, else the "default" stanza of type (the library always has one).
  // Referenced; null only when no configuration is in force or the type is unknown.
  static QvConfig* get_stanza(const char* name, int type);
  // The substanza name of a class stanza, else its "default" substanza (always there). Referenced.
  static QvConfig* find_substanza(QvConfig* stanza, const char* name, int type);
  static QvConfig* get_substanza(QvConfig* stanza, const char* name, int type);
  // Finds or makes the stanza name of type (features and pools registered by machines). Referenced.
  static QvConfig* add_stanza(const char* name, int type);
  // add_stanza for every name (released at once); returns the count, <0 without a configuration.
  static int add_stringlist(const std::vector<string>& names, int type);
  static int add_intlist(const std::vector<int>& numbers, int type);
  // Appends the names to list; returns the count appended.
  static int insert_stringlist(const std::vector<string>& names, std::vector<string>& list);
  static int insert_intlist(const std::vector<int>& numbers, std::vector<int>& list);
  // Types whose stanzas are made by machines at run time rather than read from the file.
  static int isHybrid(int type);

  // Debugging dumps of the configuration trees (every stanza with its values and where each
  // came from), written only when "print_btree_info" or the program's own
  // "print_btree_info_cm" / "_schedd" / "_startd" / "_master" is "true". The file
  // ("CM.QvConfig", "SCHEDD.QvConfig" ...) goes into dir (null: the LOG directory), made
  // afresh, private (0600) and never through a link planted under its name. Returns 1 written,
  // 0 not asked for, -1 failure (no configuration, no directory, the file could not be made).
  static int print_CM_btree_info(const char* dir = nullptr);
  static int print_SCHEDD_btree_info(const char* dir = nullptr);
  static int print_STARTD_btree_info(const char* dir = nullptr);
  static int print_MASTER_btree_info(const char* dir = nullptr);

 private:
  struct Value {
    string name;  // as written
    string value;
    Origin origin;
    string file;
    int line;
  };
  int type_ = 0;
  int generation_ = 0;
  std::map<string, Value> values_;    // by lower-case keyword
  std::map<string, QvConfig*> subs_;  // each referenced
};

// A reference held for a scope. Owned by the thread that makes it.
class QvConfigRef {
 public:
  QvConfigRef() = default;
  // Adopts a reference already taken (what the static calls return).
  explicit QvConfigRef(QvConfig* adopted, const char* label = nullptr) : p_(adopted), label_(label) {}
  ~QvConfigRef() { reset(); }
  QvConfigRef(QvConfigRef&& o) noexcept : p_(o.p_), label_(o.label_) { o.p_ = nullptr; }
  QvConfigRef& operator=(QvConfigRef&& o) noexcept;
  QvConfigRef(const QvConfigRef&) = delete;
  QvConfigRef& operator=(const QvConfigRef&) = delete;

  QvConfig* get() const { return p_; }
  QvConfig* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset();

 private:
  QvConfig* p_ = nullptr;
  const char* label_ = nullptr;
};

#endif
