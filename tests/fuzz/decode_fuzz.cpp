// Any record a peer may send: the bytes are decoded as a routed element, the way every
// inbound transaction reads its records. A record that decodes is encoded again under the
// store's route word (what the schedd does with a job it takes in) and that encoding must
// decode too.
#include <string>

#include "qvapi/element/Context.h"
#include "qvapi/element/Element.h"
#include "qvapi/stream/MemoryStream.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

constexpr unsigned kStoreRoute = 0x26000000u;

std::string encoded(Element* e) {
  MemoryStream out;
  RouteWordScope scope(out, kStoreRoute);
  if (!out.route(e)) return std::string();
  return std::string(out.bytes(), static_cast<size_t>(out.size()));
}

}  // namespace

QV_FUZZ_TARGET {
  fuzz::setUp();
  MemoryStream in(data, static_cast<int>(size));
  ElementPtr e = Element::route_decode(in);
  if (e == nullptr) return 0;
  // A record is held by a reference before it is used, as every receiver holds it.
  Context* record = dynamic_cast<Context*>(e.get());
  if (record != nullptr) {
    e.release();
    record->get_ref("fuzz");
  }
  const std::string again = encoded(record != nullptr ? record : e.get());
  if (record != nullptr) record->rel_ref("fuzz");
  if (again.empty()) return 0;
  MemoryStream in2(again.data(), static_cast<int>(again.size()));
  ElementPtr back = Element::route_decode(in2);
  if (back == nullptr) __builtin_trap();  // what we wrote ourselves must read back
  return 0;
}
