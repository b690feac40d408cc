// Pieces of the wire that more than one scripted peer speaks, so that each fake reads and
// answers them the same way the real daemons do.
//
// Thread safety: stateless; each call works on the one connection it is given.
#ifndef QV_TESTS_COMMON_PEERREPLIES_H
#define QV_TESTS_COMMON_PEERREPLIES_H

#include <string>

#include "qvapi/element/Element.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/QvStream.h"

namespace qv_test {

// The schedd's answer to a request for a step's executable: 1 and the file, or 0 when there
// is none (file ""). Nonzero when it went out whole.
inline int sendExecutableAnswer(QvStream& s, const std::string& file) {
  int answer = file.empty() ? 0 : 1;
  s.encode();
  int ok = s.route(answer) && s.endofrecord(1);
  if (ok && answer == 1) ok = NetFile::send(s, file.c_str()) >= 0;
  return ok;
}

// The collector's answer to a machine's adapter list request: the scheduler type (17038) and
// the preemption type (17080), closed by 4001. Nonzero when it went out whole.
inline int sendAdapterListAnswer(QvStream& s, int schedType, int preemptType) {
  s.encode();
  int specs[] = {17038, 17080};
  int values[] = {schedType, preemptType};
  int ok = 1;
  for (int i = 0; ok && i < 2; i++) {
    ok = s.route(specs[i]);
    Element* v = Element::allocate_int(values[i]);
    if (ok) ok = s.route(v);
    v->deallocate();
  }
  int end = 4001;
  if (ok) ok = s.route(end);
  if (ok) ok = s.endofrecord(1);
  return ok;
}

}  // namespace qv_test

#endif  // QV_TESTS_COMMON_PEERREPLIES_H
