#include "tests/gui/GuiDisplay.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace gui_test {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// Writes one MIT-MAGIC-COOKIE-1 entry for display number (any host: FamilyWild) to path.
bool writeAuth(const std::string& path, const std::string& number, const std::string& cookie) {
  // 0600 from the start: the cookie is never readable by others, not even for a moment.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    return false;
  }
  static char wild[] = "";
  static char name[] = "MIT-MAGIC-COOKIE-1";
  Xauth a;
  a.family = FamilyWild;
  a.address = wild;
  a.address_length = 0;
  a.number = const_cast<char*>(number.data());
  a.number_length = static_cast<unsigned short>(number.size());
  a.name = name;
  a.name_length = static_cast<unsigned short>(std::strlen(name));
  a.data = const_cast<char*>(cookie.data());
  a.data_length = static_cast<unsigned short>(cookie.size());
  const bool ok = XauWriteAuth(f, &a) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

GuiDisplay::~GuiDisplay() { stop(); }

bool GuiDisplay::start(const std::string& dir, const std::string& user, std::string* why) {
  auth_ = dir + "/xauth";
  std::string cookie(16, '\0');
  int rnd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (rnd < 0 || read(rnd, cookie.data(), cookie.size()) != static_cast<ssize_t>(cookie.size())) {
    if (rnd >= 0) close(rnd);
    *why = "cannot read /dev/urandom";
    return false;
  }
  close(rnd);
  // The server reads every cookie of the file whatever its display number; the clients match
  // the number, so the entry is written again once the server has said which one it took.
  if (!writeAuth(auth_, "0", cookie)) {
    *why = "cannot write " + auth_;
    return false;
  }
  int fds[2];
  if (pipe(fds) < 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    execl(kXvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-auth",
          auth_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  pid_ = pid;
  std::string number;
  // The number and a newline come once the server accepts connections; the end of input first
  // means it failed. A server that says nothing within a minute is a failure too.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, 60000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    *why = "Xvfb did not report a display number";
    stop();
    return false;
  }
  name_ = ":" + number;
  if (!writeAuth(auth_, number, cookie)) {
    *why = "cannot write " + auth_;
    stop();
    return false;
  }
  passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr || chown(auth_.c_str(), pw->pw_uid, pw->pw_gid) != 0 || chmod(auth_.c_str(), 0600) != 0) {
    *why = "cannot hand " + auth_ + " to " + user;
    stop();
    return false;
  }
  return true;
}

void GuiDisplay::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace gui_test
