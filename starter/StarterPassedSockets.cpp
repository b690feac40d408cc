// The starter's socket for passed connections, COMM/.<pid>_pos_sun: the startd hands a
// parallel launcher's connection to the step's starter here (the order word as a native int,
// then one message of two zero bytes carrying the descriptor). The socket is 0600 and owned by
// the administrative account, and a descriptor is taken only from a uid-0 peer (the startd):
// any other peer is closed before anything is read from it.
#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/SingleThread.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"

namespace {
// Each wait for the startd's word and descriptor on an accepted connection.
constexpr int kPassWaitMs = 10000;

void baseUnixSocketReady(int /*fd*/, void* arg) { static_cast<Starter*>(arg)->startBaseUnixConnection(); }
}  // namespace

int Starter::enableBaseUnixSocket(string& message) {
  string path = commDirectory() + "/." + string(std::to_string(static_cast<long>(getpid())).c_str()) + "_pos_sun";
  uid_t uid = TovlanUid;
  gid_t gid = static_cast<gid_t>(-1);
  if (uid != static_cast<uid_t>(-1)) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) gid = pw.pw_gid;
  }
  if (baseSocket_ == nullptr) baseSocket_ = std::make_unique<UnixListenInfo>(path, uid, gid);
  int rc = openUnixSocket(baseSocket_.get());
  if (rc == 0 && baseSocket_->socket() != nullptr)
    rc = SingleThread::process().register_fd(baseSocket_->socket()->fd(), baseUnixSocketReady, this) == 0 ? 0 : -EBADF;
  else if (rc == 0)
    rc = -EBADF;
  if (rc < 0) {
    char text[2048];
    snprintf(text, sizeof text, "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
             programName().c_str(), path.c_str(), -rc, strerror(-rc));
    message = text;
    return 1;
  }
  baseSocketPath_ = path;
  return 0;
}

void Starter::startBaseUnixConnection() {
  FileDesc* listener = baseSocket_ != nullptr ? baseSocket_->socket() : nullptr;
  int conn = listener != nullptr ? accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (conn < 0) {
    dprintfx(D_ALWAYS, "%s Accept on unix domain socket for path, %s, failed. errno=%d [%s]\n", step_id,
             baseSocketPath_.c_str(), errno, strerror(errno));
    if (listener != nullptr) SingleThread::process().unregister_fd(listener->fd());
    if (baseSocket_ != nullptr) baseSocket_->close();
  } else {
    UnixSocket peer(conn);
    uid_t uid = static_cast<uid_t>(-1);
    int word = 0;
    if (peer.peerCred(&uid, nullptr, nullptr) != 0 || uid != 0) {
      dprintfx(D_ALWAYS, "%s A connection from uid %d on %s is closed unread: only the startd passes connections.\n",
               step_id, static_cast<int>(uid), baseSocketPath_.c_str());
    } else if (peer.read(&word, sizeof word, kPassWaitMs) != static_cast<int>(sizeof word)) {
      dprintfx(D_ALWAYS, "%s Unable to read command from unix domain socket for path, %s.\n", step_id,
               baseSocketPath_.c_str());
    } else if (word != UnixSocket::PASS_OPEN_SOCKET && word != UnixSocket::SPAWN_PARALLEL_TASK_MANAGER) {
      dprintfx(D_ALWAYS, "%s Invalid command (%d) read from unix domain socket for path, %s.\n", step_id, word,
               baseSocketPath_.c_str());
    } else {
      receiveOpenSocket(conn, word);
    }
    // peer closes the accepted connection.
  }
  if (baseSocket_ != nullptr && baseSocket_->socket() != nullptr) return;
  // Closed: opened anew, so the next launcher still reaches this starter.
  string message;
  if (enableBaseUnixSocket(message) != 0)
    dprintfx(D_ALWAYS, "%s Unable to reestablished a unix domain socket for path, %s.\n", step_id,
             baseSocketPath_.c_str());
}

void Starter::receiveOpenSocket(int conn, int command) {
  if (command == UnixSocket::SPAWN_PARALLEL_TASK_MANAGER)
    dprintfx(D_ALWAYS, "%s Received SpawnParallelTaskManagerCmd command.\n", step_id);
  else
    dprintfx(D_ALWAYS, "%s Received PassOpenSocket command.\n", step_id);
  UnixSocket peer(conn);
  int fd = -1;
  string why;
  const int rc = peer.recvDescriptor(&fd, kPassWaitMs, &why);
  peer.detach();
  if (rc != 0) {
    if (strcmp(why.c_str(), "check data is invalid") == 0)
      dprintfx(D_ALWAYS, "%s receiveOpenSocket: error receiveing fd. Check data is invalid.\n", step_id);
    else
      dprintfx(D_ALWAYS, "%s receiveOpenSocket: Can't receive open fd. errno = %d [%s] (%s)\n", step_id, errno,
               strerror(errno), why.c_str());
    return;
  }
  dprintfx(D_FULLDEBUG, "%s receiveOpenSocket: Received fd %d\n", step_id, fd);
  JobMgr* m = jobManager();
  if (m == nullptr) {
    ::close(fd);
    return;
  }
  m->runSlaveTask(fd, command);
}
