// The qvrmres command: the whole program is in the shared command library.
#include "commands/lib/ReservationCommands.h"

int main(int argc, char** argv) { return qvrmresMain(argc, argv); }
