// NetProcess: the base of every program's process object. main() drives start-up through the
// object's virtual steps, in this order:
//
//   block the handled signals       before any thread exists, so every thread inherits the mask
//   initialize(argc, argv)          the program's options
//   initCommandTable()              the program's rows of the command table
//   config()                        the configuration and everything derived from it
//   do_sec_setup()                  the authentication service must answer, or the program stops
//   set_sigs()                      which signal runs which handler
//   startThreads()                  the listeners (and the program's own threads)
//   listen()                        waits for shutdown, or runs the dispatcher
//   exit(code)                      records the status; main() returns it
//
// A step that fails (< 0) ends the sequence there with status 1 (unless the step recorded
// another one through exit()).
//
// Command table: the library's own entries are in it from construction; main() then lets the
// program add (or replace) its own in initCommandTable(), after initialize().
//
// Listeners: one thread per listening socket; a handler thread per connection being served (at
// most MAX_THREADS threads in all). A connection gets a thread only once its peer has sent
// something, and the threads serving one peer (an address, or a Unix socket's user) are at most
// a quarter of MAX_THREADS: past either, the connection waits at the listener without a
// thread. Handler threads are kept for the next connection: one that has finished waits for
// another (at most a quarter of MAX_THREADS, and kIdleHandlers, wait; more end), so a busy
// daemon does not start a thread per connection; a waiting one does not count against
// MAX_THREADS (ThreadIdleScope). A connection whose peer keeps it open
// between transactions goes back to its listener while the peer sends nothing, and gets a
// thread again with its next transaction; it is closed when it stays silent for the
// authentication time-out, like a new one. One whose peer sends nothing within the authentication time-out is closed there,
// and at most kMaxPending wait (the oldest is closed). The listener never serves a connection
// on its own thread. Each connection is served by the transaction layer (serveConnection) with this
// process's command table and an authentication check bound to that listener. A stream
// listener in mode 4 (TLS) does the TLS handshake first and trusts the peer by its pinned
// certificate instead (serveTlsConnection); without an SslSecurity holding a certificate it
// refuses every connection. Datagram listeners (a UDP port, a Unix datagram socket) serve
// each datagram on the listener's own thread: one transaction, checked by its own auth
// record, no answer. In a single-threaded process no thread is made: each listener is a
// dispatcher callback that serves its connections and datagrams inline.
//
// shutdown() is idempotent: the first call stops every listener (no thread is cancelled; a
// listener waiting for a connection is woken by shutting its socket down) and ends listen().
// main() then waits for the listener and handler threads (the waiting ones end at once) before
// it returns; connections given back to a listener are closed when it stops.
//
// Thread safety: the steps run on the main thread. shutdown(), exit(), exitCode(),
// shuttingDown() and the listener starts are thread-safe. The command table is filled before
// the listeners start and read-only afterwards.
#ifndef QV_PROCESS_NETPROCESS_H
#define QV_PROCESS_NETPROCESS_H

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/string.h"
#include "qvapi/process/Listen.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/SecurityPolicy.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"

class Authenticator;
class CommandTable;
class FileDesc;
class ServedSession;
class SslSecurity;
struct ConnectionContext;

// ---- names every program shares ------------------------------------------------------------
extern const char* const cmName;       // "Qorva_negotiator"
extern const char* const scheddName;   // "Qorva_schedd"
extern const char* const startdName;   // "Qorva_startd"
extern const char* const starterName;  // "Qorva_starter"
extern const char* const masterName;   // "Qorva_master"
extern const char* const kbddName;
extern const char* const gsmonitorName;
extern const char* const cmName_DCE;
extern const char* const scheddName_DCE;
extern const char* const startdName_DCE;
extern const char* const starterName_DCE;
extern const char* const masterName_DCE;
// The service names a port is looked up under.
extern const char* const NegotiatorService;
extern const char* const CollectorService;
extern const char* const ScheddService;
extern const char* const StartdService;
extern const char* const StarterService;
extern const char* const MasterService;
// The socket files of the local daemons, inside the communication directory.
extern const char* const NegotiatorUnixStreamFileName;
extern const char* const ScheddUnixStreamFileName;
extern const char* const StartdUnixStreamFileName;
extern const char* const StarterUnixStreamFileName;
extern const char* const MasterUnixStreamFileName;
extern const char* const StartdUnixDgramFileName;
extern const char* const MasterUnixDgramFileName;
// DCE is never in use; kept so the programs' checks read as they are specified.
extern const bool DCE_is_inuse;

class NetProcess {
 public:
  // flag: 1 for daemons and commands alike (kept for the programs' constructors).
  explicit NetProcess(int flag = 1);
  // Stops the listeners and waits for their threads (as shutdown() and main() would).
  virtual ~NetProcess();
  NetProcess(const NetProcess&) = delete;
  NetProcess& operator=(const NetProcess&) = delete;

  // The process object of this program (the last constructed; null after its destruction).
  static NetProcess* theNetProcess;

  // ---- the main sequence ------------------------------------------------------------------
  // Runs the sequence above and returns the recorded exit status.
  virtual int main(int argc, char** argv);
  // Default: the program path and name from argv[0]. 0, or < 0 to stop.
  virtual int initialize(int argc, char** argv);
  // Default: nothing. 0, or < 0 to stop.
  virtual int config() { return 0; }
  // Default: nothing (no authentication service needed). 0, or < 0 to stop.
  virtual int do_sec_setup() { return 0; }
  // Default: nothing (a command has no signal set-up).
  virtual void set_sigs() {}
  // Default: nothing (a command has no service threads). 0, or < 0 to stop.
  virtual int startThreads() { return 0; }
  // Default: nothing.
  virtual void listen() {}
  // Records status (the first recorded one wins) and shuts down.
  virtual void exit(int status);
  virtual void usage() {}
  virtual int validate() { return 0; }
  virtual void protocol_recovery() {}

  // ---- names, ports, paths ------------------------------------------------------------------
  // Null: no service name.
  virtual const char* netprocessService() { return nullptr; }
  // 0: no stream port; -1: a port of the system's choosing.
  virtual int netprocessStreamPort() { return 0; }
  virtual int netprocessDgramPort() { return 0; }
  // Null: no Unix stream socket.
  virtual const char* netprocessUnixPath() { return nullptr; }
  virtual const char* netprocessUnixDgramPath() { return nullptr; }
  virtual const char* myName() { return "NetProcess"; }
  // Told the result of every listener open (0, or < 0).
  virtual void handleOpenReturn(int /*rc*/) {}
  // The program fills its transaction table here. main() calls it after initialize(); the
  // library's own entries are already there, and an entry set here replaces one of them.
  virtual void initCommandTable() {}
  // The uid besides root that may own the communication directory (-1: none).
  virtual uid_t adminUid() const { return static_cast<uid_t>(-1); }

  // ---- listeners ----------------------------------------------------------------------------
  // The stream listener on netprocessStreamPort() (nothing when it is 0).
  int startStreamConnectionThread();
  // Opens info's port (-1: ephemeral; the real port is then recorded in info) and starts its
  // listener. info stays the caller's and must outlive the process object's listeners. Returns
  // 0, or -errno (told to handleOpenReturn either way).
  int startStreamConnectionThread(InetListenInfo* info);
  // The Unix listener at netprocessUnixPath() (nothing when null).
  int startUnixConnectionThread();
  int startUnixConnectionThread(UnixListenInfo* info);
  // The same as startUnixConnectionThread: the names the single-threaded programs use.
  int enableUnixConnection();
  int enableUnixConnection(UnixListenInfo* info);
  // Opens info's Unix stream socket (private directory, 0600, info's owner) without serving
  // it: the caller serves it (say, through the dispatcher). 0, or -errno; told to
  // handleOpenReturn either way.
  int openUnixSocket(UnixListenInfo* info);
  // The UDP listener on netprocessDgramPort() (nothing when it is 0).
  int startDgramConnectionThread();
  // Opens info's UDP port (-1: ephemeral, recorded in info) and starts its listener. info as
  // for startStreamConnectionThread. 0, or -errno (told to handleOpenReturn either way).
  int startDgramConnectionThread(InetListenInfo* info);
  // The Unix datagram listener at netprocessUnixDgramPath() (nothing when null).
  int startUnixDgramConnectThread();
  int startUnixDgramConnectThread(UnixListenInfo* info);

  // The real port of the listener startStreamConnectionThread() opened (0 when none).
  int listeningPort() const;
  // The real port of the listener startDgramConnectionThread() opened (0 when none).
  int listeningDgramPort() const;
  // Told, on the serving thread, how each connection ended: the number of transactions run,
  // or -1 when the peer was refused at authentication.
  virtual void connectionServed(int /*served*/) {}

  // The listening address ("" = every address); set by configuration.
  void setListenHost(const char* host);

  // ---- shutdown -----------------------------------------------------------------------------
  // Idempotent; see above. Safe from a signal handler or a connection's handler.
  virtual void shutdown();
  bool shuttingDown() const { return shuttingDown_.load(); }
  int exitCode() const { return exitCode_.load(); }
  // shutdown(), then waits up to timeoutMs for the listener and handler threads and closes
  // and forgets every listener. A subclass that owns ListenInfo objects calls it in its own
  // destructor, before they go. When a thread is still running at the deadline nothing is
  // freed (it still uses its listener).
  void stopListeners(int timeoutMs);
  // Waits (real time) until every listener and handler thread has ended; false at the
  // deadline.
  bool waitForThreads(int timeoutMs);
  // Blocks until shutdown() is called; returns at once after it.
  void waitForShutdown();

  // ---- what connections are served with ------------------------------------------------------
  CommandTable& commandTable() { return *table_; }
  // The authentication service (not owned; must outlive the listeners). Null: every
  // connection is refused.
  void setAuthenticator(Authenticator* auth) { authenticator_ = auth; }
  Authenticator* authenticator() const { return authenticator_; }
  PeerBinding& peerBinding() { return binding_; }
  // The facts connections accepted from now on are judged by.
  void setSecurityPolicy(SecurityPolicyPtr p);
  SecurityPolicyPtr securityPolicy() const;
  // This machine's names and addresses, as a peer's credential may name them.
  void setLocalNames(const std::vector<string>& names);
  void setAuthTimeoutMs(int ms) { authTimeoutMs_.store(ms); }
  // The TLS credentials mode-4 listeners use (not owned; must outlive the listeners). Null:
  // every TLS connection is refused.
  void setSslSecurity(SslSecurity* ssl) { ssl_.store(ssl); }
  SslSecurity* sslSecurity() const { return ssl_.load(); }

  const string& programPath() const { return programPath_; }
  const string& programName() const { return programName_; }

 protected:
  // How many listener and handler threads run now (tests).
  int TEST_activeThreads() const;

 private:
  struct Listener;
  struct Pending;
  struct Handoff {
    Listener* listener;
    FileDesc* fd;
    std::string peer;
    ServedSession* session;  // a connection given back, to serve on; then fd is null
  };
  // A connection a handler gave back idle to its listener.
  struct Parked {
    ServedSession* session;  // owned
    std::string peer;
  };
  // Connections one stream listener holds without a thread, at most.
  static constexpr int kMaxPending = 1024;
  // Finished handler threads kept waiting for the next connection, at most.
  static constexpr int kIdleHandlers = 16;
  int idleHandlersKept() const;
  // The next connection for a handler that has finished one; null when it is to end.
  Handoff* nextHandoff();
  // Hands an idle connection back to l's accepting loop (or closes it when l has stopped).
  void park(Listener* l, ServedSession* session, const std::string& peer);
  // Serves the given back connection's next transactions.
  void resume(Listener* l, ServedSession* session, const std::string& peer);
  // Serves session until it ends (closed) or goes idle (given back).
  void serveTurn(Listener* l, ServedSession* session, const std::string& peer, const ConnectionContext& ctx);
  // The handler threads one peer may hold at once.
  int peerShare() const;
  // The accepting loop of a stream listener (see the class comment).
  void acceptStreams(Listener* l);
  // Starts c's handler thread when c's peer is within its share and a thread can be had.
  bool startHandler(Listener* l, Pending& c);
  // What a listener serves.
  enum class ListenKind { Tcp, Unix, Tls, Udp, UnixDgram };
  int startListener(ListenInfo* info, ListenKind kind, int port, const string& path);
  int openUnixStream(UnixListenInfo* info);
  static void listenerThread(void* listener);
  static void handlerThread(void* listener, void* fd);
  static void dispatcherReady(int fd, void* listener);
  // A single-threaded program's connection, idle between two transactions: the dispatcher
  // watches its descriptor (Listener::watched) and serves it again once the peer speaks.
  struct Watched {
    Listener* listener;
    ServedSession* session;  // owned
  };
  static void dispatcherSessionReady(int fd, void* watched);
  // Serves session on the dispatcher until it ends or goes idle (then watched).
  void serveOnDispatcher(Listener* l, ServedSession* session, const ConnectionContext& ctx);
  void serve(Listener* l, FileDesc* fd, const std::string& peer);
  // Serves every datagram waiting on l's socket; false when the socket failed.
  bool serveDatagrams(Listener* l);
  void threadEnded();

  string programPath_;
  string programName_;
  std::unique_ptr<CommandTable> table_;
  // Listen records made by the no-argument listener starts; main thread only.
  std::vector<std::unique_ptr<ListenInfo>> ownedInfos_;
  std::atomic<int> streamPort_{0};
  std::atomic<int> dgramPort_{0};
  std::atomic<SslSecurity*> ssl_{nullptr};
  Authenticator* authenticator_ = nullptr;
  PeerBinding binding_;
  std::atomic<int> authTimeoutMs_{10000};
  std::atomic<int> exitCode_{0};
  std::atomic<bool> exitRecorded_{false};
  std::atomic<bool> shuttingDown_{false};

  mutable Mutex mu_;
  CondVar changed_{&mu_};  // threads_ fell, or shutdown began
  // A connection was put in work_ (one waiting handler is woken for each), or shutdown
  // began (all are). Apart from changed_, so a handoff wakes one handler and not every one.
  CondVar handoff_{&mu_};
  SecurityPolicyPtr policy_ GUARDED_BY(mu_);
  std::vector<string> localNames_ GUARDED_BY(mu_);
  string listenHost_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Listener>> listeners_ GUARDED_BY(mu_);
  int threads_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int> peerThreads_ GUARDED_BY(mu_);  // handler threads per peer
  // Handler threads waiting for a connection (less those already handed one in work_).
  int idleHandlers_ GUARDED_BY(mu_) = 0;
  std::deque<Handoff*> work_ GUARDED_BY(mu_);  // handed to a waiting handler, not yet taken
};

#endif
