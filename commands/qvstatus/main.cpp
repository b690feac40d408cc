// The qvstatus command: the whole program is in the shared command library.
#include "commands/lib/MachineStatusCommand.h"

int main(int argc, char** argv) { return qvstatusMain(argc, argv); }
