#include "qvapi/log/Catalog.h"

#include <cstring>

#include "qvapi/log/FormatCheck.h"

namespace {
const nl_catd kNone = reinterpret_cast<nl_catd>(-1);
}

Catalog::~Catalog() {
  MutexLock l(mu_);
  if (cat_ != kNone) catclose(cat_);
  for (nl_catd c : retired_) catclose(c);
}

int Catalog::open(const char* name, const char* /*program*/, int /*flags*/) {
  if (!name || !*name) return -1;
  nl_catd c = catopen(name, NL_CAT_LOCALE);
  if (c == kNone && !std::strchr(name, '/') && std::strcmp(name, "qorva.cat") == 0) {
    c = catopen(kFallbackPath, NL_CAT_LOCALE);
  }
  if (c == kNone) return -1;
  MutexLock l(mu_);
  if (cat_ != kNone) retired_.push_back(cat_);
  cat_ = c;
  return 0;
}

bool Catalog::isOpen() const {
  MutexLock l(mu_);
  return cat_ != kNone;
}

const char* Catalog::get(int set, int number, const char* deflt) const {
  nl_catd c;
  {
    MutexLock l(mu_);
    c = cat_;
  }
  if (c == kNone || set <= 0 || number <= 0) return deflt;
  // catgets returns its default argument for a missing entry; pass a null-safe one.
  return catgets(c, set, number, deflt ? deflt : "");
}

const char* Catalog::message(int set, int number, const char* deflt) const {
  const char* text = get(set, number, deflt);
  if (text == deflt || !deflt) return text;
  return format_compatible(text, deflt) ? text : deflt;
}

Catalog& Catalog::standard() {
  static Catalog* standardCatalog = new Catalog;  // never destroyed: logging runs until exit
  return *standardCatalog;
}
