// The rules of a step's checkpoint in the starter that depend on nothing but their inputs:
// the file names of the generations, the reading of the checkpoint program's report, and
// what a step does once its checkpoint has ended.
//
// Files: the tag is the step's checkpoint file name when it is absolute, else the checkpoint
// directory (the initial directory when there is none), "/" and that name. The generations "<tag>.0" and "<tag>.1" are written in turn
// (the first checkpoint writes .0), the error file is "<tag>.err".
//
// Report: the program writes four native 32-bit integers (return code, primary error, two
// secondary error words) and then free text. A report shorter than the integers counts as no
// report: return code -1, errors 0, the bytes (if any) as text.
//
// Thread safety: reentrant.
#ifndef QV_STARTER_CKPTRULES_H
#define QV_STARTER_CKPTRULES_H

#include <stddef.h>

#include "lib/string.h"

class StepVars;

namespace ckpt {

string fileTag(const StepVars& v);
// index: the generation of the newest existing file (-1 none).
void fileNames(const string& tag, int index, string& newFile, string& errFile, string& previousFile);
// The file a restart reads (a negative index counts as 0) and the error file.
void restartFileNames(const string& tag, int index, string& ckptFile, string& errFile);

struct Report {
  int rc = -1;
  int primary = 0;
  int secondary[2] = {0, 0};
  string text;
};
Report parseReport(const char* data, size_t length);

// What the step does after its checkpoint, by the pending order type, the result (0 good)
// and whether a flush came in while it ran: nothing (status 0), or end with status (13
// removed, 15 vacated) by signal.
struct After {
  int status = 0;
  int signal = 0;
};
After afterCkpt(int pendingType, int result, bool vacateAfter);

}  // namespace ckpt

#endif
