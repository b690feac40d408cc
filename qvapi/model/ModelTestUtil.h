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
