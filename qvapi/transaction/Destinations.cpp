/*
 * Routes outbound transactions to the queue of the program that should receive them. Most calls
 * take a port from the shared settings and go through one helper, which finds the machine's queue,
 * hands the transaction over and releases the queue. The local startd and the starters can instead
 * be reached through Unix socket queues that are created on first use and kept here. One mutex
 * guards the settings, the current central manager and these queues; it is released before
 * anything is queued, a queue is deleted or the change hook is called. A transaction that cannot
 * be routed is logged and released, so callers give it up either way.
 */
#include "qvapi/transaction/Destinations.h"

#include <map>
#include <mutex>

#include "qvapi/config/Keyword.h"
#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"

namespace {

// Low route nibbles of the destinations (the receiving program's code).
constexpr int kCodeCommand = 1, kCodeSchedd = 2, kCodeNegotiator = 3, kCodeStartd = 4, kCodeStarter = 5,
              kCodeMaster = 9;

// Everything below mu is read and written only while mu is held. The two starter maps have the
// same keys and must be changed together.
struct State {
  Mutex mu;
  DestinationSettings settings;
  string currentCm;
  std::function<void(const string&, const string&)> cmHook;
  MachineQueue* localStartdUnix = nullptr;  // the creator's reference
  bool localStartdUnixEnabled = true;
  std::map<std::string, MachineQueue*> starters;  // by step id; the creator's reference
  std::map<std::string, int> starterPids;         // by step id: the pid its queue reaches
};

State& state() {
  static State* s = new State;  // outlives every static destructor that may queue
  return *s;
}

bool listed(const DestinationSettings& s, const char* name) {
  for (const string& cm : s.centralManagers)
    if (cm == name) return true;
  return false;
}

// The transaction was handed over but goes nowhere: let it go as enQueue lets a refused one go.
int dropped(OutboundTransAction* tx, const char* why) {
  if (tx == nullptr) return -1;
  dprintfx(D_ALWAYS, "%s: transaction %d not queued: %s\n", dprintf_command(), tx->number(), why);
  // Taking and dropping a reference deletes a transaction nobody else holds and leaves one that is
  // held elsewhere. It comes after the log line, which still reads the transaction.
  tx->get_ref(nullptr);
  tx->rel_ref(nullptr);
  return -1;
}

int queueOn(Machine* m, const char* service, int port, SocketType type, int code, OutboundTransAction* tx) {
  if (tx == nullptr) return -1;
  if (m == nullptr) return dropped(tx, "no machine");
  MachineQueue* q = MachineQueues::of(m)->queue(service, port, type, code);
  int rc = q->enQueue(tx, m);
  // Gives back the reference that came with the lookup, once the transaction has been handed over.
  q->rel_ref("MachineQueues");
  return rc;
}

int queueOnNamed(const char* name, const char* service, int port, int code, OutboundTransAction* tx) {
  if (name == nullptr || *name == '\0') return dropped(tx, "no central manager");
  Machine* m = Machine::get_machine(name);
  int rc = queueOn(m, service, port, SOCKET_STREAM, code, tx);
  // The machine is held until queueOn is done with it; a null one has already been dropped there.
  if (m != nullptr) m->rel_ref(__func__);
  return rc;
}

// A missing or empty keyword is no error and leaves port as it was. Otherwise the whole text must
// be a number from 1 to 65535: "9000x", "0" and "70000" are each logged and refused, and port
// keeps its value.
int portValue(const char* keyword, int& port) {
  string text;
  if (param(keyword, text) < 0 || text.empty()) return 0;
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || v <= 0 || v > 65535) {
    dprintfx(D_ALWAYS, "%s: %s = \"%s\" is not a port number; keeping %d\n", dprintf_command(), keyword, text.c_str(),
             port);
    return -1;
  }
  port = static_cast<int>(v);
  return 0;
}

// Refuses an empty id and one that contains '/' or "..". Single dots are allowed, so "host.12.0"
// passes.
bool validStepId(const char* id) {
  if (id == nullptr || *id == '\0') return false;
  string s(id);
  return s.find('/') < 0 && s.find("..") < 0;
}

}  // namespace

// Fields whose keyword is missing or invalid keep what the caller put in out, so defaults are set
// beforehand. One bad port does not stop the rest from loading, so out is filled even when the
// result is -1. The list of central managers is replaced in any case, even by an empty one.
int loadDestinationSettings(DestinationSettings& out) {
  int rc = 0;
  struct {
    const char* keyword;
    int* port;
  } ports[] = {{"NEGOTIATOR_STREAM_PORT", &out.negotiatorPort}, {"NEGOTIATOR_COLLECTOR_PORT", &out.collectorPort},
               {"SCHEDD_STREAM_PORT", &out.scheddPort},         {"STARTD_STREAM_PORT", &out.startdPort},
               {"STARTD_DGRAM_PORT", &out.startdDgramPort},     {"MASTER_STREAM_PORT", &out.masterPort},
               {"MASTER_DGRAM_PORT", &out.masterDgramPort}};
  for (auto& p : ports)
    if (portValue(p.keyword, *p.port) < 0) rc = -1;
  string local = param("LOCAL_MACHINE");
  if (!local.empty()) out.localMachine = local;
  out.centralManagers = Keyword::listWords(param("CENTRAL_MANAGER_LIST").c_str());
  return rc;
}

void setDestinationSettings(const DestinationSettings& s) {
  State& st = state();
  std::function<void(const string&, const string&)> hook;
  string from, to;
  {
    MutexLock g(st.mu);
    st.settings = s;
    from = st.currentCm;
    // The current manager stays as long as the new list still names it. With b current, the list
    // "a b" keeps b, while "c d" moves to c and calls the hook with (b, c). An empty list leaves
    // no manager, and transactions for it are then dropped.
    if (st.currentCm.empty() || !listed(s, st.currentCm.c_str()))
      st.currentCm = s.centralManagers.empty() ? string() : s.centralManagers.front();
    to = st.currentCm;
    if (from != to) hook = st.cmHook;
  }
  // Called on a copy after the lock is released, so the hook may itself call functions here that
  // take the lock.
  if (hook) hook(from, to);
}

DestinationSettings destinationSettings() {
  MutexLock g(state().mu);
  return state().settings;
}

int cmChange(const char* name) {
  State& st = state();
  std::function<void(const string&, const string&)> hook;
  string from;
  {
    MutexLock g(st.mu);
    if (name == nullptr || !listed(st.settings, name)) {
      dprintfx(D_ALWAYS, "%s: %s is not in CENTRAL_MANAGER_LIST; the central manager stays %s\n", dprintf_command(),
               name != nullptr ? name : "(null)", st.currentCm.c_str());
      return -1;
    }
    // Naming the current manager again succeeds without calling the hook.
    if (st.currentCm == name) return 0;
    from = st.currentCm;
    st.currentCm = name;
    hook = st.cmHook;
  }
  if (hook) hook(from, string(name));
  return 0;
}

string currentCentralManager() {
  MutexLock g(state().mu);
  return state().currentCm;
}

void setCmChangeHook(std::function<void(const string& from, const string& to)> hook) {
  MutexLock g(state().mu);
  state().cmHook = std::move(hook);
}

int queueNegotiator(OutboundTransAction* tx) {
  DestinationSettings s = destinationSettings();
  return queueOnNamed(currentCentralManager().c_str(), "negotiator", s.negotiatorPort, kCodeNegotiator, tx);
}

int queueCollector(OutboundTransAction* tx) {
  DestinationSettings s = destinationSettings();
  // The collector has its own service name and port but shares the negotiator's destination code.
  return queueOnNamed(currentCentralManager().c_str(), "collector", s.collectorPort, kCodeNegotiator, tx);
}

int queueSchedd(Machine* machine, OutboundTransAction* tx) {
  return queueOn(machine, "schedd", destinationSettings().scheddPort, SOCKET_STREAM, kCodeSchedd, tx);
}

int queueStartd(Machine* machine, OutboundTransAction* tx) {
  return queueOn(machine, "startd", destinationSettings().startdPort, SOCKET_STREAM, kCodeStartd, tx);
}

int queueStartdDgram(Machine* machine, OutboundTransAction* tx) {
  return queueOn(machine, "startd", destinationSettings().startdDgramPort, SOCKET_DATAGRAM, kCodeStartd, tx);
}

int queueStreamMaster(Machine* machine, OutboundTransAction* tx) {
  return queueOn(machine, "master", destinationSettings().masterPort, SOCKET_STREAM, kCodeMaster, tx);
}

int queueDgramMaster(Machine* machine, OutboundTransAction* tx) {
  return queueOn(machine, "master", destinationSettings().masterDgramPort, SOCKET_DATAGRAM, kCodeMaster, tx);
}

int queueLocal(Machine* machine, OutboundTransAction* tx) {
  if (tx == nullptr) return -1;
  if (machine == nullptr) return dropped(tx, "no machine");
  MachineQueue* q = MachineQueues::of(machine)->localQueue();
  int rc = q->enQueue(tx, machine);
  q->rel_ref("MachineQueues");
  return rc;
}

int queueTransaction(Machine* machine, const char* service, int port, OutboundTransAction* tx, SocketType type,
                     int flags) {
  if (flags != 0) return dropped(tx, "unknown queue flags");
  string name(service != nullptr ? service : "");
  // Only the exact name "API" gives the command code. Any name containing "schedd" gives the
  // schedd code, and all others give 0.
  int code = name == "API" ? kCodeCommand : (name.find("schedd") >= 0 ? kCodeSchedd : 0);
  return queueOn(machine, name.c_str(), port, type, code, tx);
}

// Prefers the Unix socket queue when it is enabled and a path is configured, and otherwise falls
// back to the startd's stream port on the local machine. The settings are copied under the same
// lock as the choice, so both belong together.
int queueLocalStartd(OutboundTransAction* tx) {
  if (tx == nullptr) return -1;
  State& st = state();
  MachineQueue* unixQueue = nullptr;
  DestinationSettings s;
  {
    MutexLock g(st.mu);
    s = st.settings;
    if (st.localStartdUnixEnabled && !s.startdUnixPath.empty()) {
      if (st.localStartdUnix == nullptr) {
        st.localStartdUnix = new MachineStreamQueue(s.startdUnixPath.c_str(), SOCKET_STREAM);
        st.localStartdUnix->setDestinationCode(kCodeStartd);
      }
      unixQueue = st.localStartdUnix;
      // Taken under the lock, so the queue stays alive for the enQueue below even if
      // disableLocalStartdQueue or resetDestinations lets go of it meanwhile.
      unixQueue->get_ref(__func__);
    }
  }
  if (unixQueue != nullptr) {
    int rc = unixQueue->enQueue(tx, nullptr);
    unixQueue->rel_ref(__func__);
    return rc;
  }
  Machine* local = Machine::get_machine(s.localMachine.c_str());
  if (local == nullptr) return dropped(tx, "no local machine name");
  int rc = queueOn(local, "startd", s.startdPort, SOCKET_STREAM, kCodeStartd, tx);
  local->rel_ref(__func__);
  return rc;
}

void disableLocalStartdQueue() {
  MachineQueue* q;
  {
    MutexLock g(state().mu);
    // The flag stays false until resetDestinations, so later transactions take the stream port.
    // The queue is detached under the lock, which keeps new callers from finding it, and deleted
    // once the lock is free.
    state().localStartdUnixEnabled = false;
    q = state().localStartdUnix;
    state().localStartdUnix = nullptr;
  }
  if (q != nullptr) q->deleteQueue();
}

bool localStartdQueueEnabled() {
  MutexLock g(state().mu);
  return state().localStartdUnixEnabled && !state().settings.startdUnixPath.empty();
}

// Keeps one queue per step, tied to the pid it was made for. If a step queued with pid 100 is next
// queued with pid 200, the old queue is replaced by one for the socket ending in
// "/.200_startd_sun", and the old one is deleted after the lock is released.
int queueStarter(const char* stepId, int starterPid, OutboundTransAction* tx) {
  if (tx == nullptr) return -1;
  if (!validStepId(stepId)) return dropped(tx, "not a step id");
  if (starterPid <= 0) return dropped(tx, "no starter process");
  State& st = state();
  MachineQueue* q;
  MachineQueue* stale = nullptr;
  {
    MutexLock g(st.mu);
    // Without a directory no map entry is made, and the transaction is dropped after the lock is
    // released.
    if (st.settings.starterPathPrefix.empty()) {
      q = nullptr;
    } else {
      // A step seen for the first time gets a null queue and pid 0 here. Both are references into
      // the maps, so the assignments below update the stored entries.
      MachineQueue*& slot = st.starters[stepId];
      int& pid = st.starterPids[stepId];
      if (slot != nullptr && pid != starterPid) {
        // A new starter for the step (a recovery starter) listens on a socket of its own.
        stale = slot;
        slot = nullptr;
      }
      if (slot == nullptr) {
        // The starter's listener: <communication directory>/.<starter pid>_startd_sun.
        string path = st.settings.starterPathPrefix + "/." + string(starterPid) + "_startd_sun";
        slot = new MachineStreamQueue(path.c_str(), SOCKET_STREAM);
        slot->setDestinationCode(kCodeStarter);
        pid = starterPid;
      }
      q = slot;
      // Keeps the queue alive past the lock, since removeStarterQueue may drop the map's reference
      // before enQueue runs.
      q->get_ref(__func__);
    }
  }
  if (stale != nullptr) stale->deleteQueue();
  if (q == nullptr) return dropped(tx, "no starter socket directory");
  int rc = q->enQueue(tx, nullptr);
  q->rel_ref(__func__);
  return rc;
}

// Returns -1 for a null or unknown step id. The entry leaves both maps under the lock, so only one
// of several concurrent callers gets to delete the queue.
int removeStarterQueue(const char* stepId) {
  MachineQueue* q = nullptr;
  {
    MutexLock g(state().mu);
    auto it = stepId != nullptr ? state().starters.find(stepId) : state().starters.end();
    if (it == state().starters.end()) return -1;
    q = it->second;
    state().starters.erase(it);
    state().starterPids.erase(stepId);
  }
  q->deleteQueue();
  return 0;
}

// Tests whether a stream listener can be reached and accepts authentication. The result is 1 only
// when the connection, the handshake and the closing record all succeed; a datagram type or null
// host gives 0 without trying.
int attemptConnection(const char* host, int port, const char* service, SocketType type) {
  if (type != SOCKET_STREAM || host == nullptr) return 0;
  MachineQueueSettings cfg = MachineQueue::settings();
  FileDesc* fd = FileDesc::connect(host, port, cfg.connectTimeoutMs);
  if (fd == nullptr) return 0;
  string err;
  AuthTarget target;
  target.host = host;
  target.port = port;
  if (cfg.authenticator == nullptr ||
      AuthHandshake::send(fd->fd(), *cfg.authenticator, target, cfg.senderCode, cfg.senderHost.c_str(), err) != 0) {
    dprintfx(D_FULLDEBUG, "%s: %s at %s port %d: %s\n", dprintf_command(), service != nullptr ? service : "", host,
             port, cfg.authenticator == nullptr ? "no authenticator configured" : err.c_str());
    // Deleted by hand only on this path; further down the stream has taken over the descriptor.
    delete fd;
    return 0;
  }
  // End the connection as a queue does, so the listener sees a clean, empty conversation.
  NetRecordStream s(fd, true, QvStream::ENCODE);
  int zero = 0;
  return s.route(zero) && s.endofrecord(1) ? 1 : 0;
}

// Drops the queues and the current manager and enables the Unix queue again, but keeps the
// settings and the hook. The hook is not told that the manager was cleared; the next
// setDestinationSettings picks the first one listed.
void resetDestinations() {
  State& st = state();
  MachineQueue* unixQueue;
  std::map<std::string, MachineQueue*> starters;
  {
    MutexLock g(st.mu);
    unixQueue = st.localStartdUnix;
    st.localStartdUnix = nullptr;
    st.localStartdUnixEnabled = true;
    // Swapped out under the lock, so the deletions below work on a private map that no other
    // thread can reach.
    starters.swap(st.starters);
    st.starterPids.clear();
    st.currentCm = "";
  }
  if (unixQueue != nullptr) unixQueue->deleteQueue();
  for (auto& [id, q] : starters) q->deleteQueue();
}
