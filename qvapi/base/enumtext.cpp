/*
 * Keeps one mutex-guarded map from enumeration name and value to text, which enum_register fills
 * and enum_to_string reads.
 */
#include "qvapi/base/enumtext.h"

#include <map>
#include <string>

#include "qvapi/base/Mutex.h"

namespace {
struct Registry {
  Mutex mu;
  // The key copies the enumeration's name; the text stays the caller's pointer.
  std::map<std::pair<std::string, int>, const char*> texts GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* r = new Registry;  // used from static initialisers and until exit
  return *r;
}
}  // namespace

void enum_register(const char* enumName, int value, const char* text) {
  if (!enumName || !text) return;
  Registry& r = registry();
  MutexLock l(r.mu);
  r.texts[{enumName, value}] = text;
}

const char* enum_to_string(const char* enumName, int value) {
  if (!enumName) return "UNKNOWN";
  Registry& r = registry();
  MutexLock l(r.mu);
  auto it = r.texts.find({enumName, value});
  // The registrant's own pointer, so replacing the entry after unlock leaves it valid.
  return it == r.texts.end() ? "UNKNOWN" : it->second;
}
