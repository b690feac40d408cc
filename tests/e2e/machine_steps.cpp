// qv_machine_steps: asks the central manager of QORVA_CONFIG's cluster for its machines (the
// machine query, 32) through the public interface and prints one line per machine: its name,
// a colon and the ids of its step list, each after a blank. Exit 0 when the query was
// answered (no machines included), else 1 with the query's result on standard error. The
// end-to-end tests use it while no listing prints the step lists.
#include <stdio.h>

#include "qvapi/api/Query.h"
#include "qvapi/base/QvError.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/process/ApiProcess.h"

int main() {
  try {
    ApiProcess::create(1);
  } catch (QvError* e) {
    fprintf(stderr, "qv_machine_steps: %s", e->text().c_str());
    delete e;
    return 1;
  }
  QvQueryMachines q;
  if (q.setRequest(QUERY_ALL, nullptr, 0, 0) != 0) {
    fprintf(stderr, "qv_machine_steps: the request was refused\n");
    return 1;
  }
  int count = 0;
  int err = 0;
  Element* first = q.getObjs(QUERY_CM, nullptr, &count, &err);
  if (err != 0 && err != QUERY_NOTHING) {
    fprintf(stderr, "qv_machine_steps: the machine query failed (%d)\n", err);
    return 1;
  }
  for (Element* e = first; e != nullptr; e = q.nextObj()) {
    auto* m = dynamic_cast<QvMachine*>(e);
    if (m == nullptr) continue;
    printf("%s:", m->name().c_str());
    for (const string& s : m->steps()) printf(" %s", s.c_str());
    printf("\n");
  }
  return 0;
}
