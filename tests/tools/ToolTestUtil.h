// Test helpers for the launcher tools: an authenticating Unix listener that plays a daemon,
// a descriptor that records what is read through it, the expected wire bytes, and running a
// built tool as a child with its output captured. Tests only.
//
// Thread safety: a RecordingFd is read by one thread and inspected after it is done (its
// copy is locked); the others are owned by one thread.
#ifndef QV_TESTS_TOOLS_TOOLTESTUTIL_H
#define QV_TESTS_TOOLS_TOOLTESTUTIL_H

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/AuthVerifier.h"
#include "qvapi/security/Munge.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/base/Mutex.h"

extern char** environ;

namespace tools_test {

using Bytes8 = std::vector<unsigned char>;

// The XDR forms the conversations use, built by hand so the tests do not trust the encoder
// they check.
inline void putInt(Bytes8& b, int v) {
  uint32_t n = htonl(static_cast<uint32_t>(v));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&n);
  b.insert(b.end(), p, p + 4);
}
inline void putString(Bytes8& b, const std::string& s) {
  putInt(b, static_cast<int>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4 != 0) b.push_back(0);
}
// body as one record: a single last fragment.
inline Bytes8 record(const Bytes8& body) {
  Bytes8 out;
  putInt(out, static_cast<int>(0x80000000u | static_cast<uint32_t>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
inline Bytes8 operator+(Bytes8 a, const Bytes8& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A descriptor that keeps a copy of every byte read through it.
class RecordingFd : public FileDesc {
 public:
  explicit RecordingFd(int fd) : FileDesc(fd) {}
  int read(void* buf, int len, int timeoutMs) override {
    int n = FileDesc::read(buf, len, timeoutMs);
    if (n > 0) {
      MutexLock g(mu_);
      const unsigned char* p = static_cast<const unsigned char*>(buf);
      bytes_.insert(bytes_.end(), p, p + n);
    }
    return n;
  }
  Bytes8 bytes() {
    MutexLock g(mu_);
    return bytes_;
  }

 private:
  Mutex mu_;
  Bytes8 bytes_;
};

// A fresh directory under /tmp, removed with what is left in it (sockets, small files).
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qvtoolsXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string path;
};

// A Unix listener at path that checks each connection's auth record with the real MUNGE
// service, bound to the name "here" and this path, as a daemon's listener does.
class AuthListener {
 public:
  explicit AuthListener(const std::string& path) : path_(path) {
    listener_.reset(UnixSocket::listen(path.c_str()));
    struct Resolver : AddressResolver {
      int resolve(const char* name, std::vector<string>& out) override {
        if (strcmp(name, "here") != 0) return -1;
        out.push_back("127.0.0.1");
        return 1;
      }
    } r;
    binding_.configure({{"here", {}}}, "here", r);
    auto p = std::make_shared<SecurityPolicy>();
    p->localMachine = "here";
    ListenerEndpoint e;
    e.localNames = {"here"};
    e.unixPath = path.c_str();
    e.transport = Transport::Unix;
    verifier_ = std::make_unique<AuthVerifier>("scripted", munge_, binding_, p, e);
    verifier_->setRefusalSink([](const string&) {});
  }
  bool ok() const { return listener_ != nullptr; }

  // Accepts one connection within timeoutMs and checks its auth record. The connection's
  // descriptor (the caller's to close), or -1 with why set.
  int acceptOne(int timeoutMs, std::string& why) {
    std::unique_ptr<FileDesc> c(listener_->accept(timeoutMs));
    if (!c) {
      why = "no connection";
      return -1;
    }
    Identity id;
    string err;
    if (AuthHandshake::accept(c->fd(), *verifier_, 5000, id, err) != 0) {
      why = std::string("refused: ") + err.c_str();
      return -1;
    }
    return c->detach();
  }

 private:
  std::string path_;
  std::unique_ptr<FileDesc> listener_;
  MungeAuthenticator munge_;
  PeerBinding binding_;
  std::unique_ptr<AuthVerifier> verifier_;
};

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs program with args; env entries "NAME=value" replace or add to this process's
// environment, and an entry "NAME" alone removes NAME. Waits for the end of both outputs.
inline ProgramRun runProgram(const char* program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {}) {
  ProgramRun r;
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& o : env) replaced |= o.substr(0, o.find('=')) == name;
    if (!replaced) envText.push_back(entry);
  }
  for (const std::string& o : env) {
    if (o.find('=') != std::string::npos) envText.push_back(o);
  }
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          fds[i].fd = -1;
          open--;
        }
      }
    }
    int st = 0;
    pid_t w;
    while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (w == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return r;
}

}  // namespace tools_test

#endif
