// The qvmkres command: the whole program is in the shared command library.
#include "commands/lib/MkresCommand.h"

int main(int argc, char** argv) { return qvmkresMain(argc, argv); }
