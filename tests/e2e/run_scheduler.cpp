// qv_run_scheduler: asks the central manager of QORVA_CONFIG's cluster for one negotiation
// cycle now (the run-scheduler request, 134) through the public interface, as the user it runs
// as. Prints "run scheduler: 0" on acceptance (exit 0), or the central manager's answer and
// the interface's message (exit 1). The end-to-end tests use it until the administration
// command exists.
#include <stdio.h>

#include "qvapi/process/ApiProcess.h"
#include "qvapi/api/JobCalls.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/version.h"

int main() {
  try {
    ApiProcess::create(1);
  } catch (QvError* e) {
    fprintf(stderr, "qv_run_scheduler: %s", e->text().c_str());
    delete e;
    return 1;
  }
  QvError* err = nullptr;
  int rc = qv_run_scheduler(QV_API_VERSION, &err);
  printf("run scheduler: %d\n", rc == 0 ? 0 : err != nullptr ? err->code() : rc);
  if (err != nullptr) {
    fprintf(stderr, "qv_run_scheduler: %s", err->text().c_str());
    delete err;
  }
  return rc == 0 ? 0 : 1;
}
