// The listener's side of one accepted stream connection: the auth record first, then one
// transaction per control word until the peer ends the connection.
//
//   record A      checked by the verifier; a refusal is logged there and the connection is
//                 closed without a word and without running anything
//   record B      control word: 0 ends the connection; otherwise its low 24 bits name the
//                 transaction, whose command-table entry runs on the stream
//   ...           the next record B after an entry that answered 1
//
// A number with no entry is logged ("%s: transaction %d is not handled") and closes the
// connection; so does an entry answering 0, a lost socket, and any transaction from a peer
// that failed validation (its driver ran validateFailure, whatever that answered).
//
// A connection can also be served in turns (openSession, then serveSession): between two
// transactions, when the peer has sent nothing more yet, serveSession hands the connection
// back instead of waiting on it, so a peer that keeps its connection open between bursts holds
// no thread. The caller watches the descriptor and calls serveSession again once it is
// readable; the identity the auth record established stays with the connection and every
// transaction on it is checked against it as it runs, exactly as on an unbroken connection.
//
// serveStream is the record-B part alone, for a listener that authenticates its peers its own
// way (the TLS gateway port) and then serves them exactly like this one.
//
// Thread safety: one call per connection, on the thread the process framework gives it; the
// table and the verifier are shared read-only.
#ifndef QV_TRANSACTION_SERVECONNECTION_H
#define QV_TRANSACTION_SERVECONNECTION_H

class AuthVerifier;
class CommandTable;
class FileDesc;
class Machine;
class NetRecordStream;

struct ConnectionContext {
  const CommandTable* table = nullptr;
  const AuthVerifier* verifier = nullptr;
  int authTimeoutMs = 10000;  // AUTH_TIMEOUT
  // How long the peer may take to send the next control word (after the auth record, and
  // between transactions); 0 = the stream's own time-out. A peer that holds a connection
  // open without a request gives its thread back after this.
  int idleTimeoutMs = 0;
  void* data = nullptr;  // passed to every entry (the process object)
};

// Serves the connection on fd (owned; closed on return). Returns the number of transactions
// run, or -1 when the peer was not authenticated.
int serveConnection(FileDesc* fd, const ConnectionContext& ctx);

// An authenticated connection served in turns. Owns its stream (and descriptor) and a
// reference on the peer's machine record; deleting it closes the connection.
class ServedSession {
 public:
  ServedSession(FileDesc* fd, Machine* machine);
  ~ServedSession();
  ServedSession(const ServedSession&) = delete;
  ServedSession& operator=(const ServedSession&) = delete;

  NetRecordStream& stream() { return *stream_; }
  int fd() const;
  Machine* machine() const { return machine_; }
  // Transactions run on the connection so far.
  int served = 0;

 private:
  NetRecordStream* stream_;  // owned
  Machine* machine_;         // referenced unless null or the failed-validation mark
};

// Reads and checks the auth record on fd (owned). The session, or null when the peer was not
// authenticated (fd is then closed).
ServedSession* openSession(FileDesc* fd, const ConnectionContext& ctx);

// Runs the session's transactions as serveConnection does. True when it stopped between two
// transactions with nothing more to read and the connection still open (to be served again
// once its descriptor is readable); false when the connection has ended (the caller deletes
// the session).
bool serveSession(ServedSession& session, const ConnectionContext& ctx);

// Runs the transactions of a stream whose peer is already authenticated (its identity attached
// to s) until the peer ends it, with the same rules as serveConnection; ctx.verifier is not
// used. machine is the peer's machine record, set on s and handed to every entry: null when
// the peer is none of this cluster's machines, or failedValidationMachine(), after which no
// second transaction runs. The caller keeps its reference to machine. Returns the number of
// transactions run, or -1 when ctx has no table.
int serveStream(NetRecordStream& s, Machine* machine, const ConnectionContext& ctx);

#endif
