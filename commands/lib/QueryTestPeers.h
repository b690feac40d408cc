// Test-only: a scripted daemon that answers the query transactions of the commands over a
// real, MUNGE-authenticated connection. It decodes each request and notes it as one line
// (transaction, flags, lists, data filter, authenticated-side user name), then answers with
// the records the test scripted for that transaction, or closes the connection when there
// are none scripted (the command sees a failed query).
// The class query (119) answers as the central manager does: four vectors (names, maximum
// slots, free slots, constraints) and the ending integer.
// The reservation query (127) answers as the central manager does: the count in a record of
// its own, then the reservations routed in one record.
// The multicluster query (141) answers as a schedd does: the count, then the records.
// The workload-statistics query (97) answers as a startd does: its status, and after status 0
// the statistics record.
// The Gridframe query (150) answers as the central manager does: 1 in a record of its own and
// the machine's fast path in the next, or 0 and an empty record; its note adds the request's
// option word and base-partition names.
//
// Thread safety: the daemon serves on its own thread; the scripted answers are set before
// the command runs, and the notes are read after it ended.
#ifndef QV_COMMANDS_QUERYTESTPEERS_H
#define QV_COMMANDS_QUERYTESTPEERS_H

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi/model/MClusterRecord.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/element/Context.h"
#include "lib/Vector.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace command_test {

class ScriptedQueryDaemon {
 public:
  ScriptedQueryDaemon() : daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }) {}
  // On a loopback address and port of the test's choice, so that daemons of one kind can
  // stand for several machines on one port.
  ScriptedQueryDaemon(const char* address, int port)
      : daemon_([this](int word, NetRecordStream& s) { return serve(word, s); }, address, port) {}
  ~ScriptedQueryDaemon() {
    daemon_.stop();
    for (auto& kv : answers_)
      for (Context* c : kv.second) c->rel_ref("test");
    if (wlmStat_ != nullptr) wlmStat_->rel_ref("test");
    for (Reservation* r : reservations_) r->rel_ref("test");
    for (QvMClusterRecord* r : mclusters_) r->rel_ref("test");
    if (gridframe_ != nullptr) gridframe_->rel_ref("test");
  }
  int port() const { return daemon_.port(); }

  // transaction answers with a record of a kind no reader knows (a malformed answer).
  void answerMalformed(int transaction) {
    std::lock_guard<std::mutex> g(mu_);
    malformed_.push_back(transaction);
  }

  // The records transaction answers with (each referenced here until the end).
  void answer(int transaction, const std::vector<Context*>& records) {
    std::lock_guard<std::mutex> g(mu_);
    for (Context* c : records) c->get_ref("test");
    answers_[transaction].insert(answers_[transaction].end(), records.begin(), records.end());
    if (records.empty()) answers_[transaction];
  }
  // The workload-statistics answer: status, and with status 0 stat (referenced here).
  void answerWlm(int status, WlmStat* stat = nullptr) {
    std::lock_guard<std::mutex> g(mu_);
    if (stat != nullptr) stat->get_ref("test");
    if (wlmStat_ != nullptr) wlmStat_->rel_ref("test");
    wlmSet_ = true;
    wlmStatus_ = status;
    wlmStat_ = stat;
  }
  struct ClassSlots {
    std::string name;
    int maximum, free, constraints;
  };
  // shortFree: the free-slot vector leaves out the last class (a malformed answer).
  void answerClasses(const std::vector<ClassSlots>& classes, bool shortFree = false) {
    std::lock_guard<std::mutex> g(mu_);
    classesSet_ = true;
    classes_ = classes;
    classesShortFree_ = shortFree;
  }
  // The reservations the query answers with (each referenced here until the end).
  void answerReservations(const std::vector<Reservation*>& reservations) {
    std::lock_guard<std::mutex> g(mu_);
    reservationsSet_ = true;
    for (Reservation* r : reservations) {
      r->get_ref("test");
      reservations_.push_back(r);
    }
  }
  // The multicluster answer (141) as a schedd writes it: the count in a record of its own,
  // then the records (each referenced here until the end).
  void answerMCluster(const std::vector<QvMClusterRecord*>& records) {
    std::lock_guard<std::mutex> g(mu_);
    mclusterSet_ = true;
    for (QvMClusterRecord* r : records) {
      r->get_ref("test");
      mclusters_.push_back(r);
    }
  }
  // The Gridframe answer (150): the machine (referenced here until the end), or none when
  // machine is null (the central manager has no machine to give).
  void answerGridframe(GfMachine* machine) {
    std::lock_guard<std::mutex> g(mu_);
    if (machine != nullptr) machine->get_ref("test");
    if (gridframe_ != nullptr) gridframe_->rel_ref("test");
    gridframeSet_ = true;
    gridframe_ = machine;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  std::vector<std::string> authFailures() { return daemon_.authFailures(); }
  void expectUid(uid_t uid) { daemon_.expectUid(uid); }

 private:
  static std::string join(const std::vector<string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + std::string(v[i].c_str());
    return out + "]";
  }

  bool serve(int word, NetRecordStream& s) {
    const int transaction = word & 0xFFFFFF;
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return false;
    auto* p = dynamic_cast<QueryParms*>(e);
    std::string line = "request " + std::to_string(transaction);
    if (p != nullptr) {
      p->get_ref("test");
      line += " flags " + std::to_string(p->flags);
      static const char* names[] = {"users", "hosts", "steps", "jobs", "classes", "reservations"};
      for (int i = 0; i < 6; i++)
        if (!p->lists[i].empty()) line += std::string(" ") + names[i] + " " + join(p->lists[i]);
      if (transaction == 127 && !p->lists[QueryParms::GROUPS].empty())
        line += " groups " + join(p->lists[QueryParms::GROUPS]);
      if (transaction == 150) {
        line += " option " + std::to_string(p->option);
        if (!p->lists[QueryParms::BASE_PARTITIONS].empty())
          line += " bps " + join(p->lists[QueryParms::BASE_PARTITIONS]);
      }
      if (!p->dataFilter.empty()) {
        line += " filter";
        for (int id : p->dataFilter) line += " " + std::to_string(id);
      }
      line += " by " + std::string(p->getUserName().c_str());
      p->rel_ref("test");
    } else if (e->type() == QV_CONTEXT) {
      Context* c = static_cast<Context*>(e);
      c->get_ref("test");
      c->rel_ref("test");
    } else {
      e->deallocate();
    }
    std::vector<Context*> records;
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(line);
      if (std::find(malformed_.begin(), malformed_.end(), transaction) != malformed_.end()) {
        s.encode();
        int kind = 0x7FFF0001;
        int spec = 1;
        return s.route(kind) && s.route(spec) && s.endofrecord(1);
      }
      if (transaction == 119 && classesSet_) {
        s.encode();
        Vector<string> names;
        Vector<int> maximum, free, constraints;
        for (size_t i = 0; i < classes_.size(); i++) {
          const ClassSlots& c = classes_[i];
          names.insert(string(c.name.c_str()));
          maximum.insert(c.maximum);
          if (!classesShortFree_ || i + 1 < classes_.size()) free.insert(c.free);
          constraints.insert(c.constraints);
        }
        if (!names.route(s) || !maximum.route(s) || !free.route(s) || !constraints.route(s)) return false;
        Element* end = Element::allocate_int(0);
        int ok = s.route(end);
        end->deallocate();
        return ok && s.endofrecord(1);
      }
      if (transaction == 127 && reservationsSet_) {
        s.encode();
        int n = static_cast<int>(reservations_.size());
        if (!s.route(n) || !s.endofrecord(1)) return false;
        if (n == 0) return true;
        {
          RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryReservations));
          for (Reservation* r : reservations_) {
            Element* x = r;
            if (!s.route(x)) return false;
          }
        }
        return s.endofrecord(1) != 0;
      }
      if (transaction == 97 && wlmSet_) {
        s.encode();
        int status = wlmStatus_;
        if (!s.route(status) || !s.endofrecord(1)) return false;
        if (status != 0 || wlmStat_ == nullptr) return s.endofrecord(1);
        Element* r = wlmStat_;
        return s.route(r) && s.endofrecord(1);
      }
      if (transaction == 141 && mclusterSet_) {
        s.encode();
        int n = static_cast<int>(mclusters_.size());
        if (!s.route(n) || !s.endofrecord(1)) return false;
        for (QvMClusterRecord* r : mclusters_)
          if (!r->routeFastPath(s)) return false;
        return s.endofrecord(1) != 0;
      }
      if (transaction == 150 && gridframeSet_) {
        s.encode();
        int n = gridframe_ != nullptr ? 1 : 0;
        if (!s.route(n) || !s.endofrecord(1)) return false;
        if (gridframe_ == nullptr) return s.endofrecord(1) != 0;
        RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryGridframe));
        return gridframe_->routeFastPath(s) && s.endofrecord(1);
      }
      auto it = answers_.find(transaction);
      if (it == answers_.end()) return false;
      records = it->second;
    }
    s.encode();
    {
      RouteWordScope scope(
          s, routeWord(kOriginNegotiator, kOriginCommand, static_cast<tx::TransactionNumber>(transaction)));
      for (Context* c : records) {
        Element* r = c;
        if (!s.route(r)) return false;
      }
    }
    Element* end = Element::allocate_int(0);
    int ok = s.route(end);
    end->deallocate();
    return ok && s.endofrecord(1);
  }

  std::map<int, std::vector<Context*>> answers_;
  std::vector<int> malformed_;
  bool classesSet_ = false;
  std::vector<ClassSlots> classes_;
  bool classesShortFree_ = false;
  bool reservationsSet_ = false;
  std::vector<Reservation*> reservations_;
  bool wlmSet_ = false;
  int wlmStatus_ = 0;
  WlmStat* wlmStat_ = nullptr;
  bool mclusterSet_ = false;
  std::vector<QvMClusterRecord*> mclusters_;
  bool gridframeSet_ = false;
  GfMachine* gridframe_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> requests_;
  ScriptedDaemon daemon_;
};

}  // namespace command_test

#endif
