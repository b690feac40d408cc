/*
 * Sends and receives single-integer answers, each closing its record so that the next exchange on
 * the stream starts at a record boundary.
 */
#include "qvapi/transaction/Ack.h"

#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"

int send_ack(QvStream& s, int value) {
  s.encode();
  int rc = s.route(value);
  if (rc <= 0) return rc;
  return s.endofrecord(1);
}

int recv_ack(QvStream& s, int& value) {
  s.decode();
  // Works on a copy, so whatever a failed route leaves in v never reaches the caller.
  int v = value;
  int rc = s.route(v);
  if (!rc) return rc;
  value = v;
  return s.skiprecord();
}

int send_ending_integer(QvStream& s, int isAdmin) {
  s.encode();
  Element* e = Element::allocate_int(isAdmin ? 1 : 0);
  int rc = s.route(e);
  // Released before the result is looked at, so the failure return does not leak the element.
  e->deallocate();
  if (!rc) {
    dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    return 0;
  }
  rc = s.endofrecord(1);
  if (!rc) dprintfx(D_ALWAYS, "Cannot send end of record\n");
  return rc;
}
