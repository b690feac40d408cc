// A fresh one-machine scratch cluster for one benchmark, made with the end-to-end harness from
// its configuration template. The scratch directory is made with mkdtemp under the run's
// output directory; every daemon is stopped when the cluster is destroyed (the harness's
// teardown checks by pid and port), after a failure too, and the directory is removed then,
// or when the benchmark has ended for a cluster made with removeAtEnd.
//
// Commands and submitters run as the harness's unprivileged test user, never as root.
//
// Thread safety: owned by the benchmark's thread.
#ifndef QV_BENCH_BENCHCLUSTER_H
#define QV_BENCH_BENCHCLUSTER_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/ClusterRun.h"

namespace bench {

// The user jobs and commands run as (made by the harness's set-up script).
extern const char* const kTestUser;

// A scratch directory to remove once the benchmark has ended, and the removal of every one
// given so far (the benchmark program's last step, after a failure too). With leaveToDriver
// the directories are only forgotten: bench/run-all sets QV_BENCH_LEAVE_DISCARDED=1 and removes
// them all after its last benchmark, so that no benchmark starts just after another's removal
// of thousands of files (see removeAtEnd below).
void discardAtEnd(const std::string& dir);
void removeDiscarded(bool leaveToDriver = false);

struct ClusterOptions {
  bool startd = false;                       // whether the machine runs a startd (an execution machine)
  int maxStarters = -1;                      // MAX_STARTERS (-1: the built-in default)
  std::map<std::string, std::string> extra;  // configuration lines added last
  // Runs every process of the cluster inside another network (a forked child's hook; 0 on
  // success). Then readiness is judged from the listening sockets of the master's network.
  std::function<int()> enterHost;
  // false: no master; start() runs the daemons by themselves, as a master would (the master
  // refuses some settings, SCHEDULER_TYPE = GANG among them).
  bool master = true;
  // The directory is removed when the benchmark has ended (removeDiscarded), not with the
  // cluster: for variants compared with each other. On a file system without a journal, ext4
  // reuses no inode freed in the last minute (five while its table block is unwritten) and
  // scans past each one at every file made, so a variant timed just after the removal of
  // another's thousands of files paid for that removal. Not for clusters of many thousand
  // jobs, whose copies of the executable would fill the disk.
  bool removeAtEnd = false;
};

class BenchCluster {
 public:
  // Runs the harness's set-up (users, munged) and writes the cluster under a new mkdtemp
  // directory below outDir. Null with *error on failure.
  static std::unique_ptr<BenchCluster> make(const std::string& outDir, const ClusterOptions& options,
                                            std::string* error);
  ~BenchCluster();
  BenchCluster(const BenchCluster&) = delete;
  BenchCluster& operator=(const BenchCluster&) = delete;

  // Starts the master (or, without one, the daemons themselves) and waits until the schedd
  // and negotiator listen. 0, or -1 with *error naming the stage and the log's last lines.
  int start(std::string* error);

  const std::string& host() const { return host_; }
  std::string hostDir() const;
  // A directory owned by the test user (the jobs' initial directory).
  const std::string& workDir() const { return work_; }
  const std::string& binDir() const { return cluster_->spec().binDir; }
  e2e::TestCluster& cluster() { return *cluster_; }
  const e2e::TestCluster& cluster() const { return *cluster_; }

  // Appends text to the cluster's administration file (before the master starts). 0 or -1.
  int appendAdmin(const std::string& text);

  // Writes a file into the work directory, owned by the test user. 0 or -1.
  int writeWorkFile(const std::string& name, const std::string& text);

  // A command of the bin directory run to its end as the test user.
  e2e::CommandResult as(const std::string& program, const std::vector<std::string>& args, int timeoutMs = 120000);
  // Starts argv (argv[0] a path) as root with the cluster's configuration (and network); its
  // output goes to outPath. The pid, or 0.
  pid_t spawnRoot(const std::vector<std::string>& argv, const std::string& outPath);
  // Starts argv (argv[0] a path) as the test user in the work directory with the cluster's
  // configuration; its output goes to outPath. The pid, or 0.
  pid_t spawnAs(const std::vector<std::string>& argv, const std::string& outPath);

  // Runs argv as spawnAs does and waits for its end; *ms is the time from just before the
  // start to the end. The exit status, or -1 when it could not start or was killed by the
  // hang guard after guardMs.
  int runTimed(const std::vector<std::string>& argv, const std::string& outPath, int guardMs, long long* ms);

  // The pids of this cluster's processes whose program is named exe.
  std::vector<pid_t> pidsOf(const std::string& exe) const;

  // Job steps in the queue as qvq counts them (fromSchedd: qvq -x, else the negotiator's
  // view). -1 with *error when qvq fails or prints no summary.
  long long queuedSteps(bool fromSchedd, std::string* error);
  // Records in the schedd's history file (-1 when the printer fails).
  long long historyRecords();

  // The last lines of a daemon log, for a failure reason.
  std::string logTail(const std::string& name, int lines = 8) const;

 private:
  BenchCluster() = default;

  std::string top_, host_, work_;
  std::function<int()> enterHost_;
  bool master_ = true;
  bool removeAtEnd_ = false;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

// Whether a TCP socket (IPv4 or IPv6, any address) listens on port in the network of process
// pid: /proc/<pid>/net lists the sockets of the network that process runs in, which need not
// be the caller's. False when the tables cannot be read.
bool listensInNetworkOf(pid_t pid, int port);

// The resident set of pid in kB from /proc/<pid>/status; -1 when unreadable.
long long vmRssKb(pid_t pid);

// Waits for the child pid (the leader of its own session) to end; a watchdog kills the
// session when it outlives guardMs. *ms is the time from t0 (monotonicMs) to the end. The
// exit status, or -1 when the child was killed (by the guard or a signal).
int waitTimed(pid_t pid, long long t0, int guardMs, long long* ms);

// Milliseconds on the system's monotonic clock (the same clock in every process).
long long monotonicMs();

}  // namespace bench

#endif
