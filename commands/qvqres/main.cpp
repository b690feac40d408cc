// The qvqres command: the whole program is in the shared command library.
#include "commands/lib/ReservationQueryCommand.h"

int main(int argc, char** argv) { return qvqresMain(argc, argv); }
