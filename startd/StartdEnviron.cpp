/*
 * Builds a widened copy of a null-terminated environment array, then makes heap C strings of it
 * and points environ at them.
 */
#include "startd/StartdEnviron.h"

#include <string.h>
#include <unistd.h>

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

extern char** environ;

const char* const DefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

std::vector<std::string> startdEnvironment(char* const* env) {
  std::vector<std::string> out;
  bool sawPath = false;
  // A null array counts as empty, so the result is then DefaultPath alone.
  for (char* const* e = env; e != nullptr && *e != nullptr; e++) {
    if (strncmp(*e, "PATH", 4) == 0) {
      sawPath = true;
      out.push_back(std::string(*e) + ":/etc:/usr/etc");
    } else {
      out.push_back(*e);
    }
  }
  if (!sawPath) out.push_back(DefaultPath);
  return out;
}

void installStartdEnviron() {
  std::vector<std::string> entries = startdEnvironment(environ);
  // Room for 25 more entries, as the process may still set a few.
  char** fresh = new char*[entries.size() + 25];
  size_t i = 0;
  dprintfx(D_FULLDEBUG, "New environment\n");
  for (const std::string& e : entries) {
    // Copied because entries dies on return while environ keeps these pointers.
    fresh[i] = strdup(e.c_str());
    dprintfx(D_FULLDEBUG, "%s\n", fresh[i]);
    i++;
  }
  // getenv and exec read up to this null.
  fresh[i] = nullptr;
  environ = fresh;
}
