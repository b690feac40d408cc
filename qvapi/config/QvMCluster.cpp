/*
 * Turns the cluster stanzas of the administration tables into reference-counted records and
 * answers questions about them: which schedds to contact, whether a host is a gateway, and whether
 * a user, group or class is admitted. build() runs the stanzas through fromStanza(), insists on
 * one local cluster and hangs the records under an extra record that copies the local cluster's
 * network settings. The queries search that extra record's members through findMember() and
 * localCluster(), so on a single member record, whose own member list is empty, those lookups find
 * nothing.
 */
#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvMCluster.h"

#include <strings.h>

#include <algorithm>

#include "qvapi/base/hostname.h"
#include "qvapi/config/QvConfig.h"

namespace {

// Uses nameCompare() rather than ==, so E2.EXAMPLE.COM matches a configured e2.example.com. A null
// or empty host is turned away before the loop and so cannot match an empty list entry.
bool hostIn(const char* host, const std::vector<string>& hosts) {
  if (host == nullptr || *host == '\0') return false;
  for (const string& h : hosts)
    if (nameCompare(host, h) == 0) return true;
  return false;
}

// Compares with the string class's own ==, not with nameCompare(). A null word is looked up as the
// empty string.
bool wordIn(const char* word, const std::vector<string>& words) {
  return std::find(words.begin(), words.end(), string(word ? word : "")) != words.end();
}

}  // namespace

QvMCluster::~QvMCluster() {
  // Gives back the reference build() took on each member. Member records have no members
  // themselves, so this goes one level deep.
  for (QvMCluster* m : members_) m->rel_ref(QV_FUNC_NAME);
}

// Takes no reference on the new record; build() does that. A bad port adds an error but still
// yields a record, so one pass reports the bad ports of all stanzas together.
QvMCluster* QvMCluster::fromStanza(const QvConfig& s, ConfigDiags& errors) {
  auto* c = new QvMCluster();
  c->init(s.name());
  c->local_ = s.boolValue("local");
  c->inbound_hosts_ = s.listValue("inbound_hosts");
  c->outbound_hosts_ = s.listValue("outbound_hosts");
  c->multicluster_security_ = s.value("multicluster_security");
  c->ssl_cipher_list_ = s.value("ssl_cipher_list");
  c->cluster_certificate_ = s.value("cluster_certificate");
  c->include_users_ = s.listValue("include_users");
  c->exclude_users_ = s.listValue("exclude_users");
  c->include_groups_ = s.listValue("include_groups");
  c->exclude_groups_ = s.listValue("exclude_groups");
  c->include_classes_ = s.listValue("include_classes");
  c->exclude_classes_ = s.listValue("exclude_classes");
  // Pairs each keyword with its field so both ports share one range check; the field's address
  // also tells the check which port it is looking at.
  struct {
    const char* kw;
    int* field;
  } ports[] = {{"inbound_schedd_port", &c->inbound_schedd_port_}, {"secure_schedd_port", &c->secure_schedd_port_}};
  for (auto& p : ports) {
    // The range is checked on the 64-bit value, before it is narrowed to int: 70000 is reported
    // and the field becomes 0.
    int64_t v = s.intValue(p.kw);
    // secure_schedd_port 0 means "no SSL port"; the inbound port must be a real one.
    if (v < 0 || v > 65535 || (v == 0 && p.field != &c->secure_schedd_port_)) {
      string text;
      text.sprintf("%s of cluster %s: %lld is not a port number", p.kw, s.name().c_str(), static_cast<long long>(v));
      errors.push_back({string(), 0, text});
      v = 0;
    }
    *p.field = static_cast<int>(v);
  }
  return c;
}

QvMCluster* QvMCluster::build(const StanzaTables& tables, ConfigDiags& errors) {
  auto t = tables.find(STANZA_CLUSTER);
  if (t == tables.end()) return nullptr;
  // Failure is judged by whether the list grew, so errors already in it from earlier steps do not
  // make this build fail.
  size_t before = errors.size();
  std::vector<QvMCluster*> members;
  QvMCluster* local = nullptr;
  for (const auto& [key, stanza] : t->second) {
    // The default stanza gets no record, so tables holding no other cluster stanza give null
    // without an error.
    if (stanza->name() == "default") continue;
    QvMCluster* c = fromStanza(*stanza, errors);
    c->get_ref(QV_FUNC_NAME);
    members.push_back(c);
    if (!c->local_) continue;
    // local moves on to the later record each time, so three marked stanzas a, b and c give two
    // errors: a with b, then b with c.
    if (local != nullptr) {
      errors.push_back(
          {string(), 0, string("clusters ") + local->name() + " and " + c->name() + " are both marked local"});
    }
    local = c;
  }
  if (!members.empty() && local == nullptr)
    errors.push_back({string(), 0, string("no cluster stanza is marked local = true")});
  // No multicluster record owns the members yet, so the references taken in the loop must be
  // dropped here.
  if (members.empty() || errors.size() != before) {
    for (QvMCluster* m : members) m->rel_ref(QV_FUNC_NAME);
    return nullptr;
  }

  // The include and exclude lists are not copied; the check functions fetch them from the local
  // member.
  auto* mc = new QvMCluster();
  mc->init(local->name());
  mc->local_ = true;
  mc->inbound_schedd_port_ = local->inbound_schedd_port_;
  mc->secure_schedd_port_ = local->secure_schedd_port_;
  mc->multicluster_security_ = local->multicluster_security_;
  mc->ssl_cipher_list_ = local->ssl_cipher_list_;
  mc->cluster_certificate_ = local->cluster_certificate_;
  mc->inbound_hosts_ = local->inbound_hosts_;
  mc->outbound_hosts_ = local->outbound_hosts_;
  mc->members_ = members;  // the references pass to the record
  // usage_ is filled in the order of members_, because member(i) and usage(i) share the index. If
  // the local cluster has both kinds of host and a member has only outbound ones, the member gets
  // sendTo false and receiveFrom true.
  for (QvMCluster* m : members) {
    QvMClusterUsage u;
    if (m == local) {
      u.sendTo = u.receiveFrom = true;
    } else {
      u.sendTo = !local->outbound_hosts_.empty() && !m->inbound_hosts_.empty();
      u.receiveFrom = !local->inbound_hosts_.empty() && !m->outbound_hosts_.empty();
    }
    mc->usage_.push_back(u);
  }
  mc->get_ref(QV_FUNC_NAME);
  return mc;
}

bool QvMCluster::usesSsl() const { return strcasecmp(multicluster_security_, "SSL") == 0; }

QvMCluster* QvMCluster::findMember(const char* cluster) const {
  if (cluster == nullptr) return nullptr;
  for (QvMCluster* m : members_)
    if (m->name() == cluster) return m;
  return nullptr;
}

// build() accepts exactly one local stanza, so the first match is the only one.
QvMCluster* QvMCluster::localCluster() const {
  for (QvMCluster* m : members_)
    if (m->local_) return m;
  return nullptr;
}

int QvMCluster::isThisMyLocalCluster(const char* cluster) const {
  QvMCluster* m = findMember(cluster);
  return m != nullptr && m->local_ ? 1 : 0;
}

// Hosts are appended to whatever list already holds, and why is written only when 1 is returned.
int QvMCluster::getRemoteInboundScheddList(const char* cluster, std::vector<string>& list, string& why) const {
  QvMCluster* m = findMember(cluster);
  if (m == nullptr) {
    why.sprintf("cluster %s is not configured", cluster ? cluster : "");
    return 1;
  }
  if (m->local_) {
    why.sprintf("cluster %s is the local cluster", cluster);
    return 1;
  }
  // A configured cluster without inbound schedds answers 0 with nothing added: the caller's
  // own "no inbound schedd" refusal then applies.
  list.insert(list.end(), m->inbound_hosts_.begin(), m->inbound_hosts_.end());
  return 0;
}

// The order of the checks decides the code: the local cluster answers 2 even if it has no inbound
// hosts, and a remote cluster without inbound hosts answers 3 before our own outbound hosts are
// looked at.
int QvMCluster::getLocalOutboundScheddList(const char* cluster, std::vector<string>& list) const {
  QvMCluster* m = findMember(cluster);
  if (m == nullptr) return 1;
  if (m->local_) return 2;
  if (m->inbound_hosts_.empty()) return 3;
  QvMCluster* local = localCluster();
  if (local == nullptr || local->outbound_hosts_.empty()) return 4;
  list.insert(list.end(), local->outbound_hosts_.begin(), local->outbound_hosts_.end());
  return 0;
}

// Collects into out first, so duplicates are dropped among this cluster's hosts only, not against
// what the caller already had in list. Inbound w1 with outbound w2 w1 gives w1, w2.
int QvMCluster::getRemoteScheddList(const char* cluster, std::vector<string>& list) const {
  QvMCluster* m = findMember(cluster);
  if (m == nullptr || m->local_) return 1;
  std::vector<string> out;
  for (const auto* hosts : {&m->inbound_hosts_, &m->outbound_hosts_})
    for (const string& h : *hosts)
      if (!hostIn(h, out)) out.push_back(h);
  if (out.empty()) return 1;
  list.insert(list.end(), out.begin(), out.end());
  return 0;
}

// cluster only has to be a configured remote one; the host is then looked up in the local
// cluster's list, which is the same whichever remote cluster is named.
int QvMCluster::amIInboundMachine(const char* host, const char* cluster) const {
  QvMCluster* m = findMember(cluster);
  QvMCluster* local = localCluster();
  if (m == nullptr || m->local_ || local == nullptr) return 0;
  return hostIn(host, local->inbound_hosts_) ? 1 : 0;
}

int QvMCluster::amIOutboundMachine(const char* host, const char* cluster) const {
  QvMCluster* m = findMember(cluster);
  QvMCluster* local = localCluster();
  if (m == nullptr || m->local_ || local == nullptr) return 0;
  return hostIn(host, local->outbound_hosts_) ? 1 : 0;
}

int QvMCluster::amIGatewayMachine(const char* host) const {
  QvMCluster* local = localCluster();
  if (local == nullptr) return 0;
  return hostIn(host, local->inbound_hosts_) || hostIn(host, local->outbound_hosts_) ? 1 : 0;
}

// The exclude list is consulted first, so a name on both lists is refused. message is left alone
// when the name is admitted.
int QvMCluster::checkList(const char* kind, const char* who, const std::vector<string>& include,
                          const std::vector<string>& exclude, string& message) const {
  const char* name = who ? who : "";
  if (wordIn(name, exclude)) {
    message.sprintf("The %s %s is excluded from cluster %s.", kind, name, name_.c_str());
    return 1;
  }
  if (!include.empty() && !wordIn(name, include)) {
    message.sprintf("The %s %s is not included in cluster %s.", kind, name, name_.c_str());
    return 1;
  }
  return 0;
}

// The multicluster record has empty lists of its own, so the check moves to its local member. A
// member record has no members and uses the lists of its own stanza.
int QvMCluster::checkClusterUserExcludeInclude(const char* user, string& message) const {
  const QvMCluster* c = local_ && !members_.empty() ? localCluster() : this;
  return c->checkList("user", user, c->include_users_, c->exclude_users_, message);
}

int QvMCluster::checkClusterGroupExcludeInclude(const char* group, string& message) const {
  const QvMCluster* c = local_ && !members_.empty() ? localCluster() : this;
  return c->checkList("group", group, c->include_groups_, c->exclude_groups_, message);
}

int QvMCluster::checkClusterClassExcludeInclude(const char* className, string& message) const {
  const QvMCluster* c = local_ && !members_.empty() ? localCluster() : this;
  return c->checkList("class", className, c->include_classes_, c->exclude_classes_, message);
}
