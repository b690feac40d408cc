#include "cm/core/CmQueryMachines.h"

#include <algorithm>

#include "cm/core/CmMachine.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/hostname.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/element/Context.h"
#include "qvapi/log/debug.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/thread/Thread.h"

namespace {

constexpr int kAll = 0x1;
constexpr int kHosts = 0x40;

}  // namespace

int QueryMachines::set_thread_control() {
  Thread::loseControl();
  return 1;
}

// Unchecked by the thread-safety analysis: only a negotiator's own machine record has a lock.
int QueryMachines::send_status_all(QvMachine* m) NO_THREAD_SAFETY_ANALYSIS {
  if ((requestWord & kHosts) && std::find(hostList.begin(), hostList.end(), m->name()) == hostList.end()) return 1;
  Element* e = m;
  // A startd's report rewrites the record under the machine's lock (its run classes, resources
  // and lists), and the query runs beside it: the record is sent under the same lock, so that
  // the lists it carries agree with one another.
  auto* locked = dynamic_cast<cmMachine*>(m);
  if (locked != nullptr) locked->lockMachine(QV_FUNC_NAME);
  const bool sent = stream_->route(e) != 0;
  if (locked != nullptr) locked->unlockMachine(QV_FUNC_NAME);
  if (!sent) {
    dprintfx(D_ALWAYS, "Cannot send machine %s\n", m->name().c_str());
    return 0;
  }
  return 1;
}

void QueryMachines::do_command() {
  dprintfx(D_FULLDEBUG, "Got Query machines command\n");
  QueryParms* p = new QueryParms;
  p->get_ref(__PRETTY_FUNCTION__);
  const int ok = decodeRequest(p);
  if (ok) {
    hostList = p->lists[QueryParms::HOSTS];
    requestWord = p->flags;
  } else {
    dprintfx(D_ALWAYS, "Error found processing Query machines command\n");
  }
  stream_->encode();
  if (ok && (requestWord & (kAll | kHosts))) {
    std::vector<QvMachine*> machines = source().machines();
    bool going = true;
    for (QvMachine* m : machines) {
      if (going) {
        RouteWordScope scope(*stream_, kRouteWord);
        going = send_status_all(m) != 0;
      }
      m->rel_ref(__PRETTY_FUNCTION__);
    }
  } else if (ok) {
    dprintfx(D_ALWAYS, "Unknown query machines command type\n");
  }
  status_ = send_ending_integer();
  p->rel_ref(__PRETTY_FUNCTION__);
}

void QueryClusters::do_command() {
  dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
  QueryParms* p = new QueryParms;
  p->get_ref(__PRETTY_FUNCTION__);
  const int ok = decodeRequest(p);
  if (ok)
    requestWord = p->flags;
  else
    dprintfx(D_ALWAYS, "Error found processing Query clusters command\n");
  stream_->encode();
  if (ok && (requestWord & kAll)) {
    Context* cluster = source().clusterRecord();
    // The record names the central manager that answers: this negotiator's machine, so that
    // a command can tell when an alternate central manager is serving.
    // It also carries what is left of each floating resource as the running steps hold them.
    if (auto* record = dynamic_cast<QvCluster*>(cluster)) {
      record->set_active_central_manager(OfficialHostname());
      record->set_floating_available(source().floatingAvailable());
    }
    RouteWordScope scope(*stream_, kRouteWord);
    Element* e = cluster;
    if (cluster == nullptr || !stream_->route(e)) dprintfx(D_ALWAYS, "Cannot send cluster\n");
  } else if (ok) {
    dprintfx(D_ALWAYS, "Unknown query clusters command type %d\n", requestWord);
  }
  status_ = send_ending_integer();
  p->rel_ref(__PRETTY_FUNCTION__);
}

void GetActiveScheddsInboundTransaction::do_command() {
  stream_->skiprecord();
  stream_->encode();
  std::vector<QvMachine*> machines = source().machines();
  bool going = true;
  for (QvMachine* m : machines) {
    if (going && m->scheddState() == 0) {
      string name = m->name();
      Element* e = Element::allocate_string(name);
      going = stream_->route(e) != 0;
      if (!going) dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", name.c_str());
      e->deallocate();
    }
    m->rel_ref(__PRETTY_FUNCTION__);
  }
  status_ = send_ending_integer();
}
