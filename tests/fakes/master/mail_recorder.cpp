// A stand-in mail program: called as [program, options..., "--", recipient...], it keeps each
// message in $FAKE_MAIL_DIR/mail.<n> (n = 1, 2, ... in arrival order) as
//   to <recipient>          one line per recipient argument
//   ----
//   <the message read on standard input>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  const char* d = getenv("FAKE_MAIL_DIR");
  std::string dir = d ? d : "/tmp";
  std::string text;
  int i = 1;
  while (i < argc && strcmp(argv[i], "--") != 0) i++;
  for (i = i < argc ? i + 1 : 1; i < argc; i++) text += std::string("to ") + argv[i] + "\n";
  text += "----\n";
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  // Written whole under a private name first, then linked to the next free number: a reader
  // never sees a message in part, and link's EEXIST makes concurrent senders take different ones.
  std::string tmp = dir + "/.mail.tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  ssize_t w = write(fd, text.data(), text.size());
  if (close(fd) != 0 || w != static_cast<ssize_t>(text.size())) {
    unlink(tmp.c_str());
    return 1;
  }
  for (int k = 1; k < 10000; k++) {
    std::string path = dir + "/mail." + std::to_string(k);
    if (link(tmp.c_str(), path.c_str()) == 0) {
      unlink(tmp.c_str());
      return 0;
    }
    if (errno != EEXIST) break;
  }
  unlink(tmp.c_str());
  return 1;
}
