// qv_history_print FILE: prints each record of a job history file, read through the library's
// reader, one line per job and one per step:
//   job <job id> steps <count>
//   step <step id> state <STATE> completion <code> exit <status>
// where <status> is the program's exit status, "signal <n>" when a signal ended it, or "-" when
// the step never ran. Exits 0 when the file was read (even empty), 1 when it cannot be opened.
#include <ctype.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "qvapi/files/HistoryFile.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"

namespace {

std::string exitText(const Step& s) {
  if (s.state() != STATE_COMPLETED || s.completionCode < 0) return "-";
  int code = s.completionCode;
  if (WIFEXITED(code)) return std::to_string(WEXITSTATUS(code));
  if (WIFSIGNALED(code)) return "signal " + std::to_string(WTERMSIG(code));
  return "-";
}

// The state's name in capitals ("COMPLETED"), as the header above promises.
std::string upper(const char* name) {
  std::string out(name != nullptr ? name : "");
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qv_history_print <history file>\n");
    return 2;
  }
  int n = JobHistoryFile::readJobs(argv[1], [](Job* job) {
    StepList& steps = job->stepList();
    printf("job %s steps %d\n", job->id().c_str(), steps.size());
    for (int i = 0; i < steps.size(); i++) {
      Step* s = steps.step(i);
      printf("step %s state %s completion %d exit %s\n", s->id().c_str(), upper(s->stateName()).c_str(),
             s->completionCode, exitText(*s).c_str());
    }
  });
  if (n < 0) {
    fprintf(stderr, "qv_history_print: cannot open %s\n", argv[1]);
    return 1;
  }
  return 0;
}
