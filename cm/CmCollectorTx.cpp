/*
 * Acts on a schedd's or startd's shutdown notice and on the adapter list a startd sends. Each
 * inbound command stops with status 0 when fromDaemon() refuses the sender. The shutdown commands
 * change the machine record directly, under its lock. The adapter command only takes the raw
 * buffer off the connection and hands it to a local transaction, which decodes it into the machine
 * under that lock; the command itself then answers newer startds with two cluster settings.
 */
#include "cm/CmCollectorTx.h"

#include "cm/CmMachineDown.h"
#include "cm/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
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
  // The queues lock comes before the machine lock, and both cover cm_schedd_down(). With no
  // process object only the machine lock is taken.
  if (c != nullptr) c->lockQueues("ScheddShutdownCommand::do_command");
  m->lockMachine("ScheddShutdownCommand::do_command");
  m->time_stamp = qv_time();
  m->set_connected(0);
  if (m->hasFlag(cmMachine::SCHEDD_UP)) cm_schedd_down(m);
  if (c != nullptr) c->unlockQueues("ScheddShutdownCommand::do_command");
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
  m->lockMachine("StartdShutdownCommand::do_command");
  m->time_stamp = qv_time();
  m->set_startd_running(0);
  m->clearFlag(cmMachine::STARTD_UP);
  m->set_startd_state("Down");
  m->update_serverpath();
  m->unlockMachine("StartdShutdownCommand::do_command");
  // Parallel steps waiting for more machines let go of this one (and the others they hold).
  if (cm* c = cm::thecm) {
    // The machine lock was released above before this one is asked for. Holding it here would
    // reverse the order ScheddShutdownCommand uses, queues first and then machine, and the two
    // could deadlock.
    c->lockQueues("StartdShutdownCommand::do_command");
    c->release_parallel_steps_on(m);
    c->unlockQueues("StartdShutdownCommand::do_command");
  }
}

// ---- 120 -----------------------------------------------------------------------------------

int SendAllAdaptersInboundTransaction::set_thread_control() {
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
  // The buffer is moved, so the local transaction owns the bytes and its decoding needs nothing
  // more from this connection.
  queueLocal(m, new SendAllAdaptersLocalTransaction(m, std::move(buffer)));
  // A startd at version 90 or below gets no reply; one at 91 gets the settings.
  if (version <= 90) return;

  const QvCluster* cluster = QvConfig::this_cluster;
  const int settings[2][2] = {
      {kSchedulerTypeField, cluster != nullptr ? static_cast<int>(cluster->sched_type()) : SCHED_QV_DEFAULT},
      {kPreemptionField, cluster != nullptr ? static_cast<int>(cluster->preemption_support()) : 0},
  };
  stream_->encode();
  for (const auto& setting : settings) {
    int field = setting[0];
    status_ = stream_->route(field);
    if (status_) {
      // The value goes out as an Element, which is deallocated whether or not its route succeeded.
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
  // The full reply is field, value, field, value, end marker, end of record. A failed send above
  // returns before the marker.
  int end = kEndMarker;
  status_ = stream_->route(end);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_)
    dprintfx(D_ALWAYS, "%s: Unable to send data.\n", "virtual void SendAllAdaptersInboundTransaction::do_command()");
}

SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(cmMachine* machine, datum&& buffer)
    : OutboundTransAction(120, SOCKET_STREAM), machine_(machine), buffer_(std::move(buffer)) {}

int SendAllAdaptersLocalTransaction::set_thread_control() {
  Thread::loseControl();
  return 1;
}

void SendAllAdaptersLocalTransaction::do_command() {
  MemoryStream s(&buffer_, QvStream::DECODE);
  dprintfx(D_FULLDEBUG, "Got SendAllAdapters command from %s\n", machine_->name().c_str());
  machine_->lockMachine("SendAllAdaptersInboundTransaction::do_command");
  // Adapter records carry no configuration count in this build, so the ones the startd no
  // longer names cannot be marked stale before the record is applied.
  if (!machine_->adapters().empty())
    dprintfx(D_ALWAYS, "SendAllAdapters: marking the adapters of %s not current is not built\n",
             machine_->name().c_str());
  // The target is the machine already on record, so the context is decoded into it. A failure is
  // logged and still falls through to the unlock.
  Element* self = machine_;
  status_ = Element::route_decode(s, self);
  if (!status_)
    dprintfx(D_ALWAYS,
             "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
             machine_->name().c_str());
  machine_->unlockMachine("SendAllAdaptersInboundTransaction::do_command");
}
