/*
 * Shared support for the fuzz targets: function-local statics run the process-wide setup and make
 * the scratch directory on first use, so a target can call these on every input and pay once.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ModelContext.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

class Discard : public PrinterObj {
 public:
  const char* getName() const override { return "discard"; }
  FILE* get_fp() override { return nullptr; }

 protected:
  // Claims the full length, so the caller sees a complete write although nothing is kept.
  int write(const char*, int len) override { return len; }
};

}  // namespace

void fuzz::setUp() {
  static const bool done = [] {
    Printer::setDefPrinter(Printer(std::make_shared<QvPrinter>(new Discard, 0)));
    model_register_allocators();
    // The machine records register themselves where their class is linked.
    static QvMachine* volatile linked = QvMachine::default_values;
    (void)linked;
    return true;
  }();
  (void)done;
}

const std::string& fuzz::scratchDir() {
  static const std::string dir = [] {
    // Static because the exit handler captures nothing and still needs the path after this
    // function returns.
    static char made[64];
    for (const char* base : {"/dev/shm", "/tmp"}) {
      // Refilled on each pass, since mkdtemp needs the X's in place and edits the buffer itself.
      snprintf(made, sizeof made, "%s/qv_fuzz.XXXXXX", base);
      if (mkdtemp(made) != nullptr) {
        atexit([] {
          std::error_code ec;
          std::filesystem::remove_all(made, ec);
        });
        return std::string(made);
      }
    }
    abort();
  }();
  return dir;
}

void fuzz::writeFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as failure too.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) abort();
  ::close(fd);
}
