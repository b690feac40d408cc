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
  // The next free number: O_EXCL makes concurrent senders take different ones.
  for (int k = 1; k < 10000; k++) {
    std::string path = dir + "/mail." + std::to_string(k);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return 1;
    }
    ssize_t w = write(fd, text.data(), text.size());
    close(fd);
    return w == static_cast<ssize_t>(text.size()) ? 0 : 1;
  }
  return 1;
}
