// xqorva: the full front end (application class Xqorva).
#include "qorva_monitor/ui/XqStartup.h"

int main(int argc, char** argv) { startup(argc, argv, "Xqorva"); }
