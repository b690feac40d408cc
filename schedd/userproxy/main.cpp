// qvuserproxy: see schedd/userproxy/QvUserProxy.h. Installed with the daemons; only the schedd
// starts it.
#include "schedd/userproxy/QvUserProxy.h"

int main(int argc, char** argv) { return userProxyMain(argc, argv); }
