#include "schedd/QmJob.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/model/Step.h"

std::atomic<int> QmJob::TEST_live{0};

QmJob::QmJob() { TEST_live++; }

QmJob::~QmJob() { TEST_live--; }

Context* QmJob::createQmJob() { return new QmJob(); }

int QmJob::jobNotification() {
  StepList& steps = stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* s = steps.step(i);
    if (s == nullptr) continue;
    int n = s->stepVars().notification;
    if (n != StepVars::NOTIFY_ERROR && n != StepVars::NOTIFY_NEVER) return 1;
  }
  return 0;
}

int QmJob::copyLocalClusterInputFiles(Process* /*proxy*/, string& text) {
  if (clusterFiles.empty()) return 0;
  text = "copying cluster input files is not built yet\n";
  dprintfx(D_ALWAYS, "(CONVOY) %s: job %s: %s", __PRETTY_FUNCTION__, id().c_str(), text.c_str());
  return -1;
}

void QmJob::deleteClusterFiles(string& text) {
  if ((clusterFileFlags & (CF_INPUT_COPIES | CF_OUTPUT_COPIES)) == 0) return;
  text = "removing cluster file copies is not built yet\n";
  dprintfx(D_ALWAYS, "(CONVOY) %s: job %s: %s", __PRETTY_FUNCTION__, id().c_str(), text.c_str());
}
