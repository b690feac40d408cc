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
