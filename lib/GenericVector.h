// The abstract base of the library's growable arrays: what code that handles "some vector"
// without knowing its element type may ask of it.
//
// Thread safety: none inside; needs external locking when shared.
#ifndef QV_LIB_GENERICVECTOR_H
#define QV_LIB_GENERICVECTOR_H

class GenericVector {
 public:
  virtual ~GenericVector() = default;

  // Number of slots in use.
  virtual int size() const = 0;

  // Moves this vector's storage into target, which is cleared first; this vector is left
  // empty. Returns 0, or -1 (nothing moved) when target is null, this vector itself, or a
  // vector of another element type.
  virtual int assign(GenericVector* target) = 0;

  // The wire form is not a virtual here: lib/ knows nothing of streams, so the routable
  // vectors take the stream as a template parameter (see Vector.h).
};

#endif
