/*
 * Gives the central-manager fail-over logic its access to the running master: clock, host names,
 * negotiator control, messages, mail, timers and configuration. Most methods pass straight through
 * to the Master held in master_, and no state is kept here between calls. Messages to other
 * masters go through a Machine record looked up by host name and are queued, so a return from
 * sendToMaster does not mean delivery. Local daemons are told of a new central manager only if
 * their slots are occupied.
 */
#include "master/MasterCmrHost.h"

#include "master/CmrCommands.h"
#include "master/Master.h"
#include "qvapi/api/Calls.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/param.h"
#include "qvapi/log/ErrorLog.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/transaction/Destinations.h"

namespace {

// Queues tx to the master of host; the machine record is the registry's.
void toMaster(const string& host, OutboundTransAction* tx, bool datagram) {
  Machine* m = Machine::get_machine(host.c_str());
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "Cannot queue %s to the master of %s: no such machine\n", transaction_name(tx->number()),
             host.c_str());
    // The transaction was never queued, so taking and dropping a reference lets the reference
    // count dispose of it.
    tx->get_ref("toMaster");
    tx->rel_ref("toMaster");
    return;
  }
  if (datagram)
    queueDgramMaster(m, tx);
  else
    queueStreamMaster(m, tx);
  // Drops the reference that get_machine gave, once the queue call has been made.
  m->rel_ref("toMaster");
}

}  // namespace

// Whole seconds, whereas the two timer periods set below are in milliseconds.
int64_t MasterCmrHost::now() { return Clock::get().now().sec; }
string MasterCmrHost::localName() { return master_->localHostName(); }
bool MasterCmrHost::sameMachine(const string& a, const string& b) { return nameCompare(a.c_str(), b.c_str()) == 0; }

int MasterCmrHost::validateNegotiator() {
  // A DaemonProcess made only for this check; it is not put in a slot here, and the reference
  // keeps it alive across validate().
  DaemonProcess* d = DaemonProcess::allocateDaemonProcess(master_, CM_DAEMON);
  d->get_ref();
  int v = d->validate();
  d->rel_ref();
  return v;
}

void MasterCmrHost::startCentralManager() { master_->startCentralManager(); }
void MasterCmrHost::stopCentralManager() { master_->stopCentralManager(); }
bool MasterCmrHost::negotiatorRuns() { return master_->negotiatorRuns(); }
string MasterCmrHost::negotiatorPath() { return param("NEGOTIATOR"); }

void MasterCmrHost::sendToMaster(const string& host, CmrMessage message, const string& name) {
  switch (message) {
    case CmrMessage::kHeartbeat: {
      Machine* m = Machine::get_machine(host.c_str());
      // An unknown host is skipped without a log line, unlike the other messages, which report it
      // through toMaster.
      if (m == nullptr) return;
      queueDgramMaster(m, new CMheartbeatCommandOut(SOCKET_DATAGRAM, m));
      m->rel_ref("MasterCmrHost::sendToMaster");
      break;
    }
    case CmrMessage::kNotify: toMaster(host, new CMnotifyStreamCommandOut(name), false); break;
    case CmrMessage::kRequest: toMaster(host, new CMrequestCommandOut(), false); break;
    case CmrMessage::kRetiring: toMaster(host, new CMretiringCommandOut(), false); break;
  }
}

void MasterCmrHost::notifyLocalDaemons(const string& name) {
  bool startd = false, schedd = false;
  {
    // The slots' lock covers only the two reads; queueing happens after its release, from the
    // copied flags.
    MutexLock g(master_->slots().lock());
    startd = master_->slots().at(STARTD_DAEMON) != nullptr;
    schedd = master_->slots().at(SCHEDD_DAEMON) != nullptr;
  }
  Machine* self = master_->localMachine();
  if (self == nullptr) return;
  if (startd) queueStartd(self, new CMnotifyStreamCommandOut(name));
  if (schedd) queueSchedd(self, new CMnotifyStreamCommandOut(name));
}

void MasterCmrHost::recordCentralManager(const string& name) {
  master_->cmChange(name.c_str());
  // The master has already switched to the new name, so a failed write is logged and the change
  // stands.
  if (write_cm_rec(master_->logDirectory().c_str(), name.c_str()) != 0)
    dprintfx(D_ALWAYS, "Cannot write the central manager record in %s (errno = %d)\n", master_->logDirectory().c_str(),
             errno);
}

void MasterCmrHost::mail(const char* subject, const char* text, int lines) {
  master_->mail_to_admin(subject, text, lines);
}

void MasterCmrHost::errorLog(const char* text) {
  NorvoErrorLog("2512-910", "master/CmRecovery", __LINE__, "1.0", "%s", text);
}

void MasterCmrHost::setCmrTimerPeriod(int64_t ms) { master_->cmrTimer().update_interval(ms); }
void MasterCmrHost::setScheddHostTimerPeriod(int64_t ms) { master_->scheddHostTimer().update_interval(ms); }

std::vector<string> MasterCmrHost::clusterMachines() {
  std::vector<string> out;
  // Without a current configuration the list comes back empty. The names are copied out before the
  // set is released.
  if (ConfigSet* set = ConfigSet::acquireCurrent()) {
    for (const ClusterMachineNames& m : set->clusterMachineNames()) out.push_back(m.name);
    set->rel_ref("MasterCmrHost::clusterMachines");
  }
  return out;
}
