// The description of one cluster of a multicluster set as the multicluster query carries it:
// the cluster stanza's settings, lists as configured.
//
// Wire (fast path; both ends are this class): int layout version 1; string name; int local
// (1/0); int inbound_schedd_port; int secure_schedd_port; string multicluster_security;
// string ssl_cipher_list; then eight lists, each an int count followed by that many strings:
// inbound_hosts, outbound_hosts, include_users, exclude_users, include_groups,
// exclude_groups, include_classes, exclude_classes. A reader refuses another layout version
// and a negative or oversized count.
//
// The schedd's answer to the multicluster query (writeDescription): an int count in a record
// of its own (0 without a multicluster set, else 1 + the remote members), then the
// multicluster record (named after the local cluster, with the local cluster's settings)
// and each member that is not the local cluster in member order, then end of record.
//
// Thread safety: needs external locking; a decoded record is read only by the query's thread.
#ifndef QV_MODEL_MCLUSTERRECORD_H
#define QV_MODEL_MCLUSTERRECORD_H

#include <vector>

#include "lib/string.h"
#include "qvapi/element/Context.h"

class ConfigSet;
class NetRecordStream;
class QvMCluster;
class QvStream;

class QvMClusterRecord : public Context {
 public:
  static constexpr int kLayout = 1;
  // A list longer than this is refused on reading (no configuration has one).
  static constexpr int kMaxList = 100000;

  const char* type_name() const override { return "QvMClusterRecord"; }
  // Inside another record (a remote cluster's answer) it travels as a multicluster record:
  // its fast-path form, then the end of its attributes.
  int sub_type() const override { return QV_QvMCluster; }
  int routeBody(QvStream& s) override;

  // Encodes or decodes by the stream's direction. 1 ok, 0 failed (a decode leaves the record
  // partly filled; the caller drops it).
  int routeFastPath(QvStream& s) override;

  // The record of a configured cluster. Its include and exclude lists come from the
  // cluster's stanza in cfg (null or no stanza: empty lists). Referenced once.
  static QvMClusterRecord* fromCluster(const QvMCluster& cluster, const ConfigSet* cfg);

  // Writes the answer described above for the multicluster record mc (null: count 0). 1
  // written, 0 when the stream failed.
  static int writeDescription(NetRecordStream& s, const QvMCluster* mc, const ConfigSet* cfg);

  string name;
  int local = 0;
  int inboundScheddPort = 0;
  int secureScheddPort = 0;
  string multiclusterSecurity;
  string sslCipherList;
  std::vector<string> inboundHosts, outboundHosts;
  std::vector<string> includeUsers, excludeUsers;
  std::vector<string> includeGroups, excludeGroups;
  std::vector<string> includeClasses, excludeClasses;
};

#endif
