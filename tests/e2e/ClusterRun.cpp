/*
 * Runs a scratch cluster's programs as child processes and observes them from outside. A child is
 * planned by planFor, forked, and turned into the program by execPlan; runCommand waits for its
 * result, while spawn leaves it running. TestCluster records the pids it started per host and
 * learns the rest from logs, mail files and /proc. create must come before any start, since output
 * files go into the log directories it makes. teardown stops what is recorded, hunts for leftovers
 * and decides whether the tree is kept for reading.
 */
#include "tests/e2e/ClusterRun.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using Steady = std::chrono::steady_clock;

// What the child needs, resolved before fork (no name lookups between fork and exec).
struct ChildPlan {
  // argv[0] has to be a path, because execve does not search PATH.
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string userName;
  // Set only when a user was named. Otherwise the child keeps the caller's identity and uid and
  // gid are unused.
  bool drop = false;
  // Runs in the child. A result other than 0 stops it before the program is started.
  std::function<int()> enterHost;
};

// Fills the plan in the parent. It fails only when the named user is unknown.
int planFor(const std::vector<std::string>& argv, const RunOptions& o, ChildPlan* plan) {
  plan->argv = argv;
  plan->enterHost = o.enterHost;
  std::string home = "/";
  if (!o.user.empty()) {
    // The entry lives in storage the library reuses, so what is needed is copied out at once.
    passwd* pw = getpwnam(o.user.c_str());
    if (pw == nullptr) return -1;
    plan->uid = pw->pw_uid;
    plan->gid = pw->pw_gid;
    plan->userName = o.user;
    plan->drop = true;
    home = pw->pw_dir;
  }
  // An explicit directory wins, then the user's home, then "/" when no user is named.
  plan->cwd = o.cwd.empty() ? home : o.cwd;
  std::string user = o.user.empty() ? "root" : o.user;
  // The environment is built from nothing, so the variables of whoever runs the tests do not leak
  // in. What passes through is the sanitizer settings below and the entries the caller lists.
  plan->env = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
               "HOME=" + home,
               "USER=" + user,
               "LOGNAME=" + user,
               "LC_ALL=C",
               "TZ=UTC"};
  // Sanitizer settings pass on, so a sanitized build's daemons report the way its tests do.
  // A setting of the caller's own takes their place.
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const std::string key = std::string(k) + "=";
    bool own = false;
    // The key includes the '=', so only an entry for exactly this variable counts as the caller's
    // own.
    for (const std::string& e : o.env) own = own || e.compare(0, key.size(), key) == 0;
    if (const char* v = getenv(k); v != nullptr && !own) plan->env.push_back(key + v);
  }
  for (const std::string& e : o.env) plan->env.push_back(e);
  return 0;
}

// The child's side of the fork. Each way to fail has its own exit status: 125 entering the host,
// 126 changing user, 124 changing directory, 127 exec. It leaves through _exit, so the parent's
// exit handlers and buffered output are not run twice.
[[noreturn]] void execPlan(ChildPlan& plan, int outFd, int errFd) {
  // The child becomes leader of a new session and process group whose id is its pid. The calls to
  // kill(-pid) further down depend on this.
  setsid();
  // dup2 clears close-on-exec on the copy, so output survives the exec although spawn opens its
  // file with O_CLOEXEC.
  if (outFd >= 0) dup2(outFd, 1);
  if (errFd >= 0) dup2(errFd, 2);
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  // Comes before the change of user, so the host is entered with the caller's privileges.
  if (plan.enterHost && plan.enterHost() != 0) _exit(125);
  if (plan.drop) {
    // The order matters: setting the groups needs root, which setuid gives up for good.
    if (initgroups(plan.userName.c_str(), plan.gid) != 0 || setgid(plan.gid) != 0 || setuid(plan.uid) != 0) _exit(126);
  }
  // Done last, so the path is looked up inside the host and with the rights of the new user.
  if (chdir(plan.cwd.c_str()) != 0) _exit(124);
  std::vector<char*> av, ev;
  // The arrays point into the plan's strings, which therefore must not change before execve. Both
  // arrays have to end in a null pointer.
  for (std::string& a : plan.argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (std::string& e : plan.env) ev.push_back(e.data());
  ev.push_back(nullptr);
  execve(av[0], av.data(), ev.data());
  _exit(127);
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  // readlink adds no terminator, so the length comes from n. A failure, such as a process that has
  // ended or may not be looked at, gives an empty string.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Tests pred at once and then about every 20 ms. Time spent inside pred counts too, so a slow one
// can overrun ms. It stops at the first true, so a pred that reaps a child with waitpid is not
// called again after it succeeded.
bool waitFor(const std::function<bool()>& pred, int ms) {
  auto end = Steady::now() + std::chrono::milliseconds(ms);
  while (Steady::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so ms of 0 still tests once and an event during the final
  // sleep is not missed.
  return pred();
}

// A file that cannot be opened gives an empty string. Reading to the end of the stream also suits
// /proc files, whose reported size is 0.
std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {
// Fields of /proc/<pid>/stat after the command name: state is [0], the parent pid [1].
std::vector<std::string> statFields(pid_t pid) {
  std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> f;
  // The command name may itself hold spaces and parentheses, so the search is for the last one:
  // "12 (a) b) S 1" gives "S" and "1".
  size_t rp = stat.rfind(')');
  if (rp == std::string::npos) return f;
  std::istringstream in(stat.substr(rp + 1));
  for (std::string w; in >> w && f.size() < 2;) f.push_back(w);
  return f;
}
}  // namespace

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::vector<std::string> f = statFields(pid);
  // A zombie still has its /proc entry but runs nothing, so it counts as ended. No fields at all
  // means the process is gone.
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

std::vector<pid_t> childrenNamed(pid_t parent, const std::string& exeName) {
  std::vector<pid_t> kids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return kids;
  while (dirent* e = readdir(d)) {
    // Entries that are not process numbers, such as "self", become 0 and are skipped.
    pid_t p = atoi(e->d_name);
    if (p <= 0) continue;
    std::vector<std::string> f = statFields(p);
    // Only direct children match. A process that ended since the listing has no fields and drops
    // out.
    if (f.size() < 2 || f[0] == "Z" || atoi(f[1].c_str()) != parent) continue;
    // Compares the file name of the running executable, not the command name, which a process can
    // change.
    std::string exe = readLink("/proc/" + std::to_string(p) + "/exe");
    if (std::filesystem::path(exe).filename() == exeName) kids.push_back(p);
  }
  closedir(d);
  return kids;
}

// Lists as "pid path" lines the processes with this real uid in anchor's network namespace. The
// namespace link reads like "net:[number]", so equal text means the same network. An empty result
// also covers an anchor that is gone.
std::string processesOfUserBeside(pid_t anchor, uid_t uid) {
  const std::string ns = readLink("/proc/" + std::to_string(anchor) + "/ns/net");
  std::string found;
  if (anchor <= 0 || ns.empty()) return found;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    pid_t p = atoi(e->d_name);
    if (p <= 0 || !processAlive(p)) continue;
    const std::string dir = "/proc/" + std::to_string(p);
    if (readLink(dir + "/ns/net") != ns) continue;
    std::istringstream status(fileText(dir + "/status"));
    long real = -1;
    // The line looks like "Uid: 1000 1000 1000 1000" and the first number is the real uid. If the
    // process has ended, real stays -1.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Uid:", 0) == 0) real = atol(line.c_str() + 4);
    if (real == static_cast<long>(uid)) found += std::to_string(p) + " " + readLink(dir + "/exe") + "\n";
  }
  closedir(d);
  return found;
}

// The last n lines of text. A final newline ends the last line and does not count as another: for
// "a\nb\nc\n" and n of 2, at moves from 5 to 3 to 1 and the result is "b\nc\n".
std::string tail(const std::string& text, int n) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') at--;
  while (n > 0 && at > 0) {
    size_t nl = text.rfind('\n', at - 1);
    // Fewer than n lines: the whole text is returned.
    if (nl == std::string::npos) {
      at = 0;
      break;
    }
    at = nl;
    n--;
  }
  return text.substr(at == 0 ? 0 : at + 1);
}

std::vector<std::string> rowOf(const std::string& text, const std::string& first) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // The whole first word must match, so "cm" does not find a row for "cm2". The first such row
    // wins.
    if (!words.empty() && words[0] == first) return words;
  }
  return {};
}

CommandResult runCommand(const std::vector<std::string>& argv, const RunOptions& options) {
  CommandResult r;
  ChildPlan plan;
  if (argv.empty() || planFor(argv, options, &plan) != 0) {
    r.err = "cannot run: unknown user " + options.user;
    return r;
  }
  // Output goes to files and not pipes, so a child that writes a lot cannot block while the parent
  // only polls for its end.
  char outName[] = "/tmp/qv_e2e_out.XXXXXX", errName[] = "/tmp/qv_e2e_err.XXXXXX";
  int outFd = mkstemp(outName), errFd = mkstemp(errName);
  if (outFd < 0 || errFd < 0) {
    r.err = std::string("mkstemp: ") + strerror(errno);
    if (outFd >= 0) close(outFd), unlink(outName);
    if (errFd >= 0) close(errFd), unlink(errName);
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) execPlan(plan, outFd, errFd);
  close(outFd);
  close(errFd);
  int status = 0;
  // A failed fork leaves ended false and skips the kill below, so -1 is never used as a pid.
  bool ended = pid > 0 && waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, options.timeoutMs);
  if (pid > 0 && !ended) {
    // The negative pid reaches the whole group that setsid made, so what the command started dies
    // with it. The blocking waitpid then reaps the killed child.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    r.err = "(timed out after " + std::to_string(options.timeoutMs) + " ms)\n";
  }
  // Read only once the child is reaped, so the output it wrote is complete.
  r.out = fileText(outName);
  r.err += fileText(errName);
  unlink(outName);
  unlink(errName);
  // A command that timed out or died by a signal leaves r.status at its initial value.
  if (ended && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// Starts a program and returns without waiting, so the caller has to reap the pid. The result is 0
// when nothing was started. A failed exec is not visible here: the pid is returned and the child
// ends with status 127.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, const std::string& outPath) {
  ChildPlan plan;
  if (argv.empty() || planFor(argv, options, &plan) != 0) return 0;
  // Appending keeps the output of an earlier run when a program is started again on the same host.
  int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  pid_t pid = fork();
  if (pid == 0) execPlan(plan, fd, fd);
  close(fd);
  return pid > 0 ? pid : 0;
}

TestCluster::TestCluster(ClusterSpec spec) : spec_(std::move(spec)) {}

TestCluster::~TestCluster() {
  // Must come before the removal: teardown stops the programs using the tree and sets keep_ when
  // something went wrong.
  if (!tornDown_) teardown();
  if (!keep_) {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which matters in a destructor.
    std::filesystem::remove_all(spec_.root, ec);
  }
}

int TestCluster::create(std::string* error) { return writeCluster(spec_, error); }

// The common base for programs and commands of a host. The configuration path in QORVA_CONFIG is
// also the mark by which livePids and someoneElses recognise this cluster's processes.
RunOptions TestCluster::hostOptions(const std::string& host) const {
  RunOptions o;
  o.env = {"QORVA_CONFIG=" + configPath(spec_, host), "FAKE_MAIL_DIR=" + hostDir(spec_, host) + "/mail"};
  o.env.insert(o.env.end(), spec_.env.begin(), spec_.env.end());
  // Without entry_ the child runs directly in the surroundings of the test process.
  if (entry_) o.enterHost = entry_(host);
  return o;
}

RunOptions TestCluster::daemonOptions(const std::string& host) const {
  RunOptions o = hostOptions(host);
  o.cwd = hostDir(spec_, host);
  // A detached daemon's standard error goes nowhere, so a sanitizer's report goes to a file of
  // the log directory instead, where a broken road's report shows it.
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = getenv(k))
      o.env.push_back(std::string(k) + "=" + v + ":log_path=" + hostDir(spec_, host) + "/log/sanitizer");
  return o;
}

// Started with the test's own identity, since no user is set. A later start on the same host
// replaces the recorded pid, so the earlier master should be stopped first.
pid_t TestCluster::startMaster(const std::string& host) {
  RunOptions o = daemonOptions(host);
  o.cwd = hostDir(spec_, host);
  pid_t pid = spawn({spec_.binDir + "/Qorva_master", "-f"}, o, hostDir(spec_, host) + "/log/master.out");
  if (pid > 0) masters_[host] = pid;
  return pid;
}

pid_t TestCluster::startDaemon(const std::string& host, const std::string& program) {
  RunOptions o = daemonOptions(host);
  o.cwd = hostDir(spec_, host);
  pid_t pid = spawn({spec_.binDir + "/" + program, "-f"}, o, hostDir(spec_, host) + "/log/" + program + ".out");
  // Recorded by host and program together, so one instance of a program per host is tracked.
  if (pid > 0) daemons_[{host, program}] = pid;
  return pid;
}

int TestCluster::stopDaemon(const std::string& host, const std::string& program, int sig, int ms) {
  auto it = daemons_.find({host, program});
  if (it == daemons_.end()) return -1;
  pid_t pid = it->second;
  // The entry goes first, since the pid is reaped below whichever way the wait ends and could then
  // belong to another process.
  daemons_.erase(it);
  kill(pid, sig);
  int status = 0;
  bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // 0 means it ended in time after the signal, whatever its exit status. -1 means it had to be
  // killed, or was not on record.
  return ended ? 0 : -1;
}

// The recorded pid, without a check that it still runs; 0 when the host has no master on record.
pid_t TestCluster::masterPid(const std::string& host) const {
  auto it = masters_.find(host);
  return it == masters_.end() ? 0 : it->second;
}

int TestCluster::stopMaster(const std::string& host, int ms) {
  pid_t pid = masterPid(host);
  // Nothing to stop counts as done, which lets teardown run after a test stopped its masters
  // itself. killMaster reports -1 in the same case.
  if (pid <= 0) return 0;
  kill(pid, SIGTERM);
  int status = 0;
  bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
  if (!ended) {
    // On a timeout the master's whole process group is killed.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  masters_.erase(host);
  return ended ? 0 : -1;
}

// Sends the signal the test chose. On a timeout only the master itself gets SIGKILL, not its
// group, unlike in stopMaster.
int TestCluster::killMaster(const std::string& host, int sig, int ms) {
  pid_t pid = masterPid(host);
  if (pid <= 0) return -1;
  kill(pid, sig);
  int status = 0;
  bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  masters_.erase(host);
  return ended ? 0 : -1;
}

// Sends no signal, only waits. On a timeout the master stays on record, so it can still be stopped
// later. -1 stands for no master, a timeout or a death by signal.
int TestCluster::awaitMasterEnd(const std::string& host, int ms) {
  pid_t pid = masterPid(host);
  int status = 0;
  if (pid <= 0 || !waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms)) return -1;
  masters_.erase(host);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t TestCluster::daemonPid(const std::string& host, const std::string& daemon) const {
  const std::string text = log(host, "MasterLog"), mark = daemon + " started, pid = ";
  // The last mention wins, so after a restart this is the newest pid the master logged. It may
  // have ended since. A daemon never mentioned gives 0.
  size_t at = text.rfind(mark);
  return at == std::string::npos ? 0 : static_cast<pid_t>(atoi(text.c_str() + at + mark.size()));
}

// Counts the master's messages for both ways a daemon can end, by signal and by exit status. Since
// log() reaches back one ".old" file, deaths logged before that are no longer counted.
int TestCluster::restartCount(const std::string& host, const std::string& daemon) const {
  return occurrences(log(host, "MasterLog"), "\"" + daemon + "\" on \"" + host + "\" died due to signal") +
         occurrences(log(host, "MasterLog"), "\"" + daemon + "\" on \"" + host + "\" exited with status");
}

// Runs a built program on the host as the given user and waits for it. An empty cwd means that
// user's home.
CommandResult TestCluster::command(const std::string& host, const std::string& user, const std::string& program,
                                   const std::vector<std::string>& args, const std::string& cwd) {
  RunOptions o = hostOptions(host);
  o.user = user;
  o.cwd = cwd;
  std::vector<std::string> argv = {spec_.binDir + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, o);
}

std::string TestCluster::log(const std::string& host, const std::string& name) const {
  // A busy daemon's log turns over to ".old" at its size limit, perhaps between a write and the
  // next look, so the text is the ".old" and then the live log. A turn-over while they are read
  // renames the ".old" again, and then they are read anew.
  const std::string path = hostDir(spec_, host) + "/log/" + name;
  // Inode and size together identify the ".old" file, and a missing one is {0, 0}. A turn-over
  // between the two reads puts another file under that name, so the marks differ and the loop
  // reads again.
  auto oldMark = [&] {
    struct stat st;
    return stat((path + ".old").c_str(), &st) == 0 ? std::make_pair(st.st_ino, st.st_size)
                                                   : std::make_pair(ino_t{0}, off_t{0});
  };
  for (;;) {
    auto before = oldMark();
    std::string old = fileText(path + ".old");
    std::string live = fileText(path);
    if (oldMark() == before) return old + live;
  }
}

// Searches the whole text, so a piece logged before the call counts at once.
bool TestCluster::awaitLog(const std::string& host, const std::string& name, const std::string& piece, int ms) const {
  return waitFor([&] { return contains(log(host, name), piece); }, ms);
}

std::string TestCluster::logLines(const std::string& host, const std::string& name, const std::string& piece,
                                  int n) const {
  std::istringstream in(log(host, name));
  std::string found;
  for (std::string line; std::getline(in, line);)
    if (contains(line, piece)) found += line + "\n";
  // tail keeps the final newline, so a found text closes with an empty line. No match gives an
  // empty string, which breakReport tests for.
  return tail(found, n) + (found.empty() ? "" : "\n");
}

std::string TestCluster::mailText(const std::string& host) const {
  std::string all;
  // Messages are numbered from 1, and the first missing number ends the loop.
  for (int i = 1; std::filesystem::exists(hostDir(spec_, host) + "/mail/mail." + std::to_string(i)); i++)
    all += fileText(hostDir(spec_, host) + "/mail/mail." + std::to_string(i)) + "\n";
  return all;
}

// Finds this cluster's processes by their environment or their working directory. The second test
// catches a process whose environment no longer holds the mark or cannot be read.
std::vector<pid_t> TestCluster::livePids() const {
  std::vector<pid_t> pids;
  std::vector<std::string> marks;
  for (const HostSpec& h : spec_.hosts) marks.push_back("QORVA_CONFIG=" + configPath(spec_, h.name));
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    pid_t p = atoi(e->d_name);
    // The test process itself is left out, or a test working inside the tree would be killed by
    // teardown.
    if (p <= 0 || p == getpid()) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string stat = fileText(base + "/stat");
    size_t rp = stat.rfind(')');
    // The state letter stands two places after the last ')', behind a space.
    if (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z') continue;  // a zombie is gone
    std::string env = fileText(base + "/environ");
    bool ours = false;
    // Entries in environ end in a null byte. Including it in the search keeps a longer path with
    // the same beginning from matching.
    for (const std::string& m : marks) ours = ours || env.find(m + '\0') != std::string::npos;
    std::string cwd = readLink(base + "/cwd");
    // The slash keeps a neighbour apart: a root of "/tmp/c" must not claim "/tmp/c2".
    ours = ours || cwd == spec_.root || cwd.rfind(spec_.root + "/", 0) == 0;
    if (ours) pids.push_back(p);
  }
  closedir(d);
  return pids;
}

namespace {

// The processes holding the socket with this inode.
std::vector<pid_t> socketOwners(const std::string& inode) {
  std::vector<pid_t> owners;
  // The form in which the links in a process's fd directory name a socket.
  const std::string target = "socket:[" + inode + "]";
  DIR* d = opendir("/proc");
  if (d == nullptr) return owners;
  while (dirent* e = readdir(d)) {
    pid_t p = atoi(e->d_name);
    if (p <= 0) continue;
    std::string fds = std::string("/proc/") + e->d_name + "/fd";
    DIR* f = opendir(fds.c_str());
    // Descriptors that may not be read are skipped, so an empty result means no owner was found,
    // not that there is none.
    if (f == nullptr) continue;
    while (dirent* fe = readdir(f)) {
      if (fe->d_name[0] == '.') continue;
      if (readLink(fds + "/" + fe->d_name) == target) {
        owners.push_back(p);
        // One match is enough, so a process with several copies of the socket is listed once.
        break;
      }
    }
    closedir(f);
  }
  closedir(d);
  return owners;
}

// A TCP socket of this network whose local port is one of ports: its port, its state (the
// kernel's hex code, 0A for a listener) and its inode.
struct PortSocket {
  int port;
  std::string state, inode;
};

std::vector<PortSocket> socketsOnPorts(const std::set<int>& ports) {
  std::vector<PortSocket> found;
  // These tables show the network namespace of the test process itself. A listener on an IPv6
  // socket appears only in the second.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(fileText(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080.
      int port = static_cast<int>(strtol(local.c_str() + colon + 1, nullptr, 16));
      if (ports.count(port) != 0) found.push_back({port, state, inode});
    }
  }
  return found;
}

}  // namespace

// True only on positive evidence. A process with neither a QORVA_CONFIG nor a "_test" executable
// counts as this cluster's, so a doubtful listener is reported.
bool TestCluster::someoneElses(pid_t p) const {
  // Another cluster's program carries that cluster's configuration; a unit test's own listener
  // is the test binary.
  std::string base = "/proc/" + std::to_string(p);
  std::istringstream env(fileText(base + "/environ"));
  const std::string key = "QORVA_CONFIG=";
  for (std::string var; std::getline(env, var, '\0');) {
    if (var.rfind(key, 0) != 0) continue;
    // A path of one of this cluster's hosts settles it as ours; any other value means another
    // cluster.
    for (const HostSpec& h : spec_.hosts)
      if (var.substr(key.size()) == configPath(spec_, h.name)) return false;
    return true;
  }
  std::string exe = readLink(base + "/exe");
  return exe.size() > 5 && exe.compare(exe.size() - 5, 5, "_test") == 0;
}

std::vector<int> TestCluster::busyPorts() const {
  const ClusterPorts& p = spec_.ports;
  // Only the stream ports: the two datagram ports have no entry in the TCP tables.
  const std::set<int> ours = {p.masterStream, p.negotiatorStream, p.negotiatorCollector,
                              p.scheddStream, p.scheddStatus,     p.startdStream};
  // The listening sockets of this network (state 0A), not every socket bound to the port: a
  // connection's local end or one in TIME_WAIT is nobody listening. The ports are picked at
  // random, so once this cluster has let one go another test may listen on it: a socket held
  // only by someone else's processes is not this cluster's.
  std::set<int> busy;
  for (const PortSocket& k : socketsOnPorts(ours)) {
    if (k.state != "0A") continue;
    std::vector<pid_t> owners = socketOwners(k.inode);
    // A socket without a known owner counts as busy. With owners, a single one not recognised as
    // someone else's is enough to keep it busy.
    bool elsewhere = !owners.empty();
    for (pid_t o : owners) elsewhere = elsewhere && someoneElses(o);
    if (!elsewhere) busy.insert(k.port);
  }
  return {busy.begin(), busy.end()};
}

// Tries the connection in a forked child, because entering a host changes the process that does
// it. The exit status carries the answer: 0 connected, 1 refused on each address, 2 host not
// entered, 3 name not resolved.
bool TestCluster::portAccepts(const std::string& host, int port) const {
  RunOptions o = hostOptions(host);
  const std::string service = std::to_string(port);
  pid_t pid = fork();
  if (pid == 0) {
    // In the child: inside the host (its network and its hosts file), connect as a command
    // of that host would.
    if (o.enterHost && o.enterHost() != 0) _exit(2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) _exit(3);
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      // One address that accepts is enough. Leaving the process closes the socket.
      if (s >= 0 && connect(s, a->ai_addr, a->ai_addrlen) == 0) _exit(0);
      if (s >= 0) close(s);
    }
    _exit(1);
  }
  if (pid < 0) return false;
  int status = 0;
  // Bounds a connect or name lookup that hangs. After 10 seconds the child is killed and the port
  // counts as not accepting.
  if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool TestCluster::awaitPort(const std::string& host, int port, int ms) const {
  // Each look forks a child that may take up to 10 seconds, so the wait can run past ms.
  return waitFor([&] { return portAccepts(host, port); }, ms);
}

// Polls qvstatus until the machine's row has "Idle" as its fifth word. *last is overwritten on
// every try, so after a timeout it shows the final output. It must not be null.
bool TestCluster::awaitMachineIdle(const std::string& host, const std::string& user, const std::string& machine, int ms,
                                   std::string* last) {
  return waitFor(
      [&] {
        CommandResult st = command(host, user, "qvstatus", {});
        *last = st.out + st.err;
        std::vector<std::string> row = rowOf(st.out, machine);
        // The size test guards row[4], since rowOf returns an empty row for a machine not listed
        // yet.
        return st.status == 0 && row.size() >= 5 && row[4] == "Idle";
      },
      ms);
}

// Ends the cluster and returns one line for each thing that did not go as it should; an empty
// string means a proper end. Masters go first, then daemons started on their own, then whatever
// livePids still finds.
std::string TestCluster::teardown() {
  tornDown_ = true;
  std::string left;
  std::vector<std::string> hosts;
  // The names are copied because stopMaster erases from masters_, which would break a loop over
  // the map itself. The daemons below are handled the same way.
  for (const auto& [h, pid] : masters_) hosts.push_back(h);
  for (const std::string& h : hosts)
    if (stopMaster(h) != 0) left += "master of " + h + " did not end on SIGTERM\n";
  std::vector<std::pair<std::string, std::string>> alone;
  for (const auto& [key, pid] : daemons_) alone.push_back(key);
  for (const auto& [h, program] : alone)
    if (stopDaemon(h, program) != 0) left += program + " of " + h + " did not end on SIGTERM\n";
  // Daemons end after their master; give them the deadline, then whatever is left is a fault.
  waitFor([&] { return livePids().empty(); }, 15000);
  // Looked up afresh after the wait, so only processes that outlived the deadline are reported and
  // killed.
  for (pid_t p : livePids()) {
    left += "left running: pid " + std::to_string(p) + " " + readLink("/proc/" + std::to_string(p) + "/exe") + "\n";
    kill(p, SIGKILL);
  }
  // Skipped when hosts are entered through entry_, since busyPorts sees only the test process's
  // own network.
  if (!entry_) {
    waitFor([&] { return busyPorts().empty(); }, 5000);
    for (int port : busyPorts()) left += "port " + std::to_string(port) + " still listened on\n";
  }
  // Keeps the destructor from deleting the logs that explain the fault.
  if (!left.empty()) keep_ = true;
  return left;
}

// Gathers what a failed test needs to print: the chosen log's end, the daemon deaths and sanitizer
// reports of every host, and port holders if the master complained. It only reads, so it can be
// called while the cluster runs.
std::string TestCluster::breakReport(const std::string& host, const std::string& stage,
                                     const std::string& logName) const {
  std::string r = "road breaks at: " + stage + " (host " + host + ")\n";
  if (!logName.empty()) r += "last lines of " + logName + ":\n" + tail(log(host, logName), 15) + "\n";
  for (const HostSpec& h : spec_.hosts) {
    const std::string dir = hostDir(spec_, h.name) + "/log";
    std::string deaths =
        logLines(h.name, "MasterLog", "died due to signal") + logLines(h.name, "MasterLog", "exited with status");
    if (!deaths.empty()) r += "daemons that ended on " + h.name + ":\n" + deaths;
    std::error_code ec;
    // With the error_code a missing log directory gives an empty loop and no exception.
    for (const auto& f : std::filesystem::directory_iterator(dir, ec))
      if (f.path().filename().string().rfind("sanitizer", 0) == 0)
        r += "sanitizer report " + f.path().string() + ":\n" + fileText(f.path().string()).substr(0, 6000) + "\n";
  }
  // A master that found a port of its daemons taken says so on its output: name who holds them
  // now, since a port picked for this cluster should be nobody else's.
  const std::string masterOut = fileText(hostDir(spec_, host) + "/log/master.out");
  if (!entry_ && contains(masterOut, "is already running on this machine")) {
    r += "master.out:\n" + masterOut;
    const std::vector<int> all = spec_.ports.all();
    // Sockets in any state are listed here, not just listeners, since a connection's local end can
    // also keep a daemon from binding.
    for (const PortSocket& k : socketsOnPorts({all.begin(), all.end()})) {
      r += "port " + std::to_string(k.port) + " state " + k.state + " held by:";
      for (pid_t o : socketOwners(k.inode))
        r += " " + std::to_string(o) + " " + readLink("/proc/" + std::to_string(o) + "/exe");
      r += "\n";
    }
  }
  r += "logs kept in " + hostDir(spec_, host) + "/log\n";
  return r;
}

}  // namespace e2e
