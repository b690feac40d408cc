// The qvclass command: the whole program is in the shared command library.
#include "commands/lib/ClassQueryCommand.h"

int main(int argc, char** argv) { return qvclassMain(argc, argv); }
