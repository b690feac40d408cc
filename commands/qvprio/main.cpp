// The qvprio command: the whole program is in the shared command library.
#include "commands/lib/PrioFavorCommands.h"

int main(int argc, char** argv) { return qvprioMain(argc, argv); }
