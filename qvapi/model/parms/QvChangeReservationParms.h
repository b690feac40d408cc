// QvChangeReservationParms: changes to one reservation — a list of change kinds (0-20)
// with, per kind at the same index, an int value, a text value and a list value ("a b c",
// blank-separated) where the kind needs one.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVCHANGERESERVATIONPARMS_H
#define QV_MODEL_PARMS_QVCHANGERESERVATIONPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvChangeReservationParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvChangeReservationParms, QV_QvChangeReservationParms)
  enum { KIND_MAX = 20 };
  explicit QvChangeReservationParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_CHRES_ID, reservationId);
    v.field(QV_SPEC_CHRES_KINDS, kinds);
    v.field(QV_SPEC_CHRES_INTS, intValues);
    v.field(QV_SPEC_CHRES_TEXTS, textValues);
    v.field(QV_SPEC_CHRES_LISTS, listValues);
    v.field(QV_SPEC_CHRES_ADMIN, isAdmin);
  }
  // Appends one change. -1 for a kind out of 0-20 (nothing added); else the change's index.
  int addChange(int kind, int intValue, const string& text, const string& list) {
    if (kind < 0 || kind > KIND_MAX) return -1;
    kinds.push_back(kind);
    intValues.push_back(intValue);
    textValues.push_back(text);
    listValues.push_back(list);
    return static_cast<int>(kinds.size()) - 1;
  }
  string reservationId;
  std::vector<int> kinds;
  std::vector<int> intValues;
  std::vector<string> textValues;
  std::vector<string> listValues;
  int isAdmin = 0;
};

#endif
