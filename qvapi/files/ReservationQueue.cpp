/*
 * Maps reservations to records keyed "R:" plus the reservation id, leaving encoding and storage to
 * the KeyedQueue base. Storing, fetching and erasing build the same key, so an id finds the record
 * whatever state the reservation was in when stored. The ids also show which reservation numbers
 * are taken, which numberInUse() reads back from the stored keys.
 */
#include "qvapi/files/ReservationQueue.h"

#include <cstdlib>

#include "qvapi/base/QvError.h"
#include "qvapi/element/Context.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Reservation.h"

namespace {
constexpr const char* kLabel = "ReservationQueue";
const std::string kPrefix = "R:";

// The key of a reservation is its id ("host.N.r"); its printed form also carries its state
// and update count, so a changed reservation would otherwise get a second record.
std::string idOf(Context* r) {
  if (auto* res = dynamic_cast<Reservation*>(r)) return std::string(res->id().c_str());
  // A Context of another type has no id() to ask for, so its printed text serves as the key.
  string s;
  r->to_string(s);
  return std::string(s.c_str());
}
}  // namespace

ReservationQueue::ReservationQueue(const char* base) : KeyedQueue(base) {}

std::unique_ptr<ReservationQueue> ReservationQueue::open(const char* base, QvError** err) {
  return openQueue<ReservationQueue>(base, err);
}

// Takes the digits between the last two dots: "a.b.c.123.r" loses ".r", and what follows the last
// dot of "a.b.c.123" is 123. Without a dot, as in "7.r", the whole rest is the number.
int ReservationQueue::numberOfId(const std::string& id) {
  const std::string suffix = ".r";
  if (id.size() <= suffix.size() || id.compare(id.size() - 2, 2, suffix) != 0) return -1;
  std::string rest = id.substr(0, id.size() - 2);
  size_t dot = rest.rfind('.');
  std::string digits = dot == std::string::npos ? rest : rest.substr(dot + 1);
  if (digits.empty() || digits.size() > 10) return -1;
  char* end = nullptr;
  long v = std::strtol(digits.c_str(), &end, 10);
  // Trailing text such as "7x" stops strtol early and is refused, as is a value above kMaxNumber.
  if (*end != '\0' || v < 0 || v > kMaxNumber) return -1;
  return int(v);
}

bool ReservationQueue::numberInUse(int n) const {
  for (const std::string& k : store_->keys(kPrefix)) {
    // An id without a number yields -1 and so matches no valid n.
    if (numberOfId(k.substr(kPrefix.size())) == n) return true;
  }
  return false;
}

int ReservationQueue::store(Context* reservation) {
  if (reservation == nullptr) return -1;
  std::string id = idOf(reservation);
  if (id.empty()) return -1;
  return storeContext(kPrefix + id, reservation, true);
}

int ReservationQueue::eliminate(Context* reservation) {
  if (reservation == nullptr) return -1;
  // The temporary string lives until the call returns, so the pointer stays good; an empty id is
  // refused there.
  return eliminate(idOf(reservation).c_str());
}

int ReservationQueue::eliminate(const char* id) {
  if (id == nullptr || *id == '\0') return -1;
  return eraseContext(kPrefix + id);
}

Context* ReservationQueue::fetch(const char* id) {
  if (id == nullptr) return nullptr;
  return fetchContext(kPrefix + id, kLabel, "%s: the record of reservation %s cannot be read\n", id);
}

int ReservationQueue::scan(const std::function<void(Context*)>& fn) {
  return scanContexts(kPrefix, kLabel, "%s: the record %s cannot be read; left out\n",
                      [&](const std::string&, Context* c) { fn(c); });
}
