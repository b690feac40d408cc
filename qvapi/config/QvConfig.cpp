#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvConfig.h"

#include <strings.h>

#include <cstdlib>

#include "qvapi/config/ConfigLines.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/Keyword.h"

namespace {
int categoriesValue = 3;

string lowerKey(const char* s) {
  string k(s ? s : "");
  k.toLower();
  return k;
}
}  // namespace

std::atomic<int> QvConfig::global_config_count{0};
QvCluster* QvConfig::this_cluster = nullptr;
int* QvConfig::categories = &categoriesValue;
int QvConfig::Terse = 0;
int QvConfig::Silent = 0;

int stanzaTypeOf(const char* word) {
  static const struct {
    const char* word;
    int type;
  } kTypes[] = {
      {"machine", STANZA_MACHINE}, {"class", STANZA_CLASS},     {"user", STANZA_USER},
      {"group", STANZA_GROUP},     {"adapter", STANZA_ADAPTER}, {"cluster", STANZA_CLUSTER},
  };
  for (const auto& t : kTypes)
    if (strcasecmp(word, t.word) == 0) return t.type;
  return -1;
}

const char* stanzaTypeName(int type) {
  switch (type) {
    case STANZA_CLASS: return "class";
    case STANZA_FEATURE: return "feature";
    case STANZA_GROUP: return "group";
    case STANZA_MACHINE: return "machine";
    case STANZA_POOL: return "pool";
    case STANZA_USER: return "user";
    case STANZA_ADAPTER: return "adapter";
    case STANZA_CLUSTER: return "cluster";
    case STANZA_CLASS_USER: return "class-user";
  }
  return "unknown";
}

QvConfig::QvConfig(const string& name, int type) : type_(type) { init(name); }

QvConfig::~QvConfig() { clearSubstanzas(); }

void QvConfig::set(const string& keyword, const string& value, Origin origin, const string& file, int line) {
  values_[lowerKey(keyword)] = Value{keyword, value, origin, file, line};
}

string QvConfig::value(const char* keyword) const {
  auto it = values_.find(lowerKey(keyword));
  if (it != values_.end()) return it->second.value;
  return string(Keyword::defaultOf(keyword));
}

int64_t QvConfig::intValue(const char* keyword) const {
  int64_t v = 0;
  if (Keyword::intValue(value(keyword), &v)) return v;
  return Keyword::intValue(Keyword::defaultOf(keyword), &v) ? v : 0;
}

double QvConfig::floatValue(const char* keyword) const {
  string text = value(keyword);
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end != text.c_str() && *end == '\0') return v;
  const char* def = Keyword::defaultOf(keyword);
  v = std::strtod(def, &end);
  return end != def && *end == '\0' ? v : 0.0;
}

bool QvConfig::boolValue(const char* keyword) const {
  int b = Keyword::boolValue(value(keyword));
  if (b < 0) b = Keyword::boolValue(Keyword::defaultOf(keyword));
  return b == 1;
}

std::vector<string> QvConfig::listValue(const char* keyword) const { return ConfigLines::words(value(keyword)); }

QvConfig::Origin QvConfig::origin(const char* keyword) const {
  auto it = values_.find(lowerKey(keyword));
  return it == values_.end() ? BUILT_IN : it->second.origin;
}

void QvConfig::inheritFrom(const QvConfig& from) {
  for (const auto& [key, v] : from.values_) {
    if (values_.count(key) != 0) continue;
    Value copy = v;
    copy.origin = FROM_DEFAULT;
    values_.emplace(key, copy);
  }
}

std::vector<string> QvConfig::keywords() const {
  std::vector<string> out;
  for (const auto& kv : values_) out.push_back(kv.first);
  return out;
}

void QvConfig::putSubstanza(QvConfig* sub) {
  sub->get_ref(QV_FUNC_NAME);
  auto it = subs_.find(sub->name());
  if (it != subs_.end()) {
    it->second->rel_ref(QV_FUNC_NAME);
    it->second = sub;
  } else {
    subs_.emplace(sub->name(), sub);
  }
}

QvConfig* QvConfig::substanza(const char* name) const {
  auto it = subs_.find(string(name));
  return it == subs_.end() ? nullptr : it->second;
}

std::vector<string> QvConfig::substanzaNames() const {
  std::vector<string> out;
  for (const auto& kv : subs_) out.push_back(kv.first);
  return out;
}

void QvConfig::clearSubstanzas() {
  for (auto& kv : subs_) kv.second->rel_ref(QV_FUNC_NAME);
  subs_.clear();
}

// ---- static calls on the configuration in force ------------------------------------------------

QvConfig* QvConfig::find_stanza(const char* name, int type) {
  QvConfigRef set(ConfigSet::acquireCurrent());
  return set ? static_cast<ConfigSet*>(set.get())->findStanza(name, type) : nullptr;
}

QvConfig* QvConfig::get_stanza(const char* name, int type) {
  QvConfigRef set(ConfigSet::acquireCurrent());
  return set ? static_cast<ConfigSet*>(set.get())->getStanza(name, type) : nullptr;
}

QvConfig* QvConfig::find_substanza(QvConfig* stanza, const char* name, int type) {
  if (stanza == nullptr || type != STANZA_CLASS_USER) return nullptr;
  QvConfig* sub = stanza->substanza(name);
  if (sub == nullptr) sub = stanza->substanza("default");
  if (sub != nullptr) sub->get_ref(QV_FUNC_NAME);
  return sub;
}

QvConfig* QvConfig::get_substanza(QvConfig* stanza, const char* name, int type) {
  return find_substanza(stanza, name, type);
}

QvConfig* QvConfig::add_stanza(const char* name, int type) {
  QvConfigRef set(ConfigSet::acquireCurrent());
  return set ? static_cast<ConfigSet*>(set.get())->addStanza(name, type) : nullptr;
}

int QvConfig::add_stringlist(const std::vector<string>& names, int type) {
  QvConfigRef set(ConfigSet::acquireCurrent());
  if (!set) return -1;
  for (const string& n : names) {
    QvConfig* s = static_cast<ConfigSet*>(set.get())->addStanza(n, type);
    if (s) s->rel_ref(QV_FUNC_NAME);
  }
  return static_cast<int>(names.size());
}

int QvConfig::add_intlist(const std::vector<int>& numbers, int type) {
  std::vector<string> names;
  for (int n : numbers) names.emplace_back(n);
  return add_stringlist(names, type);
}

int QvConfig::insert_stringlist(const std::vector<string>& names, std::vector<string>& list) {
  list.insert(list.end(), names.begin(), names.end());
  return static_cast<int>(names.size());
}

int QvConfig::insert_intlist(const std::vector<int>& numbers, std::vector<int>& list) {
  list.insert(list.end(), numbers.begin(), numbers.end());
  return static_cast<int>(numbers.size());
}

int QvConfig::isHybrid(int type) { return type == STANZA_FEATURE || type == STANZA_POOL; }

QvConfigRef& QvConfigRef::operator=(QvConfigRef&& o) noexcept {
  if (this != &o) {
    reset();
    p_ = o.p_;
    label_ = o.label_;
    o.p_ = nullptr;
  }
  return *this;
}

void QvConfigRef::reset() {
  if (p_ != nullptr) p_->rel_ref(label_);
  p_ = nullptr;
}
