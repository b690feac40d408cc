/*
 * Fetches one schedd's history over an API connection into a side file, appends that to a global
 * file named by the minute, and acknowledges the outcome on the same connection. The path is
 * settled once: sendTransaction builds it when none is set and later calls keep it, so the
 * histories of several hosts end up in one file. The directory comes from the configuration or
 * setDirectory, and a change to it takes effect only at the next buildFileName.
 */
#include "qvapi/api/AcctMrgCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "qvapi/api/AdminCheck.h"
#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ApiProcess.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// The schedd's answers before a file.
constexpr int kEmpty = -1;
constexpr int kNone = -2;
constexpr int kRefused = -3;

bool sendInt(NetRecordStream& s, int v) {
  s.encode();
  return s.route(v) && s.endofrecord(1);
}

}  // namespace

AcctMrgCommand::AcctMrgCommand(const char* program, int reservations)
    : program_(program != nullptr ? program : ""), reservations_(reservations != 0 ? 1 : 0) {
  // With overridden settings no process object is created, and the configuration is whichever is
  // already current.
  if (!ApiSettings::TEST_overridden()) ApiProcess::create(1);
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  if (cfg != nullptr) {
    directory_ = cfg->fileValue("GLOBAL_HISTORY");
    cfg->rel_ref(__PRETTY_FUNCTION__);
  }
}

int AcctMrgCommand::verifyConfig() { return verifyAdminConfig(); }

const string& AcctMrgCommand::buildFileName() {
  time_t now = qv_time();
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tm);
  string name = string(reservations_ ? "reservation_globalhist." : "globalhist.") + stamp;
  fileName_ = directory_.length() > 0 ? directory_ + "/" + name : name;
  return fileName_;
}

// Appends the received file part to the global file and syncs it. 0, or -1 (the global
// file may then hold a partial copy after its old end, which is cut off again).
int AcctMrgCommand::append(const char* part) {
  int in = ::open(part, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (out < 0) {
    ::close(in);
    return -1;
  }
  // A file opened with O_APPEND starts at offset 0, so this seek is what finds the old length. If
  // 1000 bytes were there and writing fails 300 bytes later, ftruncate goes back to 1000.
  const off_t oldEnd = lseek(out, 0, SEEK_END);
  char buf[65536];
  int rc = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = -1;
    if (n <= 0) break;
    // write may take fewer bytes than asked, so the rest is offered again from done: 65536 read
    // and 40000 taken leave 25536 for the next round.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        rc = -1;
        break;
      }
      done += w;
    }
    if (rc != 0) break;
  }
  // A failed sync counts as a failed append: the bytes are cut off again and the schedd keeps its
  // file, so a second attempt does not store the records twice.
  if (rc == 0 && fdatasync(out) != 0) rc = -1;
  if (rc != 0 && oldEnd >= 0 && ftruncate(out, oldEnd) != 0)
    dprintfx(D_ALWAYS, "%s: cannot cut %s back after a failed append\n", program_.c_str(), fileName_.c_str());
  ::close(in);
  ::close(out);
  return rc;
}

int AcctMrgCommand::sendTransaction(int daemon, const char* host) {
  bytes_ = 0;
  if (daemon != kSchedd) return NO_CONNECTION;
  if (fileName_.length() == 0) buildFileName();
  ApiSettings settings = ApiSettings::current();
  string target = host != nullptr && *host != '\0' ? string(host) : settings.localHost;
  string why;
  std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, target.c_str(), settings.scheddPort, why);
  if (!c) {
    dprintfx(D_ALWAYS, "%s: %s\n", program_.c_str(), why.c_str());
    return NO_CONNECTION;
  }
  NetRecordStream& s = c->stream();
  if (!c->begin(routeWord(kOriginCommand, kOriginSchedd, tx::GetHistory))) return SEND_FAILED;
  if (!sendInt(s, reservations_)) return SEND_FAILED;
  s.decode();
  int size = 0;
  if (!s.route(size)) return RECEIVE_FAILED;
  s.skiprecord();
  if (size == kRefused) return NOT_AUTHORIZED;
  if (size == kNone) return NO_HISTORY;
  if (size == kEmpty || size == 0) return EMPTY_HISTORY;
  // The known codes were handled above, so another negative number, such as -9, is a damaged
  // answer.
  if (size < 0) return RECEIVE_FAILED;

  // The part is received beside the global file, so a full file system shows up here too.
  const string part = fileName_ + ".part";
  string err;
  int64_t got = NetFile::receive(s, part.c_str(), 0600, &err);
  int result = TRANSFERRED;
  // This -3 is the receiver's own code and has nothing to do with kRefused, which shares its
  // value.
  if (got == -3) {
    result = NO_SPACE;
  } else if (got < 0) {
    dprintfx(D_ALWAYS, "%s: history from %s: %s\n", program_.c_str(), target.c_str(), err.c_str());
    result = RECEIVE_FAILED;
  } else if (append(part.c_str()) != 0) {
    result = NO_SPACE;
  }
  ::unlink(part.c_str());
  // The schedd empties its file only on a non-zero acknowledgement, which is given only once
  // the history is safely in the global file.
  if (got != -2) sendInt(s, result == TRANSFERRED ? 1 : 0);
  // bytes_ was zeroed on entry, so bytes() answers 0 after every other result.
  if (result == TRANSFERRED) bytes_ = got;
  return result;
}
