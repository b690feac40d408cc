/*
 * Keeps one shared record per host in a process-wide table, and gives each record separate locks
 * for its reported protocol version and its resolved addresses. The table owns one reference on
 * each record, and get_machine and find_machine add another for the caller before they let go of
 * the table lock. A record obtained that way therefore outlives its removal from the table until
 * the caller's own rel_ref. The table's reference is dropped only after the lock is released,
 * because that drop may destroy the record.
 */
#include "qvapi/base/funclabel.h"
#include "qvapi/machine/Machine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <string>

#include "qvapi/base/hostname.h"
#include "qvapi/base/version.h"
#include "qvapi/element/RouteFilter.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/thread/LockTrace.h"

namespace {

constexpr const char* kSyncName = "MachineSync";
constexpr const char* kProtocolLockName = "protocol lock";

Machine* allocQvMachine() { return new QvMachine(); }

// The machine table: every machine get_machine made, keyed by its full lower-case name and
// held by one reference ("machine registry").
struct Registry {
  Semaphore sync{1, 0};
  std::map<std::string, Machine*> byName GUARDED_BY(sync);
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: machines may be released at exit
  return *r;
}

// The library string is needed for adjustHostName, which edits it in place; the result becomes a
// std::string to serve as the map key.
std::string registryKey(const char* name) {
  string s(name);
  adjustHostName(s);
  return std::string(s.c_str());
}

constexpr const char* kRegistryLabel = "machine registry";

// Routings ask the peer machine's last reported version (context lists, versioned forms).
const bool g_peerVersionHook = [] {
  // A null machine is answered with this build's own version, the same value a machine has before
  // it reports one.
  route_hooks::setPeerVersionHook([](Machine* m) { return m ? m->getLastKnownVersion() : QV_PROTOCOL_VERSION; });
  return true;
}();

}  // namespace

Machine::AllocFn Machine::_allocFcn = &allocQvMachine;

Machine::Machine() : lastKnownVersion_(QV_PROTOCOL_VERSION) {}

Machine::Machine(const string& name) : name_(name), lastKnownVersion_(QV_PROTOCOL_VERSION) {}

Machine::~Machine() { delete queues_; }

int Machine::get_ref(const char* label) { return tracedGetRef("MACHINE", name_, label, true); }

int Machine::rel_ref(const char* label) { return tracedRelRef("MACHINE", name_, label, true); }

int Machine::getLastKnownVersion() {
  const char* caller = QV_FUNC;
  qv_lock_read(protocolLock_, kProtocolLockName, caller);
  int v = lastKnownVersion_;
  qv_lock_release(protocolLock_, kProtocolLockName, caller);
  return v;
}

// Reads the same field as getLastKnownVersion, but under its own fixed caller text, so lock traces
// tell the two kinds of reader apart.
int Machine::getSenderVersion() {
  const char* caller = "int Machine::getSenderVersion()";
  qv_lock_read(protocolLock_, kProtocolLockName, caller);
  int v = lastKnownVersion_;
  qv_lock_release(protocolLock_, kProtocolLockName, caller);
  return v;
}

int Machine::setLastKnownVersion(int version) {
  if (version < 0) return -1;
  const char* caller = QV_FUNC;
  qv_lock_write(protocolLock_, kProtocolLockName, caller);
  lastKnownVersion_ = version;
  qv_lock_release(protocolLock_, kProtocolLockName, caller);
  return 0;
}

// Adds to whatever total already holds and resets nothing, so a caller wanting plain sums passes a
// fresh counter. The table lock keeps the records registered, and so alive, during the walk.
void Machine::get_transaction_data(TransActionCounter* total) {
  if (total == nullptr) return;
  Registry& r = registry();
  QV_WRITE_LOCK(r.sync, kSyncName);
  for (auto& [key, m] : r.byName) total->accumData(m->counter_);
  QV_RELEASE_LOCK(r.sync, kSyncName);
}

int Machine::get_host_entry(HostEntry& entry) const {
  // Cleared before anything can fail, so a reused entry never shows an earlier host's data after a
  // -1.
  entry.name = "";
  entry.addresses.clear();
  if (name_.length() == 0) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (getaddrinfo(name_.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return -1;
  // The resolver puts the canonical name on the first result only; without one, the machine's own
  // name stands in.
  entry.name = res->ai_canonname ? res->ai_canonname : name_.c_str();
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    // Repeated addresses are dropped by comparing text, which keeps the first occurrence and the
    // resolver's order.
    bool seen = false;
    for (const string& s : entry.addresses) seen = seen || s == text;
    if (!seen) entry.addresses.push_back(string(text));
  }
  freeaddrinfo(res);
  return 0;
}

int Machine::resolveAddresses() {
  HostEntry e;
  // The lookup can block, so it runs before addressLock_ is taken and readers of addresses() don't
  // wait for the resolver. When it fails, the addresses kept earlier stay in place.
  if (get_host_entry(e) < 0) return -1;
  ExclusiveHold h(addressLock_);
  addresses_ = e.addresses;
  return static_cast<int>(addresses_.size());
}

std::vector<string> Machine::addresses() const {
  ExclusiveHold h(addressLock_);
  return addresses_;
}

string Machine::subnetOf(const string& address) {
  string s(address);
  s.strtrunc('.');
  return s;
}

void Machine::setQueueHook(MachineQueueHook* hook) {
  // Installing the same hook again must do nothing: going on would delete it and then store the
  // dead pointer. A null hook just deletes the old one and empties the slot.
  if (hook == queues_) return;
  delete queues_;
  queues_ = hook;
}

namespace {
// Tries the exact key first, then compares names across the whole table. It takes no reference, so
// the result is only good while the lock is held, unless the caller references it first.
Machine* findIn(Registry& r, const char* name) REQUIRES(r.sync) {
  if (name == nullptr || *name == '\0') return nullptr;
  auto it = r.byName.find(registryKey(name));
  if (it != r.byName.end()) return it->second;
  // A name of another domain, or a record registered under a form the key does not cover.
  for (auto& [key, m] : r.byName) {
    if (nameCompare(name, m->name().c_str()) == 0) return m;
  }
  return nullptr;
}
}  // namespace

// The caller holds the registry's lock, which the analysis cannot see from here.
Machine* Machine::do_find_machine(const char* name) NO_THREAD_SAFETY_ANALYSIS { return findIn(registry(), name); }

Machine* Machine::find_machine(const char* name) {
  // The fixed caller text of this lookup's lock traces.
  const char* caller = "static Machine* Machine::find_machine(char*)";
  Registry& r = registry();
  qv_lock_write(r.sync, kSyncName, caller);
  Machine* m = findIn(r, name);
  // Referenced before the lock goes, so a concurrent remove cannot delete it under us.
  if (m != nullptr) m->get_ref(caller);
  qv_lock_release(r.sync, kSyncName, caller);
  return m;
}

Machine* Machine::get_machine(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  Registry& r = registry();
  // Lookup and insertion share one hold of the lock; otherwise two threads could both miss the
  // same name and make two records.
  QV_WRITE_LOCK(r.sync, kSyncName);
  Machine* m = findIn(r, name);
  if (m == nullptr) {
    m = _allocFcn ? _allocFcn() : allocQvMachine();
    m->setName(string(name));
    // A new record leaves here with a count of 2: this reference for the table and the one below
    // for the caller. An existing record gains only the caller's.
    m->get_ref(kRegistryLabel);
    r.byName[registryKey(name)] = m;
  }
  m->get_ref(__PRETTY_FUNCTION__);
  QV_RELEASE_LOCK(r.sync, kSyncName);
  return m;
}

int Machine::remove_machine(const char* name) {
  Registry& r = registry();
  QV_WRITE_LOCK(r.sync, kSyncName);
  Machine* m = findIn(r, name);
  if (m != nullptr) {
    // Erased by pointer rather than by key, since findIn may have matched by name comparison a
    // record whose key differs from registryKey(name).
    for (auto it = r.byName.begin(); it != r.byName.end(); ++it) {
      if (it->second == m) {
        r.byName.erase(it);
        break;
      }
    }
  }
  QV_RELEASE_LOCK(r.sync, kSyncName);
  // Released outside the lock: the last release runs the destructor.
  if (m != nullptr) m->rel_ref(kRegistryLabel);
  return m != nullptr ? 0 : -1;
}

int Machine::machineCount() {
  Registry& r = registry();
  QV_WRITE_LOCK(r.sync, kSyncName);
  int n = static_cast<int>(r.byName.size());
  QV_RELEASE_LOCK(r.sync, kSyncName);
  return n;
}

// The order is that of the map's keys, while the text is the name each record carries, which may
// be the short form it was first requested by.
std::vector<string> Machine::machineNames() {
  std::vector<string> names;
  Registry& r = registry();
  QV_WRITE_LOCK(r.sync, kSyncName);
  for (auto& [key, m] : r.byName) names.push_back(m->name());
  QV_RELEASE_LOCK(r.sync, kSyncName);
  return names;
}

void Machine::TEST_clearRegistry() {
  Registry& r = registry();
  QV_WRITE_LOCK(r.sync, kSyncName);
  std::map<std::string, Machine*> old;
  // The swap empties the table under the lock; the references are then dropped without it, since
  // destructors may run.
  old.swap(r.byName);
  QV_RELEASE_LOCK(r.sync, kSyncName);
  for (auto& [key, m] : old) m->rel_ref(kRegistryLabel);
}
