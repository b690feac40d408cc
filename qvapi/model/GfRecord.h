// GfRecord: the common base of the Gridframe machine records (GfMachine and its components).
// Each record lists its plain attributes in visitFields() like every model record, and its
// ContextLists in lists(); both the generic routing and the fast path are built from those
// two lists, so the two forms can never disagree.
//
// Generic routing: the plain attributes as ModelContext routes them; a list attribute
// travels as the ContextList itself and is decoded straight into the record's own list.
// Fast path (fixed layout, no specification numbers): the plain attributes in visitFields
// order (int, int64, double, string; a vector as its int count and its items), then each
// list's own fast path in lists() order.
//
// Ownership of the lists is the record class's, not the sender's: after a decode the owner,
// 5004 and reference flags of every list are put back to the class's values (a peer that
// sends an owner flag of 1 cannot make a referencing list delete records others hold).
//
// key() is a new string element of keyText(); matches() is 0 (records are not merged by
// key); enableRoute() is 1 unless a class says otherwise.
//
// Thread safety: needs external locking (the lock of whoever holds the machine).
#ifndef QV_MODEL_GFRECORD_H
#define QV_MODEL_GFRECORD_H

#include <functional>
#include <utility>
#include <vector>

#include "lib/Size3D.h"
#include "qvapi/element/ContextList.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/model/ModelContext.h"

class GfRecord : public ModelContext {
 public:
  // One list attribute: its specification number, the list, and how to put the list's
  // flags back to the class's values.
  struct ListSlot {
    int spec;
    Context* list;
    std::function<void()> resetFlags;
  };

  virtual const string& keyText() const = 0;
  virtual std::vector<ListSlot> lists() { return {}; }

  Element* key() const { return Element::allocate_string(keyText()); }
  int matches(Element* /*key*/) const { return 0; }
  virtual int enableRoute() { return 1; }

  // A list attribute is the record's own list (never freed by the caller).
  Element* fetch(int spec) override;
  bool fetchesItself(int) const override { return true; }
  using Context::fetch;
  int decode(int spec, QvStream& s) override;
  int verify_content() override;
  int routeFastPath(QvStream& s) override;

 protected:
  // A Size3D travels as an int array of three; an array of another length is ignored.
  static void visitSize(FieldVisitor& v, int spec, Size3D& size);
  // The plain attributes and lists of this record on the fast path.
  int routeFields(QvStream& s);
  // Puts every list's flags back to the class's values.
  void fixListFlags();
};

// Sets a list's flags.
template <class T>
void gfSetListFlags(ContextList<T>& l, int owner, int second, bool reference) {
  l.setOwnerFlag(owner);
  l.setSecondFlag(second);
  l.setReferenceFlag(reference);
}

// The slot of a ContextList member whose class-fixed flags are owner, second, reference.
template <class T>
GfRecord::ListSlot gfListSlot(int spec, ContextList<T>& l, int owner, int second, bool reference) {
  return GfRecord::ListSlot{spec, &l, [&l, owner, second, reference] { gfSetListFlags(l, owner, second, reference); }};
}

#endif
