/*
 * Loads two shared libraries at run time and fills a table of function pointers from them, all or
 * nothing. load() starts by closing what was open, and a failure at any step goes through fail(),
 * which records the reason and closes again. After load() returns, the pointers are therefore
 * either all set or all null, and errorText() relies on that.
 */
#include "qvapi/platform/Zqnv.h"

#include <dlfcn.h>
#include <stdlib.h>

ZqnvSuite::~ZqnvSuite() { close(); }

// The pointers lead into the libraries, so they are cleared once those are closed; the null checks
// allow repeated calls.
void ZqnvSuite::close() {
  if (rm_ != nullptr) dlclose(rm_);
  if (cu_ != nullptr) dlclose(cu_);
  rm_ = cu_ = nullptr;
  session_start = nullptr;
  select = nullptr;
  response_free = nullptr;
  session_end = nullptr;
  cluster_info = nullptr;
  error_fetch = nullptr;
  error_release = nullptr;
  error_message = nullptr;
  error_message_release = nullptr;
}

int ZqnvSuite::fail(int rc, const string& path, const char* symbol, const char* why) {
  failedPath_ = path;
  failedSymbol_ = symbol;
  // Copied before close(), because dlclose may replace the text that dlerror returned.
  dlerror_ = why ? why : "";
  close();
  return rc;
}

namespace {
// Looks name up in h; null with the dlerror text in why when it is missing.
void* lookUp(void* h, const char* name, const char*& why) {
  // Discards any older error, so that the dlerror after dlsym speaks only of this lookup.
  dlerror();
  void* p = dlsym(h, name);
  why = dlerror();
  return why != nullptr && *why != '\0' ? nullptr : p;
}
}  // namespace

int ZqnvSuite::load(const char* dir) {
  close();
  failedPath_ = failedSymbol_ = dlerror_ = "";
  // The environment is read only for a null argument; an empty one goes straight to the default
  // directory.
  if (dir == nullptr) dir = getenv("ZQNV_LIB_DIR");
  if (dir == nullptr || *dir == '\0') dir = kZqnvDefaultLibDir;
  string rmPath = string(dir) + "/" + kZqnvRmLibrary;
  string cuPath = string(dir) + "/" + kZqnvCuLibrary;
  // Only a library named by an absolute path is loaded: dlopen would otherwise search for it.
  if (dir[0] != '/') return fail(OPEN_FAILED, rmPath, "", "the library directory is not absolute");

  const char* why = nullptr;
  rm_ = dlopen(rmPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (rm_ == nullptr) return fail(OPEN_FAILED, rmPath, "", dlerror());
  struct Entry {
    void* lib;
    const string* path;
    const char* name;
    void** slot;
  };
  // Built after dlopen because each row copies the handle; slot is the address of the member to
  // fill.
  const Entry rmEntries[] = {
      {rm_, &rmPath, kZqnvSessionStartSym, reinterpret_cast<void**>(&session_start)},
      {rm_, &rmPath, kZqnvSelectSym, reinterpret_cast<void**>(&select)},
      {rm_, &rmPath, kZqnvResponseFreeSym, reinterpret_cast<void**>(&response_free)},
      {rm_, &rmPath, kZqnvSessionEndSym, reinterpret_cast<void**>(&session_end)},
  };
  for (const Entry& e : rmEntries) {
    *e.slot = lookUp(e.lib, e.name, why);
    if (*e.slot == nullptr) return fail(SYMBOL_MISSING, *e.path, e.name, why);
  }
  cu_ = dlopen(cuPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
  // fail() also closes the first library, which is already open here.
  if (cu_ == nullptr) return fail(OPEN_FAILED, cuPath, "", dlerror());
  const Entry cuEntries[] = {
      {cu_, &cuPath, kZqnvClusterInfoSym, reinterpret_cast<void**>(&cluster_info)},
      {cu_, &cuPath, kZqnvErrorFetchSym, reinterpret_cast<void**>(&error_fetch)},
      {cu_, &cuPath, kZqnvErrorReleaseSym, reinterpret_cast<void**>(&error_release)},
      {cu_, &cuPath, kZqnvErrorMessageSym, reinterpret_cast<void**>(&error_message)},
      {cu_, &cuPath, kZqnvErrorMessageReleaseSym, reinterpret_cast<void**>(&error_message_release)},
  };
  for (const Entry& e : cuEntries) {
    *e.slot = lookUp(e.lib, e.name, why);
    if (*e.slot == nullptr) return fail(SYMBOL_MISSING, *e.path, e.name, why);
  }
  return LOADED;
}

string ZqnvSuite::errorText() {
  if (error_fetch == nullptr) return "";
  zqnv_error_t e = nullptr;
  if (error_fetch(&e) != 0 || e == nullptr) return "";
  string out;
  char* text = nullptr;
  if (error_message(e, &text) == 0 && text != nullptr) {
    // The text is copied before it is released, and e is released even when no message could be
    // read.
    out = text;
    error_message_release(text);
  }
  error_release(e);
  return out;
}
