// End to end: the real Qorva_master, run as root from a scratch directory with its own
// configuration, ports and directories, managing stand-in daemons (qv_fake_daemon), mailing
// through a recording mail program (qv_mail_recorder) and steered by a MUNGE-authenticated
// control client (qv_ctl_client).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/Ack.h"
#include "tests/common/ChildEnvironment.h"
#include "tests/common/FreePort.h"
#include "tests/support/TextChecks.h"

namespace {

using Steady = std::chrono::steady_clock;
const std::string kBin = QV_BIN_DIR;
// An upper bound in milliseconds, not a delay: a wait ends as soon as its condition holds.
constexpr int kDeadlineMs = 20000;

// A file that does not exist reads as "". The helpers below rely on this when they poll logs and
// event files that a process has yet to create.
std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using qv_test::countOf;
using qv_test::has;

// Polls pred until it holds or the deadline passes.
bool waitFor(const std::function<bool()>& pred, int ms = kDeadlineMs) {
  auto end = Steady::now() + std::chrono::milliseconds(ms);
  while (Steady::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return pred();
}

using qv_test::freePort;

// The pids of this process's children (the test is a subreaper, so detached masters and
// orphaned stand-ins come back to it).
std::set<pid_t> childPids() {
  // The kernel lists children per thread, so the lists of all threads of this process are joined.
  // Without /proc the set is empty.
  std::set<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(fileText(std::string("/proc/self/task/") + e->d_name + "/children"));
    pid_t p;
    while (in >> p) out.insert(p);
  }
  closedir(d);
  return out;
}

// The kernel keeps at most 15 characters of this name. "Qorva_master" fits, but "Qorva_negotiator"
// has 16 and would come back cut short. A process that is gone gives "".
std::string commOf(pid_t p) {
  std::string c = fileText("/proc/" + std::to_string(p) + "/comm");
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

struct Start {
  pid_t pid = 0;
  std::string argv;
  std::string exe;
};

class MasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, so dir_ stays empty and TearDown has nothing to undo.
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    // Orphaned descendants are then handed to this process instead of init. Without it a detached
    // master could be neither found among the children nor waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char t[] = "/tmp/qv_master_test.XXXXXX";
    // mkdtemp writes the final name into t. dir_ is set only after it succeeded, so TearDown never
    // removes a directory that was not made here.
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    for (const char* d : {"comm", "log", "bin", "fake", "mail"}) mkdir((dir_ + "/" + d).c_str(), 0755);
    // The communication directory must be private: owned by root, writable by nobody else.
    chmod((dir_ + "/comm").c_str(), 0755);
    // One program plays all five roles under different link names. The path that was executed
    // shows up in the "exe" field of its start events.
    for (const char* n : {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd", "Qorva_starter", "Qorva_kbdd"})
      symlink((kBin + "/qv_fake_daemon").c_str(), bin(n).c_str());
    write("admin", "localhost: type = machine\n");
    masterPort_ = freePort();
    // The baseline that tests modify. This machine is the only entry of the central manager list,
    // which makes it the primary. "scfg" comes back as the schedd's "-C" argument, and the
    // obituary length of 5 decides how many log lines a death mail quotes.
    cfg_ = {
        {"ADMIN_FILE", dir_ + "/admin"},
        {"LOCAL_MACHINE", "localhost"},
        {"ADMIN_ACCOUNT", "root"},
        {"QORVA_ADMIN", "root"},
        {"CENTRAL_MANAGER_LIST", "localhost"},
        {"LOG", dir_ + "/log"},
        {"COMM", dir_ + "/comm"},
        {"MASTER", kBin + "/Qorva_master"},
        {"MASTER_LOG", log("MasterLog")},
        {"NEGOTIATOR", bin("Qorva_negotiator")},
        {"NEGOTIATOR_LOG", log("NegotiatorLog")},
        {"SCHEDD", bin("Qorva_schedd")},
        {"SCHEDD_LOG", log("ScheddLog")},
        {"SCHEDD_CONFIG_NAME", "scfg"},
        {"STARTD", bin("Qorva_startd")},
        {"STARTD_LOG", log("StartdLog")},
        {"STARTER", bin("Qorva_starter")},
        {"STARTER_LOG", log("StarterLog")},
        {"KBDD", bin("Qorva_kbdd")},
        {"KBDD_LOG", log("KbddLog")},
        {"MASTER_STREAM_PORT", std::to_string(masterPort_)},
        {"MASTER_DGRAM_PORT", std::to_string(freePort())},
        {"STARTD_STREAM_PORT", std::to_string(freePort())},
        {"SCHEDD_STREAM_PORT", std::to_string(freePort())},
        {"NEGOTIATOR_STREAM_PORT", std::to_string(freePort())},
        {"MAIL_PROGRAM", kBin + "/qv_mail_recorder"},
        {"RESTARTS_PER_HOUR", "5"},
        {"OBITUARY_LOG_LENGTH", "5"},
    };
    writeConfig();
  }

  void TearDown() override {
    if (dir_.empty()) return;
    // Whatever still runs (masters, detached masters, orphaned stand-ins) is ours: end it.
    for (int round = 0; round < 20; round++) {
      // Killing a master orphans its daemons, which become children of this process and turn up in
      // the next round. One pass would therefore not be enough.
      std::set<pid_t> kids = childPids();
      if (kids.empty()) break;
      // A killed child keeps its pid until it is waited for, so no pid in this set can have passed
      // to another process before the second loop.
      for (pid_t p : kids) kill(p, SIGKILL);
      for (pid_t p : kids) waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    // With ec given, a failed removal does not throw out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  std::string bin(const std::string& n) const { return dir_ + "/bin/" + n; }
  std::string log(const std::string& n) const { return dir_ + "/log/" + n; }
  // Replaces the whole file. The temporary stream is closed before the function returns, so a
  // process started or signalled afterwards reads the complete text.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }
  // A key set to "" is still written, as "KEY = ", which is how tests produce a keyword that is
  // present but empty. A running master sees a change only once it is told to read its
  // configuration again.
  void writeConfig() const {
    std::string text;
    for (auto& [k, v] : cfg_) text += k + " = " + v + "\n";
    write("Qorva_config", text);
  }
  void control(const std::string& daemon, const std::string& orders) const {
    std::ofstream(dir_ + "/fake/" + daemon + ".control", std::ios::trunc) << orders;
  }

  // The identity the master is started with. Both ids 0 means that the child changes nothing and
  // stays root.
  struct RunAs {
    uid_t ruid = 0, euid = 0;
  };

  // Starts Qorva_master with args; its standard output and error go to the file "out".
  pid_t start(std::vector<std::string> args, std::vector<std::string> env = {}, RunAs as = RunAs{0, 0}) {
    std::string out = dir_ + "/out";
    // Everything the child needs is made before the fork (ChildEnvironment says why).
    ChildEnvironment vars;
    vars.set("QORVA_CONFIG", dir_ + "/Qorva_config");
    vars.set("FAKE_DAEMON_DIR", dir_ + "/fake");
    vars.set("FAKE_MAIL_DIR", dir_ + "/mail");
    // The environment of the test run could hold these variables, and the master would refuse to
    // start because of them. They are removed here so that only a test's own env can set them.
    vars.unset("MALLOCTYPE");
    vars.unset("QV_MALLOCTYPE");
    vars.unset("LDR_CNTRL");
    for (const std::string& e : env) vars.put(e);
    // Taken after the last change to vars, because the child uses this pointer as it stands.
    char** envp = vars.data();
    std::vector<char*> av;
    static std::string name = "Qorva_master";
    av.push_back(name.data());
    for (std::string& a : args) av.push_back(a.data());
    // execve finds the end of the argument list by this null pointer.
    av.push_back(nullptr);
    const std::string exe = kBin + "/Qorva_master";
    pid_t pid = fork();
    if (pid == 0) {
      // Output is appended, so several masters started by one test write into the same file. A
      // test that must judge one run alone removes "out" first.
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      if (as.ruid != 0 || as.euid != 0) {
        // The groups go first, because the process loses the right to change them once its
        // effective user is no longer root.
        setgroups(0, nullptr);
        // With ruid 65534 and euid 0 the child executes the master as a set-user-id root program
        // would run for an ordinary user. Status 126 means that the identity could not be taken
        // on.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(as.ruid, as.euid, 0) != 0) _exit(126);
      }
      execve(exe.c_str(), av.data(), envp);
      // Reached only when execve failed. 127 and 126 differ from the 0 and 1 that the tests expect
      // of a master.
      _exit(127);
    }
    return pid;
  }

  // The exit status of pid (-1 for a signal or the deadline).
  int awaitExit(pid_t pid, int ms = kDeadlineMs) {
    int status = 0;
    pid_t r = 0;
    // WNOHANG keeps the deadline in force while the process runs. Success reaps the child, so a
    // pid can be awaited successfully only once. After a time-out the process is left running for
    // TearDown to end.
    waitFor([&] { return (r = waitpid(pid, &status, WNOHANG)) == pid; }, ms);
    if (r != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string out() const { return fileText(dir_ + "/out"); }
  std::string masterLog() const { return fileText(log("MasterLog")); }
  std::string everything() const { return out() + masterLog(); }
  // Searches the standard output and the log together, because a message may go to either,
  // depending on how far the start has come and on the options.
  bool logHas(const std::string& piece) const { return has(everything(), piece); }
  bool awaitLog(const std::string& piece, int ms = kDeadlineMs) const {
    return waitFor([&] { return logHas(piece); }, ms);
  }

  std::vector<std::string> events(const std::string& daemon) const {
    std::vector<std::string> lines;
    std::istringstream in(fileText(dir_ + "/fake/" + daemon + ".events"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Splits lines of the form "start pid=7 argv=a|-f exe=/x". The offsets 4, 6 and 5 are the
  // lengths of "pid=", " argv=" and " exe=", so this line gives 7, "a|-f" and "/x". Lines of other
  // kinds are skipped, and the order is that of the starts.
  std::vector<Start> starts(const std::string& daemon) const {
    std::vector<Start> s;
    for (const std::string& l : events(daemon)) {
      if (l.rfind("start ", 0) != 0) continue;
      Start st;
      st.pid = atoi(l.c_str() + l.find("pid=") + 4);
      size_t a = l.find(" argv=") + 6, e = l.find(" exe=");
      st.argv = l.substr(a, e - a);
      st.exe = l.substr(e + 5);
      s.push_back(st);
    }
    return s;
  }
  int countEvent(const std::string& daemon, const std::string& line) const {
    int n = 0;
    // Compares whole lines. A search for a piece would count "signal 15" as a "signal 1", and the
    // tests tell a reconfiguration from a stop by exactly these two.
    for (const std::string& l : events(daemon)) n += l == line;
    return n;
  }
  bool awaitStarts(const std::string& daemon, size_t n) const {
    // Counts the starts since the event file was created, across restarts and across masters of
    // the same test.
    return waitFor([&] { return starts(daemon).size() >= n; });
  }
  bool awaitEvent(const std::string& daemon, const std::string& line, int n = 1) const {
    return waitFor([&] { return countEvent(daemon, line) >= n; });
  }
  // The three default daemons run and reached the master's port.
  void awaitRunning() {
    for (const char* d : {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd"})
      ASSERT_TRUE(awaitEvent(d, "connect ok")) << d << "\n" << everything();
  }
  bool anyDaemonStarted() const {
    for (const char* d : {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd", "Qorva_kbdd"})
      if (!starts(d).empty()) return true;
    return false;
  }

  // The recorder numbers its files from 1, and reading stops at the first missing number. The
  // vector therefore holds the mails in the order of their numbers, ms[0] being the first.
  std::vector<std::string> mails() const {
    std::vector<std::string> m;
    for (int i = 1; std::filesystem::exists(dir_ + "/mail/mail." + std::to_string(i)); i++)
      m.push_back(fileText(dir_ + "/mail/mail." + std::to_string(i)));
    return m;
  }

  // Runs the control client; its output ("reply N" or "noreply"). mode: "" a control command,
  // "bad" undecodable parameters, "raw" transaction number code with an empty record.
  std::string ctl(int code, const std::string& user = "", const std::string& mode = "",
                  const std::string& classes = "") {
    std::string cmd = kBin + "/qv_ctl_client " + (user.empty() ? "" : "-u " + user + " ") +
                      (classes.empty() ? "" : "-c " + classes + " ") + "127.0.0.1 " + std::to_string(masterPort_) +
                      " " + std::to_string(code) + (mode.empty() ? "" : " " + mode);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[128] = {0};
    // Only the first line of the client's output is kept. "" means that it printed nothing or
    // could not be run, which differs from its own "noreply".
    std::string r = fgets(buf, sizeof buf, p) ? buf : "";
    // Waits for the client to end, so two calls in a row never overlap.
    pclose(p);
    if (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  }

  // A detached master that came back to this (subreaper) process; 0 when none.
  pid_t findDetachedMaster(pid_t other = 0) {
    // A launcher is a child with the same process name. It must have been reaped before this call,
    // or be passed as other, so that it is not mistaken for the detached master.
    pid_t found = 0;
    waitFor([&] {
      for (pid_t p : childPids())
        if (p != other && commOf(p) == "Qorva_master") found = p;
      return found != 0;
    });
    return found;
  }

  // Empty until the scratch directory exists, which TearDown takes as the sign that there is
  // nothing to clear away.
  std::string dir_;
  int masterPort_ = 0;
  // The configuration as keyword and value. Changing it has no effect until writeConfig() puts it
  // into the file.
  std::map<std::string, std::string> cfg_;
};

// The end of the version line with its line feed. Tests match it exactly, so the blanks count.
const char* const kVersionTail = "  131\n";
const char* const kUsage = "Usage: Qorva_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]";

// ---- start-up -----------------------------------------------------------------------------------

TEST_F(MasterTest, VersionOptionNeedsNoConfiguration) {
  // With the file gone, status 0 and a single line of output show that "-v" is answered before the
  // configuration is needed.
  unlink((dir_ + "/Qorva_config").c_str());
  EXPECT_EQ(awaitExit(start({"-f", "-v"})), 0);
  std::string o = out();
  EXPECT_EQ(o.rfind("Qorva_master     ", 0), 0u) << o;
  EXPECT_EQ(countOf(o, "\n"), 1) << o;
  EXPECT_GE(o.size(), strlen(kVersionTail));
  EXPECT_EQ(o.substr(o.size() - strlen(kVersionTail)), kVersionTail) << o;
}

TEST_F(MasterTest, RefusedCommandLinesPrintTheUsageLine) {
  // Each line begins with "-f" and has a second word, which is used to name the row in messages.
  // The first line holds valid letters only and is refused for its length.
  const std::vector<std::vector<std::string>> rows = {
      {"-f", "-n", "-t", "-d", "-q", "-f"}, {"-f", "word"}, {"-f", "-x"}};
  for (const auto& r : rows) {
    // Output is appended between runs, so without this the usage line of an earlier row would
    // satisfy the check.
    unlink((dir_ + "/out").c_str());
    EXPECT_EQ(awaitExit(start(r)), 1) << r[1];
    EXPECT_TRUE(has(out(), kUsage)) << r[1] << ": " << out();
  }
  EXPECT_FALSE(anyDaemonStarted());
}

TEST_F(MasterTest, RefusesEveryoneButTheRealRootBeforeReadingTheConfiguration) {
  // The second row has the effective user root but another real user, and must be refused too. The
  // test account is added only where the machine has it.
  std::vector<RunAs> rows = {{65534, 65534}, {65534, 0}};
  if (const passwd* pw = getpwnam("qvtest")) rows.push_back({pw->pw_uid, pw->pw_uid});
  for (const RunAs& r : rows) {
    EXPECT_EQ(awaitExit(start({"-f"}, {}, r)), 1) << r.ruid << "/" << r.euid;
    // The log's path comes from the configuration, so a missing log shows that the refusal came
    // first.
    EXPECT_FALSE(std::filesystem::exists(log("MasterLog")));
  }
  EXPECT_TRUE(has(out(), "The Qorva_master binary must be owned by root")) << out();
  EXPECT_FALSE(anyDaemonStarted());
}

TEST_F(MasterTest, StartsEachDaemonWithItsArgumentsAndStopsAllOnSigterm) {
  // The group-services monitor has a slot but never runs, whatever the configuration says.
  symlink((kBin + "/qv_fake_daemon").c_str(), bin("Qorva_gsmonitor").c_str());
  // Everything that would make this daemon run is configured, so its missing start below cannot
  // come from an incomplete set-up.
  cfg_["GSMONITOR"] = bin("Qorva_gsmonitor");
  cfg_["GSMONITOR_LOG"] = log("GsmonitorLog");
  cfg_["GSMONITOR_RUNS_HERE"] = "true";
  writeConfig();
  pid_t m = start({"-foo"});  // "-foo" acts as -f
  awaitRunning();
  std::string comm = dir_ + "/comm";
  // "-C" appears for the schedd only, because SCHEDD_CONFIG_NAME is the one configuration name in
  // the baseline.
  EXPECT_EQ(starts("Qorva_negotiator")[0].argv, "Qorva_negotiator|-f|-c|" + comm);
  EXPECT_EQ(starts("Qorva_schedd")[0].argv, "Qorva_schedd|-f|-c|" + comm + "|-C|scfg");
  EXPECT_EQ(starts("Qorva_startd")[0].argv, "Qorva_startd|-f|-c|" + comm);
  EXPECT_EQ(starts("Qorva_schedd")[0].exe, bin("Qorva_schedd"));
  EXPECT_TRUE(starts("Qorva_kbdd").empty());  // not configured to run here
  EXPECT_TRUE(starts("Qorva_gsmonitor").empty());
  // No daemon inherits the master's listeners or any other descriptor of it.
  for (const char* d : {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd"})
    EXPECT_EQ(countEvent(d, "fds none"), 1) << d << "\n" << fileText(dir_ + "/fake/" + d + ".events");
  for (const char* d : {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd"})
    EXPECT_TRUE(awaitLog(std::string(d) + " started, pid = " + std::to_string(starts(d)[0].pid))) << d;
  std::string o = out();
  EXPECT_EQ(o.rfind("Qorva_master     ", 0), 0u) << o;
  EXPECT_TRUE(has(o, "  131\nCentralManager = localhost\n")) << o;

  ASSERT_EQ(kill(m, SIGTERM), 0);
  // The master ends only after its daemons have ended, so the stop signals can be counted below
  // without another wait.
  EXPECT_EQ(awaitExit(m), 0) << everything();
  EXPECT_TRUE(logHas("Received SIGTERM, shutting down master..."));
  for (const char* d : {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd"})
    EXPECT_EQ(countEvent(d, "signal 15"), 1) << d;
}

TEST_F(MasterTest, QuietAndStartdDebugOptions) {
  // The keyword is present but empty, and the expected argument vector shows that this adds no
  // "-C".
  cfg_["STARTD_CONFIG_NAME"] = "";
  writeConfig();
  pid_t m = start({"-f", "-q", "-d"});
  awaitRunning();
  EXPECT_EQ(starts("Qorva_startd")[0].argv, "Qorva_startd|-f|-d|-c|" + dir_ + "/comm");
  // Quiet drops both parts of the start-up text, the version line and the central manager line.
  EXPECT_FALSE(has(out(), "CentralManager =")) << out();
  EXPECT_FALSE(has(out(), kVersionTail)) << out();
  kill(m, SIGQUIT);
  EXPECT_EQ(awaitExit(m), 0);
  EXPECT_TRUE(logHas("Received SIGQUIT, shutting down master..."));
}

TEST_F(MasterTest, NoDaemonsOptionStartsNothingAndStillStops) {
  pid_t m = start({"-f", "-n"});
  // The line for the schedd shows that the start sequence got as far as the daemons. Only then do
  // the checks for missing output and missing starts mean anything.
  ASSERT_TRUE(awaitLog("NOT Starting \"" + bin("Qorva_schedd") + "\" because the -n option was specified."))
      << everything();
  EXPECT_TRUE(out().empty()) << out();
  EXPECT_FALSE(anyDaemonStarted());
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);
}

TEST_F(MasterTest, RestartOptionPrintsNothingAndProbesNoPort) {
  // The schedd's port is busy: a probing start would refuse; a restarted master does not probe.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address is the wildcard address, so the port is taken on every local address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(cfg_["SCHEDD_STREAM_PORT"])));
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(s, 1);
  pid_t m = start({"-f", "-r"});
  awaitRunning();
  close(s);
  EXPECT_TRUE(out().empty()) << out();
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);
}

// The configured budget and heartbeat values as the running master derives them.
TEST_F(MasterTest, TimerPeriodsFromTheConfiguration) {
  // The first row uses all defaults: 300 s, and 6 * 300 = 1800 s. In the third, 500 is lowered to
  // 120 and 3600000 / 120 gives 30000 ms, while the alternate's timer runs at 3 * 60 = 180 s. The
  // last row is neither primary nor alternate and keeps 0.
  struct Row {
    const char* perHour;
    const char* heartbeat;
    const char* timeout;
    const char* cmList;
    std::vector<std::string> expect;
  } rows[] = {
      {"0",
       "0",
       "0",
       "localhost",
       {"Restart interval = 32767 ms", "CM heartbeat = 300 s, CM timeout = 1800 s, cmrInterval = 300 s"}},
      {"1",
       "60",
       "3",
       "localhost",
       {"Restart interval = 3600000 ms", "CM heartbeat = 60 s, CM timeout = 180 s, cmrInterval = 60 s"}},
      {"500",
       "60",
       "3",
       "elsewhere localhost",  // an alternate checks on the primary once per time-out
       {"Reduced RESTARTS_PER_HOUR to 120", "Restart interval = 30000 ms",
        "CM heartbeat = 60 s, CM timeout = 180 s, cmrInterval = 180 s", "localhost is an alternate CM machine",
        "Adding machine elsewhere to cmr_list", "Adding machine localhost to cmr_list"}},
      {"12",
       "60",
       "3",
       "elsewhere other",  // no candidate: the timer stays stopped
       {"CM heartbeat = 60 s, CM timeout = 180 s, cmrInterval = 0 s"}},
  };
  auto base = cfg_;
  for (const Row& r : rows) {
    cfg_ = base;
    cfg_["RESTARTS_PER_HOUR"] = r.perHour;
    cfg_["CENTRAL_MANAGER_HEARTBEAT_INTERVAL"] = r.heartbeat;
    cfg_["CENTRAL_MANAGER_TIMEOUT"] = r.timeout;
    cfg_["CENTRAL_MANAGER_LIST"] = r.cmList;
    writeConfig();
    // The log is appended to, so a line left by the row before could satisfy this row's
    // expectations.
    unlink(log("MasterLog").c_str());
    pid_t m = start({"-f", "-n"});
    // The derived values are checked right after this wait and without waiting themselves, so the
    // master must log them before it reaches the daemons.
    ASSERT_TRUE(awaitLog("because the -n option was specified.")) << r.perHour << "\n" << everything();
    for (const std::string& l : r.expect) EXPECT_TRUE(logHas(l)) << r.perHour << ": " << l << "\n" << masterLog();
    // Checked in both directions: the three rows below the cap must not report a reduction.
    EXPECT_EQ(logHas("Reduced RESTARTS_PER_HOUR"), std::string(r.perHour) == "500") << r.perHour;
    kill(m, SIGTERM);
    EXPECT_EQ(awaitExit(m), 0) << r.perHour;
  }
}

TEST_F(MasterTest, LauncherEndsWithTheStartOrTheRefusal) {
  // Without "-f" the started process is only the launcher. Its end with status 0 says that the
  // detached master is up.
  pid_t launcher = start({});
  EXPECT_EQ(awaitExit(launcher), 0) << everything();
  awaitRunning();
  pid_t m = findDetachedMaster();
  ASSERT_GT(m, 0);
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);

  cfg_["MASTER"] = "";
  writeConfig();
  // The launcher passes the refusal on as status 1. A master in the foreground ends such a refusal
  // with 0, as the test of refused configurations shows.
  EXPECT_EQ(awaitExit(start({})), 1) << everything();
}

TEST_F(MasterTest, ASecondMasterNamesTheBusyPortsAndLeavesTheFirstAlone) {
  pid_t first = start({"-f"});
  awaitRunning();
  // Every other daemon's port is held too. A port some parallel test happens to hold is
  // just as busy, so a failed bind is not an error here: which ports are busy stays exactly
  // known, and the listing below cannot depend on what else runs on the machine.
  std::vector<int> held;
  for (const char* k : {"STARTD_STREAM_PORT", "NEGOTIATOR_STREAM_PORT", "SCHEDD_STREAM_PORT"}) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(cfg_[k])));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      listen(s, 1);
      held.push_back(s);
    } else {
      // Any other error would mean that the port is neither held here nor busy, and the expected
      // listing would not hold.
      ASSERT_EQ(errno, EADDRINUSE) << k;
      close(s);
    }
  }
  unlink((dir_ + "/out").c_str());
  // Status 1 marks a refusal before the start, unlike the orderly shutdown with 0 that a port lost
  // later leads to.
  EXPECT_EQ(awaitExit(start({"-f"})), 1);
  EXPECT_TRUE(has(out(),
                  "Qorvane is already running on this machine.\n"
                  "The following daemons must be killed before startup can continue:\n"
                  "\tQorva_startd\n\tQorva_negotiator\n\tQorva_schedd\n\tQorva_master\n"
                  "Qorvane not started.\n"))
      << out();
  for (int s : held) close(s);
  EXPECT_EQ(kill(first, 0), 0);
  // Still a single start: the refused master neither stopped nor doubled the daemons of the first
  // one.
  EXPECT_EQ(starts("Qorva_schedd").size(), 1u);
  kill(first, SIGTERM);
  EXPECT_EQ(awaitExit(first), 0);
}

TEST_F(MasterTest, RefusedConfigurationsShutDownInOrderWithoutDaemons) {
  // Each row lays its keywords over the baseline and may add environment variables or replace the
  // admin file. "/etc/passwd" has no execute permission, which root needs as well, so the check
  // fails with 13 (permission denied).
  struct Row {
    const char* what;
    std::map<std::string, std::string> set;
    std::vector<std::string> env;
    std::string expect;
    std::string admin = "";  // the admin file, when not the default one
  } rows[] = {
      {"MASTER empty", {{"MASTER", ""}}, {}, "MASTER not specified in config file."},
      {"MASTER not executable",
       {{"MASTER", "/etc/passwd"}},
       {},
       "MASTER=/etc/passwd: cannot execute, access rc = -1, errno = 13"},
      {"MASTER_LOG empty", {{"MASTER_LOG", ""}}, {}, "MASTER_LOG not specified in config file."},
      {"QORVA_ADMIN empty", {{"QORVA_ADMIN", ""}}, {}, "QORVA_ADMIN not specified in config file"},
      {"QORVA_ADMIN empty first", {{"QORVA_ADMIN", ",root"}}, {}, "QORVA_ADMIN not specified in config file"},
      {"not on the machine list",
       {{"MACHINE_AUTHENTICATE", "true"}},
       {},
       "this host not in machine list",
       "elsewhere: type = machine\n"},
      {"DCE", {{"DCE_ENABLEMENT", "true"}}, {}, "2512-047 Version"},
      {"DCE mechanism", {{"SECURITY_MECHANISM", "dce"}}, {}, "does not support DCE security."},
      {"DCE pair",
       {{"DCE_AUTHENTICATION_PAIR", "linux_dce_authentication_pair_used, linux_dce_authentication_pair_used"}},
       {},
       "does not support DCE security."},
      {"HXSEC", {{"SECURITY_MECHANISM", "HXSEC"}}, {}, "does not support HXSEC security."},
      {"GANG", {{"SCHEDULER_TYPE", "GANG"}}, {}, "2512-048 Version"},
      // The numeric code of the gang scheduler is the same setting.
      {"GANG code", {{"SCHEDULER_TYPE", "0"}}, {}, "does not support the GANG scheduler."},
      {"GANG lower case", {{"SCHEDULER_TYPE", "gang"}}, {}, "does not support the GANG scheduler."},
      {"nqs_dir", {{"nqs_dir", "/x"}}, {}, "The nqs_dir keyword can not be used in this version of Qorvane."},
      {"pvm_root", {{"pvm_root", "/x"}}, {}, "does not support PVM."},
      {"unknown user",
       {{"ADMIN_ACCOUNT", "no_such_qv_user"}},
       {},
       "2512-712 Qorvane daemons cannot be run while QorvaUserid \"no_such_qv_user\""},
      {"krestline", {{"KRESTLINE_ENABLEMENT", "true"}, {"KRESTLINE_LIBRARY", "/nonexistent/lib"}}, {}, "2512-621"},
      {"MALLOCTYPE", {}, {"MALLOCTYPE=buckets"}, "MALLOCTYPE = buckets"},
      {"LDR_CNTRL", {}, {"LDR_CNTRL=LARGE_PAGE_DATA=M"}, "cannot be run with large pages enabled"},
  };
  auto base = cfg_;
  for (const Row& r : rows) {
    // Starts again from the baseline, so that a keyword refused in one row cannot cause the
    // refusal seen in the next.
    cfg_ = base;
    for (auto& [k, v] : r.set) cfg_[k] = v;
    writeConfig();
    // Rewritten for each row, because one row leaves behind an admin file that does not list this
    // machine.
    write("admin", r.admin.empty() ? "localhost: type = machine\n" : r.admin);
    unlink((dir_ + "/out").c_str());
    unlink(log("MasterLog").c_str());
    // These refusals go through the orderly shutdown and end with 0, so the status cannot tell
    // them from a normal end. The log line has to.
    EXPECT_EQ(awaitExit(start({"-f"}, r.env)), 0) << r.what << "\n" << everything();
    EXPECT_TRUE(logHas(r.expect)) << r.what << "\n" << everything();
    EXPECT_TRUE(logHas("Qorvane will be terminated")) << r.what;
    EXPECT_FALSE(anyDaemonStarted()) << r.what;
  }
}

TEST_F(MasterTest, AcceptedEnvironments) {
  const std::vector<std::vector<std::string>> rows = {{"MALLOCTYPE=buckets", "QV_MALLOCTYPE=buckets"},
                                                      {"LDR_CNTRL=LARGE_PAGE_DATA=N"}};
  for (const auto& env : rows) {
    // The old event files already hold "connect ok", and with them awaitRunning() would return
    // before this row's daemons are up.
    std::filesystem::remove_all(dir_ + "/fake");
    mkdir((dir_ + "/fake").c_str(), 0755);
    pid_t m = start({"-f"}, env);
    awaitRunning();
    kill(m, SIGTERM);
    EXPECT_EQ(awaitExit(m), 0) << env[0];
  }
}

TEST_F(MasterTest, StartDaemonsFalseEndsWithStatusOne) {
  // Unlike a refused configuration, this setting ends the foreground master with status 1.
  cfg_["START_DAEMONS"] = "false";
  writeConfig();
  EXPECT_EQ(awaitExit(start({"-f"})), 1);
  EXPECT_TRUE(logHas("START_DAEMONS flag was set to False.  Exiting.")) << everything();
  EXPECT_FALSE(anyDaemonStarted());
}

TEST_F(MasterTest, ACommunicationDirectoryProblemIsReportedAndMailed) {
  // setUp runs after the baseline file was written, so a row may change the directory itself or
  // write another configuration. The two ways to fail keep their own error: 13 for the open
  // directory, 2 for the missing one.
  struct Row {
    const char* what;
    std::function<void()> setUp;
    const char* errnoText;
  } rows[] = {
      {"writable by all users", [&] { chmod((dir_ + "/comm").c_str(), 0777); }, "errno=13 [Permission denied]"},
      {"missing",
       [&] {
         cfg_["COMM"] = dir_ + "/nocomm";
         writeConfig();
       },
       "errno=2 [No such file or directory]"},
  };
  auto base = cfg_;
  for (const Row& r : rows) {
    cfg_ = base;
    writeConfig();
    // Clears the recorded mails, so that the count of one below belongs to this row.
    std::filesystem::remove_all(dir_ + "/mail");
    mkdir((dir_ + "/mail").c_str(), 0755);
    unlink(log("MasterLog").c_str());
    r.setUp();
    EXPECT_EQ(awaitExit(start({"-f"})), 1) << r.what;
    for (const char* l : {"Access is not permitted for all users to the communication directory",
                          "Qorvane daemons cannot run on localhost with this communication directory access problem.",
                          "The \"COMM\" keyword in the configuration file must be changed on localhost",
                          "Reporting communication directory access problem to administrators.", r.errnoText})
      EXPECT_TRUE(logHas(l)) << r.what << ": " << l << "\n" << everything();
    // Read without waiting: the mail must be complete by the time the master has ended.
    std::vector<std::string> m = mails();
    ASSERT_EQ(m.size(), 1u) << r.what;
    EXPECT_TRUE(has(m[0], "to root\n")) << m[0];
    EXPECT_TRUE(has(m[0], "Subject: Qorvane Problem\n")) << m[0];
    EXPECT_TRUE(has(m[0], "access problem.\n\nThe \"COMM\" keyword")) << m[0];
    EXPECT_FALSE(anyDaemonStarted()) << r.what;
  }
}

TEST_F(MasterTest, VersionOfEveryProgram) {
  cfg_["BIN"] = dir_ + "/bin";
  writeConfig();
  for (const char* p : {"qvctl", "qvq"}) symlink((kBin + "/qv_fake_daemon").c_str(), bin(p).c_str());
  // This MALLOCTYPE has no matching QV_MALLOCTYPE and would refuse a normal start. Status 0 shows
  // that listing the versions does not depend on that check.
  EXPECT_EQ(awaitExit(start({"-f", "-V"}, {"MALLOCTYPE=unchecked"})), 0) << out();
  std::string o = out();
  size_t at = o.find("***********************************************\nlocalhost\nQorva_master ");
  ASSERT_NE(at, std::string::npos) << o;
  for (const char* v : {"Qorva_kbdd version", "Qorva_negotiator version", "Qorva_schedd version",
                        "Qorva_startd version", "Qorva_starter version", "qvctl version", "qvq version"}) {
    // Each search begins where the previous name was found, so the names must come in this order.
    size_t next = o.find(v, at);
    EXPECT_NE(next, std::string::npos) << v << "\n" << o;
    // After a missing name the position stays where it was, so the remaining names are still
    // checked.
    at = next == std::string::npos ? at : next;
  }
  EXPECT_FALSE(anyDaemonStarted());

  cfg_["BIN"] = "";
  writeConfig();
  unlink((dir_ + "/out").c_str());
  EXPECT_EQ(awaitExit(start({"-f", "-V"})), 1);
  EXPECT_TRUE(has(out(), "BIN not specified in config file; version option cannot complete.")) << out();
}

TEST_F(MasterTest, ADatagramPortTakenAtListenTimeShutsTheMasterDown) {
  // Holds the datagram port only, while the stream ports stay free.
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(cfg_["MASTER_DGRAM_PORT"])));
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Status 0 and not 1: the start is not refused for a busy port as with stream ports, but ends
  // through the orderly shutdown once listening fails.
  EXPECT_EQ(awaitExit(start({"-f"})), 0) << everything();
  close(u);
  EXPECT_FALSE(anyDaemonStarted());
}

// ---- daemons ------------------------------------------------------------------------------------

TEST_F(MasterTest, InvalidDaemonConfigurationsStopTheStart) {
  // The path of the starter is checked as well, although the starter is not among the daemons that
  // the master starts here.
  struct Row {
    const char* key;
    std::string value;
    std::string expect;
  } rows[] = {
      {"SCHEDD", "", "Qorva_schedd not specified in config file."},
      {"SCHEDD", "/etc/passwd", "Qorva_schedd=/etc/passwd: cannot execute. access rc = -1"},
      {"SCHEDD_LOG", "", "Qorva_schedd log not specified in config file."},
      {"STARTER", "/etc/passwd", "Qorva_starter=/etc/passwd: cannot execute."},
  };
  auto base = cfg_;
  for (const Row& r : rows) {
    cfg_ = base;
    cfg_[r.key] = r.value;
    writeConfig();
    unlink((dir_ + "/out").c_str());
    unlink(log("MasterLog").c_str());
    EXPECT_EQ(awaitExit(start({"-f"})), 0) << r.key;
    EXPECT_TRUE(logHas(r.expect)) << r.key << "\n" << everything();
    EXPECT_TRUE(logHas("Qorvane will be terminated.")) << r.key;
    // One invalid entry stops the whole start, so the daemons with a valid configuration must not
    // have run either.
    EXPECT_FALSE(anyDaemonStarted()) << r.key;
  }
}

TEST_F(MasterTest, DeadDaemonsAreRestartedAtOnceAndTheFirstDeathIsMailed) {
  cfg_["QORVA_ADMIN"] = "root, qvtest";
  writeConfig();
  // Two deaths against a budget of 5 restarts an hour, so the third life is reached and stays.
  control("Qorva_schedd", "exit 3\nsignal 11\n");
  pid_t m = start({"-f"});
  ASSERT_TRUE(awaitStarts("Qorva_schedd", 3)) << everything();
  std::vector<Start> s = starts("Qorva_schedd");
  EXPECT_NE(s[0].pid, s[1].pid);
  EXPECT_NE(s[1].pid, s[2].pid);
  EXPECT_TRUE(awaitLog("\"Qorva_schedd\" on \"localhost\" exited with status 3, attempting to restart"));
  EXPECT_TRUE(awaitLog("\"Qorva_schedd\" on \"localhost\" died due to signal 11, attempting to restart"));
  // Only the death seen while the count was 0 is mailed.
  std::vector<std::string> ms = mails();
  // Counted without waiting, because the mail for a death is sent before the daemon is started
  // again, and the third start has already been seen.
  ASSERT_EQ(ms.size(), 1u);
  std::string p = std::to_string(s[0].pid);
  std::string body =
      "\"Qorva_schedd\" on \"localhost\" exited with status 3\n\n"
      "***** The last 5 lines of the \"Qorva_schedd\" logfile follow: *****\n\n";
  for (int k = 4; k <= 8; k++) body += "pid " + p + " line " + std::to_string(k) + "\n";
  body += "\n ***** End of the last 5 lines of the \"Qorva_schedd\" logfile *****\n\n";
  EXPECT_TRUE(has(ms[0], "Subject: Qorvane Problem\n\n" + body)) << ms[0];
  // Each administrator is an argument of its own to the mail program.
  EXPECT_EQ(ms[0].rfind("to root\nto qvtest\n----\n", 0), 0u) << ms[0];
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);
}

TEST_F(MasterTest, RestartBudget) {
  // The first start is not a restart: a budget of 3 allows 1 + 3 = 4 starts, and the fourth death
  // ends it. With 0 the first death already does.
  struct Row {
    int perHour;
    std::string orders;
    size_t starts;
    bool helpMail;
  } rows[] = {
      {3, "exit 3\nexit 3\nexit 3\nexit 3\n", 4, true},
      {0, "exit 3\n", 1, true},
  };
  auto base = cfg_;
  for (const Row& r : rows) {
    std::filesystem::remove_all(dir_ + "/fake");
    std::filesystem::remove_all(dir_ + "/mail");
    mkdir((dir_ + "/fake").c_str(), 0755);
    mkdir((dir_ + "/mail").c_str(), 0755);
    cfg_ = base;
    cfg_["RESTARTS_PER_HOUR"] = std::to_string(r.perHour);
    writeConfig();
    // Written after the directory was emptied, because the orders lie in it next to the event
    // files.
    control("Qorva_schedd", r.orders);
    pid_t m = start({"-f"});
    // The master gives up on the schedd: a failure.
    EXPECT_EQ(awaitExit(m), 1) << r.perHour << "\n" << everything();
    EXPECT_EQ(starts("Qorva_schedd").size(), r.starts) << r.perHour;
    std::vector<std::string> ms = mails();
    // Several deaths give one obituary, for the first, and one call for help when the budget is
    // exceeded.
    ASSERT_EQ(ms.size(), 2u) << r.perHour;
    EXPECT_TRUE(has(ms[0], "exited with status 3")) << ms[0];
    EXPECT_TRUE(has(ms[1], "HELP!\n\nThe Qorva_master Daemon on [localhost] has exceeded " + std::to_string(r.perHour) +
                               " restarts/hour for [Qorva_schedd]\n"
                               "Qorvane will be terminated.\n"))
        << ms[1];
    // The other daemons were stopped by the shutdown.
    EXPECT_EQ(countEvent("Qorva_startd", "signal 15"), 1) << r.perHour;
  }
}

TEST_F(MasterTest, ASigkillDeathIsRestartedAndCountedWithoutObituary) {
  cfg_["RESTARTS_PER_HOUR"] = "1";
  writeConfig();
  // The first death uses up the budget of one restart and the second exceeds it, which gives two
  // starts in all.
  control("Qorva_schedd", "signal 9\nsignal 9\n");
  pid_t m = start({"-f"});
  // Two deaths exceed the budget of one: counted although neither was mailed as an obituary.
  EXPECT_EQ(awaitExit(m), 1) << everything();
  EXPECT_EQ(starts("Qorva_schedd").size(), 2u);
  std::vector<std::string> ms = mails();
  // A death by SIGKILL sends no obituary, so the call for help is the only mail.
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_TRUE(has(ms[0], "HELP!")) << ms[0];
}

TEST_F(MasterTest, ObituaryOfAMissingLogAndWithPublishingOff) {
  // The directory does not exist, so the log can never be opened. The obituary is still sent and
  // says so in place of the quoted lines.
  cfg_["SCHEDD_LOG"] = dir_ + "/nodir/ScheddLog";
  writeConfig();
  control("Qorva_schedd", "exit 3\n");
  pid_t m = start({"-f"});
  ASSERT_TRUE(awaitStarts("Qorva_schedd", 2));
  ASSERT_TRUE(awaitLog("exited with status 3, attempting to restart"));
  std::vector<std::string> ms = mails();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_TRUE(has(ms[0], "Can't open " + dir_ + "/nodir/ScheddLog\n")) << ms[0];
  EXPECT_TRUE(logHas("Can't open " + dir_ + "/nodir/ScheddLog"));
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);

  std::filesystem::remove_all(dir_ + "/mail");
  mkdir((dir_ + "/mail").c_str(), 0755);
  cfg_["PUBLISH_OBITUARIES"] = "false";
  writeConfig();
  // Gives the next master a fresh order, since the first one has been used up.
  control("Qorva_schedd", "exit 3\n");
  m = start({"-f"});
  // The event file is kept from the first half: two starts there and two here make 4. The "connect
  // ok" lines add up in the same way.
  ASSERT_TRUE(awaitStarts("Qorva_schedd", 4));
  ASSERT_TRUE(awaitEvent("Qorva_schedd", "connect ok", 4));
  // The obituary goes out before the restart, so none can still come.
  EXPECT_TRUE(mails().empty());
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);
}

TEST_F(MasterTest, AFailedExecIsReportedOnStandardErrorAndCountsAsADeath) {
  // The file is executable, so it passes the check of the configured path. Only the exec fails,
  // with 8 (exec format error), because the text is neither a binary nor a script with an
  // interpreter line.
  write("bin/broken", "this is no program\n");
  chmod(bin("broken").c_str(), 0755);
  cfg_["SCHEDD"] = bin("broken");
  // With no restarts allowed, a single failed exec must end the master with status 1, which proves
  // that it counts as a death.
  cfg_["RESTARTS_PER_HOUR"] = "0";
  writeConfig();
  pid_t m = start({"-f", "-t"});
  EXPECT_EQ(awaitExit(m), 1) << everything();
  EXPECT_TRUE(logHas("Error: exec of Qorva_schedd process failed, errno = 8.")) << everything();
  EXPECT_TRUE(logHas("Qorva_schedd daemon exceeded Restarts_Per_Hour"));
}

// ---- signals and control ----------------------------------------------------------------------

TEST_F(MasterTest, ASecondSigtermDuringASlowShutdownOnlyLogs) {
  control("Qorva_schedd", "holdterm\n");
  pid_t m = start({"-f"});
  awaitRunning();
  kill(m, SIGTERM);
  ASSERT_TRUE(awaitEvent("Qorva_schedd", "signal 15"));
  kill(m, SIGTERM);
  // The first signal has been acted on before the second is sent. Sent back to back they could
  // merge into one, as equal pending signals are not queued, and the count of 2 would not be
  // reached.
  ASSERT_TRUE(waitFor([&] { return countOf(masterLog(), "Received SIGTERM, shutting down master...") == 2; }));
  write("fake/Qorva_schedd.release", "");
  EXPECT_EQ(awaitExit(m), 0);
  // The repeated order to shut down was not passed on to the daemon.
  EXPECT_EQ(countEvent("Qorva_schedd", "signal 15"), 1);
}

// Which stand-in sees its SIGTERM first is up to the scheduler; what the master controls is
// the order in which it tells the daemons to stop and waits for them, which its own log
// shows. The negotiator (slot 0) holds on to its SIGTERM: the later daemons end first, and
// yet each is reported only after the ones before it.
TEST_F(MasterTest, SigtermStopsTheDaemonsInSlotOrderAndWaitsForEachInTurn) {
  // The expected order of the slots. The log is compared with it at the end.
  const std::vector<std::string> order = {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd", "Qorva_kbdd"};
  cfg_["KBDD_RUNS_HERE"] = "true";
  writeConfig();
  control("Qorva_negotiator", "holdterm\n");
  pid_t m = start({"-f"});
  for (const std::string& d : order) ASSERT_TRUE(awaitEvent(d, "connect ok")) << d << "\n" << everything();
  kill(m, SIGTERM);
  // All four record the signal while the first is still held, so the master sends every stop
  // before it waits for any end.
  for (const std::string& d : order) ASSERT_TRUE(awaitEvent(d, "signal 15")) << d;
  // The master has reaped the daemons after the negotiator: they are gone, not zombies.
  for (size_t i = 1; i < order.size(); i++) {
    pid_t p = starts(order[i])[0].pid;
    EXPECT_TRUE(waitFor([&] { return kill(p, 0) != 0 && errno == ESRCH; })) << order[i];
  }
  EXPECT_EQ(kill(m, 0), 0);  // still waiting for the negotiator
  write("fake/Qorva_negotiator.release", "");
  EXPECT_EQ(awaitExit(m), 0) << everything();

  std::string text = masterLog();
  std::vector<std::string> lines;
  // The expected log is all four "Stopping" lines followed by all four "has ended" lines, each
  // group in slot order.
  for (const std::string& d : order) lines.push_back("Stopping " + d + ", pid = " + std::to_string(starts(d)[0].pid));
  for (const std::string& d : order) lines.push_back(d + " has ended");
  size_t at = 0;
  for (const std::string& l : lines) {
    size_t next = text.find(l, at);
    ASSERT_NE(next, std::string::npos) << "\"" << l << "\" missing or out of order\n" << text;
    // Continues after the line just found, so the lines must follow one another, though others may
    // stand between them.
    at = next + l.size();
  }
  for (const std::string& d : order) EXPECT_EQ(countEvent(d, "signal 15"), 1) << d;
}

TEST_F(MasterTest, SigintRestartsTheDaemonsAndKeepsTheMaster) {
  pid_t m = start({"-f"});
  awaitRunning();
  // Noted before the signal, to show that the daemon was replaced and did not merely live on.
  pid_t before = starts("Qorva_schedd")[0].pid;
  kill(m, SIGINT);
  ASSERT_TRUE(awaitStarts("Qorva_schedd", 2)) << everything();
  EXPECT_NE(starts("Qorva_schedd")[1].pid, before);
  EXPECT_TRUE(awaitStarts("Qorva_startd", 2));
  EXPECT_TRUE(logHas("Received SIGINT. Killing and restarting all daemons..."));
  EXPECT_EQ(kill(m, 0), 0);
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);
}

TEST_F(MasterTest, SighupFollowsTheNewConfiguration) {
  pid_t m = start({"-f"});
  awaitRunning();
  // The configuration is unchanged here, and the running daemons are told to reread it rather than
  // being restarted.
  kill(m, SIGHUP);
  ASSERT_TRUE(awaitEvent("Qorva_schedd", "signal 1"));
  EXPECT_TRUE(awaitEvent("Qorva_startd", "signal 1"));
  EXPECT_TRUE(logHas("Received SIGHUP. Rereading configuration files..."));

  // The schedd leaves the machine: it is stopped and waited for.
  cfg_["SCHEDD_RUNS_HERE"] = "false";
  writeConfig();
  kill(m, SIGHUP);
  ASSERT_TRUE(awaitEvent("Qorva_schedd", "signal 15"));
  EXPECT_TRUE(awaitEvent("Qorva_startd", "signal 1", 2));
  // The schedd was stopped on purpose, so its end must not be answered with a restart.
  EXPECT_EQ(starts("Qorva_schedd").size(), 1u);

  // It comes back, from a new program path.
  symlink((kBin + "/qv_fake_daemon").c_str(), (dir_ + "/bin/other").c_str());
  mkdir((dir_ + "/bin2").c_str(), 0755);
  symlink((kBin + "/qv_fake_daemon").c_str(), (dir_ + "/bin2/Qorva_schedd").c_str());
  cfg_["SCHEDD_RUNS_HERE"] = "true";
  writeConfig();
  kill(m, SIGHUP);
  // The master starts a daemon that has been added back by itself, without being restarted.
  ASSERT_TRUE(awaitStarts("Qorva_schedd", 2)) << masterLog();
  // A changed path applies at the daemon's next start.
  cfg_["SCHEDD"] = dir_ + "/bin2/Qorva_schedd";
  writeConfig();
  kill(m, SIGHUP);
  // The second "signal 1" of the schedd is this one: on the way out it got signal 15, and on its
  // return it was started instead of signalled.
  ASSERT_TRUE(awaitEvent("Qorva_schedd", "signal 1", 2));
  // The reread alone leaves the running process on its old path.
  EXPECT_EQ(starts("Qorva_schedd").back().exe, bin("Qorva_schedd"));
  // Killed from outside, the daemon is restarted by the master, and this start takes the new path.
  kill(starts("Qorva_schedd").back().pid, SIGKILL);
  ASSERT_TRUE(awaitStarts("Qorva_schedd", 3));
  EXPECT_EQ(starts("Qorva_schedd").back().exe, dir_ + "/bin2/Qorva_schedd");

  // A refusal introduced by the new configuration shuts the master down.
  cfg_["MASTER"] = "";
  writeConfig();
  kill(m, SIGHUP);
  EXPECT_EQ(awaitExit(m), 0);
  EXPECT_TRUE(logHas("MASTER not specified in config file."));
}

TEST_F(MasterTest, ControlCommandsAnswerFirstAndActOnlyForAdministrators) {
  pid_t m = start({"-f"});
  awaitRunning();
  // The reply tells whether the order was accepted, not whether it had an effect: the unknown code
  // 9 from an administrator still gets 0. A user without the right gets -1, and parameters that
  // cannot be read get no answer at all.
  struct Row {
    int code;
    std::string user;
    bool bad;
    std::string reply;
    std::string logLine;
  } rows[] = {
      {9, "", false, "reply 0", "Got unknown command from \"root\" with uid = 0 on machine"},
      {4, "", false, "reply 0", "Got DRAIN command from \"root\" with uid = 0 on machine"},
      {15, "", false, "reply 0", "Got CAPTURE command from \"root\" with uid = 0 on machine"},
      {1, "nobody", false, "reply -1", "Only the Qorvane administrator is permitted to issue control commands."},
      {1, "", true, "noreply", "Master: Cannot receive command parameters, command not executed."},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ctl(r.code, r.user, r.bad ? "bad" : ""), r.reply) << r.code << " " << r.user;
    // The answer is sent before the command is carried out, so the log line may come later than
    // the reply and has to be awaited.
    EXPECT_TRUE(awaitLog(r.logLine)) << r.logLine << "\n" << masterLog();
  }
  EXPECT_EQ(kill(m, 0), 0);  // nothing above stopped it
  EXPECT_TRUE(logHas("refused")) << masterLog();

  // Code 3 makes the master reread its configuration, seen as signal 1 at the schedd. Code 1 shuts
  // it down.
  EXPECT_EQ(ctl(3), "reply 0");
  EXPECT_TRUE(awaitEvent("Qorva_schedd", "signal 1"));
  EXPECT_EQ(ctl(1), "reply 0");
  EXPECT_EQ(awaitExit(m), 0);
  EXPECT_TRUE(logHas("Master shutting down now."));
  EXPECT_TRUE(logHas("Got SHUTDOWN command from \"root\" with uid = 0"));
}

// An administrator's orders reach the master's own startd and schedd as their transactions,
// after the answer; a refused or empty order sends nothing, and an order to a daemon that is
// down waits until it listens again.
TEST_F(MasterTest, ForwardedOrdersReachTheLocalStartdAndSchedd) {
  // Guards seen, which the peers fill while the test reads it. Both are declared before the peers
  // and so outlive them, which the references held by the recorders need.
  Mutex mu;
  std::vector<std::string> seen;  // "<daemon> <number>[ <class>...]", in arrival order
  auto recorder = [&](const std::string& who) {
    return [&mu, &seen, who](int word, NetRecordStream& s) {
      // The number of the transaction is in the low 24 bits of the word. The top byte is masked
      // off.
      const int n = word & 0x00FFFFFF;
      std::string e = who + " " + std::to_string(n);
      // These three carry a list that is read and added to the entry. The others are recorded by
      // number alone.
      if (n == tx::DrainClass || n == tx::ResumeClass || n == tx::AcctEventStartd) {
        CtlParms p;
        Element* el = &p;
        s.decode();
        if (Element::route_decode(s, el))
          for (const string& c : p.classList) e += " " + std::string(c.c_str());
        else
          e += " undecodable";
      }
      MutexLock g(mu);
      seen.push_back(e);
      return false;
    };
  };
  // The peers listen only once the master runs: it refuses to start beside daemons that hold
  // their ports.
  const int startdPort = std::stoi(cfg_["STARTD_STREAM_PORT"]);
  const int scheddPort = std::stoi(cfg_["SCHEDD_STREAM_PORT"]);
  cfg_["MACHINE_QUEUE_RETRY_MAX"] = "1";
  writeConfig();
  pid_t m = start({"-f"});
  awaitRunning();
  // Held by pointer because the startd is taken down and replaced on the same port later in the
  // test. The schedd's peer stays throughout.
  auto startd = std::make_unique<ScriptedDaemon>(recorder("startd"), "127.0.0.1", startdPort);
  ScriptedDaemon schedd(recorder("schedd"), "127.0.0.1", scheddPort);
  ASSERT_EQ(startd->port(), startdPort);
  ASSERT_EQ(schedd.port(), scheddPort);

  // How many entries of seen have been checked so far. Each call of arrivals() starts from there.
  size_t done = 0;
  // The arrivals of one order, sorted (the two daemons' queues send independently).
  auto arrivals = [&](size_t n) {
    EXPECT_TRUE(waitFor([&] {
      MutexLock g(mu);
      return seen.size() >= done + n;
    })) << "waiting for "
        << n;
    MutexLock g(mu);
    // Takes everything that has arrived, not just n entries, so an order sent to one daemon too
    // many makes the comparison fail.
    std::vector<std::string> got(seen.begin() + static_cast<long>(std::min(done, seen.size())), seen.end());
    done = seen.size();
    std::sort(got.begin(), got.end());
    return got;
  };
  // An order may go to both daemons or to one: code 4 reaches both as 45, code 5 only the startd.
  // The list of code 7, "A,B", arrives as two names and gives "startd 85 A B".
  struct Row {
    int code;
    std::string classes;
    std::string line;
    std::vector<std::string> want;
  } rows[] = {
      {4, "", "Got DRAIN command", {"schedd 45", "startd 45"}},
      {5, "", "Got DRAINSTARTD command", {"startd 45"}},
      {6, "", "Got DRAINSCHEDD command", {"schedd 45"}},
      {7, "A,B", "Got DRAINCLASS command", {"startd 85 A B"}},
      {8, "", "Got FLUSH command", {"startd 47"}},
      {10, "", "Got SUSPEND command", {"startd 48"}},
      {11, "", "Got RESUME command", {"schedd 46", "startd 46"}},
      {12, "", "Got RESUMESTARTD command", {"startd 46"}},
      {13, "", "Got RESUMESCHEDD command", {"schedd 46"}},
      {14, "A", "Got RESUMECLASS command", {"startd 86 A"}},
      {15, "ev1", "Got CAPTURE command", {"startd 61 ev1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    ASSERT_EQ(ctl(r.code, "", "", r.classes), "reply 0") << masterLog();
    EXPECT_EQ(arrivals(r.want.size()), r.want);
    EXPECT_TRUE(logHas(r.line + " from \"root\" with uid = 0 on machine")) << masterLog();
  }

  // Nothing goes out for these; the order after each is the next thing the startd sees.
  EXPECT_EQ(ctl(7, "", "", ",B"), "reply 0");
  EXPECT_TRUE(awaitLog("Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD"));
  EXPECT_EQ(ctl(4, "nobody"), "reply -1");
  EXPECT_EQ(ctl(9), "reply 0");
  EXPECT_TRUE(awaitLog("Got unknown command from \"root\""));
  EXPECT_EQ(ctl(8), "reply 0");
  // The flush acts as a marker. Had one of the three orders before it been passed on to the
  // startd, it would have arrived first and made this list longer.
  EXPECT_EQ(arrivals(1), std::vector<std::string>{"startd 47"});

  // A startd that is down gets the order once it is back.
  startd->stop();
  EXPECT_EQ(ctl(10), "reply 0");
  // The reply alone does not show that the order was taken up. Waiting for the log line makes sure
  // of it before the startd returns.
  ASSERT_TRUE(awaitLog("Got SUSPEND command from \"root\"")) << masterLog();
  // The new peer is built before the old one is destroyed, so the port must already have been
  // given up by stop().
  startd = std::make_unique<ScriptedDaemon>(recorder("startd"), "127.0.0.1", startdPort);
  ASSERT_EQ(startd->port(), startdPort);
  EXPECT_EQ(arrivals(1), std::vector<std::string>{"startd 48"});
  {
    // The order held back for the startd must arrive once, and a repeat would raise the size above
    // the number already checked.
    MutexLock g(mu);
    EXPECT_EQ(seen.size(), done) << "an order went out twice";
  }
  EXPECT_TRUE(startd->authFailures().empty());
  EXPECT_TRUE(schedd.authFailures().empty());
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);
}

// The hierarchical messages (102, 103) are heard from daemons only; one whose record does not
// hold what it must is logged and closed unanswered, and the master goes on.
TEST_F(MasterTest, HierarchicalMessagesAreReadFromDaemonsOnly) {
  pid_t m = start({"-f"});
  awaitRunning();
  // The raw mode sends an empty record, so a master that tries to read it logs the row's text.
  // Whether that text appears therefore tells whether the message was read.
  struct Row {
    int number;
    const char* unreadable;
  } rows[] = {{102, "cannot receive the hierarchical failure report"},
              {103, "cannot receive the hierarchical message"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.number);
    EXPECT_EQ(ctl(r.number, "nobody", "raw"), "noreply");
    // The count below expects nothing, which proves something only once the master is past the
    // message. This answer shows that it is.
    EXPECT_EQ(ctl(9), "reply 0");  // handled before this answer
    EXPECT_EQ(countOf(masterLog(), r.unreadable), 0) << "a user's message was read\n" << masterLog();
    // The same message sent as root counts as a daemon's: it is read, found unreadable and left
    // unanswered.
    EXPECT_EQ(ctl(r.number, "", "raw"), "noreply");
    EXPECT_TRUE(awaitLog(r.unreadable)) << masterLog();
  }
  EXPECT_EQ(ctl(9), "reply 0");  // the master still answers
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);
}

// A local daemon that cannot save its log tells the master (121): the administrators hear of
// it once per configuration, and only a daemon of this machine can switch saving off.
TEST_F(MasterTest, ASaveFailureMailsOncePerConfiguration) {
  // Nothing here creates the directory. The failure is reported by the control client, not brought
  // about by a full log.
  cfg_["SAVELOGS"] = dir_ + "/save";
  writeConfig();
  pid_t m = start({"-f"});
  awaitRunning();
  const std::string said = "Saving log files is disabled";
  // Counts only the mails about the save directory, so any other mail would not disturb the
  // expected numbers.
  auto saveMails = [&] {
    int n = 0;
    for (const std::string& mail : mails())
      if (has(mail, "2512-434 There is an error attempting to write to the SAVELOG directory.")) n++;
    return n;
  };
  EXPECT_EQ(ctl(tx::DisableSavelog, "nobody", "raw"), "noreply");
  EXPECT_EQ(ctl(9), "reply 0");
  EXPECT_EQ(countOf(masterLog(), said), 0) << "a user's report switched saving off\n" << masterLog();
  EXPECT_EQ(saveMails(), 0);
  EXPECT_EQ(ctl(tx::DisableSavelog, "", "raw"), "noreply");
  EXPECT_TRUE(awaitLog(said)) << masterLog();
  EXPECT_EQ(ctl(tx::DisableSavelog, "", "raw"), "noreply");
  EXPECT_EQ(ctl(9), "reply 0");  // the second report was handled before this answer
  // Two accepted reports give one log line: once saving is off, a repeated report changes nothing.
  EXPECT_EQ(countOf(masterLog(), said), 1) << masterLog();
  EXPECT_TRUE(waitFor([&] { return saveMails() == 1; })) << saveMails();
  EXPECT_TRUE(has(masterLog(), "There is an error attempting to write to the SAVELOG directory\n"));
  // A reconfiguration switches saving on again.
  EXPECT_EQ(ctl(3), "reply 0");
  // Signal 1 at the schedd shows that the reread is under way, so the next report meets a master
  // on which saving is on again.
  ASSERT_TRUE(awaitEvent("Qorva_schedd", "signal 1"));
  EXPECT_EQ(ctl(tx::DisableSavelog, "", "raw"), "noreply");
  // The log is not cleared in between, so the second line and, below, the second mail bring the
  // totals to 2.
  EXPECT_TRUE(waitFor([&] { return countOf(masterLog(), said) == 2; })) << masterLog();
  EXPECT_TRUE(waitFor([&] { return saveMails() == 2; })) << saveMails();
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);
}

TEST_F(MasterTest, RecycleReexecutesTheMasterWithOnlyTheRestartOption) {
  // Each option besides "-f" is one that the new master must not inherit.
  pid_t m = start({"-f", "-d", "-t", "-C", "x"});
  awaitRunning();
  EXPECT_TRUE(has(starts("Qorva_startd")[0].argv, "|-d|"));
  EXPECT_EQ(ctl(2), "reply 0");
  // The old process becomes the new launcher, which ends once the new master runs.
  EXPECT_EQ(awaitExit(m), 0) << everything();
  pid_t fresh = findDetachedMaster();
  ASSERT_GT(fresh, 0);
  EXPECT_NE(fresh, m);
  std::string cmdline = fileText("/proc/" + std::to_string(fresh) + "/cmdline");
  // The arguments in /proc are each followed by a zero byte: 12 + 1 for the name and 2 + 1 for
  // "-r" make 16. The length is given because a plain literal would end at the first zero.
  EXPECT_EQ(cmdline, std::string("Qorva_master\0-r\0", 16));
  ASSERT_TRUE(awaitStarts("Qorva_startd", 2)) << everything();
  EXPECT_FALSE(has(starts("Qorva_startd")[1].argv, "|-d|"));  // -d was lost
  // The old daemons were stopped in the normal way before the new master started its own.
  EXPECT_EQ(countEvent("Qorva_schedd", "signal 15"), 1);
  EXPECT_TRUE(awaitEvent("Qorva_schedd", "connect ok", 2));
  // The re-executed master kept none of the old one's descriptors for its daemons either.
  EXPECT_EQ(countEvent("Qorva_schedd", "fds none"), 2);
  kill(fresh, SIGTERM);
  EXPECT_EQ(awaitExit(fresh), 0);
}

TEST_F(MasterTest, ARecycleThatCannotExecuteShutsDownInOrder) {
  // A copy of its own, so that its mode can be changed without touching the program that the other
  // tests run.
  std::filesystem::copy_file(kBin + "/Qorva_master", bin("Qorva_master"));
  chmod(bin("Qorva_master").c_str(), 0755);
  cfg_["MASTER"] = bin("Qorva_master");
  writeConfig();
  pid_t m = start({"-f"});
  awaitRunning();
  // The running master is not affected, but executing the file again fails with 13, for root too,
  // since no execute bit is left.
  chmod(bin("Qorva_master").c_str(), 0644);
  EXPECT_EQ(ctl(2), "reply 0");
  // With no program to change into, the master completes the shutdown and ends with 0 instead of
  // going on without daemons.
  EXPECT_EQ(awaitExit(m), 0) << everything();
  EXPECT_TRUE(logHas("Error: Exec of \"Qorva_master\" on \"localhost\" failed - errno = 13")) << masterLog();
  for (const char* d : {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd"})
    EXPECT_EQ(countEvent(d, "signal 15"), 1) << d;
}

}  // namespace

// The file-system monitor on the real file system of the scratch directory: pairs above its
// free space act at the next (re)configuration, pairs below it undo what was done.
TEST_F(MasterTest, FileSystemMonitorSuspendsResumesAndTerminates) {
  // Guards seen, as the three peers add to it while the test counts. Both are declared ahead of
  // the peers and outlive them.
  Mutex mu;
  std::vector<std::string> seen;  // "<daemon> <number>[ <value>]", in arrival order
  auto recorder = [&](const std::string& who) {
    return [&mu, &seen, who](int word, NetRecordStream& s) {
      const int n = word & 0x00FFFFFF;
      std::string e = who + " " + std::to_string(n);
      // These four carry one integer and are acknowledged by the receiver. The drain and resume
      // orders are recorded by number alone.
      if (n == tx::ControlLogging || n == tx::ControlSavelogs || n == tx::ControlAccounting ||
          n == tx::ControlReservationAccounting) {
        s.decode();
        // Stays -1 when the value cannot be read, so a broken message never looks like the 0 (off)
        // or 1 (on) that the test expects.
        int v = -1;
        const ElementPtr el = Element::route_decode(s);
        if (el == nullptr || !el->to_int(v)) v = -1;
        // Skips what is left of the request before the answer is written on the same stream.
        s.skiprecord();
        send_ack(s, 1);
        e += " " + std::to_string(v);
      }
      MutexLock g(mu);
      seen.push_back(e);
      return false;
    };
  };
  auto arrived = [&](const std::string& e) {
    MutexLock g(mu);
    return static_cast<int>(std::count(seen.begin(), seen.end(), e));
  };
  auto awaitArrival = [&](const std::string& e, int n = 1) { return waitFor([&] { return arrived(e) >= n; }); };
  for (const char* d : {"spool", "execute"}) mkdir((dir_ + "/" + d).c_str(), 0755);
  cfg_["SPOOL"] = dir_ + "/spool";
  cfg_["EXECUTE"] = dir_ + "/execute";
  cfg_["FS_MONITOR_INTERVAL"] = "1";
  cfg_["MASTER_DEBUG"] = "D_FULLDEBUG";
  cfg_["MACHINE_QUEUE_RETRY_MAX"] = "1";
  writeConfig();
  pid_t m = start({"-f"});
  awaitRunning();
  // Created only after the master is running, because a master refuses to start while these ports
  // are in use.
  ScriptedDaemon startd(recorder("startd"), "127.0.0.1", std::stoi(cfg_["STARTD_STREAM_PORT"]));
  ScriptedDaemon schedd(recorder("schedd"), "127.0.0.1", std::stoi(cfg_["SCHEDD_STREAM_PORT"]));
  ScriptedDaemon negotiator(recorder("negotiator"), "127.0.0.1", std::stoi(cfg_["NEGOTIATOR_STREAM_PORT"]));
  ASSERT_GT(negotiator.port(), 0);
  // Without any size pair configured the monitor has nothing to act on, so no mail may have been
  // sent yet.
  EXPECT_TRUE(mails().empty());

  // n is the total of rereads so far, since the "signal 1" lines of the schedd add up over the
  // test.
  auto reconfig = [&](int n) {
    ASSERT_EQ(ctl(3), "reply 0");
    ASSERT_TRUE(awaitEvent("Qorva_schedd", "signal 1", n));
  };
  auto mailWith = [&](const std::string& piece) {
    for (const std::string& mail : mails())
      if (has(mail, piece)) return mail;
    return std::string();
  };
  // Far above any free space: notify and suspend.
  cfg_["FS_SIZE_NOTIFY"] = "1000000tb 2000000tb";
  cfg_["FS_SIZE_SUSPEND"] = "1000000tb 2000000tb";
  writeConfig();
  reconfig(1);
  // 45 drains the startd and the schedd, and "111 0" switches logging off at all three daemons.
  for (const char* e : {"startd 45", "schedd 45", "startd 111 0", "schedd 111 0", "negotiator 111 0"})
    EXPECT_TRUE(awaitArrival(e)) << e;
  // One mail for the notify pair and one for the suspend pair.
  ASSERT_TRUE(waitFor([&] { return mails().size() >= 2; }));
  std::string suspended = mailWith("Qorvane suspended");
  const std::vector<std::string> pieces = {
      "Filesystem ID = ", "\nDirectory(ies) =" + dir_ + "/log, " + dir_ + "/spool, " + dir_ + "/execute\n",
      "\nFile System Size has fallen below the specified lower Suspend threshhold of ",
      "\nQorvane logs are being stopped\nSchedd is being drained\nStartd is being drained"};
  for (const std::string& piece : pieces) EXPECT_TRUE(has(suspended, piece)) << piece << "\n" << suspended;
  EXPECT_TRUE(has(mailWith("File System Size Low"), "lower Notify threshhold of "));
  EXPECT_TRUE(waitFor([&] { return logHas("Logs being turned off"); })) << masterLog();
  // The set-up's traces (the trace flags are in force from the reconfiguration on).
  EXPECT_TRUE(logHas("Notify Interval = 1 minute\n")) << masterLog();
  EXPECT_TRUE(logHas("Initializing file system monitor for spool directory: " + dir_ + "/spool"));
  EXPECT_TRUE(logHas("Found existing filesystem object for executable files"));
  EXPECT_TRUE(logHas("Accounting not enabled here -- will not monitor history file"));

  // Below the free space: the same thresholds go on from where they stand and undo it all.
  cfg_["FS_SIZE_NOTIFY"] = "0 1";
  cfg_["FS_SIZE_SUSPEND"] = "0 1";
  writeConfig();
  reconfig(2);
  for (const char* e : {"startd 46", "schedd 46", "startd 111 1", "schedd 111 1", "negotiator 111 1"})
    EXPECT_TRUE(awaitArrival(e)) << e;
  // Two more mails, the recovery and the resumption, on top of the first two.
  ASSERT_TRUE(waitFor([&] { return mails().size() >= 4; }));
  EXPECT_TRUE(has(mailWith("Qorvane resumed"), "\nQorvane logs are being resumed\nSchedd is being resumed"));
  EXPECT_TRUE(has(mailWith("Filesystem Space recovered"), "upper Notify threshhold of 1 B"));
  EXPECT_TRUE(awaitLog("Resuming logs")) << masterLog();
  // The large pairs were replaced before the recovery, and a second drain would show that they
  // were still in use.
  EXPECT_EQ(arrived("startd 45"), 1) << "the old thresholds acted again";

  // Interval 0: no monitoring from now on.
  cfg_["FS_MONITOR_INTERVAL"] = "0";
  writeConfig();
  reconfig(3);
  EXPECT_TRUE(awaitLog("Filesystem monitor interval is 0 minutes so no monitoring will occur.")) << masterLog();

  // A terminate pair above the free space: the orderly shutdown, status 0.
  cfg_["FS_MONITOR_INTERVAL"] = "2";
  cfg_["FS_SIZE_TERMINATE"] = "1000000tb 2000000tb";
  writeConfig();
  // Sent directly and not through reconfig(), since this reread ends the master and the test waits
  // for that instead of another signal.
  ASSERT_EQ(ctl(3), "reply 0");
  EXPECT_EQ(awaitExit(m), 0) << masterLog();
  EXPECT_TRUE(has(mailWith("Qorvane terminated"), "Qorvane is being terminated because Filesystem ID = "));
  EXPECT_TRUE(logHas("lower Terminate threshhold of ")) << masterLog();
  // The interval of 2 is written with "minutes", that of 1 above with "minute".
  EXPECT_TRUE(logHas("Notify Interval = 2 minutes\n")) << masterLog();
  for (const char* d : {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd"})
    EXPECT_EQ(countEvent(d, "signal 15"), 1) << d;
}

// A save directory that cannot be written: the master's own full log falls back to ".old", the
// master reports it to itself as a local daemon does (121), and one mail goes out.
TEST_F(MasterTest, AnUnwritableSaveDirectorySendsDisableSavelogAndMailsOnce) {
  // The directory is never made, so moving the full log there must fail.
  cfg_["SAVELOGS"] = dir_ + "/no_such_dir";
  // Small enough for the start-up messages to fill the log, so the rotation happens without
  // further help.
  cfg_["MAX_MASTER_LOG"] = "400";
  writeConfig();
  pid_t m = start({"-f"});
  awaitRunning();
  auto saveMails = [&] {
    int n = 0;
    for (const std::string& mail : mails())
      if (has(mail, "2512-434 There is an error attempting to write to the SAVELOG directory.")) n++;
    return n;
  };
  // Waits for the mail and not for a log line, because a line in MasterLog may already have been
  // rotated away when it is looked for.
  EXPECT_TRUE(waitFor([&] { return saveMails() == 1; })) << saveMails() << "\n" << masterLog();
  EXPECT_TRUE(std::filesystem::exists(log("MasterLog.old")));
  // Later rotations change nothing until the configuration is read again.
  for (int i = 0; i < 5; i++) EXPECT_EQ(ctl(9), "reply 0");
  EXPECT_EQ(ctl(9), "reply 0");
  EXPECT_EQ(saveMails(), 1);
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);
}

// SAVELOGS is in force from the first configuration: a full log moves into the save directory
// as "<base>.<yyyymmddhhmmss>" rather than to ".old".
TEST_F(MasterTest, AFullLogMovesIntoTheSaveDirectory) {
  // The directory exists here, so the full log can be moved into it and the ".old" file must not
  // appear.
  mkdir((dir_ + "/save").c_str(), 0755);
  cfg_["SAVELOGS"] = dir_ + "/save";
  cfg_["MAX_MASTER_LOG"] = "400";
  writeConfig();
  pid_t m = start({"-f"});
  awaitRunning();
  // Lists the directory afresh at each call, as further logs may be moved there while the test
  // runs.
  auto saved = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/save")) names.push_back(e.path().filename());
    return names;
  };
  ASSERT_TRUE(waitFor([&] { return !saved().empty(); })) << masterLog();
  // Two generations of one second are told apart by a ".<n>" after the stamp.
  const std::regex form("MasterLog\\.[0-9]{14}(\\.[0-9]+)?");
  for (const std::string& name : saved()) EXPECT_TRUE(std::regex_match(name, form)) << name;
  EXPECT_FALSE(std::filesystem::exists(log("MasterLog.old")));
  kill(m, SIGTERM);
  EXPECT_EQ(awaitExit(m), 0);
}
