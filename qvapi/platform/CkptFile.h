// The checkpoint files of a step: the generations "<tag>.0" and "<tag>.1" written in turn,
// the error file "<tag>.err" a failed restart leaves, and the checkpoint control file.
//
// Error file layout (native byte order): int32 primary error, two uint32 secondary error
// words, int32 text length, then that many bytes of text.
//
// Thread safety: the free functions are thread-safe; a CkptCntlFile is owned by one thread.
#ifndef QV_PLATFORM_CKPTFILE_H
#define QV_PLATFORM_CKPTFILE_H

#include <stdint.h>
#include <sys/types.h>

#include "lib/string.h"

class Step;

// The record readCkptErrorFile fills; text is the caller's to free().
struct cr_error_t {
  int primary = 0;
  uint32_t secondary[2] = {0, 0};
  int length = 0;
  char* text = nullptr;
};

// The generation of the newest existing checkpoint file of tag: 0 or 1, -1 when neither
// exists. When both exist the one modified last is the newest (0 on a tie).
int getCkptFileTag(const string& tag);

// Reads the error file at path into err: 0, or -1 when it cannot be read or is malformed
// (err is then left as it was).
int readCkptErrorFile(const char* path, cr_error_t* err);
// Writes an error file (mode 0600, never through a symbolic link): 0 or -1.
int writeCkptErrorFile(const char* path, const cr_error_t& err);

// The checkpoint control file of a step: "<checkpoint file>.cntl", the checkpoint file taken
// relative to the step's initial directory unless it is absolute.
class CkptCntlFile {
 public:
  CkptCntlFile(const string& initialDir, const string& ckptFile);
  ~CkptCntlFile();
  CkptCntlFile(const CkptCntlFile&) = delete;
  CkptCntlFile& operator=(const CkptCntlFile&) = delete;

  const string& path() const { return path_; }
  // Creates the file (0600, exclusive, no symbolic link): 0 created; 1 failed, message set
  // (programName first); 2 it exists already, the caller goes on without it.
  int create(const char* programName, string& message);
  // Writes the step's task geometry line: 0 or -1.
  int writeTaskGeometry(const Step* step);
  int writeTaskGeometry(const string& geometry);
  // Closes the file: 0 or -1.
  int close();

 private:
  string path_;
  int fd_ = -1;
};

#endif
