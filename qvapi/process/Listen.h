// Listening endpoints of a daemon: a TCP or UDP port (InetListenInfo) or a Unix-domain stream
// or datagram socket (UnixListenInfo), each with its socket, the text naming it in logs
// ("port 9614", a path) and its run state.
//
// Stopping: stop() moves the state from LISTENING to STOPPING once (atomically) and then shuts
// the socket down, which wakes a listener waiting in poll; the listener sees the state and
// returns. No thread is ever cancelled. The socket itself is closed (close()) only after the
// listener that used it has returned.
//
// Unix sockets live in the communication directory, which must be private: owned by root or the
// administrative account and writable by nobody else (checkCommDirectory). The sockets are
// made 0600.
//
// Thread safety: state()/stop() are thread-safe. Everything else is set by the thread that
// opens the endpoint before its listener starts, and read-only until close().
#ifndef QV_PROCESS_LISTEN_H
#define QV_PROCESS_LISTEN_H

#include <sys/types.h>

#include <atomic>

#include "lib/string.h"

class FileDesc;

class ListenInfo {
 public:
  enum State { LISTENING = 0, STOPPING = 2 };

  ListenInfo() = default;
  // Closes the socket when it is still open.
  virtual ~ListenInfo();
  ListenInfo(const ListenInfo&) = delete;
  ListenInfo& operator=(const ListenInfo&) = delete;

  // Closes and deletes the socket, if there is one.
  virtual void close();
  // The identity text as it is.
  virtual const string& identity();

  FileDesc* socket() const { return socket_; }
  // Takes ownership of s (replacing and deleting an earlier socket).
  void setSocket(FileDesc* s);
  void setIdentity(const string& text) { identity_ = text; }

  int state() const { return state_.load(); }
  // Asks the listener to return: LISTENING -> STOPPING, then shutdown(2) of the socket so a
  // wait on it ends. 1 when this call stopped it, 0 when it was already stopping.
  int stop();
  // Back to LISTENING for a re-opened endpoint.
  void rearm() { state_.store(LISTENING); }

 protected:
  FileDesc* socket_ = nullptr;  // owned
  string identity_;

 private:
  std::atomic<int> state_{LISTENING};
};

class InetListenInfo : public ListenInfo {
 public:
  enum Mode { MODE_STATUS = 0, MODE_SSL = 4 };

  // port -1 asks for a port of the system's choosing; open records the real one here.
  explicit InetListenInfo(int port = 0, int mode = MODE_STATUS, const char* service = "")
      : port_(port), mode_(mode), service_(service ? service : "") {}

  // "port N" when the identity text is empty (set once, then kept).
  const string& identity() override;

  int port() const { return port_; }
  void setPort(int port) { port_ = port; }
  int mode() const { return mode_; }
  const string& service() const { return service_; }

 private:
  int port_;
  int mode_;
  string service_;
};

class UnixListenInfo : public ListenInfo {
 public:
  UnixListenInfo() = default;
  UnixListenInfo(const string& path, uid_t uid, gid_t gid) : path_(path), uid_(uid), gid_(gid) {}

  // The socket's path when the identity text is empty.
  const string& identity() override;

  const string& path() const { return path_; }
  void setPath(const string& p) { path_ = p; }
  // The owner the socket file is given (-1: the process's own).
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Removes the socket file as well as closing the socket.
  void close() override;

 private:
  string path_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
};

// Checks that dir is a real directory (not a link) owned by root or adminUid and not writable
// by group or others. Returns 0, or -1 with why set.
int checkCommDirectory(const char* dir, uid_t adminUid, string& why);

// Opens a listening TCP socket for info on host (null/"" = every address): port -1 or 0 takes
// a free port, recorded in info. The socket is non-blocking so a listener never sticks in
// accept. Returns 0, or -errno.
int openStreamListener(InetListenInfo& info, const char* host);

// Opens info's Unix socket (mode 0600) after checkCommDirectory on its directory; the file is
// given info's owner when one is set. Returns 0, -EPERM when the directory is not private
// (why says how), or -errno.
int openUnixListener(UnixListenInfo& info, uid_t adminUid, string& why);

// Opens a UDP socket for info on host (null/"" = every address): port -1 or 0 takes a free
// port, recorded in info. Non-blocking, so a datagram another reader took never blocks the
// listener. Returns 0, or -errno.
int openDgramListener(InetListenInfo& info, const char* host);

// Opens info's Unix datagram socket after checkCommDirectory on its directory, like
// openUnixListener: mode 0600 from the moment it is bound (nobody else can send to it), owner
// as info says, non-blocking, and the kernel attaches each sender's credentials to its
// datagram (SO_PASSCRED), so the receiver learns who sent every single one. Returns 0, -EPERM
// when the directory is not private (why says how), or -errno.
int openUnixDgramListener(UnixListenInfo& info, uid_t adminUid, string& why);

// Waits until info's socket is readable or info is stopped. 1 readable, 0 stopping, -1 when
// the socket failed. Thread control and the configuration hold are lent back for the wait.
int waitListenReady(ListenInfo& info);

// Waits until info's socket has a connection or info is stopped, and accepts one. Returns a new
// descriptor object (owned by the caller), or null when info is stopping or the socket failed.
// Thread control and the configuration hold are lent back for the wait. unixSocket selects
// the Unix socket class for the accepted descriptor.
FileDesc* acceptConnection(ListenInfo& info, bool unixSocket);

// One try without waiting, for a dispatcher callback: a new descriptor, or null.
FileDesc* acceptReady(ListenInfo& info, bool unixSocket);

#endif
