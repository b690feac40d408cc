#include "qvapi/transaction/MachineQueue.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/Tls.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/transaction/DatagramSocket.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/ThreadIdle.h"
#include "qvapi/transaction/EOTCmd.h"

namespace {

// Queues whose sending thread waits for a next transaction now (awaitWork).
std::atomic<int> g_lingering{0};

// Taken after a queue's mu_ (drain) and never before it: see MachineQueue::mu_.
Mutex g_settingsMu;
MachineQueueSettings g_settings GUARDED_BY(g_settingsMu);

// Every queue alive in the process, for stopEveryQueue. Never destroyed: a queue may still go
// away while the process's static objects are being destroyed.
struct LiveQueues {
  Mutex mu;
  std::set<MachineQueue*> all GUARDED_BY(mu);  // no references
};
LiveQueues& liveQueues() {
  static LiveQueues* live = new LiveQueues;
  return *live;
}

}  // namespace

void MachineQueue::setSettings(const MachineQueueSettings& s) {
  MutexLock g(g_settingsMu);
  g_settings = s;
}

MachineQueueSettings MachineQueue::settings() {
  MutexLock g(g_settingsMu);
  return g_settings;
}

MachineQueue::MachineQueue(const char* path, SocketType type) : kind_(KIND_PATH), path_(path), type_(type) {
  eot_ = new EOTCmd(type);
  int n = eot_->get_ref(nullptr);
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", __PRETTY_FUNCTION__, n);
  n = get_ref(nullptr);
  dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", __PRETTY_FUNCTION__,
           description().c_str(), n);
  initQueue();
}

MachineQueue::MachineQueue(const char* host, int port, const char* service, SocketType type)
    : kind_(KIND_PORT), host_(host), service_(service), port_(port), type_(type) {
  eot_ = new EOTCmd(type);
  eot_->get_ref(nullptr);
  int n = get_ref(nullptr);
  dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", __PRETTY_FUNCTION__,
           description().c_str(), n);
  initQueue();
}

MachineQueue::MachineQueue(Machine* machine, const char* service, int port, SocketType type)
    : MachineQueue(machine != nullptr ? machine->name().c_str() : "", port, service, type) {
  machine_ = machine;
  if (machine_ != nullptr) machine_->get_ref("MachineQueue");
}

MachineQueue::MachineQueue(Machine* machine, const char* service)
    : kind_(KIND_LOCAL),
      host_(machine != nullptr ? machine->name() : string()),
      service_(service),
      type_(SOCKET_STREAM) {
  eot_ = new EOTCmd(SOCKET_STREAM);
  eot_->get_ref(nullptr);
  machine_ = machine;
  if (machine_ != nullptr) machine_->get_ref("MachineQueue");
  int n = get_ref(nullptr);
  dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", __PRETTY_FUNCTION__,
           description().c_str(), n);
  initQueue();
}

void MachineQueue::holdMachineOnlyWhileSending() {
  if (weakMachine_ || machine_ == nullptr) return;
  weakMachine_ = true;
  machine_->rel_ref("MachineQueue");
}

MachineQueue::~MachineQueue() {
  {
    LiveQueues& live = liveQueues();
    MutexLock g(live.mu);
    live.all.erase(this);
  }
  // Every transaction still queued is let go, the last one included.
  std::deque<OutboundTransAction*> left;
  {
    MutexLock g(mu_);
    left.swap(list_);
  }
  for (OutboundTransAction* tx : left) release(tx);
  closeConnection(kept_, true);
  if (eot_ != nullptr) {
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__,
             eot_->display_ref() - 1);
    eot_->rel_ref(nullptr);
  }
  if (machine_ != nullptr && !weakMachine_) machine_->rel_ref("MachineQueue");
}

void MachineQueue::initQueue() {
  {
    MutexLock g(mu_);
    running_ = blocked_ = stopping_ = false;
    failures_ = 0;
    sending_ = nullptr;
  }
  LiveQueues& live = liveQueues();
  MutexLock g(live.mu);
  live.all.insert(this);
}

string MachineQueue::destinationName() const { return kind_ == KIND_PATH ? path_ : host_; }

string MachineQueue::description() const {
  string d;
  if (kind_ == KIND_PORT)
    d.sprintf("port %d", port_);
  else if (kind_ == KIND_LOCAL)
    d.sprintf("local %s", service_.c_str());
  else
    d.sprintf("path %s", path_.c_str());
  return d;
}

int MachineQueue::queuedCount() const {
  MutexLock g(mu_);
  return static_cast<int>(list_.size());
}

bool MachineQueue::isBlocked() const {
  MutexLock g(mu_);
  return blocked_;
}

// The count is atomic, never a lock that could wait for thread control while another is held.
int MachineQueue::get_ref(const char* /*label*/) { return refCount_.fetch_add(1) + 1; }

int MachineQueue::rel_ref(const char* /*label*/) {
  int n = refCount_.fetch_sub(1) - 1;
  if (n < 0) qvexcept("MachineQueue reference count below zero", __FILE__, __LINE__);
  if (n == 0) delete this;
  return n;
}

bool MachineQueue::tryRef() {
  int n = refCount_.load();
  while (n > 0)
    if (refCount_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

void MachineQueue::release(OutboundTransAction* tx) {
  tx->dequeued();
  tx->rel_ref(nullptr);
}

int MachineQueue::enQueue(OutboundTransAction* tx, Machine* machine) {
  if (tx == nullptr) return -1;
  tx->get_ref(nullptr);
  if (machine != nullptr) tx->setPeer(machine);
  tx->setDestinationCode(destinationCode_);
  tx->enqueued(this);
  bool start = false;
  bool refused = false;
  {
    MutexLock g(mu_);
    if (!stopping_) {
      list_.push_back(tx);
      if (!running_ && !blocked_) running_ = start = true;
      changed_.signalAll();
    } else {
      refused = true;
    }
  }
  if (refused) {
    dprintfx(D_ALWAYS, "%s: Machine Queue %s is deleted; transaction %s (%d) not queued\n", dprintf_command(),
             description().c_str(), transaction_name(tx->number()), tx->number());
    // The caller handed the transaction over: let it go as if it had been queued.
    release(tx);
    return -1;
  }
  return start ? startSending(tx) : 0;
}

int MachineQueue::startSending(OutboundTransAction* target) {
  get_ref("sending thread");
  // The caller reached this queue through the machine, so the machine is alive here; the
  // sending thread keeps it so until it ends.
  if (weakMachine_) {
    machine_->get_ref("MachineQueue sending");
    pinned_ = machine_;
  }
  {
    MutexLock g(mu_);
    senders_++;
  }
  // The queue's one sending thread is never refused for MAX_THREADS: with the pool held by
  // connections, sending on the caller's thread would run the transaction under whatever
  // locks the caller holds (a negotiator holding its queues' lock deadlocked on itself).
  ThreadAttrs attrs;
  attrs.beyondLimit = true;
  int rc = Thread::start(attrs, &MachineQueue::sendingThread, this, 0, "MachineQueue");
  if (rc >= 0) return 0;
  {
    MutexLock g(mu_);
    senders_--;
    changed_.signalAll();
  }
  if (rc != Thread::NO_THREAD) {
    dprintfx(D_ALWAYS, "%s: cannot start the sending thread of Machine Queue %s\n", dprintf_command(),
             description().c_str());
    Machine* pin = pinned_;
    pinned_ = nullptr;
    {
      MutexLock g(mu_);
      running_ = false;
    }
    if (pin != nullptr) pin->rel_ref("MachineQueue sending");
    rel_ref("sending thread");
    return 0;  // still queued: the next enQueue or unBlockQueue tries again
  }
  // A single-threaded process: send now, on the caller's thread.
  Machine* pin = pinned_;
  pinned_ = nullptr;
  bool sent = drain(target, false);
  if (pin != nullptr) pin->rel_ref("MachineQueue sending");
  rel_ref("sending thread");
  if (sent) return SENT;
  return kind_ == KIND_PATH ? UNIX_FAILED : TCP_FAILED;
}

void MachineQueue::sendingThread(void* self) {
  MachineQueue* q = static_cast<MachineQueue*>(self);
  // Taken before drain: once drain ends another sending thread may start and pin again.
  Machine* pin = q->pinned_;
  q->pinned_ = nullptr;
  q->drain(nullptr, true);
  // Releasing the machine may delete it, and with it its queue hook, which deletes this
  // queue's creator reference; the queue itself lives until the reference below.
  if (pin != nullptr) pin->rel_ref("MachineQueue sending");
  {
    // From here on the thread touches only the queue, which its own reference keeps.
    MutexLock g(q->mu_);
    q->senders_--;
    q->changed_.signalAll();
  }
  q->rel_ref("sending thread");
}

bool MachineQueue::ConnectionIdentity::operator==(const ConnectionIdentity& o) const {
  return authenticator == o.authenticator && senderCode == o.senderCode && senderHost == o.senderHost &&
         euid == o.euid && egid == o.egid;
}

MachineQueue::ConnectionIdentity MachineQueue::currentIdentity(const MachineQueueSettings& cfg) {
  ConnectionIdentity id;
  id.authenticator = cfg.authenticator;
  id.senderCode = cfg.senderCode;
  id.senderHost = cfg.senderHost;
  // The credential names the process's effective ids at the moment it is made.
  id.euid = ::geteuid();
  id.egid = ::getegid();
  return id;
}

void MachineQueue::dropUnfitConnection(NetRecordStream*& s, const ConnectionIdentity& id) {
  if (s == nullptr) return;
  if (!(currentIdentity(settings()) == id)) {
    dprintfx(D_FULLDEBUG, "%s: the identity of Machine Queue %s to %s changed; its connection is ended\n",
             dprintf_command(), description().c_str(), destinationName().c_str());
    closeConnection(s, true);
    return;
  }
  // Between transactions the peer sends nothing: a readable socket is one the peer closed
  // (or one out of step), which the next transaction must not be lost on.
  struct pollfd p = {s->get_fd(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (s->get_fd() >= 0 && rc == 0) return;
  dprintfx(D_FULLDEBUG, "%s: the kept connection of Machine Queue %s to %s is closed by the peer\n", dprintf_command(),
           description().c_str(), destinationName().c_str());
  closeConnection(s, false);
}

void MachineQueue::awaitWork(int ms) {
  {
    MutexLock g(mu_);
    if (!list_.empty() || blocked_ || stopping_) return;
  }
  // Only so many queues keep a thread waiting at once; past that one ends its connection at
  // once, as without a linger time.
  if (g_lingering.fetch_add(1) >= kMaxLingering) {
    g_lingering.fetch_sub(1);
    return;
  }
  // As for the retry wait: control before the queue's lock, and the configuration lent back.
  ThreadControlReleaser noControl;
  ConfigHoldReleaser noConfig;
  ThreadIdleScope idle;
  MutexLock lk(mu_);
  Clock& clock = Clock::get();
  changed_.waitUntilMs(clock, clock.monotonicMs() + ms,
                       [&]() REQUIRES(mu_) { return stopping_ || blocked_ || !list_.empty(); });
  g_lingering.fetch_sub(1);
}

NetRecordStream* MachineQueue::openConnection(Machine* m, ConnectionIdentity& id) {
  MachineQueueSettings cfg = settings();
  id = currentIdentity(cfg);
  FileDesc* fd = nullptr;
  AuthTarget target;
  SslSecurity* tls = nullptr;
  string tlsCluster;
  {
    MutexLock g(mu_);
    tls = tls_;
    tlsCluster = tlsCluster_;
  }
  if (kind_ == KIND_PATH) {
    fd = UnixSocket::connect(path_.c_str(), cfg.connectTimeoutMs);
    target.host = cfg.localHost;
    target.unixPath = path_;
  } else {
    fd = FileDesc::connect(host_.c_str(), port_, cfg.connectTimeoutMs);
    target.host = host_;
    target.port = port_;
  }
  string err;
  if (fd != nullptr && tls != nullptr && kind_ == KIND_PORT) {
    fd = openTls(fd, tls, tlsCluster, cfg, err);
    if (fd != nullptr) {
      if (m != nullptr) m->transactionCounter().incrData(TransActionCounter::CONNECTIONS);
      NetRecordStream* s = new NetRecordStream(fd, true, QvStream::ENCODE);
      s->setPeerMachine(m);
      return s;
    }
    dprintfx(D_ALWAYS, "%s: cannot connect to %s (%s) by TLS: %s\n", dprintf_command(), destinationName().c_str(),
             description().c_str(), err.c_str());
    if (m != nullptr) m->transactionCounter().incrData(TransActionCounter::FAILED_CONNECTIONS);
    return nullptr;
  }
  if (fd != nullptr && cfg.authenticator == nullptr) err = "no authenticator configured";
  if (fd != nullptr && cfg.authenticator != nullptr &&
      AuthHandshake::send(fd->fd(), *cfg.authenticator, target, cfg.senderCode, cfg.senderHost.c_str(), err) == 0) {
    if (m != nullptr) m->transactionCounter().incrData(TransActionCounter::CONNECTIONS);
    NetRecordStream* s = new NetRecordStream(fd, true, QvStream::ENCODE);
    s->setPeerMachine(m);
    return s;
  }
  dprintfx(D_ALWAYS, "%s: cannot connect to %s (%s): %s\n", dprintf_command(), destinationName().c_str(),
           description().c_str(), fd == nullptr ? "connection failed" : err.c_str());
  delete fd;
  if (m != nullptr) m->transactionCounter().incrData(TransActionCounter::FAILED_CONNECTIONS);
  return nullptr;
}

FileDesc* MachineQueue::openTls(FileDesc* raw, SslSecurity* ssl, const string& cluster, const MachineQueueSettings& cfg,
                                string& err) {
  string address;
  {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(raw->fd(), reinterpret_cast<struct sockaddr*>(&ss), &len) == 0)
      address = PeerBinding::addressText(reinterpret_cast<struct sockaddr*>(&ss), len);
  }
  std::unique_ptr<SslFileDesc> conn = ssl->connect(raw->fd(), err, cfg.connectTimeoutMs);
  if (conn == nullptr) {
    delete raw;
    return nullptr;
  }
  raw->detach();  // the TLS connection owns the descriptor now
  delete raw;
  Identity peer;
  if (ssl->identifyPeer(*conn, address, cluster, peer, err) < 0) return nullptr;
  // The listener reads the auth record as the first record of the TLS stream; its credential
  // is not checked there, so none is made.
  AuthRecord rec;
  rec.senderCode = cfg.senderCode;
  rec.senderHost = cfg.senderHost;
  Bytes a;
  if (rec.encodeMarked(a) < 0 || conn->write(a.data(), static_cast<int>(a.size()), cfg.connectTimeoutMs) < 0) {
    err = "cannot send the authentication record";
    return nullptr;
  }
  return conn.release();
}

void MachineQueue::useTls(SslSecurity* ssl, const string& cluster) {
  MutexLock g(mu_);
  tls_ = ssl;
  tlsCluster_ = cluster;
}

bool MachineQueue::usesTls() const {
  MutexLock g(mu_);
  return tls_ != nullptr;
}

void MachineQueue::closeConnection(NetRecordStream*& s, bool sendEot) {
  if (s == nullptr) return;
  if (sendEot) {
    s->encode();
    int zero = 0;
    if (s->route(zero)) {
      MutexLock g(eotMu_);
      eot_->executeCommand(s);
    }
  }
  delete s;
  s = nullptr;
}

void MachineQueue::setSilenceHook(SilenceHook hook) { silenceHook_ = std::move(hook); }

bool MachineQueue::removeQueued(OutboundTransAction* tx) {
  MutexLock g(mu_);
  if (sending_ == tx) sending_ = nullptr;
  auto it = std::find(list_.begin(), list_.end(), tx);
  if (it == list_.end()) return false;
  list_.erase(it);
  return true;
}

bool MachineQueue::drain(OutboundTransAction* target, bool linger) {
  const bool hadControl = Thread::hasControl();
  bool targetSent = true;
  NetRecordStream* s = nullptr;
  ConnectionIdentity sId;               // whom s speaks for
  OutboundTransAction* head = nullptr;  // the transaction attempts counts for
  int attempts = 0;
  bool ranLocal = false;  // an in-process queue has run one: its thread may wait for the next
  const bool synchronous = !linger && kind_ != KIND_LOCAL && type_ == SOCKET_STREAM;
  if (synchronous && kept_ != nullptr) {
    // The connection the last synchronous send kept; past the linger time it is ended, so it is
    // never the peer's idle time-out that closes one about to be used.
    s = kept_;
    sId = keptId_;
    kept_ = nullptr;
    if (Clock::get().monotonicMs() - keptAtMs_ > settings().lingerMs) closeConnection(s, true);
  }
  for (;;) {
    if (linger && (s != nullptr || ranLocal)) {
      const int lingerMs = settings().lingerMs;
      if (lingerMs > 0) awaitWork(lingerMs);
    }
    OutboundTransAction* tx;
    {
      MutexLock g(mu_);
      if (list_.empty() || blocked_ || stopping_) {
        running_ = false;
        sending_ = nullptr;
        changed_.signalAll();
        break;
      }
      tx = list_.front();
      sending_ = tx;
    }
    if (tx != head) {
      head = tx;
      attempts = 0;
    }
    Machine* m = tx->machine();
    bool ok = false;
    if (kind_ == KIND_LOCAL) {
      tx->start();
      ok = tx->executeCommand(nullptr) != 0;
      ranLocal = true;
    } else if (type_ == SOCKET_DATAGRAM) {
      ok = sendDatagram(tx, m);
    } else {
      dropUnfitConnection(s, sId);
      if (s == nullptr) s = openConnection(m, sId);
      if (s != nullptr) {
        if (m != nullptr) m->transactionCounter().incrData(TransActionCounter::OUTBOUND);
        tx->start();
        s->encode();
        int word = static_cast<int>(tx->routeFlag());
        ok = s->route(word) && s->endofrecord(0);
        if (ok) ok = tx->executeCommand(s) != 0 && s->get_fd() >= 0;
      }
    }
    if (ok) {
      {
        MutexLock g(mu_);
        failures_ = 0;
        silentSinceMs_ = -1;
      }
      if (removeQueued(tx)) release(tx);
      continue;
    }

    // A failed attempt: the connection is no longer in step with the peer.
    tx->setStatus(0);
    if (m != nullptr && (s != nullptr || type_ == SOCKET_DATAGRAM || kind_ == KIND_LOCAL))
      m->transactionCounter().incrData(TransActionCounter::FAILED_OUTBOUND);
    closeConnection(s, false);
    if (silenceHook_) {
      int64_t silentMs;
      {
        MutexLock g(mu_);
        const int64_t now = Clock::get().monotonicMs();
        if (silentSinceMs_ < 0) silentSinceMs_ = now;
        silentMs = now - silentSinceMs_;
      }
      silenceHook_(static_cast<int>(silentMs / 1000));
    }
    int rc = tx->reInit(++attempts);
    if (rc == 1) {
      int64_t delay;
      {
        MutexLock g(mu_);
        MachineQueueSettings cfg = settings();
        delay = cfg.retryDelayMs;
        for (int i = 0; i < failures_ && delay < cfg.retryMaxMs; i++) delay *= 2;
        delay = std::min<int64_t>(delay, cfg.retryMaxMs);
        failures_++;
      }
      dprintfx(D_FULLDEBUG, "%s: transaction %s (%d) to %s failed; retrying in %lld ms\n", dprintf_command(),
               transaction_name(tx->number()), tx->number(), destinationName().c_str(), static_cast<long long>(delay));
      // Control is dropped before the queue's lock is taken and taken back after it is
      // released, so no thread waits for control while holding the queue's lock.
      ThreadControlReleaser noControl;
      // The wait is a long one: the configuration lock is lent back for it, so a writer (a
      // reconfiguration, the shutdown) is not held up by a peer that does not answer.
      ConfigHoldReleaser noConfig;
      MutexLock lk(mu_);
      // Only now may others drop tx (cancelTransactions, stopAndWait): the thread does not
      // touch it again unless it is still at the head after the wait.
      sending_ = nullptr;
      Clock& clock = Clock::get();
      changed_.waitUntilMs(clock, clock.monotonicMs() + delay, [&]() REQUIRES(mu_) {
        return stopping_ || blocked_ || list_.empty() || list_.front() != tx;
      });
      continue;
    }
    if (rc != 0 && rc != 2)
      dprintfx(D_ALWAYS, "%s: transaction %s (%d) answered %d to reInit; giving it up\n", dprintf_command(),
               transaction_name(tx->number()), tx->number(), rc);
    if (tx == target) targetSent = false;
    if (removeQueued(tx)) release(tx);
  }
  bool keep = synchronous && s != nullptr && settings().lingerMs > 0;
  if (keep) {
    MutexLock g(mu_);
    keep = !stopping_ && !blocked_;
  }
  if (keep) {
    kept_ = s;
    keptId_ = sId;
    keptAtMs_ = Clock::get().monotonicMs();
    s = nullptr;
  }
  closeConnection(s, true);
  if (hadControl && !Thread::hasControl()) Thread::gainControl();
  return targetSent;
}

void MachineQueue::blockQueue() {
  MutexLock g(mu_);
  blocked_ = true;
  changed_.signalAll();
}

void MachineQueue::unBlockQueue() {
  OutboundTransAction* first = nullptr;
  {
    MutexLock g(mu_);
    blocked_ = false;
    if (running_ || stopping_ || list_.empty()) return;
    running_ = true;
    first = list_.front();
  }
  startSending(first);
}

int MachineQueue::cancelTransactions() {
  std::vector<OutboundTransAction*> dropped;
  {
    MutexLock g(mu_);
    for (OutboundTransAction* tx : takeIdle()) dropped.push_back(tx);
    changed_.signalAll();
  }
  for (OutboundTransAction* tx : dropped) {
    tx->cancel();
    release(tx);
  }
  return static_cast<int>(dropped.size());
}

std::deque<OutboundTransAction*> MachineQueue::takeIdle() {
  std::deque<OutboundTransAction*> idle;
  for (auto it = list_.begin(); it != list_.end();) {
    if (*it == sending_) {
      ++it;
      continue;
    }
    idle.push_back(*it);
    it = list_.erase(it);
  }
  return idle;
}

int MachineQueue::stopAndWait(int timeoutMs) {
  const int rc = stopAndWaitQuietly(timeoutMs);
  if (rc < 0 && timeoutMs > 0)
    dprintfx(D_ALWAYS, "%s: Machine Queue %s to %s is still sending after %d ms\n", dprintf_command(),
             description().c_str(), destinationName().c_str(), timeoutMs);
  return rc;
}

int MachineQueue::stopAndWaitQuietly(int timeoutMs) {
  // The sending thread may need thread control to finish its transaction, so none is held
  // while waiting; it is dropped before the queue's lock is taken.
  ThreadControlReleaser noControl;
  std::deque<OutboundTransAction*> dropped;
  bool ended;
  {
    MutexLock lk(mu_);
    stopping_ = true;
    dropped = takeIdle();
    changed_.signalAll();
    Clock& clock = Clock::get();
    ended = changed_.waitUntilMs(clock, clock.monotonicMs() + timeoutMs, [&]() REQUIRES(mu_) { return senders_ == 0; });
    // With no thread left, the transaction it was on (if it stayed) is idle as well.
    if (ended) {
      sending_ = nullptr;
      std::deque<OutboundTransAction*> rest = takeIdle();
      dropped.insert(dropped.end(), rest.begin(), rest.end());
    }
  }
  for (OutboundTransAction* tx : dropped) release(tx);
  return ended ? 0 : -1;
}

int MachineQueue::stopEveryQueue(int timeoutMs) {
  std::vector<MachineQueue*> all;
  {
    LiveQueues& live = liveQueues();
    MutexLock g(live.mu);
    for (MachineQueue* q : live.all)
      if (q->tryRef()) all.push_back(q);
  }
  // Every queue is stopped first, so no queue waits while another still sends.
  for (MachineQueue* q : all) q->stopAndWaitQuietly(0);
  Clock& clock = Clock::get();
  const int64_t deadline = clock.monotonicMs() + std::max(0, timeoutMs);
  int sending = 0;
  for (MachineQueue* q : all) {
    const int64_t left = std::max<int64_t>(0, deadline - clock.monotonicMs());
    if (q->stopAndWaitQuietly(static_cast<int>(left)) < 0) {
      sending++;
      dprintfx(D_ALWAYS, "%s: Machine Queue %s to %s is still sending after %d ms\n", dprintf_command(),
               q->description().c_str(), q->destinationName().c_str(), timeoutMs);
    }
  }
  // Released only now: the last reference of a queue may be one of these.
  for (MachineQueue* q : all) q->rel_ref("stopEveryQueue");
  return sending;
}

void MachineQueue::deleteQueue() {
  {
    MutexLock g(mu_);
    stopping_ = true;
    changed_.signalAll();
  }
  rel_ref("deleteQueue");
}

bool MachineQueue::sendDatagram(OutboundTransAction* tx, Machine* m) {
  MachineQueueSettings cfg = settings();
  string err;
  if (kind_ != KIND_PORT) err = "datagrams go to a host and port only";
  if (err.empty() && cfg.authenticator == nullptr) err = "no authenticator configured";
  // Each datagram carries its own auth record: a credential is good for one use only.
  Bytes frame;
  if (err.empty()) {
    AuthTarget target;
    target.host = host_;
    target.port = port_;
    AuthRecord record;
    if (AuthRecord::make(*cfg.authenticator, target, cfg.senderCode, cfg.senderHost.c_str(), record, err) < 0 ||
        record.encode(frame) < 0) {
      if (err.empty()) err = "cannot encode the auth record";
    }
  }
  if (err.empty()) {
    MemoryStream body;
    body.setPeerMachine(m);
    if (m != nullptr) body.setPeerVersion(m->getLastKnownVersion());
    int word = static_cast<int>(tx->routeFlag());
    tx->start();
    if (!body.route(word) || tx->executeCommand(&body) == 0 || !body.endofrecord(1)) {
      err = "the transaction could not be encoded";
    } else if (frame.size() + static_cast<size_t>(body.size()) > kMaxDatagram) {
      err.sprintf("datagram of %d bytes is longer than %d", static_cast<int>(frame.size()) + body.size(), kMaxDatagram);
    } else {
      frame.insert(frame.end(), body.bytes(), body.bytes() + body.size());
      if (m != nullptr) m->transactionCounter().incrData(TransActionCounter::OUTBOUND);
      if (DatagramSocket::sendTo(host_.c_str(), port_, frame.data(), static_cast<int>(frame.size()), err) == 0)
        return true;
    }
  }
  dprintfx(D_ALWAYS, "%s: cannot send transaction %s (%d) to %s (%s) as a datagram: %s\n", dprintf_command(),
           transaction_name(tx->number()), tx->number(), destinationName().c_str(), description().c_str(), err.c_str());
  return false;
}

int sendLocalWithFallback(OutboundTransAction* tx, Machine* m, MachineQueue* unixQueue, MachineQueue* tcpQueue,
                          bool* unixFailed) {
  if (unixFailed != nullptr) *unixFailed = false;
  if (tx == nullptr) return 1;
  tx->get_ref(nullptr);  // kept across both tries
  int rc = unixQueue != nullptr ? unixQueue->enQueue(tx, m) : MachineQueue::UNIX_FAILED;
  if (rc == MachineQueue::UNIX_FAILED && unixQueue != nullptr && unixFailed != nullptr) *unixFailed = true;
  if (rc != MachineQueue::SENT) rc = tcpQueue != nullptr ? tcpQueue->enQueue(tx, m) : MachineQueue::TCP_FAILED;
  tx->rel_ref(nullptr);
  return rc == MachineQueue::SENT ? 0 : 1;
}
