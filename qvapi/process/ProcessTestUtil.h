// Helpers shared by this folder's tests.
#ifndef QV_PROCESS_PROCESSTESTUTIL_H
#define QV_PROCESS_PROCESSTESTUTIL_H

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "qvapi/process/ProcessMgr.h"
#include "qvapi/stream/FileDesc.h"

namespace process_test {

// Polls cond (yielding between tries) until it holds or 10 s have passed.
inline bool waitUntil(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Reaps until the manager has reaped p's child (no signal thread runs in the tests).
template <typename P>
inline bool reapUntilDone(const P& p) {
  return waitUntil([&] {
    ProcessMgr::instance().reap();
    return p.reaped();
  });
}

// Everything fd yields until end of file.
inline std::string readAll(FileDesc* fd) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = fd->read(buf, sizeof buf, 10000)) > 0) out.append(buf, n);
  return out;
}

// A private directory removed at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qvprocXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // Removal without a shell: the tests create only plain files here.
    if (auto* d = opendir(path.c_str())) {
      while (auto* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") unlink((path + "/" + n).c_str());
      }
      closedir(d);
    }
    rmdir(path.c_str());
  }
};

}  // namespace process_test

#endif
