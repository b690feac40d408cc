/*
 * Builds, runs and disposes of a one-machine cluster for a benchmark. make() lays out the
 * directory tree and start() launches the daemons and polls until they are ready; after that the
 * other methods run programs against the cluster and read figures from their output, from /proc or
 * from its files. Programs started through as(), spawnAs() and spawnRoot() get the same
 * QORVA_CONFIG and network hook, so they reach this cluster. Text for the administration file has
 * to be appended between make() and start(). The destructor ends the processes first and then
 * deletes, keeps or hands over the directory; handed-over directories collect in one process-wide
 * list.
 */
#include "bench/BenchCluster.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"

namespace bench {

const char* const kTestUser = "qvtest";

namespace {

// A function-local static is built on first use, so the list does not depend on the order in which
// globals are initialised. It takes no lock around later changes, so adding and removing belong on
// one thread.
std::vector<std::string>& discarded() {
  static std::vector<std::string> dirs;
  return dirs;
}

// Limits each single wait in start(), not the whole of it. With a master and a startd there are
// six waits in a row (three log lines, two ports, the Idle listing), so a slow start can last
// about six minutes before it fails.
constexpr int kStartDeadlineMs = 60000;

// The zeroed buffer with one byte held back stays terminated even if the name is cut short.
// "node1.lab" gives "node1"; a name without a dot makes find() return npos, and substr() then
// keeps it whole.
std::string shortHostName() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

bool listens(e2e::TestCluster& c, int port) {
  for (int p : c.busyPorts())
    if (p == port) return true;
  return false;
}

// Fails with -1 when the user has no passwd entry, which the set-up script run by make() has to
// provide. lchown changes a symbolic link itself, not the file it points to.
int chownToUser(const std::string& path) {
  passwd* pw = getpwnam(kTestUser);
  if (pw == nullptr) return -1;
  return lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

}  // namespace

long long monotonicMs() { return Clock::get().monotonicMs(); }

bool listensInNetworkOf(pid_t pid, int port) {
  // IPv6 sockets are listed in tcp6 only, so both tables are read. A table that cannot be opened
  // yields no lines and simply counts as having no match.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(f, line);  // the column titles
    while (std::getline(f, line)) {
      std::istringstream w(line);
      std::string slot, local, remote, state;
      if (!(w >> slot >> local >> remote >> state)) continue;
      // The port follows the last colon of the local address in hexadecimal: a row whose address
      // ends in ":1F90" matches port 8080.
      size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
      if (strtol(local.c_str() + colon + 1, nullptr, 16) == port) return true;
    }
  }
  return false;
}

long long vmRssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  // atoll skips the padding after the label and stops at the " kB" unit. A process whose status
  // has no such line, a zombie for example, gives -1 just as a missing one does.
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atoll(line.c_str() + 6);
  return -1;
}

std::unique_ptr<BenchCluster> BenchCluster::make(const std::string& outDir, const ClusterOptions& options,
                                                 std::string* error) {
  if (geteuid() != 0) {
    *error = "the master runs as root only: run the benchmarks as root";
    return nullptr;
  }
  e2e::CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
  if (setup.status != 0) {
    *error = "set-up of users and munged failed: " + e2e::tail(setup.out + setup.err, 3);
    return nullptr;
  }
  std::error_code ec;
  // The error code is not tested here because mkdtemp fails in turn when outDir does not exist,
  // and that failure is reported.
  std::filesystem::create_directories(outDir, ec);
  std::string pattern = outDir + "/qvbench.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it gets a writable, terminated copy;
  // afterwards t holds the real path.
  std::vector<char> t(pattern.begin(), pattern.end());
  t.push_back('\0');
  if (mkdtemp(t.data()) == nullptr) {
    *error = "mkdtemp under " + outDir + " failed";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<BenchCluster> b(new BenchCluster);
  // From here b owns the directory: any later return of nullptr destroys b, and the destructor
  // tears down the cluster and deals with top_ as after a normal run.
  b->top_ = t.data();
  // The test user must reach its work directory below this one.
  chmod(b->top_.c_str(), 0755);
  b->host_ = shortHostName();
  e2e::ClusterSpec s;
  s.root = b->top_ + "/cluster";
  s.binDir = QV_BIN_DIR;
  s.templateDir = QV_TEMPLATE_DIR;
  e2e::HostSpec h{b->host_};
  h.runsStartd = options.startd;
  h.maxStarters = options.maxStarters;
  s.hosts = {h};
  s.ports = e2e::ClusterPorts::pickFree();
  s.extra = options.extra;
  b->cluster_ = std::make_unique<e2e::TestCluster>(s);
  b->enterHost_ = options.enterHost;
  b->master_ = options.master;
  b->removeAtEnd_ = options.removeAtEnd;
  if (options.enterHost) {
    // The lambda keeps its own copy of the hook, since options is the caller's and may be gone
    // when a process is started later. The host name is ignored because the cluster has a single
    // host.
    std::function<int()> hook = options.enterHost;
    b->cluster_->setHostEntry([hook](const std::string&) { return hook; });
  }
  if (b->cluster_->create(error) != 0) return nullptr;
  // hostDir() reads the spec through cluster_, so this cannot move above the creation of the
  // cluster.
  b->work_ = b->hostDir() + "/work/bench";
  // create_directories clears ec on success, so a result left from the earlier call cannot cause a
  // failure here.
  std::filesystem::create_directories(b->work_, ec);
  if (ec || chownToUser(b->work_) != 0) {
    *error = "cannot make the work directory " + b->work_;
    return nullptr;
  }
  return b;
}

void discardAtEnd(const std::string& dir) {
  if (!dir.empty()) discarded().push_back(dir);
}

void removeDiscarded(bool leaveToDriver) {
  // Errors go into ec and are dropped, so one directory that cannot be removed does not stop the
  // rest. The list is emptied in either mode, which makes a second call do nothing.
  std::error_code ec;
  if (!leaveToDriver)
    for (const std::string& d : discarded()) std::filesystem::remove_all(d, ec);
  discarded().clear();
}

// Processes are ended before any removal, so no daemon still writes into a tree being deleted.
// Keeping is decided before removeAtEnd_ is looked at, so a kept directory never enters the list
// of discarded ones.
BenchCluster::~BenchCluster() {
  // QV_BENCH_KEEP=1 keeps the directory and its logs for a look at a failure by hand.
  const char* keepVar = getenv("QV_BENCH_KEEP");
  // Only the exact value "1" keeps the directory; "0", "yes" or an empty value do not.
  bool keep = keepVar != nullptr && strcmp(keepVar, "1") == 0;
  if (cluster_) {
    cluster_->keep();  // removed with top_ below, or kept
    std::string left = cluster_->teardown();
    if (!left.empty()) fprintf(stderr, "bench: left behind at teardown (killed):\n%s", left.c_str());
    cluster_.reset();
  }
  if (keep) {
    fprintf(stderr, "bench: kept %s\n", top_.c_str());
    return;
  }
  if (removeAtEnd_) {
    discardAtEnd(top_);
    return;
  }
  std::error_code ec;
  if (!top_.empty()) std::filesystem::remove_all(top_, ec);
}

std::string BenchCluster::hostDir() const { return e2e::hostDir(cluster_->spec(), host_); }

std::string BenchCluster::logTail(const std::string& name, int lines) const {
  return e2e::tail(cluster_->log(host_, name), lines);
}

int BenchCluster::start(std::string* error) {
  // The order matters without a master: the daemons are started in this order, and the first one,
  // the negotiator, supplies the pid whose network is probed.
  std::vector<std::string> daemons = {"Qorva_negotiator", "Qorva_schedd"};
  if (cluster_->spec().hosts[0].runsStartd) daemons.push_back("Qorva_startd");
  // Inside another network the ports cannot be probed from here; a process of the cluster
  // that runs in it tells (the master, or the negotiator without one).
  pid_t inside = 0;
  if (master_) {
    inside = cluster_->startMaster(host_);
    if (inside == 0) {
      *error = "cannot start Qorva_master";
      return -1;
    }
    for (const std::string& d : daemons) {
      if (!cluster_->awaitLog(host_, "MasterLog", d + " started, pid = ", kStartDeadlineMs)) {
        *error = "the master did not start " + d + "; MasterLog ends: " + logTail("MasterLog", 3);
        return -1;
      }
    }
  } else {
    for (const std::string& d : daemons) {
      pid_t pid = cluster_->startDaemon(host_, d);
      if (pid == 0) {
        *error = "cannot start " + d;
        return -1;
      }
      if (inside == 0) inside = pid;
    }
  }
  // (An answer of qvq -x proves nothing: it reports "no job status" when the schedd does not
  // answer yet.)
  auto listening = [&](int port) { return enterHost_ ? listensInNetworkOf(inside, port) : listens(*cluster_, port); };
  const e2e::ClusterPorts& p = cluster_->spec().ports;
  for (const auto& [port, log] :
       {std::pair{p.scheddStream, "SchedLog"}, std::pair{p.negotiatorStream, "NegotiatorLog"}}) {
    // The init-capture copies port because C++17 does not let a lambda capture a structured
    // binding directly.
    if (!e2e::waitFor([&, port = port] { return listening(port); }, kStartDeadlineMs)) {
      *error = std::string("no daemon listens on the port of ") + log + "; it ends: " + logTail(log, 3);
      return -1;
    }
  }
  // An execution machine is ready once its startd has reported and it is listed Idle, as the
  // peer's node is once it is listed idle: a job submitted before would wait for that report.
  if (cluster_->spec().hosts[0].runsStartd) {
    auto idle = [&] {
      e2e::CommandResult st = as("qvstatus", {});
      // The blank after the host name keeps "node1" from matching a line for "node10", and the
      // blanks around Idle make it match as a separate word.
      std::istringstream in(st.out);
      for (std::string line; std::getline(in, line);)
        if (line.rfind(host_ + " ", 0) == 0 && line.find(" Idle ") != std::string::npos) return true;
      return false;
    };
    if (!e2e::waitFor(idle, kStartDeadlineMs)) {
      *error = "qvstatus does not list " + host_ + " Idle; StartLog ends: " + logTail("StartLog", 3);
      return -1;
    }
  }
  return 0;
}

int BenchCluster::writeWorkFile(const std::string& name, const std::string& text) {
  std::string path = work_ + "/" + name;
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing before the test flushes the buffer, so a full disk shows up as a failed stream instead
  // of going unnoticed.
  out.close();
  if (!out) return -1;
  return chownToUser(path);
}

// Relative paths in args resolve against the work directory, so a file made with writeWorkFile()
// can be given by its bare name.
e2e::CommandResult BenchCluster::as(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
  e2e::RunOptions o;
  o.user = kTestUser;
  o.cwd = work_;
  o.env = {"QORVA_CONFIG=" + e2e::configPath(cluster_->spec(), host_)};
  o.enterHost = enterHost_;
  o.timeoutMs = timeoutMs;
  std::vector<std::string> argv = {binDir() + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  return e2e::runCommand(argv, o);
}

// Returns without waiting. The caller has to reap the child, as runTimed() does through
// waitTimed().
pid_t BenchCluster::spawnAs(const std::vector<std::string>& argv, const std::string& outPath) {
  e2e::RunOptions o;
  o.user = kTestUser;
  o.cwd = work_;
  o.env = {"QORVA_CONFIG=" + e2e::configPath(cluster_->spec(), host_)};
  o.enterHost = enterHost_;
  return e2e::spawn(argv, o, outPath);
}

pid_t BenchCluster::spawnRoot(const std::vector<std::string>& argv, const std::string& outPath) {
  e2e::RunOptions o;
  o.cwd = hostDir();
  o.env = {"QORVA_CONFIG=" + e2e::configPath(cluster_->spec(), host_)};
  o.enterHost = enterHost_;
  return e2e::spawn(argv, o, outPath);
}

// Text is added exactly as given, so it must bring its own newline or the next call continues the
// same line.
int BenchCluster::appendAdmin(const std::string& text) {
  std::ofstream out(hostDir() + "/admin", std::ios::app);
  out << text;
  out.close();
  return out ? 0 : -1;
}

int waitTimed(pid_t pid, long long t0, int guardMs, long long* ms) {
  // The waiting thread blocks in waitpid, so the end is seen at once; the watchdog kills the
  // child's session when it outlives the guard.
  Mutex mu;
  CondVar cv{&mu};
  bool done = false, killed = false;
  std::thread guard([&] {
    MutexLock lock(mu);
    // The predicate matters when the child ends before this thread starts waiting: the signal has
    // gone by then, but done is already true and the wait ends at once.
    if (!cv.waitUntilMs(Clock::get(), monotonicMs() + guardMs, [&]() REQUIRES(mu) { return done; })) {
      killed = true;
      // A negative pid addresses the whole process group, so processes started by the child die
      // with it. That in turn releases the waitpid below.
      kill(-pid, SIGKILL);
    }
  });
  int status = 0;
  pid_t got = waitpid(pid, &status, 0);
  *ms = monotonicMs() - t0;
  {
    MutexLock lock(mu);
    // Set under the lock so that the guard cannot test done, miss the change and then sleep until
    // its deadline.
    done = true;
  }
  cv.signalAll();
  // The join must come before killed is read, because the guard thread writes it. *ms was taken
  // earlier, so waiting for the guard is not counted.
  guard.join();
  if (got != pid || killed || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int BenchCluster::runTimed(const std::vector<std::string>& argv, const std::string& outPath, int guardMs,
                           long long* ms) {
  long long t0 = monotonicMs();
  pid_t pid = spawnAs(argv, outPath);
  // *ms is left untouched here, whereas a child that was killed also gives -1 but has its time
  // set.
  if (pid == 0) return -1;
  return waitTimed(pid, t0, guardMs, ms);
}

std::vector<pid_t> BenchCluster::pidsOf(const std::string& exe) const {
  std::vector<pid_t> r;
  for (pid_t p : cluster_->livePids()) {
    char buf[4096];
    // readlink adds no terminator, so the string is built from the returned length. A process that
    // has ended since livePids() gives -1 and is passed over.
    ssize_t n = readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string path(buf, static_cast<size_t>(n));
    // Matches whole file names only: "/b/Qorva_schedd" has 15 characters, the suffix
    // "/Qorva_schedd" 13, so the comparison starts at offset 2. The size test keeps that unsigned
    // subtraction from wrapping for short paths.
    if (path.size() >= exe.size() + 1 && path.compare(path.size() - exe.size() - 1, std::string::npos, "/" + exe) == 0)
      r.push_back(p);
  }
  return r;
}

long long BenchCluster::queuedSteps(bool fromSchedd, std::string* error) {
  std::vector<std::string> args;
  if (fromSchedd) args.push_back("-x");
  e2e::CommandResult q = as("qvq", args);
  std::string cmd = fromSchedd ? "qvq -x" : "qvq";
  if (q.status != 0) {
    *error = cmd + " exited " + std::to_string(q.status) + ": " + e2e::tail(q.out + q.err, 2);
    return -1;
  }
  // An empty queue prints this sentence and no summary, so it has to be tested before the regex or
  // it would count as a failure. As start() notes, -x prints the same while the schedd does not
  // answer yet, so 0 does not prove that the schedd is up.
  if (e2e::contains(q.out, "There is currently no job status to report.")) return 0;
  std::smatch m;
  // Group 1 stands for the start of a line, which puts the count in group 2: "12 job step(s) in
  // queue" gives 12.
  static const std::regex summary("(^|\n)([0-9]+) job step\\(s\\) in queue");
  if (!std::regex_search(q.out, m, summary)) {
    *error = cmd + " printed no summary line: " + e2e::tail(q.out, 2);
    return -1;
  }
  return atoll(m[2].str().c_str());
}

long long BenchCluster::historyRecords() {
  std::string file = hostDir() + "/spool/history";
  // Before the file exists there are no records, which is a count of 0 and not a failure of the
  // printer.
  if (!std::filesystem::exists(file)) return 0;
  e2e::CommandResult h = e2e::runCommand({binDir() + "/qv_history_print", file}, {});
  if (h.status != 0) return -1;
  long long n = 0;
  std::istringstream in(h.out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("job ", 0) == 0) n++;
  return n;
}

}  // namespace bench
