// The objects the public interface has handed out, so qv_get_data can tell a live object
// from a freed or foreign pointer, and the cursor of each first/next walk over an object's
// lists. Every object is recorded under the query whose answer holds it; freeing that answer
// forgets them all.
//
// Thread safety: thread-safe (one lock around the table).
#ifndef QV_API_DATAHANDLES_H
#define QV_API_DATAHANDLES_H

class Element;

namespace data_handles {

// Records obj as part of owner's answer.
void add(Element* obj, const void* owner);
// Forgets every object of owner's answer.
void forgetOwner(const void* owner);
// The owner of a live object, or null when obj was never handed out or is freed.
const void* ownerOf(const void* obj);
// The cursor of obj's walk; reset sets it to 0 first. Returns the position and advances it.
// -1 for an object that is not live.
int advance(const void* obj, bool reset);

}  // namespace data_handles

#endif
