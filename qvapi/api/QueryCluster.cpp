/*
 * Turns the answers of the cluster and class queries into the records that nextObj() hands out. A
 * cluster record is wrapped in a ClusterQueryInfo that adds its floating resource amounts; a class
 * arrives as a name, two slot counts and constraint bits, and classFromConfiguration() supplies
 * the rest from configuration. getObjs() ends up in readAnswer() for a daemon's stream or in
 * takeRemoteAnswer() for another cluster's ReturnData, and both build the same kinds of object.
 * The builder of an object holds one reference, keep() adds the query's own, and the builder then
 * drops its one.
 */
#include "qvapi/api/QueryCluster.h"

#include <strings.h>

#include "lib/Vector.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/config/ConfigFile.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/jcf/Values.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/stream/NetRecordStream.h"

namespace {

// Far more classes than any cluster has; a larger count is a damaged answer.
constexpr int kMaxClasses = 100000;

// "name(amount)" of FLOATING_RESOURCES and a class's resources; a bare name has amount 0.
// False for a word that is neither.
bool splitResource(const string& word, string& name, int64_t& amount) {
  const int open = word.find('(');
  amount = 0;
  if (open < 0) {
    name = word;
    return word.length() > 0;
  }
  // The shortest accepted form has one character on each side of the parenthesis: "a(1)" has open
  // 1 and length 4, which is open + 3, while "a()" is too short. For "mem(20)" open is 3 and the
  // length 7, so the inner text is the 2 characters from index 4, "20".
  if (open == 0 || word.length() < open + 3 || word[word.length() - 1] != ')') return false;
  name = word.substr(0, open);
  string inner = word.substr(open + 1, word.length() - open - 2);
  return parse_bytes(inner.c_str(), &amount) == 0;
}

// A null stanza, an absent keyword and a value that does not parse give the same result, a default
// LimitPair. The parsers write to locals first, so a failed parse cannot leave half a pair behind.
LimitPair limitOf(QvConfig* stanza, const char* keyword, bool time) {
  LimitPair p;
  string v = stanza != nullptr ? stanza->value(keyword) : string();
  if (v.length() == 0) return p;
  int64_t hard = -1, soft = -1;
  // A stanza value the configuration accepted parses; one that does not reads as not set.
  const int rc = time ? parse_time_limit(v.c_str(), &hard, &soft) : parse_byte_limit(v.c_str(), &hard, &soft);
  if (rc == 0) {
    p.hard = hard;
    p.soft = soft;
  }
  return p;
}

// Accepts a null stanza, and tests the text before the number so that a keyword written as 0 stays
// distinct from one that is absent.
int intOr(QvConfig* stanza, const char* keyword, int fallback) {
  if (stanza == nullptr || stanza->value(keyword).length() == 0) return fallback;
  return static_cast<int>(stanza->intValue(keyword));
}

// Drops one reference per entry, so the vector's entries must each have been given one when they
// were added.
template <class T>
void releaseAll(std::vector<T*>& v) {
  for (T* p : v) p->rel_ref(__PRETTY_FUNCTION__);
  v.clear();
}

}  // namespace

// Takes its own reference to cluster, so a caller may release its reference as soon as the
// constructor returns. Entry i of the available amounts belongs to word i; a malformed word is
// skipped without shifting that pairing, because i counts words and not the resources built.
ClusterQueryInfo::ClusterQueryInfo(QvCluster* cluster) : cluster_(cluster) {
  cluster_->get_ref(__PRETTY_FUNCTION__);
  const std::vector<string>& words = cluster_->floating_resources();
  const std::vector<int64_t> available = cluster_->floating_available();
  for (size_t i = 0; i < words.size(); i++) {
    string name;
    int64_t total = 0;
    if (!splitResource(words[i], name, total) || total < 0) {
      dprintfx(D_ALWAYS, "cluster query: floating resource \"%s\" is not name(amount)\n", words[i].c_str());
      continue;
    }
    FloatingResourceInfo* r = new FloatingResourceInfo();
    r->get_ref(__PRETTY_FUNCTION__);
    r->name = name;
    r->total = static_cast<uint64_t>(total);
    // Without the negotiator's amounts nothing is in use; an amount is never above the total.
    int64_t avail = i < available.size() ? available[i] : total;
    // Clamps into 0..total before the unsigned cast, where a negative amount would become huge.
    // With a total of 20, -3 is reported as 0 and 25 as 20.
    if (avail < 0) avail = 0;
    r->available = static_cast<uint64_t>(avail > total ? total : avail);
    resources_.push_back(r);
  }
}

ClusterQueryInfo::~ClusterQueryInfo() {
  releaseAll(resources_);
  cluster_->rel_ref(__PRETTY_FUNCTION__);
}

const char* ClusterQueryInfo::schedulerName() const {
  switch (cluster_->sched_type()) {
    case SCHED_GANG: return "GANG";
    case SCHED_BACKFILL: return "BACKFILL";
    case SCHED_API: return "API";
    case SCHED_QV_DEFAULT: return "QV_DEFAULT";
  }
  // A scheduler type outside the cases above is reported under the default's name, so the result
  // is never null.
  return "QV_DEFAULT";
}

QvQueryCluster::QvQueryCluster() : QvQuery(tx::QueryClusters) {}

bool QvQueryCluster::isObject(Element* e) const { return dynamic_cast<ClusterQueryInfo*>(e) != nullptr; }

// The cluster records (none when the central manager did not take the request; a central
// manager sends one, but every record that came is kept, so the caller sees the count), then
// the ending integer (1 when the caller is an administrator), in one record.
int QvQueryCluster::readAnswer(NetRecordStream& s, int /*daemon*/) {
  // Clusters wait in a local vector until the ending integer arrives, so an answer that breaks off
  // leaves nothing in the query. An ending with no cluster before it returns 0, which getObjs()
  // reports as QUERY_NOTHING.
  s.decode();
  std::vector<QvCluster*> clusters;  // one reference each
  for (;;) {
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) break;
    if (e->type() == QV_INTEGER) {
      e.reset();
      s.skiprecord();
      for (QvCluster* cluster : clusters) {
        ClusterQueryInfo* info = new ClusterQueryInfo(cluster);
        // The info object now holds its own reference to the cluster, so the one taken while
        // reading can go.
        cluster->rel_ref(__PRETTY_FUNCTION__);
        info->get_ref(__PRETTY_FUNCTION__);
        keep(info);
        info->rel_ref(__PRETTY_FUNCTION__);
      }
      return 0;
    }
    QvCluster* c = element_cast<QvCluster>(e).release();
    if (c == nullptr) {
      dprintfx(D_ALWAYS, "query %d: unexpected %s in the answer\n", transaction(), e->type_name());
      break;
    }
    c->get_ref(__PRETTY_FUNCTION__);
    clusters.push_back(c);
  }
  // Reached when the stream stopped decoding or an unexpected element came before the ending
  // integer; the clusters read so far are given back.
  for (QvCluster* cluster : clusters) cluster->rel_ref(__PRETTY_FUNCTION__);
  return QUERY_BAD_ANSWER;
}

// Overrides the default because the records are QvCluster objects while isObject() accepts
// ClusterQueryInfo: the default would keep none of them. A missing record list is a bad answer
// here, whereas the default treats it as empty.
int QvQueryCluster::takeRemoteAnswer(ReturnData& rd) {
  const RefList<Context>* records = rd.recordList();
  if (records == nullptr) return QUERY_BAD_ANSWER;
  for (Context* c : *records) {
    auto* cluster = dynamic_cast<QvCluster*>(c);
    if (cluster == nullptr) continue;
    ClusterQueryInfo* info = new ClusterQueryInfo(cluster);
    info->get_ref(__PRETTY_FUNCTION__);
    keep(info);
    info->rel_ref(__PRETTY_FUNCTION__);
  }
  return 0;
}

QvQueryClasses::QvQueryClasses() : QvQuery(tx::QueryClasses) {}

// Releases the references classFromConfiguration() took for the entries of both vectors.
ClassInfo::~ClassInfo() {
  releaseAll(resources);
  releaseAll(users);
}

// Returns an object carrying one reference, which the caller drops after keep(). A class without a
// stanza is still returned, with its name, any rule texts found and otherwise the defaults of
// ClassInfo, so a class in the answer is not lost for want of configuration.
ClassInfo* QvQueryClasses::classFromConfiguration(const char* name) {
  ClassInfo* c = new ClassInfo();
  c->get_ref(__PRETTY_FUNCTION__);
  c->name = name;
  QvConfigRef stanza(QvConfig::get_stanza(name, STANZA_CLASS), __PRETTY_FUNCTION__);
  QvConfig* st = stanza.get();
  if (st != nullptr) {
    c->priority = intOr(st, "priority", 0);
    c->excludeUsers = st->listValue("exclude_users");
    c->includeUsers = st->listValue("include_users");
    c->excludeGroups = st->listValue("exclude_groups");
    c->includeGroups = st->listValue("include_groups");
    c->admins = st->listValue("admin");
    c->comment = st->value("class_comment");
    c->ckptDir = st->value("ckpt_dir");
    c->maxProcessors = intOr(st, "max_processors", -1);
    c->maxJobs = intOr(st, "max_steps_running", -1);
    c->nice = intOr(st, "nice", 0);
    c->execFactor = intOr(st, "execution_factor", 1);
    c->maxTotalTasks = intOr(st, "max_total_tasks", -1);
    c->maxProtocolInstances = intOr(st, "max_protocol_instances", 1);
    // The last argument selects the parser: the first five limits are read as times, the five from
    // data_limit on as byte sizes.
    c->ckptTime = limitOf(st, "ckpt_time_limit", true);
    c->wallClock = limitOf(st, "wall_clock_limit", true);
    c->defaultWallClock = limitOf(st, "default_wall_clock_limit", true);
    c->jobCpu = limitOf(st, "job_cpu_limit", true);
    c->cpu = limitOf(st, "cpu_limit", true);
    c->data = limitOf(st, "data_limit", false);
    c->core = limitOf(st, "core_limit", false);
    c->file = limitOf(st, "file_limit", false);
    c->stack = limitOf(st, "stack_limit", false);
    c->rss = limitOf(st, "rss_limit", false);
    for (const string& word : st->listValue("default_resources")) {
      string rname;
      int64_t amount = 0;
      // A malformed word is left out and the class keeps its other resources; a bare name is
      // listed with amount 0.
      if (!splitResource(word, rname, amount)) continue;
      ResourceReqInfo* r = new ResourceReqInfo();
      r->get_ref(__PRETTY_FUNCTION__);
      r->name = rname;
      r->amount = amount;
      c->resources.push_back(r);
    }
    // Substanzas are keyed by user name. A limit the user's substanza does not set becomes -1 and
    // is not filled from the class's own value.
    for (const string& user : st->substanzaNames()) {
      QvConfig* sub = st->substanza(user.c_str());
      if (sub == nullptr) continue;
      ClassUserInfo* u = new ClassUserInfo();
      u->get_ref(__PRETTY_FUNCTION__);
      u->name = user;
      u->maxIdle = intOr(sub, "max_steps_idle", -1);
      u->maxQueued = intOr(sub, "max_steps_queued", -1);
      u->maxJobs = intOr(sub, "max_steps_running", -1);
      u->maxTotalTasks = intOr(sub, "max_total_tasks", -1);
      c->users.push_back(u);
    }
  }
  // The rule texts as the configuration file wrote them.
  if (ConfigSet* set = ConfigSet::acquireCurrent()) {
    // For a class named small the keys are PREEMPT_CLASS[small] and START_CLASS[small]. The texts
    // are copied into the class before the set is released, as lookup() returns pointers.
    const string* preempt = set->file().lookup((string("PREEMPT_CLASS[") + name + "]").c_str());
    const string* start = set->file().lookup((string("START_CLASS[") + name + "]").c_str());
    if (preempt != nullptr) c->preemptRule = *preempt;
    if (start != nullptr) c->startRule = *start;
    set->rel_ref(__PRETTY_FUNCTION__);
  }
  return c;
}

// The class names, the maximum slots, the free slots and the constraint bits (four routed
// vectors, entry i of each belonging to class i), then the ending integer, in one record.
int QvQueryClasses::takeRemoteAnswer(ReturnData& rd) {
  auto* answer = dynamic_cast<QclassReturnData*>(&rd);
  if (answer == nullptr) return QUERY_BAD_ANSWER;
  const size_t n = answer->classNames.size();
  // The loop below indexes all four vectors with one i, so their lengths must agree: 3 names with
  // 2 free slot entries is refused before a class is built. Four empty vectors pass and yield no
  // objects.
  if (n > static_cast<size_t>(kMaxClasses) || answer->maxSlots.size() != n || answer->freeSlots.size() != n ||
      answer->constraints.size() != n)
    return QUERY_BAD_ANSWER;
  for (size_t i = 0; i < n; i++) {
    ClassInfo* c = classFromConfiguration(answer->classNames[i].c_str());
    c->maxSlots = answer->maxSlots[i];
    c->freeSlots = answer->freeSlots[i];
    c->constraints = answer->constraints[i];
    keep(c);
    c->rel_ref(__PRETTY_FUNCTION__);
  }
  return 0;
}

int QvQueryClasses::readAnswer(NetRecordStream& s, int /*daemon*/) {
  s.decode();
  Vector<string> names;
  Vector<int> maxSlots, freeSlots, constraints;
  if (!s.route(names) || !s.route(maxSlots) || !s.route(freeSlots) || !s.route(constraints)) return QUERY_BAD_ANSWER;
  // The integer behind the vectors shows that the answer was complete; its type is tested and its
  // value is not used.
  const ElementPtr ending = Element::route_decode(s);
  const bool ended = ending != nullptr && ending->type() == QV_INTEGER;
  const int n = names.size();
  if (!ended || n > kMaxClasses || maxSlots.size() != n || freeSlots.size() != n || constraints.size() != n)
    return QUERY_BAD_ANSWER;
  s.skiprecord();
  for (int i = 0; i < n; i++) {
    ClassInfo* c = classFromConfiguration(names[i].c_str());
    c->maxSlots = maxSlots[i];
    c->freeSlots = freeSlots[i];
    c->constraints = constraints[i];
    keep(c);
    c->rel_ref(__PRETTY_FUNCTION__);
  }
  return 0;
}
