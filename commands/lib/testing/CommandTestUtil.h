// Test-only: runs a built command in a scratch directory with its own configuration and
// captures what it prints and its exit status, and a scripted central manager or schedd the
// command talks to over a real, MUNGE-authenticated connection.
//
// Thread safety: owned by one test.
#ifndef QV_COMMANDS_TESTING_COMMANDTESTUTIL_H
#define QV_COMMANDS_TESTING_COMMANDTESTUTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/ChildEnvironment.h"
#include "tests/common/FreePort.h"

namespace command_test {

inline std::string currentUser() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit normally in time
  std::string out, err;
};

// A scratch directory (removed with everything in it at the end, pass or fail) holding a
// configuration for the commands: this machine is 127.0.0.1, runs a schedd, and the central
// manager is 127.0.0.1 too.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/qv_cmd_test.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    std::filesystem::create_directory(dir_ / "log");
    std::filesystem::create_directory(dir_ / "comm");
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  // The commands run under uid (set only in the command's own process); -1 keeps the test's.
  void runAs(int uid) { runUid_ = uid; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::trunc | std::ios::binary) << text;
  }
  // admins: the ADMIN_ACCOUNT list; extra: further configuration lines.
  void writeConfig(int cmPort, int scheddPort, const std::string& admins, const std::string& extra = "") const {
    write("admin", "127.0.0.1: type = machine\n    schedd_host = true\n");
    write("Qorva_config",
          "ADMIN_FILE = " + path("admin") + "\n" + "LOCAL_MACHINE = 127.0.0.1\n" + "ADMIN_ACCOUNT = " + currentUser() +
              "\n" + "QORVA_ADMIN = " + admins + "\n" + "LOG = " + path("log") + "\n" + "COMM = " + path("comm") +
              "\n" + "CENTRAL_MANAGER_LIST = 127.0.0.1\n" + "NEGOTIATOR_STREAM_PORT = " + std::to_string(cmPort) +
              "\n" + "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\n" + "CONNECT_TIMEOUT = 10\n" + extra);
  }

  // Runs bin/program with args in the scratch directory under its configuration (config:
  // another path, "" for the scratch one), feeding input to its standard input.
  RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                const std::string& config = "", const std::vector<std::string>& env = {}) const {
    RunResult r;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
    std::string exe = std::string(QV_BIN_DIR) + "/" + program;
    std::string cfg = config.empty() ? path("Qorva_config") : config;
    // The command's arguments and environment are made before the fork (ChildEnvironment says
    // why): the test process has threads, the scripted daemons.
    ChildEnvironment vars;
    vars.set("QORVA_CONFIG", cfg);
    vars.set("TMPDIR", dir_.string());
    vars.set("TZ", "UTC");
    for (const std::string& e : env) vars.put(e);
    char** envp = vars.data();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const uid_t uid = static_cast<uid_t>(runUid_);
    const bool switchUid = runUid_ >= 0;
    const std::string dirText = dir_.string();
    const char* dir = dirText.c_str();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      if (chdir(dir) != 0) _exit(126);
      if (switchUid && setuid(uid) != 0) _exit(125);
      execve(exe.c_str(), argv.data(), envp);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty()) {
      ssize_t n = ::write(in[1], input.data(), input.size());
      (void)n;
    }
    close(in[1]);
    // Both streams are read to their end within the deadline; a hung command is killed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct pollfd pf[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0 || poll(pf, 2, left) <= 0) break;
      for (int i = 0; i < 2; i++) {
        if (pf[i].fd < 0 || pf[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(pf[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        } else {
          close(pf[i].fd);
          pf[i].fd = -1;
          open--;
        }
      }
    }
    if (open > 0) kill(pid, SIGKILL);
    for (auto& p : pf)
      if (p.fd >= 0) close(p.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = open == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

 private:
  std::filesystem::path dir_;
  int runUid_ = -1;
};

// A port that nothing listens on.
inline int unusedPort() { return qv_test::freePort(); }

}  // namespace command_test

#endif
