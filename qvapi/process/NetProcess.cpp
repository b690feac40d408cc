#include "qvapi/process/NetProcess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ServeTlsConnection.h"
#include "qvapi/process/ServeUnixDatagram.h"
#include "qvapi/security/AuthVerifier.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/thread/Signals.h"
#include "qvapi/thread/SingleThread.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/ThreadIdle.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/ServeConnection.h"
#include "qvapi/transaction/ServeDatagram.h"
#include "qvapi/transaction/lib/LibraryCommands.h"

const char* const cmName = "Qorva_negotiator";
const char* const scheddName = "Qorva_schedd";
const char* const startdName = "Qorva_startd";
const char* const starterName = "Qorva_starter";
const char* const masterName = "Qorva_master";
const char* const kbddName = "Qorva_kbdd";
const char* const gsmonitorName = "Qorva_gsmonitor";
const char* const cmName_DCE = "Qorva_negotiator_DCE";
const char* const scheddName_DCE = "Qorva_schedd_DCE";
const char* const startdName_DCE = "Qorva_startd_DCE";
const char* const starterName_DCE = "Qorva_starter_DCE";
const char* const masterName_DCE = "Qorva_master_DCE";
const char* const NegotiatorService = "Qorva_negotiator";
const char* const CollectorService = "Qorva_collector";
const char* const ScheddService = "Qorva_schedd";
const char* const StartdService = "Qorva_startd";
const char* const StarterService = "Qorva_starter";
const char* const MasterService = "Qorva_master";
const char* const NegotiatorUnixStreamFileName = "negotiator_stream";
const char* const ScheddUnixStreamFileName = "schedd_stream";
const char* const StartdUnixStreamFileName = "startd_stream";
const char* const StarterUnixStreamFileName = "starter_stream";
const char* const MasterUnixStreamFileName = "master_stream";
const char* const StartdUnixDgramFileName = "startd_dgram";
const char* const MasterUnixDgramFileName = "master_dgram";
const bool DCE_is_inuse = false;

NetProcess* NetProcess::theNetProcess = nullptr;

// One open listener. The endpoint is fixed when the listener starts: a peer's credential must
// name exactly this port or path.
struct NetProcess::Listener {
  NetProcess* process;
  ListenInfo* info;
  ListenKind kind;
  bool onDispatcher = false;
  ListenerEndpoint endpoint;
  // Connections its handlers gave back idle, for the accepting loop to watch again (under
  // the process's mu_), and whether that loop still runs to take them.
  std::deque<Parked> parked;
  bool accepting = false;
  int wakeFd = -1;  // an eventfd the loop also polls: written when parked grows
  // On the dispatcher: the idle connections it watches (under the process's mu_).
  std::vector<Watched*> watched;
  ~Listener() {
    for (Parked& c : parked) delete c.session;
    for (Watched* w : watched) {
      SingleThread::process().unregister_fd(w->session->fd());
      delete w->session;
      delete w;
    }
    if (wakeFd >= 0) ::close(wakeFd);
  }
  bool datagram() const { return kind == ListenKind::Udp || kind == ListenKind::UnixDgram; }
};

NetProcess::NetProcess(int /*flag*/) : table_(std::make_unique<CommandTable>()) {
  theNetProcess = this;
  // The library's entries first, so whatever the program sets later takes precedence.
  if (registerLibraryCommands(*table_) < 0)
    dprintfx(D_ALWAYS, "%s: the library's transactions could not all be registered\n", myName());
  MutexLock g(mu_);
  policy_ = std::make_shared<const SecurityPolicy>();
}

NetProcess::~NetProcess() {
  stopListeners(10000);
  if (theNetProcess == this) theNetProcess = nullptr;
}

int NetProcess::main(int argc, char** argv) {
  // Before any thread: every thread made later inherits the blocked set, so the handled
  // signals reach only the signal thread (or the dispatcher's signalfd).
  Signals::blockHandled();
  int rc = initialize(argc, argv);
  if (rc >= 0) initCommandTable();
  if (rc >= 0) rc = config();
  if (rc >= 0) rc = do_sec_setup();
  if (rc >= 0) {
    set_sigs();
    rc = startThreads();
  }
  if (rc >= 0) {
    listen();
    // A listen() that returns without a shutdown (a command's) still ends the listeners.
    exit(exitCode());
  } else {
    exit(1);
  }
  stopListeners(10000);
  return exitCode();
}

int NetProcess::initialize(int argc, char** argv) {
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
    programPath_ = argv[0];
    const char* slash = strrchr(argv[0], '/');
    programName_ = slash != nullptr ? slash + 1 : argv[0];
  }
  return 0;
}

void NetProcess::exit(int status) {
  if (!exitRecorded_.exchange(true)) exitCode_.store(status);
  shutdown();
}

void NetProcess::shutdown() {
  if (shuttingDown_.exchange(true)) return;
  MutexLock g(mu_);
  for (auto& l : listeners_) {
    l->info->stop();
    if (l->onDispatcher && l->info->socket() != nullptr) SingleThread::process().unregister_fd(l->info->socket()->fd());
    for (Watched* w : l->watched) SingleThread::process().unregister_fd(w->session->fd());
  }
  if (Thread::singleThreaded()) SingleThread::process().stop();
  changed_.signalAll();
  handoff_.signalAll();
}

void NetProcess::waitForShutdown() {
  MutexLock lk(mu_);
  changed_.wait([this]() REQUIRES(mu_) { return shuttingDown_.load(); });
}

bool NetProcess::waitForThreads(int timeoutMs) {
  MutexLock lk(mu_);
  return changed_.waitFor(std::chrono::milliseconds(timeoutMs), [this]() REQUIRES(mu_) { return threads_ == 0; });
}

void NetProcess::stopListeners(int timeoutMs) {
  shutdown();
  if (!waitForThreads(timeoutMs)) {
    // A handler is stuck on a peer; its listener record must stay valid, so nothing is freed.
    dprintfx(D_ALWAYS, "%s: %d connection threads still running at shutdown\n", myName(), TEST_activeThreads());
    return;
  }
  std::vector<std::unique_ptr<Listener>> done;
  {
    MutexLock g(mu_);
    done.swap(listeners_);
  }
  for (auto& l : done) l->info->close();
  ownedInfos_.clear();
}

int NetProcess::TEST_activeThreads() const {
  MutexLock g(mu_);
  return threads_;
}

void NetProcess::threadEnded() {
  MutexLock g(mu_);
  threads_--;
  changed_.signalAll();
}

void NetProcess::setSecurityPolicy(SecurityPolicyPtr p) {
  MutexLock g(mu_);
  policy_ = std::move(p);
}

SecurityPolicyPtr NetProcess::securityPolicy() const {
  MutexLock g(mu_);
  return policy_;
}

void NetProcess::setLocalNames(const std::vector<string>& names) {
  MutexLock g(mu_);
  localNames_ = names;
}

void NetProcess::setListenHost(const char* host) {
  MutexLock g(mu_);
  listenHost_ = host != nullptr ? host : "";
}

int NetProcess::startStreamConnectionThread() {
  int port = netprocessStreamPort();
  if (port == 0) return 0;
  auto info = std::make_unique<InetListenInfo>(port, InetListenInfo::MODE_STATUS, netprocessService());
  InetListenInfo* p = info.get();
  ownedInfos_.push_back(std::move(info));
  int rc = startStreamConnectionThread(p);
  if (rc == 0) streamPort_.store(p->port());
  return rc;
}

int NetProcess::listeningPort() const { return streamPort_.load(); }

int NetProcess::listeningDgramPort() const { return dgramPort_.load(); }

int NetProcess::startStreamConnectionThread(InetListenInfo* info) {
  if (info == nullptr) return -EINVAL;
  string host;
  {
    MutexLock g(mu_);
    host = listenHost_;
  }
  int rc = shuttingDown() ? -ESHUTDOWN : openStreamListener(*info, host.c_str());
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s\n", myName(), info->identity().c_str(), strerror(-rc));
  } else {
    ListenKind kind = info->mode() == InetListenInfo::MODE_SSL ? ListenKind::Tls : ListenKind::Tcp;
    if (kind == ListenKind::Tls && sslSecurity() == nullptr)
      dprintfx(D_ALWAYS, "%s: %s is a TLS port without TLS credentials; its connections are refused\n", myName(),
               info->identity().c_str());
    rc = startListener(info, kind, info->port(), "");
  }
  handleOpenReturn(rc);
  return rc;
}

namespace {

// The listen record of a Unix listener started without one: made from the configured path
// and kept in owned for the process's life. Null when no path is configured.
UnixListenInfo* ownedUnixInfo(std::vector<std::unique_ptr<ListenInfo>>& owned, const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  auto info = std::make_unique<UnixListenInfo>(string(path), static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  UnixListenInfo* p = info.get();
  owned.push_back(std::move(info));
  return p;
}

// Opens info's socket with open (openUnixListener or openUnixDgramListener), or -ESHUTDOWN
// while the process is ending. A failure is logged once, "<process>: cannot <doing> <path>:
// <reason>", the opener's own reason when it gave one. 0, or < 0.
int openUnixLogged(int (*open)(UnixListenInfo&, uid_t, string&), UnixListenInfo& info, bool shuttingDown,
                   uid_t adminUid, const char* process, const char* doing) {
  string why;
  int rc = shuttingDown ? -ESHUTDOWN : open(info, adminUid, why);
  if (rc < 0)
    dprintfx(D_ALWAYS, "%s: cannot %s %s: %s\n", process, doing, info.path().c_str(),
             why.length() ? why.c_str() : strerror(-rc));
  return rc;
}

}  // namespace

int NetProcess::startUnixConnectionThread() {
  UnixListenInfo* p = ownedUnixInfo(ownedInfos_, netprocessUnixPath());
  return p == nullptr ? 0 : startUnixConnectionThread(p);
}

int NetProcess::openUnixStream(UnixListenInfo* info) {
  if (info == nullptr) return -EINVAL;
  return openUnixLogged(openUnixListener, *info, shuttingDown(), adminUid(), myName(), "listen on");
}

int NetProcess::startUnixConnectionThread(UnixListenInfo* info) {
  int rc = openUnixStream(info);
  if (rc == 0) rc = startListener(info, ListenKind::Unix, 0, info->path());
  handleOpenReturn(rc);
  return rc;
}

int NetProcess::enableUnixConnection() { return startUnixConnectionThread(); }

int NetProcess::enableUnixConnection(UnixListenInfo* info) { return startUnixConnectionThread(info); }

int NetProcess::openUnixSocket(UnixListenInfo* info) {
  int rc = openUnixStream(info);
  handleOpenReturn(rc);
  return rc;
}

int NetProcess::startDgramConnectionThread() {
  int port = netprocessDgramPort();
  if (port == 0) return 0;
  auto info = std::make_unique<InetListenInfo>(port, InetListenInfo::MODE_STATUS, netprocessService());
  InetListenInfo* p = info.get();
  ownedInfos_.push_back(std::move(info));
  int rc = startDgramConnectionThread(p);
  if (rc == 0) dgramPort_.store(p->port());
  return rc;
}

int NetProcess::startDgramConnectionThread(InetListenInfo* info) {
  if (info == nullptr) return -EINVAL;
  string host;
  {
    MutexLock g(mu_);
    host = listenHost_;
  }
  int rc = shuttingDown() ? -ESHUTDOWN : openDgramListener(*info, host.c_str());
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: cannot receive datagrams on %s: %s\n", myName(), info->identity().c_str(), strerror(-rc));
  } else {
    rc = startListener(info, ListenKind::Udp, info->port(), "");
  }
  handleOpenReturn(rc);
  return rc;
}

int NetProcess::startUnixDgramConnectThread() {
  UnixListenInfo* p = ownedUnixInfo(ownedInfos_, netprocessUnixDgramPath());
  return p == nullptr ? 0 : startUnixDgramConnectThread(p);
}

int NetProcess::startUnixDgramConnectThread(UnixListenInfo* info) {
  if (info == nullptr) return -EINVAL;
  int rc = openUnixLogged(openUnixDgramListener, *info, shuttingDown(), adminUid(), myName(), "receive datagrams on");
  if (rc == 0) rc = startListener(info, ListenKind::UnixDgram, 0, info->path());
  handleOpenReturn(rc);
  return rc;
}

int NetProcess::startListener(ListenInfo* info, ListenKind kind, int port, const string& path) {
  auto l = std::make_unique<Listener>();
  l->process = this;
  l->info = info;
  l->kind = kind;
  Listener* raw = l.get();
  {
    MutexLock g(mu_);
    if (shuttingDown()) {
      info->close();
      return -ESHUTDOWN;
    }
    l->endpoint.localNames = localNames_;
    l->endpoint.port = port;
    l->endpoint.unixPath = path;
    switch (kind) {
      case ListenKind::Tcp: l->endpoint.transport = Transport::Tcp; break;
      case ListenKind::Tls: l->endpoint.transport = Transport::Tls; break;
      case ListenKind::Udp: l->endpoint.transport = Transport::Datagram; break;
      case ListenKind::Unix:
      case ListenKind::UnixDgram: l->endpoint.transport = Transport::Unix; break;
    }
    listeners_.push_back(std::move(l));
    threads_++;
  }
  int rc = Thread::start(ThreadAttrs(), &NetProcess::listenerThread, raw, 0, "listener");
  if (rc >= 1) return 0;
  threadEnded();
  if (rc == Thread::NO_THREAD) {
    // Single-threaded: the dispatcher calls back when a connection waits.
    {
      MutexLock g(mu_);
      raw->onDispatcher = true;
    }
    if (SingleThread::process().register_fd(info->socket()->fd(), &NetProcess::dispatcherReady, raw) == 0) return 0;
  }
  dprintfx(D_ALWAYS, "%s: cannot start the listener on %s\n", myName(), info->identity().c_str());
  info->stop();
  return -EAGAIN;
}

void NetProcess::listenerThread(void* arg) {
  Listener* l = static_cast<Listener*>(arg);
  NetProcess* p = l->process;
  // Datagrams are short and get no answer: each is served here, with no thread of its own.
  if (l->datagram()) {
    while (waitListenReady(*l->info) == 1 && p->serveDatagrams(l)) {
    }
  }
  if (!l->datagram()) p->acceptStreams(l);
  if (l->info->state() == ListenInfo::LISTENING)
    dprintfx(D_ALWAYS, "%s: listener on %s failed: %s\n", p->myName(), l->info->identity().c_str(), strerror(errno));
  p->threadEnded();
}

// An accepted connection the listener holds until its peer has sent something: a new one
// (fd), or one served before and given back idle between two transactions (session).
struct NetProcess::Pending {
  FileDesc* fd;
  std::string peer;                  // the share it counts against
  int64_t deadlineMs;                // a silent peer is dropped then (Clock monotonic)
  bool ready = false;                // the peer sent something; waits only for a thread
  ServedSession* session = nullptr;  // owned; set for a connection given back
  int pollFd() const { return session != nullptr ? session->fd() : fd->fd(); }
  // Closes it, telling connectionServed how it ended.
  void drop(NetProcess* p) {
    if (session != nullptr) {
      p->connectionServed(session->served);
      delete session;
    } else {
      delete fd;
      p->connectionServed(-1);
    }
  }
};

namespace {

// Whom a connection's thread counts against: the peer's address, or for a Unix socket the
// peer's user.
std::string peerKey(int fd, bool unixSocket) {
  if (unixSocket) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) return "uid " + std::to_string(cred.uid);
    return "unix";
  }
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  char host[INET6_ADDRSTRLEN] = "?";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    if (a.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, host, sizeof host);
    else if (a.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, host, sizeof host);
  }
  return host;
}

}  // namespace

int NetProcess::peerShare() const {
  const int max = Thread::maxThreads();
  return max <= 0 ? kMaxPending : std::max(1, max / 4);
}

bool NetProcess::startHandler(Listener* l, Pending& c) {
  {
    MutexLock g(mu_);
    int& held = peerThreads_[c.peer];
    if (held >= peerShare()) return false;
    held++;
    threads_++;
  }
  auto* h = new Handoff{l, c.fd, c.peer, c.session};
  {
    // A handler thread that has finished its connection and waits for the next takes it.
    MutexLock g(mu_);
    if (idleHandlers_ > 0) {
      idleHandlers_--;
      threads_--;  // counted once, by the thread already running
      work_.push_back(h);
      handoff_.signal();
      return true;
    }
  }
  int rc = Thread::start(ThreadAttrs(), &NetProcess::handlerThread, h, nullptr, 0, "connection");
  if (rc >= 1) return true;
  delete h;
  {
    MutexLock g(mu_);
    if (--peerThreads_[c.peer] == 0) peerThreads_.erase(c.peer);
  }
  threadEnded();
  return false;
}

int NetProcess::idleHandlersKept() const {
  const int max = Thread::maxThreads();
  return max <= 0 ? kIdleHandlers : std::min(kIdleHandlers, std::max(1, max / 4));
}

NetProcess::Handoff* NetProcess::nextHandoff() {
  // An idle handler holds neither thread control nor the configuration lock.
  ThreadControlReleaser control;
  ConfigHoldReleaser config;
  MutexLock lk(mu_);
  idleHandlers_++;
  // Counted idle only once a connection can be handed to it.
  ThreadIdleScope idle;
  handoff_.wait(
      [this]() REQUIRES(mu_) { return !work_.empty() || shuttingDown_.load() || idleHandlers_ > idleHandlersKept(); });
  if (!work_.empty()) {
    // Whoever queued it has counted this thread busy again.
    Handoff* h = work_.front();
    work_.pop_front();
    return h;
  }
  idleHandlers_--;
  return nullptr;
}

void NetProcess::park(Listener* l, ServedSession* session, const std::string& peer) {
  {
    MutexLock g(mu_);
    if (l->accepting && !shuttingDown()) {
      l->parked.push_back(Parked{session, peer});
      uint64_t one = 1;
      if (::write(l->wakeFd, &one, sizeof one) < 0) {
        // The counter is full, so the loop has a wake-up waiting already.
      }
      return;
    }
  }
  connectionServed(session->served);
  delete session;
}

void NetProcess::acceptStreams(Listener* l) {
  // A connection gets a thread only once its peer has sent something, and a peer holds at
  // most its share of the threads: peers that connect and say nothing hold a descriptor here
  // until the set-up time-out, never a thread someone else needs. The listener never serves a
  // connection on its own thread.
  // A connection whose handler found it idle between two transactions comes back here
  // (park) and is watched like a new one, so a peer that keeps its connection open holds no
  // thread while it sends nothing.
  const bool unixSocket = l->kind == ListenKind::Unix;
  std::deque<Pending> pending;
  int listenFd = l->info->socket() != nullptr ? l->info->socket()->fd() : -1;
  {
    MutexLock g(mu_);
    if (l->wakeFd < 0) l->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    l->accepting = l->wakeFd >= 0;
  }
  constexpr size_t kFirstPending = 2;  // fds[0] the listening socket, fds[1] the wake-up
  while (listenFd >= 0 && l->info->state() == ListenInfo::LISTENING) {
    std::vector<struct pollfd> fds;
    fds.push_back({listenFd, POLLIN, 0});
    fds.push_back({l->wakeFd, POLLIN, 0});
    bool waiting = false;
    for (const Pending& c : pending) {
      fds.push_back({c.ready ? -1 : c.pollFd(), POLLIN, 0});
      waiting = waiting || c.ready;
    }
    int rc;
    {
      ThreadControlReleaser control;
      ConfigHoldReleaser config;
      rc = ::poll(fds.data(), fds.size(), waiting ? 20 : 200);
    }
    if (l->info->state() != ListenInfo::LISTENING) break;
    if (rc < 0 && errno != EINTR) break;
    const int64_t now = Clock::get().monotonicMs();
    if (rc > 0) {
      for (size_t i = kFirstPending; i < fds.size(); i++)
        if (fds[i].revents != 0) pending[i - kFirstPending].ready = true;
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        if (::read(l->wakeFd, &n, sizeof n) < 0) {
          // Nothing to take: another read had reset the counter.
        }
        std::deque<Parked> back;
        {
          MutexLock g(mu_);
          back.swap(l->parked);
        }
        for (Parked& c : back) {
          Pending again{nullptr, c.peer, now + authTimeoutMs_.load()};
          again.session = c.session;
          pending.push_back(again);
        }
      }
      if (fds[0].revents & (POLLERR | POLLNVAL)) break;
      if (fds[0].revents & POLLIN) {
        for (int n = 0; n < 64; n++) {
          FileDesc* c = acceptReady(*l->info, unixSocket);
          if (c == nullptr) break;
          pending.push_back(Pending{c, peerKey(c->fd(), unixSocket), now + authTimeoutMs_.load()});
        }
      } else if (fds[0].revents & POLLHUP) {
        break;
      }
    }
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->ready && startHandler(l, *it)) {
        it = pending.erase(it);
      } else if (!it->ready && now >= it->deadlineMs) {
        dprintfx(D_FULLDEBUG, "%s: connection from %s on %s sent nothing within %d ms; closed\n", myName(),
                 it->peer.c_str(), l->info->identity().c_str(), authTimeoutMs_.load());
        it->drop(this);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    while (pending.size() > static_cast<size_t>(kMaxPending)) {
      dprintfx(D_ALWAYS, "%s: more than %d connections wait on %s; the oldest from %s is closed\n", myName(),
               kMaxPending, l->info->identity().c_str(), pending.front().peer.c_str());
      pending.front().drop(this);
      pending.pop_front();
    }
  }
  std::deque<Parked> back;
  {
    MutexLock g(mu_);
    l->accepting = false;
    back.swap(l->parked);
  }
  for (Parked& c : back) {
    connectionServed(c.session->served);
    delete c.session;
  }
  for (Pending& c : pending) {
    if (c.session != nullptr) {
      connectionServed(c.session->served);
      delete c.session;
    } else {
      delete c.fd;
    }
  }
}

void NetProcess::handlerThread(void* handoff, void*) {
  // One connection after another: the thread waits for the next one rather than ending
  // (nextHandoff), while no more than idleHandlersKept() threads wait.
  std::unique_ptr<Handoff> h(static_cast<Handoff*>(handoff));
  NetProcess* p = h->listener->process;
  while (h) {
    if (h->session != nullptr)
      p->resume(h->listener, h->session, h->peer);
    else
      p->serve(h->listener, h->fd, h->peer);
    {
      MutexLock g(p->mu_);
      if (--p->peerThreads_[h->peer] == 0) p->peerThreads_.erase(h->peer);
    }
    h.reset(p->nextHandoff());
  }
  p->threadEnded();
}

void NetProcess::dispatcherReady(int /*fd*/, void* arg) {
  Listener* l = static_cast<Listener*>(arg);
  if (l->info->state() != ListenInfo::LISTENING) return;
  if (l->datagram()) {
    if (!l->process->serveDatagrams(l)) {
      dprintfx(D_ALWAYS, "%s: listener on %s failed: %s\n", l->process->myName(), l->info->identity().c_str(),
               strerror(errno));
      SingleThread::process().unregister_fd(l->info->socket()->fd());
    }
    return;
  }
  FileDesc* c = acceptReady(*l->info, l->kind == ListenKind::Unix);
  if (c != nullptr) l->process->serve(l, c, std::string());
}

bool NetProcess::serveDatagrams(Listener* l) {
  FileDesc* sock = l->info->socket();
  Authenticator* auth = authenticator_;
  if (auth == nullptr) {
    // Nobody can be checked, so nothing is run; the datagrams are read only to be dropped.
    char drop[1];
    while (::recv(sock->fd(), drop, sizeof drop, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  AuthVerifier verifier(myName(), *auth, binding_, securityPolicy(), l->endpoint);
  ConnectionContext ctx;
  ctx.table = table_.get();
  ctx.verifier = &verifier;
  ctx.authTimeoutMs = authTimeoutMs_.load();
  ctx.idleTimeoutMs = authTimeoutMs_.load();
  ctx.data = this;
  // The socket does not block: each call serves one datagram until none is left (-1, EAGAIN).
  for (;;) {
    if (l->info->state() != ListenInfo::LISTENING) return true;
    errno = 0;
    int rc = l->kind == ListenKind::Udp ? serveDatagram(sock, ctx, 0) : serveUnixDatagram(sock, ctx, 0);
    if (rc >= 0) continue;
    return errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ETIMEDOUT;
  }
}

void NetProcess::serve(Listener* l, FileDesc* fd, const std::string& peer) {
  if (l->kind == ListenKind::Tls) {
    ConnectionContext ctx;
    ctx.table = table_.get();
    ctx.authTimeoutMs = authTimeoutMs_.load();
    ctx.idleTimeoutMs = authTimeoutMs_.load();
    ctx.data = this;
    connectionServed(serveTlsConnection(fd, sslSecurity(), myName(), ctx));
    return;
  }
  Authenticator* auth = authenticator_;
  if (auth == nullptr) {
    // Without an authentication service nobody can be checked, so nobody is served.
    delete fd;
    connectionServed(-1);
    return;
  }
  AuthVerifier verifier(myName(), *auth, binding_, securityPolicy(), l->endpoint);
  ConnectionContext ctx;
  ctx.table = table_.get();
  ctx.verifier = &verifier;
  ctx.authTimeoutMs = authTimeoutMs_.load();
  ctx.idleTimeoutMs = authTimeoutMs_.load();
  ctx.data = this;
  ServedSession* session = openSession(fd, ctx);
  if (session == nullptr) {
    connectionServed(-1);
    return;
  }
  if (l->onDispatcher) {
    serveOnDispatcher(l, session, ctx);
    return;
  }
  serveTurn(l, session, peer, ctx);
}

void NetProcess::serveOnDispatcher(Listener* l, ServedSession* session, const ConnectionContext& ctx) {
  // The dispatcher is the program's only thread: waiting on a connection its peer keeps open
  // would hold back every signal, child exit and timer until the peer closed it.
  if (serveSession(*session, ctx) && !shuttingDown()) {
    auto* w = new Watched{l, session};
    MutexLock g(mu_);
    if (SingleThread::process().register_fd(session->fd(), &NetProcess::dispatcherSessionReady, w) == 0) {
      l->watched.push_back(w);
      return;
    }
    delete w;
  }
  connectionServed(session->served);
  delete session;
}

void NetProcess::dispatcherSessionReady(int fd, void* arg) {
  SingleThread::process().unregister_fd(fd);
  Watched* w = static_cast<Watched*>(arg);
  Listener* l = w->listener;
  NetProcess* p = l->process;
  ServedSession* session = w->session;
  {
    MutexLock g(p->mu_);
    l->watched.erase(std::remove(l->watched.begin(), l->watched.end(), w), l->watched.end());
  }
  delete w;
  if (l->info->state() != ListenInfo::LISTENING) {
    p->connectionServed(session->served);
    delete session;
    return;
  }
  // Authenticated when it was opened, as a resumed connection.
  ConnectionContext ctx;
  ctx.table = p->table_.get();
  ctx.authTimeoutMs = p->authTimeoutMs_.load();
  ctx.idleTimeoutMs = p->authTimeoutMs_.load();
  ctx.data = p;
  p->serveOnDispatcher(l, session, ctx);
}

void NetProcess::resume(Listener* l, ServedSession* session, const std::string& peer) {
  // Authenticated when it was opened: the rest is as for a new connection.
  ConnectionContext ctx;
  ctx.table = table_.get();
  ctx.authTimeoutMs = authTimeoutMs_.load();
  ctx.idleTimeoutMs = authTimeoutMs_.load();
  ctx.data = this;
  serveTurn(l, session, peer, ctx);
}

void NetProcess::serveTurn(Listener* l, ServedSession* session, const std::string& peer, const ConnectionContext& ctx) {
  if (serveSession(*session, ctx)) {
    park(l, session, peer);
    return;
  }
  connectionServed(session->served);
  delete session;
}
