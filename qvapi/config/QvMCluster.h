// The clusters of a multicluster set, from the cluster stanzas of the administration file:
//
//   east: type = cluster
//       local = true
//       inbound_hosts = e1 e2          # this cluster's schedds that take jobs from other clusters
//       outbound_hosts = e3            # this cluster's schedds that send jobs to other clusters
//       inbound_schedd_port = 9605
//       include_users = alice bob      # who may use the cluster from outside
//   west: type = cluster
//       inbound_hosts = w1
//
// Exactly one stanza is the local cluster (local = true). QvMCluster::build makes one record
// per stanza and the multicluster record: a record named after the local cluster whose members
// are every cluster record, each with a QvMClusterUsage.
//
// Thread safety: immutable once built (a configuration holds it read-only); the reference count
// is thread-safe.
#ifndef QV_CONFIG_QVMCLUSTER_H
#define QV_CONFIG_QVMCLUSTER_H

#include <vector>

#include "lib/string.h"
#include "qvapi/config/AdminFile.h"
#include "qvapi/config/ConfigContext.h"
#include "qvapi/config/ConfigDiag.h"

// How the local cluster can use a member: jobs can go there (the member has inbound schedds and
// the local cluster outbound ones, or the member is the local cluster) and come from there (the
// member has outbound schedds and the local cluster inbound ones, or it is the local cluster).
struct QvMClusterUsage {
  bool sendTo = false;
  bool receiveFrom = false;
};

class QvMCluster : public ConfigContext {
 public:
  QvMCluster() = default;
  ~QvMCluster() override;
  int sub_type() const override { return QV_QvMCluster; }
  const char* type_name() const override { return "QvMCluster"; }

  // The multicluster record of the cluster stanzas in tables, referenced (the caller releases),
  // or null when there are no cluster stanzas. Problems (no local cluster, two local clusters,
  // a port out of range) go to errors and give null.
  static QvMCluster* build(const StanzaTables& tables, ConfigDiags& errors);

  bool local() const { return local_; }
  int inbound_schedd_port() const { return inbound_schedd_port_; }
  int secure_schedd_port() const { return secure_schedd_port_; }
  const string& multicluster_security() const { return multicluster_security_; }
  // Whether multicluster_security asks for SSL between the clusters.
  bool usesSsl() const;
  const string& ssl_cipher_list() const { return ssl_cipher_list_; }
  const string& cluster_certificate() const { return cluster_certificate_; }
  const std::vector<string>& inbound_hosts() const { return inbound_hosts_; }
  const std::vector<string>& outbound_hosts() const { return outbound_hosts_; }

  // ---- the multicluster record ---------------------------------------------------------------
  // Members in name order with their usage (not referenced: they live as long as this record).
  int memberCount() const { return static_cast<int>(members_.size()); }
  QvMCluster* member(int i) const { return members_[i]; }
  const QvMClusterUsage& usage(int i) const { return usage_[i]; }
  // The member of that name, or null.
  QvMCluster* findMember(const char* cluster) const;
  // The local cluster's member record (never null on a built multicluster record).
  QvMCluster* localCluster() const;

  // 1 when cluster names the local cluster, else 0.
  int isThisMyLocalCluster(const char* cluster) const;
  // The inbound schedds of a remote cluster, in configuration order. 0 with list filled (none
  // added for a configured cluster without inbound schedds), else 1 with the reason, naming
  // the cluster, in why (unknown cluster, the local cluster).
  int getRemoteInboundScheddList(const char* cluster, std::vector<string>& list, string& why) const;
  // The local cluster's schedds that may send jobs to cluster. 0 with list filled; 1 unknown
  // cluster, 2 cluster is the local one, 3 the cluster takes no jobs (no inbound schedds),
  // 4 the local cluster has no outbound schedds.
  int getLocalOutboundScheddList(const char* cluster, std::vector<string>& list) const;
  // Every schedd of a remote cluster the configuration names (inbound first, then outbound,
  // each once): where output files and mail for that cluster go, and whom its answers may come
  // from. 0 with list filled, 1 when there is none.
  int getRemoteScheddList(const char* cluster, std::vector<string>& list) const;
  // Whether host is one of the local cluster's inbound (outbound) schedds, serving cluster (a
  // configured remote cluster). 1 yes, 0 no.
  int amIInboundMachine(const char* host, const char* cluster) const;
  int amIOutboundMachine(const char* host, const char* cluster) const;
  // Inbound or outbound for some cluster.
  int amIGatewayMachine(const char* host) const;

  // Nonzero when the local cluster's include/exclude lists refuse who; the reason goes into
  // message. An empty include list admits everyone not excluded.
  int checkClusterUserExcludeInclude(const char* user, string& message) const;
  int checkClusterGroupExcludeInclude(const char* group, string& message) const;
  int checkClusterClassExcludeInclude(const char* className, string& message) const;
  // The include_users list of this record's stanza (empty: none given).
  const std::vector<string>& include_users() const { return include_users_; }

 private:
  static QvMCluster* fromStanza(const QvConfig& stanza, ConfigDiags& errors);
  int checkList(const char* kind, const char* who, const std::vector<string>& include,
                const std::vector<string>& exclude, string& message) const;

  bool local_ = false;
  int inbound_schedd_port_ = 0;
  int secure_schedd_port_ = 0;
  string multicluster_security_;
  string ssl_cipher_list_;
  string cluster_certificate_;
  std::vector<string> inbound_hosts_;
  std::vector<string> outbound_hosts_;
  std::vector<string> include_users_, exclude_users_;
  std::vector<string> include_groups_, exclude_groups_;
  std::vector<string> include_classes_, exclude_classes_;
  std::vector<QvMCluster*> members_;  // each referenced
  std::vector<QvMClusterUsage> usage_;
};

#endif
