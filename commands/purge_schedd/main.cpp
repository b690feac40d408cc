// qvpurgeschedd: see PurgeSchedd.h.
#include "commands/purge_schedd/PurgeSchedd.h"

int main(int argc, char** argv) {
  auto* p = new PurgeSchedd;
  return QvNetProcess::endOfMain(p, p->main(argc, argv));
}
