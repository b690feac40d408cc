// What a step asks of the machines: AdapterReq (a communication adapter for a protocol) and
// QvResourceReq (an amount of a consumable resource per task).
//
// Thread safety: needs external locking (the owning step's lock).
#ifndef QV_MODEL_REQUIREMENTS_H
#define QV_MODEL_REQUIREMENTS_H

#include <cstdint>

#include "qvapi/model/ModelContext.h"

class AdapterReq : public ModelContext {
 public:
  enum Usage { IP = 0, US = 1 };
  enum Sharing { SHARED = 0, NOT_SHARED = 1 };

  int sub_type() const override { return QV_AdapterReq; }
  void visitFields(FieldVisitor& v) override;
  // A protocol other than "MPI", "ZCOM", "MPI_ZCOM", "PVM", or a level outside 0-2, is
  // refused on decode (0).
  int verify_content() override;
  static bool validProtocol(const string& p);

  // "(MPI,sn0,US,shared,1,instances=1,rcxtblocks=0)"-like text for messages and queries.
  string format() const;

  string protocol = "MPI";
  string network;
  int usage = US;
  int sharing = SHARED;
  int level = 1;
  int instances = 1;
  int rcxtBlocks = 0;
};

class QvResourceReq : public ModelContext {
 public:
  // The per-MPL states of a requirement.
  enum State { REAL = 0, IDEAL = 1, FUTURE = 2, UNRESOLVED = 3 };

  QvResourceReq() = default;
  QvResourceReq(const char* n, int64_t a) : name(n), amount(a) {}
  int sub_type() const override { return QV_QvResourceReq; }
  void visitFields(FieldVisitor& v) override;

  // Whether the resource is one of the cluster's floating resources (by name, case as
  // configured).
  bool isFloatingResource(const std::vector<string>& floating) const;

  string name;
  int64_t amount = 0;
  std::vector<int> mplStates;
};

#endif
