// For tests: writes the status file a startd leaves for a step, with the admission records a
// restarted startd reads back and the status record (state), so the step can be rebuilt.
#ifndef QV_STARTD_STATUSFILEFIXTURE_H
#define QV_STARTD_STATUSFILEFIXTURE_H

#include <cstdint>
#include <string>

#include "qvapi/files/StatusFile.h"

// 0 written, else the first failing save's result.
inline int TEST_writeStepStatusFile(const std::string& path, const std::string& scheddHost, int dispatch, int state,
                                    int uid = 0) {
  StatusFile f(path.c_str());
  if (int rc = f.create()) return rc;
  string cls = "short", host = scheddHost.c_str();
  int64_t soft = -1, hard = -1;
  int initiators = 1, key = -1, primary = 1;
  int rc = 0;
  if ((rc = f.save(110, &state)) || (rc = f.save(105, &cls)) || (rc = f.save(107, &host)) || (rc = f.save(0, &uid)) ||
      (rc = f.save(15, &soft)) || (rc = f.save(14, &hard)) || (rc = f.save(13, &initiators)) ||
      (rc = f.save(24, &key)) || (rc = f.save(18, &dispatch)) || (rc = f.save(23, &primary)))
    return rc;
  return 0;
}

#endif
