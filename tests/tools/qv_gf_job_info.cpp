// qv_gf_job_info: run by a Gridframe job step, asks the step's starter (found by
// QORVA_COMM_DIR and QORVA_STEP_ID) for the step's Gridframe partition and job name through the
// library's qv_gf_job_info, and prints "partition=<id> job=<name>". Exit 0 when the starter
// answered, 1 when it did not (the reason on standard error), 2 for a usage error.
//
//   qv_gf_job_info [-H host]
//
// -H names the host the MUNGE credential is bound to (default: this host's official name).
#include <stdio.h>
#include <string.h>

#include "qvapi/base/RouteWord.h"
#include "qvapi/base/hostname.h"
#include "qvapi/platform/GfJobInfo.h"
#include "qvapi/security/Munge.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"

int main(int argc, char** argv) {
  string host;
  if (argc == 3 && strcmp(argv[1], "-H") == 0) {
    host = argv[2];
  } else if (argc != 1) {
    fprintf(stderr, "usage: qv_gf_job_info [-H host]\n");
    return 2;
  }
  static MungeAuthenticator munge;  // used by the queue's sending thread until exit
  MachineQueueSettings s = MachineQueue::settings();
  s.authenticator = &munge;
  s.senderCode = kOriginTool;
  s.senderHost = host.length() > 0 ? host : OfficialHostname();
  s.localHost = s.senderHost;
  MachineQueue::setSettings(s);
  OutboundTransAction::setDefaultOrigin(kOriginTool);
  GfJobInfo info;
  if (qv_gf_job_info(&info) != 0) {
    fprintf(stderr, "qv_gf_job_info: the step's starter did not tell its Gridframe job information\n");
    return 1;
  }
  printf("partition=%s job=%s\n", info.partition.c_str(), info.jobName.c_str());
  return 0;
}
