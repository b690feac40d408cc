/*
 * Wraps each start-up step of QvNetProcess in an override that reports a line and then hands over
 * to the base class. initialize() also parses the arguments and fills the command table that maps
 * the two transaction numbers to their command classes. Each command reads its whole request
 * before it answers through send_ack, with status_ carrying the outcome, where 0 means failure.
 */
#include "tests/toy_daemon/ToyDaemon.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "qvapi/config/param.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/InboundTransAction.h"

namespace {

// Reads the request's int into v; false (status 0) when the request could not be read.
bool readRequest(QvStream* s, int& status, int& v) {
  s->decode();
  status = s->route(v);
  // The rest of the record is skipped only after a good read, so the reply starts with the request
  // fully consumed.
  if (status) status = s->skiprecord();
  return status != 0;
}

class ToyEchoCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    int v = 0;
    if (!readRequest(stream_, status_, v)) return;
    status_ = send_ack(*stream_, v + 1);
  }
};

class ToyValueCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    int ignored = 0;
    // The int is unused but must still be taken off the stream before the answer goes out.
    if (!readRequest(stream_, status_, ignored)) return;
    status_ = send_ack(*stream_, toyValue());
  }
};

}  // namespace

// Looked up on every call, so a reconfiguration shows in the next answer; text that is not a
// number gives 0.
int toyValue() { return atoi(param("TOY_VALUE").c_str()); }

void ToyDaemon::report(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, so n is cut to the 510 characters that fit: a
  // 600-character report goes out as 510 plus the newline, 511 bytes.
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  ssize_t ignored = ::write(1, line, static_cast<size_t>(n));
  (void)ignored;
}

int ToyDaemon::initialize(int argc, char** argv) {
  report("step initialize");
  int rc = QvNetProcess::initialize(argc, argv);
  for (int i = 1; i < argc; i++) {
    // A trailing -x without a value fails this test and ends in the usage line and -1, before any
    // command is registered.
    if (strcmp(argv[i], "-x") == 0 && i + 1 < argc) {
      termStatus_ = atoi(argv[++i]);
    } else {
      report("usage: toyd [-x status]");
      return -1;
    }
  }
  commandTable().set(kToyEcho, "ToyEcho", &CommandDriver<ToyEchoCommand>::run);
  commandTable().set(kToyValue, "ToyValue", &CommandDriver<ToyValueCommand>::run);
  return rc;
}

int ToyDaemon::config() {
  report("step config");
  return QvNetProcess::config();
}

int ToyDaemon::do_sec_setup() {
  report("step do_sec_setup");
  return QvNetProcess::do_sec_setup();
}

void ToyDaemon::set_sigs() {
  report("step set_sigs");
  QvNetProcess::set_sigs();
}

int ToyDaemon::startThreads() {
  report("step startThreads");
  int rc = QvNetProcess::startThreads();
  if (rc == 0) report("ready port %d path %s", listeningPort(), unixPath_.c_str());
  return rc;
}

void ToyDaemon::listen() {
  report("step listen");
  QvNetProcess::listen();
}

void ToyDaemon::exit(int status) {
  report("step exit %d", status);
  QvNetProcess::exit(status);
}

int ToyDaemon::netprocessStreamPort() {
  string v = param("TOY_STREAM_PORT");
  return v.length() ? atoi(v.c_str()) : 0;
}

const char* ToyDaemon::netprocessUnixPath() {
  // Built once and kept, so the path stays the same for later calls even if the communication
  // directory changes.
  if (unixPath_.length() == 0 && commDirectory().length() > 0) unixPath_ = commDirectory() + "/toyd_stream";
  return unixPath_.length() ? unixPath_.c_str() : nullptr;
}

void ToyDaemon::form_logfilename(string& name) {
  string dir = param("LOG");
  name = dir.length() ? dir + "/toyd.log" : string();
}

void ToyDaemon::handleSighup() {
  if (reconfigure() == 0)
    report("reconfigured %d", toyValue());
  else
    report("reconfiguration refused");
}

void ToyDaemon::connectionServed(int served) { report("served %d", served); }
