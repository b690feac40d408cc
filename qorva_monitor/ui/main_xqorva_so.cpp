// xqorva_so: the submit-only front end (application class Xqorva_so).
#include "qorva_monitor/ui/XqStartup.h"

int main(int argc, char** argv) { startup(argc, argv, "Xqorva_so"); }
