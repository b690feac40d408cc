// qv_bad_request: sends one broken request to a daemon of QORVA_CONFIG's cluster over an
// authenticated connection, as the user it runs as, and waits until the daemon has dealt with
// it (an answer or the end of the connection). The end-to-end tests use it to show that the
// daemon goes on serving.
//
//   qv_bad_request <cm|schedd> <transaction number> <garbage|cut>
//
// garbage: the transaction's request record holds a record of a type no program knows,
// followed by junk; cut: the request record announces more bytes than are sent, and the
// connection ends in the middle of it. Prints "dealt with: answered" or "dealt with: closed
// unanswered" and exits 0 once the daemon answered or closed; exits 1 (with the reason on stderr) when the request could not be sent
// or the daemon neither answered nor closed within 30 seconds.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/base/QvError.h"
#include "qvapi/element/QvType.h"
#include "qvapi/process/ApiProcess.h"

namespace {

void putInt(std::vector<unsigned char>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

bool writeAll(int fd, const std::vector<unsigned char>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Waits until the daemon writes something or closes: 1 it wrote, 0 it closed without a word,
// -1 neither within ms.
int awaitDaemon(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && errno == ECONNRESET) return 0;  // closed with some of the request unread
  return n > 0 ? 1 : n == 0 ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "cm") != 0 && strcmp(argv[1], "schedd") != 0) ||
      (strcmp(argv[3], "garbage") != 0 && strcmp(argv[3], "cut") != 0)) {
    fprintf(stderr, "usage: qv_bad_request <cm|schedd> <transaction number> <garbage|cut>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    ApiProcess::create(1);
  } catch (QvError* e) {
    fprintf(stderr, "qv_bad_request: %s", e->text().c_str());
    delete e;
    return 1;
  }
  const bool cm = strcmp(argv[1], "cm") == 0;
  ApiSettings settings = ApiSettings::current();
  const string host = cm ? settings.cmHost : settings.localHost;
  const int port = cm ? settings.cmPort : settings.scheddPort;
  string why;
  std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, host.c_str(), port, why);
  if (!c) {
    fprintf(stderr, "qv_bad_request: %s\n", why.c_str());
    return 1;
  }
  // The control word goes out in a record of its own; the request's record is written by hand.
  if (!c->begin(ApiConnection::controlWord(ApiConnection::kCommandCode, cm ? 3 : 2, atoi(argv[2]))) ||
      !c->stream().flush()) {
    fprintf(stderr, "qv_bad_request: the control word could not be sent\n");
    return 1;
  }
  std::vector<unsigned char> body;
  putInt(body, QV_CONTEXT);
  putInt(body, 250);  // a record type no program registers
  for (int i = 0; i < 6; i++) putInt(body, 0xFFFFFFFFu);
  std::vector<unsigned char> record;
  const bool cut = strcmp(argv[3], "cut") == 0;
  // The last-fragment mark and the fragment's length; a cut one announces 4096 bytes.
  putInt(record, 0x80000000u | (cut ? 4096u : static_cast<uint32_t>(body.size())));
  record.insert(record.end(), body.begin(), body.end());
  const int fd = c->stream().get_fd();
  if (!writeAll(fd, record)) {
    fprintf(stderr, "qv_bad_request: the request could not be sent: %s\n", strerror(errno));
    return 1;
  }
  if (cut) shutdown(fd, SHUT_WR);
  const int dealt = awaitDaemon(fd, 30000);
  if (dealt < 0) {
    fprintf(stderr, "qv_bad_request: the daemon neither answered nor closed the connection\n");
    return 1;
  }
  printf("dealt with: %s\n", dealt > 0 ? "answered" : "closed unanswered");
  return 0;
}
