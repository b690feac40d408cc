#include "qvapi/log/Catalog.h"

#include <cstring>

#include "qvapi/log/FormatCheck.h"

namespace {
const nl_catd kNone = reinterpret_cast<nl_catd>(-1);

// Searches for name as open() does: along NLSPATH, then the fallback file for the standard
// name. kNone when there is none.
nl_catd search(const char* name) {
  nl_catd c = catopen(name, NL_CAT_LOCALE);
  if (c == kNone && !std::strchr(name, '/') && std::strcmp(name, "qorva.cat") == 0) {
    c = catopen(Catalog::kFallbackPath, NL_CAT_LOCALE);
  }
  return c;
}
}  // namespace

Catalog::~Catalog() {
  MutexLock l(mu_);
  if (cat_ != kNone) catclose(cat_);
  for (nl_catd c : retired_) catclose(c);
}

int Catalog::open(const char* name, const char* /*program*/, int /*flags*/) {
  if (!name || !*name) return -1;
  {
    // An explicit open replaces a name still waiting for its first use.
    MutexLock l(mu_);
    pending_.clear();
    generation_++;
    attempts_++;
  }
  nl_catd c = search(name);
  if (c == kNone) return -1;
  MutexLock l(mu_);
  if (cat_ != kNone) retired_.push_back(cat_);
  cat_ = c;
  return 0;
}

void Catalog::openOnFirstUse(const char* name, const char* /*program*/, int /*flags*/) {
  MutexLock l(mu_);
  pending_ = name != nullptr ? name : "";
  generation_++;
}

nl_catd Catalog::current() const {
  std::string name;
  uint64_t generation;
  {
    MutexLock l(mu_);
    if (pending_.empty()) return cat_;
    name = pending_;
    generation = generation_;
    attempts_++;
  }
  // The search reads the file system: done without the lock. Two threads that both come first
  // both search; the first to come back installs its catalogue.
  nl_catd c = search(name.c_str());
  MutexLock l(mu_);
  if (generation_ != generation || pending_.empty()) {
    // Replaced or already installed meanwhile: ours was never handed out.
    if (c != kNone) catclose(c);
    return cat_;
  }
  pending_.clear();
  if (c != kNone) {
    if (cat_ != kNone) retired_.push_back(cat_);
    cat_ = c;
  }
  return cat_;
}

bool Catalog::isOpen() const { return current() != kNone; }

const char* Catalog::get(int set, int number, const char* deflt) const {
  if (set <= 0 || number <= 0) return deflt;
  nl_catd c = current();
  if (c == kNone) return deflt;
  // catgets returns its default argument for a missing entry; pass a null-safe one.
  return catgets(c, set, number, deflt ? deflt : "");
}

const char* Catalog::message(int set, int number, const char* deflt) const {
  const char* text = get(set, number, deflt);
  if (text == deflt || !deflt) return text;
  return format_compatible(text, deflt) ? text : deflt;
}

int Catalog::TEST_openAttempts() const {
  MutexLock l(mu_);
  return attempts_;
}

Catalog& Catalog::standard() {
  static Catalog* standardCatalog = new Catalog;  // never destroyed: logging runs until exit
  return *standardCatalog;
}
