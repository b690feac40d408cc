// Running a scratch cluster made by ClusterLayout: its masters, the user commands as a chosen
// user, waits on conditions with a deadline, and the teardown that leaves nothing behind.
//
// Every child is started with QORVA_CONFIG naming its host's configuration, so the teardown can
// find each daemon, starter and job of this cluster by its environment or working directory,
// whoever its parent is now.
//
// Thread safety: owned by the test thread that made it.
#ifndef QV_TESTS_E2E_CLUSTERRUN_H
#define QV_TESTS_E2E_CLUSTERRUN_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/ClusterLayout.h"
#include "tests/support/TextChecks.h"

namespace e2e {

// Polls pred every 20 ms until it holds or ms milliseconds pass; the last answer of pred.
bool waitFor(const std::function<bool()>& pred, int ms);

std::string fileText(const std::string& path);
// The text checks of every test: occurrences counts the times piece occurs in text side by side.
using qv_test::occurrences;
// True while pid names a process that has not ended (a zombie has ended).
bool processAlive(pid_t pid);
// The live children of parent whose executable is a file named exeName.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& exeName);
// "<pid> <exe>" for each live process whose real uid is uid and which shares the network
// namespace of anchor (a daemon of one namespace host: what of uid still runs on that host),
// one a line; "" when none, or when anchor's namespace cannot be read.
std::string processesOfUserBeside(pid_t anchor, uid_t uid);
// True when piece shows in text.
inline bool contains(const std::string& text, const std::string& piece) { return qv_test::has(text, piece); }
// Whether each of wanted is found in text, each after the one before.
inline bool inOrder(const std::string& text, const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const std::string& w : wanted) {
    const size_t found = text.find(w, at);
    if (found == std::string::npos) return false;
    at = found + w.size();
  }
  return true;
}
// The last n lines of text.
std::string tail(const std::string& text, int n);
// The words of the line of text that begins with the word first, e.g. the qvstatus row of a
// machine (Name Schedd InQ Act Startd Run ...); empty when none.
std::vector<std::string> rowOf(const std::string& text, const std::string& first);

struct CommandResult {
  int status = -1;  // exit status; -1 for a signal, a time-out or a failed start
  std::string out, err;
};

// How to run a child: as whom, where, with which extra environment, and inside which host
// (a hook run in the child before exec, e.g. entering a network namespace; 0 on success).
struct RunOptions {
  std::string user;  // "" = stay root
  std::string cwd;   // "" = the user's home (or / for root)
  std::vector<std::string> env;
  std::function<int()> enterHost;
  int timeoutMs = 60000;
};

// Runs argv[0] (a path) to its end, capturing both outputs.
CommandResult runCommand(const std::vector<std::string>& argv, const RunOptions& options);
// Starts argv without waiting; standard output and error go to outPath. 0 when fork failed.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, const std::string& outPath);

class TestCluster {
 public:
  explicit TestCluster(ClusterSpec spec);
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  const ClusterSpec& spec() const { return spec_; }
  // Writes the tree. 0 done, -1 with *error.
  int create(std::string* error);

  // Sets the hook that runs a child inside host (multi-host clusters); none = this machine.
  void setHostEntry(std::function<std::function<int()>(const std::string& host)> entry) { entry_ = std::move(entry); }

  // Starts "Qorva_master -f" of host. The pid, or 0.
  pid_t startMaster(const std::string& host);
  // SIGTERM to host's master and a wait for its end (SIGKILL after the deadline). 0 ended on
  // the signal in time, -1 not.
  int stopMaster(const std::string& host, int ms = 30000);
  pid_t masterPid(const std::string& host) const;

  // Starts the daemon program of the bin directory on host by itself ("<program> -f", as a
  // master starts it), for a host that runs no master. The pid, or 0.
  pid_t startDaemon(const std::string& host, const std::string& program);
  // Sends sig to a daemon startDaemon started and reaps it (SIGKILL after the deadline). 0 it
  // ended within ms, -1 not or not started.
  int stopDaemon(const std::string& host, const std::string& program, int sig = SIGTERM, int ms = 30000);
  // Waits for host's master to end by itself and reaps it: its exit status; -1 when it ended on
  // a signal, or did not end within ms (it is left running then).
  int awaitMasterEnd(const std::string& host, int ms);
  // Sends sig to host's master (a death the master does not expect, e.g. SIGKILL) and reaps
  // it; the daemons it started are left to themselves. 0 it ended within ms, -1 not.
  int killMaster(const std::string& host, int sig, int ms = 30000);

  // The pid the master of host last logged for daemon ("<daemon> started, pid = N"), or 0.
  pid_t daemonPid(const std::string& host, const std::string& daemon) const;
  // How many times the master of host logged that daemon died and is being restarted.
  int restartCount(const std::string& host, const std::string& daemon) const;

  // A user command (a program of the bin directory) run on host as user.
  CommandResult command(const std::string& host, const std::string& user, const std::string& program,
                        const std::vector<std::string>& args, const std::string& cwd = "");

  // The text of host's log name: what it turned over to ".old" and then the live log.
  std::string log(const std::string& host, const std::string& name) const;
  // True once piece shows in log(host, name) within ms.
  bool awaitLog(const std::string& host, const std::string& name, const std::string& piece, int ms) const;
  // The lines of host's log name that contain piece (at most the last n), for a report.
  std::string logLines(const std::string& host, const std::string& name, const std::string& piece, int n = 12) const;
  std::string mailText(const std::string& host) const;

  // The pids of every process that belongs to this cluster (by environment or directory).
  std::vector<pid_t> livePids() const;
  // Ports of the cluster someone still listens on (this machine's network only).
  std::vector<int> busyPorts() const;
  // True when process p belongs to another cluster or is a unit test's own binary.
  bool someoneElses(pid_t p) const;
  // Whether a connection to port at host's own name, made from inside host, is accepted:
  // the daemon that serves it has begun listening. The connection is closed at once.
  bool portAccepts(const std::string& host, int port) const;
  // Waits up to ms for portAccepts.
  bool awaitPort(const std::string& host, int port, int ms) const;
  // Waits up to ms until qvstatus, run on host as user, shows machine's startd Idle (its
  // Startd column); the last qvstatus output in *last.
  bool awaitMachineIdle(const std::string& host, const std::string& user, const std::string& machine, int ms,
                        std::string* last);

  // Stops every master and every daemon started alone, then checks that no process of the cluster and no listener on its
  // ports is left; kills what is. Returns "" when clean, else what was left.
  std::string teardown();
  // Keep the directory (logs of a failed run) instead of removing it at destruction.
  void keep() { keep_ = true; }

  // The lines a report of a broken stage carries: the stage, the daemon's log tail and where
  // every log is.
  std::string breakReport(const std::string& host, const std::string& stage, const std::string& logName) const;

 private:
  RunOptions hostOptions(const std::string& host) const;
  // hostOptions for a daemon: run from the host's directory, sanitizer reports into its log directory.
  RunOptions daemonOptions(const std::string& host) const;

  ClusterSpec spec_;
  std::function<std::function<int()>(const std::string& host)> entry_;
  std::map<std::string, pid_t> masters_;
  std::map<std::pair<std::string, std::string>, pid_t> daemons_;  // (host, program) started alone
  bool keep_ = false;
  bool tornDown_ = false;
};

}  // namespace e2e

// In a test body: a stage of the road that must happen within the deadline. When it does not,
// the case fails at once with where the road broke: the stage, the daemon's log tail and where
// every log is kept.
#define E2E_STAGE(cluster, cond, host, stage, logName)                            \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::string e2eReport_ = (cluster).breakReport((host), (stage), (logName)); \
      (cluster).keep();                                                           \
      FAIL() << e2eReport_;                                                       \
    }                                                                             \
  } while (0)

// In a test body: something a daemon does wrong that does not stop the road. The case fails
// with the same report and goes on, so later stages are still checked.
#define E2E_FAULT(cluster, cond, host, what, logName)                            \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::string e2eReport_ = (cluster).breakReport((host), (what), (logName)); \
      (cluster).keep();                                                          \
      ADD_FAILURE() << e2eReport_;                                               \
    }                                                                            \
  } while (0)

#endif
