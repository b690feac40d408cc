#include "startd/StartdCkpt.h"

#include <string>

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/security/Identity.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/CkptUpdate.h"
#include "startd/Startd.h"

string ckptScheddOf(const string& stepId) {
  const std::string id = stepId.c_str();
  const size_t last = id.rfind('.');
  if (last == std::string::npos || last == 0) return string();
  const size_t dot = id.rfind('.', last - 1);
  if (dot == std::string::npos || dot == 0) return string();
  return string(id.substr(0, dot).c_str());
}

void StartdCkptOrderInboundTransaction::do_command() {
  CkptParms* p = allocateParms();
  p->get_ref(__PRETTY_FUNCTION__);
  if (receiveData(*p) != 0) {
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  const Identity* id = identity();
  const string schedd = ckptScheddOf(p->stepId);
  if (id == nullptr || !id->isDaemon() || schedd.length() == 0 || p->sourceMachine != schedd) {
    dprintfx(D_ALWAYS, "CkptOrder for %s from %s refused: only the step's schedd orders its checkpoints.\n",
             p->stepId.c_str(), p->sourceMachine.c_str());
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  if (p->ckptType == CkptParms::CKPT_ABORT) {
    dprintfx(D_ALWAYS, "CkptOrder: %s abort ignored: no checkpoint runs here.\n", p->stepId.c_str());
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  const string here = Startd::theStartd != nullptr ? Startd::theStartd->machineName() : string();
  auto* report = new CkptUpdateData;
  report->stepId = p->stepId;
  report->event = CkptUpdateData::START_FAILED;
  report->rc = -1;
  report->message.sprintf("Checkpoint of job step %s cannot start: the starter on %s does not checkpoint steps.\n",
                          p->stepId.c_str(), here.c_str());
  dprintfx(D_ALWAYS, "CkptOrder: %s", report->message.c_str());
  auto* tx = new CkptUpdateOutboundTransaction(report, 0, 3);
  Machine* m = Machine::get_machine(schedd.c_str());
  if (m != nullptr) {
    queueSchedd(m, tx);
    m->rel_ref(__PRETTY_FUNCTION__);
  } else {
    dprintfx(D_ALWAYS, "CkptOrder: %s no machine record for schedd %s; nothing answered.\n", p->stepId.c_str(),
             schedd.c_str());
    tx->get_ref(__PRETTY_FUNCTION__);
    tx->rel_ref(__PRETTY_FUNCTION__);
  }
  p->rel_ref(__PRETTY_FUNCTION__);
}

QV_COMMAND_DRIVER(StartdCkptOrderInboundTransaction)
