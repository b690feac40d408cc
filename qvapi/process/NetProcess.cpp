#include "qvapi/process/NetProcess.h"

#include <errno.h>
#include <string.h>

#include <chrono>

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
  std::lock_guard<std::mutex> g(mu_);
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
  std::lock_guard<std::mutex> g(mu_);
  for (auto& l : listeners_) {
    l->info->stop();
    if (l->onDispatcher && l->info->socket() != nullptr)
      SingleThread::process().unregister_fd(l->info->socket()->fd());
  }
  if (Thread::singleThreaded()) SingleThread::process().stop();
  changed_.notify_all();
}

void NetProcess::waitForShutdown() {
  std::unique_lock<std::mutex> lk(mu_);
  changed_.wait(lk, [this] { return shuttingDown_.load(); });
}

bool NetProcess::waitForThreads(int timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  return changed_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return threads_ == 0; });
}

void NetProcess::stopListeners(int timeoutMs) {
  shutdown();
  if (!waitForThreads(timeoutMs)) {
    // A handler is stuck on a peer; its listener record must stay valid, so nothing is freed.
    dprintfx(D_ALWAYS, "%s: %d connection threads still running at shutdown\n", myName(),
             TEST_activeThreads());
    return;
  }
  std::vector<std::unique_ptr<Listener>> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    done.swap(listeners_);
  }
  for (auto& l : done) l->info->close();
  ownedInfos_.clear();
}

int NetProcess::TEST_activeThreads() const {
  std::lock_guard<std::mutex> g(mu_);
  return threads_;
}

void NetProcess::threadEnded() {
  std::lock_guard<std::mutex> g(mu_);
  threads_--;
  changed_.notify_all();
}

void NetProcess::setSecurityPolicy(SecurityPolicyPtr p) {
  std::lock_guard<std::mutex> g(mu_);
  policy_ = std::move(p);
}

SecurityPolicyPtr NetProcess::securityPolicy() const {
  std::lock_guard<std::mutex> g(mu_);
  return policy_;
}

void NetProcess::setLocalNames(const std::vector<string>& names) {
  std::lock_guard<std::mutex> g(mu_);
  localNames_ = names;
}

void NetProcess::setListenHost(const char* host) {
  std::lock_guard<std::mutex> g(mu_);
  listenHost_ = host != nullptr ? host : "";
}

int NetProcess::startStreamConnectionThread() {
  int port = netprocessStreamPort();
  if (port == 0) return 0;
  auto info = std::make_unique<InetListenInfo>(port, InetListenInfo::MODE_STATUS,
                                               netprocessService());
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
    std::lock_guard<std::mutex> g(mu_);
    host = listenHost_;
  }
  int rc = shuttingDown() ? -ESHUTDOWN : openStreamListener(*info, host.c_str());
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s\n", myName(), info->identity().c_str(),
             strerror(-rc));
  } else {
    ListenKind kind = info->mode() == InetListenInfo::MODE_SSL ? ListenKind::Tls : ListenKind::Tcp;
    if (kind == ListenKind::Tls && sslSecurity() == nullptr)
      dprintfx(D_ALWAYS, "%s: %s is a TLS port without TLS credentials; its connections are refused\n",
               myName(), info->identity().c_str());
    rc = startListener(info, kind, info->port(), "");
  }
  handleOpenReturn(rc);
  return rc;
}

int NetProcess::startUnixConnectionThread() {
  const char* path = netprocessUnixPath();
  if (path == nullptr || *path == '\0') return 0;
  auto info = std::make_unique<UnixListenInfo>(string(path), static_cast<uid_t>(-1),
                                               static_cast<gid_t>(-1));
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
  auto info = std::make_unique<InetListenInfo>(port, InetListenInfo::MODE_STATUS,
                                               netprocessService());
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
    std::lock_guard<std::mutex> g(mu_);
    host = listenHost_;
  }
  int rc = shuttingDown() ? -ESHUTDOWN : openDgramListener(*info, host.c_str());
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: cannot receive datagrams on %s: %s\n", myName(),
             info->identity().c_str(), strerror(-rc));
  } else {
    rc = startListener(info, ListenKind::Udp, info->port(), "");
  }
  handleOpenReturn(rc);
  return rc;
}

int NetProcess::startUnixDgramConnectThread() {
  const char* path = netprocessUnixDgramPath();
  if (path == nullptr || *path == '\0') return 0;
  auto info = std::make_unique<UnixListenInfo>(string(path), static_cast<uid_t>(-1),
                                               static_cast<gid_t>(-1));
  UnixListenInfo* p = info.get();
  ownedInfos_.push_back(std::move(info));
  return startUnixDgramConnectThread(p);
}

int NetProcess::startUnixDgramConnectThread(UnixListenInfo* info) {
  if (info == nullptr) return -EINVAL;
  string why;
  int rc = shuttingDown() ? -ESHUTDOWN : openUnixDgramListener(*info, adminUid(), why);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: cannot receive datagrams on %s: %s\n", myName(),
             info->path().c_str(), why.length() ? why.c_str() : strerror(-rc));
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
    std::lock_guard<std::mutex> g(mu_);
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
      std::lock_guard<std::mutex> g(mu_);
      raw->onDispatcher = true;
    }
    if (SingleThread::process().register_fd(info->socket()->fd(), &NetProcess::dispatcherReady,
                                            raw) == 0)
      return 0;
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
  while (!l->datagram()) {
    FileDesc* c = acceptConnection(*l->info, l->kind == ListenKind::Unix);
    if (c == nullptr) break;
    {
      std::lock_guard<std::mutex> g(p->mu_);
      p->threads_++;
    }
    int rc = Thread::start(ThreadAttrs(), &NetProcess::handlerThread, l, c, 0, "connection");
    if (rc >= 1) continue;
    // No thread to spare (MAX_THREADS): this connection is served here, and the listener
    // accepts again once it is done.
    p->threadEnded();
    p->serve(l, c);
  }
  if (l->info->state() == ListenInfo::LISTENING)
    dprintfx(D_ALWAYS, "%s: listener on %s failed: %s\n", p->myName(), l->info->identity().c_str(),
             strerror(errno));
  p->threadEnded();
}

void NetProcess::handlerThread(void* listener, void* fd) {
  Listener* l = static_cast<Listener*>(listener);
  l->process->serve(l, static_cast<FileDesc*>(fd));
  l->process->threadEnded();
}

void NetProcess::dispatcherReady(int /*fd*/, void* arg) {
  Listener* l = static_cast<Listener*>(arg);
  if (l->info->state() != ListenInfo::LISTENING) return;
  if (l->datagram()) {
    if (!l->process->serveDatagrams(l)) {
      dprintfx(D_ALWAYS, "%s: listener on %s failed: %s\n", l->process->myName(),
               l->info->identity().c_str(), strerror(errno));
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
  ctx.data = this;
  // The socket does not block: each call serves one datagram until none is left (-1, EAGAIN).
  for (;;) {
    if (l->info->state() != ListenInfo::LISTENING) return true;
    errno = 0;
    int rc = l->kind == ListenKind::Udp ? serveDatagram(sock, ctx, 0) : serveUnixDatagram(sock, ctx, 0);
    if (rc >= 0) continue;
    return errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
           errno == ETIMEDOUT;
  }
}

void NetProcess::serve(Listener* l, FileDesc* fd) {
  if (l->kind == ListenKind::Tls) {
    ConnectionContext ctx;
    ctx.table = table_.get();
    ctx.authTimeoutMs = authTimeoutMs_.load();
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
  ctx.data = this;
  connectionServed(serveConnection(fd, ctx));
}
