#include "bench/SlurmPeer.h"

#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/BenchCluster.h"
#include "bench/BenchLine.h"

namespace bench {

const char* const kSlurmPeerName = "slurm";
const char* const kSlurmNodeName = "qvbench0";

namespace {

constexpr int kStartDeadlineMs = 60000;
constexpr int kStopDeadlineMs = 30000;

const char* const kPrograms[] = {"/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/bin/sbatch",
                                 "/usr/bin/sinfo",      "/usr/bin/squeue",  "/usr/bin/scancel"};

bool allInstalled() {
  for (const char* p : kPrograms)
    if (access(p, X_OK) != 0) return false;
  return true;
}

// The value of "Key=value" among the blank-separated words of a completion line; "" when the
// key is not there.
std::string fieldOf(const std::string& line, const std::string& key) {
  std::istringstream w(line);
  for (std::string word; w >> word;)
    if (word.size() > key.size() && word.compare(0, key.size(), key) == 0 && word[key.size()] == '=')
      return word.substr(key.size() + 1);
  return "";
}

}  // namespace

std::string slurmConf(const SlurmSetup& s) {
  const std::string& d = s.dir;
  std::ostringstream c;
  c << "# Scratch configuration of the benchmarks' peer: one node, tuned for many trivial jobs.\n"
    << "ClusterName=qvbench\n"
    << "SlurmctldHost=localhost(127.0.0.1)\n"
    << "SlurmctldPort=" << s.controllerPort << "\n"
    << "SlurmdPort=" << s.nodePort << "\n"
    << "SlurmUser=root\n"
    << "SlurmdUser=root\n"
    << "AuthType=auth/munge\n"
    << "CredType=cred/munge\n"
    << "StateSaveLocation=" << d << "/state\n"
    << "SlurmdSpoolDir=" << d << "/spool\n"
    << "SlurmctldPidFile=" << d << "/slurmctld.pid\n"
    << "SlurmdPidFile=" << d << "/slurmd.pid\n"
    << "SlurmctldLogFile=" << d << "/slurmctld.log\n"
    << "SlurmdLogFile=" << d
    << "/slurmd.log\n"
    // Errors only: every info line of a job's life is a write in both daemons.
    << "SlurmctldDebug=error\n"
    << "SlurmdDebug=error\n"
    // The scheduler runs on every submission and completion, with no pause between runs, a
    // batch job is scheduled at once (no batch_sched_delay, 3 s by default), and the backfill
    // pass runs every second (30 s by default): measured here, 7.6 trivial jobs a second with
    // the first two alone, 14.4 with all three (no gain from sched_interval=1 or bf_continue).
    << "SchedulerType=sched/backfill\n"
    << "SchedulerParameters=sched_min_interval=0,batch_sched_delay=0,bf_interval=1\n"
    // One job a CPU (the default selection gives each job a whole node).
    << "SelectType=select/cons_tres\n"
    << "SelectTypeParameters=CR_CPU\n"
    // The lightest process tracking and task handling, no accounting at all: nothing a
    // trivial job does not need.
    << "ProctrackType=proctrack/linuxproc\n"
    << "TaskPlugin=task/none\n"
    << "JobAcctGatherType=jobacct_gather/none\n"
    << "AccountingStorageType=accounting_storage/none\n"
    // One line a finished job: the benchmark's history, as ours reads its schedd's.
    << "JobCompType=jobcomp/filetxt\n"
    << "JobCompLoc=" << d << "/jobcomp\n"
    << "MpiDefault=none\n"
    << "SwitchType=switch/none\n"
    << "MailProg=/bin/true\n"
    << "MaxJobCount=1000000\n"
    << "ReturnToService=2\n"
    // The configured CPUs hold even where the machine has fewer.
    << "SlurmdParameters=config_overrides\n"
    << "NodeName=" << kSlurmNodeName << " NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=" << s.cpus
    << " State=UNKNOWN\n"
    << "PartitionName=bench Nodes=" << kSlurmNodeName << " Default=YES MaxTime=INFINITE State=UP\n";
  return c.str();
}

long long parseSbatchJobId(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::string mark = "Submitted batch job ";
    std::string digits = line.rfind(mark, 0) == 0 ? line.substr(mark.size()) : line;
    // --parsable: "<id>" or "<id>;<cluster>".
    digits = digits.substr(0, digits.find(';'));
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\r')) digits.pop_back();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) continue;
    return atoll(digits.c_str());
  }
  return -1;
}

JobCompTally tallyJobComp(const std::string& text) {
  JobCompTally t;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (fieldOf(line, "JobId").empty()) continue;
    t.records++;
    if (fieldOf(line, "JobState") == "COMPLETED" && fieldOf(line, "ExitCode") == "0:0") t.completedOk++;
  }
  return t;
}

std::string nodeStateIn(const std::string& sinfoOut, const std::string& node) {
  std::istringstream in(sinfoOut);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string name, state;
    if (w >> name >> state && name == node) return state;
  }
  return "";
}

long long countJobLines(const std::string& squeueOut) {
  std::istringstream in(squeueOut);
  long long n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t") != std::string::npos) n++;
  return n;
}

std::string parseSlurmVersion(const std::string& out) {
  std::istringstream in(out);
  std::string last;
  for (std::string word; in >> word;) last = word;
  if (last.empty() || last[0] < '0' || last[0] > '9' || !isWord(last)) return "";
  return last;
}

int slurmVersion(std::string* version, std::string* error) {
  e2e::CommandResult r = e2e::runCommand({"/usr/sbin/slurmctld", "-V"}, {});
  *version = r.status == 0 ? parseSlurmVersion(r.out) : "";
  if (version->empty()) {
    *error = "slurmctld -V gave no version (exit " + std::to_string(r.status) + "): " + e2e::tail(r.out + r.err, 1);
    return -1;
  }
  return 0;
}

int ensureSlurmInstalled(std::string* error) {
  if (allInstalled()) return 0;
  fprintf(stderr, "bench: installing Slurm's packages for the peer run\n");
  e2e::RunOptions o;
  o.env = {"DEBIAN_FRONTEND=noninteractive"};
  o.timeoutMs = 1800000;
  const std::vector<std::string> install = {"/usr/bin/apt-get", "install",   "-y",     "-q",          "-o",
                                            "Dpkg::Use-Pty=0",  "slurmctld", "slurmd", "slurm-client"};
  e2e::CommandResult r = e2e::runCommand(install, o);
  if (r.status != 0) {
    // The package lists may be missing or old: read them once and try again.
    e2e::CommandResult u = e2e::runCommand({"/usr/bin/apt-get", "update", "-q"}, o);
    fprintf(stderr, "%s%s", u.out.c_str(), u.err.c_str());
    r = e2e::runCommand(install, o);
  }
  fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
  if (r.status != 0 || !allInstalled()) {
    *error = "Slurm's packages did not install (apt-get exited " + std::to_string(r.status) +
             "): " + e2e::tail(r.out + r.err, 2);
    return -1;
  }
  return 0;
}

std::unique_ptr<SlurmPeer> SlurmPeer::start(const std::string& outDir, int cpus, std::string* error) {
  if (geteuid() != 0) {
    *error = "the peer's daemons run as root: run the benchmarks as root";
    return nullptr;
  }
  if (ensureSlurmInstalled(error) != 0) return nullptr;
  // MUNGE authenticates the peer too; the harness's set-up starts munged when it is not up.
  e2e::CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
  if (setup.status != 0) {
    *error = "set-up of users and munged failed: " + e2e::tail(setup.out + setup.err, 3);
    return nullptr;
  }
  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  std::string pattern = std::filesystem::absolute(outDir, ec).string() + "/slurm.XXXXXX";
  std::vector<char> t(pattern.begin(), pattern.end());
  t.push_back('\0');
  if (mkdtemp(t.data()) == nullptr) {
    *error = "mkdtemp under " + outDir + " failed";
    return nullptr;
  }
  std::unique_ptr<SlurmPeer> p(new SlurmPeer);
  p->setup_.dir = t.data();
  // The test user's commands read slurm.conf and reach the work directory.
  chmod(p->setup_.dir.c_str(), 0755);
  p->setup_.cpus = cpus;
  e2e::ClusterPorts ports = e2e::ClusterPorts::pickFree();
  p->setup_.controllerPort = ports.masterStream;
  p->setup_.nodePort = ports.negotiatorStream;
  p->conf_ = p->setup_.dir + "/slurm.conf";
  p->work_ = p->setup_.dir + "/work";
  for (const char* sub : {"/state", "/spool", "/work"}) std::filesystem::create_directories(p->setup_.dir + sub, ec);
  passwd* pw = getpwnam(kTestUser);
  if (ec || pw == nullptr || chown(p->work_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    *error = "cannot make the peer's directories below " + p->setup_.dir;
    return nullptr;
  }
  {
    std::ofstream f(p->conf_, std::ios::trunc);
    f << slurmConf(p->setup_);
    f.close();
    if (!f) {
      *error = "cannot write " + p->conf_;
      return nullptr;
    }
  }
  if (p->startController(error) != 0 || p->startNode(error) != 0 || p->awaitIdle(error) != 0) return nullptr;
  return p;
}

e2e::RunOptions SlurmPeer::options(bool asUser) const {
  e2e::RunOptions o;
  if (asUser) {
    o.user = kTestUser;
    o.cwd = work_;
  } else {
    o.cwd = setup_.dir;
  }
  // Also how run-all finds what a killed benchmark left behind: the scratch path is in the
  // environment of every process started here.
  o.env = {"SLURM_CONF=" + conf_};
  return o;
}

int SlurmPeer::startController(std::string* error) {
  controller_ = e2e::spawn({"/usr/sbin/slurmctld", "-D", "-f", conf_}, options(false), setup_.dir + "/slurmctld.out");
  if (controller_ == 0) {
    *error = "cannot start slurmctld";
    return -1;
  }
  return 0;
}

int SlurmPeer::startNode(std::string* error) {
  node_ = e2e::spawn({"/usr/sbin/slurmd", "-D", "-f", conf_, "-N", kSlurmNodeName}, options(false),
                     setup_.dir + "/slurmd.out");
  if (node_ == 0) {
    *error = "cannot start slurmd";
    return -1;
  }
  return 0;
}

int SlurmPeer::awaitIdle(std::string* error) {
  std::string state;
  bool idle = e2e::waitFor(
      [&] {
        if (!e2e::processAlive(controller_) || !e2e::processAlive(node_)) return true;
        e2e::CommandResult r = e2e::runCommand({"/usr/bin/sinfo", "-h", "-N", "-o", "%N %T"}, options(false));
        state = r.status == 0 ? nodeStateIn(r.out, kSlurmNodeName) : "";
        return state == "idle";
      },
      kStartDeadlineMs);
  if (!idle || state != "idle") {
    *error = "the peer's node is not idle (sinfo: \"" + state + "\"); slurmctld.log ends: " + logTail("slurmctld.log") +
             "; slurmd.log ends: " + logTail("slurmd.log");
    return -1;
  }
  return 0;
}

void SlurmPeer::stopDaemon(pid_t* pid) {
  if (*pid == 0) return;
  kill(*pid, SIGTERM);
  int status;
  bool ended = e2e::waitFor([&] { return waitpid(*pid, &status, WNOHANG) == *pid; }, kStopDeadlineMs);
  if (!ended) {
    fprintf(stderr, "bench: pid %d (the peer's daemon) outlived SIGTERM; killed\n", static_cast<int>(*pid));
    kill(*pid, SIGKILL);
    waitpid(*pid, &status, 0);
  }
  *pid = 0;
}

SlurmPeer::~SlurmPeer() {
  if (controller_ != 0 && node_ != 0) {
    // Jobs still queued or running end first, so no job step outlives its node daemon.
    e2e::runCommand({"/usr/bin/scancel", "-u", kTestUser}, options(false));
    std::string why;
    e2e::waitFor([&] { return queuedJobs(&why) <= 0; }, kStopDeadlineMs);
  }
  stopDaemon(&node_);
  stopDaemon(&controller_);
  const char* keepVar = getenv("QV_BENCH_KEEP");
  if (keepVar != nullptr && strcmp(keepVar, "1") == 0) {
    fprintf(stderr, "bench: kept %s\n", setup_.dir.c_str());
    return;
  }
  discardAtEnd(setup_.dir);  // as a cluster's directory (BenchCluster.h)
}

std::vector<std::string> SlurmPeer::sbatchArgv(const std::string& command, bool held) const {
  // --parsable: the answer is the job id alone (-Q would silence it).
  std::vector<std::string> a = {"/usr/bin/sbatch", "--parsable", "-D", work_, "-o", "/dev/null", "-e", "/dev/null"};
  if (held) a.push_back("-H");
  a.push_back("--wrap=" + command);
  return a;
}

e2e::CommandResult SlurmPeer::as(const std::vector<std::string>& argv, int timeoutMs) const {
  e2e::RunOptions o = options(true);
  o.timeoutMs = timeoutMs;
  return e2e::runCommand(argv, o);
}

pid_t SlurmPeer::spawnAs(const std::vector<std::string>& argv, const std::string& outPath) const {
  return e2e::spawn(argv, options(true), outPath);
}

JobCompTally SlurmPeer::completions() const { return tallyJobComp(e2e::fileText(setup_.dir + "/jobcomp")); }

long long SlurmPeer::queuedJobs(std::string* error) const {
  e2e::CommandResult r = e2e::runCommand({"/usr/bin/squeue", "-h", "-o", "%i"}, options(false));
  if (r.status != 0) {
    *error = "squeue exited " + std::to_string(r.status) + ": " + e2e::tail(r.out + r.err, 2);
    return -1;
  }
  return countJobLines(r.out);
}

int SlurmPeer::killAndRestartController(std::string* error) {
  if (controller_ != 0) {
    kill(controller_, SIGKILL);
    waitpid(controller_, nullptr, 0);
    controller_ = 0;
  }
  // The new controller recovers the jobs from its state directory (the default start).
  if (startController(error) != 0) return -1;
  std::string why;
  if (!e2e::waitFor([&] { return queuedJobs(&why) >= 0 || !e2e::processAlive(controller_); }, kStartDeadlineMs) ||
      !e2e::processAlive(controller_)) {
    *error = "the peer's controller did not answer after its restart: " + why +
             "; slurmctld.log ends: " + logTail("slurmctld.log");
    return -1;
  }
  return 0;
}

std::string SlurmPeer::logTail(const std::string& name, int lines) const {
  return e2e::tail(e2e::fileText(setup_.dir + "/" + name), lines);
}

}  // namespace bench
