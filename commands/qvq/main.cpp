// The qvq command: the whole program is in the shared command library.
#include "commands/lib/JobQueryCommand.h"

int main(int argc, char** argv) { return qvqMain(argc, argv); }
