// Helpers of the model tests: routing a record through a memory stream under a route word,
// a query data filter, and a lock-trace sink.
//
// Thread safety: test-only, single-threaded.
#ifndef QV_MODEL_MODELTESTUTIL_H
#define QV_MODEL_MODELTESTUTIL_H

#include <set>
#include <string>
#include <vector>

#include "qvapi/element/RouteFilter.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Usage.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/thread/LockTrace.h"

namespace model_test {

// Encodes c under routeWord and decodes a new record of the same kind from the bytes; null
// when either direction fails. The caller owns one reference on the result.
template <class T>
T* roundTrip(T& c, unsigned routeWord) {
  MemoryStream out;
  {
    RouteWordScope scope(out, routeWord);
    Element* e = &c;
    if (!out.route(e)) return nullptr;
  }
  MemoryStream in(out.bytes(), out.size());
  ElementPtr e = Element::route_decode(in);
  T* t = element_cast<T>(e).release();
  if (t == nullptr) return nullptr;
  t->get_ref("roundTrip");
  return t;
}

// The bytes of c encoded under routeWord; empty when the encode fails.
template <class T>
std::string encodedBytes(T& c, unsigned routeWord) {
  MemoryStream out;
  RouteWordScope scope(out, routeWord);
  Element* e = &c;
  if (!out.route(e)) return std::string();
  return std::string(out.bytes(), static_cast<size_t>(out.size()));
}

// Sets every simple field to a value derived from its number (never a default: defaults are
// 0, -1, 1 or empty), and fills embedded records the same way.
class Filler : public FieldVisitor {
 public:
  void field(int spec, int& v) override { v = spec % 9973 + 7; }
  void field(int spec, int64_t& v) override { v = int64_t{spec} * 1000003 + 11; }
  void field(int spec, double& v) override { v = spec + 0.25; }
  void field(int spec, string& v) override { v.sprintf("v%d", spec); }
  void field(int spec, std::vector<string>& v) override {
    v.clear();
    v.push_back(string("a") + spec);
    v.push_back(string("b") + spec);
  }
  void field(int spec, std::vector<int>& v) override { v = {spec % 100, 3}; }
  void field(int spec, std::vector<int64_t>& v) override { v = {int64_t{spec}, 5}; }
  void embedded(int, ModelContext& r) override { r.visitFields(*this); }
  void ref(int, RefSlot&) override {}
  void list(int, RecordListBase&) override {}
};

// Filled values the classes' own checks accept (the filler's are out of their ranges).
inline void makeValid(ModelContext& r) {
  if (auto* v = dynamic_cast<StepVars*>(&r)) {
    v->checkpoint = StepVars::USER_INITIATED;
    v->ckptExecDirSrc = StepVars::FROM_JOB;
    v->hold = StepVars::USER_HOLD;
    v->notification = StepVars::NOTIFY_ALWAYS;
  }
}

// A job with everything a queued and a dispatched one carry: credential, two steps with
// filled step variables and usages, a machine status with a dispatch usage and its events.
inline Job* fullJob() {
  Filler fill;
  auto* job = new Job;
  job->get_ref("test");
  job->setScheddHost("sched.example.org");
  job->setNumber(7);
  auto* cred = new Credential;
  cred->visitFields(fill);
  job->setCredential(cred);
  for (int i = 0; i < 2; i++) {
    auto* step = new Step;
    step->setNumber(i);
    step->stepVars().visitFields(fill);
    makeValid(step->stepVars());
    step->stepRusage.visitFields(fill);
    step->starterRusage.visitFields(fill);
    Status* st = step->addMachineStatus(("m" + std::to_string(i)).c_str());
    st->state(Status::RUNNING);
    auto* dispatch = new DispatchUsage;
    dispatch->visitFields(fill);
    for (int e = 0; e < 2; e++) {
      auto* ev = new EventUsage;
      ev->visitFields(fill);
      dispatch->events.append(ev);
    }
    st->setDispatchUsage(dispatch);
    job->addStep(step);
  }
  return job;
}

// A query's data filter: only the listed attributes go out.
class SpecFilter : public RouteFilter {
 public:
  explicit SpecFilter(std::set<int> specs) : specs_(std::move(specs)) {}
  bool allowsSpecification(int spec) const override { return specs_.count(spec) != 0; }

 private:
  std::set<int> specs_;
};

// Installs f as the running transaction's filter for the scope.
class FilterScope {
 public:
  explicit FilterScope(RouteFilter* f) {
    current() = f;
    route_hooks::setFilterHook([]() -> RouteFilter* { return current(); });
  }
  ~FilterScope() {
    current() = nullptr;
    route_hooks::setFilterHook(nullptr);
  }

 private:
  static RouteFilter*& current() {
    static RouteFilter* f = nullptr;
    return f;
  }
};

// Collects lock-trace lines for the scope.
class LockLines {
 public:
  LockLines() {
    lines().clear();
    TEST_setLockTraceSink([](const char* l) { lines().emplace_back(l); });
  }
  ~LockLines() { TEST_setLockTraceSink(nullptr); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
};

}  // namespace model_test

#endif
