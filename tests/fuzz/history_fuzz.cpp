// A damaged job history file: the input is the file, read as the accounting tools read it
// (every complete record-marked record decoded as a job, an incomplete last one dropped), and
// each job's usage traced as the schedd traces it before an append.
#include <string>

#include "qvapi/files/HistoryFile.h"
#include "qvapi/model/Job.h"
#include "tests/fuzz/FuzzTarget.h"

QV_FUZZ_TARGET {
  fuzz::setUp();
  const std::string path = fuzz::scratchDir() + "/history";
  fuzz::writeFile(path, std::string(reinterpret_cast<const char*>(data), size));
  (void)JobHistoryFile::readJobs(path.c_str(), [](Job* job) { JobHistoryFile::display_job_usage(job); });
  return 0;
}
