// The qvsubmit command: the whole program is in the shared command library.
#include "commands/lib/SubmitCommand.h"

int main(int argc, char** argv) { return qvsubmitMain(argc, argv); }
