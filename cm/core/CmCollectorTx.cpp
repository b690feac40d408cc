/*
 * Serves three daemon reports that arrive on a connection: a schedd going down, a startd going
 * down, and a startd's adapter list. Each handler finds the sending machine and stops with status_
 * 0 unless the connection belongs to a cluster daemon. The two shutdowns change the machine record
 * at once, under its lock. The adapter list is only read here. It is handed as an unparsed buffer
 * to a local transaction, and a newer startd is answered without waiting for that to run. Where
 * queue locks and a machine lock are held together, the queues come first.
 */
#include "cm/core/CmCollectorTx.h"

#include <utility>
#include <vector>

#include "cm/core/CmMachineDown.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Destinations.h"

// ---- 24 ------------------------------------------------------------------------------------

void ScheddShutdownCommand::do_command() {
  cmMachine* m = sender();
  dprintfx(D_ALWAYS, "SCHEDD shutdown for \"%s\"\n", m->name().c_str());
  if (!fromDaemon("ScheddShutdown")) {
    status_ = 0;
    return;
  }
  cm* c = cm::thecm;
  // The queues are taken before the machine lock because cm_schedd_down needs both, and
  // cm::reconfig takes them in this same order. Reversing the two could deadlock against it.
  cm::QueuesHold hold(c, "ScheddShutdownCommand::do_command");
  m->lockMachine("ScheddShutdownCommand::do_command");
  m->time_stamp = qv_time();
  m->set_connected(0);
  // The time stamp and the connected flag change in any case, but the take-down runs only for a
  // schedd still marked up.
  if (m->hasFlag(cmMachine::SCHEDD_UP)) cm_schedd_down(m);
  hold.release();
  m->unlockMachine("ScheddShutdownCommand::do_command");
}

// ---- 27 ------------------------------------------------------------------------------------

void StartdShutdownCommand::do_command() {
  cmMachine* m = sender();
  dprintfx(D_ALWAYS, "STARTD shutdown for \"%s\"\n", m->name().c_str());
  if (!fromDaemon("StartdShutdown")) {
    status_ = 0;
    return;
  }
  m->lockMachine(QV_FUNC_NAME);
  m->time_stamp = qv_time();
  m->set_startd_running(0);
  m->clearFlag(cmMachine::STARTD_UP);
  m->set_startd_state("Down");
  // Runs after the flag and the state are set, so that the server path is worked out from a
  // machine already marked down.
  m->update_serverpath();
  m->unlockMachine(QV_FUNC_NAME);
  // Parallel steps waiting for more machines let go of this one (and the others they hold).
  if (cm* c = cm::thecm) {
    // The machine lock was released above before the queues are taken. Holding it here would turn
    // round the order used for a schedd shutdown.
    cm::QueuesHold hold(*c, QV_FUNC_NAME);
    c->release_parallel_steps_on(m);
  }
}

// ---- 120 -----------------------------------------------------------------------------------

int SendAllAdaptersInboundTransaction::set_thread_control() {
  // The inbound side waits on the network and leaves the machine record unchanged, so it gives up
  // control and a slow startd does not stall the threads that need it. The local transaction does
  // the work that needs control.
  Thread::loseControl();
  return 1;
}

void SendAllAdaptersInboundTransaction::do_command() {
  cmMachine* m = sender();
  if (!fromDaemon("SendAllAdapters")) {
    status_ = 0;
    return;
  }
  stream_->decode();
  datum buffer;
  if (!stream_->route(buffer)) {
    dprintfx(D_ALWAYS, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
             m->name().c_str());
    status_ = 0;
    return;
  }
  const int version = remoteVersion();
  // The buffer is moved into the local transaction and must not be used below. The answer that
  // follows therefore says nothing about whether the list could be decoded.
  queueLocal(m, new SendAllAdaptersLocalTransaction(m, std::move(buffer)));
  // A startd at version 90 gets no answer; one at 91 gets the two settings.
  if (version <= 90) return;

  const QvCluster* cluster = QvConfig::this_cluster;
  const int settings[2][2] = {
      {kSchedulerTypeField, cluster != nullptr ? static_cast<int>(cluster->sched_type()) : SCHED_QV_DEFAULT},
      {kPreemptionField, cluster != nullptr ? static_cast<int>(cluster->preemption_support()) : 0},
  };
  stream_->encode();
  // On the wire this gives 17038, its value, 17080, its value, each value as an int element. The
  // first failure ends the answer before the end marker.
  for (const auto& setting : settings) {
    int field = setting[0];
    status_ = stream_->route(field);
    if (status_) {
      Element* value = Element::allocate_int(setting[1]);
      status_ = value->route(*stream_);
      value->deallocate();
    }
    if (!status_) {
      dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n",
               "virtual void SendAllAdaptersInboundTransaction::do_command()",
               field == kSchedulerTypeField ? "scheduler type" : "preemption support");
      return;
    }
  }
  int end = kEndMarker;
  status_ = stream_->route(end);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_)
    dprintfx(D_ALWAYS, "%s: Unable to send data.\n", "virtual void SendAllAdaptersInboundTransaction::do_command()");
}

SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(cmMachine* machine, datum&& buffer)
    : OutboundTransAction(tx::SendAllAdapters, SOCKET_STREAM), machine_(machine), buffer_(std::move(buffer)) {}

void SendAllAdaptersLocalTransaction::do_command() {
  MemoryStream s(&buffer_, QvStream::DECODE);
  dprintfx(D_FULLDEBUG, "Got SendAllAdapters command from %s\n", machine_->name().c_str());
  // Held from the marking to the restoring, so no other holder of this lock sees the counts in
  // between.
  machine_->lockMachine("SendAllAdaptersInboundTransaction::do_command");
  // Every adapter is marked not current; the list decoded next makes those it names current
  // again, so an adapter the startd no longer lists stays stale (the next startd report
  // drops it). The marks are remembered (each adapter referenced meanwhile) so a list that
  // cannot be read leaves the adapters as they were.
  const int stale = QvConfig::global_config_count.load() - 1;
  std::vector<std::pair<QvAdapter*, int>> marked;
  auto mark = [&marked, stale](QvAdapter* a) {
    a->get_ref("SendAllAdaptersLocalTransaction");
    marked.emplace_back(a, a->configCount());
    a->setConfigCount(stale);
  };
  for (Context* c : machine_->adapters()) {
    auto* a = dynamic_cast<QvAdapter*>(c);
    if (a == nullptr) continue;
    mark(a);
    // A manager's own adapters are reached through the manager, and of those only the switch
    // adapters are marked.
    if (a->isA(QV_ADAPTER_MANAGER)) {
      static_cast<QvAdapterManager*>(a)->traverse([&mark](QvAdapter* managed) {
        if (managed->isA(QV_ADAPTER_SWITCH)) mark(managed);
        return true;
      });
    }
  }
  Element* self = machine_;
  status_ = Element::route_decode(s, self);
  if (!status_)
    dprintfx(D_ALWAYS,
             "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
             machine_->name().c_str());
  for (auto& [a, before] : marked) {
    // An unreadable list says nothing about the adapters it did not reach.
    if (!status_ && a->configCount() == stale) a->setConfigCount(before);
    a->rel_ref("SendAllAdaptersLocalTransaction");
  }
  machine_->unlockMachine("SendAllAdaptersInboundTransaction::do_command");
}
