// MachineQueue: the outbound transactions to one peer, sent in order (FIFO) over one
// connection at a time by one sending thread that runs while the queue is not empty.
//
// Addressing: by a Unix socket path (kind 1, MachineStreamQueue), by host name and port
// (kind 2: "API", "PurgeSchedd", "Qorva_schedd" ...), by machine record and service port
// (kind 2; the queue holds a reference on the machine), or in-process (kind 3, a machine's
// local queue: its transactions run one after another on the queue's thread, with no stream).
//
// Datagram queues (socket type SOCKET_DATAGRAM, kind 2) send each transaction as one
// datagram of at most kMaxDatagram bytes: a fresh auth record, the control word, then what
// do_command wrote, with no record marks and no answer. A datagram that comes out longer, or
// cannot be sent, is a failed attempt.
//
// One connection: connect (CONNECT_TIMEOUT), the auth record, then per transaction its
// control word as a record of its own and its do_command; when the queue runs empty the
// control word 0 (EOTCmd) ends the connection. With a linger time set (lingerMs), the sending
// thread first waits that long for the next transaction and sends it on the same connection,
// with neither a new connection nor a new credential nor a new thread; the connection ends
// when the time passes with nothing queued, or at once when the queue is blocked or stopped.
// At most kMaxLingering queues of a process wait so at once; the others end at once.
// An in-process queue's thread lingers the same way after a transaction (a machine's reports
// replayed one after another get one thread, not one each), in the same FIFO order.
// In a single-threaded process (below) a stream queue keeps its connection between two
// synchronous sends for the same linger time: a send within it goes out on the connection, with
// its identity checked as above; a later one first ends the kept connection (EOTCmd) and opens
// a new one with its own credential. The destructor ends a connection still kept.
// A connection carries only transactions of the identity it was authenticated with (the
// authenticator, sender code and host of the settings, and the process's effective uid and
// gid): when any of them has changed, the connection is ended (EOTCmd) and the transaction
// goes out on a new one with its own credential. A kept connection the peer has closed (or
// that holds bytes nobody asked for) is dropped before it is used, without counting as an
// attempt. A failed attempt (no connection, or status 0
// after do_command) closes the connection and asks the transaction's reInit: 1 sends it again
// after a back-off that starts at MACHINE_QUEUE_RETRY_DELAY and doubles up to
// MACHINE_QUEUE_RETRY_MAX (on the installed Clock); 0 and 2 take it off this queue.
// A transaction taken off the queue, sent or not, gets dequeued() exactly once and loses the
// queue's reference.
//
// In a single-threaded process (no sending thread can be started) enQueue sends at once on
// the caller's thread and answers 0 sent, 1 failed on a TCP queue, 2 failed on a Unix queue.
// In a multi-threaded one it never sends on the caller's thread: the sending thread is started
// whatever MAX_THREADS says (it is one per queue), so a caller may queue under its own locks.
//
// Lifetime: reference counted, created with count 1 (the creator's). deleteQueue() stops the
// queue (no new transactions; the sending thread stops after the transaction it is on) and
// drops the creator's reference; the sending thread holds its own while it runs. The
// destructor dequeues and releases every transaction still queued. stopAndWait() stops the
// queue and waits (bounded) until its sending thread has let go of the queue's machine, for
// an owner about to release that machine. stopEveryQueue() does the same for every queue the
// process has, for a daemon's shutdown.
//
// Thread safety: thread-safe. Transaction callbacks (enqueued, dequeued, cancel, reInit,
// do_command) are never called with the queue's lock held.
#ifndef QV_TRANSACTION_MACHINEQUEUE_H
#define QV_TRANSACTION_MACHINEQUEUE_H

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/transaction/OutboundTransAction.h"

class Authenticator;
class EOTCmd;
class FileDesc;
class SslSecurity;
class NetRecordStream;

// How queues connect and authenticate; the process framework sets it at configuration.
struct MachineQueueSettings {
  Authenticator* authenticator = nullptr;  // not owned; null = no connection can be made
  int senderCode = kOriginCommand;         // this program's route code
  string senderHost;                       // this host's name, as the auth record carries it
  string localHost;                        // the name a Unix-socket credential is bound to
  int connectTimeoutMs = 30000;            // CONNECT_TIMEOUT
  int retryDelayMs = 1000;                 // MACHINE_QUEUE_RETRY_DELAY
  int retryMaxMs = 30000;                  // MACHINE_QUEUE_RETRY_MAX
  // MACHINE_QUEUE_LINGER_MS: how long an emptied queue keeps its connection open for the
  // next transaction; 0 ends it at once. Kept below the peers' idle time-out (AUTH_TIMEOUT),
  // so the peer never closes a connection the queue still means to use.
  int lingerMs = 0;
};

class MachineQueue {
 public:
  enum Kind { KIND_PATH = 1, KIND_PORT = 2, KIND_LOCAL = 3 };
  // Queues of a process that keep their sending thread waiting for a next transaction at
  // once, at most (a thread so waiting does not count against MAX_THREADS).
  static constexpr int kMaxLingering = 64;
  // The largest datagram a datagram queue sends (auth record, control word and payload).
  static constexpr int kMaxDatagram = 8192;
  // Answers of a synchronous enQueue.
  enum SyncResult { SENT = 0, TCP_FAILED = 1, UNIX_FAILED = 2 };

  // A queue to the Unix socket at path.
  MachineQueue(const char* path, SocketType type);
  // A queue to host:port; service names the peer in traces.
  MachineQueue(const char* host, int port, const char* service, SocketType type);
  // A queue to machine's service at port (takes a machine reference).
  MachineQueue(Machine* machine, const char* service, int port, SocketType type);
  // The in-process queue of machine (takes a machine reference).
  MachineQueue(Machine* machine, const char* service);
  // Use deleteQueue()/rel_ref(); deleting a queue whose sending thread runs is a fault.
  virtual ~MachineQueue();

  MachineQueue(const MachineQueue&) = delete;
  MachineQueue& operator=(const MachineQueue&) = delete;

  // Takes a reference on tx and queues it for machine (null = the queue's machine). Answers
  // 0 when queued or sent; the synchronous answers above; -1 when the queue was deleted (tx
  // is then released, so a transaction nobody else holds is destroyed).
  int enQueue(OutboundTransAction* tx, Machine* machine);

  // A blocked queue keeps its transactions and sends none until unBlockQueue.
  void blockQueue();
  void unBlockQueue();
  bool isBlocked() const;
  // Drops every transaction not being sent right now: cancel(), dequeued(), release.
  // Returns how many were dropped.
  int cancelTransactions();
  // Stops the queue and drops the creator's reference.
  void deleteQueue();
  // Stops the queue for good and waits until its sending thread has let go of the queue's
  // machine: no new transactions are taken, a sending thread waiting to retry is woken, and
  // every transaction not being sent right now gets dequeued() and loses its reference (no
  // cancel()). The one on the wire is let go by the thread when it ends, or here once the
  // thread is gone. Blocks without thread control for at most timeoutMs on the installed
  // Clock (a time-out above 0 is logged). Returns 0 when no sending thread runs any more,
  // -1 on time-out (the thread then still holds its own references, so the queue and its
  // machine stay valid for it). The caller keeps its reference; deleteQueue()/rel_ref()
  // still follow.
  int stopAndWait(int timeoutMs);
  // stopAndWait on every queue of the process that is alive now (every queue is stopped
  // first, then the sending threads are waited for, at most timeoutMs in all). For a
  // process's shutdown, once it sends nothing more: a queue made later still works. Returns
  // how many queues still have a sending thread at the deadline (logged when any).
  static int stopEveryQueue(int timeoutMs);

  int get_ref(const char* label);
  int rel_ref(const char* label);
  int display_ref() const { return refCount_; }

  int kind() const { return kind_; }
  SocketType socketType() const { return type_; }
  const string& path() const { return path_; }
  int port() const { return port_; }
  // The machine the queue sends to (null for queues made by name or path).
  Machine* machine() const { return machine_; }
  // The host name, or the path of a Unix queue.
  string destinationName() const;
  // "port N" or "path P".
  string description() const;
  // The low route nibble given to transactions that did not set theirs.
  void setDestinationCode(int code) { destinationCode_ = code; }
  int queuedCount() const;

  // For queues the machine itself keeps (its queue hook): drops the reference the constructor
  // took on the machine, which would otherwise keep the machine alive for ever, and takes one
  // only while a sending thread runs. Call once, before the first enQueue.
  void holdMachineOnlyWhileSending();

  // Called on the sending thread after every failed attempt with the whole seconds since the
  // peer was last reached (since the first failure after the last success; the first failure
  // gives 0), on the installed Clock. Set it before the first enQueue; null: none. Runs
  // without the queue's lock.
  using SilenceHook = std::function<void(int seconds)>;
  void setSilenceHook(SilenceHook hook);

  // Makes the queue's connections TLS ones, for the gateways between clusters (a host and
  // port queue only): the TLS handshake, with ssl as the connecting end, follows the TCP
  // connection; the peer's certificate must be pinned for cluster, from one of that cluster's
  // addresses; the auth record then goes over TLS with no credential (the certificates name
  // both ends). A failed handshake or a peer of another cluster is a failed attempt. ssl is
  // not owned and must outlive the queue's connections; null makes them plain again.
  void useTls(SslSecurity* ssl, const string& cluster);
  bool usesTls() const;

  static void setSettings(const MachineQueueSettings& s);
  static MachineQueueSettings settings();  // takes the settings lock; may be called under mu_

 private:
  void initQueue();
  // Starts the sending thread, or sends inline when none can start. target: the transaction
  // whose fate a synchronous caller wants. Returns the synchronous answer (0 when threaded).
  int startSending(OutboundTransAction* target);
  static void sendingThread(void* self);
  // Who a connection speaks for: a connection is used only for transactions of its own.
  struct ConnectionIdentity {
    Authenticator* authenticator = nullptr;
    int senderCode = 0;
    string senderHost;
    uid_t euid = 0;
    gid_t egid = 0;
    bool operator==(const ConnectionIdentity& o) const;
  };
  static ConnectionIdentity currentIdentity(const MachineQueueSettings& cfg);
  // Sends until the queue is empty, blocked or stopped; with linger, an emptied queue first
  // waits up to the linger time for more. Returns whether target was sent (true when target
  // is null or was not handled here).
  bool drain(OutboundTransAction* target, bool linger);
  // Waits (without thread control) until something is queued, the queue is blocked or
  // stopped, or ms pass; returns at once when something is queued already.
  void awaitWork(int ms);
  // Ends s when it cannot carry the next transaction: another identity (with EOTCmd) or a
  // socket the peer closed or wrote to unasked (without).
  void dropUnfitConnection(NetRecordStream*& s, const ConnectionIdentity& id);
  NetRecordStream* openConnection(Machine* m, ConnectionIdentity& id);
  // The TLS end of a connected socket (raw is consumed either way), or null with err set.
  FileDesc* openTls(FileDesc* raw, SslSecurity* ssl, const string& cluster, const MachineQueueSettings& cfg,
                    string& err);
  // One attempt at tx as a datagram; true when it was sent.
  bool sendDatagram(OutboundTransAction* tx, Machine* m);
  void closeConnection(NetRecordStream*& s, bool sendEot);
  // Takes tx off the list if it is still there; false when someone else already did.
  bool removeQueued(OutboundTransAction* tx);
  // Takes every queued transaction except the one being sent off the list; the caller lets
  // them go.
  std::deque<OutboundTransAction*> takeIdle() REQUIRES(mu_);
  void release(OutboundTransAction* tx);
  // A reference for someone who found the queue in the process's list: none (false) when the
  // last one is gone and the queue is on its way out.
  bool tryRef();
  // stopAndWait without the time-out's log line.
  int stopAndWaitQuietly(int timeoutMs);

  const int kind_;
  string path_;
  string host_;
  string service_;
  int port_ = 0;
  const SocketType type_;
  Machine* machine_ = nullptr;  // referenced when set, unless weakMachine_
  bool weakMachine_ = false;    // set before the first enQueue, then read only
  Machine* pinned_ = nullptr;   // the reference a starting sending thread takes over
  EOTCmd* eot_ = nullptr;       // one reference
  // The queue's one EOTCmd: a sending thread still closing its connection may overlap the
  // next thread's close, so the command runs under this mutex.
  Mutex eotMu_;
  int destinationCode_ = 0;
  // Single-threaded processes only (the one thread that sends synchronously): the connection
  // kept between two synchronous sends, whom it speaks for, and when it was last used
  // (monotonic ms of the installed Clock).
  NetRecordStream* kept_ = nullptr;
  ConnectionIdentity keptId_;
  int64_t keptAtMs_ = 0;

  // Lock order: mu_ before the process-wide settings lock (drain reads settings() under mu_ to
  // size its retry delay); nothing that holds the settings lock takes a queue's mu_.
  mutable Mutex mu_;
  CondVar changed_{&mu_};                                  // the list, blocked_ or stopping_ changed
  std::deque<OutboundTransAction*> list_ GUARDED_BY(mu_);  // one reference each
  OutboundTransAction* sending_ GUARDED_BY(mu_) = nullptr;
  bool running_ GUARDED_BY(mu_) = false;
  bool blocked_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Sending threads started and not yet done with the machine (a finishing thread and the
  // next one may overlap).
  int senders_ GUARDED_BY(mu_) = 0;
  int failures_ GUARDED_BY(mu_) = 0;  // consecutive failed attempts (back-off)
  // When the peer stopped answering (monotonic ms); -1 while it answers.
  int64_t silentSinceMs_ GUARDED_BY(mu_) = -1;
  SslSecurity* tls_ GUARDED_BY(mu_) = nullptr;  // not owned
  string tlsCluster_ GUARDED_BY(mu_);
  SilenceHook silenceHook_;  // set before the first enQueue, then read only

  std::atomic<int> refCount_{0};
};

// The Unix-socket queue to a local daemon.
using MachineStreamQueue = MachineQueue;

// Sends tx synchronously on unixQueue, and when that fails on tcpQueue (either may be null).
// Answers 0 when one of them sent it, 1 otherwise: a Unix failure on the second try is a
// failure too. *unixFailed (when given) tells whether the Unix queue failed, so the caller
// can disable it.
int sendLocalWithFallback(OutboundTransAction* tx, Machine* m, MachineQueue* unixQueue, MachineQueue* tcpQueue,
                          bool* unixFailed = nullptr);

#endif
