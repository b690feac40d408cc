// The qvchres command: the whole program is in the shared command library.
#include "commands/lib/ChresCommand.h"

int main(int argc, char** argv) { return qvchresMain(argc, argv); }
