// The master's side of CmRecovery: its clock, its negotiator slot, its queues to other
// masters and to the local daemons, the record file, mail and the system error log.
//
// Thread safety: thread-safe (the master's own locks).
#ifndef QV_MASTER_MASTERCMRHOST_H
#define QV_MASTER_MASTERCMRHOST_H

#include "master/CmRecovery.h"

class Master;

class MasterCmrHost : public CmrHost {
 public:
  explicit MasterCmrHost(Master* master) : master_(master) {}

  int64_t now() override;
  string localName() override;
  bool sameMachine(const string& a, const string& b) override;
  int validateNegotiator() override;
  void startCentralManager() override;
  void stopCentralManager() override;
  bool negotiatorRuns() override;
  string negotiatorPath() override;
  void sendToMaster(const string& host, CmrMessage message, const string& name) override;
  void notifyLocalDaemons(const string& name) override;
  void recordCentralManager(const string& name) override;
  void mail(const char* subject, const char* text, int lines) override;
  void errorLog(const char* text) override;
  void setCmrTimerPeriod(int64_t ms) override;
  void setScheddHostTimerPeriod(int64_t ms) override;
  std::vector<string> clusterMachines() override;

 private:
  Master* const master_;
};

#endif
