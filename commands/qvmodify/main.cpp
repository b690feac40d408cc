// The qvmodify command: the whole program is in the shared command library.
#include "commands/lib/ModifyCommand.h"

int main(int argc, char** argv) { return qvmodifyMain(argc, argv); }
