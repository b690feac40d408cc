/*
 * Builds and tears down a command's process object and replaces the resources it owns. create()
 * publishes the instance only after both set-up steps succeed, so a failed attempt can be
 * repeated. The setters here free what they replace, and the destructor frees what remains.
 */
#include "qvapi/base/funclabel.h"
#include "qvapi/process/ApiProcess.h"

#include <unistd.h>

#include "qvapi/base/QvError.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ProgramConfig.h"
#include "qvapi/config/Reconfig.h"
#include "qvapi/process/Listen.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

ApiProcess::ApiProcess(int flag) : QvSingleNetProcess(flag) {}

ApiProcess::~ApiProcess() {
  // Runs first, while the endpoint and auxiliary object still exist.
  stopListeners(10000);
  if (listenInfo_ != nullptr) {
    listenInfo_->close();
    delete listenInfo_;
  }
  delete aux_;
  if (connFd_ > 0) ::close(connFd_);
  // Destroying an instance that create() did not publish leaves the shared pointer alone.
  if (theApiProcess == this) theApiProcess = nullptr;
}

ConfigSet* ApiProcess::allocateConfig() { return ::allocateConfig(CONFIG_API); }

ApiProcess* ApiProcess::create(int /*flag*/) {
  if (theApiProcess != nullptr) return theApiProcess;
  ApiProcess* p = new ApiProcess(1);
  if (p->config() < 0) {
    delete p;
    throw new QvError(1, 2, nullptr, "the configuration could not be read (%s)", ConfigLoader::configPath().c_str());
  }
  if (p->do_sec_setup() < 0) {
    delete p;
    throw new QvError(2, 2, nullptr, "cannot reach the MUNGE daemon");
  }
  theApiProcess = p;
  return p;
}

int ApiProcess::reconfig(int always) {
  if (!always) {
    ConfigSet* set = ConfigSet::acquireCurrent();
    // No current set counts as out of date, so reconfigure() runs.
    bool current = set != nullptr && set->isUptoDate();
    if (set != nullptr) set->rel_ref(QV_FUNC_NAME);
    if (current) return 0;
  }
  return reconfigure();
}

void ApiProcess::setListenInfo(InetListenInfo* info) {
  // Passing the held pointer again keeps it open; null closes and frees the old one.
  if (listenInfo_ != nullptr && listenInfo_ != info) {
    listenInfo_->close();
    delete listenInfo_;
  }
  listenInfo_ = info;
}

void ApiProcess::setAuxiliary(ApiAuxiliary* aux) {
  if (aux_ != aux) delete aux_;
  aux_ = aux;
}
