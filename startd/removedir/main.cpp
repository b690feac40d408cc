// qvremovedir: see startd/RemoveDir.h. Installed beside Qorva_starter; the startd runs it for
// every ended step's directory.
#include "startd/RemoveDir.h"

int main(int argc, char** argv) { return removeDirMain(argc, argv); }
