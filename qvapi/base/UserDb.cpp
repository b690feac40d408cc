#include "qvapi/base/UserDb.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"

namespace {

template <typename T>
struct Kept {
  T value;
  int64_t atMs;
};

// The cache. Never destroyed: a thread or an exit handler may still look an account up while
// the static objects go.
struct Cache {
  Mutex mu;
  pid_t pid GUARDED_BY(mu) = getpid();  // the process whose answers the maps hold
  std::map<std::string, Kept<UserAccount>> byName GUARDED_BY(mu);
  std::map<uid_t, Kept<UserAccount>> byUid GUARDED_BY(mu);
  std::map<gid_t, Kept<string>> groups GUARDED_BY(mu);
  std::map<std::pair<std::string, gid_t>, Kept<std::vector<gid_t>>> lists GUARDED_BY(mu);

  void clear() REQUIRES(mu) {
    byName.clear();
    byUid.clear();
    groups.clear();
    lists.clear();
  }
  // A child of fork() finds its parent's maps here and drops them at its first look-up, not in
  // the fork handler: freeing memory there can wait forever on an allocator lock that another
  // of the parent's threads held at the fork.
  void ownedHere() REQUIRES(mu) {
    const pid_t now = getpid();
    if (pid == now) return;
    clear();
    pid = now;
  }
};

std::atomic<int64_t> g_systemLookups{0};

void forkPrepare();
void forkParent();
void forkChild();

Cache& cache() {
  static Cache* c = [] {
    auto* made = new Cache;
    pthread_atfork(forkPrepare, forkParent, forkChild);
    return made;
  }();
  return *c;
}

// The lock is held across fork() so that no other thread holds it in the child; the child
// drops the maps at its first look-up (Cache::ownedHere). The analysis cannot follow a lock
// taken in one handler and given back in another.
void forkPrepare() NO_THREAD_SAFETY_ANALYSIS { cache().mu.lock(); }
void forkParent() NO_THREAD_SAFETY_ANALYSIS { cache().mu.unlock(); }
void forkChild() NO_THREAD_SAFETY_ANALYSIS { cache().mu.unlock(); }

int64_t nowMs() { return Clock::get().monotonicMs(); }

template <typename Map, typename Key, typename Value>
bool findFresh(Map& map, const Key& key, Value* out) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  if (nowMs() - it->second.atMs >= UserDb::kMaxAgeMs) {
    map.erase(it);
    return false;
  }
  *out = it->second.value;
  return true;
}

long startBuffer(int which) {
  long n = sysconf(which);
  return n > 0 ? n : 4096;
}

// One passwd look-up (getpwnam_r or getpwuid_r through lookup), its buffer grown on ERANGE.
template <typename Lookup>
int systemPasswd(Lookup lookup, UserAccount* out) {
  g_systemLookups.fetch_add(1, std::memory_order_relaxed);
  std::vector<char> buf(static_cast<size_t>(startBuffer(_SC_GETPW_R_SIZE_MAX)));
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = lookup(&pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0) return -rc;
  if (found == nullptr) return -ENOENT;
  out->name = pw.pw_name;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  out->shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  return 0;
}

}  // namespace

int UserDb::accountByName(const char* name, UserAccount* out) {
  if (name == nullptr || name[0] == '\0') return -ENOENT;
  Cache& c = cache();
  {
    MutexLock l(c.mu);
    c.ownedHere();
    if (findFresh(c.byName, std::string(name), out)) return 0;
  }
  UserAccount a;
  int rc = systemPasswd(
      [name](passwd* pw, char* buf, size_t len, passwd** found) { return getpwnam_r(name, pw, buf, len, found); }, &a);
  if (rc != 0) return rc;
  MutexLock l(c.mu);
  c.ownedHere();
  c.byName[std::string(name)] = {a, nowMs()};
  *out = a;
  return 0;
}

int UserDb::accountByUid(uid_t uid, UserAccount* out) {
  Cache& c = cache();
  {
    MutexLock l(c.mu);
    c.ownedHere();
    if (findFresh(c.byUid, uid, out)) return 0;
  }
  UserAccount a;
  int rc = systemPasswd(
      [uid](passwd* pw, char* buf, size_t len, passwd** found) { return getpwuid_r(uid, pw, buf, len, found); }, &a);
  if (rc != 0) return rc;
  MutexLock l(c.mu);
  c.ownedHere();
  c.byUid[uid] = {a, nowMs()};
  *out = a;
  return 0;
}

int UserDb::groupName(gid_t gid, string* out) {
  Cache& c = cache();
  {
    MutexLock l(c.mu);
    c.ownedHere();
    if (findFresh(c.groups, gid, out)) return 0;
  }
  g_systemLookups.fetch_add(1, std::memory_order_relaxed);
  std::vector<char> buf(static_cast<size_t>(startBuffer(_SC_GETGR_R_SIZE_MAX)));
  group gr{};
  group* found = nullptr;
  int rc;
  while ((rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0) return -rc;
  if (found == nullptr) return -ENOENT;
  string name(gr.gr_name);
  MutexLock l(c.mu);
  c.ownedHere();
  c.groups[gid] = {name, nowMs()};
  *out = name;
  return 0;
}

int UserDb::groupList(const char* user, gid_t gid, std::vector<gid_t>* out) {
  if (user == nullptr) return -EINVAL;
  Cache& c = cache();
  const std::pair<std::string, gid_t> key(user, gid);
  {
    MutexLock l(c.mu);
    c.ownedHere();
    if (findFresh(c.lists, key, out)) return 0;
  }
  g_systemLookups.fetch_add(1, std::memory_order_relaxed);
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (getgrouplist(user, gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) return -EINVAL;  // cannot grow: give up
    groups.resize(static_cast<size_t>(n));
  }
  groups.resize(static_cast<size_t>(n));
  MutexLock l(c.mu);
  c.ownedHere();
  c.lists[key] = {groups, nowMs()};
  *out = std::move(groups);
  return 0;
}

void UserDb::forget() {
  Cache& c = cache();
  MutexLock l(c.mu);
  c.ownedHere();
  c.clear();
}

int64_t UserDb::TEST_systemLookups() { return g_systemLookups.load(std::memory_order_relaxed); }
