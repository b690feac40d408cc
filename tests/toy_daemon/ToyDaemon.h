// The toy daemon: the smallest real daemon built on the process framework, for the end-to-end
// test of the framework. It listens on TOY_STREAM_PORT (-1: a port of the system's choosing)
// and on the Unix socket "toyd_stream" of its communication directory, and answers two
// transactions:
//   43 ToyEcho   reads an int n, answers n + 1
//   44 ToyValue  reads an int (ignored), answers the configuration's TOY_VALUE
// It reports each start-up step, each served connection and each reconfiguration on standard
// output, one line each ("step <name>", "ready port <N> path <P>", "served <n>",
// "reconfigured <TOY_VALUE>"), so a test can follow it. "-x N" names the status it ends with
// on SIGTERM.
//
// Thread safety: as QvNetProcess; the report lines are single write(2) calls.
#ifndef QV_TESTS_TOY_DAEMON_TOYDAEMON_H
#define QV_TESTS_TOY_DAEMON_TOYDAEMON_H

#include "qvapi/process/QvNetProcess.h"

constexpr int kToyEcho = 43;
constexpr int kToyValue = 44;

class ToyDaemon : public QvNetProcess {
 public:
  ToyDaemon() : QvNetProcess(1) {}

  int initialize(int argc, char** argv) override;
  int config() override;
  int do_sec_setup() override;
  void set_sigs() override;
  int startThreads() override;
  void listen() override;
  void exit(int status) override;

  const char* myName() override { return "toyd"; }
  int transactionOrigin() override { return 8; }
  int netprocessStreamPort() override;
  const char* netprocessUnixPath() override;
  void form_logfilename(string& name) override;
  void handleSighup() override;
  void handleSigterm() override { exit(termStatus_); }
  void connectionServed(int served) override;

  // Writes one report line to standard output.
  static void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

 private:
  int termStatus_ = 0;
  string unixPath_;
};

// The configuration's TOY_VALUE (0 when unset).
int toyValue();

#endif
