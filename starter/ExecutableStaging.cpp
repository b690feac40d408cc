/*
 * Fetches a step's executable and credentials from the schedd and opens, compares and fills files
 * for the user. Both transactions send the step id and then read the answer on the same stream;
 * status_ tells whether the stream still works, succeeded_ whether the item arrived. The
 * executable goes first to a spool file and from there through an open descriptor into the target.
 * Opening a file for the user happens in a child with the user's identity, which passes the
 * descriptor back over a socket pair. The plain functions report errors as negative errno values.
 */
#include "starter/ExecutableStaging.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qvapi/base/FullIo.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Credential.h"
#include "qvapi/process/Process.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "starter/Starter.h"

// do_command writes through targetFd and does not close it. targetPath is used only in log lines.
GetExecutableOutboundTransaction::GetExecutableOutboundTransaction(const string& stepId, int targetFd,
                                                                   const string& targetPath, const string& spoolPath)
    : StarterOutboundTransaction(tx::SendExecutable, 3),
      stepId_(stepId),
      targetFd_(targetFd),
      targetPath_(targetPath),
      spoolPath_(spoolPath) {}

void GetExecutableOutboundTransaction::do_command() {
  // Cleared first, so every early return below counts as a failure, also when the transaction runs
  // again.
  succeeded_ = false;
  dprintfx(D_ALWAYS, "%s Sending request for executable to Schedd\n", Starter::step_id);
  stream_->encode();
  string id = stepId_;
  status_ = stream_->route(id);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s GetExecutable failed, could not send job step id to Schedd, errno=%d.\n", Starter::step_id,
             errno);
    return;
  }
  int available = 0;
  status_ = recv_ack(*stream_, available);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Schedd, errno=%d.\n", Starter::step_id, errno);
    return;
  }
  if (available == 0) {
    // A clear answer: trying again would get the same one.
    dprintfx(D_ALWAYS, "%s Schedd could not locate executable for step, %s.\n", Starter::step_id, stepId_.c_str());
    return;
  }
  dprintfx(D_STARTER, "%s Opened executable file, %s\n", Starter::step_id, targetPath_.c_str());
  string why;
  int64_t got = NetFile::receive(*stream_, spoolPath_.c_str(), 0600, &why);
  if (got < 0) {
    dprintfx(D_ALWAYS, "%s Error receiving executable file, errno =%d.\n", Starter::step_id, errno);
    dprintfx(D_ALWAYS, "%s %s\n", Starter::step_id, why.c_str());
    unlink(spoolPath_.c_str());
    // -1: the schedd could not read its file, and said so; the stream is still in step.
    if (got == -1) return;
    // After any other error the position in the stream is unknown, so the stream is marked as
    // failed too.
    status_ = 0;
    return;
  }
  int rc = copyInto(targetFd_, spoolPath_);
  // The spool file goes whether or not the copy worked. The error is already held in rc, so unlink
  // cannot change what is logged. status_ stays as it was, since a local write error says nothing
  // about the stream.
  unlink(spoolPath_.c_str());
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s Error writing executable file %s, errno =%d [%s].\n", Starter::step_id, targetPath_.c_str(),
             -rc, strerror(-rc));
    return;
  }
  dprintfx(D_STARTER, "%s Received executable file, received %d bytes.\n", Starter::step_id, static_cast<int>(got));
  succeeded_ = true;
}

GetCredentialsOutboundTransaction::GetCredentialsOutboundTransaction(const string& stepId, Credential* cred)
    : StarterOutboundTransaction(tx::SendCredentials, 3), stepId_(stepId), cred_(cred) {}

void GetCredentialsOutboundTransaction::do_command() {
  succeeded_ = false;
  dprintfx(D_ALWAYS, "%s Sending request for credentials to Schedd\n", Starter::step_id);
  stream_->encode();
  string id = stepId_;
  status_ = stream_->route(id);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s GetCredentials failed, could not send step id to Schedd, errno=%d.\n", Starter::step_id,
             errno);
    return;
  }
  stream_->decode();
  // The route word applies to this one route call and is set back to 0 before the result is looked
  // at, so a failure does not leave it on the stream.
  stream_->setRouteWord(kRouteCredentialFromSchedd);
  Credential* c = cred_;
  status_ = stream_->route(c);
  stream_->setRouteWord(0);
  if (status_) status_ = stream_->skiprecord();
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Error receiving credentials, errno =%d.\n", Starter::step_id, errno);
    return;
  }
  dprintfx(D_STARTER, "%s Received credentials.\n", Starter::step_id);
  succeeded_ = true;
}

// Returns 0 for a directory made here, 1 for one that already belongs to uid, whose mode is left
// alone, or a negative errno. lstat does not follow a link, so a link at this path gives -EEXIST
// even if it leads to a directory of the user.
int prepareRunDir(const string& runDir, uid_t uid, gid_t gid) {
  struct stat st;
  if (lstat(runDir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return -EEXIST;
    return 1;
  }
  if (errno != ENOENT) return -errno;
  if (mkdir(runDir.c_str(), 0700) != 0) return -errno;
  // The new directory is ours: hand it over without following anything put in its place.
  int fd = open(runDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  // fchmod sets exactly 0700 whatever the umask took away in mkdir. errno is read before close can
  // change it.
  int rc = fchown(fd, uid, gid) == 0 && fchmod(fd, 0700) == 0 ? 0 : -errno;
  close(fd);
  return rc;
}

namespace {

struct OpenRequest {
  const char* path;
  int sock;
  bool reading;
};

// In the user child: opens the target (or, reading, an existing file) and sends the
// descriptor (or the errno) to the starter.
int openAndPass(void* arg) {
  auto* r = static_cast<OpenRequest*>(arg);
  // There is no O_TRUNC: an existing target keeps its content until copyInto empties it.
  // O_NOFOLLOW refuses a link as the last part of the path.
  int fd = r->reading ? open(r->path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                      : open(r->path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0775);
  unsigned char err = 0;
  if (fd < 0) err = static_cast<unsigned char>(errno);
  // The mode asked for, whatever the umask: the user must be able to run it.
  if (fd >= 0 && !r->reading && fchmod(fd, 0775) != 0) err = static_cast<unsigned char>(errno);
  // One byte is sent in every case, because a descriptor needs ordinary data to travel with on a
  // stream socket. The byte is 0 on success, else the errno.
  struct iovec iov = {&err, 1};
  struct msghdr m {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0 && err == 0) {
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  if (sendmsg(r->sock, &m, 0) != 1) return 2;
  return err == 0 ? 0 : 1;
}

// Returns a descriptor the caller must close, or a negative errno. A child refused with EACCES
// sends 13, which comes back as -13.
int passedOpen(const ChildIdentity& identity, const string& path, bool reading) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
  OpenRequest r{path.c_str(), sv[1], reading};
  int rc = Process::runAsUser(identity, ChildIdentity::CREDENTIALS, openAndPass, &r);
  close(sv[1]);
  if (rc < 0) {
    close(sv[0]);
    return rc;
  }
  unsigned char err = 0;
  struct iovec iov = {&err, 1};
  struct msghdr m {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  // The starter has closed its own sending end, and with MSG_DONTWAIT a child that sent nothing
  // leads to -EIO instead of a wait.
  ssize_t n = recvmsg(sv[0], &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  close(sv[0]);
  int fd = -1;
  for (struct cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&m) : nullptr; c != nullptr; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(c), sizeof(int));
  if (n != 1) return -EIO;
  if (err != 0 || fd < 0) {
    if (fd >= 0) close(fd);
    return -(err != 0 ? err : EIO);
  }
  return fd;
}

// Up to len bytes, fewer only at the end of file; -1 on an error.
ssize_t readUpTo(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, buf + got, len - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

int openAsUser(const ChildIdentity& identity, const string& path) { return passedOpen(identity, path, false); }

int openAsUserForReading(const ChildIdentity& identity, const string& path) { return passedOpen(identity, path, true); }

// Returns 1 for equal, 0 for different, or a negative errno, and moves both file offsets. Blocks
// are filled by readUpTo, so unequal counts mean unequal lengths and not just a short read. With
// 65536 and 70000 bytes the first blocks may match; the second round reads 0 and 4464 and gives 0.
int sameContent(int a, int b) {
  if (lseek(a, 0, SEEK_SET) < 0 || lseek(b, 0, SEEK_SET) < 0) return -errno;
  char x[65536], y[65536];
  for (;;) {
    const ssize_t n = readUpTo(a, x, sizeof x);
    const ssize_t m = readUpTo(b, y, sizeof y);
    if (n < 0 || m < 0) return -(errno != 0 ? errno : EIO);
    if (n != m || memcmp(x, y, static_cast<size_t>(n)) != 0) return 0;
    if (n == 0) return 1;
  }
}

// Replaces the whole content of fd and leaves it open. An empty source gives an empty target and
// 0; after an error the target may hold only part of the data.
int copyInto(int fd, const string& from) {
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return -errno;
  int rc = 0;
  // Without the cut, 100 new bytes over 300 old ones would leave 200 old ones behind. The offset
  // is reset because an earlier use, such as sameContent, may have moved it.
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) < 0) rc = -errno;
  char buf[65536];
  while (rc == 0) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = -errno;
      break;
    }
    if (!writeFull(fd, buf, static_cast<size_t>(n))) rc = -errno;
  }
  close(in);
  return rc;
}
