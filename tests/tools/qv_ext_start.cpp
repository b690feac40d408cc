// qv_ext_start: a stand-in external scheduler. It asks the central manager of QORVA_CONFIG's
// cluster to start one step on the machines it names (the external scheduler's start, 84)
// through the public interface, as the user it runs as:
//
//   qv_ext_start STEP MACHINE... [-- ADAPTER:PROTOCOL:MODE:WINDOW:MEMORY...]
//
// one machine per task, and optionally one adapter usage per entry after "--". Prints
// "start: 0" on acceptance (exit 0), or "start: <the central manager's answer>" and the
// interface's message (exit 1).
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qvapi/api/JobCalls.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/version.h"
#include "qvapi/process/ApiProcess.h"

namespace {

// The null-terminated list of the texts.
std::vector<char*> nullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: qv_ext_start STEP MACHINE... [-- ADAPTER:PROTOCOL:MODE:WINDOW:MEMORY...]\n");
    return 2;
  }
  std::vector<std::string> machines, adapters, protocols, modes;
  std::vector<int> windows;
  std::vector<uint64_t> memory;
  int i = 2;
  for (; i < argc && std::string(argv[i]) != "--"; i++) machines.push_back(argv[i]);
  for (i++; i < argc; i++) {
    std::vector<std::string> f;
    std::string usage = argv[i];
    for (size_t at = 0;;) {
      size_t colon = usage.find(':', at);
      f.push_back(usage.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    if (f.size() != 5) {
      fprintf(stderr, "qv_ext_start: %s is not ADAPTER:PROTOCOL:MODE:WINDOW:MEMORY\n", argv[i]);
      return 2;
    }
    adapters.push_back(f[0]);
    protocols.push_back(f[1]);
    modes.push_back(f[2]);
    windows.push_back(atoi(f[3].c_str()));
    memory.push_back(strtoull(f[4].c_str(), nullptr, 10));
  }
  try {
    ApiProcess::create(1);
  } catch (QvError* e) {
    fprintf(stderr, "qv_ext_start: %s", e->text().c_str());
    delete e;
    return 1;
  }
  std::string step = argv[1];
  std::vector<char*> m = nullTerminated(machines), a = nullTerminated(adapters), p = nullTerminated(protocols),
                     d = nullTerminated(modes);
  QV_START_JOB_INFO info{step.data(), m.data(), a.data(), p.data(), d.data(), windows.data(), memory.data()};
  QvError* err = nullptr;
  int rc = qv_start_job_ext(QV_API_VERSION, &err, &info);
  printf("start: %d\n", rc == 0 ? 0 : err != nullptr ? err->code() : rc);
  if (err != nullptr) {
    fprintf(stderr, "qv_ext_start: %s", err->text().c_str());
    delete err;
  }
  return rc == 0 ? 0 : 1;
}
