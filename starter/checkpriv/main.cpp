// qvcheckpriv: see starter/CheckPriv.h. Installed beside Qorva_starter, which runs it as the
// job's user.
#include "starter/CheckPriv.h"

int main(int argc, char** argv) { return checkPrivMain(argc, argv, defaultCheckPrivOps()); }
