// A stand-in for Qorva_starter: writes "<dir>/starter.<pid>" holding one line "argv <args>",
// one line "env <entry>" per environment entry and "ready", then waits; the signal that ends
// it is appended as "signal <n>". dir is $QV_TEST_STARTER_DIR.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {
int outFd = -1;

void onSignal(int sig) {
  char line[32];
  int n = snprintf(line, sizeof line, "signal %d\n", sig);
  if (write(outFd, line, static_cast<size_t>(n)) < 0) _exit(3);
  _exit(0);
}
}  // namespace

int main(int argc, char** argv) {
  const char* dir = getenv("QV_TEST_STARTER_DIR");
  if (dir == nullptr) return 2;
  std::string path = std::string(dir) + "/starter." + std::to_string(getpid());
  std::string tmp = path + ".tmp";
  std::string text = "argv";
  for (int i = 0; i < argc; i++) text += std::string(" ") + argv[i];
  text += "\n";
  for (char** e = environ; *e != nullptr; e++) text += std::string("env ") + *e + "\n";
  text += "ready\n";
  outFd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (outFd < 0 || write(outFd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 2;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2}) sigaction(s, &sa, nullptr);
  // Appear whole: the test reads the file once it has its final name.
  if (rename(tmp.c_str(), path.c_str()) != 0) return 2;
  for (;;) pause();
}
