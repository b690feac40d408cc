/*
 * Picks the newest of a step's two checkpoint generations, reads and writes the binary error file,
 * and manages the checkpoint control file. The error file functions share one header of four
 * 32-bit words, so a change to its order or size must be made in both. A CkptCntlFile works out
 * its path when constructed, and create() must return 0 before writeTaskGeometry() can write. Its
 * descriptor fd_ is -1 whenever no file is open.
 */
#include "qvapi/platform/CkptFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "qvapi/base/FullIo.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Step.h"

namespace {

// Only a regular file counts: a directory of that name is treated as absent. The time in when is
// set only on true.
bool modified(const string& path, struct timespec& when) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  when = st.st_mtim;
  return true;
}

// The largest text an error file may carry; a longer length is a damaged file.
constexpr int kMaxErrorText = 1 << 20;

}  // namespace

int getCkptFileTag(const string& tag) {
  struct timespec t0 {
  }, t1{};
  bool has0 = modified(tag + ".0", t0);
  bool has1 = modified(tag + ".1", t1);
  if (!has0 && !has1) return -1;
  if (has0 != has1) return has0 ? 0 : 1;
  // Whole seconds decide first and nanoseconds only break a tie: 5 s 900 ns against 6 s 100 ns
  // picks the second.
  if (t1.tv_sec != t0.tv_sec) return t1.tv_sec > t0.tv_sec ? 1 : 0;
  return t1.tv_nsec > t0.tv_nsec ? 1 : 0;
}

int readCkptErrorFile(const char* path, cr_error_t* err) {
  if (path == nullptr || err == nullptr) return -1;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int32_t head[4];
  bool ok = readFull(fd, head, sizeof head);
  std::vector<char> text;
  // The length comes from the file, so it is checked before it sizes the buffer.
  if (ok && (head[3] < 0 || head[3] > kMaxErrorText)) ok = false;
  if (ok) {
    // One zero byte beyond the length keeps the text terminated; 14 bytes of text take a buffer of
    // 15.
    text.resize(static_cast<size_t>(head[3]) + 1, '\0');
    ok = readFull(fd, text.data(), static_cast<size_t>(head[3]));
  }
  ::close(fd);
  if (!ok) {
    dprintfx(D_CKPT, "Checkpoint error file %s is damaged or short\n", path);
    return -1;
  }
  // err is touched only from here on, once header and text have both been read whole.
  err->primary = head[0];
  std::memcpy(err->secondary, &head[1], sizeof err->secondary);
  err->length = head[3];
  err->text = static_cast<char*>(malloc(text.size()));
  if (err->text != nullptr) std::memcpy(err->text, text.data(), text.size());
  return 0;
}

int writeCkptErrorFile(const char* path, const cr_error_t& err) {
  if (path == nullptr) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int len = err.text != nullptr ? static_cast<int>(strlen(err.text)) : 0;
  int32_t head[4] = {err.primary, 0, 0, len};
  std::memcpy(&head[1], err.secondary, sizeof err.secondary);
  bool ok = writeFull(fd, head, sizeof head) && writeFull(fd, err.text ? err.text : "", static_cast<size_t>(len));
  // close can report a write error that the writes themselves did not, so its result counts too.
  if (::close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

CkptCntlFile::CkptCntlFile(const string& initialDir, const string& ckptFile) {
  if (ckptFile.length() > 0 && ckptFile[0] == '/')
    path_ = ckptFile;
  else
    path_ = initialDir + "/" + ckptFile;
  path_ += ".cntl";
}

CkptCntlFile::~CkptCntlFile() { close(); }

int CkptCntlFile::create(const char* programName, string& message) {
  if (fd_ >= 0) return 0;
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ >= 0) return 0;
  // errno is saved at once, since later calls may overwrite it.
  int e = errno;
  if (e == EEXIST) return 2;
  dprintfToBuf(message, D_ALWAYS, "%s: Cannot create checkpoint control file %s. errno=%d [%s]\n",
               programName ? programName : "", path_.c_str(), e, strerror(e));
  return 1;
}

int CkptCntlFile::writeTaskGeometry(const string& geometry) {
  if (fd_ < 0) return -1;
  string line = string("task_geometry = ") + geometry + "\n";
  return writeFull(fd_, line.c_str(), static_cast<size_t>(line.length())) ? 0 : -1;
}

int CkptCntlFile::writeTaskGeometry(const Step* step) {
  if (step == nullptr) return -1;
  return writeTaskGeometry(step->taskGeometry);
}

int CkptCntlFile::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Cleared even when close fails, so the destructor cannot close a descriptor number that may
  // since have been reused.
  fd_ = -1;
  return rc == 0 ? 0 : -1;
}
