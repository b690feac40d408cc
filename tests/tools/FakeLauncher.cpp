#include "tests/tools/FakeLauncher.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// An answer is one int; anything much longer is not an answer of this conversation.
constexpr unsigned kMaxAnswerRecord = 1024;

// Reads exactly len bytes. 0, or -1 with why set (end of file, error or time-out).
int readExact(FileDesc& fd, void* buf, int len, int waitMs, string& why) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    int n = fd.read(p, len, waitMs);
    if (n == 0) {
      why = "connection closed";
      return -1;
    }
    if (n < 0) {
      why = errno == ETIMEDOUT ? "no answer in time" : strerror(errno);
      return -1;
    }
    p += n;
    len -= n;
  }
  return 0;
}

// Reads one whole record (every fragment) and decodes its first int. Reads nothing past the
// record, so whatever the peer writes after it stays in the socket.
int readAnswer(FileDesc& fd, int waitMs, int& value, string& why) {
  std::vector<unsigned char> body;
  for (;;) {
    uint32_t mark = 0;
    if (readExact(fd, &mark, 4, waitMs, why) != 0) return -1;
    mark = ntohl(mark);
    uint32_t len = mark & 0x7FFFFFFFu;
    if (body.size() + len > kMaxAnswerRecord) {
      why = "answer record too long";
      return -1;
    }
    size_t at = body.size();
    body.resize(at + len);
    if (len > 0 && readExact(fd, body.data() + at, static_cast<int>(len), waitMs, why) != 0) {
      return -1;
    }
    if (mark & 0x80000000u) break;
  }
  if (body.size() < 4) {
    why = "answer record without an int";
    return -1;
  }
  uint32_t v = 0;
  memcpy(&v, body.data(), 4);
  value = static_cast<int>(ntohl(v));
  return 0;
}

bool writeAll(int fd, const char* p, int len) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<int>(n);
  }
  return true;
}

bool parseInt(const char* s, int& out) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

FakeLauncher::FakeLauncher(FakeLauncherOptions options, Authenticator& auth) : o_(std::move(options)), auth_(auth) {}

int FakeLauncher::parseArgs(int argc, char** argv, FakeLauncherOptions& out, string& why) {
  string commDir;
  int i = 1;
  for (; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--") == 0) {
      i++;
      break;
    }
    if (a[0] != '-' || a[1] == '\0' || a[2] != '\0') break;
    if (i + 1 >= argc) {
      why.sprintf("option %s needs a value", a);
      return -1;
    }
    const char* v = argv[++i];
    switch (a[1]) {
      case 'c': commDir = v; break;
      case 'p': out.socketPath = v; break;
      case 's': out.stepId = v; break;
      case 'H': out.host = v; break;
      case 'h': out.tcpHost = v; break;
      case 'P':
        if (!parseInt(v, out.tcpPort) || out.tcpPort <= 0) {
          why.sprintf("-P %s is not a port", v);
          return -1;
        }
        break;
      case 'm':
        if (!parseInt(v, out.order)) {
          why.sprintf("-m %s is not a number", v);
          return -1;
        }
        break;
      case 't':
        if (!parseInt(v, out.taskId)) {
          why.sprintf("-t %s is not a number", v);
          return -1;
        }
        break;
      case 'w':
        if (!parseInt(v, out.waitMs) || out.waitMs <= 0) {
          why.sprintf("-w %s is not a positive number of milliseconds", v);
          return -1;
        }
        break;
      default: why.sprintf("unknown option %s", a); return -1;
    }
  }
  if (out.socketPath.length() == 0 && commDir.length() > 0) {
    out.socketPath = commDir + "/" + StartdUnixStreamFileName;
  }
  string cmd;
  for (; i < argc; i++) {
    if (cmd.length() > 0) cmd += " ";
    cmd += argv[i];
  }
  out.command = cmd;
  if (out.tcpHost.length() > 0 && out.tcpPort == 0) {
    const char* port = getenv("QORVA_STARTD_PORT");
    if (port == nullptr || !parseInt(port, out.tcpPort) || out.tcpPort <= 0) {
      why = "-h needs the startd's port: give -P port or set QORVA_STARTD_PORT";
      return -1;
    }
  }
  if (out.socketPath.length() == 0 && out.tcpHost.length() == 0) {
    why = "no startd socket: give -c commdir or -p socket";
    return -1;
  }
  return check(out, why);
}

int FakeLauncher::check(const FakeLauncherOptions& o, string& why) {
  if (o.socketPath.length() == 0 && (o.tcpHost.length() == 0 || o.tcpPort <= 0))
    why = "no startd socket";
  else if (o.stepId.length() == 0)
    why = "no step id";
  else if (o.command.length() == 0)
    why = "no command";
  else if (o.order != UnixSocket::PASS_OPEN_SOCKET && o.order != UnixSocket::SPAWN_PARALLEL_TASK_MANAGER)
    why.sprintf("order %d is neither 76 nor 130", o.order);
  else if (o.order == UnixSocket::PASS_OPEN_SOCKET && o.taskId < 0)
    why = "order 76 needs a task id (-t)";
  else
    return 0;
  return -1;
}

FakeLauncher::Result FakeLauncher::run() {
  if (check(o_, why_) != 0) return BAD_OPTIONS;
  const bool tcp = o_.tcpHost.length() > 0;
  std::unique_ptr<FileDesc> sock(tcp ? FileDesc::connect(o_.tcpHost.c_str(), o_.tcpPort, o_.waitMs)
                                     : UnixSocket::connect(o_.socketPath.c_str(), o_.waitMs));
  if (!sock) {
    if (tcp)
      why_.sprintf("cannot connect to %s port %d: %s", o_.tcpHost.c_str(), o_.tcpPort, strerror(errno));
    else
      why_.sprintf("cannot connect to %s: %s", o_.socketPath.c_str(), strerror(errno));
    return FAILED;
  }
  string host = o_.host.length() > 0 ? o_.host : OfficialHostname();
  AuthTarget target;
  // Over TCP the credential is bound to the host the connection goes to.
  target.host = tcp ? o_.tcpHost : host;
  if (tcp)
    target.port = o_.tcpPort;
  else
    target.unixPath = o_.socketPath;
  string err;
  if (AuthHandshake::send(sock->fd(), auth_, target, kOriginTool, host.c_str(), err) != 0) {
    why_ = string("cannot authenticate: ") + err;
    return FAILED;
  }

  // The requests go through a record stream; answers are read exactly (readAnswer), never
  // through the stream's buffer, which could swallow the task's output.
  NetRecordStream s(sock.get(), false, QvStream::ENCODE);
  s.setTimeoutMs(o_.waitMs);
  int word =
      static_cast<int>((static_cast<unsigned>(kOriginTool) << 28) |
                       ((static_cast<unsigned>(kOriginStartd) << 24) & 0x0F000000u) | static_cast<unsigned>(o_.order));
  string step = o_.stepId;
  if (!s.route(word) || !s.endofrecord(1) || !s.route(step) || !s.endofrecord(1)) {
    why_ = "cannot send the order to the startd";
    return FAILED;
  }

  int a = 0;
  string command = o_.command;
  if (o_.order == UnixSocket::PASS_OPEN_SOCKET) {
    // The startd's 1 says it read the order; only then may the request follow, or the
    // startd's buffer could take the bytes meant for the starter.
    if (readAnswer(*sock, o_.waitMs, a, err) != 0) {
      why_ = string("no answer from the startd: ") + err;
      return FAILED;
    }
    if (a != 1) {
      answer_ = a;
      why_.sprintf("the startd refused the order: %d", a);
      return REFUSED;
    }
    int task = o_.taskId;
    if (!s.route(task) || !s.route(command) || !s.endofrecord(1)) {
      // A startd that does not know the step answers -8 and may close before the request
      // arrives; that answer is still waiting to be read.
      if (readAnswer(*sock, o_.waitMs, a, err) == 0 && a != 0) {
        answer_ = a;
        why_.sprintf("the startd refused the order: %d", a);
        return REFUSED;
      }
      why_ = "cannot send the task request";
      return FAILED;
    }
  } else {
    if (readAnswer(*sock, o_.waitMs, a, err) != 0) {
      why_ = string("no answer from the starter: ") + err;
      return FAILED;
    }
    if (a != 0) {
      answer_ = a;
      why_.sprintf("the step refused the request: %d", a);
      return REFUSED;
    }
    if (!s.route(command) || !s.endofrecord(1)) {
      why_ = "cannot send the task command";
      return FAILED;
    }
  }
  if (readAnswer(*sock, o_.waitMs, a, err) != 0) {
    why_ = string("no answer to the task request: ") + err;
    return FAILED;
  }
  if (a != 0) {
    answer_ = a;
    why_.sprintf("the starter refused the task: %d", a);
    return REFUSED;
  }

  // The task runs with this connection as its standard descriptors: it reads end of file on
  // its input, and its output is copied until it closes the connection.
  ::shutdown(sock->fd(), SHUT_WR);
  char buf[4096];
  for (;;) {
    int n = sock->read(buf, sizeof buf, -1);
    if (n == 0) break;
    if (n < 0) {
      why_.sprintf("task output lost: %s", strerror(errno));
      return FAILED;
    }
    outputBytes_ += n;
    if (o_.outputFd >= 0 && !writeAll(o_.outputFd, buf, n)) {
      why_.sprintf("cannot write the task output: %s", strerror(errno));
      return FAILED;
    }
  }
  return STARTED;
}
