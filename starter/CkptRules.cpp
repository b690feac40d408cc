/*
 * Works out checkpoint file names, decodes a checkpoint report and picks the status and signal
 * that follow a checkpoint. The functions share no state. For an index of 0 or 1, fileNames writes
 * to the file the index does not name, keeping the other as the previous one, while
 * restartFileNames picks the one it names.
 */
#include "starter/CkptRules.h"

#include <signal.h>
#include <stdint.h>
#include <string.h>

#include "qvapi/model/CkptParms.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/StepVars.h"

namespace ckpt {

string fileTag(const StepVars& v) {
  if (v.ckptFile.length() > 0 && v.ckptFile.c_str()[0] == '/') return v.ckptFile;
  // Without a checkpoint directory the file is in the step's initial directory.
  return (v.ckptDir.length() > 0 ? v.ckptDir : v.initialDir) + "/" + v.ckptFile;
}

void fileNames(const string& tag, int index, string& newFile, string& errFile, string& previousFile) {
  const bool zeroIsNewest = index == 0;
  newFile = tag + (zeroIsNewest ? ".1" : ".0");
  previousFile = tag + (zeroIsNewest ? ".0" : ".1");
  errFile = tag + ".err";
}

void restartFileNames(const string& tag, int index, string& ckptFile, string& errFile) {
  ckptFile = tag + (index == 1 ? ".1" : ".0");
  errFile = tag + ".err";
}

Report parseReport(const char* data, size_t length) {
  Report r;
  int32_t head[4];
  // Data shorter than the 16-byte head is kept whole as text, and the codes stay at Report's
  // defaults.
  if (data == nullptr || length < sizeof head) {
    if (data != nullptr && length > 0) r.text = string(data, static_cast<int>(length));
    return r;
  }
  // Copied rather than cast, since data need not be aligned for int32_t.
  memcpy(head, data, sizeof head);
  r.rc = head[0];
  r.primary = head[1];
  if (r.rc != 0) {
    r.secondary[0] = head[2];
    r.secondary[1] = head[3];
  }
  r.text = string(data + sizeof head, static_cast<int>(length - sizeof head));
  return r;
}

After afterCkpt(int pendingType, int result, bool vacateAfter) {
  After a;
  // Tested first and without regard to result, so vacateAfter overrides even a pending cancel.
  if (vacateAfter || pendingType == CkptParms::CKPT_AND_FLUSH) {
    a.status = Status::VACATED_2;
    a.signal = SIGUSR1;
  } else if (result == 0 && pendingType == CkptParms::CKPT_AND_CANCEL) {
    a.status = Status::REMOVED;
    a.signal = SIGTERM;
  } else if (result == 0 && (pendingType == CkptParms::CKPT_AND_HOLD || pendingType == CkptParms::CKPT_AND_VACATE)) {
    a.status = Status::VACATED_2;
    a.signal = SIGUSR1;
  }
  return a;
}

}  // namespace ckpt
