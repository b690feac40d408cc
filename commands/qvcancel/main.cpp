// The qvcancel command: the whole program is in the shared command library.
#include "commands/lib/ControlCommands.h"

int main(int argc, char** argv) { return qvcancelMain(argc, argv); }
