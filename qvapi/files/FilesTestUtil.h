// Helpers of the queue and history file tests: a private temporary directory, a small
// routable record standing in for reservations and fair-share entries, and the jobs the
// tests store.
//
// Thread safety: test-only, single-threaded.
#ifndef QV_FILES_FILESTESTUTIL_H
#define QV_FILES_FILESTESTUTIL_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/model/Job.h"

namespace files_test {

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qvfiles.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A record with an id and a number, routed like any record of the model; its id is its
// to_string(), as a reservation's is. Registered under a sub_type with TestRecord::Scope.
class TestRecord : public ModelContext {
 public:
  static constexpr int kIdSpec = 100901;
  static constexpr int kValueSpec = 100902;

  explicit TestRecord(int subType = QV_Reservation) : subType_(subType) {}
  int sub_type() const override { return subType_; }
  void visitFields(FieldVisitor& v) override {
    v.field(kIdSpec, id);
    v.field(kValueSpec, value);
  }
  const std::vector<const SpecRow*>& modelRows() const override {
    static const SpecRow rows[] = {{kIdSpec, "test_id", QV_Reservation, 0},
                                   {kValueSpec, "test_value", QV_Reservation, 0}};
    static const std::vector<const SpecRow*> v = {&rows[0], &rows[1]};
    return v;
  }
  string& to_string(string& s) const override { return s = id; }

  string id;
  int64_t value = 0;

  // Decodes of subType build TestRecords for the scope.
  class Scope {
   public:
    explicit Scope(int subType) : factory_(subType, subType == QV_Reservation ? &reservation : &other) {}

   private:
    static Context* reservation() { return new TestRecord(QV_Reservation); }
    static Context* other() { return new TestRecord(QV_FairShareData); }
    element_test::FactoryScope factory_;
  };

 private:
  int subType_;
};

// A job numbered number of the host "sched.example.org" with nsteps steps; step i is in
// state i % 4 with a machine status on "m<i>" whose message is "step <i>". One reference
// for the caller.
inline Job* makeJob(int number, int nsteps) {
  auto* job = new Job;
  job->setScheddHost("sched.example.org");
  job->setNumber(number);
  job->queueKey = number;
  job->name = ("job" + std::to_string(number)).c_str();
  job->submitHost = "login1";
  job->queueDate = 1700000000;
  job->clusterFileFlags = 0x123456789LL;
  auto* cred = new Credential;
  cred->userName = "ann";
  cred->uid = 1001;
  job->setCredential(cred);
  job->stepList().order = StepList::SEQUENTIAL;
  for (int i = 0; i < nsteps; ++i) {
    auto* s = new Step;
    s->setNumber(i);
    s->setName(("step" + std::to_string(i)).c_str());
    s->setState(i % 4);
    s->dispatchTime = 1700000100 + i;
    std::string m = "m" + std::to_string(i);
    Status* st = s->addMachineStatus(m.c_str());
    st->state(Status::RUNNING);
    st->setMessage(("step " + std::to_string(i)).c_str(), Status::MSG_INFO);
    st->setPendingStore(1);
    job->addStep(s);
  }
  job->get_ref("test");
  return job;
}

}  // namespace files_test

#endif
