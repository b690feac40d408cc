// The qvmovejob command: the whole program is in the shared command library.
#include "commands/lib/MoveJobCommand.h"

int main(int argc, char** argv) { return qvmovejobMain(argc, argv); }
