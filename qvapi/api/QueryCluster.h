// The cluster query (18) and the class query (119) of the central manager.
//
//   QvQueryCluster  one ClusterQueryInfo: the cluster's configuration record as the central
//                   manager has it (QUERY_ALL is the only selection), with its floating
//                   resources as objects of their own. An answer of several records gives
//                   one ClusterQueryInfo each, in answer order, and that count.
//   QvQueryClasses  one ClassInfo per class the central manager found on the machines of
//                   the cluster (QUERY_ALL, or QUERY_CLASS with the class names). The central
//                   manager answers the slot counts only; the class's settings (limits,
//                   users, priority ...) come from the class stanza of the configuration in
//                   force here, which every machine of the cluster shares. A class without a
//                   stanza here has the "default" stanza's settings.
//
// Thread safety: owned by one thread, as every query; the info records are immutable once
// the answer is read, except the walk cursors, which belong to the query's thread.
#ifndef QV_API_QUERYCLUSTER_H
#define QV_API_QUERYCLUSTER_H

#include <cstdint>
#include <vector>

#include "qvapi/api/Query.h"
#include "qvapi/element/Context.h"

class QvCluster;

// One floating resource of the cluster: its name, configured total and what is not in use.
class FloatingResourceInfo : public Context {
 public:
  string name;
  uint64_t total = 0;
  uint64_t available = 0;
};

// The cluster query's object: the decoded record and its floating resources (each held by
// one reference, released with the info).
class ClusterQueryInfo : public Context {
 public:
  explicit ClusterQueryInfo(QvCluster* cluster);  // takes a reference on cluster
  ~ClusterQueryInfo() override;
  QvCluster* cluster() const { return cluster_; }
  const std::vector<FloatingResourceInfo*>& resources() const { return resources_; }
  // The scheduler's name as the configuration writes it ("BACKFILL", "GANG", ...).
  const char* schedulerName() const;

 private:
  QvCluster* cluster_;
  std::vector<FloatingResourceInfo*> resources_;
};

// A resource a class asks of every task by default: name and amount.
class ResourceReqInfo : public Context {
 public:
  string name;
  int64_t amount = 0;
};

// The limits of one user in a class (a user substanza of the class stanza); -1 = none.
class ClassUserInfo : public Context {
 public:
  string name;
  int maxIdle = -1;
  int maxQueued = -1;
  int maxJobs = -1;
  int maxTotalTasks = -1;
};

// A hard/soft limit pair; -1 not set, INT64_MAX unlimited.
struct LimitPair {
  int64_t hard = -1;
  int64_t soft = -1;
};

class ClassInfo : public Context {
 public:
  ~ClassInfo() override;
  string name;
  int priority = 0;
  std::vector<string> excludeUsers, includeUsers, excludeGroups, includeGroups, admins;
  int maxProcessors = -1;
  int maxJobs = -1;
  string comment;
  string ckptDir;
  LimitPair ckptTime, wallClock, jobCpu, cpu, data, core, file, stack, rss, defaultWallClock;
  int nice = 0;
  int freeSlots = 0;
  int maxSlots = 0;
  int constraints = 0;  // 1 free slots held by MAX_STARTERS, 2 maximum slots by it, 4 free by MAXJOBS
  int execFactor = 1;
  int maxTotalTasks = -1;
  string preemptRule;
  string startRule;
  int maxProtocolInstances = 1;
  std::vector<ResourceReqInfo*> resources;  // one reference each
  std::vector<ClassUserInfo*> users;        // one reference each
  int userCursor = 0;                       // the users' first/next walk of qv_get_data
};

class QvQueryCluster : public QvQuery {
 public:
  QvQueryCluster();

 protected:
  bool servedBy(int daemon) const override { return daemon == QUERY_CM; }
  bool isObject(Element* e) const override;
  int knownFlags() const override { return QUERY_ALL; }
  int readAnswer(NetRecordStream& s, int daemon) override;
  int takeRemoteAnswer(ReturnData& rd) override;
};

class QvQueryClasses : public QvQuery {
 public:
  QvQueryClasses();
  // The class object of one name with the settings of its stanza in the configuration in
  // force (or the built-in ones without a configuration), slot counts 0. Referenced.
  static ClassInfo* classFromConfiguration(const char* name);

 protected:
  bool servedBy(int daemon) const override { return daemon == QUERY_CM; }
  bool isObject(Element* e) const override { return dynamic_cast<ClassInfo*>(e) != nullptr; }
  int knownFlags() const override { return QUERY_ALL | QUERY_CLASS; }
  int readAnswer(NetRecordStream& s, int daemon) override;
  // Another cluster's answer carries the slot counts of each class as its central manager sent
  // them; the settings come from this configuration's stanzas, as for this cluster's answer.
  int takeRemoteAnswer(ReturnData& rd) override;
};

#endif
