// The gang matrices' way to the startds: the distribution pass after each gang cycle, the
// send of one matrix to the startds of its nodes (105), the refresh a startd asks for, and
// the handling of a matrix that could not be delivered.
//
// A set's own matrix mirrors its machines' slot records (every booking is written through to
// it), so it is never compressed itself: the pass compresses the copy it sends. When that
// compression would move a step to a lower time slice, the step's cells, its preemptable
// consumables and its adapter windows are moved on its machines first (move_mpl), so the
// negotiator's bookings and what the startds get agree.
#include "cm/gang/GangMatrixSend.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/gang/Gang.h"
#include "cm/core/GangSet.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/HierarchicalCommunique.h"
#include "qvapi/transaction/Destinations.h"

namespace {

constexpr uint64_t kGang = D_FULLDEBUG;

Mutex g_sink_mu;
GangStartdSink g_sink GUARDED_BY(g_sink_mu);

string idText(int64_t id) {
  time_t t = static_cast<time_t>(id);
  char buf[64] = {0};
  if (ctime_r(&t, buf) == nullptr) return string("?");
  string s(buf);
  if (s.length() > 0 && s[s.length() - 1] == '\n') s = s.substr(0, s.length() - 1);
  return s;
}

// The negotiator's record of a node, with a reference (null when unknown).
cmMachine* findMachine(const string& name) {
  Machine* m = Machine::find_machine(name.c_str());
  auto* cmm = dynamic_cast<cmMachine*>(m);
  if (cmm == nullptr && m != nullptr) m->rel_ref(QV_FUNC_NAME);
  return cmm;
}

// Whether compressing the matrix would move a step: a level idle on every CPU of every node
// lies below a level that holds a step. Idle levels above the last busy one only shorten it.
bool compressionMovesSteps(const GangSchedulingMatrix& m) {
  std::vector<string> nodes;
  m.getNodeList(nodes);
  int longest = 0;
  for (const string& n : nodes) {
    const NodeSchedule* s = m.getNodeSchedule(n);
    for (int c = 0; s != nullptr && c < s->cpuCount(); c++) longest = std::max(longest, s->sliceCount(c));
  }
  bool idleBelow = false;
  for (int level = 0; level < longest; level++) {
    bool idle = true;
    for (const string& n : nodes) {
      const NodeSchedule* s = m.getNodeSchedule(n);
      for (int c = 0; s != nullptr && c < s->cpuCount() && idle; c++) {
        const string* step = s->slice(c, level);
        if (step != nullptr && !step->empty()) idle = false;
      }
    }
    if (idle)
      idleBelow = true;
    else if (idleBelow)
      return true;
  }
  return false;
}

// The step of the machine's CPU slot whose id is id, and the slice it holds there (-1: none).
int cellOf(cmMachine* m, int cpu, const string& id, cmStep*& step) {
  step = nullptr;
  for (int k = 0; k < m->getCurrentMPL(); k++) {
    cmStep* s = m->queryGangMatrixSlot(cpu, k);
    if (s != nullptr && s->id() == id) {
      step = s;
      return k;
    }
  }
  return -1;
}

Gang* gangScheduler() {
  cm* c = cm::thecm;
  return c != nullptr ? dynamic_cast<Gang*>(c->scheduler()) : nullptr;
}

}  // namespace

// ---- the send transaction -----------------------------------------------------------------

std::vector<GangSchedulingMatrix*> SendGangSchedulingMatrixOut::naming(const string& destination,
                                                                       const std::vector<GangSchedulingMatrix*>& list) {
  dprintfx(kGang, "%s: Routing matricies to buffer\n", QV_FUNC_NAME);
  std::vector<GangSchedulingMatrix*> out;
  for (GangSchedulingMatrix* m : list) {
    if (m == nullptr) continue;
    std::vector<string> nodes;
    m->getNodeList(nodes);
    if (std::find(nodes.begin(), nodes.end(), destination) == nodes.end()) continue;
    if (dprintf_flag_is_set(kGang | D_RESOURCE)) {
      string text;
      dprintfx(kGang | D_RESOURCE, "\n\t%s\n", m->to_string(text).c_str());
    }
    out.push_back(m);
  }
  return out;
}

namespace {

// The routing line and the matrix's text, as naming logs them for a destination of the matrix.
const SendGangSchedulingMatrixOut::Prepared& logRouted(const SendGangSchedulingMatrixOut::Prepared& p, const char* fn) {
  dprintfx(kGang, "%s: Routing matricies to buffer\n", fn);
  if (dprintf_flag_is_set(kGang | D_RESOURCE)) dprintfx(kGang | D_RESOURCE, "\n\t%s\n", p.text.c_str());
  return p;
}

}  // namespace

SendGangSchedulingMatrixOut::SendGangSchedulingMatrixOut(const string& destination, const Prepared& prepared,
                                                         GangSchedulingMatrix* origin)
    : GangSchedulingMatrixListOut(logRouted(prepared, "SendGangSchedulingMatrixOut::naming").encoded, 1,
                                  tx::DeliverGangSchedulingMatrixList),
      destination_(destination),
      origin_(origin) {
  if (origin_ != nullptr) origin_->get_ref(QV_FUNC_NAME);
}

SendGangSchedulingMatrixOut::SendGangSchedulingMatrixOut(const string& destination,
                                                         const std::vector<GangSchedulingMatrix*>& list,
                                                         GangSchedulingMatrix* origin)
    : GangSchedulingMatrixListOut(naming(destination, list), tx::DeliverGangSchedulingMatrixList),
      destination_(destination),
      origin_(origin) {
  if (origin_ != nullptr) origin_->get_ref(QV_FUNC_NAME);
}

SendGangSchedulingMatrixOut::~SendGangSchedulingMatrixOut() {
  if (origin_ != nullptr) origin_->rel_ref(QV_FUNC_NAME);
}

int SendGangSchedulingMatrixOut::reInit(int /*attempts*/) {
  if (retries_ > 0) {
    retries_--;
    _reinit_rc = 1;
    return 1;
  }
  _reinit_rc = 0;
  dprintfx(D_ALWAYS, "%s: the gang matrices for %s could not be sent after %d retries\n", QV_FUNC_NAME,
           destination_.c_str(), kRetries);
  if (origin_ != nullptr) {
    if (Gang* g = gangScheduler()) g->matrixUndelivered(origin_);
  }
  return 0;
}

int queueGangStartd(Machine* machine, OutboundTransAction* tx) {
  if (machine == nullptr || tx == nullptr) return -1;
  {
    MutexLock g(g_sink_mu);
    if (g_sink) {
      tx->get_ref(QV_FUNC_NAME);
      g_sink(machine->name(), tx);
      tx->rel_ref(QV_FUNC_NAME);
      return 0;
    }
  }
  return queueStartd(machine, tx);
}

void TEST_setGangStartdSink(GangStartdSink sink) {
  MutexLock g(g_sink_mu);
  g_sink = std::move(sink);
}

// ---- the distribution pass ----------------------------------------------------------------

// Unchecked by the thread-safety analysis: every set is locked in one loop and let go in a later
// one, a list of holds the analysis cannot follow.
void Gang::matrix_send() NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  if (c == nullptr) return;
  const char* me = QV_FUNC_NAME;
  // The steps whose slice moves are changed here (their cells, consumables, adapter windows
  // and mpl), and those are the queues' to guard: a completion or a startd's report changes
  // the same steps under "Update Queues". It comes before the set path lock, as in the cycle.
  cm::QueuesHold hold(*c, me);
  lockSetPath(me);
  std::vector<Gdisjset*> sets;
  for (Gdisjset* s = c->Gdisjsetpath.at(0, me); s != nullptr; s = c->Gdisjsetpath.at(0, me)) {
    s->lockSet(me);
    if (c->Gdisjsetpath.dequeue(s) != 1) {
      dprintfx(kGang, "%s: can't dequeue disjoint set %d\n", me, s->set_id);
      s->unlockSet(me);
      s->rel_ref(me);
      break;
    }
    sets.push_back(s);
  }

  for (Gdisjset* s : sets) {
    bool whole = false;
    bool changedNode = false;
    GangSchedulingMatrix* live = s->matrix();
    string text;
    dprintfx(kGang, "%s: looking at disjoint set %d.\n", me, s->set_id);
    dprintfx(kGang, "%s: Matrix contents before compress:%s\n", me, live->to_string(text).c_str());
    if (compressionMovesSteps(*live)) {
      whole = true;
      dprintfx(kGang, "%s: Matrix was compressed -- entire matrix will be sent\n", me);
      GangSchedulingMatrix compressed(*live, 0);
      compressed.compress();
      move_mpl(&compressed);
    } else {
      dprintfx(kGang, "Matrix was not compressed -- checking update flags and broadcast times\n");
      std::vector<string> nodes;
      live->getNodeList(nodes);
      const time_t now = qv_time();
      for (const string& n : nodes) {
        cmMachine* m = findMachine(n);
        if (m == nullptr) continue;
        gangLockMachine(m, me);
        // A node without a startd up gets nothing, so it cannot make a broadcast due.
        const bool up = m->hasFlag(cmMachine::STARTD_UP) && m->startdState() != "Down";
        if (up && m->hasFlag(cmMachine::GANG_CHANGED)) changedNode = true;
        const long delay = static_cast<long>(now - m->last_matrix_time);
        gangUnlockMachine(m, me);
        m->rel_ref(me);
        if (!up) continue;
        dprintfx(kGang, "%s: broadcast delay for %s is %d\n", me, n.c_str(), static_cast<int>(delay));
        if (delay >= broadcastCycle() || force_broadcast_.load()) {
          dprintfx(kGang, "%s: Matrix must be broadcast -- entire matrix will be sent\n", me);
          force_broadcast_.store(false);
          whole = true;
          break;
        }
      }
      if (!whole && !changedNode) {
        dprintfx(kGang,
                 "%s: No machine with update bit set was found and no machine needs a matrix broadcast -- done with "
                 "this disjoint set\n",
                 me);
        c->Gdisjsetpath.enqueue(s, nullptr);
        s->unlockSet(me);
        s->rel_ref(me);
        continue;
      }
      if (!whole)
        dprintfx(kGang,
                 "%s: Matrix was not changed by compression and no machine is due for a broadcast\n\tbut one or more "
                 "machines has changed so some nodes of the matrix will be sent\n",
                 me);
    }

    const int factor = live->maxExpansionFactor();
    auto* copy = new GangSchedulingMatrix(*live, 1);
    copy->get_ref(me);
    c->Gdisjsetpath.enqueue(s, nullptr);
    s->unlockSet(me);
    s->rel_ref(me);
    if (factor > 1 || compressionMovesSteps(*copy)) {
      whole = true;
      dprintfx(kGang, "%s: Expansion has changed the matrix structure so the entire matrix will be sent\n", me);
    }
    copy->compress();

    std::vector<string> nodes;
    copy->getNodeList(nodes);
    const time_t now = qv_time();
    for (const string& n : nodes) {
      cmMachine* m = findMachine(n);
      if (m == nullptr) {
        dprintfx(D_ALWAYS, "%s: Unable to find machine for destination node %s\n", me, n.c_str());
        copy->removeNode(n);
        continue;
      }
      gangLockMachine(m, me);
      if (m->startdState() == "Down") {
        dprintfx(D_ALWAYS, "%s: %s  is down so it will not be included in the matrix\n", me, n.c_str());
        copy->removeNode(n);
      } else if (!m->hasFlag(cmMachine::STARTD_UP)) {
        // A machine whose startd never reported (the central manager's own host, say) has
        // nobody to take the matrix; it is considered again once its startd is up.
        dprintfx(kGang, "%s: %s has no startd up so it will not be included in the matrix\n", me, n.c_str());
        copy->removeNode(n);
      } else if (whole || m->hasFlag(cmMachine::GANG_CHANGED)) {
        if (m->last_matrix_time == 0) {
          dprintfx(kGang, "%s: This is the first matrix to be sent to node %s.\n", me, n.c_str());
          copy->markFirstSent(n);
        }
        m->last_matrix_time = now;
        m->clearFlag(cmMachine::GANG_CHANGED);
      } else {
        dprintfx(kGang, "%s: Node %s has not changed so it soes not need the matrix\n", me, n.c_str());
        copy->removeNode(n);
      }
      gangUnlockMachine(m, me);
      m->rel_ref(me);
    }
    text = string();
    dprintfx(kGang, "Matrix contents after expansion and trimming:\n%s\n", copy->to_string(text).c_str());
    // Every matrix sent carries an identifier of its own (a time, above the last one given),
    // so a failure report or a cancellation names exactly it.
    int64_t id = static_cast<int64_t>(qv_time());
    int64_t last = last_matrix_id_.load();
    while (!last_matrix_id_.compare_exchange_weak(last, std::max(id, last + 1))) {
    }
    copy->setId(std::max(id, last + 1));
    copy->sendAttempts = 1;
    do_matrix_send(copy);
    copy->rel_ref(me);
  }
  unlockSetPath(me);
}

namespace {

// Moves what the step holds of the machine's preemptable consumable resources at level from
// to level to (its holdings at other levels stay). Returns how many resources it held some of
// at from. Machine lock held.
int movePreemptableUsage(QvMachine* machine, const string& stepId, int from, int to) {
  int moved = 0;
  QvResourceList& list = machine->resources();
  for (int i = 0; i < list.size(); ++i) {
    QvResource* r = list.at(i);
    if (!r->isPreemptable()) continue;
    const uint64_t amount = r->stepUsage(stepId, from);
    if (amount == 0) continue;
    std::vector<uint64_t> held(static_cast<size_t>(std::max(r->levels(), to + 1)), 0);
    for (int level = 0; level < static_cast<int>(held.size()); ++level) held[level] = r->stepUsage(stepId, level);
    r->removeStepUsage(stepId);
    held[from] = 0;
    held[to] += amount;
    const int current = r->mplId();
    for (int level = 0; level < static_cast<int>(held.size()); ++level) {
      if (held[level] == 0) continue;
      r->ensureLevel(level);
      r->set_mpl_id(level);
      r->consume(held[level], stepId);
    }
    r->set_mpl_id(current);
    moved++;
  }
  return moved;
}

}  // namespace

void Gang::move_mpl(GangSchedulingMatrix* matrix) {
  const char* me = QV_FUNC_NAME;
  std::vector<string> nodes;
  matrix->getNodeList(nodes);
  // First pass: the steps whose slice moved, each once, with their new slice.
  std::map<cmStep*, int> moves;
  std::vector<cmStep*> handled;
  for (size_t i = 0; i < nodes.size(); i++) {
    cmMachine* m = findMachine(nodes[i]);
    if (m == nullptr) continue;
    gangLockMachine(m, me);
    for (int cpu = 0; cpu < matrix->cpuCount(nodes[i]); cpu++) {
      for (int slice = 0; slice < matrix->getTimeSliceCount(nodes[i], cpu); slice++) {
        dprintfx(kGang, "%s: Getting timeslice for node %d, %s, on cpu %d at mpl %d\n", me, static_cast<int>(i),
                 nodes[i].c_str(), cpu, slice);
        TimeSlice* ts = nullptr;
        if (matrix->getTimeSlice(nodes[i], slice, cpu, ts) != 0 || ts == nullptr) continue;
        dprintfx(kGang, " Got %s timeslice\n", ts->sub_type() == QV_TimeSlice ? "TimeSlice" : "idle");
        cmStep* step = nullptr;
        if (ts->sub_type() == QV_TimeSlice && cellOf(m, cpu, ts->stepId, step) >= 0 &&
            std::find(handled.begin(), handled.end(), step) == handled.end()) {
          handled.push_back(step);
          if (step->mpl_id != slice) {
            dprintfx(D_RESOURCE, "CONS %s: step %s on machine %s is being moved from mpl %d to mpl %d\n", me,
                     step->id().c_str(), nodes[i].c_str(), step->mpl_id, slice);
            moves[step] = slice;
          }
        }
        delete ts;
      }
    }
    gangUnlockMachine(m, me);
    m->rel_ref(me);
  }
  if (moves.empty()) return;
  // Second pass: every cell of a moved step goes from its old slice to its new one (all
  // cells are moved before any mpl changes, so the old slice is still known).
  for (const string& n : nodes) {
    cmMachine* m = findMachine(n);
    if (m == nullptr) continue;
    gangLockMachine(m, me);
    std::vector<cmStep*> counted;
    for (int cpu = 0; cpu < matrix->cpuCount(n); cpu++) {
      for (int slice = 0; slice < matrix->getTimeSliceCount(n, cpu); slice++) {
        const NodeSchedule* s = matrix->getNodeSchedule(n);
        const string* id = s != nullptr ? s->slice(cpu, slice) : nullptr;
        if (id == nullptr || id->empty()) continue;
        cmStep* step = nullptr;
        const int old = cellOf(m, cpu, *id, step);
        auto it = step != nullptr ? moves.find(step) : moves.end();
        if (it == moves.end() || old != step->mpl_id || old == it->second) continue;
        step->get_ref(me);
        m->releaseGangMatrixSlot(cpu, old);
        m->consumeGangMatrixSlot(cpu, it->second, step);
        if (std::find(counted.begin(), counted.end(), step) == counted.end()) {
          counted.push_back(step);
          // What the step holds of the machine's preemptable consumables, and the adapter
          // windows it holds there, follow it to its new slice (once per machine).
          Step::writeLock(step, me);
          if (movePreemptableUsage(m, step->id(), old, it->second) > 0)
            dprintfx(D_RESOURCE,
                     "CONS %s: called mustUseResources PREEMPTABLE for machine %s on step %s at mpl %d (was %d)\n", me,
                     n.c_str(), step->id().c_str(), it->second, old);
          const int windows = move_adapter_windows(step, m, old, it->second);
          if (windows > 0)
            dprintfx(D_RESOURCE,
                     "CONS %s: %d adapter window booking(s) of step %s on machine %s moved to mpl %d (was %d)\n", me,
                     windows, step->id().c_str(), n.c_str(), it->second, old);
          Step::unlock(step, me);
          if (static_cast<int>(m->running_steps_mpl.size()) <= it->second)
            m->running_steps_mpl.resize(it->second + 1, 0);
          if (old < static_cast<int>(m->running_steps_mpl.size()) && m->running_steps_mpl[old] > 0)
            m->running_steps_mpl[old]--;
          m->running_steps_mpl[it->second]++;
        }
        step->rel_ref(me);
      }
    }
    gangUnlockMachine(m, me);
    m->rel_ref(me);
  }
  for (auto& [step, slice] : moves) {
    Step::writeLock(step, me);
    step->mpl_id = slice;
    dprintfx(D_RESOURCE, "CONS %s: step %s is booked at mpl %d\n", me, step->id().c_str(), slice);
    Step::unlock(step, me);
  }
}

double Gang::transmissionDelay(const std::vector<string>& nodes) {
  double sum = 0.0;
  int count = 0;
  for (const string& n : nodes) {
    cmMachine* m = findMachine(n);
    if (m == nullptr) continue;
    const double d = m->hierarchicalLevelDelay();
    m->rel_ref(QV_FUNC_NAME);
    dprintfx(kGang, "%s: Level delay for machine %s is %g.\n", QV_FUNC_NAME, n.c_str(), d);
    if (d > 0.0) {
      sum += d;
      count++;
    }
  }
  if (count > static_cast<int>(nodes.size()) / 2 && sum > 0.0) return 2.0 * sum / count;
  return -1.0;
}

void Gang::do_matrix_send(GangSchedulingMatrix* m) {
  const char* me = QV_FUNC_NAME;
  std::vector<string> nodes;
  m->getNodeList(nodes);
  if (nodes.empty()) {
    dprintfx(kGang, "%s: No destination nodes in matrix %s\n", me, idText(m->id()).c_str());
    return;
  }
  // The delivery schedule (and so the commit time) follows the nodes' measured delays; each
  // resend doubles it.
  HierarchicalCommunique schedule(1);
  schedule.setDestinations(nodes);
  double delay = transmissionDelay(nodes);
  if (m->sendAttempts > 1) delay = std::max(delay, 1.0) * std::pow(2.0, m->sendAttempts);
  schedule.setDeliveryTime(delay, 3.0 * delay);
  m->setCommitTime(schedule.commitTime());
  matrices_.addMatrix(m);
  // Every node gets the same bytes: the matrix is encoded (and put in words) once.
  SendGangSchedulingMatrixOut::Prepared prepared;
  if (encodeMatrixList({m}, tx::DeliverGangSchedulingMatrixList, prepared.encoded) != 0) {
    dprintfx(D_ALWAYS, "%s: gang matrix %s could not be encoded; it is not sent\n", me, idText(m->id()).c_str());
    return;
  }
  if (dprintf_flag_is_set(kGang | D_RESOURCE)) m->to_string(prepared.text);
  // The masters do not run under this scheduler, so the matrix goes to each node's startd
  // itself rather than down a tree of masters.
  for (const string& n : nodes) {
    cmMachine* machine = findMachine(n);
    if (machine == nullptr) {
      dprintfx(D_ALWAYS, "%s: Unable to find machine for destination node %s\n", me, n.c_str());
      continue;
    }
    queueGangStartd(machine, new SendGangSchedulingMatrixOut(n, prepared, m));
    dprintfx(kGang, "%s: Gang matrix %s queued to the startd of %s\n", me, idText(m->id()).c_str(), n.c_str());
    machine->rel_ref(me);
  }
}

int Gang::refreshMatrix(QvMachine* machine) {
  if (machine == nullptr) return -1;
  dprintfx(kGang, "%s: Sending matricies\n", QV_FUNC_NAME);
  SendGangSchedulingMatrixOut* tx = nullptr;
  matrices_.withManaged([&](const std::vector<GangSchedulingMatrix*>& all) {
    tx = new SendGangSchedulingMatrixOut(machine->name(), all, nullptr);
  });
  return queueGangStartd(machine, tx) < 0 ? -1 : 0;
}

void Gang::matrixUndelivered(GangSchedulingMatrix* m) {
  GangSchedulingMatrix* current = matrices_.locate(m->id());
  const bool same = current == m;
  if (current != nullptr) current->rel_ref(QV_FUNC_NAME);
  if (!same) {
    dprintfx(kGang, "%s: gang matrix %s is no longer the one managed; its failed send is not reported\n", QV_FUNC_NAME,
             idText(m->id()).c_str());
    return;
  }
  if (cm::thecm != nullptr) cm::thecm->failedToSendGangSchedulingMatrix(static_cast<long>(m->id()));
}

void Gang::failedToSend(int64_t id) {
  const char* me = "virtual void cm::failedToSendGangSchedulingMatrix(long int)";
  dprintfx(kGang, "cm::failedToSendGangSchedulingMatrix - gang matrix with id = %s could not be sent\n",
           idText(id).c_str());
  GangSchedulingMatrix* m = matrices_.remove(id);
  if (m == nullptr) {
    dprintfx(kGang, "%s: Could not find gang matrix with id = %s, no cancellation will be done \n", me,
             idText(id).c_str());
    return;
  }
  // What was delivered of the matrix is cancelled on each of its nodes' startds.
  std::vector<string> nodes;
  m->getNodeList(nodes);
  for (const string& n : nodes) {
    cmMachine* machine = findMachine(n);
    if (machine == nullptr) continue;
    auto* cancel = new GangSchedulingMatrixCancellation;
    cancel->get_ref(me);
    cancel->matrixId = id;
    cancel->nodes = nodes;
    queueGangStartd(machine, new CancelGangSchedulingMatrixOut(cancel));
    cancel->rel_ref(me);
    machine->rel_ref(me);
  }
  m->sendAttempts++;
  if (m->sendAttempts > 2) {
    dprintfx(D_ALWAYS, "%s: Matrix %s could not be delivered after repeated attempts.  It is being discarded\n", me,
             idText(m->id()).c_str());
    force_broadcast_.store(true);
  } else {
    auto* copy = new GangSchedulingMatrix(*m, 0);
    copy->get_ref(me);
    dprintfx(kGang, "%s: %d retries left to send matrix %s\n", me, 3 - copy->sendAttempts, idText(id).c_str());
    do_matrix_send(copy);
    copy->rel_ref(me);
  }
  m->rel_ref(me);
}
