// The qvpreempt command: the whole program is in the shared command library.
#include "commands/lib/PreemptCommand.h"

int main(int argc, char** argv) { return qvpreemptMain(argc, argv); }
