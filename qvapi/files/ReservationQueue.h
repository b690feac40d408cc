// ReservationQueue: the schedd's reservations on disk ("<spool>/reservation_queue"), one
// record "R:<reservation id>" each, and the source of reservation numbers (the counter of
// KeyedQueue). A reservation's id is its to_string() text ("host.N.r").
//
// Every change is synced before it returns: a reservation the central manager was told of
// must come back after a crash.
//
// Thread safety: thread-safe; the reservation passed in must be locked by the caller.
#ifndef QV_FILES_RESERVATIONQUEUE_H
#define QV_FILES_RESERVATIONQUEUE_H

#include <functional>
#include <memory>

#include "qvapi/files/KeyedQueue.h"

class Context;

class ReservationQueue : public KeyedQueue {
 public:
  // Opens or creates base.dir/base.pag. Throws a QvError* (severity 1) on failure.
  explicit ReservationQueue(const char* base);
  static std::unique_ptr<ReservationQueue> open(const char* base, QvError** err);

  // Stores (or replaces) the reservation under its id. 0 ok, <0 failure (-1 null or no id,
  // -2 does not encode, -3 write failure).
  int store(Context* reservation);
  int update(Context* reservation) { return store(reservation); }
  // Removes the reservation. 0 ok (also when it was not stored), <0 failure.
  int eliminate(Context* reservation);
  int eliminate(const char* id);

  // The stored reservation with one reference for the caller, or null.
  Context* fetch(const char* id);
  // Calls fn once per stored reservation in id order; the record holds a reference for the
  // call, fn takes its own to keep it. Unreadable records are logged and left out. Returns
  // the number passed to fn.
  int scan(const std::function<void(Context*)>& fn);

  // The number inside an id "host.N.r"; -1 when the id has none.
  static int numberOfId(const std::string& id);

 protected:
  bool numberInUse(int n) const override;
};

#endif
