// The peer a benchmark can be set beside: Slurm (another batch system, installed from the
// distribution's packages) run as a black box on this machine, one node with as many CPUs as
// our machine has slots, through its own daemons and commands only.
//
// A SlurmPeer owns a scratch directory made with mkdtemp below the run's output directory:
// slurm.conf, the controller's state, the node daemon's spool, both logs and the job
// completion file (one line a finished job, the figure's history). It starts slurmctld and
// slurmd in the foreground (-D) as children of this process, waits until sinfo lists the node
// idle, and stops both by pid at the end (never by name: other things may run here). Jobs and
// commands run as the test user (kTestUser), as ours do.
//
// Thread safety: owned by the benchmark's thread; the free functions are thread-safe.
#ifndef QV_BENCH_SLURMPEER_H
#define QV_BENCH_SLURMPEER_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/ClusterRun.h"

namespace bench {

// The name of this peer on the command line ("--peer slurm") and in the lines ("peer=slurm").
extern const char* const kSlurmPeerName;

// What the scratch configuration is made of.
struct SlurmSetup {
  std::string dir;         // the scratch directory (absolute); every path of the daemons is below it
  int cpus = 8;            // the node's CPUs: one trivial job each
  int controllerPort = 0;  // SlurmctldPort
  int nodePort = 0;        // SlurmdPort
};

// The node's name in slurm.conf and the name slurmd is started under (-N).
extern const char* const kSlurmNodeName;

// The text of slurm.conf for setup: one node, one partition, the backfill scheduler with no
// minimum interval between its runs, MUNGE authentication, no accounting, completions written
// to <dir>/jobcomp.
std::string slurmConf(const SlurmSetup& setup);

// The job id in sbatch's answer ("Submitted batch job 42", or "42" / "42;cluster" with
// --parsable); -1 when there is none.
long long parseSbatchJobId(const std::string& out);

// The completion file's records: how many there are and how many show JobState=COMPLETED
// with ExitCode=0:0.
struct JobCompTally {
  long long records = 0;
  long long completedOk = 0;
};
JobCompTally tallyJobComp(const std::string& text);

// The state sinfo -h -N -o "%N %T" gives node (e.g. "idle", "idle*", "mixed"); "" when the
// node is not listed.
std::string nodeStateIn(const std::string& sinfoOut, const std::string& node);

// The lines of squeue -h -o %i: the jobs still in the controller (pending or running).
long long countJobLines(const std::string& squeueOut);

// The version in "slurmctld -V"'s answer ("slurm-wlm 22.05.8" gives "22.05.8"); "" when the
// answer has none.
std::string parseSlurmVersion(const std::string& out);
// The installed peer's version (a word of the line form). 0, or -1 with *error.
int slurmVersion(std::string* version, std::string* error);

// Installs the distribution's packages (slurmctld, slurmd, slurm-client) when a program of
// theirs is missing: apt-get, non-interactive, no standard input; its output goes to standard
// error. 0 when the programs are there, -1 with *error.
int ensureSlurmInstalled(std::string* error);

class SlurmPeer {
 public:
  // Installs when needed, writes the scratch configuration below outDir for a node of cpus
  // CPUs, starts both daemons and waits for the node to be idle. Null with *error.
  static std::unique_ptr<SlurmPeer> start(const std::string& outDir, int cpus, std::string* error);
  // Cancels what is left, stops both daemons by pid and removes the scratch directory
  // (QV_BENCH_KEEP=1 keeps it).
  ~SlurmPeer();
  SlurmPeer(const SlurmPeer&) = delete;
  SlurmPeer& operator=(const SlurmPeer&) = delete;

  // A directory owned by the test user: the jobs' working directory.
  const std::string& workDir() const { return work_; }
  const std::string& confPath() const { return conf_; }

  // The sbatch command line of one trivial job (no output files) running the shell text
  // command, answering with its job id alone; held: submitted on hold, so it never runs.
  std::vector<std::string> sbatchArgv(const std::string& command, bool held) const;
  // Runs argv (argv[0] a path) to its end as the test user with this peer's configuration.
  e2e::CommandResult as(const std::vector<std::string>& argv, int timeoutMs = 120000) const;
  // Starts argv as the test user without waiting; its output goes to outPath. The pid, or 0.
  pid_t spawnAs(const std::vector<std::string>& argv, const std::string& outPath) const;

  // The completion file's tally (nothing yet: zeros).
  JobCompTally completions() const;
  // Jobs the controller still holds, from squeue; -1 with *error.
  long long queuedJobs(std::string* error) const;

  // SIGKILL to the controller, then starts it again on the same state and waits until it
  // answers squeue. 0, or -1 with *error.
  int killAndRestartController(std::string* error);

  // The last lines of a daemon log ("slurmctld.log", "slurmd.log"), for a failure reason.
  std::string logTail(const std::string& name, int lines = 4) const;

 private:
  SlurmPeer() = default;
  int startController(std::string* error);
  int startNode(std::string* error);
  int awaitIdle(std::string* error);
  e2e::RunOptions options(bool asUser) const;
  void stopDaemon(pid_t* pid);

  SlurmSetup setup_;
  std::string conf_, work_;
  pid_t controller_ = 0, node_ = 0;
};

}  // namespace bench

#endif
