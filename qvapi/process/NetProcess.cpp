#include "qvapi/process/NetProcess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>

#include "qvapi/base/Clock.h"
#include "qvapi/thread/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ServeTlsConnection.h"
#include "qvapi/process/ServeUnixDatagram.h"
#include "qvapi/security/AuthVerifier.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/thread/Signals.h"
#include "qvapi/thread/SingleThread.h"
#include "qvapi/thread/Thread.h"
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
  }
  if (Thread::singleThreaded()) SingleThread::process().stop();
  changed_.signalAll();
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

int NetProcess::startUnixConnectionThread() {
  const char* path = netprocessUnixPath();
  if (path == nullptr || *path == '\0') return 0;
  auto info = std::make_unique<UnixListenInfo>(string(path), static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  UnixListenInfo* p = info.get();
  ownedInfos_.push_back(std::move(info));
  return startUnixConnectionThread(p);
}

int NetProcess::openUnixStream(UnixListenInfo* info) {
  if (info == nullptr) return -EINVAL;
  string why;
  int rc = shuttingDown() ? -ESHUTDOWN : openUnixListener(*info, adminUid(), why);
  if (rc < 0)
    dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s\n", myName(), info->path().c_str(),
             why.length() ? why.c_str() : strerror(-rc));
  return rc;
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
  const char* path = netprocessUnixDgramPath();
  if (path == nullptr || *path == '\0') return 0;
  auto info = std::make_unique<UnixListenInfo>(string(path), static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  UnixListenInfo* p = info.get();
  ownedInfos_.push_back(std::move(info));
  return startUnixDgramConnectThread(p);
}

int NetProcess::startUnixDgramConnectThread(UnixListenInfo* info) {
  if (info == nullptr) return -EINVAL;
  string why;
  int rc = shuttingDown() ? -ESHUTDOWN : openUnixDgramListener(*info, adminUid(), why);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: cannot receive datagrams on %s: %s\n", myName(), info->path().c_str(),
             why.length() ? why.c_str() : strerror(-rc));
  } else {
    rc = startListener(info, ListenKind::UnixDgram, 0, info->path());
  }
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

// An accepted connection the listener holds until its peer has sent something.
struct NetProcess::Pending {
  FileDesc* fd;
  std::string peer;    // the share it counts against
  int64_t deadlineMs;  // a silent peer is dropped then (Clock monotonic)
  bool ready = false;  // the peer sent something; waits only for a thread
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
  auto* h = new Handoff{l, c.fd, c.peer};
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

void NetProcess::acceptStreams(Listener* l) {
  // A connection gets a thread only once its peer has sent something, and a peer holds at
  // most its share of the threads: peers that connect and say nothing hold a descriptor here
  // until the set-up time-out, never a thread someone else needs. The listener never serves a
  // connection on its own thread.
  const bool unixSocket = l->kind == ListenKind::Unix;
  std::deque<Pending> pending;
  int listenFd = l->info->socket() != nullptr ? l->info->socket()->fd() : -1;
  while (listenFd >= 0 && l->info->state() == ListenInfo::LISTENING) {
    std::vector<struct pollfd> fds;
    fds.push_back({listenFd, POLLIN, 0});
    bool waiting = false;
    for (const Pending& c : pending) {
      fds.push_back({c.ready ? -1 : c.fd->fd(), POLLIN, 0});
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
      for (size_t i = 1; i < fds.size(); i++)
        if (fds[i].revents != 0) pending[i - 1].ready = true;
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
        delete it->fd;
        connectionServed(-1);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    while (pending.size() > static_cast<size_t>(kMaxPending)) {
      dprintfx(D_ALWAYS, "%s: more than %d connections wait on %s; the oldest from %s is closed\n", myName(),
               kMaxPending, l->info->identity().c_str(), pending.front().peer.c_str());
      delete pending.front().fd;
      connectionServed(-1);
      pending.pop_front();
    }
  }
  for (Pending& c : pending) delete c.fd;
}

void NetProcess::handlerThread(void* handoff, void*) {
  std::unique_ptr<Handoff> h(static_cast<Handoff*>(handoff));
  NetProcess* p = h->listener->process;
  p->serve(h->listener, h->fd);
  {
    MutexLock g(p->mu_);
    if (--p->peerThreads_[h->peer] == 0) p->peerThreads_.erase(h->peer);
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
  if (c != nullptr) l->process->serve(l, c);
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

void NetProcess::serve(Listener* l, FileDesc* fd) {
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
  connectionServed(serveConnection(fd, ctx));
}
