// The qvckpt command: the whole program is in the shared command library.
#include "commands/lib/CkptCommand.h"

int main(int argc, char** argv) { return qvckptMain(argc, argv); }
