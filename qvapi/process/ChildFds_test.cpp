#include "qvapi/process/ChildFds.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Descriptors the child opens before it closes: the ends of the range, its inside and two
// beyond it.
const std::vector<int> kProbed = {0, 1, 2, 3, 7, 40, 254, 255, 256, 300};
// Where the child reports, beyond every range the cases close.
constexpr int kReportFd = 400;

// In a child: every probed descriptor is opened, closeChildDescriptors(0, 255, keep) runs
// with close_range present or missing, and one character per probed descriptor ('1' open,
// '0' closed) comes back.
std::string openAfterClosing(int keep, bool closeRangeMissing) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(p[1], kReportFd) != kReportFd) _exit(2);
    close(p[0]);
    close(p[1]);
    int null = open("/dev/null", O_RDONLY);
    for (int fd : kProbed)
      if (fd != null && dup2(null, fd) != fd) _exit(3);
    bool probed = false;
    for (int fd : kProbed) probed = probed || fd == null;
    if (!probed) close(null);
    TEST_set_close_range_missing(closeRangeMissing);
    closeChildDescriptors(0, 255, keep);
    std::string out;
    for (int fd : kProbed) out += fcntl(fd, F_GETFD) != -1 ? '1' : '0';
    if (write(kReportFd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(4);
    _exit(0);
  }
  close(p[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with " + std::to_string(status);
  return got;
}

TEST(ChildFdsTest, ClosesTheWholeRangeButTheKeptDescriptorWithOrWithoutCloseRange) {
  struct Case {
    int keep;
    const char* open;  // per probed descriptor 0 1 2 3 7 40 254 255 256 300
  };
  const Case cases[] = {
      {-1, "0000000011"},   // nothing kept: only what lies beyond the range stays
      {0, "1000000011"},    // the low end kept
      {3, "0001000011"},    // one inside kept, both sides closed
      {255, "0000000111"},  // the high end kept
      {300, "0000000011"},  // a kept descriptor outside the range changes nothing
  };
  for (bool missing : {false, true})
    for (const Case& c : cases)
      EXPECT_EQ(openAfterClosing(c.keep, missing), c.open)
          << "keep " << c.keep << (missing ? ", without close_range" : ", with close_range");
}

}  // namespace
