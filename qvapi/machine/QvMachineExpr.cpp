/*
 * Answers a name lookup from an expression by comparing it with a fixed chain of names and
 * wrapping the matching machine value in a string, integer, float or list element.
 */
#include "qvapi/machine/QvMachineExpr.h"

#include <strings.h>

#include <vector>

#include "qvapi/expr/Expr.h"
#include "qvapi/machine/QvMachine.h"

ELEM* QvMachineExpr::exprFetch(const char* name) {
  // A missing record or name gives the same null as an unknown name, so the caller has one case to
  // handle.
  if (m_ == nullptr || name == nullptr) return nullptr;
  const QvMachine& m = *m_;
  auto is = [name](const char* n) { return strcasecmp(name, n) == 0; };
  if (is("Arch")) return make_string(m.architecture().c_str());
  if (is("OpSys")) return make_string(m.opsys().c_str());
  if (is("Machine")) return make_string(m.name().c_str());
  if (is("QV_Version")) return make_string(m.startdVersion().c_str());
  // Memory and TotalMemory read two different values of the record, so they must not be merged.
  if (is("Memory")) return make_int(m.realMemory());
  if (is("TotalMemory")) return make_int(m.totalRealMemory());
  if (is("FreeRealMemory")) return make_int(m.freeRealMemory());
  if (is("VirtualMemory")) return make_int(m.swapSpace());
  if (is("Disk")) return make_int(m.disk());
  if (is("LargePageMemory")) return make_int(m.largePageRealMemory());
  if (is("LoadAvg")) return make_float(m.loadAverage());
  if (is("Cpus")) return make_int(m.cpus());
  if (is("Speed")) return make_float(m.machineSpeed());
  if (is("KeyboardIdle")) return make_int(m.keyboardIdle());
  if (is("Custom")) return make_int(m.customMetric());
  if (is("Feature")) {
    // make_list takes a pointer and a count, so the items are gathered first. A machine without
    // features gives a list of 0 items, not null.
    std::vector<ELEM*> items;
    for (const string& f : m.features()) items.push_back(make_string(f.c_str()));
    return make_list(items.data(), static_cast<int>(items.size()));
  }
  if (is("Pool")) {
    std::vector<ELEM*> items;
    for (int p : m.pools()) items.push_back(make_int(p));
    return make_list(items.data(), static_cast<int>(items.size()));
  }
  return nullptr;
}
