// The one-integer answers that end many exchanges.
//
// Thread safety: stateless; each call works on the caller's stream.
#ifndef QV_TRANSACTION_ACK_H
#define QV_TRANSACTION_ACK_H

#include "qvapi/stream/QvStream.h"

// Sets the stream to encode, writes value as one int and, when that worked, ends the record
// and sends it at once. Returns the write's result when it failed (<= 0), else the end of
// record's.
int send_ack(QvStream& s, int value);
// Sets the stream to decode, reads one int into value and, when that worked, skips the rest
// of its record. Returns the read's result when it failed (0), else the skip's. value is
// untouched by a failed read, so callers preset it.
int recv_ack(QvStream& s, int& value);
// Ends a query's answer: an integer element 1 (the requester is an administrator) or 0,
// then the end of the record, sent at once. Failures are logged. Non-zero on success.
int send_ending_integer(QvStream& s, int isAdmin);

// The common shape of an order: one routed object in a record of its own, sent at once, then
// the peer's one-int answer (read and ignored beyond success). Returns 0 at the first failure,
// non-zero when the answer was read.
template <class T>
int send_object_recv_ack(QvStream& s, T* object) {
  s.encode();
  int ok = s.route(object);
  if (ok) ok = s.endofrecord(1);
  int ack = 0;
  if (ok) ok = recv_ack(s, ack);
  return ok;
}

#endif
