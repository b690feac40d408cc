// FileDesc: one owned file descriptor (file, pipe or socket) with the library's waits.
//
// Every descriptor made here is close-on-exec, so a daemon that re-executes itself or starts
// a child leaks none. Every wait (poll before a read or write, a connect in progress, an
// accept) drops thread control for its duration. Writes to sockets never raise SIGPIPE.
//
// Time-outs are in milliseconds; a negative time-out waits without limit. A call that timed
// out returns -1 with errno ETIMEDOUT.
//
// Thread safety: owned by one thread at a time; the object is not locked.
#ifndef QV_STREAM_FILEDESC_H
#define QV_STREAM_FILEDESC_H

#include <sys/socket.h>
#include <sys/types.h>

#include "lib/string.h"

class FileDesc {
 public:
  // What kind of descriptor this object drives; the TLS subclass answers KIND_SSL.
  enum Kind { KIND_PLAIN = 0, KIND_SSL = 4 };

  // Takes ownership of fd (marks it close-on-exec).
  explicit FileDesc(int fd);
  virtual ~FileDesc();
  FileDesc(const FileDesc&) = delete;
  FileDesc& operator=(const FileDesc&) = delete;

  // open(2) with O_CLOEXEC added. Returns a new object, or null on failure (errno set).
  static FileDesc* open(const char* path, int flags, int mode = 0);
  // socket(2), close-on-exec. Null on failure.
  static FileDesc* socket(int domain, int type, int protocol = 0);
  // A TCP connection to host:port, waiting at most timeoutMs for it to be made. The local end
  // is bound to the address of the configured local machine name (setBindHost) when one is
  // set; its port is chosen at connect time, so connections to different peers may share one
  // and a port whose earlier connection waits in TIME_WAIT is not lost. The connection sends without delay (TCP_NODELAY): each record is flushed whole, so
  // holding a small write back for the peer's acknowledgement only adds a round trip. Null on
  // failure (errno set; ETIMEDOUT for a time-out).
  static FileDesc* connect(const char* host, int port, int timeoutMs);
  // Sets TCP_NODELAY on a TCP socket. A socket of another family is left as it is. 0 set or
  // nothing to set, -1 the option could not be set (errno set).
  static int setNoDelay(int fd);
  // Holds back (on) what is written to a TCP socket until it fills a segment or is let go
  // (off, which sends what was held): for a flight of records sent before any answer is read.
  // 0, or -1 when fd is no TCP socket (nothing changes then).
  static int setCork(int fd, bool on);
  // A listening TCP socket on host (null or "" = any address) and port (0 = a free port).
  static FileDesc* listen(const char* host, int port, int backlog = 128);
  // A pipe, both ends close-on-exec. Returns 0, or -1 (nothing made).
  static int pipe(FileDesc** readEnd, FileDesc** writeEnd);

  // The name whose address outbound connections bind to (LOCAL_MACHINE); "" = no bind. Set
  // at configuration, before connections are made.
  static void setBindHost(const char* host);
  static string bindHost();
  // In-process tests of a daemon name machines that do not exist. With this on, connect and
  // the local bind take only numeric addresses and "localhost": any other name fails at once
  // as unreachable, rather than waiting on the resolver while the test runs.
  static void TEST_resolveNumericOnly(bool on);

  // Accepts one connection from this listening socket, waiting at most timeoutMs; a TCP
  // connection sends without delay, as connect's. Null on failure or time-out.
  FileDesc* accept(int timeoutMs = -1);

  int fd() const { return fd_; }
  // The port a bound socket listens on, or -1.
  int localPort() const;

  // Waits until the descriptor is ready for events (POLLIN/POLLOUT), thread control dropped.
  // 1 ready (or hung up: the next read sees it), 0 timed out, -1 error.
  int waitReady(short events, int timeoutMs);

  // Reads up to len bytes after waiting at most timeoutMs for some: >0 bytes read, 0 end of
  // file, -1 error or time-out.
  virtual int read(void* buf, int len, int timeoutMs);
  // Writes all len bytes, each wait at most timeoutMs: len, or -1.
  virtual int write(const void* buf, int len, int timeoutMs);
  // One send(2)/recvfrom(2)/sendto(2), without SIGPIPE. Results as the system calls'.
  virtual int send(const void* buf, int len, int flags);
  virtual int recvfrom(void* buf, int len, int flags, sockaddr* from, socklen_t* fromLen);
  virtual int sendto(const void* buf, int len, int flags, const sockaddr* to, socklen_t toLen);
  // Closes the descriptor (once). 0 ok, -1 error.
  virtual int close();
  // Ends the session a connection runs under without closing the descriptor (TLS sends its
  // close notification): 0 or <0; a plain descriptor has none and answers 0.
  virtual int endSession() { return 0; }
  // fsync(2): 0 ok, -1 error.
  int sync();
  // Gives up ownership: returns the descriptor, which this object will no longer close.
  int detach();
  virtual int kind() const { return KIND_PLAIN; }

 protected:
  int fd_;
};

#endif
