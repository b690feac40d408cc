#include "qvapi/thread/LockOrder.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qvapi/log/dprintf.h"
#include "qvapi/base/Mutex.h"

namespace {

#ifdef NDEBUG
std::atomic<bool> g_enabled{false};
#else
std::atomic<bool> g_enabled{true};
#endif

Mutex g_mu;
std::map<std::string, std::set<std::string>> g_edges GUARDED_BY(g_mu);      // held -> taken
std::set<std::pair<std::string, std::string>> g_reported GUARDED_BY(g_mu);  // unordered pairs
int g_reports GUARDED_BY(g_mu) = 0;
std::atomic<LockOrder::Reporter> g_reporter{nullptr};

thread_local std::vector<std::string> t_held;

// Whether `to` can be reached from `from` along recorded edges.
bool reaches(const std::string& from, const std::string& to) REQUIRES(g_mu) {
  std::vector<std::string> stack{from};
  std::set<std::string> seen;
  while (!stack.empty()) {
    std::string n = stack.back();
    stack.pop_back();
    if (n == to) return true;
    if (!seen.insert(n).second) continue;
    auto it = g_edges.find(n);
    if (it == g_edges.end()) continue;
    for (const std::string& next : it->second) stack.push_back(next);
  }
  return false;
}

}  // namespace

void LockOrder::setEnabled(bool on) { g_enabled = on; }
bool LockOrder::enabled() { return g_enabled; }

string LockOrder::reportText(const char* held, const char* taken) {
  string s;
  s.sprintf(
      "LOCK ORDER: %s taken while holding %s, but %s was taken while holding %s before; "
      "these two can deadlock\n",
      taken, held, held, taken);
  return s;
}

void LockOrder::acquiring(const char* name) {
  if (!g_enabled || name == nullptr) return;
  std::string taken(name);
  std::vector<string> texts;
  {
    MutexLock lk(g_mu);
    for (const std::string& held : t_held) {
      if (held == taken) continue;  // a second shared hold of one lock is no ordering
      if (g_edges[held].count(taken) != 0) continue;
      if (reaches(taken, held)) {
        auto key = held < taken ? std::make_pair(held, taken) : std::make_pair(taken, held);
        if (g_reported.insert(key).second) {
          ++g_reports;
          texts.push_back(reportText(held.c_str(), taken.c_str()));
        }
      }
      g_edges[held].insert(taken);
    }
  }
  t_held.push_back(taken);
  // Reported outside the checker's lock: the log takes locks of its own.
  Reporter r = g_reporter.load();
  for (const string& t : texts) {
    if (r != nullptr) {
      r(t.c_str());
    } else {
      dprintfx(D_ALWAYS, "%s", t.c_str());
    }
  }
}

void LockOrder::released(const char* name) {
  if (name == nullptr) return;
  // Latest hold first; a lock released by a thread that did not take it leaves no trace here.
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (*it == name) {
      t_held.erase(std::next(it).base());
      return;
    }
  }
}

int LockOrder::reports() {
  MutexLock lk(g_mu);
  return g_reports;
}

void LockOrder::reset() {
  MutexLock lk(g_mu);
  g_edges.clear();
  g_reported.clear();
  g_reports = 0;
  t_held.clear();
}

void LockOrder::setReporter(Reporter r) { g_reporter = r; }
