// The qvacctval command: the whole program is in the shared command library.
#include "commands/lib/AcctVal.h"

int main(int argc, char** argv) { return qvacctvalMain(argc, argv); }
