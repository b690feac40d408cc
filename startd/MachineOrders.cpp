#include "startd/MachineOrders.h"

#include <strings.h>

#include "lib/Vector.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/TransActionCounter.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "startd/LocalMachine.h"
#include "startd/Startd.h"
#include "startd/StartdCommands.h"
#include "startd/StartdMachine.h"
#include "startd/StarterTable.h"

bool localControlAllowed(const Identity* id, const char* localName, const char* order) {
  bool ok = false;
  if (id != nullptr && id->authenticated()) {
    bool privileged = id->uid() == 0 || (TovlanUid != static_cast<uid_t>(-1) && id->uid() == TovlanUid);
    bool local = id->transport() == Transport::Unix ||
                 (localName != nullptr && *localName != '\0' && id->peerMachine().name.length() > 0 &&
                  strcasecmp(id->peerMachine().name.c_str(), localName) == 0);
    ok = privileged && local;
  }
  if (!ok)
    dprintfx(D_ALWAYS, "%s: order refused: %s on %s may not give it.\n", order,
             id != nullptr ? id->getIdentity().c_str() : "an unauthenticated peer",
             id != nullptr ? id->peerAddress().c_str() : "an unknown machine");
  return ok;
}

namespace {

// A machine order: the local-control check first.
class MachineOrder : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;

 protected:
  bool allowed(const char* order) {
    return localControlAllowed(identity(), Startd::theStartd->machineName().c_str(), order);
  }
  // Decodes a whole parameter object into p; false when it did not decode.
  bool decodeParms(Element* p) {
    stream_->decode();
    Element* e = p;
    int ok = Element::route_decode(*stream_, e);
    if (ok) stream_->skiprecord();
    return ok != 0;
  }
};

}  // namespace

// 28: the display saw user activity, so the keyboard is not idle.
class XEventCommand : public MachineOrder {
 public:
  using MachineOrder::MachineOrder;
  void do_command() override {
    if (!allowed("X_EVENT_NOTIFICATION")) return;
    dprintfx(D_STARTD, "X_EVENT_NOTIFICATION: Starting.\n");
    if (StartdMachine* m = localStartdMachine()) {
      m->writeLock(__PRETTY_FUNCTION__);
      m->setLastXEvent(static_cast<int>(qv_time()));
      m->unlock(__PRETTY_FUNCTION__);
    }
    Startd::theStartd->wakePoll(false);
    dprintfx(D_STARTD, "X_EVENT_NOTIFICATION: Completed.\n");
  }
};

// 45: no new steps start; idle prestarted starters are stopped.
class DrainInboundTransaction : public MachineOrder {
 public:
  using MachineOrder::MachineOrder;
  void do_command() override {
    if (!allowed("DrainStartd")) return;
    Startd::theStartd->starterTable().drain(0);
  }
};

// 46, 47, 48: resume, flush and suspend the machine as a whole.
class ResumeInboundTransaction : public MachineOrder {
 public:
  using MachineOrder::MachineOrder;
  void do_command() override {
    if (!allowed("ResumeStartd")) return;
    Startd::theStartd->starterTable().resume();
  }
};

class FlushInboundTransaction : public MachineOrder {
 public:
  using MachineOrder::MachineOrder;
  void do_command() override {
    if (!allowed("FlushStartd")) return;
    Startd::theStartd->starterTable().flush();
  }
};

class SuspendInboundTransaction : public MachineOrder {
 public:
  using MachineOrder::MachineOrder;
  void do_command() override {
    if (!allowed("SuspendStartd")) return;
    Startd::theStartd->starterTable().suspend();
  }
};

// 50: the central manager asks for the READY steps' statuses again.
class VerifyActiveInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override {
    // The central manager's recovery order: only its daemons give it.
    if (!fromCentralManager("VERIFY_ACTIVE")) return;
    dprintfx(D_STARTD, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
    dprintfx(D_STARTD, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
    Startd::theStartd->starterTable().verifySteps();
  }
};

// 85 and 86: drain or resume the listed run classes.
class ClassOrder : public MachineOrder {
 public:
  ClassOrder(QvStream& s, Machine* m, bool drain) : MachineOrder(s, m), drain_(drain) {}
  void do_command() override {
    if (!allowed(drain_ ? "DrainClass" : "ResumeClass")) return;
    CtlParms* parms = new CtlParms();
    parms->get_ref(__PRETTY_FUNCTION__);
    if (!decodeParms(parms)) {
      dprintfx(D_ALWAYS, drain_ ? "Startd: Cannot receive drain class parameters, command not executed.\n"
                                : "Startd: Cannot receive resume class parameters, command not executed.\n");
      status_ = 0;
    } else if (parms->classList.empty()) {
      dprintfx(D_ALWAYS, drain_ ? "Startd: No drain class list specified, command not executed.\n"
                                : "Startd: No resume class list specified, command not executed.\n");
    } else if (StartdMachine* m = localStartdMachine()) {
      Vector<string> names;
      for (const string& n : parms->classList) names.insert(n);
      if (drain_)
        m->drain_class(names);
      else
        m->resume_class(names);
    }
    parms->rel_ref(__PRETTY_FUNCTION__);
  }

 private:
  bool drain_;
};

class DrainClassInboundTransaction : public ClassOrder {
 public:
  DrainClassInboundTransaction(QvStream& s, Machine* m) : ClassOrder(s, m, true) {}
};

class ResumeClassInboundTransaction : public ClassOrder {
 public:
  ResumeClassInboundTransaction(QvStream& s, Machine* m) : ClassOrder(s, m, false) {}
};

// 61: an accounting event for the usage of every running step.
class AcctEventCommand : public MachineOrder {
 public:
  using MachineOrder::MachineOrder;
  void do_command() override {
    if (!allowed("AcctEventStartd")) return;
    CtlParms* parms = new CtlParms();
    parms->get_ref(__PRETTY_FUNCTION__);
    if (!decodeParms(parms)) {
      dprintfx(D_ALWAYS, "Startd: Cannot receive event parameters, command not executed.\n");
      status_ = 0;
    } else if (parms->classList.empty()) {
      dprintfx(D_ALWAYS, "Startd: No event specified, command not executed.\n");
    } else {
      // The event is kept with each step's usage; the next AcctUpdate carries it to the schedd.
      Startd::theStartd->starterTable().job_usage(2, parms->classList[0].c_str());
    }
    parms->rel_ref(__PRETTY_FUNCTION__);
  }
};

// 67: the master names a new central manager.
class CMnotifyCommand : public MachineOrder {
 public:
  using MachineOrder::MachineOrder;
  void do_command() override {
    if (!allowed("CM_NOTIFY")) return;
    string name;
    stream_->decode();
    // An empty record decodes as an empty name, which names no central manager either.
    if (!stream_->route(name) || name.length() == 0) {
      dprintfx(D_ALWAYS, "CM_NOTIFY: Can't receive CM name from master.\n");
      status_ = 0;
      return;
    }
    stream_->skiprecord();
    dprintfx(D_STARTD, "CM_NOTIFY: Received new central manager %s.\n", name.c_str());
    if (Startd::theStartd->cmChange(name.c_str()) < 0) return;  // not a configured one: logged
    // The new central manager learns the adapters and answers with its scheduler type.
    Startd::theStartd->sendAdapters();
    Startd::theStartd->wakePoll(true);
  }
};

// 80: the next report carries every attribute of the fixed set.
class RequestUpdateInboundTransaction : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override {
    if (!fromCentralManager("SEND_CONTEXT")) return;
    if (StartdMachine* m = localStartdMachine()) {
      m->readLock(__PRETTY_FUNCTION__);
      m->setChangebits();
      m->unlock(__PRETTY_FUNCTION__);
    }
    Startd::theStartd->wakePoll(true);
  }
};

// 97: workload-manager statistics; this machine enforces no such resources.
class WlmStatCommand : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
  void do_command() override {
    dprintfx(D_FULLDEBUG, "WLM(WlmStatCommand): Processing WlmStatCommand.\n");
    QueryParms* parms = new QueryParms();
    parms->get_ref(__PRETTY_FUNCTION__);
    stream_->decode();
    Element* e = parms;
    if (!Element::route_decode(*stream_, e)) {
      dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Failure routing QueryParms.\n");
      parms->rel_ref(__PRETTY_FUNCTION__);
      status_ = 0;
      return;
    }
    stream_->skiprecord();
    int answer;
    if (parms->flags & 4) {
      if (workloadManaged())
        dprintfx(D_FULLDEBUG, "WLM(WlmStatCommand): Resources are not enforced for Linux machines.\n");
      else
        dprintfx(D_FULLDEBUG, "WLM(WlmStatCommand): Resources are not enforced for this machine.\n");
      answer = 3;
    } else {
      dprintfx(D_ALWAYS, "WLM(WlmStatCommand): The query flag specified for this transaction is not valid.\n");
      dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Transaction not performed.\n");
      answer = 1;
    }
    status_ = send_ack(*stream_, answer);
    if (!status_) {
      dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Cannot send ack.\n");
    } else {
      stream_->encode();
      status_ = stream_->endofrecord(1);
    }
    parms->rel_ref(__PRETTY_FUNCTION__);
  }

 private:
  // The cluster runs under the workload manager and this machine carries its data (its
  // stanza gave it consumable resources): the pair that also gives a starting step a
  // workload-manager class.
  static bool workloadManaged() {
    ConfigSet* set = ConfigSet::acquireCurrent();
    if (set == nullptr) return false;
    const bool active = set->cluster().wlm_active();
    set->rel_ref(__PRETTY_FUNCTION__);
    if (!active) return false;
    StartdMachine* m = localStartdMachine();
    if (m == nullptr) return false;
    m->readLock(__PRETTY_FUNCTION__);
    const bool carries = m->resources().size() > 0;
    m->unlock(__PRETTY_FUNCTION__);
    return carries;
  }
};

// 82: the performance data (transaction and step counts), for QUERY_PERF only.
class DaemonInfoCommand : public InboundStartd {
 public:
  static constexpr int kQueryPerf = 0x80;
  using InboundStartd::InboundStartd;
  void do_command() override {
    QueryParms* parms = new QueryParms();
    parms->get_ref(__PRETTY_FUNCTION__);
    stream_->decode();
    Element* e = parms;
    if (!Element::route_decode(*stream_, e)) {
      dprintfx(D_ALWAYS, "DaemonInfoCommand: Failure routing QueryParms.\n");
      status_ = 0;
    } else {
      stream_->skiprecord();
      if (parms->flags & kQueryPerf) {
        performanceDataRequest();
      } else {
        dprintfx(D_ALWAYS, "DaemonInfoCommand: Query flag was not QUERY_PERF.\n");
        dprintfx(D_ALWAYS, "DaemonInfoCommand: Transaction not performed.\n");
      }
    }
    parms->rel_ref(__PRETTY_FUNCTION__);
  }

 private:
  void performanceDataRequest() {
    StartdPerfData* data = new StartdPerfData();
    data->get_ref(__PRETTY_FUNCTION__);
    TransActionCounter total;
    Machine::get_transaction_data(&total);
    for (int kind : {0, 1, 4, 5, 2, 3}) data->transactionCounts.push_back(total.getCount(kind));
    for (int state : {1, 11, 13, 15, 12, 5}) data->jobCounts.push_back(Startd::theStartd->jobCount(state));
    // Then the steps here now: running, pending, suspended and all with a starter.
    Startd::theStartd->starterTable().setCurrentJobCounts(data->jobCounts);
    stream_->encode();
    Element* out = data;
    status_ = stream_->route(out);
    if (status_) status_ = stream_->endofrecord(1);
    if (!status_) dprintfx(D_ALWAYS, "DaemonInfoCommand: the performance data could not be sent.\n");
    data->rel_ref(__PRETTY_FUNCTION__);
  }
};

// The drivers of this file's handler classes, which the table (StartdCommandTable.cpp) names.
QV_COMMAND_DRIVER(XEventCommand)
QV_COMMAND_DRIVER(DrainInboundTransaction)
QV_COMMAND_DRIVER(ResumeInboundTransaction)
QV_COMMAND_DRIVER(FlushInboundTransaction)
QV_COMMAND_DRIVER(SuspendInboundTransaction)
QV_COMMAND_DRIVER(VerifyActiveInboundTransaction)
QV_COMMAND_DRIVER(DrainClassInboundTransaction)
QV_COMMAND_DRIVER(ResumeClassInboundTransaction)
QV_COMMAND_DRIVER(AcctEventCommand)
QV_COMMAND_DRIVER(CMnotifyCommand)
QV_COMMAND_DRIVER(RequestUpdateInboundTransaction)
QV_COMMAND_DRIVER(WlmStatCommand)
QV_COMMAND_DRIVER(DaemonInfoCommand)
