// A stand-in for the daemons the master manages. It records what happened to it in
// $FAKE_DAEMON_DIR/<argv0>.events, one line each:
//   start pid=<pid> argv=<argv joined by '|'> exe=<the path executed>
//   fds none | fds <n> <n> ...              descriptors above 2 it inherited
//   connect ok | connect failed <errno>     (its first act: the master's stream port)
//   signal <n>
// It writes "pid <pid> line <k>" for k = 1..8 to its log (<KIND>_LOG of $QORVA_CONFIG) and
// then takes the first line of $FAKE_DAEMON_DIR/<argv0>.control (removing it from the file):
//   exit <n>     exits with status n
//   signal <n>   dies by signal n
//   holdterm     stays; on SIGTERM records it, then keeps recording signals until the file
//                $FAKE_DAEMON_DIR/<argv0>.release exists, and exits 0
//   (none)       stays until SIGTERM, which it records and then exits 0
// With the single argument "-v" it prints "<argv0> version" and exits 0.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>
#include <dirent.h>
#include <time.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string dir() {
  const char* d = getenv("FAKE_DAEMON_DIR");
  return d ? d : "/tmp";
}

void record(const std::string& name, const std::string& line) {
  std::string path = dir() + "/" + name + ".events";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  ssize_t ignored = write(fd, l.data(), l.size());
  (void)ignored;
  close(fd);
}

// KEY = value from the master's configuration file.
std::string configValue(const std::string& key) {
  const char* cfg = getenv("QORVA_CONFIG");
  if (!cfg) return "";
  std::ifstream f(cfg);
  std::string line;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    auto trim = [](std::string& s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t") + 1);
    };
    trim(k);
    trim(v);
    if (strcasecmp(k.c_str(), key.c_str()) == 0) return v;
  }
  return "";
}

std::string takeControl(const std::string& name) {
  std::string path = dir() + "/" + name + ".control";
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return "";
  flock(fd, LOCK_EX);
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  size_t nl = all.find('\n');
  std::string first = all.substr(0, nl);
  std::string rest = nl == std::string::npos ? "" : all.substr(nl + 1);
  if (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0) {
    ssize_t ignored = write(fd, rest.data(), rest.size());
    (void)ignored;
  }
  close(fd);
  return first;
}

// The descriptors above 2 open at start (the ones inherited from the master).
std::string inheritedFds() {
  std::string out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return "unknown";
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd > 2 && fd != own) out += " " + std::to_string(fd);
  }
  closedir(d);
  return out.empty() ? " none" : out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = strrchr(argv[0], '/');
  std::string name = slash ? slash + 1 : argv[0];
  if (argc == 2 && strcmp(argv[1], "-v") == 0) {
    printf("%s version\n", name.c_str());
    return 0;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  std::string fds = inheritedFds();
  std::string av;
  for (int i = 0; i < argc; i++) av += (i ? "|" : "") + std::string(argv[i]);
  // The path the master executed (before any symbolic link was followed).
  const char* exe = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  record(name, "start pid=" + std::to_string(getpid()) + " argv=" + av + " exe=" + (exe ? exe : "?"));
  record(name, "fds" + fds);

  int port = atoi(configValue("MASTER_STREAM_PORT").c_str());
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    record(name, "connect ok");
  else
    record(name, "connect failed " + std::to_string(errno));
  if (s >= 0) close(s);

  std::string kind = name.rfind("Qorva_", 0) == 0 ? name.substr(6) : name;
  for (char& c : kind) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::string logPath = configValue(kind + "_LOG");
  if (!logPath.empty()) {
    std::ofstream log(logPath, std::ios::app);
    for (int k = 1; k <= 8; k++) log << "pid " << getpid() << " line " << k << "\n";
  }

  std::string order = takeControl(name);
  int n = 0;
  if (sscanf(order.c_str(), "exit %d", &n) == 1) _exit(n);
  if (sscanf(order.c_str(), "signal %d", &n) == 1) {
    signal(n, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    kill(getpid(), n);
    _exit(99);
  }
  bool hold = order == "holdterm";
  bool held = false;
  for (;;) {
    int sig = 0;
    if (held) {
      // Draining the shutdown slowly: the test says when to go.
      std::string release = dir() + "/" + name + ".release";
      if (access(release.c_str(), F_OK) == 0) return 0;
      timespec ts = {0, 20 * 1000 * 1000};
      sig = sigtimedwait(&set, nullptr, &ts);
      if (sig <= 0) continue;
    } else if (sigwait(&set, &sig) != 0) {
      continue;
    }
    record(name, "signal " + std::to_string(sig));
    if (sig == SIGTERM && !hold) return 0;
    if (sig == SIGTERM) held = true;
  }
}
