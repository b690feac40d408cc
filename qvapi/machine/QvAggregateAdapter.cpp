/*
 * Checks, releases and rebinds an aggregate's members, where every slot holds one reference under
 * the manager's label.
 */
#include "qvapi/machine/QvAggregateAdapter.h"

bool QvAggregateAdapter::accepts(const QvAdapter* a) const {
  return a != nullptr && a->isA(QV_ADAPTER_SWITCH) && !a->isA(QV_ADAPTER_MANAGER);
}

void QvAggregateAdapter::clearMembers() {
  std::vector<QvAdapter*> old;
  old.swap(managed_);
  for (QvAdapter* a : old) a->rel_ref("QvAdapterManager");
}

int QvAggregateAdapter::shareMembers(const std::function<QvAdapter*(const string&)>& find) {
  int replaced = 0;
  for (QvAdapter*& slot : managed_) {
    QvAdapter* own = find(slot->adapterName());
    if (own == nullptr || own == slot || own->sub_type() != slot->sub_type() || !accepts(own)) continue;
    // The new reference is taken before the old one goes; a slot skipped above keeps its member
    // and its reference.
    own->get_ref("QvAdapterManager");
    slot->rel_ref("QvAdapterManager");
    slot = own;
    replaced++;
  }
  return replaced;
}
