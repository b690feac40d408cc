/*
 * Builds flat records from the configured clusters and routes them over a stream. One routing
 * function serves both encoding and decoding, so the order of its calls is the wire format and
 * both ends must agree on it. Records are reference counted: the builder returns one reference,
 * which the sender releases after routing.
 */
#include "qvapi/model/MClusterRecord.h"

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/QvStream.h"

namespace {

// Routes the count, then the strings. When decoding, the count is checked against 0 and kMaxList
// before the list is sized, so a bad count fails without allocating and leaves the list as it was.
int routeList(QvStream& s, std::vector<string>& list) {
  int n = static_cast<int>(list.size());
  if (!s.route(n)) return 0;
  if (s.decoding()) {
    if (n < 0 || n > QvMClusterRecord::kMaxList) return 0;
    list.assign(size_t(n), string());
  }
  for (string& item : list)
    if (!s.route(item)) return 0;
  return 1;
}

}  // namespace

int QvMClusterRecord::routeFastPath(QvStream& s) {
  // Encoding sends this value; decoding overwrites it, and a different layout stops the read
  // before any field is touched.
  int layout = kLayout;
  if (!s.route(layout)) return 0;
  if (layout != kLayout) return 0;
  if (!s.route(name) || !s.route(local) || !s.route(inboundScheddPort) || !s.route(secureScheddPort) ||
      !s.route(multiclusterSecurity) || !s.route(sslCipherList))
    return 0;
  for (std::vector<string>* list : {&inboundHosts, &outboundHosts, &includeUsers, &excludeUsers, &includeGroups,
                                    &excludeGroups, &includeClasses, &excludeClasses})
    if (!routeList(s, *list)) return 0;
  return 1;
}

int QvMClusterRecord::routeBody(QvStream& s) {
  if (!routeFastPath(s)) return 0;
  // Decoding overwrites end, so the comparison fails when the stream does not have the end marker
  // right after the fields.
  int end = QV_SPEC_END;
  return s.route(end) && end == QV_SPEC_END ? 1 : 0;
}

// The caller owns the returned reference and must release it. Without a configuration or a
// matching stanza, the include and exclude lists stay empty.
QvMClusterRecord* QvMClusterRecord::fromCluster(const QvMCluster& c, const ConfigSet* cfg) {
  auto* r = new QvMClusterRecord;
  r->get_ref(__PRETTY_FUNCTION__);
  r->name = c.name();
  r->local = c.local() ? 1 : 0;
  r->inboundScheddPort = c.inbound_schedd_port();
  r->secureScheddPort = c.secure_schedd_port();
  r->multiclusterSecurity = c.multicluster_security();
  r->sslCipherList = c.ssl_cipher_list();
  r->inboundHosts = c.inbound_hosts();
  r->outboundHosts = c.outbound_hosts();
  QvConfig* stanza = cfg != nullptr ? cfg->findStanza(c.name().c_str(), STANZA_CLUSTER) : nullptr;
  if (stanza != nullptr) {
    r->includeUsers = stanza->listValue("include_users");
    r->excludeUsers = stanza->listValue("exclude_users");
    r->includeGroups = stanza->listValue("include_groups");
    r->excludeGroups = stanza->listValue("exclude_groups");
    r->includeClasses = stanza->listValue("include_classes");
    r->excludeClasses = stanza->listValue("exclude_classes");
    // Gives back the reference that came with the stanza found above.
    stanza->rel_ref(__PRETTY_FUNCTION__);
  }
  return r;
}

int QvMClusterRecord::writeDescription(NetRecordStream& s, const QvMCluster* mc, const ConfigSet* cfg) {
  std::vector<QvMClusterRecord*> records;
  if (mc != nullptr) {
    // The multicluster record speaks for the local cluster: its name with the local
    // cluster's settings.
    const QvMCluster* local = mc->localCluster();
    QvMClusterRecord* first = fromCluster(local != nullptr ? *local : *mc, cfg);
    // Renamed after building, because fromCluster finds the stanza by the local cluster's own
    // name.
    first->name = mc->name();
    records.push_back(first);
    // Local members are skipped, as the first record covers them: one local and two remote members
    // give a count of 3.
    for (int i = 0; i < mc->memberCount(); ++i)
      if (!mc->member(i)->local()) records.push_back(fromCluster(*mc->member(i), cfg));
  }
  s.encode();
  int count = static_cast<int>(records.size());
  // The count travels in a record of its own, ahead of the cluster records.
  int ok = s.route(count) && s.endofrecord(1);
  // The loop goes on after a failed route so that the remaining records are still released.
  for (QvMClusterRecord* r : records) {
    if (ok) ok = r->routeFastPath(s);
    r->rel_ref(__PRETTY_FUNCTION__);
  }
  // Ended even for a count of 0, so the asker always finds the second record.
  if (ok) ok = s.endofrecord(1);
  return ok ? 1 : 0;
}
