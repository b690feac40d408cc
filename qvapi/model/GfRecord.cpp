#include "qvapi/model/GfRecord.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"

namespace {

// Longest vector a fast path accepts; a larger count is a damaged stream, not a machine.
constexpr int kMaxFastPathItems = 1 << 20;

// Routes each plain attribute in visit order, in the stream's direction.
class FastPathVisitor : public FieldVisitor {
 public:
  explicit FastPathVisitor(QvStream& s) : s_(s) {}
  bool ok = true;

  void field(int, int& v) override { step(s_.route(v)); }
  void field(int, int64_t& v) override { step(s_.route(v)); }
  void field(int, double& v) override { step(s_.route(v)); }
  void field(int, string& v) override { step(s_.route(v)); }
  void field(int, std::vector<string>& v) override { items(v); }
  void field(int, std::vector<int>& v) override { items(v); }
  void field(int, std::vector<int64_t>& v) override { items(v); }
  // The Gridframe records hold no embedded or referenced records; lists go by lists().
  void embedded(int, ModelContext&) override {}
  void ref(int, RefSlot&) override {}
  void list(int, RecordListBase&) override {}

 private:
  void step(int rc) {
    if (!rc) ok = false;
  }
  template <class V>
  void items(V& v) {
    if (!ok) return;
    int n = static_cast<int>(v.size());
    if (!s_.route(n) || n < 0 || n > kMaxFastPathItems) {
      ok = false;
      return;
    }
    if (s_.decoding()) v.assign(static_cast<size_t>(n), typename V::value_type());
    for (auto& item : v) {
      if (!s_.route(item)) {
        ok = false;
        return;
      }
    }
  }
  QvStream& s_;
};

}  // namespace

Element* GfRecord::fetch(int spec) {
  for (const ListSlot& slot : lists()) {
    if (slot.spec == spec) return slot.list;
  }
  return ModelContext::fetch(spec);
}

int GfRecord::decode(int spec, QvStream& s) {
  for (const ListSlot& slot : lists()) {
    if (slot.spec != spec) continue;
    // Straight into the record's own list: the list keeps its identity and its holders.
    Element* e = slot.list;
    if (Element::route_decode(s, e)) return 1;
    dprintfx(D_XDR, "%s: the list %s(%d) of a %s could not be decoded\n", __PRETTY_FUNCTION__, specification_name(spec),
             spec, type_name());
    return 0;
  }
  return ModelContext::decode(spec, s);
}

int GfRecord::verify_content() {
  fixListFlags();
  return 1;
}

void GfRecord::fixListFlags() {
  for (const ListSlot& slot : lists()) slot.resetFlags();
}

void GfRecord::visitSize(FieldVisitor& v, int spec, Size3D& size) {
  std::vector<int> w{size.x, size.y, size.z};
  v.field(spec, w);
  if (w.size() == 3) {
    size.x = w[0];
    size.y = w[1];
    size.z = w[2];
  }
}

int GfRecord::routeFields(QvStream& s) {
  FastPathVisitor v(s);
  visitFields(v);
  if (!v.ok) return 0;
  for (const ListSlot& slot : lists()) {
    if (!slot.list->routeFastPath(s)) return 0;
  }
  if (s.decoding()) fixListFlags();
  return 1;
}

int GfRecord::routeFastPath(QvStream& s) { return routeFields(s); }
