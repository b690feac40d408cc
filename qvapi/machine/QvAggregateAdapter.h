// QvAggregateAdapter: an adapter that stripes over member switch adapters (kind 95), one
// member on each fabric the machine reaches. It is no physical adapter: it is never booked,
// and like an adapter manager it answers the manager kind as well, so that whoever assigns
// adapters refuses it. Its members are the machine's own switch adapters: on the startd they
// are the very adapters of the machine's list, and a machine that takes a report binds them to
// its adapters of the same name again (shareMembers), so the bookings a scheduler makes on an
// adapter show on the member too.
//
// Routing. The members travel as the aggregate's member list (adapter_specs.def), an array of
// switch adapter records, sent only when there is a member. A member that is not a switch
// adapter is refused, so a decoded aggregate holds switch adapters alone.
//
// Thread safety: needs external locking (the owning machine's lock).
#ifndef QV_MACHINE_QVAGGREGATEADAPTER_H
#define QV_MACHINE_QVAGGREGATEADAPTER_H

#include <functional>

#include "qvapi/machine/QvAdapter.h"

class QvAggregateAdapter : public QvAdapterManager {
 public:
  QvAggregateAdapter() = default;
  QvAggregateAdapter(const string& name, const string& networkType) : QvAdapterManager(name, networkType) {}
  int sub_type() const override { return QV_ADAPTER_AGGREGATE; }
  const char* type_name() const override { return "QvAggregateAdapter"; }
  int isA(int kind) const override { return kind == QV_ADAPTER_AGGREGATE || kind == QV_ADAPTER_MANAGER; }

  // Only switch adapters are members.
  bool accepts(const QvAdapter* a) const override;
  // Drops every member (their references go).
  void clearMembers();
  // Replaces each member by find(its name) when that gives another switch adapter of the same
  // class: the machine's own adapter takes the member's place. Returns how many were replaced.
  int shareMembers(const std::function<QvAdapter*(const string&)>& find);

  const std::vector<const SpecRow*>& routeRows() const override;

 protected:
  int listSpec() const override { return QVA_AGGREGATE_MEMBERS; }
  const std::vector<const SpecRow*>& classRows() const override;
};

#endif
