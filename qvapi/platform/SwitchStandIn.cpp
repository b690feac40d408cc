/*
 * Keeps a switch adapter's windows as files in a directory, so a window is held exactly while its
 * file exists. The calls that load, free or query windows take the lock, refuse an adapter name
 * that is not plain, and ask the fault file whether to fail before they touch a window file. No
 * state is cached in memory, so each call sees the files as they are at that moment.
 */
#include "qvapi/platform/SwitchStandIn.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The name becomes part of a path, so "/" must not pass: "../sn0" fails at its first character and
// "sn0/x" at the slash.
bool plainName(const string& name) {
  const char* s = name.c_str();
  if (s[0] == '\0' || s[0] == '.') return false;
  for (; *s != '\0'; ++s) {
    if (!isalnum(static_cast<unsigned char>(*s)) && strchr("._-", *s) == nullptr) return false;
  }
  return true;
}

string windowText(const char* what, const string& adapter, int window) {
  string e = what;
  e += " window ";
  e += string(window);
  e += " of adapter ";
  e += adapter;
  return e;
}

}  // namespace

// The dot and number are always appended, so no window file can be the fault file: "sn0" and 1
// give "<dir>/sn0.1".
string SwitchStandIn::windowPath(const string& adapter, int window) const {
  return dir_ + "/" + adapter + "." + string(window);
}

// The file is read anew on each call, so faults can change between calls; without a file nothing
// fails.
bool SwitchStandIn::faulty(const char* op, const string& adapter, int window) const {
  std::ifstream f((dir_ + "/faults").c_str());
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string o, a, w;
    if (!(in >> o >> a >> w)) continue;
    if (o != op || a != adapter.c_str()) continue;
    // Ids are compared as text, so "1" fails window 1 but not 10. A caller without a window passes
    // -1, which only "*" matches.
    if (w == "*" || (window >= 0 && w == std::to_string(window))) return true;
  }
  return false;
}

string SwitchStandIn::holder(const string& adapter, int window) {
  MutexLock g(mu_);
  if (!plainName(adapter)) return string();
  std::ifstream f(windowPath(adapter, window).c_str());
  std::string id;
  std::getline(f, id);
  return string(id.c_str());
}

int SwitchStandIn::load(const string& adapter, const QvSwitchTable& table, string& error) {
  MutexLock g(mu_);
  if (!plainName(adapter)) {
    error = "no switch adapter is named " + adapter;
    return -1;
  }
  // Every window is checked before any file is made: with window 1 held, a table of 2 and 1 is
  // refused before 2 is taken.
  for (const QvSwitchTable::Entry& e : table.entries) {
    if (faulty("load", adapter, e.window)) {
      error = windowText("cannot load", adapter, e.window);
      return -1;
    }
    if (access(windowPath(adapter, e.window).c_str(), F_OK) == 0) {
      error = windowText("busy:", adapter, e.window);
      return -1;
    }
  }
  std::vector<int> written;
  for (const QvSwitchTable::Entry& e : table.entries) {
    // "x" makes fopen fail if the file exists, so a window listed twice passes the check above but
    // fails here on its second entry.
    FILE* f = fopen(windowPath(adapter, e.window).c_str(), "wx");
    if (f == nullptr || fprintf(f, "%s\n", table.stepId.c_str()) < 0 || fclose(f) != 0) {
      // Saved first, because the unlink calls may overwrite errno before strerror reads it.
      int err = errno;
      for (int w : written) unlink(windowPath(adapter, w).c_str());
      error = windowText("cannot record", adapter, e.window) + ": " + strerror(err);
      return -1;
    }
    written.push_back(e.window);
  }
  return 0;
}

int SwitchStandIn::clean(const string& adapter, int window, string& error) {
  MutexLock g(mu_);
  if (!plainName(adapter)) {
    error = "no switch adapter is named " + adapter;
    return -1;
  }
  if (faulty("clean", adapter, window)) {
    error = windowText("cannot clean", adapter, window);
    return -1;
  }
  // The result is not looked at, so cleaning a window that has no file also answers 0.
  unlink(windowPath(adapter, window).c_str());
  return 0;
}

int SwitchStandIn::unload(const string& adapter, const QvSwitchTable& table, string& error) {
  MutexLock g(mu_);
  if (!plainName(adapter)) {
    error = "no switch adapter is named " + adapter;
    return -1;
  }
  // All faults are looked up before the first unlink, so a fault on the last window still leaves
  // the earlier ones held.
  for (const QvSwitchTable::Entry& e : table.entries) {
    if (faulty("unload", adapter, e.window)) {
      error = windowText("cannot unload", adapter, e.window);
      return -1;
    }
  }
  for (const QvSwitchTable::Entry& e : table.entries) unlink(windowPath(adapter, e.window).c_str());
  return 0;
}

int SwitchStandIn::status(const string& adapter, const std::vector<int>& windows, std::vector<int>& held,
                          string& error) {
  MutexLock g(mu_);
  // Cleared before any check, so a refused call leaves no windows from an earlier one.
  held.clear();
  if (!plainName(adapter)) {
    error = "no switch adapter is named " + adapter;
    return -1;
  }
  if (faulty("status", adapter, -1)) {
    error = "cannot read the status of adapter " + adapter;
    return -1;
  }
  for (int w : windows)
    if (access(windowPath(adapter, w).c_str(), F_OK) == 0) held.push_back(w);
  return 0;
}
