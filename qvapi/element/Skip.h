// Generic skip: reads and discards elements a reader does not understand. Every element is
// self-describing (type code first, contexts end their pairs with 0), so an unknown
// attribute of a newer writer — even a whole record of an unknown class — can be passed
// over and the rest of the record still decodes.
//
// Thread safety: stateless; the stream is the caller's.
#ifndef QV_ELEMENT_SKIP_H
#define QV_ELEMENT_SKIP_H

class QvStream;

namespace Skip {

// How deeply records may nest inside a skipped element; deeper input fails rather than
// recursing without bound.
constexpr int kMaxDepth = 64;

// Skips one element (type code and body). 1 ok, 0 the stream failed or the input is not a
// well-formed element.
int element(QvStream& s);
// Skips the payload of one pair of a context (what follows spec).
int payload(QvStream& s, int spec);

}  // namespace Skip

#endif
