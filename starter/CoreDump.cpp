/*
 * Installs a handler for three fatal signals that writes a line to the log, switches identity and
 * working directory, and lets the signal's default action end the process. setCoreDumpHandlers
 * checks the directory through coreDirUsable and stores paths and ids in the file's globals, which
 * are all that coredump_handler reads later. An empty first byte in either path buffer means there
 * is none, and an id of -1 means no change.
 */
#include "starter/CoreDump.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

namespace {

// What the handler uses, copied at install: it may not allocate.
char g_coreDir[PATH_MAX];
char g_logPath[PATH_MAX];
uid_t g_uid = static_cast<uid_t>(-1);
gid_t g_gid = static_cast<gid_t>(-1);

void put(int fd, const char* s) {
  if (fd < 0) return;
  ssize_t n = write(fd, s, strlen(s));
  (void)n;
}

void coredump_handler(int sig) {
  const int saved = errno;
  int fd = g_logPath[0] != '\0' ? open(g_logPath, O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
  // "SIGNAL <n> .. performing coredump to /tmp." (at most four digits).
  char num[8];
  // The number is converted by hand because the printf family is not async-signal-safe. Digits
  // come out lowest first and are then reversed; the do-while makes a value of 0 still give "0".
  int v = sig > 0 && sig < 10000 ? sig : 0, len = 0;
  char rev[8];
  do {
    rev[len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && len < 4);
  for (int i = 0; i < len; i++) num[i] = rev[len - 1 - i];
  num[len] = '\0';
  put(fd, "SIGNAL ");
  put(fd, num);
  if (g_coreDir[0] == '\0') {
    // No directory fit for a core: the signal ends the starter as it would, and the core
    // limit stays as it was.
    put(fd, " .. no core directory, no coredump.\n");
    if (fd >= 0) close(fd);
    signal(sig, SIG_DFL);
    errno = saved;
    raise(sig);
    return;
  }
  put(fd, " .. performing coredump to ");
  put(fd, g_coreDir);
  put(fd, ".\n");
  // The order matters: root is taken back first, the group is set while the process still has the
  // right to do so, and the user id goes last because it gives that right up.
  int rc = setreuid(0, 0);
  if (g_gid != static_cast<gid_t>(-1)) rc = setegid(g_gid);
  if (g_uid != static_cast<uid_t>(-1)) rc = seteuid(g_uid);
  (void)rc;
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  signal(sig, SIG_DFL);
  if (chdir(g_coreDir) == 0) {
    struct rlimit64 unlimited = {static_cast<rlim64_t>(INT64_MAX), static_cast<rlim64_t>(INT64_MAX)};
    setrlimit64(RLIMIT_CORE, &unlimited);
  } else {
    // Anywhere else is no place for it: no core at all.
    put(fd, "Unable to chdir to coredir, no coredump.\n");
    struct rlimit64 none = {0, 0};
    setrlimit64(RLIMIT_CORE, &none);
  }
  if (fd >= 0) close(fd);
  errno = saved;
  // The signal is blocked while its own handler runs, so this one stays pending and takes effect,
  // with the default action, once the handler returns.
  raise(sig);
}

// A longer name is cut to fit and always terminated. That can only touch the log path, since
// coreDirUsable refuses a directory of PATH_MAX characters or more.
void copy(char* to, const string& from) {
  strncpy(to, from.c_str(), PATH_MAX - 1);
  to[PATH_MAX - 1] = '\0';
}

}  // namespace

bool coreDirUsable(const string& dir, string& why) {
  struct stat st;
  if (dir.length() == 0) {
    why = "no core directory was given";
    return false;
  }
  if (dir.c_str()[0] != '/') {
    why = "it is not an absolute path";
  } else if (static_cast<size_t>(dir.length()) >= PATH_MAX) {
    why = "its name is too long";
  } else if (lstat(dir.c_str(), &st) != 0) {
    why = string("it cannot be looked at: ") + strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    why = "it is not a directory";
  } else if (st.st_uid != 0) {
    why = "it is not owned by root";
  } else if ((st.st_mode & S_IWOTH) != 0) {
    why = "others may write in it";
  } else {
    return true;
  }
  return false;
}

// The globals are filled before the first sigaction call, so the handler cannot run on half-copied
// values. When the directory is usable, why keeps what the caller had in it.
int setCoreDumpHandlers(const string& coreDir, const string& logPath, uid_t adminUid, gid_t adminGid, string& why) {
  const bool usable = coreDirUsable(coreDir, why);
  copy(g_coreDir, usable ? coreDir : string());
  copy(g_logPath, logPath);
  g_uid = adminUid;
  g_gid = adminGid;
  for (int sig : {SIGSEGV, SIGABRT, SIGILL}) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = coredump_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  return usable ? 0 : 1;
}
