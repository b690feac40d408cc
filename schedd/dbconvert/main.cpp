// qvdbconvert: see schedd/dbconvert/DbConvert.h.
#include "schedd/dbconvert/DbConvert.h"

// Passes the command line to qvdbconvertMain, whose return value becomes the exit status.
int main(int argc, char** argv) { return dbconvert::qvdbconvertMain(argc, argv); }
