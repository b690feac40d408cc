/*
 * Builds one complete configuration from the main and administration files, and publishes it as
 * the process's current one. load() works on a set that no other thread sees yet, finishing every
 * stanza with its defaults; install() then swaps it in and drops the reference to its predecessor,
 * which readers may still hold. Stanzas are handed out with a reference that the caller must
 * release. currentMu guards the current pointer and mu_ the tables of one set; install() takes
 * them in that order, so code holding mu_ must not go for currentMu.
 */
#include "qvapi/config/ConfigSet.h"

#include <sys/stat.h>

#include <cstdint>

#include "qvapi/config/Keyword.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/base/Mutex.h"

namespace {

Mutex currentMu;
ConfigSet* currentSet GUARDED_BY(currentMu) = nullptr;  // holds one reference

// The types that get their own table with a "default" stanza. Class-user substanzas are absent
// because they live inside class stanzas.
const int kFileTypes[] = {STANZA_MACHINE, STANZA_CLASS,   STANZA_USER,    STANZA_GROUP,
                          STANZA_ADAPTER, STANZA_CLUSTER, STANZA_FEATURE, STANZA_POOL};

}  // namespace

ConfigSet::ConfigSet() { init("configuration"); }

// Gives back the one reference the table holds for each stanza. Callers of findStanza() and the
// like have their own.
ConfigSet::~ConfigSet() {
  for (auto& [type, table] : tables_)
    for (auto& [key, stanza] : table) stanza->rel_ref(QV_FUNC_NAME);
}

// load() and finishStanzas() fill tables_ before the set is installed, while no other thread
// can see it; the lock guards the tables once they are published.
int ConfigSet::load(const char* path, const PredefinedMacros* macros) NO_THREAD_SAFETY_ANALYSIS {
  // Must come before the read, which expands macros with these values.
  if (macros) file_.setPredefined(*macros);
  // The result is not tested: loading goes on after an error, so that problems in the
  // administration file can be reported in the same run.
  file_.read(path);
  errors_ = file_.errors();
  warnings_ = file_.warnings();
  paths_ = file_.files();

  const string* admin = file_.lookup("ADMIN_FILE");
  if (admin && !admin->empty()) {
    AdminFile reader(file_);
    // Recorded before reading, so isUptoDate() also watches an administration file that could not
    // be read.
    paths_.push_back(*admin);
    reader.read(*admin, tables_, errors_, warnings_);
  }
  // Runs before cluster_.build(), which therefore receives tables with the defaults filled in.
  finishStanzas();
  cluster_.build(file_, tables_, errors_);
  readProgramSettings(errors_);
  saveConfigFileStatus();
  return errors_.empty() ? 0 : -1;
}

// A keyword set to nothing counts as unset here and gives the default.
string ConfigSet::fileValue(const char* keyword) const {
  const string* v = file_.lookup(keyword);
  return v != nullptr && !v->empty() ? *v : string(Keyword::defaultOf(keyword));
}

// Text that is no integer gives the default's value. Results outside 32 bits are clamped, not
// wrapped: 3000000000 becomes 2147483647.
int ConfigSet::fileInt(const char* keyword) const {
  int64_t v = 0;
  if (!Keyword::intValue(fileValue(keyword), &v)) Keyword::intValue(Keyword::defaultOf(keyword), &v);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

// A negative result from boolValue() means the text is no boolean, and the default decides.
bool ConfigSet::fileBool(const char* keyword) const {
  int b = Keyword::boolValue(fileValue(keyword));
  if (b < 0) b = Keyword::boolValue(Keyword::defaultOf(keyword));
  return b == 1;
}

// Every type gets a "default" stanza, and every stanza the values of its type's default that it
// does not set itself; so a lookup always has a stanza and every value has an answer.
void ConfigSet::finishStanzas() NO_THREAD_SAFETY_ANALYSIS {  // before publication: see load()
  for (int type : kFileTypes) {
    auto& table = tables_[type];
    if (table.find("default") == table.end()) {
      QvConfig* d = new QvConfig(string("default"), type);
      // This reference belongs to the table and is released by the destructor.
      d->get_ref(QV_FUNC_NAME);
      table.emplace(string("default"), d);
    }
    QvConfig* def = table.at("default");
    for (auto& [key, stanza] : table)
      if (stanza != def) stanza->inheritFrom(*def);
  }

  // Class-user substanzas: inside a class, a user's substanza falls back to the class's
  // "default" substanza; a class that lacks a substanza (the "default" one included) has the
  // default class's.
  QvConfig* defClass = tables_[STANZA_CLASS].at("default");
  QvConfig* defSub = defClass->substanza("default");
  if (defSub == nullptr) {
    defClass->putSubstanza(new QvConfig(string("default"), STANZA_CLASS_USER));
    defSub = defClass->substanza("default");
  }
  // The default class is completed first, because the loop below shares its substanzas with other
  // classes.
  for (const string& n : defClass->substanzaNames())
    if (n != "default") defClass->substanza(n)->inheritFrom(*defSub);
  for (auto& [key, cls] : tables_[STANZA_CLASS]) {
    if (cls == defClass) continue;
    // A class's own "default" substanza first takes what it lacks from the default class's. Its
    // users inherit from it afterwards, so a value passes from default class to class to user.
    // Without one of its own, the class shares the default class's object.
    QvConfig* own = cls->substanza("default");
    if (own)
      own->inheritFrom(*defSub);
    else
      cls->putSubstanza(defSub);
    QvConfig* clsDef = cls->substanza("default");
    for (const string& n : cls->substanzaNames())
      if (n != "default") cls->substanza(n)->inheritFrom(*clsDef);
    // Must stay last. These substanzas are shared objects, and had they been added before the loop
    // above, inheritFrom() could have written one class's defaults into a substanza that other
    // classes use as well.
    for (const string& n : defClass->substanzaNames())
      if (cls->substanza(n) == nullptr) cls->putSubstanza(defClass->substanza(n));
  }
}

// The reference is taken under the lock, so the stanza cannot be released between the lookup and
// the return. Null when the type or name is unknown; otherwise the caller must call rel_ref().
QvConfig* ConfigSet::findStanza(const char* name, int type) const {
  MutexLock lock(mu_);
  auto t = tables_.find(type);
  if (t == tables_.end()) return nullptr;
  auto it = t->second.find(stanzaKey(name, type));
  if (it == t->second.end()) return nullptr;
  it->second->get_ref(QV_FUNC_NAME);
  return it->second;
}

// Must be called without mu_ held, since findStanza() locks it. The result can still be null for a
// type that has no default stanza.
QvConfig* ConfigSet::getStanza(const char* name, int type) const {
  QvConfig* s = findStanza(name, type);
  if (s != nullptr) return s;
  if (!QvConfig::Terse)
    dprintfx(D_STANZAS, "%s stanza %s not found, the default stanza is used\n", stanzaTypeName(type), name);
  return findStanza("default", type);
}

// Returns an existing stanza unchanged. A new one takes its type's defaults and the set's
// generation, and gets two references: one for the table and one for the caller.
QvConfig* ConfigSet::addStanza(const char* name, int type) {
  MutexLock lock(mu_);
  auto& table = tables_[type];
  string key = stanzaKey(name, type);
  auto it = table.find(key);
  if (it == table.end()) {
    QvConfig* s = new QvConfig(string(name), type);
    auto def = table.find("default");
    if (def != table.end()) s->inheritFrom(*def->second);
    s->setGeneration(generation());
    s->get_ref(QV_FUNC_NAME);
    it = table.emplace(key, s).first;
  }
  it->second->get_ref(QV_FUNC_NAME);
  return it->second;
}

std::vector<string> ConfigSet::select_tree(int type) const {
  MutexLock lock(mu_);
  std::vector<string> out;
  auto t = tables_.find(type);
  if (t != tables_.end())
    for (const auto& kv : t->second) out.push_back(kv.second->name());
  return out;
}

// Collects every name a machine may be known by: its aliases, plus the names and address of each
// adapter stanza it lists. Adapters without a stanza are skipped, and "default" is a template, not
// a machine.
std::vector<ClusterMachineNames> ConfigSet::clusterMachineNames() const {
  MutexLock lock(mu_);
  std::vector<ClusterMachineNames> out;
  auto machines = tables_.find(STANZA_MACHINE);
  auto adapters = tables_.find(STANZA_ADAPTER);
  if (machines == tables_.end()) return out;
  for (const auto& [key, m] : machines->second) {
    if (m->name() == "default") continue;
    ClusterMachineNames names;
    names.name = m->name();
    names.others = m->listValue("alias");
    for (const string& a : m->listValue("adapter_stanzas")) {
      if (adapters == tables_.end()) break;
      auto it = adapters->second.find(stanzaKey(a, STANZA_ADAPTER));
      if (it == adapters->second.end()) continue;
      for (const char* kw : {"adapter_name", "interface_name", "interface_address"}) {
        string v = it->second->value(kw);
        if (!v.empty()) names.others.push_back(v);
      }
    }
    out.push_back(names);
  }
  return out;
}

void ConfigSet::saveConfigFileStatus() {
  status_.clear();
  for (const string& p : paths_) {
    struct stat st {};
    // A missing file is recorded too, so its later appearance counts as a change.
    FileStatus fs{p, stat(p, &st) == 0, {}, 0};
    if (fs.exists) {
      fs.mtime = st.st_mtim;
      fs.size = st.st_size;
    }
    status_.push_back(fs);
  }
}

// Returns 1 while every file matches the saved status. Times are compared down to the nanosecond,
// so a second write within the same second can still be noticed even if the size is equal.
int ConfigSet::isUptoDate() const {
  for (const FileStatus& fs : status_) {
    struct stat st {};
    bool exists = stat(fs.path, &st) == 0;
    if (exists != fs.exists) return 0;
    if (!exists) continue;
    if (st.st_size != fs.size || st.st_mtim.tv_sec != fs.mtime.tv_sec || st.st_mtim.tv_nsec != fs.mtime.tv_nsec)
      return 0;
  }
  return 1;
}

void ConfigSet::setGenerationAll(int g) {
  MutexLock lock(mu_);
  setGeneration(g);
  for (auto& [type, table] : tables_)
    for (auto& [key, stanza] : table) {
      stanza->setGeneration(g);
      for (const string& n : stanza->substanzaNames()) stanza->substanza(n)->setGeneration(g);
    }
}

// Taking the reference under currentMu keeps install() in another thread from dropping the last
// one between reading the pointer and get_ref(). Null when nothing is installed.
ConfigSet* ConfigSet::acquireCurrent() {
  MutexLock lock(currentMu);
  if (currentSet) currentSet->get_ref(QV_FUNC_NAME);
  return currentSet;
}

void ConfigSet::install(ConfigSet* set) {
  set->get_ref(QV_FUNC_NAME);
  ConfigSet* old = nullptr;
  {
    MutexLock lock(currentMu);
    // Stanzas are stamped with the number the global count is about to reach: with a count of 4,
    // the new set carries 5 before the count itself becomes 5.
    set->setGenerationAll(QvConfig::global_config_count.load() + 1);
    old = currentSet;
    currentSet = set;
    QvConfig::this_cluster = &set->cluster_;
    QvConfig::global_config_count.fetch_add(1);
  }
  // Released after the lock is gone, as this may be the last reference and the destructor then has
  // a whole set of stanzas to release.
  if (old) old->rel_ref(QV_FUNC_NAME);
}

void ConfigSet::TEST_uninstall() {
  ConfigSet* old = nullptr;
  {
    MutexLock lock(currentMu);
    old = currentSet;
    currentSet = nullptr;
    // Cleared together with the set because it points to a member of it.
    QvConfig::this_cluster = nullptr;
  }
  if (old) old->rel_ref(QV_FUNC_NAME);
}
