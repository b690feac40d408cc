// Test helpers of the schedd's tests: a scratch directory, a log capture, and small hand-built
// jobs, steps and queue files written through the library's queue classes.
//
// Thread safety: for one test thread.
#ifndef QV_SCHEDD_TESTING_SCHEDDTESTUTIL_H
#define QV_SCHEDD_TESTING_SCHEDDTESTUTIL_H

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/files/ReservationQueue.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/Step.h"
#include "schedd/QmJob.h"
#include "tests/support/TextChecks.h"

namespace schedd_test {

// A private directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/schedd_test.XXXXXX";
    char* d = mkdtemp(tmpl);
    path_ = d != nullptr ? d : "";
  }
  ~ScratchDir() {
    if (!path_.empty())
      nftw(
          path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// Every line of the default printer with the given flags goes to a file while it lives.
class LogCapture {
 public:
  explicit LogCapture(uint64_t flags = D_ALWAYS) {
    Printer::setDefPrinter(Printer(new QvPrinter(new PrinterToFile((dir_ / "log").c_str(), true), flags)));
  }
  ~LogCapture() { Printer::setDefPrinter(Printer()); }
  std::string text() {
    Printer::flushPrint();
    return fileText(dir_ / "log");
  }
  int count(const std::string& needle) {
    std::string t = text();
    return qv_test::countOf(t, needle);
  }

 private:
  ScratchDir dir_;
};

// The configuration of text in force while it lives (param() reads it); none after.
class ConfigInForce {
 public:
  explicit ConfigInForce(const std::string& text) {
    writeFile(dir_ / "Qorva_config", text);
    auto* set = new ConfigSet();
    loaded_ = set->load((dir_ / "Qorva_config").c_str()) == 0;
    ConfigSet::install(set);  // takes the one reference
  }
  ~ConfigInForce() { ConfigSet::TEST_uninstall(); }
  ConfigInForce(const ConfigInForce&) = delete;
  ConfigInForce& operator=(const ConfigInForce&) = delete;
  bool loaded() const { return loaded_; }

 private:
  ScratchDir dir_;
  bool loaded_ = false;
};

struct StepSpec {
  int state;
  int hold = 0;  // StepVars hold
  std::vector<std::string> machines = {};
};

// A job of host "alpha" with one step per StepSpec, one reference held by the caller.
inline QmJob* makeJob(int number, const std::vector<StepSpec>& steps, const char* host = "alpha") {
  auto* job = static_cast<QmJob*>(QmJob::createQmJob());
  job->get_ref("schedd_test::makeJob");
  job->setScheddHost(host);
  job->setNumber(number);
  job->queueKey = number;
  job->name = ("job" + std::to_string(number)).c_str();
  for (size_t i = 0; i < steps.size(); i++) {
    auto* s = new Step;
    s->setNumber(static_cast<int>(i));
    s->setState(steps[i].state);
    s->setState(steps[i].state);  // previous = current, as a stored step would be
    s->stepVars().hold = steps[i].hold;
    for (const std::string& m : steps[i].machines) s->addMachineStatus(m.c_str())->state(Status::RUNNING);
    job->addStep(s);
  }
  return job;
}

inline Reservation* makeReservation(int number) {
  auto* r = new Reservation;
  r->get_ref("schedd_test::makeReservation");
  r->setId("alpha", number);
  r->setOwner("tester");
  return r;
}

// Writes the jobs and reservations into the queue files of spool (the caller keeps its
// references).
inline void storeQueues(const std::string& spool, const std::vector<Job*>& jobs,
                        const std::vector<Reservation*>& reservations) {
  {
    JobQueue q((spool + "/job_queue").c_str());
    for (Job* j : jobs) q.store(j, 1);
  }
  ReservationQueue r((spool + "/reservation_queue").c_str());
  for (Reservation* x : reservations) r.store(x);
}

}  // namespace schedd_test

#endif
