#include "qvapi/platform/Crid.h"

int mkcrid(int /*flags*/) { return 0; }
int setcrid(int /*crid*/) { return 0; }
int getcrid(pid_t pid) { return static_cast<int>(pid); }
int restart(const char* /*ckptFile*/, const char* /*errorFile*/, const char* /*data*/, int /*length*/) { return 0; }
int restart_wait(int /*a*/, int /*b*/, int /*c*/) { return 0; }
