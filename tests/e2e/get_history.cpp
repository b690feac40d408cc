// qv_get_history DIR: asks the local schedd for its job history (GetHistory, 49) through the
// library's merge command, into a global file under DIR, without the administrator check the
// qvacctmrg command makes first, so a test sees what the schedd itself answers a caller who is
// no administrator. Prints "get history: <result>" (AcctMrgCommand's result); exit 0 when the
// history was transferred, else 1.
#include <stdio.h>

#include "qvapi/api/AcctMrgCommand.h"
#include "qvapi/base/QvError.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qv_get_history <directory>\n");
    return 2;
  }
  try {
    AcctMrgCommand cmd("qv_get_history", 0);
    cmd.setDirectory(argv[1]);
    cmd.buildFileName();
    int rc = cmd.sendTransaction(AcctMrgCommand::kSchedd, nullptr);
    printf("get history: %d\n", rc);
    return rc == AcctMrgCommand::TRANSFERRED ? 0 : 1;
  } catch (QvError* e) {
    fprintf(stderr, "qv_get_history: %s", e->text().c_str());
    delete e;
    return 1;
  }
}
