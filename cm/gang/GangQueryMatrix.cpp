/*
 * Answers one matrix query: do_command reads the expanded flag and the query parameters from the
 * stream, buildAnswer walks the set path and gathers a schedule per machine, and do_command sends
 * the result. addNode runs with the set path and the set already locked and adds the machine's own
 * lock. References are counted by hand under the calling function's label, and buildAnswer leaves
 * one on the answer for do_command to give back.
 */
#include "cm/gang/GangQueryMatrix.h"

#include "cm/core/CmMachine.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangMatrixManager.h"
#include "cm/core/GangSet.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/stream/QvStream.h"

void gangLockMachine(cmMachine* m, const char* caller);
void gangUnlockMachine(cmMachine* m, const char* caller);

namespace {

// Whether name is in hosts before its first empty entry.
bool listed(const std::vector<string>& hosts, const string& name) {
  for (const string& h : hosts) {
    // An empty name ends the list, so {"", "hostB"} matches nothing and a partial query with it
    // adds no node.
    if (h.length() == 0) return false;
    if (h == name) return true;
  }
  return false;
}

// The node's schedule for the answer (one reference), or null when it has none.
NodeSchedule* scheduleOf(Gang* gang, cmMachine* m, int expanded) {
  // Only the value 1 selects the manager's schedule; another value falls through to the machine's
  // own slots.
  if (expanded == 1) return gang->matrixManager().copyExpandedNodeSchedule(m->name());
  NodeSchedule* own = m->gangCpuCount() > 0 ? m->nodeSchedule() : nullptr;
  return own != nullptr && own->cpuCount() > 0 ? copyNodeSchedule(*own) : nullptr;
}

// Adds the machine's node (under its lock) unless a partial query leaves it out.
void addNode(GangSchedulingMatrix* answer, Gang* gang, const string& name, int expanded, int flags,
             const std::vector<string>& hosts, const char* me) {
  Machine* found = Machine::find_machine(name.c_str());
  auto* m = dynamic_cast<cmMachine*>(found);
  if (m == nullptr) {
    // The lookup's reference has to go back on this path too, when the name belongs to a machine
    // that is no cmMachine.
    if (found != nullptr) found->rel_ref(me);
    return;
  }
  gangLockMachine(m, me);
  // kPartial alone decides: flags of 0 still give every node, and 0x41 is filtered by the host
  // list although kEntire is set.
  if (!(flags & QueryMatrixInboundTransaction::kPartial) || listed(hosts, m->name())) {
    NodeSchedule* s = scheduleOf(gang, m, expanded);
    if (s == nullptr) {
      s = new NodeSchedule(m->name());
      s->get_ref(me);
      // A vector of one empty string is one slice without a step, so a machine with 4 CPUs gets
      // four empty cells.
      for (int k = 0; k < m->cpus(); k++) s->addCpu(std::vector<string>(1));
    }
    answer->addNode(s);
    s->rel_ref(me);
  }
  // Unlock first: the reference dropped next is what this function holds the machine by.
  gangUnlockMachine(m, me);
  m->rel_ref(me);
}

}  // namespace

GangSchedulingMatrix* QueryMatrixInboundTransaction::buildAnswer(int expanded, int flags,
                                                                 const std::vector<string>& hosts) {
  const char* me = QV_FUNC_NAME;
  cm* c = cm::thecm;
  Gang* gang = c != nullptr ? dynamic_cast<Gang*>(c->scheduler()) : nullptr;
  if (gang == nullptr) {
    // No gang scheduler, no sets: the empty answer names the negotiator by its start time.
    auto* empty = new GangSchedulingMatrix(0, c != nullptr ? static_cast<int64_t>(c->start_time()) : 0);
    empty->get_ref(me);
    return empty;
  }
  GangSchedulingMatrix* answer = nullptr;
  gang->lockSetPath(me);
  for (int i = 0;; i++) {
    // The path stays locked for the whole walk, so index i keeps its meaning between turns; null
    // marks the end.
    Gdisjset* set = c->Gdisjsetpath.at(i, me);
    if (set == nullptr) break;
    set->lockSet(me);
    // The matrix is created at the first set because its configuration value comes from there;
    // later sets only add nodes.
    if (answer == nullptr) {
      answer = new GangSchedulingMatrix(set->matrix()->configValue(), static_cast<int64_t>(gang->created()));
      answer->get_ref(me);
    }
    std::vector<string> nodes;
    set->matrix()->getNodeList(nodes);
    for (const string& n : nodes) addNode(answer, gang, n, expanded, flags, hosts, me);
    set->unlockSet(me);
    set->rel_ref(me);
  }
  gang->unlockSetPath(me);
  // A gang scheduler without sets still identifies its answer by its creation time, unlike the
  // branch above for another scheduler.
  if (answer == nullptr) {
    answer = new GangSchedulingMatrix(0, static_cast<int64_t>(gang->created()));
    answer->get_ref(me);
  }
  return answer;
}

void QueryMatrixInboundTransaction::do_command() {
  const char* me = QV_FUNC_NAME;
  dprintfx(D_ALWAYS, "Got QueryMatrix command.\n");
  stream_->decode();
  int expanded = 1;
  if (!stream_->route(expanded)) {
    dprintfx(D_ALWAYS, "QueryMatrix: error receiving expanded flag\n");
    // A lost flag does not end the query: it falls back to expanded, and decodeRequest decides
    // whether the request is readable.
    expanded = 1;
  }
  dprintfx(D_FULLDEBUG, expanded == 1 ? "Requesting expanded GANG matrix.\n" : "Requesting UNexpanded GANG matrix.\n");

  auto* parms = new QueryParms;
  parms->get_ref(me);
  if (!decodeRequest(parms)) {
    dprintfx(D_ALWAYS, "QueryMatrix: Cannot receive query parameters, the query is not answered.\n");
    parms->rel_ref(me);
    status_ = 0;
    return;
  }
  // Taken out before the reference to parms is dropped, since both are needed further down.
  hostList = parms->lists[QueryParms::HOSTS];
  requestWord = parms->flags;
  parms->rel_ref(me);
  if (requestWord & kEntire) dprintfx(D_FULLDEBUG, "QueryMatrix: requesting entire matrix.\n");
  if (requestWord & kPartial) {
    dprintfx(D_FULLDEBUG, "QueryMatrix: requesting partial matrix on nodes:\n");
    for (const string& h : hostList) dprintfx(D_FULLDEBUG, "\t %s\n", h.c_str());
  }

  GangSchedulingMatrix* answer = buildAnswer(expanded, requestWord, hostList);
  string text;
  dprintfx(D_ALWAYS, " GSM is %s \n", answer->to_string(text).c_str());
  stream_->encode();
  {
    RouteWordScope word(*stream_, kAnswerRouteWord);
    Element* e = answer;
    status_ = stream_->route(e);
  }
  if (!status_) dprintfx(D_ALWAYS, "Cannot send Gang Scheduling Matrix\n");
  // Given back whether or not the send worked; the ending integer follows only a matrix that was
  // sent, and its result becomes the final status.
  answer->rel_ref(me);
  if (status_) status_ = send_ending_integer();
}
